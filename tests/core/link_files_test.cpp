/*
 * Pins down how links are read from text files, CSV files and xlsx workbooks. Nearly every test
 * writes a file into a temporary folder, hands its path to read_urls_from_file and compares the
 * pairs, the message and sometimes the row counts that come back. LinkFiles owns that folder, and
 * XlsxFiles builds on it with a helper that writes a workbook and reads it at once. Header words,
 * quality texts and the UTF-8 decoder are tested directly before the readers that depend on such
 * rules. The last test derives its expected pairs from extract_urls_from_text, so the readers are
 * held against the rules themselves.
 */
#include "links/link_files.h"
#include "links/text_decoding.h"
#include "links/url_rules.h"
#include "links/utf8_decoder.h"
#include "links/xlsx_reader.h"
#include "temp_dir.h"
#include "xlsx_fixtures.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>

#include <gtest/gtest.h>
#include <zlib.h>

namespace zorvell {

using namespace Qt::StringLiterals;
namespace fx = xlsx_fixtures;

// Readable pairs in failure messages.
static void PrintTo(const LinkPair &p, std::ostream *os)
{
    *os << "(" << (p.source ? p.source->toStdString() : std::string("-")) << ", "
        << p.download.toStdString();
    // Most pairs have no naming, so it is printed only where there is some. A pair without a
    // source shows "-" in its place.
    if (!p.naming.empty())
        *os << ", name " << p.naming.name.toStdString() << ", folder "
            << p.naming.folder.toStdString() << ", quality "
            << p.naming.quality.key_text().toStdString();
    *os << ")";
}

namespace {

// A link with no source. This is not the same as pair(x, x), whose source is set and equal to the
// download: a plain sheet gives the first form, a lone URL column under a header the second.
LinkPair pair(const QString &download)
{
    return { std::nullopt, download };
}
// The source comes first, while a CSV row has the download link first, so the row "v,a" is
// expected as pair(a, v).
LinkPair pair(const QString &source, const QString &download)
{
    return { source, download };
}
// Works on its own copy of the pair and replaces the whole naming. Parts that are left out stay
// empty, which is what a row with blank cells should give.
LinkPair named(
    LinkPair p, const QString &name, const QString &folder = {}, const QualityChoice &quality = {})
{
    p.naming = { name, folder, quality };
    return p;
}

// SCOPED_TRACE and the failure streams take a std::string, not a QString.
std::string text(const QString &s)
{
    return s.toStdString();
}

// ---------------------------------------------------------------------------------------------
// Header words

TEST(HeaderKind, NormalisesAndClassifiesHeaders)
{
    // Spaces and underscores inside a header don't count, so "play_url" is read as "playurl". A
    // tab or an ideographic space does count: it splits 视频链接, and only 链接 is left to match, which
    // makes the header a Source. Some words, such as "name" and "标题", count only as the whole
    // header, so that "nickname" and "subtitle" stay Unknown.
    const std::pair<QString, HeaderKind> cases[] = {
        { u"视频链接"_s, HeaderKind::Download },
        { u"Video URL"_s, HeaderKind::Download },
        { u"play_url"_s, HeaderKind::Download },
        { u" VIDEO_LINK "_s, HeaderKind::Download },
        { u"下载链接"_s, HeaderKind::Download },
        { u"Download"_s, HeaderKind::Download },
        { u"视频 链接"_s, HeaderKind::Download },
        { u"文章链接"_s, HeaderKind::Source },
        { u"原链接"_s, HeaderKind::Source },
        { u"URL"_s, HeaderKind::Source },
        { u"Url"_s, HeaderKind::Source },
        { u"source_url"_s, HeaderKind::Source },
        { u"Origin"_s, HeaderKind::Source },
        { u"视频\t链接"_s, HeaderKind::Source },
        { u"视频\u3000链接"_s, HeaderKind::Source },
        { u"视频"_s, HeaderKind::Unknown },
        { QString(), HeaderKind::Unknown },
        // Names and folders, for headers that give no links.
        { u"文件名"_s, HeaderKind::Name },
        { u"视频名称"_s, HeaderKind::Name },
        { u"命名"_s, HeaderKind::Name },
        { u"File_Name"_s, HeaderKind::Name },
        { u" Name "_s, HeaderKind::Name },
        { u"标题"_s, HeaderKind::Name },
        { u"Title"_s, HeaderKind::Name },
        { u"user name"_s, HeaderKind::Unknown }, // "name" counts only alone
        { u"channel"_s, HeaderKind::Unknown },
        { u"视频标题"_s, HeaderKind::Unknown }, // "标题" counts only alone
        { u"subtitle"_s, HeaderKind::Unknown },
        { u"nickname"_s, HeaderKind::Unknown },
        { u"文件夹"_s, HeaderKind::Folder },
        { u"保存目录"_s, HeaderKind::Folder },
        { u"分类"_s, HeaderKind::Folder },
        { u"Folder"_s, HeaderKind::Folder },
        { u"Category"_s, HeaderKind::Folder },
        // A header of two kinds: links first, then the folder.
        { u"分类名称"_s, HeaderKind::Folder },
        { u"folder name"_s, HeaderKind::Folder },
        { u"视频链接文件名"_s, HeaderKind::Download },
        { u"标题链接"_s, HeaderKind::Source },
        { u"title url"_s, HeaderKind::Source },
        { u"分类链接"_s, HeaderKind::Source },
        { u"画质"_s, HeaderKind::Quality },
        { u"清晰度"_s, HeaderKind::Quality },
        { u" Quality "_s, HeaderKind::Quality },
        { u"视频画质"_s, HeaderKind::Quality },
        { u"画质链接"_s, HeaderKind::Source },
    };
    for (const auto &[header, kind] : cases) {
        SCOPED_TRACE(text(header));
        EXPECT_EQ(_header_kind(header), kind);
    }
    // White space at both ends goes, a tab included, but inside the header only plain spaces and
    // underscores are removed and the rest is put in lower case.
    EXPECT_EQ(_norm_header(u"  Video URL \t"_s), u"videourl"_s);
    EXPECT_EQ(_norm_header(u"play_url"_s), u"playurl"_s);
    EXPECT_EQ(_norm_header(u"A\tB\u3000C_D E"_s), u"a\tb\u3000cde"_s);
    EXPECT_EQ(_norm_header(QString()), QString());
}

TEST(QualityText, NamesACapOrAudio)
{
    const QualityChoice hd = QualityChoice::cap(u"1080p"_s);
    // Three results have to be told apart: a choice, an empty choice for a blank cell, and nullopt
    // for a text that can't be read. The file readers count the last kind in
    // unreadable_quality_rows. Full-width letters and digits read like plain ones, and 2160p is
    // the same cap as 4k.
    const std::pair<QString, std::optional<QualityChoice>> cases[] = {
        { u"1080P"_s, hd },
        { u"1080p"_s, hd },
        { u" 1080 "_s, hd },
        { u"１０８０Ｐ"_s, hd }, // full width
        { u"720P"_s, QualityChoice::cap(u"720p"_s) },
        { u"4K"_s, QualityChoice::cap(u"4k"_s) },
        { u"４ｋ"_s, QualityChoice::cap(u"4k"_s) },
        { u"2160p"_s, QualityChoice::cap(u"4k"_s) },
        { u"8k"_s, QualityChoice::cap(u"8k"_s) },
        { u"最佳"_s, QualityChoice::cap(u"best"_s) },
        { u"Best"_s, QualityChoice::cap(u"best"_s) },
        { u"仅音频"_s, QualityChoice::audio() },
        { u"音频"_s, QualityChoice::audio() },
        { u"AUDIO"_s, QualityChoice::audio() },
        { u"MP3"_s, QualityChoice::audio(u"mp3"_s) },
        { u"ｍ４ａ"_s, QualityChoice::audio(u"m4a"_s) },
        { u"Opus"_s, QualityChoice::audio(u"opus"_s) },
        { u"flac"_s, QualityChoice::audio(u"flac"_s) },
        { u"WAV"_s, QualityChoice::audio(u"wav"_s) },
        { u""_s, QualityChoice {} },
        { u" \u3000"_s, QualityChoice {} },
        { u"超清"_s, std::nullopt },
        { u"480P"_s, std::nullopt },
        { u"1080P60"_s, std::nullopt },
        { u"mp4"_s, std::nullopt },
        { u"video"_s, std::nullopt },
    };
    for (const auto &[value, choice] : cases) {
        SCOPED_TRACE(text(value));
        EXPECT_EQ(read_quality_text(value), choice);
    }
}

// Files are decoded piece by piece: a sequence cut between pieces must decode as if whole, and
// each invalid sequence is dropped, or replaced by one U+FFFD.
TEST(LinkFilesUtf8, PiecesDecodeLikeTheWhole)
{
    // Holds good characters of one, three and four bytes, and between them a stray byte, a
    // sequence cut off by the z, an overlong form, a surrogate, a value beyond U+10FFFF and a
    // sequence that the end cuts off.
    const QByteArray bytes
        = "a\xe4\xb8\xad\xf0\x9f\x98\x80\xff\xe4\xb8z\xc0\x80\xed\xa0\x80\xf4\x90"
          "\x80\x80\xe4";
    // In Replace mode a cut-off sequence gives one mark, so there are two before the z. After it
    // each byte that can't start or continue a valid sequence gives its own: 2 + 3 + 4, and 1 for
    // the unfinished end, make ten.
    const struct
    {
        Utf8Decoder::Invalid mode;
        QString expected;
    } cases[] = {
        { Utf8Decoder::Invalid::Drop, u"a中😀z"_s },
        { Utf8Decoder::Invalid::Replace,
            u"a中😀\ufffd\ufffdz\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"_s },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Utf8Decoder::decode_all(bytes, c.mode), c.expected);
        // The cut runs from 0 up to and including the full size, so an empty first piece and an
        // empty last piece are tried as well.
        for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            Utf8Decoder decoder(c.mode);
            QString out;
            decoder.decode(QByteArrayView(bytes).first(cut), out);
            decoder.decode(QByteArrayView(bytes).sliced(cut), out);
            // Only finish() can tell that the last byte will get no continuation. Without it
            // Replace mode would come out one mark short, while Drop mode would look the same.
            decoder.finish(out);
            EXPECT_EQ(out, c.expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Text and CSV files

class LinkFiles : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so each test has a folder of its own.
    // Cases within one test share it and may overwrite each other's files.
    TempDir dir;
};

TEST_F(LinkFiles, MissingFileIsReported)
{
    // A text file, a workbook and an empty path must all give the same message, so the check does
    // not depend on the suffix.
    for (const QString &path : { dir.file(u"nope.txt"_s), dir.file(u"nope.xlsx"_s), QString() }) {
        const ReadResult r = read_urls_from_file(path);
        EXPECT_TRUE(r.pairs.isEmpty());
        EXPECT_EQ(r.message, u"文件不存在。"_s);
    }
}

TEST_F(LinkFiles, TextFileLinks)
{
    // The same link three times, ended by a line break, by a space and by the full stop of a
    // sentence. The full stop does not belong to the link, otherwise the third would count as
    // another one.
    const QByteArray three = "https://a.com/1\nhttps://a.com/1 and https://a.com/1.";
    // The suffix alone picks the reader, and a suffix other than .csv and .xlsx is read as text.
    // Undecodable bytes vanish without splitting a link, so "x", three such bytes and "/y" join to
    // "x/y". The full-width comma stays part of a link, while the ideographic space ends it.
    struct Case
    {
        const char *name;
        QString file;
        QByteArray bytes;
        bool dedupe;
        QList<LinkPair> pairs;
    } cases[] = {
        { "no links", u"empty.txt"_s, "nothing here\n", true, {} },
        { "one link thrice, dedupe", u"three.txt"_s, three, true, { pair(u"https://a.com/1"_s) } },
        { "one link thrice, no dedupe", u"three.txt"_s, three, false,
            { pair(u"https://a.com/1"_s), pair(u"https://a.com/1"_s),
                pair(u"https://a.com/1"_s) } },
        { "undecodable bytes dropped", u"bad.txt"_s, "https://a.com/x\xff\xfe\xc0/y\xe4\xb8 z",
            true, { pair(u"https://a.com/x/y"_s) } },
        { "no suffix", u"links"_s, "https://a.com/1", true, { pair(u"https://a.com/1"_s) } },
        { ".xls is text", u"links.xls"_s, "https://a.com/1", true, { pair(u"https://a.com/1"_s) } },
        { ".xlsm is text", u"links.xlsm"_s, "https://a.com/1", true,
            { pair(u"https://a.com/1"_s) } },
        { "chinese name", u"链接 列表.md"_s, "中文https://a.com/中，\u3000x", true,
            { pair(u"https://a.com/中，"_s) } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_urls_from_file(dir.write(c.file, c.bytes), c.dedupe);
        EXPECT_EQ(r.pairs, c.pairs);
        // The count is that of the pairs returned, after repeats were dropped. The chained arg()
        // calls rely on file names without a % sign, since the second call also looks at the text
        // which the first put in.
        EXPECT_EQ(
            r.message, u"已读取文本：%1（识别到 %2 条链接）"_s.arg(c.file).arg(c.pairs.size()));
    }
}

TEST_F(LinkFiles, TextFileReadInPiecesKeepsLinksWhole)
{
    // Links that straddle the reader's pieces, a long run without spaces, many links.
    QByteArray bytes(256 * 1024 - 5, 'x');
    bytes += " https://a.com/straddle ";
    // The link follows 3 MiB of letters with no space between, so it has to be found in the middle
    // of a run and not only at the start of a word.
    bytes += QByteArray(3 << 20, 'y') + "https://b.com/after-long-run ";
    QList<LinkPair> expected { pair(u"https://a.com/straddle"_s),
        pair(u"https://b.com/after-long-run"_s) };
    // The links are all different, so dropping repeats, which is on by default, leaves every one.
    // The separator takes turns between one byte and the three bytes of U+3000, which keeps
    // shifting where the links lie.
    for (int i = 0; i < 50000; ++i) {
        const QByteArray link = "https://c.com/" + QByteArray::number(i);
        bytes += link + (i % 2 ? "\n" : "\u3000");
        expected.append(pair(QString::fromUtf8(link)));
    }
    const ReadResult r = read_urls_from_file(dir.write(u"big.txt"_s, bytes));
    EXPECT_EQ(r.pairs, expected);
}

TEST_F(LinkFiles, CsvRowsGivePairs)
{
    const QString a = u"https://www.toutiao.com/article/1/"_s;
    const QString v = u"https://www.toutiao.com/video/1/"_s;
    // A row gives at most one pair: its first link is the download, its second the source, and
    // further links are ignored. With dedupe on, a repeat inside one cell is dropped before the
    // two are picked, so "v v,a" gives a as the source; with it off the second v is taken. The
    // same link in two cells is kept in both modes.
    struct Case
    {
        const char *name;
        QByteArray csv;
        bool dedupe;
        QList<LinkPair> pairs;
    } cases[] = {
        { "video, article, third ignored",
            "x," + v.toUtf8() + "," + a.toUtf8() + ",https://third.com\n", true, { pair(a, v) } },
        { "one cell, two links", "\"https://v.com/1 https://a.com/1\",note\n", true,
            { pair(u"https://a.com/1"_s, u"https://v.com/1"_s) } },
        { "same first link, dedupe",
            "https://v.com/1,https://a.com/1\nhttps://v.com/1,https://a.com/2\n", true,
            { pair(u"https://a.com/1"_s, u"https://v.com/1"_s) } },
        { "same first link, no dedupe",
            "https://v.com/1,https://a.com/1\nhttps://v.com/1,https://a.com/2\n", false,
            { pair(u"https://a.com/1"_s, u"https://v.com/1"_s),
                pair(u"https://a.com/2"_s, u"https://v.com/1"_s) } },
        { "repeat inside a cell, dedupe", "https://v.com/1 https://v.com/1,https://a.com/1\n", true,
            { pair(u"https://a.com/1"_s, u"https://v.com/1"_s) } },
        { "repeat inside a cell, no dedupe", "https://v.com/1 https://v.com/1,https://a.com/1\n",
            false, { pair(u"https://v.com/1"_s, u"https://v.com/1"_s) } },
        { "same link in two cells", "https://v.com/1,https://v.com/1\n", true,
            { pair(u"https://v.com/1"_s, u"https://v.com/1"_s) } },
        { "quoted comma, line break, doubled quote",
            "\"a,b\nhttps://v.com/1\",\"say \"\"hi\"\" https://a.com/q\"\n", true,
            { pair(u"https://a.com/q"_s, u"https://v.com/1"_s) } },
        { "stray quote taken literally", "ab\"https://v.com/1\"c,d\n", true,
            { pair(u"https://v.com/1"_s) } },
        { "text after a closing quote joins the field", "\"https://v.com/\"1,x\n", true,
            { pair(u"https://v.com/1"_s) } },
        { "CRLF, CR and LF rows", "https://v.com/1\r\nhttps://v.com/2\rhttps://v.com/3\n\n", true,
            { pair(u"https://v.com/1"_s), pair(u"https://v.com/2"_s),
                pair(u"https://v.com/3"_s) } },
        { "quoted line break does not end the row", "\"https://v.com/1\r\n\",https://a.com/1\r\n",
            true, { pair(u"https://a.com/1"_s, u"https://v.com/1"_s) } },
        { "open quote at the end", "x,\"https://v.com/1, still quoted", true,
            { pair(u"https://v.com/1"_s) } },
        { "last row without line break", "n\nhttps://v.com/1,", true,
            { pair(u"https://v.com/1"_s) } },
        { "rows without links", "标题,链接\n,,\n", true, {} },
        { "byte order mark", "\xef\xbb\xbfhttps://v.com/1\n", true,
            { pair(u"https://v.com/1"_s) } },
        { "undecodable bytes dropped",
            "https://v.com/\xff"
            "1,\xc3\n",
            true, { pair(u"https://v.com/1"_s) } },
        { "empty file", "", true, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_urls_from_file(dir.write(u"links.csv"_s, c.csv), c.dedupe);
        EXPECT_EQ(r.pairs, c.pairs);
        // Counts pairs, so a row that holds two links adds one and not two.
        EXPECT_EQ(r.message, u"已读取 CSV：links.csv（识别到 %1 条链接）"_s.arg(c.pairs.size()));
    }
    // The suffix counts in any letter case.
    const ReadResult upper
        = read_urls_from_file(dir.write(u"LINKS.CSV"_s, "https://v.com/1,https://a.com/1"));
    EXPECT_EQ(upper.pairs, QList<LinkPair> { pair(u"https://a.com/1"_s, u"https://v.com/1"_s) });
}

// List files as Windows programs save them: Excel's "CSV UTF-8" and "CSV (逗号分隔)" (GBK on a
// Chinese Windows), Notepad's "Unicode" (UTF-16 with a byte-order mark) and the rest.
TEST_F(LinkFiles, ListFilesInTheirEncodings)
{
    // Two rows under a header with a name and a folder column. Wrongly decoded Chinese would lose
    // the header words as well as the names, so comparing the pairs checks the whole decoding.
    const QString csv = u"序号,视频链接,文件名,分类\r\n1,https://v.com/1,第一集,动画\r\n"
                        "2,https://v.com/2,第二集,纪录片\r\n"_s;
    const QList<LinkPair> csv_pairs { named(pair(u"https://v.com/1"_s), u"第一集"_s, u"动画"_s),
        named(pair(u"https://v.com/2"_s), u"第二集"_s, u"纪录片"_s) };
    const QString txt = u"链接：https://v.com/1\r\n第二个https://v.com/2 完"_s;
    const QList<LinkPair> txt_pairs { pair(u"https://v.com/1"_s), pair(u"https://v.com/2"_s) };
    // WriteBom puts the byte-order mark in front. The same text is written in either byte order,
    // and the reader has to tell which it is from the file alone.
    auto utf16 = [](QStringConverter::Encoding encoding, const QString &text) {
        QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
        return QByteArray(encoder(text));
    };
    // The bytes decide the encoding, not the suffix, so CSV and text files go through the same
    // list of encodings. Where a file fits neither UTF-8 nor GB18030, the unreadable bytes are
    // dropped and the links still come out.
    struct Case
    {
        const char *name;
        QString file;
        QByteArray bytes;
        QList<LinkPair> pairs;
    } cases[] = {
        { "CSV, UTF-8", u"a.csv"_s, csv.toUtf8(), csv_pairs },
        { "CSV, UTF-8 with a mark", u"a.csv"_s, "\xEF\xBB\xBF" + csv.toUtf8(), csv_pairs },
        { "CSV, UTF-16 LE", u"a.csv"_s, utf16(QStringConverter::Utf16LE, csv), csv_pairs },
        { "CSV, UTF-16 BE", u"a.csv"_s, utf16(QStringConverter::Utf16BE, csv), csv_pairs },
        { "CSV, GBK", u"a.csv"_s,
            "\xd0\xf2\xba\xc5,\xca\xd3\xc6\xb5\xc1\xb4\xbd\xd3,\xce\xc4\xbc\xfe\xc3\xfb,\xb7\xd6"
            "\xc0\xe0\r\n1,https://v.com/1,\xb5\xda\xd2\xbb\xbc\xaf,\xb6\xaf\xbb\xad\r\n2,https:"
            "//v.com/2,\xb5\xda\xb6\xfe\xbc\xaf,\xbc\xcd\xc2\xbc\xc6\xac\r\n",
            csv_pairs },
        // U+20000, U+1820 and the euro sign are in GB18030 but not in GBK.
        { "CSV, GB18030 beyond GBK", u"a.csv"_s,
            "\xce\xc4\xbc\xfe\xc3\xfb,\xca\xd3\xc6\xb5\xc1\xb4\xbd\xd3\n\x95"
            "2\x82"
            "6\x81"
            "4\xd6"
            "0\xa2\xe3,https://v.com/1\n",
            { named(pair(u"https://v.com/1"_s), u"𠀀\u1820€"_s) } },
        { "text, UTF-8", u"a.txt"_s, txt.toUtf8(), txt_pairs },
        { "text, UTF-16 LE", u"a.txt"_s, utf16(QStringConverter::Utf16LE, txt), txt_pairs },
        { "text, UTF-16 BE", u"a.txt"_s, utf16(QStringConverter::Utf16BE, txt), txt_pairs },
        { "text, GBK", u"a.txt"_s, "\xc1\xb4\xbd\xd3\xa3\xbahttps://v.com/1\r\nhttps://v.com/2",
            txt_pairs },
        // Neither UTF-8 nor GB18030 (Latin-1, a stray byte): read as UTF-8 without the bytes.
        { "text, neither", u"a.txt"_s, "caf\xe9 https://v.com/1\r\n\x80https://v.com/2\xff",
            txt_pairs },
        { "CSV, neither", u"a.csv"_s,
            "\xff,\xc3\xa9t\xe9,x\r\nhttps://v.com/1\r\n\x80https://v.com/2\r\n",
            { pair(u"https://v.com/1"_s), pair(u"https://v.com/2"_s) } },
        // Valid UTF-8 that is valid GB18030 too stays UTF-8.
        { "UTF-8 that GB18030 also reads", u"a.csv"_s,
            u"文件名,视频链接\n中文,https://v.com/1\n"_s.toUtf8(),
            { named(pair(u"https://v.com/1"_s), u"中文"_s) } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_urls_from_file(dir.write(c.file, c.bytes));
        EXPECT_EQ(r.pairs, c.pairs);
        EXPECT_TRUE(r.message.startsWith(u"已读取"_s)) << text(r.message);
        // Only for text files: the pairs of a CSV also carry names and folders, which a plain
        // search for links would not give.
        if (c.file.endsWith(u".txt"_s)) {
            // The reader reads in pieces what decode_list_text decodes whole.
            QList<LinkPair> whole;
            for (const QString &link : extract_urls_from_text(decode_list_text(c.bytes)))
                whole.append(pair(link));
            EXPECT_EQ(r.pairs, whole);
        }
    }
}

// A long GB18030 file read in pieces: no sequence is cut where a piece ends.
TEST_F(LinkFiles, Gb18030ReadInPieces)
{
    QByteArray bytes;
    QList<LinkPair> expected;
    // Runs until the file has grown past 600 KiB. The number of lines follows from that size, so
    // the expected pairs are gathered in the same loop.
    for (int i = 0; bytes.size() < 600 * 1024; ++i) {
        // "第" (two bytes) and U+20000 (four) shift every piece boundary.
        bytes += "\xb5\xda" + QByteArray::number(i)
            + "\x95"
              "2\x82"
              "6 https://v.com/"
            + QByteArray::number(i) + "\n";
        expected.append(pair(u"https://v.com/%1"_s.arg(i)));
    }
    const ReadResult r = read_urls_from_file(dir.write(u"gb.txt"_s, bytes));
    EXPECT_EQ(r.pairs, expected);
    // QString counts UTF-16 units, and U+20000 takes two of them. The five units are therefore 第,
    // 0, the surrogate pair and the space.
    EXPECT_EQ(decode_list_text(bytes).left(5), u"第0𠀀 "_s);
}

// A CSV headed like a workbook gives its rows' names, folders and qualities; its links are read
// as from any CSV, so a header changes which names a row has, never which links.
TEST_F(LinkFiles, CsvHeaderGivesNamesFoldersAndQualities)
{
    const QString v1 = u"https://v.com/1"_s, v2 = u"https://v.com/2"_s, v3 = u"https://v.com/3"_s;
    // Here any first row without a link that has a naming column serves as the header. Naming
    // cells give way to links: in the row "%3,第三集,x" the link stands in the name column, so that
    // row has a link and no name.
    struct Case
    {
        const char *name;
        QString csv;
        QList<LinkPair> pairs;
        // Counts rows that have a link and a quality text nobody can read. In the second case 超清
        // and 蓝光 make two; the last row has 超清 but no link and is left out. Such rows keep their
        // links without a quality.
        qsizetype unreadable_quality_rows = 0;
    } cases[] = {
        { "name, folder and quality",
            u"序号,视频链接,文件名,分类,画质\n1,%1,第一集,动画,1080P\n2,%2,第二集,,仅音频\n"
            "3,%3,,,\n"_s.arg(v1, v2, v3),
            { named(pair(v1), u"第一集"_s, u"动画"_s, QualityChoice::cap(u"1080p"_s)),
                named(pair(v2), u"第二集"_s, {}, QualityChoice::audio()), pair(v3) } },
        { "unreadable qualities are counted",
            u"链接,清晰度\n%1,超清\n%2,M4A\n%3,蓝光\n,超清\n"_s.arg(v1, v2, v3),
            { pair(v1), named(pair(v2), {}, {}, QualityChoice::audio(u"m4a"_s)), pair(v3) }, 2 },
        { "links anywhere, as without a header",
            u"文件名,a,b\n第一集,%1,%2\n%3,第三集,x\n"_s.arg(v1, u"https://a.com/1"_s, v3),
            { named(pair(u"https://a.com/1"_s, v1), u"第一集"_s), pair(v3) } },
        { "the leftmost name column counts", u"文件名,标题,url\na,b,%1\n"_s.arg(v1),
            { named(pair(v1), u"a"_s) } },
        { "a first row with a link is no header", u"文件名,%1\n第二集,%2\n"_s.arg(v1, v2),
            { pair(v1), pair(v2) } },
        { "a header without naming columns", u"序号,视频链接\n1,%1\n"_s.arg(v1), { pair(v1) } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_urls_from_file(dir.write(u"named.csv"_s, c.csv.toUtf8()));
        EXPECT_EQ(r.pairs, c.pairs);
        EXPECT_EQ(r.unreadable_quality_rows, c.unreadable_quality_rows);
    }
}

TEST_F(LinkFiles, UnreadableFileFails)
{
    // A folder with a file's name: the path exists, so the answer is not the one for an absent
    // file, but reading it has to fail with a reason.
    const QString folder = dir.file(u"folder.csv"_s);
    QDir().mkpath(folder);
    const ReadResult r = read_urls_from_file(folder);
    EXPECT_TRUE(r.pairs.isEmpty());
    EXPECT_TRUE(r.message.startsWith(u"读取失败："_s)) << text(r.message);
    // The prefix 读取失败： is five characters long, so anything longer means that a reason follows it.
    EXPECT_GT(r.message.size(), 5);
}

// A line of 100 MB: a single huge field fails at once; many small fields are read row by row.
TEST_F(LinkFiles, CsvWithAHundredMegabyteLine)
{
    const qint64 size = 100 << 20;
    {
        // The rest of the line is NUL bytes, written as a sparse file.
        QFile file(dir.write(u"long-field.csv"_s, "https://v.com/1,"));
        // Growing the file fills it with NUL bytes. As none of them is a comma or a line break,
        // they all belong to the second field, which becomes far too long.
        ASSERT_TRUE(file.resize(size));
        const ReadResult r = read_urls_from_file(file.fileName());
        // The link in the first field is not returned either: a file that fails gives no pairs at
        // all, even when some were already seen.
        EXPECT_TRUE(r.pairs.isEmpty());
        EXPECT_TRUE(r.message.startsWith(u"读取失败："_s)) << text(r.message);
    }
    {
        QByteArray line = "https://v.com/1,https://a.com/1,";
        // Repeats two bytes size / 2 times, which makes 100 MiB in over 52 million tiny fields.
        // The line is as long as in the block above, so the limit must lie on a field and not on a
        // line.
        line += QByteArray("x,").repeated(size / 2);
        line += "\nhttps://v.com/2\n";
        const ReadResult r = read_urls_from_file(dir.write(u"many-fields.csv"_s, line));
        // The second pair proves that reading went on after the long line, and that the two links
        // at its front were kept while its other fields passed by.
        EXPECT_EQ(r.pairs,
            (QList<LinkPair> {
                pair(u"https://a.com/1"_s, u"https://v.com/1"_s), pair(u"https://v.com/2"_s) }));
    }
}

// Text is read in pieces; a run without any character that ends a link is dropped while it holds
// no link, and a link longer than the limit fails the file.
TEST_F(LinkFiles, TextWithLongRuns)
{
    const ReadResult plain = read_urls_from_file(
        dir.write(u"run.txt"_s, QByteArray(5 << 20, 'a') + "https://v.com/1"));
    EXPECT_EQ(plain.pairs, QList<LinkPair> { pair(u"https://v.com/1"_s) });
    const ReadResult long_link
        = read_urls_from_file(dir.write(u"link.txt"_s, "https://" + QByteArray(5 << 20, 'a')));
    EXPECT_TRUE(long_link.pairs.isEmpty());
    EXPECT_TRUE(long_link.message.startsWith(u"读取失败："_s)) << text(long_link.message);
}

// ---------------------------------------------------------------------------------------------
// Workbooks written by libxlsxwriter

class XlsxFiles : public LinkFiles
{
protected:
    // Writes the sheets to one fixed path, so a second call in a test replaces the first workbook.
    // It uses EXPECT_TRUE because the ASSERT macros return without a value and can't stand in a
    // function that has a result. With constant_memory libxlsxwriter writes strings into the cells
    // instead of the shared string table.
    ReadResult read(
        const QList<fx::Sheet> &sheets, bool dedupe = true, bool constant_memory = false)
    {
        const QString path = dir.file(u"book.xlsx"_s);
        EXPECT_TRUE(fx::write_xlsx(path, sheets, constant_memory));
        return read_urls_from_file(path, dedupe);
    }
};

// Article links stand for sources and video links for downloads. The readers tell them apart by
// column and position, not by the address.
const QString A1 = u"https://www.toutiao.com/article/1/"_s;
const QString A2 = u"https://www.toutiao.com/article/2/"_s;
const QString V1 = u"https://www.toutiao.com/video/1/"_s;
const QString V2 = u"https://www.toutiao.com/video/2/"_s;
const QString X1 = u"https://x.com/1"_s;

TEST_F(XlsxFiles, HeaderAndPlainRules)
{
    using R = fx::Row;
    // A header is looked for in the first three rows, blank ones included, and what stands above
    // it is not read. Under a header each row gives one pair: a cell offers its first link,
    // columns of known kind fill their own slot, and other links take what is still free, the
    // download first. Without a header every link of every cell is a pair of its own.
    struct Case
    {
        const char *name;
        QList<R> rows;
        // Under a header a source alone also serves as the download, so the pair is (A1, A1), but
        // a download alone leaves the source empty. A second download column fills the source,
        // which gives (V2, V1).
        QList<LinkPair> pairs;
    } cases[] = {
        { "header names the columns",
            { R { u"序号"_s, u"文章链接"_s, u"视频链接"_s }, R { 1.0, A1, V1 }, R { 2.0, A2, V2 } },
            { pair(A1, V1), pair(A2, V2) } },
        { "kinds beat column order", { R { u"视频链接"_s, u"文章链接"_s }, R { V1, A1 } },
            { pair(A1, V1) } },
        { "only a URL column", { R { u"URL"_s }, R { V1 }, R { V2 } },
            { pair(V1, V1), pair(V2, V2) } },
        { "three unknown columns", { R { u"视频"_s, u"备注"_s, u"说明"_s }, R { V1, A1, X1 } },
            { pair(A1, V1) } },
        { "two download columns",
            { R { u"视频链接"_s, u"下载链接"_s, u"文章链接"_s }, R { V1, V2 } }, { pair(V2, V1) } },
        { "first link of a cell only", { R { u"视频链接"_s }, R { V1 + u" "_s + V2 } },
            { pair(V1) } },
        { "source alone fills both", { R { u"文章链接"_s, u"备注"_s }, R { A1, u"t"_s } },
            { pair(A1, A1) } },
        { "column without header is unknown", { R { u"文章链接"_s }, R { A1, V1 } },
            { pair(A1, V1) } },
        { "no header: plain rule",
            { R { u"标题"_s, u"地址"_s }, R { u"a"_s, V1 + u" "_s + V2 }, R { A1 } },
            { pair(V1), pair(V2), pair(A1) } },
        { "header in the fourth row is never found",
            { R { V1 }, R {}, R {}, R { u"视频链接"_s, u"文章链接"_s }, R { V2, A2 } },
            { pair(V1), pair(V2), pair(A2) } },
        { "two blank rows, header third",
            { R {}, R {}, R { u"文章链接"_s, u"视频链接"_s }, R { A1, V1 } }, { pair(A1, V1) } },
        { "link with url makes a header row", { R { u"https://a.com/?url=1"_s }, R { V1 } },
            { pair(V1, V1) } },
        { "rows above the header are not read", { R { V2 }, R { u"视频链接"_s }, R { V1 } },
            { pair(V1) } },
        { "header case counts", { R { u"Url"_s, u"Video"_s }, R { V1, A1 } },
            { pair(V1), pair(A1) } },
        { "repeated download link dropped",
            { R { u"视频链接"_s, u"文章链接"_s }, R { V1, A1 }, R { V1, A2 } }, { pair(A1, V1) } },
    };
    // The search for a header is narrower than _header_kind: "Url" classifies as a source there,
    // yet a row of "Url" and "Video" is not taken as a header. It can also be fooled by a link
    // that contains "url"; that row then counts as the header and its own link is not read.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read({ { u"S"_s, c.rows } });
        EXPECT_EQ(r.pairs, c.pairs);
        EXPECT_EQ(r.message, u"已读取表格：book.xlsx（识别到 %1 条链接）"_s.arg(c.pairs.size()));
    }
}

// A sheet's name and folder columns travel with the row's links; a results sheet (one with a
// status column) gives only its unfinished rows, and links only from its link columns.
TEST_F(XlsxFiles, NameAndFolderColumns)
{
    using R = fx::Row;
    // Stands for a cell with no value. The writer needs it to hold the place of a column when a
    // later column of the row is filled.
    const std::monostate blank;
    // Naming needs a header row that the link rules have found. "文件名" and "分类" alone don't make
    // one in a workbook, although a CSV headed by such words does have its names read.
    struct Case
    {
        const char *name;
        QList<R> rows;
        QList<LinkPair> pairs;
        // Rows whose status says finished. They give no pair but are counted, so the caller can
        // tell how many were left out. In the results sheet that is row 1. Row 4 has a link only
        // in its error text, so it gives nothing and is not counted either.
        qsizetype done_rows = 0;
    } cases[] = {
        { "name and folder columns",
            { R { u"视频链接"_s, u"文件名"_s, u"分类"_s }, R { V1, u" 第一集 "_s, u"动画/日本"_s },
                R { V2, u"第二集"_s, u"动画"_s } },
            { named(pair(V1), u"第一集"_s, u"动画/日本"_s),
                named(pair(V2), u"第二集"_s, u"动画"_s) } },
        { "blank and missing cells give nothing",
            { R { u"视频链接"_s, u"文件名"_s, u"分类"_s }, R { V1, u"  "_s },
                R { V2, blank, u"a"_s }, R { V1 + u"x"_s, 3.0, true } },
            { pair(V1), named(pair(V2), {}, u"a"_s), pair(V1 + u"x"_s) } },
        { "a name column that holds links stays a link column",
            { R { u"名称"_s, u"文章链接"_s }, R { V1, A1 }, R { u"片名"_s, A2 } },
            { pair(A1, V1), named(pair(A2, A2), u"片名"_s) } },
        { "the leftmost name column counts",
            { R { u"视频链接"_s, u"文件名"_s, u"标题"_s }, R { V1, u"a"_s, u"b"_s },
                R { V2, blank, u"b"_s } },
            { named(pair(V1), u"a"_s), pair(V2) } },
        { "a header of two kinds", { R { u"视频链接"_s, u"分类名称"_s }, R { V1, u"c"_s } },
            { named(pair(V1), {}, u"c"_s) } },
        { "a row without links gives nothing",
            { R { u"视频链接"_s, u"文件名"_s }, R { blank, u"a"_s }, R { V1, u"b"_s } },
            { named(pair(V1), u"b"_s) } },
        { "no header row: no names", { R { u"文件名"_s, u"分类"_s }, R { V1, u"a"_s } },
            { pair(V1) } },
        { "a results sheet",
            { R { u"序号"_s, u"下载链接"_s, u"来源链接"_s, u"名称"_s, u"文件夹"_s, u"状态"_s,
                  u"原因"_s, u"文件"_s, u"标题"_s, u"错误详情"_s },
                R { 1.0, V1, A1, u"a"_s, u"f"_s, u"已完成"_s, blank, u"/out/f/a.mp4"_s, u"t"_s },
                R { 2.0, V2, A2, u"b"_s, u"f"_s, u"失败"_s, u"网络错误"_s, blank, blank,
                    u"HTTP Error 404: https://cdn.example/v.mp4"_s },
                R { 3.0, X1, blank, blank, blank, u"等待中"_s, blank, blank, u"t3"_s,
                    u"see https://help.example/"_s },
                R { 4.0, blank, blank, u"c"_s, blank, u"失败"_s, blank, blank, blank,
                    u"https://err.example/"_s } },
            { named(pair(A2, V2), u"b"_s, u"f"_s), pair(X1) }, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read({ { u"S"_s, c.rows } });
        EXPECT_EQ(r.pairs, c.pairs);
        EXPECT_EQ(r.done_rows_skipped, c.done_rows);
    }
}

TEST_F(XlsxFiles, QualityColumn)
{
    using R = fx::Row;
    const std::monostate blank;
    // There are two quality columns, and the left one counts: the first row gets 4K and not MP3.
    // In the last row the quality cell holds X1, so it serves as a link and fills the source of
    // A2.
    const ReadResult r = read({ { u"S"_s,
        { R { u"视频链接"_s, u"文件名"_s, u"画质"_s, u"画质"_s },
            R { V1, u"a"_s, u"4K"_s, u"MP3"_s }, R { V2, blank, u"音频"_s },
            R { X1, blank, u"超清"_s }, R { A1, blank, 1080.0 }, R { blank, u"b"_s, u"超清"_s },
            R { A2, u"c"_s, X1 } } } });
    // A number is no text, so that row keeps the options; a cell with a link is a link cell.
    EXPECT_EQ(r.pairs,
        (QList<LinkPair> { named(pair(V1), u"a"_s, {}, QualityChoice::cap(u"4k"_s)),
            named(pair(V2), {}, {}, QualityChoice::audio()), pair(X1), pair(A1),
            named(pair(X1, A2), u"c"_s) }));
    // Two rows say 超清, but one of them has no link and so is no task. Only the row with X1 counts.
    EXPECT_EQ(r.unreadable_quality_rows, 1);
}

TEST_F(XlsxFiles, OnlyTextValuesAreRead)
{
    using R = fx::Row;
    const ReadResult r = read({ { u"S"_s,
        { R { u"标题"_s },
            R { fx::FormulaText { u"=\"https://f.com/\"&\"1\""_s, u"https://f.com/1"_s } },
            R { fx::FormulaNumber { u"=1+1"_s, 2 }, 3.5, true, QDate(2024, 5, 1) },
            R { fx::Hyperlink { u"https://hidden.com/x"_s, u"点击这里"_s } },
            R { fx::RichText { { u"见 "_s, u"https://rich.com/"_s, u"a b"_s } } },
            R { std::monostate {}, std::monostate {}, u"https://c.com/col-c"_s } } } });
    EXPECT_EQ(r.pairs,
        (QList<LinkPair> { pair(u"https://f.com/1"_s), pair(u"https://rich.com/a"_s),
            pair(u"https://c.com/col-c"_s) }));
}

TEST_F(XlsxFiles, EverySheetHasItsOwnHeaderAndDedupeSpansSheets)
{
    using R = fx::Row;
    // The second sheet repeats V2 inside one cell and V1 from the first sheet. Its first row is
    // data, so the header found on the first sheet must not carry over to it.
    const QList<fx::Sheet> sheets { { u"带表头"_s,
                                        { R { u"文章链接"_s, u"视频链接"_s }, R { A1, V1 } } },
        { u"无表头"_s, { R { V2 + u" "_s + V2 }, R { V1 } } }, { u"空"_s, {} } };
    // V1 is dropped on the second sheet because it was a download on the first. The pair kept is
    // the earlier one, with its source.
    EXPECT_EQ(read(sheets).pairs, (QList<LinkPair> { pair(A1, V1), pair(V2) }));
    EXPECT_EQ(read(sheets, false).pairs,
        (QList<LinkPair> { pair(A1, V1), pair(V2), pair(V2), pair(V1) }));
}

TEST_F(XlsxFiles, ConstantMemoryWorkbookAndUpperCaseSuffix)
{
    using R = fx::Row;
    QList<R> rows { R { u"文章链接"_s, u"视频链接"_s } };
    QList<LinkPair> expected;
    // The links are all different and the rows in order, so a row lost, doubled or moved anywhere
    // among the 2000 shows up in the comparison.
    for (int i = 0; i < 2000; ++i) {
        const QString a = u"https://www.toutiao.com/article/%1/"_s.arg(i);
        const QString v = u"https://www.toutiao.com/video/%1/"_s.arg(i);
        rows.append(R { a, v });
        expected.append(pair(a, v));
    }
    const QString path = dir.file(u"BIG.XLSX"_s);
    ASSERT_TRUE(fx::write_xlsx(path, { { u"S"_s, rows } }, true));
    const ReadResult r = read_urls_from_file(path);
    EXPECT_EQ(r.pairs, expected);
    // The message keeps the file name's own letter case, and the count has no separator between
    // its digits.
    EXPECT_EQ(r.message, u"已读取表格：BIG.XLSX（识别到 2000 条链接）"_s);
}

// Links are looked up in batches: a repeat must be dropped wherever it falls, in the same batch
// as its first occurrence, in the next, or far behind, and the first occurrence keeps its place.
TEST_F(XlsxFiles, RepeatsAreDroppedWhereverTheyFall)
{
    QStringList sequence;
    QByteArray lines, csv;
    QList<fx::Row> rows;
    for (int i = 0; i < 3000; ++i) {
        // Squares modulo the prime 1013 repeat at every distance: 506 and 507 give the same value
        // side by side, 1 and 1012 lie far apart, and after 1013 steps the whole series starts
        // again. The 3000 lines hold only 507 different links. The largest square, 2999 times
        // 2999, still fits an int.
        const QString link = u"https://r.com/%1"_s.arg(i * i % 1013);
        sequence << link;
        lines += link.toUtf8() + '\n';
        // The empty second field makes each line a row of two cells with one link, so the pair has
        // no source, as in the text file and the workbook.
        csv += link.toUtf8() + ",\r\n";
        rows.append(fx::Row { link });
    }
    const QString book = dir.file(u"repeats.xlsx"_s);
    ASSERT_TRUE(fx::write_xlsx(book, { { u"S"_s, rows } }));
    for (const bool dedupe : { true, false }) {
        QList<LinkPair> expected;
        QStringList seen;
        for (const QString &link : std::as_const(sequence)) {
            // The expected list comes from a plain search through all earlier links, with no
            // batches, so it can't share a mistake with the lookup under test.
            if (!dedupe || !seen.contains(link))
                expected.append(pair(link));
            seen.append(link);
        }
        // The same links in the three formats must give the same pairs. The workbook is written
        // once before the loop, the text and CSV files anew for each mode.
        for (const QString &path :
            { dir.write(u"repeats.txt"_s, lines), dir.write(u"repeats.csv"_s, csv), book }) {
            SCOPED_TRACE(text(path) + (dedupe ? ", dedupe" : ", no dedupe"));
            EXPECT_EQ(read_urls_from_file(path, dedupe).pairs, expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Workbooks assembled by hand, for what writers never produce

QByteArray inline_cell(const QByteArray &ref, const QByteArray &text)
{
    // With an empty ref the cell has no r attribute, and the reader has to work out its column
    // from the cell before. The text goes in unescaped, so a caller can place references or broken
    // markup in it on purpose and has to escape what should be plain text.
    const QByteArray r = ref.isEmpty() ? QByteArray() : " r=\"" + ref + "\"";
    return "<c" + r + " t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

TEST_F(XlsxFiles, HandMadeWorkbooks)
{
    // The workbook's own list decides the order of sheets, whatever the part files are called.
    // Cells are put in order of column, and of two cells with the same reference the later one
    // counts even if it holds only a number, which removes the earlier link.
    struct Case
    {
        const char *name;
        // Holds the sheets as name, part file and row markup, then optional shared strings and a
        // flag for absolute targets. What a case leaves out takes the default.
        fx::RawWorkbook book;
        // Rows are counted by their number and not by how many there are. A header in row 4 comes
        // too late even if rows 1 to 3 are absent, so its sheet is read plainly and the pair has
        // no source.
        QList<LinkPair> pairs;
    } cases[] = {
        { "sheet order differs from file order",
            { { { u"second"_s, u"sheet2.xml"_s,
                    "<row r=\"1\">" + inline_cell("A1", "https://s2.com") + "</row>" },
                { u"first"_s, u"sheet1.xml"_s,
                    "<row r=\"1\">" + inline_cell("A1", "https://s1.com") + "</row>" } } },
            { pair(u"https://s2.com"_s), pair(u"https://s1.com"_s) } },
        { "absolute targets",
            { { { u"a"_s, u"data.xml"_s,
                  "<row>" + inline_cell("", "https://abs.com") + "</row>" } },
                std::nullopt, true },
            { pair(u"https://abs.com"_s) } },
        { "inline rich runs without phonetic text",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row><c "
                "t=\"inlineStr\"><is><r><t>https://in.com/</t></r><r><rPr><b/></rPr><t>a</t></r>"
                "<rPh sb=\"0\" eb=\"1\"><t>https://phonetic.com</t></rPh></is></c></row>" } } },
            { pair(u"https://in.com/a"_s) } },
        { "shared strings with runs, phonetics and entities",
            { { { u"a"_s, u"sheet1.xml"_s,
                  "<row><c t=\"s\"><v>1</v></c><c t=\"s\"><v> 0 </v></c></row>" } },
                "<si><t>https://s.com/?a=1&amp;b=2</t></si>"
                "<si><r><t>https://r.com/</t></r><r><t>x</t></r><rPh><t>https://no.com</t></rPh></"
                "si>" },
            { pair(u"https://r.com/x"_s), pair(u"https://s.com/?a=1&b=2"_s) } },
        { "formula text read, other types passed over",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row><c t=\"str\"><f>A2</f><v>https://f.com/1</v></c><c><f>1+1</f><v>2</v></c>"
                "<c t=\"b\"><v>https://bool.com</v></c><c t=\"e\"><v>https://err.com</v></c>"
                "<c t=\"d\"><v>https://date.com</v></c><c><v>https://number.com</v></c>"
                "<c t=\"str\"><f>B1</f></c><c t=\"s\"><v></v></c></row>" } } },
            { pair(u"https://f.com/1"_s) } },
        { "cells without r follow the previous cell",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row r=\"1\">" + inline_cell("", "标题") + inline_cell("C1", "视频链接")
                    + inline_cell("", "文章链接") + "</row><row>"
                    + inline_cell("C2", "https://v.com/1") + inline_cell("", "https://a.com/1")
                    + "</row>" } } },
            { pair(u"https://a.com/1"_s, u"https://v.com/1"_s) } },
        { "cells out of column order",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row>" + inline_cell("B1", "https://b.com") + inline_cell("A1", "https://a.com")
                    + "</row>" } } },
            { pair(u"https://a.com"_s), pair(u"https://b.com"_s) } },
        { "a repeated cell replaces the earlier one",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row>" + inline_cell("A1", "https://old.com") + "<c r=\"A1\"><v>1</v></c>"
                    + inline_cell("B1", "https://b.com") + "</row>" } } },
            { pair(u"https://b.com"_s) } },
        { "missing rows count for the header search",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row r=\"4\">" + inline_cell("A4", "视频链接") + "</row><row r=\"5\">"
                    + inline_cell("A5", "https://v.com/5") + "</row>" } } },
            { pair(u"https://v.com/5"_s) } },
        { "header in row 3 after missing rows",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row r=\"3\">" + inline_cell("A3", "文章链接") + inline_cell("B3", "视频链接")
                    + "</row><row r=\"9\">" + inline_cell("A9", "https://a.com/9")
                    + inline_cell("B9", "https://v.com/9") + "</row>" } } },
            { pair(u"https://a.com/9"_s, u"https://v.com/9"_s) } },
        { "rows without r follow the previous row",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<row r=\"2\"/><row>" + inline_cell("", "视频链接") + "</row><row>"
                    + inline_cell("", "https://v.com/1") + "</row>" } } },
            { pair(u"https://v.com/1"_s) } },
        { "prefixed elements and CDATA",
            { { { u"a"_s, u"sheet1.xml"_s,
                "<x:row xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<x:c "
                "t=\"inlineStr\"><x:is><x:t><![CDATA[https://cdata.com/<x>]]></x:t></x:is></x:c>"
                "</x:row>" } } },
            { pair(u"https://cdata.com/"_s) } },
        { "no sheets", {}, {} },
    };
    // The cases reuse one path, so each workbook replaces the one before. A failed write ends the
    // test, because otherwise the previous case's file would be read.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.file(u"hand.xlsx"_s);
        ASSERT_TRUE(fx::write_raw_xlsx(path, c.book));
        const ReadResult r = read_urls_from_file(path);
        EXPECT_EQ(r.pairs, c.pairs);
        EXPECT_EQ(r.message, u"已读取表格：hand.xlsx（识别到 %1 条链接）"_s.arg(c.pairs.size()));
    }
}

