/*
 * Turns drops on ordinary widgets into handler calls without subclassing them. add enables drops
 * on a group of widgets and installs this object as their event filter. eventFilter then looks up
 * the widget's group, accepts drags that carry URLs or text, and hands a drop on as paths or text.
 */
#include "app/drop_targets.h"

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <algorithm>

namespace zorvell {

DropTargets::DropTargets(QObject *parent)
    : QObject(parent)
{ }

// Both handlers must be set, since calling an empty std::function throws.
void DropTargets::add(const QList<QWidget *> &targets, DropHandlers handlers)
{
    Group group { {}, std::move(handlers) };
    for (QWidget *target : targets) {
        target->setAcceptDrops(true);
        target->installEventFilter(this);
        group.targets << target;
    }
    groups_ << std::move(group);
}

bool DropTargets::eventFilter(QObject *watched, QEvent *event)
{
    // A widget listed in two groups is served by the one added first.
    const auto group = std::find_if(groups_.cbegin(), groups_.cend(),
        [watched](const Group &g) { return g.targets.contains(watched); });
    if (group == groups_.cend())
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
        auto *drag = static_cast<QDropEvent *>(event);
        if (drag->mimeData()->hasUrls() || drag->mimeData()->hasText()) {
            drag->acceptProposedAction();
            return true;
        }
    }
    if (event->type() == QEvent::Drop) {
        auto *drop = static_cast<QDropEvent *>(event);
        const QMimeData *mime = drop->mimeData();
        drop->acceptProposedAction();
        // Copied first: a handler may change the groups.
        const DropHandlers handlers = group->handlers;
        // Data that offers both URLs and text goes to the paths handler only.
        if (mime->hasUrls()) {
            QStringList paths;
            for (const QUrl &url : mime->urls())
                paths << (url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile())
                                            : url.toString());
            handlers.paths(paths);
        } else {
            handlers.text(mime->text());
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace zorvell
