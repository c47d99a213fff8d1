#pragma once

#include <QString>

#include <functional>

namespace zorvell {

// The built zorvell executable (one folder above the test binaries).
QString built_program();

// Polls a condition (no event loop) until it holds or ms have passed.
bool wait_for(const std::function<bool()> &condition, int ms);

} // namespace zorvell
