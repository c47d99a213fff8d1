/*
 * Reads stored JSON values leniently by testing the type before each get, since nlohmann's get
 * throws on a mismatched type.
 */
#include "settings/json_value.h"

#include <cmath>
#include <limits>

namespace zorvell {

QString json_to_qstring(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return {};
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json qstring_to_json(const QString &text)
{
    return text.toStdString();
}

bool json_is_empty(const Json &value)
{
    if (value.is_null())
        return true;
    // Only the length counts, so "0" and "false" are not empty and json_truth calls them true.
    if (value.is_string())
        return value.get_ref<const std::string &>().empty();
    if (value.is_boolean())
        return !value.get<bool>();
    if (value.is_number())
        return value.get<double>() == 0.0;
    return value.empty(); // arrays and objects
}

bool json_truth(const Json &value)
{
    return !json_is_empty(value);
}

std::optional<qint64> json_to_whole(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        // An unsigned value above 9223372036854775807 does not fit in qint64 and would come out
        // negative.
        if (value.is_number_unsigned()
            && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // The bound lies below 2^63, about 9.22e18, so the cast below cannot overflow.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
            return std::nullopt;
        return qint64(d);
    }
    if (value.is_string()) {
        bool ok = false;
        // " 12 " gives 12, while "3.5" fails to parse although the number 3.5 gives 3.
        const qint64 n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

} // namespace zorvell
