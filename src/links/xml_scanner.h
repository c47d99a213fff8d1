#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvell {

// Equality for the short names of tags and attributes, compared inline rather than through a
// call to memcmp, which costs more than the comparison itself.
constexpr bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k] != b[k])
            return false;
    }
    return true;
}

// A small pull scanner for the large parts of a workbook, fed with UTF-8 bytes in chunks of any
// size (a token may straddle chunks). It works on bytes, so text that nobody keeps is never
// decoded into UTF-16. It checks what the reader relies on: well-formed UTF-8 without control
// characters, matching tags, quoted and unique attributes, the five predefined entities and
// valid character references; a DOCTYPE anywhere is refused, so no entity is ever declared.
// Namespaces are not resolved: name() is the local part after any prefix.
// Comments, processing instructions and the XML declaration are skipped; CDATA comes as text.
// Long text may arrive as several Text tokens, split anywhere except inside an entity.
// Otherwise the tokens, and the error that ends them, do not depend on where the chunks end: a
// fault is reported when the scan reaches it, not when its bytes arrive.
class XmlScanner
{
public:
    enum class Token { NeedData, StartElement, EndElement, Text, Error };
    enum class Error { None, Syntax, DocType, TokenTooLong };

    // No tag, comment or CDATA section, and no run of text, may exceed max_token_bytes.
    explicit XmlScanner(qsizetype max_token_bytes);

    void add_data(const char *data, qsizetype size);
    // No more data follows: trailing text is handed out and an unfinished token is an error.
    void finish();

    // The next token; NeedData when the buffered bytes hold no complete token. The views below
    // stay valid until the next call of next() or add_data().
    Token next();

    // Of the current StartElement or EndElement. A self-closing tag yields both tokens.
    std::string_view name() const { return name_; }
    // The decoded value of an attribute of the current StartElement, by its qualified name.
    std::optional<std::string_view> attribute(std::string_view qualified_name);
    // The decoded bytes of the current Text token.
    std::string_view text() const { return text_; }
    // Open elements, the current StartElement included and the current EndElement excluded.
    qsizetype depth() const { return qsizetype(open_.size()); }

    // Raw access, for a caller that recognises the common shapes of a large part itself, whole
    // elements at a time, and leaves everything else to next(). buffered() is the checked input
    // from the current position, at most one token's limit of it; it is empty outside the root
    // element, between a self-closing tag's two tokens and while a token is half read.
    // consume(n) hands out its first n bytes, which must be complete elements whose markup the
    // caller checked as strictly as next() would.
    std::string_view buffered() const;
    void consume(qsizetype n);
    // Decodes text content as a Text token does; false, with no error recorded, when a reference
    // is invalid (next() then reports it where it stands).
    bool decode_text(std::string_view raw, std::string &out);

    // A start tag at the front of the bytes, read as strictly as next() reads one, when its
    // attribute values need no decoding; false for any other bytes or a tag cut short.
    struct PlainTag
    {
        static constexpr int MAX_ATTRIBUTES = 8;
        std::string_view name; // qualified
        std::array<std::pair<std::string_view, std::string_view>, MAX_ATTRIBUTES> attributes;
        int attribute_count = 0;
        bool self_closing = false;
        qsizetype size = 0; // bytes up to and including ">"
        std::string_view attribute(std::string_view qualified_name) const;
    };
    static bool plain_start_tag(std::string_view bytes, PlainTag &tag);
    // The size of "</name>" when the bytes start with exactly that, else 0.
    static qsizetype plain_end_tag(std::string_view bytes, std::string_view name);

    Error error() const { return error_; }
    QString error_string() const { return error_message_; }
    qint64 line_number() const { return error_line_; }
    qint64 column_number() const { return error_column_; }

private:
    struct Attribute
    {
        std::string_view name;
        std::string_view raw_value;
        bool plain; // decoding would leave it as it is
    };

    Token fail(Error error, qsizetype at, const QString &message);
    Token need_data(qsizetype token_start);
    Token scan_text();
    Token scan_markup();
    Token scan_tag();
    Token scan_end_tag(qsizetype end);
    // Reports an invalid reference at `at`, or nothing when `at` is negative.
    bool decode(std::string_view raw, std::string &out, qsizetype at);
    void validate();

    const qsizetype max_token_;
    std::string buf_;
    qsizetype pos_ = 0; // first byte not yet handed out
    qsizetype valid_end_ = 0; // bytes before this are valid UTF-8
    bool invalid_ = false; // the byte at valid_end_ is not, or is no character XML allows
    bool finished_ = false;
    bool bom_checked_ = false;
    bool root_closed_ = false;

    // Where the search for the end of an unfinished token resumes, and its quote state.
    qsizetype resume_ = -1;
    char resume_quote_ = 0;
    qsizetype text_run_ = 0; // bytes of text handed out since the last markup

    bool pending_end_ = false; // the previous StartElement closed itself
    std::string_view name_;
    std::string_view text_;
    std::string decoded_text_;
    std::string decoded_attribute_;
    std::vector<Attribute> attributes_;
    std::string open_names_; // qualified names of the open elements, back to back
    std::vector<qsizetype> open_;

    // Position of the buffer's first byte, for error messages.
    qint64 line_base_ = 1;
    qint64 column_base_ = 1;

    Error error_ = Error::None;
    QString error_message_;
    qint64 error_line_ = 0;
    qint64 error_column_ = 0;
};

} // namespace zorvell
