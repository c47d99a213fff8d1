#pragma once

#include <QString>

#include <optional>

namespace zorvell {

// What a finished file is: its picture, codecs and container, as the engine or ffprobe told.
// Codecs and container are plain names ("H.264", "AAC", "MP4"); an empty one is unknown or, for
// a codec, absent (an audio file has no picture).
struct MediaFacts
{
    // Every member has its initializer, so that an aggregate that names a few is complete.
    int height = 0; // lines; 0: unknown or no picture
    int width = 0;
    QString video_codec {};
    QString audio_codec {};
    QString container {};

    bool empty() const
    {
        return height == 0 && width == 0 && video_codec.isEmpty() && audio_codec.isEmpty()
            && container.isEmpty();
    }
    bool operator==(const MediaFacts &) const = default;
};

// A picture side as read from outside: 0 for none, a negative or an impossible number.
inline int picture_side(std::optional<qint64> value)
{
    constexpr qint64 MAX_PICTURE_SIDE = 100000;
    return value && *value > 0 && *value <= MAX_PICTURE_SIDE ? int(*value) : 0;
}

// "1920×1080", "1080P" when only the height is known, empty without a height.
QString resolution_text(const MediaFacts &facts);
// The tooltip's line after "画质：": "1920×1080 H.264 / AAC，MP4", for an audio file "AAC，M4A";
// the parts that are unknown are left out, empty when nothing is known.
QString quality_text(const MediaFacts &facts);

} // namespace zorvell