// Rows and shared strings of the plain shape most writers produce are read whole, anything else
// token by token. Every case is read as written and with a comment between every two tags,
// which sends each row and shared string down the token path: both readings must agree.
TEST_F(XlsxFiles, PlainShapesReadLikeTokens)
{
    const auto one_row = [](const QByteArray &cells) { return "<row>" + cells + "</row>"; };
    QByteArray long_row;
    QList<LinkPair> long_row_pairs;
    // Four thousand cells of nearly 60 bytes make a row of about 230 KB, longer than three chunks
    // of 64 KiB, so it can't be in memory whole when the reader first meets it.
    for (int i = 0; i < 4000; ++i) {
        const QByteArray link = "https://long.com/" + QByteArray::number(i);
        long_row += inline_cell("", link);
        long_row_pairs.append(pair(QString::fromLatin1(link)));
    }
    // A second, short row follows the long one, to see that the reader picks up in the right place
    // afterwards.
    long_row_pairs.append(pair(u"https://after.com/"_s));
    // One text of 100,000 bytes is longer than a 64 KiB chunk by itself, so its link can only be
    // found once later chunks have been read.
    const QByteArray padding(100'000, 'x');

    struct Case
    {
        const char *name;
        QByteArray sheet_data;
        std::optional<QByteArray> shared_strings;
        std::optional<QList<LinkPair>> pairs; // none: the read fails
    } cases[] = {
        { "references in a text",
            one_row(
                inline_cell("A1", "https://a.com/?x=1&amp;y=2&#x41;&#66; https://b.com/&quot;z")),
            std::nullopt,
            QList { pair(u"https://a.com/?x=1&y=2AB"_s), pair(u"https://b.com/"_s) } },
        { "line breaks in a text",
            one_row(inline_cell("A1", "https://a.com/1\r\nhttps://b.com/2\rhttps://c.com/3")),
            std::nullopt,
            QList { pair(u"https://a.com/1"_s), pair(u"https://b.com/2"_s),
                pair(u"https://c.com/3"_s) } },
        { "shared strings with references, a line break and kept spaces",
            one_row("<c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t='s'><v>0</v></c>"),
            "<si><t>https://s.com/?a=1&amp;b=2</t></si>"
            "<si><t xml:space=\"preserve\"> https://t.com/x\r\n</t></si>",
            QList { pair(u"https://t.com/x"_s), pair(u"https://s.com/?a=1&b=2"_s) } },
        { "rich text runs, inline and shared",
            one_row("<c t=\"inlineStr\"><is><r><t>https://in.com/</t></r><r><t>a</t></r></is></c>"
                    "<c t=\"s\"><v>0</v></c>"),
            "<si><r><t>https://sh.com/</t></r><r><rPr><b/></rPr><t>b</t></r></si>",
            QList { pair(u"https://in.com/a"_s), pair(u"https://sh.com/b"_s) } },
        { "cells without r follow the one before",
            "<row r=\"1\">" + inline_cell("B1", "视频链接") + inline_cell("", "文章链接")
                + "</row><row>" + inline_cell("B2", "https://v.com/")
                + inline_cell("", "https://a.com/") + "</row>",
            std::nullopt, QList { pair(u"https://a.com/"_s, u"https://v.com/"_s) } },
        { "self-closing rows and cells",
            "<row r=\"1\"/><row r=\"2\"><c r=\"A2\"/><c r=\"B2\" t=\"s\"/><c r=\"C2\" t=\"s\"></c>"
            "<c r=\"D2\" t=\"inlineStr\"><is><t/></is></c>"
                + inline_cell("E2", "https://e.com/") + "</row>",
            "<si><t>https://unused.com/</t></si>", QList { pair(u"https://e.com/"_s) } },
        { "tags the plain reading leaves to the tokens",
            "<row r = \"1\"><c r=\"A1\" t=\"inlineStr\"><is><t "
            "xml:space=\"preserve\">https://q.com/"
            "</t></is></c ><c r=\"B1\" t=\"inlineStr\">\n<is><t>https://w.com/</t></is></c></row>",
            std::nullopt, QList { pair(u"https://q.com/"_s), pair(u"https://w.com/"_s) } },
        { "a row longer than a chunk, then a plain one",
            one_row(long_row) + one_row(inline_cell("", "https://after.com/")), std::nullopt,
            long_row_pairs },
        { "a text longer than a chunk", one_row(inline_cell("A1", padding + " https://end.com/")),
            std::nullopt, QList { pair(u"https://end.com/"_s) } },
        { "shared string index out of range", one_row("<c t=\"s\"><v>1</v></c>"),
            "<si><t>https://s.com/</t></si>", std::nullopt },
        { "undeclared entity", one_row(inline_cell("A1", "https://a.com/&bogus;")), std::nullopt,
            std::nullopt },
        { "invalid character reference in a shared string", one_row("<c t=\"s\"><v>0</v></c>"),
            "<si><t>https://a.com/&#0;</t></si>", std::nullopt },
        { "repeated attribute",
            one_row("<c r=\"A1\" r=\"B1\" t=\"inlineStr\"><is><t>https://a.com/</t></is></c>"),
            std::nullopt, std::nullopt },
        { "< in an attribute value", one_row(inline_cell("A<1", "https://a.com/")), std::nullopt,
            std::nullopt },
        { "invalid cell reference", one_row(inline_cell("1A", "https://a.com/")), std::nullopt,
            std::nullopt },
        { "mismatched end tag", one_row("<c t=\"inlineStr\"><is><t>https://a.com/</t></is></cc>"),
            std::nullopt, std::nullopt },
        { "unclosed text", "<row><c t=\"inlineStr\"><is><t>https://a.com/</row>", std::nullopt,
            std::nullopt },
    };
    // Puts an empty comment between two tags that touch. Text is left alone, since it has no "><"
    // in these cases, so the meaning of the XML stays the same and a broken case stays broken.
    const auto with_comments = [](QByteArray xml) { return xml.replace("><", "><!----><"); };
    for (const Case &c : cases) {
        // Both passes have the same expected result. A difference between the two ways of reading
        // therefore fails in one of them, and the trace says which.
        for (const bool tokens : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (tokens ? ", token by token" : ", as written"));
            fx::RawWorkbook book {
                { { u"S"_s, u"sheet1.xml"_s, tokens ? with_comments(c.sheet_data) : c.sheet_data } }
            };
            // Without shared strings the workbook keeps that part unset, which is not the same as
            // a part with nothing in it.
            if (c.shared_strings)
                book.shared_strings = tokens ? with_comments(*c.shared_strings) : *c.shared_strings;
            const QString path = dir.file(u"shapes.xlsx"_s);
            ASSERT_TRUE(fx::write_raw_xlsx(path, book));
            const ReadResult r = read_urls_from_file(path);
            if (c.pairs) {
                EXPECT_EQ(r.pairs, *c.pairs);
                EXPECT_EQ(r.message,
                    u"已读取表格：shapes.xlsx（识别到 %1 条链接）"_s.arg(c.pairs->size()));
            } else {
                // A failure must be complete as well: no pairs from cells read before the bad one,
                // and the message of a failed read.
                EXPECT_TRUE(r.pairs.isEmpty());
                EXPECT_TRUE(r.message.startsWith(u"读取失败："_s)) << text(r.message);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile and broken workbooks: each must fail (or succeed) quickly and without a crash.

QByteArray valid_workbook_bytes(const TempDir &dir)
{
    // Made by the library writer, so the bytes are a proper workbook that a test can then cut or
    // change in one place.
    const QString path = dir.file(u"valid.xlsx"_s);
    fx::write_xlsx(path, { { u"S"_s, { fx::Row { u"视频链接"_s }, fx::Row { V1 } } } });
    return TempDir::read(path);
}

QByteArray zip_bytes(const QList<fx::ZipEntry> &entries, const TempDir &dir)
{
    // The zip writer works on a path, so the archive goes through a file and is read back at once.
    // That lets several calls in one table use the same file name.
    const QString path = dir.file(u"parts.zip"_s);
    EXPECT_TRUE(fx::write_zip(path, entries));
    return TempDir::read(path);
}

// Takes the list by value, so the caller's entries stay complete. A name that matches nothing
// leaves the list as it was.
QList<fx::ZipEntry> without(QList<fx::ZipEntry> entries, const QString &part)
{
    entries.removeIf([&part](const fx::ZipEntry &e) { return e.name == part; });
    return entries;
}

// Replaces the data of one part and keeps the order and the other parts. If the name matches no
// part, the workbook stays valid and a case that expects a failure will notice.
QByteArray with_part(
    const fx::RawWorkbook &book, const QString &part, const QByteArray &data, const TempDir &dir)
{
    QList<fx::ZipEntry> entries = fx::raw_workbook_entries(book);
    for (fx::ZipEntry &e : entries) {
        if (e.name == part)
            e.data = data;
    }
    return zip_bytes(entries, dir);
}

// A workbook whose only sheet part is replaced by a stored entry.
QByteArray with_stored_sheet(const fx::StoredEntry &sheet)
{
    QList<fx::StoredEntry> entries;
    for (const fx::ZipEntry &e :
        fx::raw_workbook_entries({ { { u"S"_s, u"sheet1.xml"_s, {} } } })) {
        // The usual sheet part is left out here because the given entry takes its place at the
        // end. Two entries with one name would leave it open which of them is read.
        if (e.name == u"xl/worksheets/sheet1.xml")
            continue;
        const QByteArray data = e.data;
        // Method 0 is a zip entry stored without compression, so its data is the part itself, and
        // the checksum and size are taken straight from it.
        entries.append({ e.name.toUtf8(), data, 0,
            quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()))),
            quint32(data.size()) });
    }
    entries.append(sheet);
    return fx::build_zip(entries);
}

// Makes a sheet of empty rows that is tiny in the archive and huge once inflated. "<row/>" has 6
// bytes, so 100,000,000 rows inflate to 600 MB. With stated_size the entry claims another size
// than it has, to see that the reader doesn't trust the claim.
fx::StoredEntry bomb_entry(quint64 rows, std::optional<quint32> stated_size = std::nullopt)
{
    // The @ marks where the rows go, and what stands before it is the opening of the sheet. This
    // needs an opening that has no @ of its own.
    const QByteArray head = fx::worksheet_xml("@").split('@').first();
    const fx::Deflated d = fx::deflate_repeated(head, "<row/>", rows, "</sheetData></worksheet>");
    return { "xl/worksheets/sheet1.xml", d.data, 8, d.crc, stated_size.value_or(quint32(d.size)) };
}

TEST_F(XlsxFiles, HostileInputFailsSafely)
{
    const QByteArray valid = valid_workbook_bytes(dir);
    // Complete and readable as it stands, with its only cell pointing at the only shared string.
    // Each case changes one part of it, so the failure comes from that change.
    const fx::RawWorkbook one_sheet {
        { { u"S"_s, u"sheet1.xml"_s, "<row><c t=\"s\"><v>0</v></c></row>" } },
        "<si><t>https://s.com</t></si>"
    };
    // Each entity names the one before it ten times. From 20 letters, five such steps make 20 *
    // 10^5, or 2,000,000 characters, out of a few hundred bytes.
    const QByteArray laughs = "<!DOCTYPE sst [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">"
                              "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                              "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                              "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                              "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                              "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>";
    QByteArray broken_directory = valid;
    // Changes the third byte of the last entry's signature in the central directory. The entry's
    // own data stays whole, but the directory can no longer be walked to its end.
    broken_directory[broken_directory.lastIndexOf("PK\x01\x02") + 2] = 'X';
    QByteArray bad_directory_offset = valid;
    // The zip end record closes with the four-byte offset of the directory and a two-byte comment
    // length. With no comment the offset starts 6 bytes before the end, and here it is set to
    // almost 2 GiB.
    bad_directory_offset.replace(bad_directory_offset.size() - 6, 4, "\xff\xff\xff\x7f");
    // The 20 MiB are part of a link, so the reader can't pass over them as text without links and
    // must refuse the part.
    QByteArray huge_text_token = fx::worksheet_xml("<row><c t=\"inlineStr\"><is><t>https://a.com/"
        + QByteArray(20 << 20, 'a') + "</t></is></c></row>");

    // The case with many references has one string of 4 MiB used by 200 cells, which would be 800
    // MiB if each cell had its own copy. XFD is the last column the format allows, so XFE is the
    // first invalid one.
    struct Case
    {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        { "text named .xlsx", "https://a.com/1 is no workbook\n" },
        { "empty file", "" },
        { "truncated workbook", valid.left(valid.size() / 2) },
        { "broken central directory", broken_directory },
        { "central directory offset beyond the file", bad_directory_offset },
        { "zip without workbook", zip_bytes({ { u"readme.txt"_s, "hello" } }, dir) },
        { "workbook without its relationships",
            zip_bytes(without(fx::raw_workbook_entries(one_sheet), u"xl/_rels/workbook.xml.rels"_s),
                dir) },
        { "bomb: stated 2 GiB", with_stored_sheet(bomb_entry((quint64(2) << 30) / 6)) },
        { "bomb: stated 600 MB, 1000 to 1", with_stored_sheet(bomb_entry(100'000'000)) },
        { "bomb: states 1 MiB, inflates to 600 MB",
            with_stored_sheet(bomb_entry(100'000'000, 1 << 20)) },
        { "entity expansion",
            with_part(one_sheet, u"xl/sharedStrings.xml"_s,
                "<?xml version=\"1.0\"?>" + laughs
                    + "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
                      "main\"><si><t>&f;https://s.com</t></si></sst>",
                dir) },
        { "external entity",
            with_part(one_sheet, u"xl/sharedStrings.xml"_s,
                "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY x SYSTEM "
                "\"file:///etc/passwd\">]><sst><si><t>&x;</t></si></sst>",
                dir) },
        { "undeclared entity",
            with_part(
                one_sheet, u"xl/sharedStrings.xml"_s, "<sst><si><t>&x;</t></si></sst>", dir) },
        { "invalid UTF-8 in a part",
            with_part(one_sheet, u"xl/sharedStrings.xml"_s,
                "<sst><si><t>https://s.com/\xff\xfe</t></si></sst>", dir) },
        { "shared string index out of range",
            with_part(one_sheet, u"xl/sharedStrings.xml"_s, "<sst></sst>", dir) },
        { "invalid cell reference",
            with_part(one_sheet, u"xl/worksheets/sheet1.xml"_s,
                fx::worksheet_xml("<row><c r=\"1A\" t=\"s\"><v>0</v></c></row>"), dir) },
        { "column beyond XFD",
            with_part(one_sheet, u"xl/worksheets/sheet1.xml"_s,
                fx::worksheet_xml("<row><c r=\"XFE1\" t=\"s\"><v>0</v></c></row>"), dir) },
        { "invalid row number",
            with_part(one_sheet, u"xl/worksheets/sheet1.xml"_s,
                fx::worksheet_xml("<row r=\"-1\"><c t=\"s\"><v>0</v></c></row>"), dir) },
        { "sheet part missing",
            zip_bytes(
                without(fx::raw_workbook_entries(one_sheet), u"xl/worksheets/sheet1.xml"_s), dir) },
        { "empty sheet part", with_part(one_sheet, u"xl/worksheets/sheet1.xml"_s, {}, dir) },
        { "unclosed XML",
            with_part(
                one_sheet, u"xl/worksheets/sheet1.xml"_s, "<worksheet><sheetData><row>", dir) },
        { "many references to a long shared string",
            zip_bytes(fx::raw_workbook_entries(
                          { { { u"S"_s, u"sheet1.xml"_s,
                                QByteArray("<row><c t=\"s\"><v>0</v></c></row>").repeated(200) } },
                              "<si><t>" + QByteArray(4 << 20, 'h') + "</t></si>" }),
                dir) },
        { "a text token of 20 MiB",
            with_part(one_sheet, u"xl/worksheets/sheet1.xml"_s, huge_text_token, dir) },
        { "20 MiB of text between rows",
            with_part(one_sheet, u"xl/worksheets/sheet1.xml"_s,
                fx::worksheet_xml("<row/>" + QByteArray(20 << 20, 'x') + "<row/>"), dir) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_urls_from_file(dir.write(u"bad.xlsx"_s, c.bytes));
        // Checked for every case, including those whose first cells can be read: one bad part
        // makes the whole file fail without any pairs.
        EXPECT_TRUE(r.pairs.isEmpty());
        EXPECT_TRUE(r.message.startsWith(u"读取失败："_s)) << text(r.message);
        EXPECT_GT(r.message.size(), 5);
    }
}

// A part arrives in chunks of 64 KiB: what follows the root element fails the part wherever the
// chunk ends, just before the fault or well ahead of it; white space and comments there pass.
TEST_F(XlsxFiles, BytesAfterTheRootFailWhereverAChunkEnds)
{
    const QByteArray row = "<row>" + inline_cell("A1", "https://a.com/") + "</row>";
    // The length of the sheet without padding. It has to be less than CHUNK - 1, otherwise the
    // number of spaces added below would be negative.
    const qsizetype bare = fx::worksheet_xml(row).size();
    constexpr qsizetype CHUNK = 64 << 10;
    const struct
    {
        QByteArray after;
        bool passes;
    } cases[] = { { "\x01", false }, { "<b/>", false }, { "text", false },
        { "\r\n <!-- written by hand -->\n", true } };
    // Places the end of the root at its natural spot, one byte before a chunk ends, exactly where
    // it ends and one byte past it. The first byte after the root is then the last of a chunk, the
    // first of the next one, or the second.
    for (const qsizetype root_end : { bare, CHUNK - 1, CHUNK, CHUNK + 1 }) {
        // The spaces go inside the sheet data, behind the row, where they mean nothing. They make
        // the sheet exactly root_end bytes long without changing what it says.
        const QByteArray sheet = fx::worksheet_xml(row + QByteArray(root_end - bare, ' '));
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(root_end) + ", then " + c.after.toStdString());
            QList<fx::ZipEntry> entries
                = fx::raw_workbook_entries({ { { u"S"_s, u"sheet1.xml"_s } } });
            // Only the sheet part is replaced. The other parts stay valid, so a read that fails
            // does so because of what follows the root.
            for (fx::ZipEntry &e : entries) {
                if (e.name == u"xl/worksheets/sheet1.xml"_s)
                    e = { e.name, sheet + c.after, false };
            }
            const QString path = dir.file(u"after.xlsx"_s);
            ASSERT_TRUE(fx::write_zip(path, entries));
            const ReadResult r = read_urls_from_file(path);
            if (c.passes) {
                EXPECT_EQ(r.pairs, QList { pair(u"https://a.com/"_s) });
            } else {
                EXPECT_TRUE(r.pairs.isEmpty());
                EXPECT_TRUE(r.message.startsWith(u"读取失败："_s)) << text(r.message);
            }
        }
    }
}

