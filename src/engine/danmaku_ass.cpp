#include "engine/danmaku_ass.h"

#include "links/utf8_decoder.h"
#include "tasks/text_util.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <vector>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

constexpr int NORMAL_SIZE = 25;
constexpr int MIN_SIZE = 12; // what the site lets a sender choose
constexpr int MAX_SIZE = 64;
constexpr double LINES_PER_NORMAL_SIZE = 540.0 / NORMAL_SIZE; // 25 is 1/21.6 of the height
constexpr double SCROLL_AREA = 0.75; // the lower quarter is left to the video's own subtitles
constexpr double FIXED_AREA = 0.5; // each of the top and bottom stacks
constexpr double MAX_SECONDS = 360000; // a later time is no comment time
constexpr quint32 WHITE = 0xFFFFFF;

enum class Kind { Scroll, Top, Bottom };

struct Comment
{
    qint64 start_cs; // centiseconds, as the file writes times
    Kind kind;
    int size;
    quint32 colour;
    QString text;
};

struct Frame
{
    int width;
    int height;
    double scale; // pixels per unit of comment size
    int lane; // lane height
    int gap; // between two scrolling comments of one lane
};

Frame frame_of(int video_height, int video_width)
{
    const int height = video_height > 0 ? std::clamp(video_height, 72, 8640) : 1080;
    const int width = video_width > 0 ? std::clamp(video_width, 72, 15360)
                                      : int(std::lround(height * 16.0 / 9.0));
    // A portrait picture gets the sizes of the 16:9 picture of its width, so that comments
    // still fit across it.
    const double lines = std::min<double>(height, width * 9.0 / 16.0);
    const double scale = lines / LINES_PER_NORMAL_SIZE / NORMAL_SIZE;
    const int normal = std::max(1, int(std::lround(scale * NORMAL_SIZE)));
    // A lane is an eighth taller than a normal comment, a gap as wide as one of its characters.
    return { width, height, scale, normal + std::max(1, normal / 8), normal };
}

int font_pixels(const Frame &frame, int size)
{
    return std::max(1, int(std::lround(frame.scale * size)));
}

// Characters that XML 1.0 cannot hold; the site's tracks are known to carry some.
bool xml_forbidden(char32_t c)
{
    return (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF
        || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

bool is_ascii_alpha(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The length of a character reference or one of XML's own five entities at text[at] ('&'),
// 0 when none starts there; *forbidden when it names a character XML cannot hold.
qsizetype reference_at(QStringView text, qsizetype at, bool *forbidden)
{
    constexpr qsizetype MAX_REFERENCE = 12;
    const qsizetype semicolon
        = text.sliced(at, std::min(MAX_REFERENCE, text.size() - at)).indexOf(u';');
    if (semicolon < 2)
        return 0;
    const QStringView body = text.sliced(at + 1, semicolon - 1);
    *forbidden = false;
    if (body.front() != u'#') {
        for (QStringView entity : { u"amp", u"lt", u"gt", u"quot", u"apos" })
            if (body == entity)
                return semicolon + 1;
        return 0;
    }
    const bool hex = body.size() > 1 && body[1] == u'x';
    const QStringView digits = body.sliced(hex ? 2 : 1);
    if (digits.isEmpty())
        return 0;
    char32_t value = 0;
    for (const QChar c : digits) {
        const int digit = hex ? hex_value(c) : (c >= u'0' && c <= u'9' ? c.unicode() - u'0' : -1);
        if (digit < 0)
            return 0;
        value = std::min<char32_t>(value * (hex ? 16 : 10) + char32_t(digit), 0x110000);
    }
    *forbidden = xml_forbidden(value);
    return semicolon + 1;
}

// The track as text a strict XML reader takes: invalid UTF-8 replaced, the characters and
// references XML forbids removed, an "&" that starts no reference and a "<" that starts no
// markup escaped. What stays unreadable after this is damage.
QString repaired_xml(QByteArrayView bytes)
{
    const QString text = Utf8Decoder::decode_all(bytes, Utf8Decoder::Invalid::Replace);
    QString out;
    out.reserve(text.size() + text.size() / 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out.append(c).append(text[i + 1]);
            ++i;
            continue;
        }
        if (xml_forbidden(c.unicode()))
            continue;
        if (c == u'&') {
            bool forbidden = false;
            const qsizetype length = reference_at(text, i, &forbidden);
            if (length == 0) {
                out.append(u"&amp;");
            } else {
                if (!forbidden)
                    out.append(QStringView(text).sliced(i, length));
                i += length - 1;
            }
            continue;
        }
        if (c == u'<') {
            const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
            const bool markup = is_ascii_alpha(next) || next == u'_' || next == u':' || next == u'/'
                || next == u'!' || next == u'?' || next.unicode() >= 0x80;
            out.append(markup ? u"<"_s : u"&lt;"_s);
            continue;
        }
        out.append(c);
    }
    return out;
}

// Characters drawn as wide as they are tall: CJK, Hangul, full-width forms, most emoji.
bool is_wide(char32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF)
        || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
        || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF)
        || (c >= 0x20000 && c <= 0x3FFFD);
}

