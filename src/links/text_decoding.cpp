#include "links/text_decoding.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace zorvell {

namespace {

#ifdef Q_OS_WIN
// Windows has decoded GB18030 itself since XP, under this code page number.
constexpr UINT GB18030_CODE_PAGE = 54936;
#endif

// Qt decodes GB18030 where it is built with ICU (the Linux packages); Windows builds without ICU
// use the system's code page instead.
bool qt_has_gb18030()
{
    static const bool has = QStringDecoder("GB18030").isValid();
    return has;
}

bool in(unsigned char b, unsigned char low, unsigned char high)
{
    return b >= low && b <= high;
}

// How many bytes of bytes form whole GB18030 sequences; the rest starts a sequence that the next
// piece completes. -1 when a sequence is malformed. (One byte up to 0x7F; two bytes, a lead
// 0x81-0xFE and a trail 0x40-0x7E or 0x80-0xFE; four bytes, lead, 0x30-0x39, 0x81-0xFE,
// 0x30-0x39.) Sequences of this shape that name no character are the decoder's to find.
qsizetype whole_gb18030_prefix(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (!in(lead, 0x81, 0xFE))
            return -1;
        if (i + 1 == n)
            return i;
        const unsigned char second = p[i + 1];
        if (in(second, 0x40, 0x7E) || in(second, 0x80, 0xFE)) {
            i += 2;
            continue;
        }
        if (!in(second, 0x30, 0x39))
            return -1;
        if (i + 2 == n)
            return i;
        if (!in(p[i + 2], 0x81, 0xFE))
            return -1;
        if (i + 3 == n)
            return i;
        if (!in(p[i + 3], 0x30, 0x39))
            return -1;
        i += 4;
    }
    return i;
}

} // namespace

std::optional<ByteOrderMark> byte_order_mark(QByteArrayView head)
{
    if (head.startsWith("\xEF\xBB\xBF"))
        return ByteOrderMark { TextEncoding::Utf8Lenient, 3 };
    if (head.startsWith("\xFF\xFE"))
        return ByteOrderMark { TextEncoding::Utf16LE, 2 };
    if (head.startsWith("\xFE\xFF"))
        return ByteOrderMark { TextEncoding::Utf16BE, 2 };
    return std::nullopt;
}

bool gb18030_available()
{
#ifdef Q_OS_WIN
    static const bool has = qt_has_gb18030() || IsValidCodePage(GB18030_CODE_PAGE);
    return has;
#else
    return qt_has_gb18030();
#endif
}

TextDecoder::TextDecoder(TextEncoding encoding)
    : encoding_(encoding)
{
    // The mark is taken off before the decoder sees the bytes: one that follows it is text.
    constexpr auto flags = QStringConverter::Flag::ConvertInitialBom;
    switch (encoding) {
    case TextEncoding::Utf16LE:
        qt_ = QStringDecoder(QStringConverter::Utf16LE, flags);
        break;
    case TextEncoding::Utf16BE:
        qt_ = QStringDecoder(QStringConverter::Utf16BE, flags);
        break;
    case TextEncoding::Gb18030:
        if (qt_has_gb18030())
            qt_ = QStringDecoder("GB18030", flags);
        break;
    case TextEncoding::Utf8:
    case TextEncoding::Utf8Lenient:
        break;
    }
}

bool TextDecoder::decode(QByteArrayView bytes, QString &out)
{
    switch (encoding_) {
    case TextEncoding::Utf8:
    case TextEncoding::Utf8Lenient:
        utf8_.decode(bytes, out);
        return encoding_ == TextEncoding::Utf8Lenient || !utf8_.saw_invalid();
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE:
        out += qt_.decode(bytes);
        return true;
    case TextEncoding::Gb18030:
        return decode_gb18030(bytes, out);
    }
    return false;
}

bool TextDecoder::decode_gb18030(QByteArrayView bytes, QString &out)
{
    QByteArrayView input = bytes;
    if (!pending_.isEmpty()) {
        pending_.append(bytes.data(), bytes.size());
        input = pending_;
    }
    const qsizetype whole = whole_gb18030_prefix(input);
    if (whole < 0)
        return false;
    const QByteArrayView complete = input.first(whole);
    bool ok = true;
    if (!complete.isEmpty()) {
        if (qt_.isValid()) {
            out += qt_.decode(complete);
            ok = !qt_.hasError();
        } else {
#ifdef Q_OS_WIN
            const int units = MultiByteToWideChar(GB18030_CODE_PAGE, MB_ERR_INVALID_CHARS,
                complete.data(), int(complete.size()), nullptr, 0);
            ok = units > 0;
            if (ok) {
                const qsizetype start = out.size();
                out.resize(start + units);
                MultiByteToWideChar(GB18030_CODE_PAGE, MB_ERR_INVALID_CHARS, complete.data(),
                    int(complete.size()), reinterpret_cast<wchar_t *>(out.data() + start), units);
            }
#else
            ok = false;
#endif
        }
    }
    // Copied before pending_ is reassigned, since input may point into it.
    const QByteArray rest = input.sliced(whole).toByteArray();
    pending_ = rest;
    return ok;
}

bool TextDecoder::finish(QString &out)
{
    switch (encoding_) {
    case TextEncoding::Utf8:
    case TextEncoding::Utf8Lenient:
        utf8_.finish(out);
        return encoding_ == TextEncoding::Utf8Lenient || !utf8_.saw_invalid();
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE:
        out += qt_.decode(QByteArrayView()); // an odd byte at the end stays unread
        return true;
    case TextEncoding::Gb18030:
        return pending_.isEmpty();
    }
    return false;
}

QString decode_list_text(QByteArrayView bytes)
{
    auto decode = [](TextEncoding encoding, QByteArrayView body, QString &text) {
        TextDecoder decoder(encoding);
        return decoder.decode(body, text) && decoder.finish(text);
    };
    QString text;
    if (const std::optional<ByteOrderMark> mark = byte_order_mark(bytes)) {
        decode(mark->encoding, bytes.sliced(mark->size), text);
        return text;
    }
    if (decode(TextEncoding::Utf8, bytes, text))
        return text;
    text.clear();
    if (gb18030_available() && decode(TextEncoding::Gb18030, bytes, text))
        return text;
    text.clear();
    decode(TextEncoding::Utf8Lenient, bytes, text);
    return text;
}

} // namespace zorvell
