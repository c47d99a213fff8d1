#include "links/xml_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvell {

namespace {

// The first start tag inside the root, as the tokens give it.
struct FirstTag
{
    bool ok = false;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes; // of the names asked for
    bool closes_itself = false;
};

FirstTag first_tag_by_tokens(
    std::string_view input, const std::vector<std::string_view> &attribute_names)
{
    XmlScanner xml(1 << 20);
    xml.add_data(input.data(), qsizetype(input.size()));
    xml.finish();
    FirstTag out;
    for (XmlScanner::Token t = xml.next(); t != XmlScanner::Token::NeedData; t = xml.next()) {
        if (t == XmlScanner::Token::Error)
            return {};
        if (t == XmlScanner::Token::StartElement && xml.depth() == 2 && out.name.empty()) {
            out.name = xml.name();
            for (const std::string_view name : attribute_names) {
                if (const auto value = xml.attribute(name))
                    out.attributes.emplace_back(name, *value);
            }
            // A self-closing tag is followed at once by its end, with no token between.
            out.closes_itself = xml.next() == XmlScanner::Token::EndElement && xml.depth() == 1;
        }
    }
    out.ok = true;
    return out;
}

// plain_start_tag() reads a tag in one step where next() would; whatever it accepts, next()
// must read the same way, and whatever next() rejects, it must reject.
TEST(XmlPlainMarkup, PlainTagsReadLikeTokens)
{
    struct Case
    {
        const char *name;
        std::string tag;
        bool plain; // accepted by plain_start_tag
    } cases[] = {
        { "double quotes", "<c r=\"A1\" t=\"s\">", true },
        { "single quotes, the other quote inside", "<c r='A\"1' t=\"'\">", true },
        { "self-closing", "<c r=\"A1\"/>", true },
        { "self-closing without attributes", "<c/>", true },
        { "spaces, tabs and line breaks between", "<c \t r=\"A1\"\n\tt=\"s\"  >", true },
        { "space before the end of a self-closing tag", "<c r=\"A1\" />", true },
        { "prefixed names", "<x:c x:r=\"1\">", true },
        { "empty value", "<c r=\"\">", true },
        { "space around =", "<c r = \"A1\">", false },
        { "reference in a value", "<c r=\"A&amp;1\">", false },
        { "tab in a value", "<c r=\"A\t1\">", false },
        { "line break in a value", "<c r=\"A\n1\">", false },
        { "carriage return in a value", "<c r=\"A\r1\">", false },
        { "no space between attributes", "<c r=\"A1\"t=\"s\">", false },
        { "< in a value", "<c r=\"A<1\">", false },
        { "repeated attribute", "<c r=\"A1\" r=\"B1\">", false },
        { "unquoted value", "<c r=A1>", false },
        { "attribute without value", "<c r>", false },
        { "slash apart from >", "<c / >", false },
        { "space before the name", "< c>", false },
        { "no name", "<>", false },
        { "markup that looks like a tag", "<![/>", false },
        { "processing instruction", "<?p?>", false },
        { "nine attributes",
            "<c a=\"1\" b=\"2\" d=\"3\" e=\"4\" f=\"5\" g=\"6\" h=\"7\" i=\"8\" j=\"9\">", false },
    };
    const std::vector<std::string_view> names { "r", "t", "x:r", "a", "j" };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XmlScanner::PlainTag tag;
        ASSERT_EQ(XmlScanner::plain_start_tag(c.tag, tag), c.plain);
        // Cut anywhere before its ">", the tag is never taken.
        for (size_t cut = 0; cut < c.tag.size(); ++cut) {
            XmlScanner::PlainTag part;
            EXPECT_FALSE(XmlScanner::plain_start_tag(std::string_view(c.tag).substr(0, cut), part))
                << cut;
        }
        const bool self_closing = c.tag.ends_with("/>");
        const std::string qualified = c.tag.substr(1, c.tag.find_first_of(" \t\n/>") - 1);
        // Text before the end tag tells a self-closing tag from an empty element.
        const FirstTag by_tokens = first_tag_by_tokens(
            "<root>" + c.tag + (self_closing ? "" : "x</" + qualified + ">") + "</root>", names);
        if (!c.plain)
            continue;
        ASSERT_TRUE(by_tokens.ok);
        EXPECT_EQ(tag.size, qsizetype(c.tag.size()));
        EXPECT_EQ(tag.self_closing, by_tokens.closes_itself);
        EXPECT_EQ(std::string(tag.name), qualified);
        EXPECT_TRUE(tag.name.ends_with(by_tokens.name));
        std::vector<std::pair<std::string, std::string>> plain_attributes;
        for (const std::string_view name : names) {
            for (int k = 0; k < tag.attribute_count; ++k) {
                if (tag.attributes[k].first == name)
                    plain_attributes.emplace_back(name, tag.attribute(name));
            }
        }
        EXPECT_EQ(plain_attributes, by_tokens.attributes);
    }
}

TEST(XmlPlainMarkup, PlainEndTags)
{
    EXPECT_EQ(XmlScanner::plain_end_tag("</c><c>", "c"), 4);
    EXPECT_EQ(XmlScanner::plain_end_tag("</row>", "row"), 6);
    for (const std::string_view bytes : { "</c >", "</cc>", "</c", "<c>", "</x:c>", "" })
        EXPECT_EQ(XmlScanner::plain_end_tag(bytes, "c"), 0) << bytes;
}

// A caller that takes whole elements raw leaves the scanner where the tokens would have: the
// next token follows them, and errors still name their line.
TEST(XmlPlainMarkup, ConsumedElementsKeepTokensAndLinesInStep)
{
    const std::string input = "<a>\n<b r=\"1\"/>\n<b/>\n</c>";
    XmlScanner xml(1 << 20);
    EXPECT_TRUE(xml.buffered().empty()); // nothing before the root
    xml.add_data(input.data(), qsizetype(input.size()));
    xml.finish();
    EXPECT_TRUE(xml.buffered().empty());
    ASSERT_EQ(xml.next(), XmlScanner::Token::StartElement);
    ASSERT_EQ(xml.next(), XmlScanner::Token::Text);
    const std::string_view rest = xml.buffered();
    ASSERT_TRUE(rest.starts_with("<b r=\"1\"/>"));
    xml.consume(10);
    ASSERT_EQ(xml.next(), XmlScanner::Token::Text);
    ASSERT_EQ(xml.next(), XmlScanner::Token::StartElement);
    EXPECT_EQ(xml.name(), "b");
    EXPECT_TRUE(xml.buffered().empty()); // its end is still to come
    ASSERT_EQ(xml.next(), XmlScanner::Token::EndElement);
    ASSERT_EQ(xml.next(), XmlScanner::Token::Text);
    ASSERT_EQ(xml.next(), XmlScanner::Token::Error);
    EXPECT_EQ(xml.line_number(), 4);
}

TEST(XmlPlainMarkup, DecodesTextLikeATextToken)
{
    XmlScanner xml(1 << 20);
    std::string out;
    ASSERT_TRUE(xml.decode_text("a&amp;b&#x41;&#66;\r\nc\rd", out));
    EXPECT_EQ(out, "a&bAB\nc\nd");
    for (const std::string_view bad : { "&bogus;", "&#0;", "&amp", "a & b" }) {
        EXPECT_FALSE(xml.decode_text(bad, out)) << bad;
        EXPECT_EQ(xml.error(), XmlScanner::Error::None) << bad;
    }
}

} // namespace

} // namespace zorvell
