// The window on screens of every size: where it opens, how small it may get, that every button
// stays reachable and that the options need no scrolling where the default size fits. CMake runs
// the ScreenFit tests again on offscreen screens of 1920×1080, 1280×1024, 1366×768 and 1280×720
// (see tests/CMakeLists.txt).
#include "window_fixture.h"

#include "app/task_filter.h"
#include "app/task_table_view.h"
#include "app/window_placement.h"

#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>

namespace zorvell {

namespace {

std::string describe(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4")
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .toStdString();
}

std::string describe(const WindowPlacement &p)
{
    return describe(QRect(p.frame_pos, p.size)) + " min "
        + describe(QRect(QPoint(), p.minimum_size));
}

// True when the whole of the widget shows: inside every ancestor up to the window, each
// scroll area's content scrolled so that the widget is in view.
bool shows_whole(QWidget *widget)
{
    QRect rect = widget->rect();
    for (QWidget *w = widget; !w->isWindow(); w = w->parentWidget()) {
        rect.translate(w->pos());
        if (!w->parentWidget()->rect().contains(rect))
            return false;
    }
    return true;
}

QScrollArea *scroll_area_of(QWidget *widget)
{
    for (QWidget *w = widget->parentWidget(); w; w = w->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(w))
            return area;
    return nullptr;
}

} // namespace

TEST(WindowPlacement, FitsTheDefaultIntoTheFreeArea)
{
    struct Case
    {
        const char *name;
        QRect available;
        QMargins frame;
        WindowPlacement expected;
    };
    const QSize full(1210, 870), min(890, 760);
    const Case cases[] = {
        { "large screen: the default place", { 0, 0, 2560, 1440 }, {},
            { { 801, 113 }, full, min } },
        { "just holds it", { 0, 0, 2011, 983 }, {}, { { 801, 113 }, full, min } },
        { "one pixel short on the right", { 0, 0, 2010, 983 }, {}, { { 800, 113 }, full, min } },
        { "1920x1080: moved left only", { 0, 0, 1920, 1080 }, {}, { { 710, 113 }, full, min } },
        { "frame widths count", { 0, 0, 1920, 1040 }, { 4, 30, 4, 4 },
            { { 702, 113 }, full, min } },
        { "1366x768: cut to the height", { 0, 0, 1366, 768 }, {},
            { { 156, 0 }, { 1210, 768 }, { 890, 760 } } },
        { "panel on top", { 0, 40, 1366, 728 }, {}, { { 156, 40 }, { 1210, 728 }, { 890, 728 } } },
        { "1280x720 with a frame", { 0, 0, 1280, 720 }, { 2, 2, 2, 2 },
            { { 66, 0 }, { 1210, 716 }, { 890, 716 } } },
        { "smaller than the minimum", { 0, 0, 800, 600 }, {},
            { { 0, 0 }, { 800, 600 }, { 800, 600 } } },
        { "second screen to the right", { 1920, 0, 1920, 1080 }, {}, { { 1920, 113 }, full, min } },
        { "frame larger than the area", { 0, 0, 10, 10 }, { 20, 20, 20, 20 },
            { { 0, 0 }, { 0, 0 }, { 0, 0 } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(place_window(c.available, c.frame)), describe(c.expected));
    }
}

class ScreenFit : public WindowTest
{
protected:
    QRect area() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // Every shown button whole inside the screen's free area: the run control without any
    // scrolling, every other one at least after scrolling its panel.
    void expect_every_button_reachable(ZorvellApp &w)
    {
        QCoreApplication::processEvents();
        ASSERT_TRUE(area().contains(w.frameGeometry()))
            << describe(w.frameGeometry()) << " outside " << describe(area());
        for (QPushButton *b : { stop_btn(w), start_btn(w) }) {
            SCOPED_TRACE(b->text().toStdString());
            EXPECT_EQ(scroll_area_of(b), nullptr);
            EXPECT_TRUE(shows_whole(b)) << describe(b->geometry());
            EXPECT_GE(b->height(), b->minimumSizeHint().height());
        }
        for (QPushButton *b : w.findChildren<QPushButton *>()) {
            if (!b->isVisibleTo(&w))
                continue;
            SCOPED_TRACE(b->text().toStdString());
            if (QScrollArea *scroll = scroll_area_of(b)) {
                scroll->ensureWidgetVisible(b, 0, 0);
                QCoreApplication::processEvents();
            }
            EXPECT_TRUE(shows_whole(b)) << describe(b->geometry());
            EXPECT_GE(b->height(), b->minimumSizeHint().height());
            EXPECT_GE(b->width(), b->minimumSizeHint().width());
        }
    }
};

TEST_F(ScreenFit, OpensInsideTheFreeAreaWithEveryButtonReachable)
{
    ZorvellApp &w = open_window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QRect outer = w.frameGeometry(), inner = w.geometry();
    const WindowPlacement expected = place_window(area(),
        QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
            outer.right() - inner.right(), outer.bottom() - inner.bottom()));
    EXPECT_EQ(describe(WindowPlacement { outer.topLeft(), w.size(), w.minimumSize() }),
        describe(expected));
    expect_every_button_reachable(w);

    SCOPED_TRACE("at the minimum size");
    w.resize(w.minimumSize());
    ASSERT_TRUE(wait_until([&] { return w.size() == w.minimumSize(); }));
    expect_every_button_reachable(w);
}

// The options scroll only on a screen too small for the default size: where it fits, every
// option shows whole and the options column has no scroll bar.
TEST_F(ScreenFit, EveryOptionShowsWithoutScrollingAtTheDefaultSize)
{
    ZorvellApp &w = open_window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    if (w.size() != DEFAULT_WINDOW_SIZE)
        GTEST_SKIP() << "the screen's free area " << describe(area())
                     << " does not hold the default size";
    QCoreApplication::processEvents();
    QScrollArea *scroll = panel_scroll(w);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    int options = 0;
    for (QWidget *option : scroll->widget()->findChildren<QWidget *>()) {
        const bool named_option
            = !option->objectName().isEmpty() && qobject_cast<QGroupBox *>(option->parentWidget());
        if (!named_option || !option->isVisibleTo(&w))
            continue;
        SCOPED_TRACE(option->objectName().toStdString());
        EXPECT_TRUE(shows_whole(option)) << describe(option->geometry());
        ++options;
    }
    // The output folder, the sixteen download options, "更多设置…", the proxy, its site check
    // and the cookies source (the cookies file shows only when chosen).
    EXPECT_EQ(options, 21);
}

// The title takes the room the other columns leave: wherever the window opens at its default
// width, it is the widest column.
TEST_F(ScreenFit, TitleColumnTakesTheRoomTheOthersLeave)
{
    ZorvellApp &w = open_window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    if (w.width() != DEFAULT_WINDOW_SIZE.width())
        GTEST_SKIP() << "the screen's free area " << describe(area())
                     << " does not hold the default width";
    QCoreApplication::processEvents();
    const QHeaderView *header = tree(w)->horizontalHeader();
    const int title = header->sectionSize(TaskTableModel::Title);
    for (int c = 0; c < TaskTableModel::ColumnCount; ++c) {
        if (c != TaskTableModel::Title) {
            EXPECT_GT(title, header->sectionSize(c)) << "column " << c;
        }
    }
}

// The hint over the empty table is drawn text: the viewport then holds pixels of another colour
// than its background.
bool viewport_shows_text(QTableView *tree)
{
    const QImage image = tree->viewport()->grab().toImage();
    const QRgb background = tree->viewport()->palette().color(QPalette::Base).rgb();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                return true;
    return false;
}

TEST_F(WindowTest, EmptyListShowsHowToAddLinks)
{
    ZorvellApp &w = open_window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(url_entry(w)->placeholderText(), QStringLiteral("粘贴或输入视频链接，可一次多条"));
    EXPECT_EQ(TaskTableView::empty_hint(),
        QStringLiteral("把链接粘贴到上方，或把 xlsx / csv / txt 文件拖到这里"));
    EXPECT_TRUE(viewport_shows_text(tree(w)));

    // A waiting task that the "done" filter hides still is a task: no hint.
    ASSERT_TRUE(w._add_task(QStringLiteral("https://v.example/a")));
    task_filter(w)->set_filter(TaskFilter::Done);
    ASSERT_EQ(tree(w)->model()->rowCount(), 0);
    EXPECT_FALSE(viewport_shows_text(tree(w)));

    w.book().clear();
    EXPECT_TRUE(viewport_shows_text(tree(w)));
}

TEST_F(WindowTest, OneSimplifiedChineseFaceAndThePlatformStyle)
{
    ZorvellApp &w = open_window();
#ifdef Q_OS_WIN
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("windowsvista"));
#else
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
#endif
    const QString family = QApplication::font().family();
    const QStringList simplified_faces { QStringLiteral("微软雅黑"),
        QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC") };
    EXPECT_TRUE(simplified_faces.contains(family)) << family.toStdString();
    // Section titles, body text and buttons all in the one face.
    QWidgetList shown { task_list_frame(w), status_label(w), start_btn(w), url_entry(w),
        log_pane(w) };
    for (QWidget *widget : shown) {
        SCOPED_TRACE(widget->metaObject()->className());
        EXPECT_EQ(QFontInfo(widget->font()).family(), family);
    }
}

} // namespace zorvell
