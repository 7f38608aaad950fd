#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QTimer;

namespace velto {

class AppState;

// The relay's state in the shell's words, for the header pill and the tray menu. Follows the
// status service and the log buffer; the only timer is a single shot for the moment a
// connected relay's heartbeat turns stale.
class StatusPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by App.status")
    Q_PROPERTY(QString stage READ stage NOTIFY changed)
    Q_PROPERTY(QString stageLabel READ stageLabel NOTIFY changed)
    Q_PROPERTY(QString pillColor READ pillColor NOTIFY changed)
    Q_PROPERTY(QString pillHelp READ pillHelp NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString relayName READ relayName NOTIFY changed)
    Q_PROPERTY(QString countsLine READ countsLine NOTIFY changed)
    Q_PROPERTY(QString menuDiagnostic READ menuDiagnostic NOTIFY changed)
    Q_PROPERTY(int errorCount READ errorCount NOTIFY changed)
    Q_PROPERTY(QString errorCountText READ errorCountText NOTIFY changed)

public:
    explicit StatusPresenter(AppState* appState, QObject* parent = nullptr);

    QString stage() const;
    QString stageLabel() const;
    QString pillColor() const;
    QString pillHelp() const;
    // The status symbol, one blank, the stage label.
    QString statusLine() const;
    QString relayName() const; // empty when none
    QString countsLine() const;
    QString menuDiagnostic() const; // empty when none
    int errorCount() const { return m_errorCount; }
    QString errorCountText() const; // empty when none

Q_SIGNALS:
    void changed();

private:
    void onStateChanged();
    void onEntriesChanged();

    AppState* m_appState;
    QTimer* m_staleTimer;
    int m_errorCount = 0;
};

} // namespace velto
