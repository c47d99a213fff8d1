/*
 * Checks how links are gathered into sites to try, and how the outcome is put into words. Links
 * are grouped by site and ordered by their number of tasks, with one link kept to stand for the
 * site. The outcome of a try is an optional failure: none means the site passed, and otherwise its
 * class or its text decides the end of the line.
 */
#include "engine/site_check.h"
#include "tasks/failure_reason.h"

#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

TEST(SiteCheck, SitesByTaskCountEachWithItsFirstLink)
{
    // The www and m hosts and youtu.be all count as youtube.com, which makes three tasks. Text
    // that is no link adds no site.
    const std::vector<QString> urls {
        u"https://www.youtube.com/watch?v=1"_s,
        u"https://b.example/1"_s,
        u"https://youtu.be/2"_s,
        u"https://b.example/2"_s,
        u"https://c.example/1"_s,
        u"not a link"_s,
        u"https://m.youtube.com/watch?v=3"_s,
    };
    const std::vector<SiteToCheck> expected {
        { u"youtube.com"_s, 3, u"https://www.youtube.com/watch?v=1"_s },
        { u"b.example"_s, 2, u"https://b.example/1"_s },
        { u"c.example"_s, 1, u"https://c.example/1"_s },
    };
    EXPECT_EQ(sites_to_check(urls), expected);
    // The limit cuts the list after it is ordered, so the sites with the most tasks stay.
    EXPECT_EQ(sites_to_check(urls, 2), std::vector(expected.begin(), expected.begin() + 2));

    // Of many sites, the first twenty by task count.
    std::vector<QString> many;
    // Site n gets n + 1 tasks, from 1 for s0 to 25 for s24. No two are equal, and the input order
    // is the reverse of the expected one.
    for (int site = 0; site < 25; ++site)
        for (int task = 0; task <= site; ++task)
            many.push_back(u"https://s%1.example/%2"_s.arg(site).arg(task));
    const std::vector<SiteToCheck> checked = sites_to_check(many);
    ASSERT_EQ(checked.size(), size_t(SITE_CHECK_MAX_SITES));
    EXPECT_EQ(checked.front().site, u"s24.example"_s);
    // Twenty sites counted down from s24 end at s5; s4 to s0 fall away.
    EXPECT_EQ(checked.back().site, u"s5.example"_s);
}

TEST(SiteCheck, OneLinePerSiteThenTheSummary)
{
    const SiteToCheck site { u"bilibili.com"_s, 12, u"https://www.bilibili.com/video/BV1"_s };
    // The same refused connection appears twice: passed through blame_proxy it is the proxy's
    // fault, without that the network's. An error of no known class shows its own words, less the
    // "ERROR: [bilibili] 1:" in front.
    const struct
    {
        std::optional<TaskError> failure;
        QString line;
    } cases[] = {
        { std::nullopt, u"站点检查：bilibili.com（12 个任务）可以下载"_s },
        { engine_failure(u"ERROR: [generic] x: HTTP Error 403: Forbidden"_s),
            u"站点检查：bilibili.com（12 个任务）需要登录或 Cookies 已过期"_s },
        { blame_proxy(engine_failure(u"<urlopen error [Errno 111] Connection refused>"_s), true),
            u"站点检查：bilibili.com（12 个任务）代理连接失败"_s },
        { engine_failure(u"<urlopen error [Errno 111] Connection refused>"_s),
            u"站点检查：bilibili.com（12 个任务）网络连接失败"_s },
        { engine_failure(u"could not find firefox cookies database in /home/u/.mozilla/firefox"_s),
            u"站点检查：bilibili.com（12 个任务）找不到浏览器配置"_s },
        { engine_failure(u"ERROR: [bilibili] 1: Unable to extract initial state"_s),
            u"站点检查：bilibili.com（12 个任务）Unable to extract initial state"_s },
        // The class the failure came with counts, whatever its words.
        { TaskError(FailureKind::CookiesLocked, u"HTTP Error 403"_s),
            u"站点检查：bilibili.com（12 个任务）无法读取浏览器 Cookies：请先关闭浏览器"_s },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure ? c.failure->what() : "passed");
        EXPECT_EQ(site_check_line(site, c.failure), c.line);
        EXPECT_EQ(site_check_passed(c.failure), !c.failure);
    }
    EXPECT_EQ(site_check_summary(3, 2), u"站点检查完成：可以下载 3 个站点，有问题 2 个。"_s);
}

} // namespace

} // namespace zorvell
