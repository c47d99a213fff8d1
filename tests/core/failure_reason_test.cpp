#include "tasks/download_task.h"
#include "tasks/failure_reason.h"

#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

TEST(FailureReason, EngineTextsAndStatusesGiveClassesAndShortReasons)
{
    using enum FailureKind;
    using S = TaskStatus;
    const struct
    {
        TaskStatus status;
        QString error;
        FailureKind kind;
        QString reason;
    } cases[] = {
        // Statuses that speak for themselves, whatever the text.
        { S::Cancelled, u"用户取消"_s, Cancelled, u"已停止"_s },
        { S::Cancelled, {}, Cancelled, u"已停止"_s },
        { S::Unsupported, {}, Unsupported, u"不支持的链接"_s },
        { S::TooLong, u"视频时长 11.0 分钟，超过限制 10 分钟，已跳过。"_s, TooLong,
            u"时长超过限制"_s },
        // Statuses that have no reason, even with an old error text.
        { S::Done, u"ERROR: HTTP Error 404: Not Found"_s, None, {} },
        { S::Waiting, u"ERROR: HTTP Error 404: Not Found"_s, None, {} },
        { S::Downloading, {}, None, {} },
        { S::Resumable, u"timed out"_s, None, {} },
        // Gone.
        { S::Failed,
            u"ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found "
            u"(caused by <HTTPError 404: Not Found>)"_s,
            NotFound, u"视频不存在或已删除"_s },
        { S::Failed, u"ERROR: unable to download video data: HTTP Error 410: Gone"_s, NotFound,
            u"视频不存在或已删除"_s },
        { S::Failed,
            u"百家号页面已尝试直链解析，但仍失败：HTTP response code said error: The requested "
            u"URL returned error: 404"_s,
            NotFound, u"视频不存在或已删除"_s },
        { S::Failed, u"ERROR: [youtube] abc123: Video unavailable"_s, NotFound,
            u"视频不存在或已删除"_s },
        // Not allowed.
        { S::Failed, u"ERROR: unable to download video data: HTTP Error 403: Forbidden"_s,
            LoginRequired, u"需要登录或无权访问"_s },
        { S::Failed, u"ERROR: [bilibili] 123: This video requires login"_s, LoginRequired,
            u"需要登录或无权访问"_s },
        { S::Failed, u"ERROR: [youtube] abc: Private video. Sign in if you've been granted"_s,
            LoginRequired, u"需要登录或无权访问"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Sign in to confirm your age. This video may be "
            u"inappropriate for some users."_s,
            LoginRequired, u"需要登录或无权访问"_s },
        // A bot check, with either apostrophe; its reason is the sign-in one.
        { S::Failed,
            u"ERROR: [youtube] abc123: Sign in to confirm you’re not a bot. Use --cookies"_s,
            BotCheck, u"需要登录或无权访问"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Sign in to confirm you're not a bot. This helps protect "
            u"our community."_s,
            BotCheck, u"需要登录或无权访问"_s },
        // Sites that ask to slow down. No reason of their own: each keeps the one its text
        // otherwise gives.
        { S::Failed, u"ERROR: [youtube] abc123: HTTP Error 429: Too Many Requests"_s, RateLimited,
            u"HTTP Error 429: Too Many Requests"_s },
        { S::Failed,
            u"ERROR: Unable to download webpage: HTTP Error 429: Too Many Requests (caused by "
            u"<HTTPError 429: Too Many Requests>)"_s,
            RateLimited,
            u"Unable to download webpage: HTTP Error 429: Too Many Requests (caused by "
            u"<HTTPError 429: Too Many Requests>)"_s },
        { S::Failed,
            u"百家号页面已尝试直链解析，但仍失败：HTTP response code said error: The requested "
            u"URL returned error: 429"_s,
            RateLimited,
            u"百家号页面已尝试直链解析，但仍失败：HTTP response code said error: The requested "
            u"URL returned error: 429"_s },
        { S::Failed,
            u"ERROR: [BiliBili] 1: Unable to download JSON metadata: HTTP Error 412: "
            u"Precondition Failed"_s,
            RateLimited,
            u"Unable to download JSON metadata: HTTP Error 412: Precondition Failed"_s },
        { S::Failed,
            u"ERROR: [twitter] 1: Error(s) while querying API: Rate limited, please try again "
            u"later"_s,
            RateLimited, u"Error(s) while querying API: Rate limited, please try again later"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Video unavailable. This content isn't available, try again "
            u"later. The current session has been rate-limited by YouTube for up to an hour"_s,
            RateLimited, u"视频不存在或已删除"_s },
        { S::Failed,
            u"ERROR: [instagram] x: Requested content is not available, rate-limit reached or "
            u"login required"_s,
            RateLimited, u"需要登录或无权访问"_s },
        { S::Failed, u"ERROR: HTTP Error 429: Too Many Requests (read timed out)"_s, RateLimited,
            u"网络连接失败"_s },
        // Network.
        { S::Failed,
            u"ERROR: [generic] Unable to download webpage: <urlopen error [Errno -2] Name or "
            u"service not known>"_s,
            Network, u"网络连接失败"_s },
        { S::Failed,
            u"ERROR: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in "
            u"name resolution>"_s,
            Network, u"网络连接失败"_s },
        { S::Failed, u"ERROR: <urlopen error [Errno 111] Connection refused>"_s, Network,
            u"网络连接失败"_s },
        { S::Failed, u"ERROR: Read timed out."_s, Network, u"网络连接失败"_s },
        { S::Failed, u"百家号页面已尝试直链解析，但仍失败：Timeout was reached"_s, Network,
            u"网络连接失败"_s },
        // Disk full wins over everything the same text may also hold.
        { S::Failed,
            u"ERROR: unable to write data: [Errno 28] No space left on device (HTTP Error 403 "
            u"earlier)"_s,
            DiskFull, u"磁盘空间不足"_s },
        { S::Failed, u"ERROR: [Errno 28] No space left on device (HTTP Error 429)"_s, DiskFull,
            u"磁盘空间不足"_s },
        // Unsupported links reported as failures.
        { S::Failed,
            u"该链接类型暂不被 yt-dlp 支持（常见：非视频页/站点未适配）。头条文章链接已优先尝试自动"
            u"转成 video。"_s,
            Unsupported, u"不支持的链接"_s },
        { S::Failed, u"ERROR: Unsupported URL: https://example.com/"_s, Unsupported,
            u"不支持的链接"_s },
        // Everything else: the first line without the engine's markers and boilerplate.
        { S::Failed,
            u"ERROR: [youtube] abc123: Requested format is not available. Use --list-formats\n"
            u"Traceback (most recent call last):"_s,
            Other, u"Requested format is not available. Use --list-formats"_s },
        { S::Failed,
            u"ERROR: [generic] Unable to extract title; please report this issue on  "
            u"https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the template"_s,
            Other, u"Unable to extract title"_s },
        { S::Failed, u"\n\n  ERROR: [Bilibili:Space] 9: [generic] odd: text here\nmore"_s, Other,
            u"text here"_s },
        { S::Failed, u"未能从百家号页面中解析到真实 mp4 地址"_s, Other,
            u"未能从百家号页面中解析到真实 mp4 地址"_s },
        // Words that merely contain the markers are not markers.
        { S::Failed, u"ERROR: blog index is signing keys"_s, Other,
            u"blog index is signing keys"_s },
        { S::Failed, u"ERROR: a moderate limit was hit"_s, Other, u"a moderate limit was hit"_s },
        { S::Failed, {}, Other, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((status_text(c.status) + u" | "_s + c.error).toStdString());
        EXPECT_EQ(failure_of(c.status, c.error), c.kind);
        EXPECT_EQ(failure_reason(c.kind, c.error), c.reason);
        if (c.status == TaskStatus::Failed) {
            // The worker's report carries the same class; a task read back from the task list
            // file, which keeps only the text, gets it again.
            EXPECT_EQ(TaskReport::failed(c.error).failure, c.kind);
            Json record { { "task_id", 1 }, { "url", "https://a.example/v" },
                { "status", status_text(c.status).toStdString() },
                { "error", c.error.toStdString() } };
            EXPECT_EQ(DownloadTask::from_dict(record)->failure, c.kind);
        }
    }
}

} // namespace zorvell
