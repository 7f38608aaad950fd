#pragma once

#include <QList>
#include <QString>

#include <QObject>

#include <functional>

namespace velto {

class AppState;

// Named states of the dashboard tabs for the screen gallery: each puts a real application state
// (its status service, log buffer and preferences) where the tab shows that state.
struct TabState {
    QString name; // file-name friendly, e.g. "status-connected"
    QString tab;  // "StatusTab", "LogsTab" or "SettingsTab"
    std::function<void(AppState&)> apply;
    // Afterwards, on the loaded tab's root item: the tab's own choices (a filter, a search).
    std::function<void(QObject& tabRoot)> adjust = {};
    // The tab probes the machine itself (the Settings tab's permissions): the home must hold a
    // Messages database and Messages must answer automation, as on a Mac that finished set-up.
    bool setUpMac = false;
};

QList<TabState> statusTabStates();

// A relay that registered and connected a while ago, with counters, a heartbeat and accounts.
void putConnectedRelay(AppState& app);

} // namespace velto
