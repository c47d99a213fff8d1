// What a finished file is: read from yt-dlp's info, from ffprobe's answer, and by running ffprobe
// on a file ffmpeg made; and the texts the row and the sheet show of it.
#include "engine/media_facts.h"
#include "media_fixtures.h"
#include "qstring_printer.h"
#include "temp_dir.h"

#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <optional>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Flattens the facts into one string so that EXPECT_EQ can compare all five fields at once and
// show them readably on failure. An absent value becomes "nothing", which no present value can
// produce, as those carry an "x" and brackets. Facts of 1080, 1920, H.264, AAC and MP4 give
// "1920x1080 [H.264] [AAC] [MP4]", width first although the struct holds height first.
std::string describe(const std::optional<MediaFacts> &facts)
{
    if (!facts)
        return "nothing";
    // The brackets keep an empty field visible and in its place: audio alone reads "0x0 [] [AAC]
    // [M4A]". The three strings go in through one arg call, so a percent sign inside one is not
    // taken for a later marker.
    return u"%1x%2 [%3] [%4] [%5]"_s.arg(facts->width)
        .arg(facts->height)
        .arg(facts->video_codec, facts->audio_codec, facts->container)
        .toStdString();
}

QJsonObject object_of(const char *json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
    // Without this check a typing slip in a sample would yield an empty object, and a case that
    // expects no facts would pass for the wrong reason.
    EXPECT_TRUE(document.isObject()) << json;
    return document.object();
}

} // namespace

// Ids match whatever their letter case and whatever profile follows the family name. The exception
// is "mp4a", where the tail decides: "mp4a.40.2" is AAC but "mp4a.40.34" is MP3, so the narrower
// id must win over the general one. "none" and a blank id give an empty name, while an unknown id
// comes back unchanged.
TEST(MediaFacts, PlainCodecNames)
{
    const std::pair<QString, QString> cases[] = {
        { u"avc1.64001F"_s, u"H.264"_s },
        { u"AVC1.4D401E"_s, u"H.264"_s },
        { u"h264"_s, u"H.264"_s },
        { u"hev1.1.6.L93.B0"_s, u"H.265"_s },
        { u"hvc1"_s, u"H.265"_s },
        { u"hevc"_s, u"H.265"_s },
        { u"av01.0.08M.08"_s, u"AV1"_s },
        { u"av1"_s, u"AV1"_s },
        { u"vp9"_s, u"VP9"_s },
        { u"vp09.00.40.08"_s, u"VP9"_s },
        { u"mp4a.40.2"_s, u"AAC"_s },
        { u"aac"_s, u"AAC"_s },
        { u"mp4a.40.34"_s, u"MP3"_s },
        { u"opus"_s, u"Opus"_s },
        { u"mp3"_s, u"MP3"_s },
        { u"flac"_s, u"FLAC"_s },
        { u"pcm_s16le"_s, u"PCM"_s },
        { u"ec-3"_s, u"E-AC-3"_s },
        { u"prores"_s, u"prores"_s }, // as given when no row knows it
        { u"none"_s, QString() },
        { u" "_s, QString() },
    };
    for (const auto &[id, name] : cases)
        EXPECT_EQ(plain_codec_name(id), name) << id.toStdString();
}

