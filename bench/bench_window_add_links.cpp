// Prints how long the window takes to start (to its first painted frame, empty state files)
// and how long on_add_urls takes on the GUI thread for pasted texts of growing size.
#include "../tests/app/window_widgets.h"
#include "app/zorvell_app.h"
#include "bench_support.h"
#include "temp_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <cstdio>

using namespace zorvell;

namespace {

// Event filter that notes when the watched widget is sent a paint event. It returns false, so the
// widget still receives its events.
class FirstPaint : public QObject
{
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// The window works in dir, so dir has to outlive it; a new TempDir each time gives an empty state.
AppEnvironment environment(const TempDir &dir)
{
    AppEnvironment env;
    env.state_dir = dir.path();
    return env;
}

} // namespace

int main(int argc, char **argv)
{
    // Started before the application object is built, so the start-up figure includes Qt's own
    // initialisation.
    QElapsedTimer clock;
    clock.start();
    const BenchHome home;
    QApplication app(argc, argv);

    {
        TempDir dir;
        // Declared before the window so that it outlives the widget it filters.
        FirstPaint watcher;
        ZorvellApp window(environment(dir));
        window.centralWidget()->installEventFilter(&watcher);
        window.show();
        // Gives up after 10 s, so a window that is never painted cannot hang the bench.
        while (!watcher.painted && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::printf("start-up to first painted frame: %lld ms (goal < 300 ms)\n",
            static_cast<long long>(clock.elapsed()));
    }

    // The count doubles each round: if the cost is linear, the time per link stays about the same
    // while the total doubles.
    for (int count : { 2500, 5000, 10000 }) {
        TempDir dir;
        ZorvellApp window(environment(dir));
        allow_duplicate_check(window)->setChecked(true);
        window.show();
        QCoreApplication::processEvents();
        QString text;
        for (int i = 0; i < count; ++i)
            text += QStringLiteral("https://v.example.com/watch?v=%1 ").arg(i);
        url_entry(window)->setText(text);
        QElapsedTimer timer;
        timer.start();
        window.on_add_urls();
        QCoreApplication::processEvents(); // the view catches up with the new rows
        const qint64 ms = timer.elapsed();
        // Catches links that were dropped or added twice, which would make the time per link
        // meaningless.
        if (window.book().tasks().size() != size_t(count))
            std::printf("expected %d tasks, got %zu\n", count, window.book().tasks().size());
        // Milliseconds times 1000 over the count: 500 ms for 10000 links is 50 us per link.
        std::printf(
            "on_add_urls with %5d links: %5lld ms, %.1f us per link (goal: 10000 < 1 s, linear)\n",
            count, static_cast<long long>(ms), ms * 1000.0 / count);
    }
    return 0;
}
