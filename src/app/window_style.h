#pragma once

#include <QFont>

class QWidget;

namespace zorvell {

// The window's look: the platform's own widget style, one Simplified Chinese face, bold section
// titles and roomier toolbar buttons.

// Sets the application's style and font (each once per application) and window's style sheet.
void apply_window_style(QWidget &window);
// The face of section titles.
QFont section_title_font();
// Only the section titles are bold: what a section under root holds keeps the window's font.
void keep_body_font(QWidget *root);
// The width of chars characters in widget's font, counted as Tk does.
int char_width(const QWidget *widget, int chars);

} // namespace zorvell