TEST_F(XlsxFiles, MillionSharedStrings)
{
    QByteArray strings;
    // A string takes 17 bytes of markup and letter plus up to six digits, about 22.9 million bytes
    // in all, so 30 MiB is enough and the buffer never has to grow.
    strings.reserve(30 << 20);
    for (int i = 0; i < 1'000'000; ++i)
        strings += "<si><t>s" + QByteArray::number(i) + "</t></si>";
    // The loop makes indices 0 to 999,999, so this string has index 1,000,000, the one the first
    // cell asks for. The second cell asks for "s7", which holds no link.
    strings += "<si><t>https://last.com</t></si>";
    QList<fx::ZipEntry> entries = fx::raw_workbook_entries(
        { { { u"S"_s, u"sheet1.xml"_s,
              "<row><c t=\"s\"><v>1000000</v></c><c t=\"s\"><v>7</v></c></row>" } },
            strings });
    for (fx::ZipEntry &e : entries)
        e.compress = false;
    const QString path = dir.file(u"strings.xlsx"_s);
    ASSERT_TRUE(fx::write_zip(path, entries));
    EXPECT_EQ(read_urls_from_file(path).pairs, QList<LinkPair> { pair(u"https://last.com"_s) });
}

// ---------------------------------------------------------------------------------------------
// The readers against the rules spelled out with extract_urls_from_text, cell by cell