// An estimate of the drawn width: a renderer's own fonts decide the real one, and the lanes
// only need it not to be short.
int text_width(const QString &text, int font)
{
    double ems = 0;
    for (const char32_t c : text.toUcs4())
        ems += is_wide(c) ? 1.0 : 0.6;
    return int(std::ceil(ems * font));
}

// The comment as one line of plain ASS text: control characters gone, line breaks and tabs as
// spaces, and the characters that start override tags or escapes ({ } \) as their full-width
// forms, so that no comment can carry tags of its own.
QString cleaned_text(QStringView raw)
{
    QString out;
    out.reserve(raw.size());
    for (const QChar c : raw) {
        const char16_t u = c.unicode();
        if (u == u'\t' || u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029)
            out.append(u' ');
        else if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            continue;
        else if (u == u'{')
            out.append(QChar(0xFF5B));
        else if (u == u'}')
            out.append(QChar(0xFF5D));
        else if (u == u'\\')
            out.append(QChar(0xFF3C));
        else
            out.append(c);
    }
    return out.trimmed();
}

// A comment from its p attribute ("time,type,size,colour,...") and text; nullopt for kinds that
// are not drawn and for unreadable times.
std::optional<Comment> comment_of(QStringView p, QStringView raw_text)
{
    const QList<QStringView> fields = p.split(u',');
    if (fields.size() < 2)
        return std::nullopt;
    bool ok = false;
    const double time = fields[0].trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(time) || time > MAX_SECONDS)
        return std::nullopt;
    Kind kind;
    switch (fields[1].trimmed().toInt()) {
    case 1:
    case 2:
    case 3:
        kind = Kind::Scroll;
        break;
    case 4:
        kind = Kind::Bottom;
        break;
    case 5:
        kind = Kind::Top;
        break;
    default:
        return std::nullopt; // advanced (7), code (8), and what else may come
    }
    // An unreadable size or colour is the normal one.
    const int size = fields.size() > 2 ? fields[2].trimmed().toInt() : 0;
    const qint64 colour = fields.size() > 3 ? fields[3].trimmed().toLongLong(&ok) : -1;
    QString text = cleaned_text(raw_text);
    if (text.isEmpty())
        return std::nullopt;
    return Comment { std::llround(std::max(0.0, time) * 100), kind,
        size > 0 ? std::clamp(size, MIN_SIZE, MAX_SIZE) : NORMAL_SIZE,
        ok && colour >= 0 && colour <= qint64(WHITE) ? quint32(colour) : WHITE, std::move(text) };
}

struct Track
{
    std::vector<Comment> comments;
    int skipped = 0;
};

std::optional<Track> read_track(QByteArrayView bytes)
{
    QXmlStreamReader xml(repaired_xml(bytes));
    if (!xml.readNextStartElement() || xml.name() != u"i")
        return std::nullopt;
    Track track;
    while (xml.readNextStartElement()) {
        if (xml.name() != u"d") {
            xml.skipCurrentElement();
            continue;
        }
        const QString p = xml.attributes().value(QLatin1StringView("p")).toString();
        // Markup inside a comment is not the comment's: its text is what is shown.
        const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        if (std::optional<Comment> comment = comment_of(p, text))
            track.comments.push_back(std::move(*comment));
        else
            ++track.skipped;
    }
    while (!xml.atEnd() && !xml.hasError())
        xml.readNext();
    if (xml.hasError())
        return std::nullopt;
    std::stable_sort(track.comments.begin(), track.comments.end(),
        [](const Comment &a, const Comment &b) { return a.start_cs < b.start_cs; });
    return track;
}

