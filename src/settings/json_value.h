#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

namespace zorvell {

// The value both state files are made of; an object keeps its keys in the order they were set.
using Json = nlohmann::ordered_json;

// Lenient readings of a stored value: a file edited by hand or written by an older version may
// hold any type where a number or a truth value is expected.
QString json_to_qstring(const Json &value); // the value as text; strings unchanged
Json qstring_to_json(const QString &text);
bool json_is_empty(const Json &value); // null, "", 0, false, [] or {}
bool json_truth(const Json &value);
// Whole number from a number (truncated), a bool, or a text holding a whole number.
std::optional<qint64> json_to_whole(const Json &value);

} // namespace zorvell
