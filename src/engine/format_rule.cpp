/*
 * Builds two small texts for a download: the selector that limits the picture height and the file
 * name ending that tells repeated copies apart.
 */
#include "engine/format_rule.h"

namespace zorvell {

using namespace Qt::StringLiterals;

QString format_for_quality(const QString &quality)
{
    // Slashes separate fallbacks: 8k asks for separate streams up to 4320 high, then one combined
    // file within that height, then the best at any height.
    if (quality == u"8k"_s)
        return u"bestvideo[height<=4320]+bestaudio/best[height<=4320]/best"_s;
    if (quality == u"4k"_s)
        return u"bestvideo[height<=2160]+bestaudio/best[height<=2160]/best"_s;
    if (quality == u"1080p"_s)
        return u"bestvideo[height<=1080]+bestaudio/best[height<=1080]/best"_s;
    if (quality == u"720p"_s)
        return u"bestvideo[height<=720]+bestaudio/best[height<=720]/best"_s;
    return u"bestvideo+bestaudio/best"_s;
}

QString duplicate_suffix(qint64 duplicate_index)
{
    return duplicate_index > 1 ? u"_"_s + QString::number(duplicate_index) : QString();
}

} // namespace zorvell
