#pragma once

#include <QByteArrayView>
#include <QString>

namespace zorvell {

// Incremental UTF-8 decoder for text that arrives in pieces. An invalid sequence (each maximal
// subpart, as Unicode recommends) is either dropped or replaced by one U+FFFD.
class Utf8Decoder
{
public:
    enum class Invalid { Drop, Replace };
    explicit Utf8Decoder(Invalid mode)
        : mode_(mode)
    { }

    // Appends the text of bytes to out; a sequence cut at the end waits for the next call.
    void decode(QByteArrayView bytes, QString &out);
    // Ends the input: a sequence still open is invalid.
    void finish(QString &out);

    static QString decode_all(QByteArrayView bytes, Invalid mode);

    // Whether an invalid sequence has been met so far (finish() included).
    bool saw_invalid() const { return saw_invalid_; }

private:
    Invalid mode_;
    char32_t code_ = 0;
    int need_ = 0; // continuation bytes still expected
    unsigned char low_ = 0x80, high_ = 0xBF; // range of the next continuation byte
    bool saw_invalid_ = false;
};

} // namespace zorvell
