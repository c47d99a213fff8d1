#include "app/zorvell_app.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ZorvellApp window;
    window.show();
    return app.exec();
}
