#include "links/xml_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zorvell {

namespace {

struct Scan
{
    std::string transcript; // "<name r=.. t=..>", text, "</name>"
    XmlScanner::Token last = XmlScanner::Token::NeedData;
    XmlScanner::Error error = XmlScanner::Error::None;
    qint64 line = 0, column = 0;
};

// Feeds the input in chunks of the given size and writes down every token until the end.
Scan scan(std::string_view input, size_t chunk, qsizetype max_token = 1 << 20)
{
    XmlScanner xml(max_token);
    Scan out;
    size_t fed = 0;
    bool finished = false;
    for (;;) {
        const XmlScanner::Token token = xml.next();
        out.last = token;
        switch (token) {
        case XmlScanner::Token::NeedData:
            if (finished)
                return out;
            if (fed == input.size()) {
                xml.finish();
                finished = true;
            } else {
                const size_t n = std::min(chunk, input.size() - fed);
                xml.add_data(input.data() + fed, qsizetype(n));
                fed += n;
            }
            break;
        case XmlScanner::Token::Error:
            out.error = xml.error();
            out.line = xml.line_number();
            out.column = xml.column_number();
            return out;
        case XmlScanner::Token::StartElement:
            out.transcript += "<" + std::string(xml.name());
            for (const std::string_view attr : { "r", "t", "xml:space" }) {
                if (const auto value = xml.attribute(attr))
                    out.transcript += " " + std::string(attr) + "=" + std::string(*value);
            }
            out.transcript += ">";
            break;
        case XmlScanner::Token::EndElement:
            out.transcript += "</" + std::string(xml.name()) + ">";
            break;
        case XmlScanner::Token::Text:
            out.transcript += xml.text();
            break;
        }
    }
}

// Chunk sizes that cut every tag, entity, CDATA marker and UTF-8 sequence somewhere.
constexpr size_t CHUNKS[] = { 1, 2, 3, 5, 7, 64, 1 << 20 };

TEST(XmlScanner, TokensAreTheSameHoweverTheInputIsCut)
{
    struct Case
    {
        const char *name;
        std::string_view input;
        std::string_view transcript;
    } cases[] = {
        { "prefixes, both quotes, a quoted \">\"",
            "<x:row r='1'><x:c r=\"A1\" t='a>b'><x:v>12</x:v></x:c></x:row>",
            "<row r=1><c r=A1 t=a>b><v>12</v></c></row>" },
        { "predefined entities and character references",
            "<t>&lt;&gt;&amp;&quot;&apos;&#65;&#x4E2d;&#128512;</t>",
            "<t><>&\"'A\xE4\xB8\xAD\xF0\x9F\x98\x80</t>" },
        { "entities in attribute values", "<c r=\"A&#49;\" t='&quot;s&apos;'/>",
            "<c r=A1 t=\"s'></c>" },
        { "CDATA keeps markup and brackets as text", "<t>a<![CDATA[<b>&amp;]]x]>]]>z</t>",
            "<t>a<b>&amp;]]x]>z</t>" },
        { "comments, instructions and the declaration are skipped",
            "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- a > b --><a><!----><?pi x?>b<!-- -- -->c</a>",
            "<a>bc</a>" },
        { "self-closing tags with and without attributes", "<a><b/><c r=\"2\" /><d\n/></a>",
            "<a><b></b><c r=2></c><d></d></a>" },
        { "white space kept as written", "<t xml:space=\"preserve\">  a \t b  </t>",
            "<t xml:space=preserve>  a \t b  </t>" },
        { "line breaks become \\n, also in attributes", "<t r=\"a\r\nb\tc\">x\r\ny\rz</t>",
            "<t r=a b c>x\ny\nz</t>" },
        { "UTF-8 text and names", "<\xE5\x90\x8D>\xE8\xA7\x86\xE9\xA2\x91</\xE5\x90\x8D>",
            "<\xE5\x90\x8D>\xE8\xA7\x86\xE9\xA2\x91</\xE5\x90\x8D>" },
        { "space inside tags", "<a  r = \"1\"\n\tt='2' ></a >", "<a r=1 t=2></a>" },
        { "white space around the root", " \n<a>x</a>\n ", " \n<a>x</a>\n " },
    };
    for (const Case &c : cases) {
        for (const size_t chunk : CHUNKS) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            const Scan s = scan(c.input, chunk);
            EXPECT_EQ(s.error, XmlScanner::Error::None);
            EXPECT_EQ(s.transcript, c.transcript);
        }
    }
}

