#pragma once

#include "platform/result.h"
#include "common/statusvocabulary.h"
#include "protocol/websocketclient.h"
#include "relayevents.h"
#include "worktracker.h"

#include <QHash>
#include <QSet>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace velto {

class AttachmentUploader;
class HistoricalSyncDelivery;
class ProcessCancellation;
class SendResultStore;
class StateManager;
class TolkaWatcher;
class WebSocketClient;
struct QueueStatus;
struct ServerAuthResult;
namespace db {
struct Error;
}

// One send made on the server's request, remembered to recognise its database echo.
struct SentMessageTracking {
    QString messageId;
    QString recipient;
    QString body;
    double timestamp = 0; // milliseconds since 1970 when the request was handled
};

struct RelayRuntimeOptions {
    QString apiServerUrl;
    QString relayId;
    std::optional<QString> apiKey;
};

enum class RelayRuntimeError { invalidUrl };
QString description(RelayRuntimeError error);

// The relay's engine for one run: holds the server session, identifies the relay, answers the
// session messages and routes every other server message to the handler that owns it; the
// historical syncs' delivery is HistoricalSyncDelivery's. Lives on the relay thread; everything
// here is touched only there, so no locks. Reports through RelayEvents' signals.
class RelayRuntime : public RelayEvents {
    Q_OBJECT
public:
    explicit RelayRuntime(QObject* parent = nullptr);
    ~RelayRuntime() override;

    QCoro::Task<Result<void, RelayRuntimeError>> start(RelayRuntimeOptions options);
    QCoro::Task<> stop();

    // Sends a dictionary message (slashes escaped); false when it was not handed to an open
    // connection (callers that only reply may drop it silently).
    bool sendRawEvent(const QJsonObject& event);
    // Sends a typed message (relayEncoder); false when it was not handed to an open connection.
    bool sendTypedEvent(const QJsonObject& message);

    bool isRunning() const { return m_isRunning; }
    bool isIdentified() const { return m_isIdentified; }
    const QString& relayId() const { return m_relayId; }
    qint64 messagesSent() const { return m_messagesSent; }
    qint64 messagesReceived() const { return m_messagesReceived; }

    // The reconnect delays used for the server connection; tests shorten them.
    void setReconnectDelays(std::chrono::duration<double> base, std::chrono::duration<double> max);
    // How long the server may take to answer IDENTIFY, and to answer pings, before the
    // connection counts as dead and is opened again; tests shorten them.
    void setSessionTiming(std::chrono::milliseconds authResultTimeout, WebSocketLiveness liveness);
    // Where send results are kept for redelivery and repeated requests (default: the
    // configuration directory); set before start.
    void setSendResultStorePath(const QString& path);
    // How many sends requested by the server run at once; the rest wait in arrival order.
    void setMaxConcurrentSends(int sends);
    static constexpr int defaultMaxConcurrentSends = 4;
    // How long a stop waits for the work the runtime started (sends, database reads) to end.
    void setStopWaitLimit(std::chrono::milliseconds limit);
    // Pieces of work started by the runtime that have not ended yet (a stop waits for them).
    int backgroundWork() const { return m_work.running(); }
    // The live watcher's debounce and safety-check interval; tests shorten them.
    void setWatchTiming(std::chrono::milliseconds debounce, std::chrono::milliseconds safetyCheck);
    // Where the syncs read the user's batch-sync switch when they start; without one the switch
    // reads as off. The manager belongs to the main thread and outlives the runtime.
    void setPreferencesManager(class PreferencesManager* preferences);
    // The period of account detection and the quiet time after an address-book change before
    // the contacts are synced; tests shorten them.
    void setSyncTiming(std::chrono::milliseconds accountDetectionInterval,
                       std::chrono::milliseconds contactsChangeDebounce);

    // The user's contacts sync: the service's result, or a failed one at once while a sync runs.
    QCoro::Task<struct ContactSyncResult> syncContacts();

    // Whether a row of the Messages database is the echo of a send made on request; a match
    // forgets the tracked send.
    std::pair<bool, std::optional<QString>> matchSentMessage(const QString& recipient, const QString& body,
                                                             double sentAt);

