/*
 * Turns UTF-8 arriving in pieces into UTF-16 appended to the caller's string. A sequence cut at
 * the end of one piece stays in need_, code_, low_ and high_, so the next decode call resumes it.
 * Call finish after the last piece, or a cut sequence goes unreported; decode_all does both for a
 * whole buffer.
 */
#include "links/utf8_decoder.h"

#include <cstring>

namespace zorvell {

void Utf8Decoder::decode(QByteArrayView bytes, QString &out)
{
    const qsizetype start = out.size();
    // Each byte yields at most one UTF-16 unit, plus what an open sequence may add.
    out.resize(start + bytes.size() + 2);
    // Taken after the resize, which may move the buffer.
    char16_t *const begin = reinterpret_cast<char16_t *>(out.data());
    char16_t *dst = begin + start;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *const end = p + bytes.size();
    const bool replace = mode_ == Invalid::Replace;

    while (p < end) {
        if (need_ == 0) {
            // Plain ASCII runs are the common case: take eight bytes at a time.
            while (end - p >= 8) {
                quint64 word;
                std::memcpy(&word, p, 8);
                // Tests the top bit of all eight bytes at once, so byte order does not matter.
                if (word & 0x8080808080808080ULL)
                    break;
                for (int k = 0; k < 8; ++k)
                    dst[k] = p[k];
                dst += 8;
                p += 8;
            }
            while (p < end && *p < 0x80)
                *dst++ = *p++;
            if (p == end)
                break;
            const unsigned char b = *p++;
            // The usual range of a continuation byte; some leads below narrow it for the second
            // byte only.
            low_ = 0x80;
            high_ = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                need_ = 1;
                code_ = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need_ = 2;
                code_ = b & 0x0F;
                if (b == 0xE0)
                    low_ = 0xA0; // no overlong forms
                else if (b == 0xED)
                    high_ = 0x9F; // no surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                need_ = 3;
                code_ = b & 0x07;
                if (b == 0xF0)
                    low_ = 0x90;
                else if (b == 0xF4)
                    high_ = 0x8F; // nothing above U+10FFFF
            } else {
                // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards land here.
                saw_invalid_ = true;
                if (replace)
                    *dst++ = 0xFFFD;
            }
            continue;
        }
        const unsigned char b = *p;
        // p stays on b, so E2 41 still yields "A", after U+FFFD when replacing.
        if (b < low_ || b > high_) {
            // The open sequence is a maximal invalid subpart; b starts afresh.
            need_ = 0;
            saw_invalid_ = true;
            if (replace)
                *dst++ = 0xFFFD;
            continue;
        }
        ++p;
        // E2 82 AC builds 0x2, 0x82, then 0x20AC.
        code_ = (code_ << 6) | (b & 0x3F);
        low_ = 0x80;
        high_ = 0xBF;
        if (--need_ == 0) {
            // U+1F600 leaves 0xF600, giving the pair D83D DE00.
            if (code_ >= 0x10000) {
                *dst++ = char16_t(0xD800 + ((code_ - 0x10000) >> 10));
                *dst++ = char16_t(0xDC00 + ((code_ - 0x10000) & 0x3FF));
            } else {
                *dst++ = char16_t(code_);
            }
        }
    }
    // Cuts off the reserved units that were not written.
    out.truncate(dst - begin);
}

void Utf8Decoder::finish(QString &out)
{
    // A sequence still open at the end of input counts as invalid, even when it is dropped.
    saw_invalid_ = saw_invalid_ || need_ != 0;
    if (need_ != 0 && mode_ == Invalid::Replace)
        out.append(QChar(0xFFFD));
    need_ = 0;
}

QString Utf8Decoder::decode_all(QByteArrayView bytes, Invalid mode)
{
    Utf8Decoder decoder(mode);
    QString out;
    decoder.decode(bytes, out);
    decoder.finish(out);
    return out;
}

} // namespace zorvell