TEST(XmlScanner, MalformedInputFails)
{
    using E = XmlScanner::Error;
    struct Case
    {
        std::string_view input;
        E error;
    } cases[] = {
        { "<!DOCTYPE a><a/>", E::DocType },
        { "<a><!DOCTYPE a></a>", E::DocType },
        { "<a>&#0;</a>", E::Syntax },
        { "<a>&#xD800;</a>", E::Syntax },
        { "<a>&#x110000;</a>", E::Syntax },
        { "<a>&#99999999999999999999;</a>", E::Syntax },
        { "<a>&#;</a>", E::Syntax },
        { "<a>&#x;</a>", E::Syntax },
        { "<a>&#12a;</a>", E::Syntax },
        { "<a>&nbsp;</a>", E::Syntax },
        { "<a>a & b</a>", E::Syntax },
        { "<a>&amp</a>", E::Syntax },
        { "<a r=\"&x;\"/>", E::Syntax },
        { "<a></b>", E::Syntax },
        { "<a><b></a></b>", E::Syntax },
        { "</a>", E::Syntax },
        { "<a r=1/>", E::Syntax },
        { "<a r=\"1\"t=\"2\"/>", E::Syntax },
        { "<a r=\"1\" r=\"2\"/>", E::Syntax },
        { "<a r=\"<\"/>", E::Syntax },
        { "<a r/>", E::Syntax },
        { "< a/>", E::Syntax },
        { "<a>\xFF</a>", E::Syntax },
        { "<a>\xC0\x80</a>", E::Syntax },
        { "<a>\xED\xA0\x80</a>", E::Syntax }, // a surrogate
        { "<a>\xE4\xB8</a>", E::Syntax }, // a cut sequence
        { "<a>\x01</a>", E::Syntax },
        { "x<a/>", E::Syntax },
        { "<a/><b/>", E::Syntax },
        { "<a/>x", E::Syntax },
        { "<a><!foo></a>", E::Syntax },
        // No more data follows a token cut short.
        { "<a><b x=\"1", E::Syntax },
        { "<a><b", E::Syntax },
        { "<a><", E::Syntax },
        { "<a></a", E::Syntax },
        { "<a><![CDATA[x", E::Syntax },
        { "<a><!--", E::Syntax },
        { "<a><?pi", E::Syntax },
    };
    for (const Case &c : cases) {
        for (const size_t chunk : CHUNKS) {
            SCOPED_TRACE(std::string(c.input) + ", chunks of " + std::to_string(chunk));
            const Scan s = scan(c.input, chunk);
            EXPECT_EQ(s.last, XmlScanner::Token::Error);
            EXPECT_EQ(s.error, c.error);
        }
    }
}

TEST(XmlScanner, ErrorsNameTheirLineAndColumn)
{
    for (const size_t chunk : CHUNKS) {
        SCOPED_TRACE(chunk);
        const Scan s = scan("<a>\n\n<b>x</b></c>", chunk);
        EXPECT_EQ(s.error, XmlScanner::Error::Syntax);
        EXPECT_EQ(s.line, 3);
        EXPECT_EQ(s.column, 9);
    }
}

// The first token that ends a run of tokens: NeedData or Error.
XmlScanner::Token next_stop(XmlScanner &xml)
{
    XmlScanner::Token token;
    do
        token = xml.next();
    while (token != XmlScanner::Token::NeedData && token != XmlScanner::Token::Error);
    return token;
}

// A token cut short waits for more data until finish() says none follows; a document that
// merely stops between tokens ends quietly.
TEST(XmlScanner, UnfinishedInputAsksForMore)
{
    for (const std::string_view input : { "<a><b x=\"1", "<a><![CDATA[x", "<a><!--", "<a>x&am" }) {
        SCOPED_TRACE(input);
        XmlScanner xml(1 << 20);
        xml.add_data(input.data(), qsizetype(input.size()));
        EXPECT_EQ(next_stop(xml), XmlScanner::Token::NeedData);
        xml.finish();
        EXPECT_EQ(next_stop(xml), XmlScanner::Token::Error);
        EXPECT_EQ(xml.error(), XmlScanner::Error::Syntax);
    }
    for (const std::string_view input : { "", "<a>", "<a><b>x" }) {
        for (const size_t chunk : CHUNKS) {
            SCOPED_TRACE(std::string(input) + ", chunks of " + std::to_string(chunk));
            const Scan s = scan(input, chunk);
            EXPECT_EQ(s.last, XmlScanner::Token::NeedData);
            EXPECT_EQ(s.error, XmlScanner::Error::None);
        }
    }
}

// Where a chunk ends changes nothing: the same tokens, and the same error at the same place, as
// the whole input read at once; also for a fault behind the root element, so that a reader that
// stops at the root's end sees the same however the input was cut.
TEST(XmlScanner, ChunksReadLikeTheWhole)
{
    for (const std::string_view input :
        { "<a/>\x01", "<a/>\n\xff", "<a/>\xE4\xB8", "<a/> <b/>", "<a>x</a>y", "<a>te\x01xt</a>",
            "<a>\xE4\xB8</a>", "<a><b x=\"1", "<a r=\"\x01\"/>", "<a/>\n<!-- -->\n" }) {
        const Scan whole = scan(input, input.size());
        for (size_t chunk = 1; chunk <= 8; ++chunk) {
            SCOPED_TRACE(std::string(input) + ", chunks of " + std::to_string(chunk));
            const Scan s = scan(input, chunk);
            EXPECT_EQ(s.transcript, whole.transcript);
            EXPECT_EQ(s.last, whole.last);
            EXPECT_EQ(s.error, whole.error);
            EXPECT_EQ(s.line, whole.line);
            EXPECT_EQ(s.column, whole.column);
        }
    }
    // Read at once, the root still comes out whole before the fault behind it.
    const Scan s = scan("<a/>\x01", 5);
    EXPECT_EQ(s.transcript, "<a></a>");
    EXPECT_EQ(s.error, XmlScanner::Error::Syntax);
}

TEST(XmlScanner, TokensAreBounded)
{
    const std::string long_text = "<a>" + std::string(40, 'x') + "</a>";
    const std::string text_in_pieces
        = "<a>" + std::string(30, 'x') + "<![CDATA[" + std::string(30, 'y') + "]]></a>";
    const std::string long_tag = "<a r=\"" + std::string(40, '>') + "\"/>";
    const std::string long_comment = "<a><!--" + std::string(40, '-') + "--></a>";
    const std::string short_runs
        = "<a>" + std::string(30, 'x') + "<b/>" + std::string(30, 'x') + "</a>";
    for (const size_t chunk : CHUNKS) {
        SCOPED_TRACE(chunk);
        for (const std::string &input : { long_text, text_in_pieces, long_tag, long_comment })
            EXPECT_EQ(scan(input, chunk, 32).error, XmlScanner::Error::TokenTooLong) << input;
        EXPECT_EQ(scan(short_runs, chunk, 32).error, XmlScanner::Error::None);
    }
}

} // namespace

} // namespace zorvell
