#pragma once

#include <QIcon>

class QApplication;
class QCoreApplication;

namespace zorvell {

// Qt's own Chinese texts for what Qt draws itself: file dialogs, message-box buttons, the
// context menu of a text field. The interface is Chinese whatever the system's language, so
// they are loaded always. False when the translation file is not installed.
bool install_chinese_translations(QCoreApplication &app);

// The program's icon in every size it is drawn in.
QIcon application_icon();

class ZorvellApp;

// Shows the window and runs the event loop until the window has closed, whoever closed it and
// whatever else shows on the screen by then. Returns the exit code.
int run_window(QApplication &app, ZorvellApp &window);

// Everything from the application object to the end of the event loop: the program's name and
// icon, the translations, the state folder and its lock, the window. Returns the exit code; a
// second copy on the same state folder says so and ends with 1 without writing anything.
int run_program(QApplication &app);

} // namespace zorvell