// "none" and a missing codec differ here: "none" says the track does not exist, while null or an
// absent key says nothing is known, and one unknown codec is enough to give no facts at all.
TEST(MediaFacts, FromTheEnginesInfo)
{
    struct Case
    {
        const char *label;
        const char *info;
        // Initialised as height, width, video codec, audio codec, container; swapping the first
        // two still compiles. std::nullopt means the info is not enough to go by, which is not the
        // same as facts with empty fields.
        std::optional<MediaFacts> expected;
    };
    // With merged parts the codecs and size come from the parts but the container from the
    // top-level "ext": a 720 whole with a 1440 part gives 2560x1440 in MKV. For "mp3" and "m4a"
    // the extension settles the result, so Opus converted to M4A reads as AAC, and the MP3 case
    // drops the 640x360 picture. A height in quotes is a JSON string, not a number, and counts as
    // no height.
    const Case cases[] = {
        { "one file",
            R"({"ext": "mp4", "vcodec": "avc1.64001F", "acodec": "mp4a.40.2", "height": 1080,
                "width": 1920})",
            MediaFacts { 1080, 1920, u"H.264"_s, u"AAC"_s, u"MP4"_s } },
        { "merged: the parts give what the whole does not",
            R"({"ext": "webm", "format_id": "303+251", "requested_formats": [
                {"format_id": "303", "vcodec": "vp09.00.51.08", "acodec": "none", "height": 1080,
                 "width": 1920, "ext": "webm"},
                {"format_id": "251", "vcodec": "none", "acodec": "opus", "ext": "webm"}]})",
            MediaFacts { 1080, 1920, u"VP9"_s, u"Opus"_s, u"WebM"_s } },
        { "merged: the parts win over the whole",
            R"({"ext": "mkv", "vcodec": "avc1", "acodec": "none", "height": 720, "width": 1280,
                "requested_formats": [{"vcodec": "av01.0.08M.08", "acodec": "none",
                "height": 1440, "width": 2560}, {"vcodec": "none", "acodec": "opus"}]})",
            MediaFacts { 1440, 2560, u"AV1"_s, u"Opus"_s, u"MKV"_s } },
        { "audio alone", R"({"ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.5"})",
            MediaFacts { 0, 0, QString(), u"AAC"_s, u"M4A"_s } },
        { "converted to MP3: the container's codec, no picture",
            R"({"ext": "mp3", "vcodec": "avc1", "acodec": "opus", "height": 360, "width": 640})",
            MediaFacts { 0, 0, QString(), u"MP3"_s, u"MP3"_s } },
        { "converted to M4A", R"({"ext": "m4a", "vcodec": "none", "acodec": "opus"})",
            MediaFacts { 0, 0, QString(), u"AAC"_s, u"M4A"_s } },
        { "a picture without sound",
            R"({"ext": "mp4", "vcodec": "avc1", "acodec": "none", "height": 480, "width": 854})",
            MediaFacts { 480, 854, u"H.264"_s, QString(), u"MP4"_s } },
        { "codecs not said (a plain file link)",
            R"({"ext": "mp4", "vcodec": null, "height": 1080})", std::nullopt },
        { "only one codec said", R"({"ext": "mp4", "vcodec": "avc1", "height": 1080})",
            std::nullopt },
        { "a picture of no height",
            R"({"ext": "mp4", "vcodec": "avc1", "acodec": "aac", "height": "1080"})",
            std::nullopt },
        { "an impossible height",
            R"({"ext": "mp4", "vcodec": "avc1", "acodec": "aac", "height": -1080})", std::nullopt },
        { "no container", R"({"vcodec": "avc1", "acodec": "aac", "height": 1080})", std::nullopt },
        { "no info", "{}", std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(media_facts_from_info(object_of(c.info))), describe(c.expected));
    }
}

TEST(MediaFacts, FromFfprobesAnswer)
{
    struct Case
    {
        const char *label;
        // Raw bytes, not a parsed object, because the function under test does the parsing and
        // must also cope with output that is not JSON.
        QByteArray answer;
        // Supplies the container through its extension in any letter case, so "clip.WEBM" gives
        // WebM even though that answer names no format.
        QString file;
        std::optional<MediaFacts> expected;
    };
    // A quarter turn swaps the sides: 1920 wide and 1080 high with a rotation of -90 is expected
    // as height 1920, width 1080, and a "rotate" tag of 270 does the same, but 180 swaps nothing.
    // The first video and the first audio stream are picked independently of their order, and a
    // stream marked "attached_pic" is passed over, leaving the song with no picture.
    const Case cases[] = {
        { "video and sound",
            R"({"streams": [{"index": 0, "codec_name": "h264", "codec_type": "video",
                "width": 1920, "height": 1080, "disposition": {"attached_pic": 0}},
                {"index": 1, "codec_name": "aac", "codec_type": "audio"}],
                "format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2"}})",
            u"/v/clip.mp4"_s, MediaFacts { 1080, 1920, u"H.264"_s, u"AAC"_s, u"MP4"_s } },
        { "the first of each kind",
            R"({"streams": [{"codec_name": "opus", "codec_type": "audio"},
                {"codec_name": "vp9", "codec_type": "video", "width": 3840, "height": 2160},
                {"codec_name": "aac", "codec_type": "audio"},
                {"codec_name": "h264", "codec_type": "video", "width": 640, "height": 360},
                {"codec_name": "webvtt", "codec_type": "subtitle"}]})",
            u"C:/v/clip.WEBM"_s, MediaFacts { 2160, 3840, u"VP9"_s, u"Opus"_s, u"WebM"_s } },
        { "a cover picture is no picture",
            R"({"streams": [{"codec_name": "mp3", "codec_type": "audio"},
                {"codec_name": "mjpeg", "codec_type": "video", "width": 500, "height": 500,
                 "disposition": {"attached_pic": 1}}], "format": {"format_name": "mp3"}})",
            u"song.mp3"_s, MediaFacts { 0, 0, QString(), u"MP3"_s, u"MP3"_s } },
        { "a phone's turned picture",
            R"({"streams": [{"codec_name": "hevc", "codec_type": "video", "width": 1920,
                "height": 1080, "side_data_list": [{"side_data_type": "Display Matrix",
                "rotation": -90}]}]})",
            u"phone.mov"_s, MediaFacts { 1920, 1080, u"H.265"_s, QString(), u"MOV"_s } },
        { "turned by an older tag",
            R"({"streams": [{"codec_name": "h264", "codec_type": "video", "width": 1280,
                "height": 720, "tags": {"rotate": "270"}}]})",
            u"phone.mp4"_s, MediaFacts { 1280, 720, u"H.264"_s, QString(), u"MP4"_s } },
        { "upside down stays as it is",
            R"({"streams": [{"codec_name": "h264", "codec_type": "video", "width": 1280,
                "height": 720, "tags": {"rotate": "180"}}]})",
            u"phone.mp4"_s, MediaFacts { 720, 1280, u"H.264"_s, QString(), u"MP4"_s } },
        { "no extension: ffprobe's format",
            R"({"streams": [{"codec_name": "av1", "codec_type": "video", "width": 256,
                "height": 144}], "format": {"format_name": "matroska,webm"}})",
            u"/v/clip"_s, MediaFacts { 144, 256, u"AV1"_s, QString(), u"MKV"_s } },
        { "no streams", R"({"streams": [], "format": {}})", u"x.mp4"_s, std::nullopt },
        { "not JSON", "Invalid data found when processing input", u"x.mp4"_s, std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(media_facts_from_ffprobe(c.answer, c.file)), describe(c.expected));
    }
}

