/*
 * Builds the display text for a media file's facts, dropping unknown parts together with their
 * separators.
 */
#include "tasks/task_media.h"

#include <QStringList>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

QString joined(std::initializer_list<QString> parts, const QString &separator)
{
    QStringList present;
    for (const QString &part : parts)
        if (!part.isEmpty())
            present << part;
    return present.join(separator);
}

} // namespace

QString resolution_text(const MediaFacts &facts)
{
    // Without a height the width is ignored: 1920 by 0 gives empty text.
    if (facts.height <= 0)
        return {};
    if (facts.width <= 0)
        return QString::number(facts.height) + u'P';
    return u"%1×%2"_s.arg(facts.width).arg(facts.height);
}

QString quality_text(const MediaFacts &facts)
{
    const QString codecs = joined({ facts.video_codec, facts.audio_codec }, u" / "_s);
    // An empty inner join counts as a missing part, so a container alone gets no leading comma.
    return joined({ joined({ resolution_text(facts), codecs }, u" "_s), facts.container }, u"，"_s);
}

} // namespace zorvell
