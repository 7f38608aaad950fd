#pragma once

#include "statustabstates.h"

namespace velto {

// The Logs tab's gallery states.
QList<TabState> logsTabStates();

// Fills the log buffer to its limit with a realistic mix of levels, sources and contexts.
void fillLogBuffer(AppState& app);

} // namespace velto