// ffprobe itself, found beside ffmpeg, on files ffmpeg made, whatever their names.
TEST(MediaFacts, FfprobeOnARealFile)
{
    const QString ffmpeg = QStandardPaths::findExecutable(u"ffmpeg"_s);
    // A missing ffmpeg fails the test instead of skipping it, and ASSERT stops here because
    // everything below needs the program.
    ASSERT_FALSE(ffmpeg.isEmpty()) << "ffmpeg is needed (scripts/setup.sh)";
    const QString ffprobe = ffprobe_beside(ffmpeg);
    ASSERT_FALSE(ffprobe.isEmpty());
    const QString made = fixture_mp4(1, u"64x48"_s);
    ASSERT_FALSE(made.isEmpty());
    TempDir dir;
    // Height first, so the 64x48 fixture is 48, 64.
    const MediaFacts expected { 48, 64, u"H.264"_s, u"AAC"_s, u"MP4"_s };
    // The second name carries a leading dash, spaces, a colon and Chinese letters, which a command
    // line or a URL parser could misread. The content is the same, so both names must give the
    // same facts.
    for (const QString &name : { u"clip.mp4"_s, u"-i 视频: 第一集.mp4"_s }) {
        SCOPED_TRACE(name.toStdString());
        const QString file = dir.file(name);
        // QFile::copy does not overwrite and returns false if the target exists, so each name in
        // the list has to be different.
        ASSERT_TRUE(QFile::copy(made, file));
        QString error;
        EXPECT_EQ(describe(probe_media_facts(ffprobe, file, FFPROBE_TIMEOUT_MS, {}, &error)),
            describe(expected))
            << error.toStdString();
        // The engine said nothing about the codecs: ffprobe is asked.
        EXPECT_EQ(describe(finished_file_facts(QJsonObject(), file, ffprobe)), describe(expected));
    }
    // What is no media gives nothing, with a reason.
    const QString text = dir.write(u"notes.mp4"_s, "not a video");
    QString error;
    // The text file is named .mp4 on purpose: an extension alone must not produce facts.
    EXPECT_FALSE(probe_media_facts(ffprobe, text, FFPROBE_TIMEOUT_MS, {}, &error));
    EXPECT_FALSE(error.isEmpty());
    // Here failure shows as empty facts, not as an absent optional. The same file serves the last
    // check, where the AAC and M4A facts can only come from the info, since probing this file
    // gives nothing.
    EXPECT_TRUE(finished_file_facts(QJsonObject(), text, ffprobe).empty());
    // The engine's answer, when it says the codecs, is taken as it is.
    EXPECT_EQ(
        describe(finished_file_facts(
            object_of(R"({"ext": "m4a", "vcodec": "none", "acodec": "opus"})"), text, ffprobe)),
        describe(MediaFacts { 0, 0, QString(), u"AAC"_s, u"M4A"_s }));
}

// Missing parts take their separators with them: without sound the " / " goes, and with the
// container alone only "MKV" is left. A known height with no width falls back to the "480P" form,
// and a height of zero gives no resolution text.
TEST(MediaFacts, Texts)
{
    struct Case
    {
        MediaFacts facts;
        QString resolution;
        QString quality;
    };
    const Case cases[] = {
        { { 1080, 1920, u"H.264"_s, u"AAC"_s, u"MP4"_s }, u"1920×1080"_s,
            u"1920×1080 H.264 / AAC，MP4"_s },
        { { 0, 0, {}, u"AAC"_s, u"M4A"_s }, {}, u"AAC，M4A"_s },
        { { 720, 1280, u"VP9"_s, {}, u"WebM"_s }, u"1280×720"_s, u"1280×720 VP9，WebM"_s },
        { { 480, 0, {}, {}, {} }, u"480P"_s, u"480P"_s },
        { { 0, 0, {}, {}, u"MKV"_s }, {}, u"MKV"_s },
        { {}, {}, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quality.toStdString());
        EXPECT_EQ(resolution_text(c.facts), c.resolution);
        EXPECT_EQ(quality_text(c.facts), c.quality);
        // Ties the two together: the quality text is blank exactly when the facts are empty, so a
        // container alone already counts as something to show.
        EXPECT_EQ(c.facts.empty(), c.quality.isEmpty());
    }
}

} // namespace zorvell