// ---- Layout

// Where a comment goes: its lanes counted from its own edge, or nothing.
struct Place
{
    int lane = -1;
    int width = 0; // scrolling comments: the estimated text width
};

class Lanes
{
public:
    explicit Lanes(const Frame &frame)
        : frame_(frame)
        , scroll_(std::max(1, int(frame.height * SCROLL_AREA) / frame.lane))
        , top_(std::max(1, int(frame.height * FIXED_AREA) / frame.lane))
        , bottom_(top_.size())
    { }

    Place place(const Comment &c)
    {
        const int font = font_pixels(frame_, c.size);
        const int span = std::max(1, (font + frame_.lane - 1) / frame_.lane);
        // Ends of the comments still on screen, earliest first.
        while (!shown_.empty() && shown_.top() <= c.start_cs)
            shown_.pop();
        if (shown_.size() >= size_t(DANMAKU_MAX_SHOWN_AT_ONCE))
            return {};
        Place place;
        if (c.kind == Kind::Scroll) {
            place.width = text_width(c.text, font);
            place.lane = take(scroll_, span,
                [&](const Last &last) { return scroll_lane_free(last, c.start_cs, place.width); },
                { c.start_cs, place.width });
        } else {
            auto &stack = c.kind == Kind::Top ? top_ : bottom_;
            place.lane = take(stack, span,
                [&](const Last &last) {
                    return last.start_cs < 0
                        || last.start_cs + centiseconds(DANMAKU_FIXED_SECONDS) <= c.start_cs;
                },
                { c.start_cs, 0 });
        }
        if (place.lane >= 0)
            shown_.push(c.start_cs
                + centiseconds(
                    c.kind == Kind::Scroll ? DANMAKU_SCROLL_SECONDS : DANMAKU_FIXED_SECONDS));
        return place;
    }

    static qint64 centiseconds(double seconds) { return std::llround(seconds * 100); }

private:
    // The last comment a lane took.
    struct Last
    {
        qint64 start_cs = -1;
        int width = 0;
    };

    // The first run of span lanes that are all free, which the comment then takes; -1 if none.
    template <typename Free>
    int take(std::vector<Last> &lanes, int span, const Free &free, const Last &taken)
    {
        const int count = int(lanes.size());
        for (int first = 0, run = 0; first + run < count;) {
            if (!free(lanes[size_t(first + run)])) {
                first += run + 1;
                run = 0;
                continue;
            }
            if (++run == span) {
                std::fill_n(lanes.begin() + first, span, taken);
                return first;
            }
        }
        return -1;
    }

    // The lane's last comment has moved in far enough from the right edge, and one that starts
    // now does not catch up with it before it has left on the left.
    bool scroll_lane_free(const Last &last, qint64 start_cs, int width) const
    {
        if (last.start_cs < 0)
            return true;
        const double duration = DANMAKU_SCROLL_SECONDS;
        const double elapsed = double(start_cs - last.start_cs) / 100.0;
        if (elapsed >= duration)
            return true;
        const double W = frame_.width;
        const double last_speed = (W + last.width) / duration;
        if (last_speed * elapsed < last.width + frame_.gap)
            return false;
        const double speed = (W + width) / duration;
        return speed * (duration - elapsed) <= W;
    }

    const Frame &frame_;
    std::vector<Last> scroll_;
    std::vector<Last> top_;
    std::vector<Last> bottom_;
    std::priority_queue<qint64, std::vector<qint64>, std::greater<>> shown_;
};

// ---- Writing

void append_time(QByteArray &out, qint64 cs)
{
    const qint64 hours = cs / 360000;
    const int minutes = int(cs / 6000 % 60);
    const int seconds = int(cs / 100 % 60);
    const int hundredths = int(cs % 100);
    char buffer[40];
    const int n = std::snprintf(buffer, sizeof buffer, "%lld:%02d:%02d.%02d",
        static_cast<long long>(hours), minutes, seconds, hundredths);
    out.append(buffer, n);
}

