#include "app/window_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>

namespace zorvell {

namespace {

// One Simplified Chinese face for the whole window: 微软雅黑 where installed, else a CJK face
// with Simplified Chinese glyph forms (a generic sans face would fall back to Japanese forms).
QString chinese_font_family()
{
    const QStringList families = QFontDatabase::families();
    for (const QString &candidate : { QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
             QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC"),
             QStringLiteral("Source Han Sans SC"), QStringLiteral("WenQuanYi Micro Hei") }) {
        if (families.contains(candidate))
            return candidate;
    }
    return {};
}

// The style the platform's own programs look like.
QStringList preferred_styles()
{
#ifdef Q_OS_WIN
    return { QStringLiteral("windowsvista"), QStringLiteral("windows") };
#else
    return { QStringLiteral("Fusion") };
#endif
}

} // namespace

void apply_window_style(QWidget &window)
{
    const QStringList available = QStyleFactory::keys();
    for (const QString &name : preferred_styles()) {
        const auto found = std::find_if(available.begin(), available.end(),
            [&](const QString &k) { return k.compare(name, Qt::CaseInsensitive) == 0; });
        if (found == available.end())
            continue;
        // Once per application: replacing the style again would pull it from under widgets
        // that style sheets have already polished.
        if (QApplication::style()->name().compare(*found, Qt::CaseInsensitive) == 0
            || QApplication::setStyle(*found))
            break;
    }
    const QString family = chinese_font_family();
    if (!family.isEmpty() && QApplication::font().family() != family) {
        QFont font = QApplication::font();
        font.setFamily(family);
        QApplication::setFont(font);
    }
    window.setStyleSheet(QStringLiteral("QPushButton[toolbar=\"true\"] { padding: 4px 8px; }"));
}

QFont section_title_font()
{
    QFont font = QApplication::font();
    font.setPointSize(10);
    font.setBold(true);
    return font;
}

void keep_body_font(QWidget *root)
{
    for (QGroupBox *box : root->findChildren<QGroupBox *>())
        for (QWidget *child : box->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            child->setFont(QApplication::font());
}

// The digit "0": a CJK face's average character is a full-width glyph and would make every
// field twice as wide.
int char_width(const QWidget *widget, int chars)
{
    return widget->fontMetrics().horizontalAdvance(u'0') * chars;
}

} // namespace zorvell
