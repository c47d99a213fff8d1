// The danmaku converter on any bytes, for three pictures: it fails only as Empty (for blank input
// alone) or Damaged, and otherwise writes a file whose every event is one line of one override
// block the converter wrote and text that cannot open another, in time order, one per comment
// shown.
#include "engine/danmaku_ass.h"
#include "fuzz_support.h"

#include <QByteArray>
#include <QList>

using namespace zorvell;
using namespace zorvell::fuzz;

namespace {

bool blank(QByteArrayView bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    return bytes.trimmed().isEmpty();
}

// "H:MM:SS.cc" in centiseconds, -1 when it is not that.
qint64 centiseconds(QByteArrayView time)
{
    const QList<QByteArray> parts = time.toByteArray().split(':');
    if (parts.size() != 3 || parts[2].size() != 5 || parts[2][2] != '.')
        return -1;
    bool ok_h = false, ok_m = false, ok_s = false, ok_c = false;
    const qint64 h = parts[0].toLongLong(&ok_h);
    const int m = parts[1].toInt(&ok_m);
    const int s = parts[2].left(2).toInt(&ok_s);
    const int c = parts[2].mid(3).toInt(&ok_c);
    if (!ok_h || !ok_m || !ok_s || !ok_c || m > 59 || s > 59)
        return -1;
    return ((h * 60 + m) * 60 + s) * 100 + c;
}

void check(QByteArrayView bytes, int height, int width)
{
    const DanmakuResult result = danmaku_to_ass(bytes, height, width);
    if (const DanmakuFailure *failure = std::get_if<DanmakuFailure>(&result)) {
        FUZZ_CHECK((*failure == DanmakuFailure::Empty) == blank(bytes));
        return;
    }
    FUZZ_CHECK(!blank(bytes));
    const DanmakuAss &ass = std::get<DanmakuAss>(result);
    FUZZ_CHECK(ass.shown >= 0 && ass.dropped >= 0 && ass.skipped >= 0);
    FUZZ_CHECK(ass.text.startsWith("\xEF\xBB\xBF[Script Info]\n"));
    const QByteArray body = ass.text.sliced(3); // after the byte-order mark
    FUZZ_CHECK(QString::fromUtf8(body).toUtf8() == body); // well-formed UTF-8
    int events = 0;
    qint64 last_start = 0;
    for (const QByteArray &line : ass.text.split('\n')) {
        FUZZ_CHECK(!line.contains('\r') && !line.contains('\0'));
        if (!line.startsWith("Dialogue: "))
            continue;
        ++events;
        const QList<QByteArray> fields = line.sliced(10).split(',');
        FUZZ_CHECK(fields.size() >= 10);
        const qint64 start = centiseconds(fields[1]);
        const qint64 end = centiseconds(fields[2]);
        FUZZ_CHECK(start >= last_start && end > start);
        last_start = start;
        const qsizetype text_at = line.indexOf(",,{") + 2;
        const qsizetype close = line.indexOf('}', text_at);
        FUZZ_CHECK(text_at >= 2 && close > text_at);
        const QByteArray text = line.sliced(close + 1);
        FUZZ_CHECK(!text.isEmpty());
        FUZZ_CHECK(!text.contains('{') && !text.contains('}') && !text.contains('\\'));
    }
    FUZZ_CHECK(events == ass.shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = bytes_of(data, size);
    check(bytes, 1080, 0);
    check(bytes, 144, 256);
    check(bytes, 1920, 1080);
    return 0;
}