    // Entry point for every server message (type from the envelope, complete bytes). Called by
    // the WebSocket client; public so that dispatch can be driven without a socket.
    void handleServerMessage(const QString& type, const QByteArray& bytes);

Q_SIGNALS:
    // The server accepted the relay on the current connection (true), or that ended (false).
    void identifiedChanged(bool identified);

private:
    using Handler = void (RelayRuntime::*)(const QString& type, const QJsonObject& message);
    static const QHash<QString, Handler>& dispatchTable();

    // ---- Session (relayruntime.cpp) ----
    void handleConnected();
    void handleDisconnected(const std::optional<QString>& reason);
    void handleAuthResult(const ServerAuthResult& result);
    void authResultOverdue();
    void setIdentified(bool identified);
    // Set-up and tear-down of the components that follow authentication.
    void afterAuthentication();
    void log(LogLevel level, const QString& text, const LogContext& context = {});
    void setStage(ConnectionStage stage, bool connected);

    void onPing(const QString& type, const QJsonObject& message);
    void onServerHeartbeat(const QString& type, const QJsonObject& message);
    void onAuthResult(const QString& type, const QJsonObject& message);
    void onValidationFailed(const QString& type, const QJsonObject& message);
    void onStatusRequest(const QString& type, const QJsonObject& message);
    void onHealthCheck(const QString& type, const QJsonObject& message);
    void onSyncFiltersUpdated(const QString& type, const QJsonObject& message);
    void onBatchAck(const QString& type, const QJsonObject& message);
    void onSyncStart(const QString& type, const QJsonObject& message);
    void onContactsSyncRequest(const QString& type, const QJsonObject& message);

    // ---- Sending on request (relayruntime_send.cpp) ----
    void initializeSending();
    QueueStatus sendQueueStatus() const;
    void onSendMessage(const QString& type, const QJsonObject& message);
    void handleSendMessage(const struct ServerSendMessage& request);
    // A send request with everything the send task needs (defined in relayruntime_send.cpp).
    struct PendingSend;
    QCoro::Task<> sendAndReport(PendingSend send);
    QCoro::Task<> runQueuedSend(PendingSend send);
    void pumpSends();
    // Hands a MESSAGE_RESULT to the server when the relay is identified; a new one is recorded
    // either way, so that it is sent after the next authentication when it could not go now.
    void deliverSendResult(const QString& messageId, const QJsonObject& result, bool isNew);
    void redeliverSendResults();
    // Answers the sends still waiting for their turn when the relay stops.
    void failQueuedSends(const QString& error);
    SendResultStore& sendResults();
    QCoro::Task<std::optional<QString>> pollForGuid(QString recipient, QString attachmentName, qint64 sinceRowId,
                                                    QString messageId);
    static class MessageAutomation* createMessageAutomation(QObject* parent);

    // ---- Syncs and triggers (relayruntime_sync.cpp) ----
    void startContactsObserver();
    void stopContactsObserver();
    void startAccountDetection();
    void performAccountDetection();
    void startAccountDetectionTimer();
    QCoro::Task<> detectAccounts(quint64 generation);
    // Stops the historical syncs, account detection and the contacts observer.
    void stopSyncWork();
    void onHistoricalSyncRequest(const QString& type, const QJsonObject& message);
    void onConversationsListRequest(const QString& type, const QJsonObject& message);
    void startConversationsSync(const QString& requestId, int batchSize, const QString& triggerLabel);
    QCoro::Task<> runConversationsSync(QString requestId, int batchSize, bool batchPath, qint64 startedAt,
                                       quint64 generation);
    void startContactsSync(const QString& triggerLabel);
    QCoro::Task<> runContactsSync(quint64 generation);
    QCoro::Task<> syncContactsAfterChange();
    class ContactsSyncService* contactsSync();
    // The reader of the syncs, created on first use; opened by openedChatDB when it is not yet.
    std::shared_ptr<class ChatDBReader> chatDB();
    QCoro::Task<std::shared_ptr<class ChatDBReader>> openedChatDB();
    bool batchSyncEnabled() const;

