/*
 * Maps each log level to a Theme colour name. Trace returns the caller's colour, and so does the
 * fallback after the switch, for a value outside the enum.
 */
#include "levelcolor.h"

namespace velto {

QString levelColorName(LogLevel level, const QString& traceColor)
{
    switch (level) {
    case LogLevel::info:
        return QStringLiteral("blue");
    case LogLevel::warn:
        return QStringLiteral("orange");
    case LogLevel::debug:
        return QStringLiteral("gray");
    case LogLevel::trace:
        return traceColor;
    case LogLevel::error:
    case LogLevel::fatal:
        return QStringLiteral("red");
    }
    return traceColor;
}

} // namespace velto
