// Background import of link list files, from the file dialog or a drop.
#include "app/zorvell_app.h"

void ZorvellApp::on_import_file() { }

void ZorvellApp::_on_drop_files(const QString &) { }

void ZorvellApp::_import_paths_async(const QStringList &, const QString &) { }

void ZorvellApp::_consume_import_parse_queue() { }

void ZorvellApp::_drain_import_batches() { }
