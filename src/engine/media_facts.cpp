/*
 * Works out the container, the codecs and the picture size of a downloaded media file.
 * finished_file_facts first reads the engine's JSON with media_facts_from_info; only when that
 * leaves a gap does it run ffprobe, whose answer media_facts_from_ffprobe reads. Both readers
 * bring names into one form through plain_codec_name and plain_container_name, which search fixed
 * tables. No state is kept between calls.
 */
#include "engine/media_facts.h"

#include "engine/engine_versions.h"
#include "engine/executables.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <algorithm>
#include <cstdlib>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// A table row: id is matched, name is shown. Both view string literals, so a row found stays valid
// for the whole run.
struct Name
{
    QStringView id;
    QStringView name;
};

// Codec ids by their part before the first '.', as yt-dlp (RFC 6381 forms) and ffprobe write
// them.
constexpr Name CODECS[] = {
    { u"avc1", u"H.264" },
    { u"avc2", u"H.264" },
    { u"avc3", u"H.264" },
    { u"avc4", u"H.264" },
    { u"avc", u"H.264" },
    { u"h264", u"H.264" },
    { u"hev1", u"H.265" },
    { u"hvc1", u"H.265" },
    { u"hevc", u"H.265" },
    { u"h265", u"H.265" },
    { u"dvh1", u"H.265" }, // Dolby Vision over HEVC
    { u"dvhe", u"H.265" },
    { u"av01", u"AV1" },
    { u"av1", u"AV1" },
    { u"vp09", u"VP9" },
    { u"vp9", u"VP9" },
    { u"vp08", u"VP8" },
    { u"vp8", u"VP8" },
    { u"mpeg4", u"MPEG-4" },
    { u"mp4v", u"MPEG-4" },
    { u"mpeg2video", u"MPEG-2" },
    { u"theora", u"Theora" },
    { u"mp4a", u"AAC" },
    { u"aac", u"AAC" },
    { u"opus", u"Opus" },
    { u"mp3", u"MP3" },
    { u"flac", u"FLAC" },
    { u"alac", u"ALAC" },
    { u"vorbis", u"Vorbis" },
    { u"ac-3", u"AC-3" },
    { u"ac3", u"AC-3" },
    { u"ec-3", u"E-AC-3" },
    { u"eac3", u"E-AC-3" },
    { u"dts", u"DTS" },
};
// MP3 inside MP4 has ids of the mp4a family.
constexpr QStringView MP3_IN_MP4[] = { u"mp4a.40.34", u"mp4a.6b", u"mp4a.69" };

// Extensions missing here still get a name, in capitals, from plain_container_name; the table
// matters for spellings such as WebM and for oga, shown as OGG.
constexpr Name CONTAINERS[] = {
    { u"mp4", u"MP4" },
    { u"m4a", u"M4A" },
    { u"m4v", u"M4V" },
    { u"webm", u"WebM" },
    { u"mkv", u"MKV" },
    { u"mka", u"MKA" },
    { u"mov", u"MOV" },
    { u"flv", u"FLV" },
    { u"ts", u"TS" },
    { u"3gp", u"3GP" },
    { u"avi", u"AVI" },
    { u"mp3", u"MP3" },
    { u"aac", u"AAC" },
    { u"opus", u"Opus" },
    { u"ogg", u"OGG" },
    { u"oga", u"OGG" },
    { u"flac", u"FLAC" },
    { u"wav", u"WAV" },
};

// Containers that yt-dlp makes for audio alone; the codec named when the container holds one
// codec only.
constexpr Name AUDIO_CONTAINERS[] = {
    { u"mp3", u"MP3" },
    { u"aac", u"AAC" },
    { u"opus", u"Opus" },
    { u"flac", u"FLAC" },
    { u"wav", u"PCM" },
    { u"m4a", {} },
    { u"ogg", {} },
    { u"oga", {} },
    { u"mka", {} },
};

// ffprobe's format names for a file whose name has no extension.
constexpr Name FORMATS[] = {
    { u"mov", u"MP4" },
    { u"matroska", u"MKV" },
    { u"mpegts", u"TS" },
};

// Ignores case and returns null for an unknown id. The auto parameter keeps the array's length, so
// one function serves tables of different sizes.
const Name *find(auto &table, QStringView id)
{
    for (const Name &row : table)
        if (row.id.compare(id, Qt::CaseInsensitive) == 0)
            return &row;
    return nullptr;
}