// ASS colours are &HBBGGRR.
QByteArray ass_colour(quint32 rgb)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "&H%02X%02X%02X&", unsigned(rgb & 0xFF),
        unsigned((rgb >> 8) & 0xFF), unsigned((rgb >> 16) & 0xFF));
    return QByteArray(buffer);
}

bool is_dark(quint32 rgb)
{
    const int r = int(rgb >> 16) & 0xFF, g = int(rgb >> 8) & 0xFF, b = int(rgb) & 0xFF;
    return r * 299 + g * 587 + b * 114 < 48 * 1000;
}

QByteArray header(const Frame &frame)
{
    const QByteArray w = QByteArray::number(frame.width);
    const QByteArray h = QByteArray::number(frame.height);
    const QByteArray font = QByteArray::number(font_pixels(frame, NORMAL_SIZE));
    const QByteArray outline = QByteArray::number(std::max(1.0, std::round(frame.scale * 2)));
    return "\xEF\xBB\xBF[Script Info]\n"
           "ScriptType: v4.00+\n"
           "PlayResX: "
        + w + "\nPlayResY: " + h
        + "\n"
          "WrapStyle: 2\n"
          "ScaledBorderAndShadow: yes\n"
          "YCbCr Matrix: None\n"
          "\n"
          "[V4+ Styles]\n"
          "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
          "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
          "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
          "Style: Danmaku,Microsoft YaHei,"
        + font + ",&H33FFFFFF,&H33FFFFFF,&H33000000,&H66000000,0,0,0,0,100,100,0,0,1," + outline
        + ",0,7,0,0,0,1\n"
          "\n"
          "[Events]\n"
          "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
}

void append_event(QByteArray &out, const Frame &frame, const Comment &c, const Place &place)
{
    const bool scroll = c.kind == Kind::Scroll;
    const qint64 end
        = c.start_cs + Lanes::centiseconds(scroll ? DANMAKU_SCROLL_SECONDS : DANMAKU_FIXED_SECONDS);
    out.append(scroll ? "Dialogue: 0," : "Dialogue: 1,");
    append_time(out, c.start_cs);
    out.append(',');
    append_time(out, end);
    out.append(",Danmaku,,0,0,0,,{");
    const QByteArray y = QByteArray::number(qint64(place.lane) * frame.lane);
    switch (c.kind) {
    case Kind::Scroll:
        out.append("\\move(" + QByteArray::number(frame.width) + ',' + y + ','
            + QByteArray::number(-place.width) + ',' + y + ')');
        break;
    case Kind::Top:
        out.append("\\an8\\pos(" + QByteArray::number(frame.width / 2) + ',' + y + ')');
        break;
    case Kind::Bottom:
        out.append("\\an2\\pos(" + QByteArray::number(frame.width / 2) + ','
            + QByteArray::number(frame.height - qint64(place.lane) * frame.lane) + ')');
        break;
    }
    if (c.size != NORMAL_SIZE)
        out.append("\\fs" + QByteArray::number(font_pixels(frame, c.size)));
    if (c.colour != WHITE)
        out.append("\\c" + ass_colour(c.colour));
    if (is_dark(c.colour))
        out.append("\\3c" + ass_colour(WHITE));
    out.append('}');
    out.append(c.text.toUtf8());
    out.append('\n');
}

} // namespace

DanmakuResult danmaku_to_ass(QByteArrayView xml, int video_height, int video_width)
{
    const QByteArrayView content = xml.startsWith("\xEF\xBB\xBF") ? xml.sliced(3) : xml;
    if (content.trimmed().isEmpty())
        return DanmakuFailure::Empty;
    std::optional<Track> track = read_track(xml);
    if (!track)
        return DanmakuFailure::Damaged;

    const Frame frame = frame_of(video_height, video_width);
    DanmakuAss ass;
    ass.skipped = track->skipped;
    ass.text = header(frame);
    ass.text.reserve(ass.text.size() + qsizetype(track->comments.size()) * 100);
    Lanes lanes(frame);
    for (const Comment &c : track->comments) {
        const Place place = lanes.place(c);
        if (place.lane < 0) {
            ++ass.dropped;
            continue;
        }
        append_event(ass.text, frame, c, place);
        ++ass.shown;
    }
    return ass;
}

} // namespace zorvell
