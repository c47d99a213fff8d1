#pragma once

#include <QByteArray>
#include <QString>
#include <QDir>
#include <QTemporaryDir>

namespace zorvell {

// A fresh folder per test, removed afterwards.
class TempDir
{
public:
    TempDir() : dir_(QDir::tempPath() + QStringLiteral("/zorvell-test-XXXXXX")) { }
    QString path() const { return dir_.path(); }
    QString file(const QString &name) const { return dir_.filePath(name); }
    // Writes bytes to a file in the folder and returns its path.
    QString write(const QString &name, const QByteArray &bytes) const;
    static QByteArray read(const QString &path);

private:
    QTemporaryDir dir_;
};

} // namespace zorvell