// Cells that a reader's own scan could get wrong: several links, Chinese text and full-width
// punctuation around links, trailing punctuation, rewritable Toutiao and Baidu links (returned as
// written), repeats inside a cell and across cells, letter case, surrogate pairs.
const QStringList AWKWARD_CELLS {
    u"https://www.toutiao.com/article/7300000000000000001/"_s,
    u"https://www.toutiao.com/video/7300000000000000001/?channel=list&i=1"_s,
    u"看这个视频https://v.com/中文路径，很好看\u3000还有https://a.com/x"_s,
    u"(https://a.com/x)."_s,
    u"https://a.com/x https://a.com/x https://b.com/y"_s,
    u"https://mbd.baidu.com/newspage/data/videoshare?nid=1&sourceFrom=app#top"_s,
    u"HTTPS://UPPER.com/x http:// https:/no"_s,
    u"https://a.com/x"_s,
    u"  https://a.com/x  "_s,
    u"https://a.com/X\"quoted\""_s,
    u"no link here"_s,
    u"<http://a.com/y'>;"_s,
    u"https://😀.com/路径😀,https://b.com/y"_s,
    u"https://b.com/y\nhttps://c.com/z])}"_s,
};

// Keeps the first pair of each download link and its place in the list. The source is not
// compared, so a later row with the same download but another source is dropped too.
QList<LinkPair> drop_repeated_downloads(const QList<LinkPair> &pairs, bool dedupe)
{
    if (!dedupe)
        return pairs;
    QList<LinkPair> kept;
    QStringList seen;
    for (const LinkPair &p : pairs) {
        if (!seen.contains(p.download)) {
            seen.append(p.download);
            kept.append(p);
        }
    }
    return kept;
}

