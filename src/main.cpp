#include "app/quit_signals.h"
#include "app/zorvell_app.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ZorvellApp window;
    close_window_on_quit_signals(&window);
    window.show();
    return app.exec();
}
