// The settings file and the engine settings file. The settings keep their keys in their order
// whatever the file holds, and every value reads as the window reads it; the engine's release
// source is an acceptable one or the default.
#include "engine/ytdlp_updater.h"
#include "fuzz_support.h"
#include "tasks/download_task.h"
#include "tasks/state_store.h"

using namespace zorvell;
using namespace zorvell::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = scratch_file(QStringLiteral("zorvell_state.json"), bytes_of(data, size));
    StateManager settings(path);
    settings.load();
    const Json defaults = StateManager::default_state();
    FUZZ_CHECK(settings.state.size() == defaults.size());
    auto expected = defaults.begin();
    for (const auto &[key, value] : settings.state.items()) {
        FUZZ_CHECK(key == expected.key());
        ++expected;
        json_to_qstring(value);
        json_is_empty(value);
        json_truth(value);
        json_to_whole(value);
    }
    FUZZ_CHECK(settings.state["allow_duplicate_downloads"] == true);
    state_json_text(settings.state);

    for (const Component component : { Component::YtDlp, Component::FFmpeg }) {
        const QString source = load_release_source(path, component);
        FUZZ_CHECK(
            source == default_release_source(component) || is_acceptable_release_source(source));
    }
    return 0;
}