// CSV: the first two links of a row, each cell's links found with the flag.
QList<LinkPair> expected_csv(const QList<QStringList> &rows, bool dedupe)
{
    QList<LinkPair> pairs;
    for (const QStringList &row : rows) {
        QStringList links;
        // The flag works inside a cell only. The same link in two cells of a row stays twice, so
        // it can be both the download and the source.
        for (const QString &cell : row)
            links += extract_urls_from_text(cell, dedupe);
        // The first link becomes the download and the second the source, if there is one. From the
        // third on they are ignored.
        if (!links.isEmpty())
            pairs.append({ links.size() > 1 ? std::optional(links[1]) : std::nullopt, links[0] });
    }
    return drop_repeated_downloads(pairs, dedupe);
}

// A sheet without a header row: every link of every cell.
QList<LinkPair> expected_plain(const QList<QStringList> &rows, bool dedupe)
{
    QList<LinkPair> pairs;
    for (const QStringList &row : rows) {
        for (const QString &cell : row) {
            // Each link is a pair without a source, in the order of rows, then cells, then places
            // in the cell.
            for (const QString &link : extract_urls_from_text(cell, dedupe))
                pairs.append(pair(link));
        }
    }
    return drop_repeated_downloads(pairs, dedupe);
}

// Under a header of the given kinds: the first link of each cell fills a slot.
QList<LinkPair> expected_under_header(
    const QList<QStringList> &rows, const QList<HeaderKind> &kinds, bool dedupe)
{
    QList<LinkPair> pairs;
    for (const QStringList &row : rows) {
        // Both slots start empty for each row, so nothing carries over from the row above.
        std::optional<QString> source, download;
        for (qsizetype i = 0; i < row.size(); ++i) {
            // Only the first link of a cell is used, so dropping repeats inside the cell would
            // change nothing, and the flag is false in both modes.
            const QStringList links = extract_urls_from_text(row[i], false);
            if (links.isEmpty())
                continue;
            // A cell first tries the slot of its own kind, then any free slot, the download before
            // the source. If the download cell has no link, the source cell fills the source and
            // the remark cell becomes the download. When both are full, a further link is ignored.
            if (kinds[i] == HeaderKind::Download && !download)
                download = links[0];
            else if (kinds[i] == HeaderKind::Source && !source)
                source = links[0];
            else if (!download)
                download = links[0];
            else if (!source)
                source = links[0];
        }
        // A row with a source and nothing else is downloaded from that source, so both sides of
        // the pair are equal. The opposite case keeps an empty source.
        if (!download)
            download = source;
        if (download)
            pairs.append({ source, *download });
    }
    return drop_repeated_downloads(pairs, dedupe);
}

