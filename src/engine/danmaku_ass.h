#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <variant>

namespace zorvell {

// Bilibili's comment track ("danmaku"), which yt-dlp saves as an XML "subtitle" that no player
// shows, turned into an ASS subtitle file that players load beside the video.
//
// Scrolling comments (types 1 to 3) cross the picture from right to left in SCROLL_SECONDS, in
// the upper three quarters; top (5) and bottom (4) comments stay FIXED_SECONDS, centred, stacked
// from their edge. A comment takes the first lane that is free: a scrolling one where the last
// comment has moved in by a gap and cannot be caught up before it leaves, a fixed one where the
// last has gone. A comment no lane takes is dropped, and so is one that would make more than
// MAX_SHOWN_AT_ONCE comments visible together. Advanced (7), code (8) and other kinds are
// skipped, as are comments that are empty once cleaned.
//
// Sizes follow the picture: Bilibili's normal size 25 is drawn 1/21.6 of the picture's height
// (50 px on 1080 lines), small (18) and large (36) in proportion.

inline constexpr double DANMAKU_SCROLL_SECONDS = 8.0;
inline constexpr double DANMAKU_FIXED_SECONDS = 4.0;
inline constexpr int DANMAKU_MAX_SHOWN_AT_ONCE = 60;

// Why a track gives no subtitle file.
enum class DanmakuFailure {
    Empty, // no bytes but blanks
    Damaged, // not a readable comment track (cut short, not XML, another document)
};

// The row's reason for either failure.
inline const QString DANMAKU_UNREADABLE = QStringLiteral("弹幕文件无法读取");

struct DanmakuAss
{
    QByteArray text; // the ASS file, UTF-8 with a byte-order mark
    int shown = 0;
    int dropped = 0; // no free lane, or the screen was full
    int skipped = 0; // advanced, code or unknown kinds, empty, unreadable timing
};

using DanmakuResult = std::variant<DanmakuAss, DanmakuFailure>;

// The ASS file of a comment track for a video of that many lines (and columns; 0: unknown, the
// picture is then taken as 16:9, and 1080 lines when the height is unknown too).
DanmakuResult danmaku_to_ass(QByteArrayView xml, int video_height, int video_width = 0);

} // namespace zorvell
