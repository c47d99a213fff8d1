/*
 * Plays back a per-link script in place of a real media engine. A test fills the script with
 * items; engines from the factory share it, log each scripted call there first, then act out the
 * delays, reports, failure or file that the link's item describes. One mutex guards the items, the
 * load verdict and the call log, while the probe counters are atomics. final_filename() relies on
 * a flag left by the same engine's last successful download().
 */
#include "fake_media_engine.h"

#include "engine/ytdlp_engine.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <chrono>

namespace zorvell {

using namespace Qt::StringLiterals;

FakeMediaScript::Step FakeMediaScript::downloading(const QString &percent, const QString &speed,
    const QString &eta, const QString &filename, int delay_ms)
{
    return { { ProgressReport::State::Downloading, percent, speed, eta, filename }, delay_ms };
}

FakeMediaScript::Step FakeMediaScript::finished(const QString &filename, int delay_ms)
{
    return { { ProgressReport::State::Finished, u"100%"_s, {}, {}, filename }, delay_ms };
}

void FakeMediaScript::set(const QString &url, Item item)
{
    std::lock_guard lock(mutex_);
    items_.insert(url, std::move(item));
}

void FakeMediaScript::set_load_ok(bool ok)
{
    std::lock_guard lock(mutex_);
    load_ok_ = ok;
}

std::vector<FakeMediaScript::Call> FakeMediaScript::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeMediaScript::Call> FakeMediaScript::calls_of(const QString &op) const
{
    std::vector<Call> out;
    for (const Call &c : calls())
        if (c.op == op)
            out.push_back(c);
    return out;
}

// Runs on the caller's thread, which is why the thread name and id stored here are those of the
// worker making the call.
void FakeMediaScript::record(const QString &op, const QString &url, const MediaOptions &options)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(
        { op, url, options, QThread::currentThread()->objectName(), std::this_thread::get_id() });
}

// Hands out a copy, so no lock is held while probe() or download() sleeps, and a later set()
// leaves a running call unchanged.
std::optional<FakeMediaScript::Item> FakeMediaScript::item(const QString &url) const
{
    std::lock_guard lock(mutex_);
    const auto it = items_.constFind(url);
    if (it == items_.constEnd())
        return std::nullopt;
    return *it;
}

MediaEngineFactory FakeMediaScript::factory(const std::shared_ptr<FakeMediaScript> &script)
{
    return [script] { return std::make_unique<FakeMediaEngine>(script); };
}

FakeMediaEngine::FakeMediaEngine(std::shared_ptr<FakeMediaScript> script)
    : script_(std::move(script))
{ }

QString FakeMediaEngine::display_name() const
{
    return u"fake-engine"_s;
}

QString FakeMediaEngine::install_command() const
{
    return u"install fake-engine"_s;
}

void FakeMediaEngine::load()
{
    // Must come before the lock below: record() takes the same non-recursive mutex and would
    // deadlock under it.
    script_->record(u"load"_s, {}, {});
    std::lock_guard lock(script_->mutex_);
    if (!script_->load_ok_)
        throw TaskError(FailureKind::Other, u"fake-engine 无法使用：脚本不让它加载"_s);
}

MediaInfo FakeMediaEngine::probe(const QString &url, const MediaOptions &options)
{
    script_->record(u"probe"_s, url, options);
    const int now = ++script_->probes_;
    // Raises the maximum without a lock. A failed exchange reloads most: with now 3 and most 1, if
    // another thread stores 4 first, most becomes 4 and the loop ends.
    for (int most = script_->most_probes_;
         now > most && !script_->most_probes_.compare_exchange_weak(most, now);) { }
    const auto item = script_->item(url);
    if (item && item->probe_delay_ms > 0) {
        const auto due
            = std::chrono::steady_clock::now() + std::chrono::milliseconds(item->probe_delay_ms);
        // Sleeps in 5 ms steps, so a stop cuts a long delay short.
        while (std::chrono::steady_clock::now() < due && !options.stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Counted down ahead of the throws below, so a cancelled or failed probe does not stay counted
    // as running.
    --script_->probes_;
    // A stop wins over the scripted result, even for an unknown link or an item without a delay.
    if (options.stop.stop_requested())
        throw DownloadCancelled();
    if (!item)
        throw engine_failure(u"ERROR: Unsupported URL: "_s + url);
    if (!item->probe)
        throw engine_failure(item->failure);
    return *item->probe;
}

MediaInfo FakeMediaEngine::download(
    const QString &url, const MediaOptions &options, const ProgressCallback &progress)
{
    script_->record(u"download"_s, url, options);
    const auto item = script_->item(url);
    if (!item)
        throw engine_failure(u"ERROR: Unsupported URL: "_s + url);

    // Like the real engine: an exception from the callback ends the download.
    const auto report = [&](const ProgressReport &r) {
        try {
            if (progress)
                progress(r);
        } catch (...) {
            rethrow_as_engine_failure(std::current_exception());
        }
    };
    for (const auto &step : item->steps) {
        if (step.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
        report(step.report);
    }
    // options.stop is not looked at here: the stop has to arrive as an exception from the
    // callback. Without a callback the loop runs its 20 s and fails.
    if (item->report_until_stopped_ms > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(item->report_until_stopped_ms));
            report({ ProgressReport::State::Downloading, u"50%"_s, {}, {}, {} });
        }
        throw TaskError(FailureKind::Other, u"fake download was never stopped"_s);
    }
    if (item->stall_until_stopped) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (options.stop.stop_requested())
                throw DownloadCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw TaskError(FailureKind::Other, u"fake download was never stopped"_s);
    }
    // Reached only with both waiting modes off, since each of them ends in a throw.
    if (!item->failure.isEmpty())
        throw engine_failure(item->failure);

    MediaInfo info;
    info.title = item->title;
    info.format = item->format;
    if (!item->file_name.isEmpty()) {
        QString name = item->file_name;
        // For example, "clip{suffix}.mp4" with the suffix "_2" becomes "clip_2.mp4" in the output
        // folder.
        name.replace(u"{suffix}"_s, options.duplicate_suffix);
        info.filepath = QDir(options.output_dir).filePath(name);
        if (!item->file_bytes_from.isEmpty()) {
            QFile::copy(item->file_bytes_from, info.filepath);
        } else {
            QFile file(info.filepath);
            if (file.open(QIODevice::WriteOnly))
                file.write("fake media");
        }
    }
    // Kept in the engine because final_filename() gets only the MediaInfo, not the link, and so
    // cannot look up the item.
    final_name_throws_ = item->final_name_throws;
    return info;
}

QString FakeMediaEngine::final_filename(const MediaInfo &info)
{
    script_->record(u"final_filename"_s, {}, {});
    if (final_name_throws_)
        throw TaskError(FailureKind::Other, u"cannot name the file"_s);
    return info.filepath;
}

} // namespace zorvell