QByteArray csv_field(const QString &cell)
{
    // Always puts the cell in quotes and doubles the quotes inside it, so commas, line breaks and
    // quotes in the cells don't split the field.
    QString quoted = cell;
    quoted.replace(u"\""_s, u"\"\""_s);
    return '"' + quoted.toUtf8() + '"';
}

TEST_F(XlsxFiles, ReadersAgreeWithTheRulesOnAwkwardCells)
{
    // Rows of three cells, combined so that cells meet in every column and repeat across rows.
    const qsizetype n = AWKWARD_CELLS.size();
    QList<QStringList> rows;
    // With 14 cells the steps 1, 3 and 5 share no factor with 14, so each column runs through all
    // the cells, twice over the 28 rows. Row 0 takes cells 0, 1 and 2, row 1 takes 1, 4 and 7, and
    // row 14 is the same as row 0.
    for (qsizetype r = 0; r < 2 * n; ++r)
        rows.append({ AWKWARD_CELLS[r % n], AWKWARD_CELLS[(3 * r + 1) % n],
            AWKWARD_CELLS[(5 * r + 2) % n] });

    // Inside this test the name text means this buffer and hides the helper function of that name.
    QByteArray csv, text;
    // Three blank rows leave no room for a header: the plain rule reads the whole sheet.
    QList<fx::Row> plain_sheet { {}, {}, {} };
    // The three headings must classify as the kinds listed below, in the same order, because the
    // expected pairs are worked out from that list.
    QList<fx::Row> header_sheet { { u"视频链接"_s, u"文章链接"_s, u"备注"_s } };
    for (const QStringList &row : rows) {
        csv += csv_field(row[0]) + ',' + csv_field(row[1]) + ',' + csv_field(row[2]) + "\r\n";
        // Every cell goes on a line of its own, so that a link never runs on into the next cell.
        text += row.join(u'\n').toUtf8() + '\n';
        plain_sheet.append({ row[0], row[1], row[2] });
        header_sheet.append({ row[0], row[1], row[2] });
    }
    const QList<HeaderKind> kinds { HeaderKind::Download, HeaderKind::Source, HeaderKind::Unknown };

    for (const bool dedupe : { true, false }) {
        SCOPED_TRACE(dedupe ? "dedupe" : "no dedupe");
        const QString plain_path = dir.file(u"plain.xlsx"_s);
        const QString header_path = dir.file(u"header.xlsx"_s);
        ASSERT_TRUE(fx::write_xlsx(plain_path, { { u"S"_s, plain_sheet } }));
        // This book is written in the writer's constant-memory mode and the plain one is not, so
        // strings kept in the cells and strings kept in the shared table are both read.
        ASSERT_TRUE(fx::write_xlsx(header_path, { { u"S"_s, header_sheet } }, true));
        QList<LinkPair> from_text;
        // In a text file repeats are dropped over the whole text and not cell by cell, so the rule
        // is applied to the joined text at once.
        for (const QString &link : extract_urls_from_text(QString::fromUtf8(text), dedupe))
            from_text.append(pair(link));

        EXPECT_EQ(read_urls_from_file(dir.write(u"links.txt"_s, text), dedupe).pairs, from_text);
        EXPECT_EQ(read_urls_from_file(dir.write(u"links.csv"_s, csv), dedupe).pairs,
            expected_csv(rows, dedupe));
        EXPECT_EQ(read_urls_from_file(plain_path, dedupe).pairs, expected_plain(rows, dedupe));
        EXPECT_EQ(read_urls_from_file(header_path, dedupe).pairs,
            expected_under_header(rows, kinds, dedupe));
    }
}

} // namespace

} // namespace zorvell
