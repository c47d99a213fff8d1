/*
 * Creates the QApplication, then returns run_program's result as the exit code.
 */
#include "app/app_startup.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return zorvell::run_program(app);
}