int picture_side_of(const QJsonValue &value)
{
    // The upper bound keeps the conversion to qint64 in range. Zero, negative and huge values all
    // give 0, which media_facts_from_info treats as an unknown height.
    const double side = value.toDouble(); // 0 for what is no number
    return side > 0 && side < 1e9 ? picture_side(qint64(side)) : 0;
}

// A codec that the answer names; "" for "none", nullopt when it says nothing.
std::optional<QString> named_codec(const QJsonValue &value)
{
    // Unknown must stay apart from absent: media_facts_from_info gives up on the first and accepts
    // the second.
    if (!value.isString())
        return std::nullopt;
    return plain_codec_name(value.toString());
}

// The turn of a rotated picture in degrees, as the stream's side data or older tags give it.
int rotation_of(const QJsonObject &stream)
{
    // Side data wins over the tag, and with neither the turn is 0. The tag holds its number as
    // text, hence the step through toString.
    for (const QJsonValue &data : stream.value(u"side_data_list").toArray())
        if (data.toObject().contains(u"rotation"))
            return data.toObject().value(u"rotation").toInt();
    return stream.value(u"tags").toObject().value(u"rotate").toString().toInt();
}

} // namespace

// avc1.640028 is cut at its first dot to avc1 and becomes H.264. An id the table lacks comes back
// as its family, so wmv2 stays wmv2.
QString plain_codec_name(const QString &codec)
{
    const QString id = codec.trimmed();
    if (id.isEmpty() || id.compare(u"none", Qt::CaseInsensitive) == 0)
        return {};
    // Compared whole, before the cut below, which would leave mp4a and name the sound AAC.
    for (QStringView mp3 : MP3_IN_MP4)
        if (id.compare(mp3, Qt::CaseInsensitive) == 0)
            return u"MP3"_s;
    // Without a dot indexOf gives -1, and left then keeps the entire id.
    const QStringView family = QStringView(id).left(id.indexOf(u'.'));
    if (const Name *row = find(CODECS, family))
        return row->name.toString();
    if (family.startsWith(u"pcm_", Qt::CaseInsensitive))
        return u"PCM"_s;
    return family.toString();
}

QString plain_container_name(const QString &extension)
{
    const QString ext = extension.trimmed();
    if (const Name *row = find(CONTAINERS, ext))
        return row->name.toString();
    // Only short ASCII words pass for an extension: rmvb becomes RMVB, while unknown_video gives
    // an empty name for its underscore and its length.
    const bool plain = !ext.isEmpty() && ext.size() <= 8
        && std::all_of(ext.begin(), ext.end(),
            [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 0x80; });
    return plain ? ext.toUpper() : QString();
}

// Returns nothing unless the container, both codecs and, for a video, the height are known;
// finished_file_facts then turns to the file itself.
std::optional<MediaFacts> media_facts_from_info(const QJsonObject &info)
{
    const QString ext = info.value(u"ext").toString().trimmed().toLower();
    MediaFacts facts;
    facts.container = plain_container_name(ext);
    if (facts.container.isEmpty())
        return std::nullopt;
    std::optional<QString> video = named_codec(info.value(u"vcodec"));
    std::optional<QString> audio = named_codec(info.value(u"acodec"));
    facts.height = picture_side_of(info.value(u"height"));
    facts.width = picture_side_of(info.value(u"width"));
    // A merged download: the picture is its video part's, the sound its audio part's.
    for (const QJsonValue &value : info.value(u"requested_formats").toArray()) {
        const QJsonObject part = value.toObject();
        // A part replaces a codec only if it names a real one, so the audio part's vcodec of none
        // does not erase the picture. Parts with avc1.640028 at height 1080 and with opus give
        // H.264, 1080 and Opus.
        if (const auto codec = named_codec(part.value(u"vcodec")); codec && !codec->isEmpty()) {
            video = codec;
            // Both sides come from the same part, so the measures of two pictures are not mixed.
            if (const int height = picture_side_of(part.value(u"height")); height > 0) {
                facts.height = height;
                facts.width = picture_side_of(part.value(u"width"));
            }
        }
        if (const auto codec = named_codec(part.value(u"acodec")); codec && !codec->isEmpty())
            audio = codec;
    }
    // The extension overrules what was read above: for mp3 the picture is dropped and the sound is
    // MP3, even if vcodec named a video codec.
    if (const Name *row = find(AUDIO_CONTAINERS, ext)) {
        video = QString();
        facts.height = facts.width = 0;
        if (!row->name.isEmpty())
            audio = row->name.toString();
        else if (ext == u"m4a" && audio && !audio->isEmpty() && *audio != u"ALAC")
            audio = u"AAC"_s; // what a conversion to M4A makes
    }
    // An empty codec passes, since it means there is no such stream; an unset one does not. A
    // missing width is tolerated.
    if (!video || !audio || (!video->isEmpty() && facts.height == 0))
        return std::nullopt;
    facts.video_codec = *video;
    facts.audio_codec = *audio;
    return facts;
}

