// The incremental UTF-8 decoder: any split of the bytes decodes as the whole does, in both
// modes; valid UTF-8 decodes as Qt decodes it, and the replacing mode differs from the dropping
// one by replacement characters only.
#include "fuzz_support.h"
#include "links/utf8_decoder.h"

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

QString decode_in_pieces(std::string_view bytes, qsizetype chunk, Utf8Decoder::Invalid mode)
{
    Utf8Decoder decoder(mode);
    QString out;
    for (qsizetype at = 0; at < qsizetype(bytes.size()); at += chunk)
        decoder.decode(QByteArrayView(bytes.data() + at,
                           std::min(chunk, qsizetype(bytes.size()) - at)),
            out);
    decoder.finish(out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Chunked input = split_chunked(data, size);
    const QByteArrayView bytes(input.bytes.data(), qsizetype(input.bytes.size()));
    const QString replaced = Utf8Decoder::decode_all(bytes, Utf8Decoder::Invalid::Replace);
    const QString dropped = Utf8Decoder::decode_all(bytes, Utf8Decoder::Invalid::Drop);
    FUZZ_CHECK(decode_in_pieces(input.bytes, input.chunk, Utf8Decoder::Invalid::Replace) == replaced);
    FUZZ_CHECK(decode_in_pieces(input.bytes, input.chunk, Utf8Decoder::Invalid::Drop) == dropped);

    QString without_replacements = replaced;
    without_replacements.remove(QChar(0xFFFD));
    QString dropped_without = dropped;
    dropped_without.remove(QChar(0xFFFD)); // the input may hold U+FFFD itself
    FUZZ_CHECK(without_replacements == dropped_without);
    if (replaced == dropped) // nothing invalid
        FUZZ_CHECK(replaced == QString::fromUtf8(bytes));
    // Never a lone surrogate.
    for (qsizetype i = 0; i < replaced.size(); ++i) {
        if (replaced[i].isHighSurrogate())
            FUZZ_CHECK(i + 1 < replaced.size() && replaced[++i].isLowSurrogate());
        else
            FUZZ_CHECK(!replaced[i].isLowSurrogate());
    }
    return 0;
}