    // ---- The live bridge (relayruntime_watcher.cpp) ----
    void startTolkaWatcher();
    // Before anything was forwarded: takes the newest row as the read position, then starts.
    QCoro::Task<> startTolkaWatcherFromNewest(quint64 generation);
    void launchTolkaWatcher(qint64 start);
    void stopLiveWatcher();
    bool sendLiveEvent(const QJsonObject& event);
    bool reconcileSentMessage(const QJsonObject& event);
    void rowHandedOn(qint64 rowId);
    void framesConfirmed(quint64 confirmedFrames);
    void liveWatcherStopped(const QString& reason, bool readFailed);

    // Outgoing rows with a sent attachment are looked for this often, this many times.
    static constexpr std::chrono::milliseconds guidPollInterval{500};
    static constexpr int guidPollAttempts = 10;
    // Tracked sends older than this are forgotten at the next request.
    static constexpr std::chrono::milliseconds sentMessageTracking{300000};
    // A failed read restarts the watcher after a delay that grows while reads keep failing.
    static constexpr std::chrono::milliseconds watcherRestartBase{1000};
    static constexpr std::chrono::milliseconds watcherRestartMax{30000};

    // Session.
    QPointer<WebSocketClient> m_webSocket;
    bool m_isRunning = false;
    bool m_isIdentified = false;
    QString m_relayId;
    qint64 m_messagesSent = 0;
    qint64 m_messagesReceived = 0;
    std::chrono::duration<double> m_reconnectBaseDelay{2.0};
    std::chrono::duration<double> m_reconnectMaxDelay{30.0};
    std::chrono::milliseconds m_authResultTimeout{30000};
    WebSocketLiveness m_liveness;
    // Runs from IDENTIFY to AUTH_RESULT: a server that never answers is given up on.
    QTimer* m_authTimer = nullptr;
    std::unique_ptr<StateManager> m_stateManager;
    AttachmentUploader* m_attachmentUploader = nullptr;
    // Everything started by the runtime that a stop waits for, and the programs it kills.
    WorkTracker m_work;
    QPointer<ProcessCancellation> m_processCancellation;
    std::chrono::milliseconds m_stopWaitLimit{10000};

    // Sending. Created with the runtime: one attempt per message, no retry.
    class MessageAutomation* m_messageAutomation = createMessageAutomation(this);
    std::deque<std::shared_ptr<PendingSend>> m_sendQueue; // waiting for their turn, in arrival order
    int m_sendsRunning = 0;
    int m_maxConcurrentSends = defaultMaxConcurrentSends;
    // Message ids queued or being sent: a repeated request waits for the first one's result.
    QSet<QString> m_sendsInProgress;
    QString m_sendResultStorePath;
    std::unique_ptr<SendResultStore> m_sendResults;
    QHash<QString, SentMessageTracking> m_sentMessagesCache;

    // Syncs and triggers.
    HistoricalSyncDelivery* m_historicalDelivery = nullptr;
    std::shared_ptr<class ChatDBReader> m_chatDB;
    std::shared_ptr<class SyncFilter> m_syncFilter;
    class ContactsSyncService* m_contactsSync = nullptr;
    class ContactChangeObserver* m_contactsChangeObserver = nullptr;
    QTimer* m_contactsChangeDebounce = nullptr;
    QTimer* m_accountDetectionTimer = nullptr;
    QPointer<class PreferencesManager> m_preferencesManager;
    std::optional<QStringList> m_lastReportedAccounts;
    std::chrono::milliseconds m_accountDetectionInterval{300000};
    std::chrono::milliseconds m_contactsChangeDebounceDelay{5000};
    bool m_contactsSyncInFlight = false;
    bool m_conversationsSyncInFlight = false;
    // Bumped by every start of a sync (and by a stop for detection), so a task that ends late
    // does not clear the flag of a newer one.
    quint64 m_contactsSyncGeneration = 0;
    quint64 m_conversationsSyncGeneration = 0;
    quint64 m_accountDetectionGeneration = 0;

    // The live bridge.
    QPointer<TolkaWatcher> m_tolkaWatcher;
    quint64 m_watcherStartGeneration = 0; // bumped by every start and stop of the live watcher
    // Rows whose events were handed on but not yet confirmed read: (frame number, row id).
    QList<QPair<quint64, qint64>> m_unconfirmedRows;
    QTimer* m_watcherRestart = nullptr;
    std::chrono::milliseconds m_watcherRestartDelay = watcherRestartBase;
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> m_watchTiming;
};

} // namespace velto
