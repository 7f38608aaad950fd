#include "settingstabstates.h"

namespace velto {

QList<TabState> settingsTabStates()
{
    return {
        {QStringLiteral("settings-connected"), QStringLiteral("SettingsTab"), putConnectedRelay},
    };
}

} // namespace velto
