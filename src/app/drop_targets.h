#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

class QWidget;

namespace zorvell {

// What dropped data becomes, for one group of drop targets: files as paths (local files in the
// platform's form), anything else as its text.
struct DropHandlers
{
    std::function<void(const QStringList &paths)> paths;
    std::function<void(const QString &text)> text;
};

// Makes widgets take drops of files and text and hands what was dropped to their group's
// handlers: the task list's widgets import files, the output section's choose the folder.
class DropTargets : public QObject
{
public:
    explicit DropTargets(QObject *parent = nullptr);

    // Each widget of targets takes drops from now on; they go to handlers.
    void add(const QList<QWidget *> &targets, DropHandlers handlers);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Group
    {
        QList<QObject *> targets;
        DropHandlers handlers;
    };
    QList<Group> groups_;
};

} // namespace zorvell