std::optional<MediaFacts> media_facts_from_ffprobe(QByteArrayView json, const QString &file_name)
{
    // Broken JSON gives an empty document and so no streams, not an exception.
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray());
    const QJsonArray streams = document.object().value(u"streams").toArray();
    if (streams.isEmpty())
        return std::nullopt;
    MediaFacts facts;
    bool video = false, audio = false;
    for (const QJsonValue &value : streams) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(u"codec_type").toString();
        // The first audio stream and the first real video stream count. A cover image is marked
        // attached_pic and would otherwise make a music file look like a video.
        if (type == u"video" && !video
            && stream.value(u"disposition").toObject().value(u"attached_pic").toInt() != 1) {
            video = true;
            facts.video_codec = plain_codec_name(stream.value(u"codec_name").toString());
            facts.width = picture_side_of(stream.value(u"width"));
            facts.height = picture_side_of(stream.value(u"height"));
            // Turns of -90, 90 and 270 all leave 90 here: a 1920x1080 stream turned by -90 is
            // reported as 1080 wide and 1920 high. A turn of 180 changes nothing.
            if (std::abs(rotation_of(stream)) % 180 == 90)
                std::swap(facts.width, facts.height);
        } else if (type == u"audio" && !audio) {
            audio = true;
            facts.audio_codec = plain_codec_name(stream.value(u"codec_name").toString());
        }
    }
    // Players go by the name's extension.
    facts.container = plain_container_name(QFileInfo(file_name).suffix().toLower());
    if (facts.container.isEmpty()) {
        // ffprobe may list several names, as in matroska,webm; only the first is used, which gives
        // MKV.
        const QString format = document.object()
                                   .value(u"format")
                                   .toObject()
                                   .value(u"format_name")
                                   .toString()
                                   .section(u',', 0, 0);
        // FORMATS is asked first because the container table would turn mov into MOV, while
        // ffprobe's list for MP4 files also begins with mov.
        const Name *row = find(FORMATS, format);
        facts.container = row ? row->name.toString() : plain_container_name(format);
    }
    return facts;
}

// Prefers the ffprobe in the same folder as the given ffmpeg, then searches the PATH. An empty
// result means none was found.
QString ffprobe_beside(const QString &ffmpeg_path)
{
    if (!ffmpeg_path.isEmpty()) {
        const QString beside
            = QFileInfo(ffmpeg_path).dir().filePath(executable_file_name(u"ffprobe"_s));
        if (QFileInfo(beside).isExecutable())
            return beside;
    }
    return QStandardPaths::findExecutable(u"ffprobe"_s);
}

std::optional<MediaFacts> probe_media_facts(const QString &ffprobe, const QString &file,
    int timeout_ms, std::stop_token stop, QString *error)
{
    // The file protocol named, so that no file name is taken for an option or another protocol.
    const std::optional<QByteArray> answer = program_output(ffprobe,
        { u"-v"_s, u"error"_s, u"-show_streams"_s, u"-show_format"_s, u"-of"_s, u"json"_s,
            u"file:"_s + QFileInfo(file).absoluteFilePath() },
        timeout_ms, stop, error);
    if (!answer)
        return std::nullopt;
    std::optional<MediaFacts> facts = media_facts_from_ffprobe(*answer, file);
    // An answer without streams counts as a failure too, and error, which may be null, gets a
    // message for it.
    if (!facts && error)
        *error = u"ffprobe 没有给出媒体流"_s;
    return facts;
}

// An empty ffprobe path, an empty file name and a failed probe all give default facts, so the
// caller can't tell these cases apart.
MediaFacts finished_file_facts(
    const QJsonObject &info, const QString &file, const QString &ffprobe, std::stop_token stop)
{
    if (std::optional<MediaFacts> facts = media_facts_from_info(info))
        return *facts;
    if (ffprobe.isEmpty() || file.isEmpty())
        return {};
    return probe_media_facts(ffprobe, file, FFPROBE_TIMEOUT_MS, stop).value_or(MediaFacts {});
}

} // namespace zorvell
