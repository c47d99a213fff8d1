/*
 * Finds the window's widgets, and its task and filter models, by type and object name, and hands
 * them out as typed pointers that are never null. Each accessor passes its type and name to one
 * template, which searches the window afresh on every call and ends the process when nothing
 * matches. The window still owns what is returned, so a pointer must not be used after the window
 * is gone. Renaming an object in the window means changing its string here as well, and the
 * compiler will not notice a mismatch.
 */
#pragma once

// The window's widgets as tests and benches reach them: by object name, the way accessibility
// and UI-automation tools find them, so the window keeps its widget fields to itself.
#include "app/task_filter.h"
#include "app/task_table_model.h"
#include "app/zorvell_app.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableView>

namespace zorvell {

// The window's child of that type and name; a window without one is a broken build.
template <class T> T *named(const ZorvellApp &window, const char *name)
{
    // The search covers children at any depth, so moving a widget into another group or panel does
    // not break it. An object of the right name but another type is not found either. T needs its
    // own Q_OBJECT, both for a precise match and for the class name in the message.
    T *found = window.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("The window has no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

// clang-format off
inline QLineEdit *url_entry(const ZorvellApp &w) { return named<QLineEdit>(w, "url_entry"); }
inline QPushButton *add_btn(const ZorvellApp &w) { return named<QPushButton>(w, "add_btn"); }
inline QGroupBox *task_list_frame(const ZorvellApp &w) { return named<QGroupBox>(w, "task_list_frame"); }
// Its model is the filtered one: with a filter set, its row count can be 0 while the book still
// holds tasks.
inline QTableView *tree(const ZorvellApp &w) { return named<QTableView>(w, "tree"); }
// Not a widget, but findChild() works on any QObject, provided the model is a descendant of the
// window and carries this name. Its rows are not reduced by the filter.
inline TaskTableModel *task_model(const ZorvellApp &w) { return named<TaskTableModel>(w, "task_model"); }
inline TaskFilterModel *task_filter(const ZorvellApp &w) { return named<TaskFilterModel>(w, "task_filter"); }
inline TaskFilterBar *filter_bar(const ZorvellApp &w) { return named<TaskFilterBar>(w, "filter_bar"); }
inline QScrollArea *panel_scroll(const ZorvellApp &w) { return named<QScrollArea>(w, "panel_scroll"); }
inline QLineEdit *output_entry(const ZorvellApp &w) { return named<QLineEdit>(w, "output_entry"); }
// Tests pick an entry by its label; the settings panel translates that into the code, such as
// audio_mp3.
inline QComboBox *mode_cb(const ZorvellApp &w) { return named<QComboBox>(w, "mode_cb"); }
inline QComboBox *quality_cb(const ZorvellApp &w) { return named<QComboBox>(w, "quality_cb"); }
inline QSpinBox *conc_spin(const ZorvellApp &w) { return named<QSpinBox>(w, "conc_spin"); }
inline QSpinBox *retry_spin(const ZorvellApp &w) { return named<QSpinBox>(w, "retry_spin"); }
inline QSpinBox *speed_spin(const ZorvellApp &w) { return named<QSpinBox>(w, "speed_spin"); }
inline QCheckBox *enable_duration_limit_check(const ZorvellApp &w) { return named<QCheckBox>(w, "enable_duration_limit_check"); }
inline QSpinBox *max_duration_spin(const ZorvellApp &w) { return named<QSpinBox>(w, "max_duration_spin"); }
inline QSpinBox *site_conc_spin(const ZorvellApp &w) { return named<QSpinBox>(w, "site_conc_spin"); }
inline QSpinBox *cooldown_spin(const ZorvellApp &w) { return named<QSpinBox>(w, "cooldown_spin"); }
inline QSpinBox *site_interval_spin(const ZorvellApp &w) { return named<QSpinBox>(w, "site_interval_spin"); }
inline QCheckBox *playlist_check(const ZorvellApp &w) { return named<QCheckBox>(w, "playlist_check"); }
inline QCheckBox *clipwatch_check(const ZorvellApp &w) { return named<QCheckBox>(w, "clipwatch_check"); }
inline QCheckBox *skip_unsupported_check(const ZorvellApp &w) { return named<QCheckBox>(w, "skip_unsupported_check"); }
inline QCheckBox *auto_resume_check(const ZorvellApp &w) { return named<QCheckBox>(w, "auto_resume_check"); }
inline QCheckBox *allow_duplicate_check(const ZorvellApp &w) { return named<QCheckBox>(w, "allow_duplicate_check"); }
inline QCheckBox *skip_downloaded_check(const ZorvellApp &w) { return named<QCheckBox>(w, "skip_downloaded_check"); }
inline QLineEdit *proxy_entry(const ZorvellApp &w) { return named<QLineEdit>(w, "proxy_entry"); }
inline QComboBox *cookies_cb(const ZorvellApp &w) { return named<QComboBox>(w, "cookies_cb"); }
// Hidden widgets are found too, so a pointer from here says nothing about whether the field shows.
inline QLineEdit *cookies_file_entry(const ZorvellApp &w) { return named<QLineEdit>(w, "cookies_file_entry"); }
inline QPushButton *cookies_file_btn(const ZorvellApp &w) { return named<QPushButton>(w, "cookies_file_btn"); }
inline QPushButton *check_sites_btn(const ZorvellApp &w) { return named<QPushButton>(w, "check_sites_btn"); }
inline QLabel *status_label(const ZorvellApp &w) { return named<QLabel>(w, "status_label"); }
inline QProgressBar *overall(const ZorvellApp &w) { return named<QProgressBar>(w, "overall"); }
// The window has to keep this button and start_btn outside any scroll area: the geometry tests
// expect both to be reachable without scrolling.
inline QPushButton *stop_btn(const ZorvellApp &w) { return named<QPushButton>(w, "stop_btn"); }
inline QPushButton *start_btn(const ZorvellApp &w) { return named<QPushButton>(w, "start_btn"); }
// The one accessor whose own name differs from the object name.
inline QPlainTextEdit *log_pane(const ZorvellApp &w) { return named<QPlainTextEdit>(w, "log"); }
// clang-format on

} // namespace zorvell
