#pragma once

#include "statustabstates.h"

namespace velto {

// The Settings tab's gallery states.
QList<TabState> settingsTabStates();

} // namespace velto
