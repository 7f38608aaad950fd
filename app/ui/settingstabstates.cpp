/*
 * Lists the Settings tab's two gallery states; both place a connected relay first, and the second
 * then asks the tab's model to open the reset confirmation.
 */
#include "settingstabstates.h"

#include "settingstabmodel.h"

namespace velto {

QList<TabState> settingsTabStates()
{
    return {
        {QStringLiteral("settings-connected"), QStringLiteral("SettingsTab"), putConnectedRelay, {}, true},
        {QStringLiteral("settings-reset-confirm"), QStringLiteral("SettingsTab"), putConnectedRelay,
         [](QObject& tab) {
             if (auto* model = qobject_cast<SettingsTabModel*>(tab.property("model").value<QObject*>()))
                 model->requestReset();
         },
         true},
    };
}

} // namespace velto
