// The workbook XML scanner. The same bytes give the same tokens and the same verdict whether
// they are added at once or in pieces, and whether or not the plain elements are taken through
// the raw access (buffered(), plain_start_tag(), decode_text(), plain_end_tag(), consume()) as
// the workbook reader takes them. decode_text() agrees with the Text tokens.
#include "fuzz_support.h"
#include "links/utf8_decoder.h"
#include "links/xml_scanner.h"

#include <array>

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

// Small, so that the limit is reached too.
constexpr qsizetype MAX_TOKEN = 200;
// The attribute names whose values are compared (the seeds use them).
constexpr std::array<std::string_view, 8> ATTRIBUTES
    = { "r", "t", "s", "id", "r:id", "name", "x", "y" };

std::string_view local_part(std::string_view qualified)
{
    const size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The tokens as one text; neighbouring Text tokens are joined, as text may come in any pieces.
class Record
{
public:
    template <typename Lookup> void start(std::string_view name, qsizetype depth, Lookup &&lookup)
    {
        flush_text();
        rooted_ = true;
        out_ += "<" + std::string(name) + " depth=" + std::to_string(depth);
        for (std::string_view attribute : ATTRIBUTES) {
            if (const std::optional<std::string_view> value = lookup(attribute))
                out_ += " " + std::string(attribute) + "=[" + std::string(*value) + "]";
        }
        out_ += ">";
    }
    void end(std::string_view name)
    {
        flush_text();
        out_ += "</" + std::string(name) + ">";
    }
    void text(std::string_view text) { text_ += text; }
    bool rooted() const { return rooted_; }
    std::string take()
    {
        flush_text();
        return std::move(out_);
    }

private:
    void flush_text()
    {
        if (!text_.empty())
            out_ += "{" + text_ + "}";
        text_.clear();
    }
    std::string out_, text_;
    bool rooted_ = false;
};

// As the workbook reader sees it: a document fails on an error, and when it ends before its
// root element has ended.
struct Outcome
{
    bool failed = false;
    std::string tokens; // only compared when neither failed
};

Outcome outcome_of(bool scanned, Record &record, const XmlScanner &xml)
{
    return { !scanned || !record.rooted() || xml.depth() > 0, record.take() };
}

// Takes the tokens up to the next NeedData; false on an error.
bool drain(XmlScanner &xml, Record &record, bool fast_lane)
{
    for (int guard = 0;; ++guard) {
        FUZZ_CHECK(guard < 100000); // every call makes progress
        if (fast_lane && !(guard & 1)) {
            // Shapes the workbook reader takes raw: <x a="v"/> and <x a="v">text</x>.
            const std::string_view raw = xml.buffered();
            XmlScanner::PlainTag tag;
            if (XmlScanner::plain_start_tag(raw, tag)) {
                auto lookup = [&](std::string_view a) -> std::optional<std::string_view> {
                    for (int k = 0; k < tag.attribute_count; ++k) {
                        if (tag.attributes[size_t(k)].first == a)
                            return tag.attributes[size_t(k)].second;
                    }
                    return std::nullopt;
                };
                qsizetype size = 0;
                std::string decoded;
                const size_t lt = raw.find('<', size_t(tag.size));
                if (tag.self_closing) {
                    size = tag.size;
                } else if (lt != std::string_view::npos) {
                    const qsizetype end = XmlScanner::plain_end_tag(raw.substr(lt), tag.name);
                    const std::string_view text = raw.substr(size_t(tag.size), lt - size_t(tag.size));
                    if (end > 0 && xml.decode_text(text, decoded))
                        size = qsizetype(lt) + end;
                }
                if (size > 0) {
                    record.start(local_part(tag.name), xml.depth() + 1, lookup);
                    record.text(decoded);
                    record.end(local_part(tag.name));
                    xml.consume(size);
                    continue;
                }
            }
        }
        switch (xml.next()) {
        case XmlScanner::Token::NeedData:
            return true;
        case XmlScanner::Token::Error:
            FUZZ_CHECK(xml.error() != XmlScanner::Error::None);
            FUZZ_CHECK(!xml.error_string().isEmpty());
            return false;
        case XmlScanner::Token::StartElement:
            record.start(xml.name(), xml.depth(), [&](std::string_view a) { return xml.attribute(a); });
            break;
        case XmlScanner::Token::EndElement:
            record.end(xml.name());
            break;
        case XmlScanner::Token::Text:
            record.text(xml.text());
            break;
        }
    }
}

Outcome scan_at_once(std::string_view bytes)
{
    XmlScanner xml(MAX_TOKEN);
    Record record;
    xml.add_data(bytes.data(), qsizetype(bytes.size()));
    xml.finish();
    const bool scanned = drain(xml, record, false);
    if (scanned)
        FUZZ_CHECK(xml.next() == XmlScanner::Token::NeedData); // the end stays the end
    return outcome_of(scanned, record, xml);
}

// As the workbook reader feeds it: a piece whenever the scanner needs data.
Outcome scan_in_pieces(std::string_view bytes, qsizetype chunk, bool fast_lane)
{
    XmlScanner xml(MAX_TOKEN);
    Record record;
    for (qsizetype at = 0;;) {
        if (!drain(xml, record, fast_lane))
            return outcome_of(false, record, xml);
        if (at == qsizetype(bytes.size())) {
            xml.finish();
            return outcome_of(drain(xml, record, fast_lane), record, xml);
        }
        const qsizetype n = std::min(chunk, qsizetype(bytes.size()) - at);
        xml.add_data(bytes.data() + at, n);
        at += n;
    }
}

// Characters the scanner accepts literally: well-formed UTF-8 of XML characters.
bool is_xml_text(std::string_view bytes)
{
    const QByteArrayView view(bytes.data(), qsizetype(bytes.size()));
    const QString text = Utf8Decoder::decode_all(view, Utf8Decoder::Invalid::Replace);
    if (text != Utf8Decoder::decode_all(view, Utf8Decoder::Invalid::Drop))
        return false;
    for (const char32_t c : text.toUcs4()) {
        if ((c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF)
            return false;
    }
    return true;
}

// decode_text() on bytes without markup decodes as the Text tokens of the same bytes do.
void check_decode_text(std::string_view bytes)
{
    if (bytes.find('<') != std::string_view::npos || !is_xml_text(bytes))
        return;
    std::string decoded;
    XmlScanner scratch(MAX_TOKEN);
    const bool decodes = scratch.decode_text(bytes, decoded);
    const std::string document = "<r>" + std::string(bytes) + "</r>";
    XmlScanner xml(qsizetype(document.size()) + 1);
    xml.add_data(document.data(), qsizetype(document.size()));
    xml.finish();
    Record record;
    const bool scanned = drain(xml, record, false);
    FUZZ_CHECK(decodes == scanned);
    if (decodes) {
        Record expected;
        expected.start("r", 1, [](std::string_view) { return std::nullopt; });
        expected.text(decoded);
        expected.end("r");
        FUZZ_CHECK(record.take() == expected.take());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Chunked input = split_chunked(data, size);
    const bool fast_lane = size > 0 && (data[0] & 0x40);
    const Outcome whole = scan_at_once(input.bytes);
    const Outcome pieces = scan_in_pieces(input.bytes, input.chunk, fast_lane);
    FUZZ_CHECK(whole.failed == pieces.failed);
    if (!whole.failed)
        FUZZ_CHECK(whole.tokens == pieces.tokens);
    check_decode_text(input.bytes);
    return 0;
}
