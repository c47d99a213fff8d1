/*
 * Checks how a task's status and error text become a failure class, and how that class becomes the
 * short reason shown to the user. A single table of engine messages drives everything. Each row
 * goes through failure_of and failure_reason, and failed rows also go through engine_failure and
 * through from_dict with a saved record. All these routes must agree, because the task list file
 * keeps the error text but not the class, which has to be found again from the text alone.
 */
#include "engine/network_options.h"
#include "tasks/download_task.h"
#include "tasks/failure_reason.h"

#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace zorvell {

using namespace Qt::StringLiterals;

// Many messages match more than one class, so the order in which classes are tried is part of what
// is tested. "Private video. Sign in if..." must be Private and not LoginRequired, and a 429 that
// also says "read timed out" must be RateLimited and not Network. A full disk wins over a 403 or
// 429 in the same text, and a cookie decryption warning wins over the bot check that follows it. A
// phrase added to one class can therefore take messages away from another, which these rows would
// show.
TEST(FailureReason, EngineTextsAndStatusesGiveClassesAndShortReasons)
{
    using enum FailureKind;
    using S = TaskStatus;
    // Some rows build their text with the program's own functions, so a change in that wording is
    // checked against the classifier too. blame_proxy shows this: a refused connection becomes
    // ProxyFailed when its flag is true and stays Network when it is false, while a 403 remains
    // LoginRequired even with the flag set. Likewise limited_for_good_error turns a 429, or no
    // text at all, into LimitedForGood, where the bare 429 would give RateLimited.
    const struct
    {
        // The status decides before the text is looked at. Cancelled, Unsupported and TooLong give
        // their own class even with an empty error, and Done, Waiting, Downloading and Resumable
        // give None, so an old 404 left on a finished task shows no reason. For Failed the text
        // decides. The values are written with S:: because names such as Cancelled and TooLong
        // exist in both enums, and those of FailureKind are already in scope.
        TaskStatus status;
        // The whole text counts, not just its ERROR line: a warning about DPAPI on the first line
        // makes the failure CookiesUndecryptable although the error below it is a 403. The same
        // fault also arrives in several wordings, since one engine writes "HTTP Error 404" and
        // another "returned error: 404", and a site's block may appear as "(412)" or "(352)".
        // Straight and curly apostrophes must both match in "you're not a bot".
        QString error;
        // Phrases have to match as whole words. "blog index" contains the letters of "log in" and
        // "moderate limit" those of "rate limit", yet both rows must end as Other. Other is also
        // the result for a failed task with no error text, so Failed does not lead to None.
        FailureKind kind;
        // Most classes have one fixed sentence, whatever the message says. CookiesFileUnreadable
        // adds the cause after a colon, and Other quotes the message itself. From "ERROR:
        // [Bilibili:Space] 9: [generic] odd: text here", preceded by blank lines and followed by
        // "more", the marker and both bracketed prefixes with their ids are removed, leaving "text
        // here". A warning line is passed over in favour of the error line, and the request to
        // report the issue is cut off. None gives an empty reason.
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
        // Not allowed: sign-in or cookies.
        { S::Failed, u"ERROR: unable to download video data: HTTP Error 403: Forbidden"_s,
            LoginRequired, u"需要登录或无权访问"_s },
        { S::Failed, u"ERROR: [bilibili] 123: This video requires login"_s, LoginRequired,
            u"需要登录或无权访问"_s },
        { S::Failed,
            u"ERROR: [generic] x: This video is only available for registered users. Use "
            u"--cookies-from-browser or --cookies for the authentication. See  "
            u"https://github.com/yt-dlp/yt-dlp/wiki/FAQ#how-do-i-pass-cookies-to-yt-dlp  for how "
            u"to manually pass cookies"_s,
            LoginRequired, u"需要登录或无权访问"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: The provided YouTube account cookies are no longer valid. "
            u"They have likely been rotated in the browser as a security measure."_s,
            LoginRequired, u"需要登录或无权访问"_s },
        { S::Failed, u"ERROR: [Ixigua] 7012: Cookies (not necessarily logged in) are needed"_s,
            LoginRequired, u"需要登录或无权访问"_s },
        { S::Failed,
            u"ERROR: [Douyin] 7123: Fresh cookies (not necessarily logged in) are needed"_s,
            LoginRequired, u"需要登录或无权访问"_s },
        // Private, members only, age restricted: each before the sign-in hint they carry.
        { S::Failed,
            u"ERROR: [youtube] abc: Private video. Sign in if you've been granted access to this "
            u"video. Use --cookies-from-browser or --cookies for the authentication."_s,
            Private, u"私密视频，无权观看"_s },
        { S::Failed, u"ERROR: [youtube] abc123: Video unavailable. This video is private"_s,
            Private, u"私密视频，无权观看"_s },
        { S::Failed,
            u"ERROR: [TikTok] 7311: You do not have permission to view this post. Log into an "
            u"account that has access"_s,
            Private, u"私密视频，无权观看"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Join this channel to get access to members-only content "
            u"like this video, and other exclusive perks."_s,
            MembersOnly, u"仅限会员观看"_s },
        { S::Failed,
            u"ERROR: [BiliBili] BV1x: This video is for premium members only. Use "
            u"--cookies-from-browser or --cookies for the authentication."_s,
            MembersOnly, u"仅限会员观看"_s },
        { S::Failed,
            u"ERROR: [BiliBili] BV1x: This is a supporter-only video: 该视频为充电专属视频"_s,
            MembersOnly, u"仅限会员观看"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Sign in to confirm your age. This video may be "
            u"inappropriate for some users."_s,
            AgeRestricted, u"有年龄限制，需要登录"_s },
        { S::Failed,
            u"ERROR: [niconico] sm9: Login is required to access age-restricted content. Use "
            u"--username and --password"_s,
            AgeRestricted, u"有年龄限制，需要登录"_s },
        // Geo-blocked.
        { S::Failed,
            u"ERROR: [youtube] abc123: The uploader has not made this video available in your "
            u"country"_s,
            GeoBlocked, u"该地区无法观看"_s },
        { S::Failed,
            u"ERROR: [generic] x: This video is not available from your location due to geo "
            u"restriction"_s,
            GeoBlocked, u"该地区无法观看"_s },
        { S::Failed,
            u"ERROR: [BiliBili] BV1x: This video may be deleted or geo-restricted. You might want "
            u"to try a VPN or a proxy server (with --proxy)"_s,
            GeoBlocked, u"该地区无法观看"_s },
        // Gone, more wordings.
        { S::Failed,
            u"ERROR: [youtube] abc123: Video unavailable. This video has been removed by the "
            u"uploader"_s,
            NotFound, u"视频不存在或已删除"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Video unavailable. This video is no longer available"_s,
            NotFound, u"视频不存在或已删除"_s },
        // Live streams that have not begun.
        { S::Failed, u"ERROR: [youtube] abc123: This live event will begin in 3 hours."_s,
            LiveNotStarted, u"直播尚未开始"_s },
        { S::Failed, u"ERROR: [youtube] abc123: Premieres in 13 hours"_s, LiveNotStarted,
            u"直播尚未开始"_s },
        { S::Failed, u"ERROR: [twitch:stream] someone: The channel is not currently live"_s,
            LiveNotStarted, u"直播尚未开始"_s },
        { S::Failed, u"ERROR: [bilibili:live] 2233: Streamer is not live"_s, LiveNotStarted,
            u"直播尚未开始"_s },
        // A bot check, with either apostrophe, and a captcha.
        { S::Failed,
            u"ERROR: [youtube] abc123: Sign in to confirm you’re not a bot. Use --cookies"_s,
            BotCheck, u"网站要求人机验证"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Sign in to confirm you're not a bot. This helps protect "
            u"our community."_s,
            BotCheck, u"网站要求人机验证"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Video unavailable. YouTube is requiring a captcha "
            u"challenge before playback"_s,
            BotCheck, u"网站要求人机验证"_s },
        // Sites that ask to slow down.
        { S::Failed, u"ERROR: [youtube] abc123: HTTP Error 429: Too Many Requests"_s, RateLimited,
            u"网站限流，稍后自动重试"_s },
        { S::Failed,
            u"ERROR: Unable to download webpage: HTTP Error 429: Too Many Requests (caused by "
            u"<HTTPError 429: Too Many Requests>)"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed,
            u"百家号页面已尝试直链解析，但仍失败：HTTP response code said error: The requested "
            u"URL returned error: 429"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed,
            u"ERROR: [BiliBili] 1: Unable to download JSON metadata: HTTP Error 412: "
            u"Precondition Failed"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed,
            u"ERROR: [BilibiliSpaceVideo] 23: Request is blocked by server (412), please wait and "
            u"try later."_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed, u"ERROR: [BilibiliSpaceVideo] 23: Request is rejected by server (352)"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed, u"ERROR: [BiliBili] BV1x: You have exceeded the rate limit. Try again later"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed,
            u"ERROR: [twitter] 1: Error(s) while querying API: Rate limited, please try again "
            u"later"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed,
            u"ERROR: [youtube] abc123: Video unavailable. This content isn't available, try again "
            u"later. The current session has been rate-limited by YouTube for up to an hour"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed,
            u"ERROR: [instagram] x: Requested content is not available, rate-limit reached or "
            u"login required"_s,
            RateLimited, u"网站限流，稍后自动重试"_s },
        { S::Failed, u"ERROR: HTTP Error 429: Too Many Requests (read timed out)"_s, RateLimited,
            u"网站限流，稍后自动重试"_s },
        // A task the site limited through every pause.
        { S::Failed, limited_for_good_error(u"ERROR: HTTP Error 429: Too Many Requests"_s),
            LimitedForGood, u"网站持续限流"_s },
        { S::Failed, limited_for_good_error({}), LimitedForGood, u"网站持续限流"_s },
        // Nothing within the quality cap; no FFmpeg.
        { S::Failed,
            u"ERROR: [youtube] abc123: Requested format is not available. Use --list-formats for "
            u"a list of available formats"_s,
            FormatUnavailable, u"没有符合画质上限的格式"_s },
        { S::Failed,
            u"ERROR: You have requested merging of multiple formats but ffmpeg is not installed. "
            u"Aborting due to --abort-on-error"_s,
            FfmpegMissing, u"缺少 FFmpeg"_s },
        { S::Failed,
            u"ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the "
            u"path using --ffmpeg-location"_s,
            FfmpegMissing, u"缺少 FFmpeg"_s },
        { S::Failed,
            u"未找到 FFmpeg，无法转 MP3。请把 ffmpeg 放到工具同级的 ffmpeg\\bin\\ffmpeg.exe 或加入"
            u"系统 PATH。"_s,
            FfmpegMissing, u"缺少 FFmpeg"_s },
        // The site's server failed.
        { S::Failed,
            u"ERROR: [generic] Unable to download webpage: HTTP Error 503: Service Unavailable "
            u"(caused by <HTTPError 503: Service Unavailable>)"_s,
            ServerError, u"网站服务器出错"_s },
        { S::Failed,
            u"ERROR: unable to download video data: HTTP Error 500: Internal Server Error"_s,
            ServerError, u"网站服务器出错"_s },
        { S::Failed,
            u"百家号页面已尝试直链解析，但仍失败：HTTP response code said error: The requested "
            u"URL returned error: 502"_s,
            ServerError, u"网站服务器出错"_s },
        // Secure connections.
        { S::Failed,
            u"ERROR: [generic] Unable to download webpage: <urlopen error [SSL: "
            u"CERTIFICATE_VERIFY_FAILED] certificate verify failed: unable to get local issuer "
            u"certificate (_ssl.c:1006)> (caused by <URLError ...>)"_s,
            TlsFailure, u"安全连接失败"_s },
        { S::Failed,
            u"ERROR: [generic] Unable to download webpage: [SSL: UNEXPECTED_EOF_WHILE_READING] EOF "
            u"occurred in violation of protocol (_ssl.c:1006)"_s,
            TlsFailure, u"安全连接失败"_s },
        { S::Failed,
            u"百家号页面已尝试直链解析，但仍失败：SSL peer certificate or SSH remote key was not "
            u"OK: SSL certificate problem: unable to get local issuer certificate"_s,
            TlsFailure, u"安全连接失败"_s },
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
        // The proxy: its refusals, its credentials, and connections through it that failed.
        { S::Failed,
            u"ERROR: [generic] Unable to download webpage: HTTP Error 407: Proxy Authentication "
            u"Required (caused by <HTTPError 407: Proxy Authentication Required>)"_s,
            ProxyFailed, u"代理连接失败"_s },
        { S::Failed,
            u"ERROR: [generic] Unable to download webpage: <urlopen error Tunnel connection "
            u"failed: 403 Forbidden>"_s,
            ProxyFailed, u"代理连接失败"_s },
        { S::Failed, u"百家号页面已尝试直链解析，但仍失败：Couldn't resolve proxy name"_s,
            ProxyFailed, u"代理连接失败"_s },
        { S::Failed,
            blame_proxy(
                engine_failure(u"ERROR: <urlopen error [Errno 111] Connection refused>"_s), true)
                .text(),
            ProxyFailed, u"代理连接失败"_s },
        { S::Failed,
            blame_proxy(
                engine_failure(u"ERROR: <urlopen error [Errno 111] Connection refused>"_s), false)
                .text(),
            Network, u"网络连接失败"_s },
        { S::Failed,
            blame_proxy(engine_failure(u"ERROR: HTTP Error 403: Forbidden"_s), true).text(),
            LoginRequired, u"需要登录或无权访问"_s },
        // Browser cookies and a cookies.txt, in yt-dlp's words (old and new) and the program's.
        { S::Failed,
            u"FileNotFoundError: could not find firefox cookies database in "
            u"/home/u/.mozilla/firefox"_s,
            BrowserProfileMissing, u"找不到浏览器配置"_s },
        { S::Failed,
            u"ERROR: could not find chromium cookies database in \"/home/u/.config/chromium\""_s,
            BrowserProfileMissing, u"找不到浏览器配置"_s },
        { S::Failed,
            u"ERROR: Could not copy Chrome cookie database. See  "
            u"https://github.com/yt-dlp/yt-dlp/issues/7271  for more info"_s,
            CookiesLocked, u"无法读取浏览器 Cookies：请先关闭浏览器"_s },
        { S::Failed,
            u"PermissionError: [Errno 13] Permission denied: "
            u"'C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Network\\Cookies'"_s,
            CookiesLocked, u"无法读取浏览器 Cookies：请先关闭浏览器"_s },
        { S::Failed, u"sqlite3.OperationalError: database is locked"_s, CookiesLocked,
            u"无法读取浏览器 Cookies：请先关闭浏览器"_s },
        { S::Failed,
            u"WARNING: cannot decrypt v20 cookies: https://github.com/yt-dlp/yt-dlp/issues/10927\n"
            u"ERROR: [youtube] abc: Sign in to confirm you’re not a bot."_s,
            CookiesUndecryptable, u"无法读取浏览器 Cookies：请改用 cookies.txt 文件"_s },
        { S::Failed,
            u"WARNING: failed to decrypt with DPAPI\nERROR: unable to download video data: HTTP "
            u"Error 403: Forbidden"_s,
            CookiesUndecryptable, u"无法读取浏览器 Cookies：请改用 cookies.txt 文件"_s },
        { S::Failed, unreadable_cookies_file_error(u"No such file or directory"_s),
            CookiesFileUnreadable, u"cookies.txt 文件无法读取：No such file or directory"_s },
        { S::Failed,
            u"http.cookiejar.LoadError: '/tmp/zorvell-cookies-a/cookies.txt' does not look like a "
            u"Netscape format cookies file"_s,
            CookiesFileUnreadable,
            u"cookies.txt 文件无法读取：不是 Netscape 格式的 cookies.txt"_s },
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
            u"ERROR: [youtube] abc123: Unable to extract yt initial data\n"
            u"Traceback (most recent call last):"_s,
            Other, u"Unable to extract yt initial data"_s },
        { S::Failed,
            u"ERROR: [generic] Unable to extract title; please report this issue on  "
            u"https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the template"_s,
            Other, u"Unable to extract title"_s },
        { S::Failed, u"\n\n  ERROR: [Bilibili:Space] 9: [generic] odd: text here\nmore"_s, Other,
            u"text here"_s },
        { S::Failed, u"WARNING: [youtube] a warning\nERROR: [youtube] x: odd failure"_s, Other,
            u"odd failure"_s },
        { S::Failed, u"未能从百家号页面中解析到真实 mp4 地址"_s, Other,
            u"未能从百家号页面中解析到真实 mp4 地址"_s },
        // Words that merely contain the markers are not markers.
        { S::Failed, u"ERROR: blog index is signing keys"_s, Other,
            u"blog index is signing keys"_s },
        { S::Failed, u"ERROR: a moderate limit was hit"_s, Other, u"a moderate limit was hit"_s },
        { S::Failed, {}, Other, {} },
    };
    // The checks in the loop are EXPECTs, so a failing row does not hide the rows after it. That
    // helps when a phrase is changed, as one run then lists all the messages whose class or reason
    // moved.
    for (const auto &c : cases) {
        // The status is part of the label because the text does not identify a row: the same 404
        // message appears with both Done and Waiting, and an empty text appears with several
        // statuses.
        SCOPED_TRACE((status_text(c.status) + u" | "_s + c.error).toStdString());
        // This check covers the status rules and the text rules together. "timed out" on a
        // Resumable task must give None, while "Read timed out." on a Failed one must give
        // Network.
        EXPECT_EQ(failure_of(c.status, c.error), c.kind);
        // The expected class is passed in, not the one just computed, so a wrong class fails the
        // check above without also upsetting this one. The error text is needed besides the class
        // because Other and CookiesFileUnreadable take part of their reason from it.
        EXPECT_EQ(failure_reason(c.kind, c.error), c.reason);
        // engine_failure receives the text without a status, so its class can be compared for
        // failed rows alone. A Done row with a 404 message expects None, which the text by itself
        // could not tell.
        if (c.status == TaskStatus::Failed) {
            // The worker's report carries the same class; a task read back from the task list
            // file, which keeps only the text, gets it again.
            EXPECT_EQ(engine_failure(c.error).kind(), c.kind);
            // The record deliberately has no entry for the class, so from_dict must work it out
            // from the status and the error. The status is stored as its text because that is the
            // form from_dict understands; a number there would read as an unknown status, and the
            // error would no longer be classified as that of a failed task. toStdString turns the
            // Chinese texts into UTF-8, which JSON strings require.
            Json record { { "task_id", 1 }, { "url", "https://a.example/v" },
                { "status", status_text(c.status).toStdString() },
                { "error", c.error.toStdString() } };
            // The task_id of 1 makes the record readable, so the returned pointer can be
            // dereferenced. For this to hold, each class must leave a recognisable trace in the
            // error text. That is why ProxyFailed and LimitedForGood, which depend on
            // circumstances the engine's message does not mention, have functions that put the
            // circumstance into the text. A new class of that kind needs the same treatment, or it
            // would turn into another class once the list is loaded again.
            EXPECT_EQ(DownloadTask::from_dict(record)->failure, c.kind);
        }
    }
}

} // namespace zorvell
