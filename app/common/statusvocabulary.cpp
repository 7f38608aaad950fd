/*
 * Maps ConnectionStage and LogLevel values to and from their wire strings through two constant
 * tables, searched linearly by shared template helpers. Strings are compared exactly, case
 * included, so "Idle" parses to no stage.
 */
#include "statusvocabulary.h"

#include <array>
#include <utility>

namespace velto {

namespace {
// Each enumerator needs an entry here; without one, rawValue gives an empty string and no string
// parses to it.
constexpr std::array<std::pair<ConnectionStage, const char*>, 6> stages{{
    {ConnectionStage::awaitingSetup, "awaiting-setup"},
    {ConnectionStage::idle, "idle"},
    {ConnectionStage::ready, "ready"},
    {ConnectionStage::connecting, "connecting"},
    {ConnectionStage::connected, "connected"},
    {ConnectionStage::error, "error"},
}};

constexpr std::array<std::pair<LogLevel, const char*>, 6> levels{{
    {LogLevel::info, "info"},
    {LogLevel::warn, "warn"},
    {LogLevel::error, "error"},
    {LogLevel::debug, "debug"},
    {LogLevel::trace, "trace"},
    {LogLevel::fatal, "fatal"},
}};

// Returns an empty QString when the value is not in the table.
template <typename Enum, std::size_t N>
QString rawOf(const std::array<std::pair<Enum, const char*>, N>& table, Enum value)
{
    for (const auto& [e, raw] : table)
        if (e == value)
            return QLatin1String(raw);
    return {};
}

// The first matching name wins; any unlisted or differently cased string gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> parse(const std::array<std::pair<Enum, const char*>, N>& table, const QString& raw)
{
    for (const auto& [e, name] : table)
        if (raw == QLatin1String(name))
            return e;
    return std::nullopt;
}
} // namespace

QString rawValue(ConnectionStage stage) { return rawOf(stages, stage); }
std::optional<ConnectionStage> connectionStageFromString(const QString& raw) { return parse(stages, raw); }
QString rawValue(LogLevel level) { return rawOf(levels, level); }
std::optional<LogLevel> logLevelFromString(const QString& raw) { return parse(levels, raw); }

} // namespace velto
