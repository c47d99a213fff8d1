// The decoders of list files: any split of the bytes decodes as the whole does, and fails or
// succeeds as the whole does, in every encoding; valid UTF-8 is never read as anything else.
#include "fuzz_support.h"
#include "links/text_decoding.h"

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

struct Decoded
{
    bool ok = false;
    QString text;
    bool operator==(const Decoded &) const = default;
};

Decoded decode_in_pieces(TextEncoding encoding, std::string_view bytes, qsizetype chunk)
{
    TextDecoder decoder(encoding);
    Decoded out;
    for (qsizetype at = 0; at < qsizetype(bytes.size()); at += chunk) {
        if (!decoder.decode(
                QByteArrayView(bytes.data() + at, std::min(chunk, qsizetype(bytes.size()) - at)),
                out.text))
            return {};
    }
    out.ok = decoder.finish(out.text);
    return out.ok ? out : Decoded {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Chunked input = split_chunked(data, size);
    const qsizetype whole = qsizetype(input.bytes.size()) + 1;
    for (const TextEncoding encoding : { TextEncoding::Utf8, TextEncoding::Utf16LE,
             TextEncoding::Utf16BE, TextEncoding::Gb18030, TextEncoding::Utf8Lenient }) {
        if (encoding == TextEncoding::Gb18030 && !gb18030_available())
            continue;
        FUZZ_CHECK(decode_in_pieces(encoding, input.bytes, input.chunk)
            == decode_in_pieces(encoding, input.bytes, whole));
    }
    const QByteArrayView bytes(input.bytes.data(), qsizetype(input.bytes.size()));
    const Decoded utf8 = decode_in_pieces(TextEncoding::Utf8, input.bytes, whole);
    if (utf8.ok && !byte_order_mark(bytes))
        FUZZ_CHECK(decode_list_text(bytes) == QString::fromUtf8(bytes));
    return 0;
}
