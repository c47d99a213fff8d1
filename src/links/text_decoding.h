#pragma once

#include "links/utf8_decoder.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <optional>

namespace zorvell {

// How the bytes of a text or CSV list file are read. Windows programs save such files as UTF-8
// (with or without a byte-order mark), as "Unicode" (UTF-16 with a mark) or in the Chinese
// legacy code page (GBK, which GB18030 contains).
enum class TextEncoding {
    Utf8, // no mark: fails at the first byte that is not UTF-8
    Utf16LE,
    Utf16BE,
    Gb18030, // fails at the first byte sequence that is not GB18030
    Utf8Lenient, // undecodable bytes dropped; never fails
};

// The encoding a byte-order mark at the start of head names, and the mark's size.
struct ByteOrderMark
{
    TextEncoding encoding;
    int size;
};
std::optional<ByteOrderMark> byte_order_mark(QByteArrayView head);

// Whether this system decodes GB18030: Qt does where it is built with ICU, Windows always.
bool gb18030_available();

// Incremental decoder for one encoding.
class TextDecoder
{
public:
    explicit TextDecoder(TextEncoding encoding);
    TextDecoder(const TextDecoder &) = delete;
    TextDecoder &operator=(const TextDecoder &) = delete;

    // Appends the text of bytes to out (a sequence cut at the end waits for the next call);
    // false when the bytes are not of the encoding, after which out holds nothing reliable.
    bool decode(QByteArrayView bytes, QString &out);
    // Ends the input; false when it ends inside a sequence of a failing encoding.
    bool finish(QString &out);

private:
    bool decode_gb18030(QByteArrayView bytes, QString &out);

    TextEncoding encoding_;
    Utf8Decoder utf8_ { Utf8Decoder::Invalid::Drop };
    QStringDecoder qt_; // UTF-16, and GB18030 where Qt has it
    QByteArray pending_; // GB18030: the start of a sequence cut at the end of the last piece
};

// A whole list file's text as the list readers decode it: by its byte-order mark, else as UTF-8
// when it is valid UTF-8, else as GB18030 when it is valid GB18030, else as UTF-8 with
// undecodable bytes dropped. The mark is no part of the text.
QString decode_list_text(QByteArrayView bytes);

} // namespace zorvell
