#include "tasks/download_task.h"
#include "tasks/failure_reason.h"

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

TEST(FailureReason, EngineTextsAndStatusesGiveShortReasons)
{
    const struct
    {
        QString status;
        QString error;
        QString reason;
    } cases[] = {
        // Statuses that speak for themselves, whatever the text.
        { STATUS_CANCELLED, u"用户取消"_s, u"已停止"_s },
        { STATUS_CANCELLED, {}, u"已停止"_s },
        { STATUS_UNSUPPORTED, {}, u"不支持的链接"_s },
        { STATUS_TOO_LONG, u"视频时长 11.0 分钟，超过限制 10 分钟，已跳过。"_s, u"时长超过限制"_s },
        // Statuses that have no reason, even with an old error text.
        { STATUS_DONE, u"ERROR: HTTP Error 404: Not Found"_s, {} },
        { STATUS_WAITING, u"ERROR: HTTP Error 404: Not Found"_s, {} },
        { STATUS_DOWNLOADING, {}, {} },
        { STATUS_RESUMABLE, u"timed out"_s, {} },
        // Gone.
        { STATUS_FAILED,
            u"ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found "
            u"(caused by <HTTPError 404: Not Found>)"_s,
            u"视频不存在或已删除"_s },
        { STATUS_FAILED, u"ERROR: unable to download video data: HTTP Error 410: Gone"_s,
            u"视频不存在或已删除"_s },
        { STATUS_FAILED,
            u"百家号页面已尝试直链解析，但仍失败：HTTP response code said error: The requested "
            u"URL returned error: 404"_s,
            u"视频不存在或已删除"_s },
        { STATUS_FAILED, u"ERROR: [youtube] abc123: Video unavailable"_s, u"视频不存在或已删除"_s },
        // Not allowed.
        { STATUS_FAILED, u"ERROR: unable to download video data: HTTP Error 403: Forbidden"_s,
            u"需要登录或无权访问"_s },
        { STATUS_FAILED,
            u"ERROR: [youtube] abc123: Sign in to confirm you’re not a bot. Use --cookies"_s,
            u"需要登录或无权访问"_s },
        { STATUS_FAILED, u"ERROR: [bilibili] 123: This video requires login"_s,
            u"需要登录或无权访问"_s },
        { STATUS_FAILED, u"ERROR: [youtube] abc: Private video. Sign in if you've been granted"_s,
            u"需要登录或无权访问"_s },
        // Network.
        { STATUS_FAILED,
            u"ERROR: [generic] Unable to download webpage: <urlopen error [Errno -2] Name or "
            u"service not known>"_s,
            u"网络连接失败"_s },
        { STATUS_FAILED,
            u"ERROR: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in "
            u"name resolution>"_s,
            u"网络连接失败"_s },
        { STATUS_FAILED, u"ERROR: <urlopen error [Errno 111] Connection refused>"_s,
            u"网络连接失败"_s },
        { STATUS_FAILED, u"ERROR: Read timed out."_s, u"网络连接失败"_s },
        { STATUS_FAILED, u"百家号页面已尝试直链解析，但仍失败：Timeout was reached"_s,
            u"网络连接失败"_s },
        // Disk full wins over everything the same text may also hold.
        { STATUS_FAILED,
            u"ERROR: unable to write data: [Errno 28] No space left on device (HTTP Error 403 "
            u"earlier)"_s,
            u"磁盘空间不足"_s },
        // Unsupported links reported as failures.
        { STATUS_FAILED,
            u"该链接类型暂不被 yt-dlp 支持（常见：非视频页/站点未适配）。头条文章链接已优先尝试自动"
            u"转成 video。"_s,
            u"不支持的链接"_s },
        { STATUS_FAILED, u"ERROR: Unsupported URL: https://example.com/"_s, u"不支持的链接"_s },
        // Everything else: the first line without the engine's markers and boilerplate.
        { STATUS_FAILED,
            u"ERROR: [youtube] abc123: Requested format is not available. Use --list-formats\n"
            u"Traceback (most recent call last):"_s,
            u"Requested format is not available. Use --list-formats"_s },
        { STATUS_FAILED,
            u"ERROR: [generic] Unable to extract title; please report this issue on  "
            u"https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the template"_s,
            u"Unable to extract title"_s },
        { STATUS_FAILED, u"\n\n  ERROR: [Bilibili:Space] 9: [generic] odd: text here\nmore"_s,
            u"text here"_s },
        { STATUS_FAILED, u"未能从百家号页面中解析到真实 mp4 地址"_s,
            u"未能从百家号页面中解析到真实 mp4 地址"_s },
        // Words that merely contain the markers are not markers.
        { STATUS_FAILED, u"ERROR: blog index is signing keys"_s, u"blog index is signing keys"_s },
        { STATUS_FAILED, {}, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.status + u" | "_s + c.error).toStdString());
        EXPECT_EQ(failure_reason(c.status, c.error), c.reason);
    }
}

} // namespace zorvell
