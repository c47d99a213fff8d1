#pragma once

#include <QString>
#include <QStringList>

namespace zorvell {

// A row's own quality, as a sheet's quality column gives it: a cap on the video's height, or
// audio only. Default leaves the row on the options of the run.
struct QualityChoice
{
    enum class Kind : quint8 { Default, Cap, Audio };
    Kind kind = Kind::Default;
    // Cap: a quality code of the options ("best", "8k", "4k", "1080p", "720p"). Audio: an audio
    // format code ("mp3", "m4a", "opus", "flac", "wav"), or empty for the format of the options.
    QString code;

    bool operator==(const QualityChoice &) const = default;

    static QualityChoice cap(const QString &quality) { return { Kind::Cap, quality }; }
    static QualityChoice audio(const QString &format = {}) { return { Kind::Audio, format }; }

    // The task list's text: the quality code, "audio", or "audio_" and the format (so MP3 audio
    // reads "audio_mp3", the mode code of the options); empty for Default.
    QString key_text() const
    {
        switch (kind) {
        case Kind::Cap:
            return code;
        case Kind::Audio:
            return code.isEmpty() ? QStringLiteral("audio") : QStringLiteral("audio_") + code;
        case Kind::Default:
            break;
        }
        return {};
    }
    // key_text() read back; anything else is Default, so a file from a later version that
    // knows more choices leaves those rows on the options.
    static QualityChoice from_key_text(const QString &text)
    {
        static const QStringList caps { QStringLiteral("best"), QStringLiteral("8k"),
            QStringLiteral("4k"), QStringLiteral("1080p"), QStringLiteral("720p") };
        static const QStringList formats { QStringLiteral("mp3"), QStringLiteral("m4a"),
            QStringLiteral("opus"), QStringLiteral("flac"), QStringLiteral("wav") };
        if (caps.contains(text))
            return cap(text);
        if (text == u"audio")
            return audio();
        if (text.startsWith(u"audio_") && formats.contains(text.mid(6)))
            return audio(text.mid(6));
        return {};
    }
};

// A file name and a sub-folder of the output folder chosen for a task, and its own quality, as a
// row of an imported sheet gives them; each may be empty (the title names the file, the output
// folder holds it, the options choose the quality).
struct TaskNaming
{
    QString name;
    QString folder;
    QualityChoice quality {};
    bool empty() const
    {
        return name.isEmpty() && folder.isEmpty() && quality.kind == QualityChoice::Kind::Default;
    }
    bool operator==(const TaskNaming &) const = default;
};

} // namespace zorvell
