#pragma once

#include "core/logbufferentry.h"

#include <QString>

namespace velto {

// The Theme colour name a log level is drawn in. Trace entries take `traceColor`: the Logs list
// keeps them quieter than debug, the Status tab's short list draws them like debug.
QString levelColorName(LogLevel level, const QString& traceColor);

} // namespace velto
