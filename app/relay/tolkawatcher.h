#pragma once

#include "platform/logger.h"
#include "TolkaCore/chat.h"
#include "TolkaCore/message.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QHash>
#include <QElapsedTimer>
#include <QQueue>
#include <QTimer>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace velto {

class AttachmentUploader;
class MessageStore;
class MessageWatcher;
class RowChangeTracker;
struct RowChange;
class TolkaError;

// The live bridge: follows new rows of the Messages database and turns each into a relay event
// (MESSAGE_RECEIVED, MESSAGE_SENT, REACTION_EVENT), uploading attachments first. Rows are
// handled strictly one after another in row-id order. On each change of the database it also
// looks for edits, unsends and delivered/read changes of recent rows already forwarded
// (MESSAGE_EDITED, MESSAGE_UNSENT, MESSAGE_STATUS). Lives on the relay thread.
//
// Nothing is lost: an event callback reports whether the event was handed to an open connection,
// and only then does the row count as handled (onMessage). When an event cannot be handed on,
// the watcher stops where it is, so the next start resumes from the saved read position.
class TolkaWatcher : public QObject {
    Q_OBJECT
public:
    // Opens the Messages database at its default path; without it start() logs and does nothing.
    explicit TolkaWatcher(QObject* parent = nullptr);
    TolkaWatcher(std::shared_ptr<MessageStore> store, QObject* parent = nullptr);
    ~TolkaWatcher() override;

    // The row id to start after; then the row id of the last row handed on.
    qint64 lastRowId = 0;
    QPointer<AttachmentUploader> attachmentUploader;

    // Each returns true when the event was handed to an open connection.
    std::function<bool(const QJsonObject& event)> onSentMessage;
    std::function<bool(const QJsonObject& event)> onReceivedMessage;
    std::function<bool(const QJsonObject& event)> onReactionEvent;
    // MESSAGE_EDITED, MESSAGE_UNSENT and MESSAGE_STATUS; a change not handed on is offered again.
    std::function<bool(const QJsonObject& event)> onRowChanged;
    // A row whose event was handed on.
    std::function<void(qint64 rowId, const QString& guid)> onMessage;
    // The watcher stopped by itself: a read of the database failed (`readFailed`), or an event
    // could not be handed on.
    std::function<void(const QString& reason, bool readFailed)> onStopped;
    // Log lines for the runtime's log (the bridge also writes its own system-log lines).
    std::function<void(const QString& text)> onInfo;
    std::function<void(const QString& text)> onWarning;
    // Held by every step that awaits the thread pool or the network (this bridge's and its
    // watcher's) until it ends, also after stop(): the owner's stop waits for them.
    std::function<std::shared_ptr<void>()> holdWhileBusy;

    void start();
    void stop();
    bool isRunning() const { return m_isRunning; }
    bool hasStore() const { return m_store != nullptr; }

    // The watcher's timing, changed by tests: the least time between two reads under a burst, and
    // the safety check.
    void setWatchTiming(std::chrono::milliseconds minReadInterval, std::chrono::milliseconds safetyCheck);
    // How long an incoming attachment's file is waited for (tests shorten it).
    void setAttachmentFileHold(std::chrono::milliseconds hold) { m_attachmentFileHold = hold; }

private:
    void enqueue(const QList<Message>& messages);
    void stopWith(const QString& reason, bool readFailed);
    QCoro::Task<> drain(quint64 generation);
    // False when the event could not be handed on.
    QCoro::Task<bool> handle(Message message);
    QCoro::Task<bool> handleReaction(Message message);
    QCoro::Task<std::optional<QJsonArray>> uploadAttachments(qint64 rowId);
    // The chats of `chatID` and of the rows waiting that are not known yet.
    QCoro::Task<> lookUpChats(qint64 chatID);
    // The chat and its participants, looked up once per arrival of rows.
    QCoro::Task<std::pair<ChatInfo, QStringList>> chatOf(qint64 chatID);
    void checkChanges();
    QCoro::Task<> runChangeCheck(quint64 generation);
    static QJsonObject changeEvent(const RowChange& change);

    const Logger m_logger{"TolkaWatcher"};
    std::shared_ptr<MessageStore> m_store;
    QPointer<MessageWatcher> m_watcher;
    QList<Message> m_queue;
    // Rows read and not yet handed on beyond which the watcher stops reading ahead (a few
    // reads); it reads on once half of them are handed on.
    static constexpr qsizetype readAheadRows = 400;
    bool m_isRunning = false;
    bool m_draining = false;
    quint64 m_generation = 0; // bumped by stop(), so work of an earlier run ends quietly
    std::chrono::milliseconds m_minReadInterval{20};
    std::chrono::milliseconds m_safetyCheck{5000};
    std::chrono::milliseconds m_attachmentFileHold{60000};
    std::shared_ptr<RowChangeTracker> m_changes;
    // Looking for changed rows scans the recent window; under a burst of writes it runs at most
    // this often (the last change of a burst is still looked at, by a trailing check).
    static constexpr std::chrono::milliseconds changeCheckSpacing{200};
    QTimer m_changeCheckTimer;
    QElapsedTimer m_sinceChangeCheck;
    bool m_checkingChanges = false;
    bool m_changesAgain = false;
    bool m_supportLogged = false;
    QHash<qint64, std::pair<ChatInfo, QStringList>> m_chats; // cleared with each arrival
};

} // namespace velto
