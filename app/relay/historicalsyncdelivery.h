#pragma once

#include "chatdb/historicalsyncworker.h"
#include "common/statusvocabulary.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <vector>

template <typename T>
class QPromise;

namespace velto {

class AttachmentUploader;
class ChatDBReader;
class SyncFilter;
class WebSocketClient;
struct ChatMessage;

// Carries historical syncs to the server: each page a worker reads is completed with its
// attachments and reactions and sent (one batch frame, or one frame a message) while the worker
// reads the next; at most a few pages travel unconfirmed; a sync ends with one final message,
// complete only once the server has read every page. A connection lost mid-sync may have taken
// frames with it, so such a sync fails instead ("Connection lost during sync"), told once the
// relay is accepted again. Lives on the relay thread, owned by the runtime.
class HistoricalSyncDelivery : public QObject {
    Q_OBJECT
public:
    // Pages sent and not yet read by the server, at most: enough to keep a distant server busy
    // while the next page is read, few enough that a slow one holds the reading back.
    static constexpr qsizetype pagesOnTheirWay = 4;
    // Uploads of one page's attachments running at once, at most.
    static constexpr qsizetype maxUploadsInFlight = 5;

    explicit HistoricalSyncDelivery(AttachmentUploader* uploader, QObject* parent = nullptr);
    ~HistoricalSyncDelivery() override;

    // The connection the syncs' frames go over, set when the relay starts. A different client
    // counts its frames afresh; its losses end the syncs that were running.
    void setConnection(WebSocketClient* client);
    // Whether the server has accepted the relay on the current connection: a sync cut short
    // waits for it before saying so.
    void setAccepted(bool accepted);

    // Runs one sync from its request to its final message: opens the reader when it is not
    // open yet, starts a worker on it and delivers its pages. A request the worker refuses is
    // answered as a failed sync.
    QCoro::Task<> run(HistoricalSyncWorker::SyncRequest request, bool batchMode, std::shared_ptr<ChatDBReader> reader,
                      std::shared_ptr<SyncFilter> filter);
    // Ends every running sync before its next page and tells the server it did not complete
    // ("Relay stopped"); then lets go of the connection.
    void stopAll();
    // Syncs started and not yet answered.
    qsizetype running() const { return m_syncs.size(); }

Q_SIGNALS:
    void logged(LogLevel level, const QString& text);

private:
    struct Sync;
    // A page's uploaded attachments and its reactions, by message row id.
    struct PageDetails;
    using ReactionsLookup = QCoro::Task<Result<QHash<qint64, QList<struct ReactionSummary>>, db::Error>>;

    void log(LogLevel level, const QString& text);
    // Takes a page from the worker: starts looking up its reactions, waits for the page before it
    // to be sent, then sends this one (deliverPage) while the worker reads the next.
    QCoro::Task<> takePage(std::shared_ptr<Sync> sync, QList<ChatMessage> page, HistoricalSyncWorker::SyncState state);
    QCoro::Task<> deliverPage(std::shared_ptr<Sync> sync, QList<ChatMessage> page, ReactionsLookup reactions,
                              HistoricalSyncWorker::SyncState state);
    QCoro::Task<PageDetails> pageDetails(std::shared_ptr<Sync> sync, QList<ChatMessage> page, ReactionsLookup lookup);
    // Attachment objects by message row id, in upload completion order.
    QCoro::Task<QHash<qint64, QList<QJsonObject>>> uploadAttachments(std::shared_ptr<ChatDBReader> reader,
                                                                      QList<ChatMessage> page);
    void sendBatch(Sync& sync, const QList<ChatMessage>& page, const PageDetails& details, double startedAt);
    void sendOneByOne(Sync& sync, const QList<ChatMessage>& page, const PageDetails& details, double startedAt);
    bool sendFrame(Sync& sync, const QString& text);
    // Sends the sync's final message: its completion, or why it failed.
    QCoro::Task<> finish(std::shared_ptr<Sync> sync, HistoricalSyncWorker::SyncState state);
    void answer(Sync& sync, const QJsonObject& outcome);
    // Waits until the server has read the sync's frames up to `frame` (or the connection is gone).
    QCoro::Task<> awaitDelivery(std::shared_ptr<Sync> sync, quint64 frame);
    // Resumes at the next confirmation, loss, acceptance or stop.
    QCoro::Task<> nextChange();
    void wakeWaiters();

    QPointer<AttachmentUploader> m_uploader;
    QPointer<WebSocketClient> m_client;
    bool m_accepted = false;
    // The frames the server has confirmed on the current client, and the connections lost so far.
    quint64 m_confirmedFrames = 0;
    quint64 m_connectionLosses = 0;
    QList<std::shared_ptr<Sync>> m_syncs;
    std::vector<std::shared_ptr<QPromise<void>>> m_waiters;
};

} // namespace velto
