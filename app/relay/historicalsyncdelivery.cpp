#include "historicalsyncdelivery.h"

#include "historicalmessage.h"
#include "chatdb/chatdbreader.h"
#include "chatdb/syncfilter.h"
#include "platform/task.h"
#include "protocol/attachmentuploader.h"
#include "protocol/envelope.h"
#include "protocol/syncmessages.h"
#include "protocol/websocketclient.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QPromise>
#include <QUuid>

#include <deque>

namespace velto {

namespace {

const QString connectionLost = QStringLiteral("Connection lost during sync");
const QString relayStopped = QStringLiteral("Relay stopped");

// An attachment whose upload gave no record is still described, from its row.
QJsonObject missingAttachmentObject(const MessageAttachment& attachment)
{
    return {{QStringLiteral("mime_type"), attachment.mimeType},
            {QStringLiteral("uti"), attachment.uti},
            {QStringLiteral("filename"), attachment.filename},
            {QStringLiteral("original_path"), attachment.filename},
            {QStringLiteral("transfer_name"), attachment.transferName},
            {QStringLiteral("total_bytes"), double(attachment.totalBytes)},
            {QStringLiteral("is_sticker"), attachment.isSticker},
            {QStringLiteral("missing"), true}};
}

OutboundHistoricalSyncProgress progressRecord(const HistoricalSyncWorker::SyncState& state)
{
    OutboundHistoricalSyncProgress progress;
    progress.requestId = state.requestId;
    progress.processed = state.processed;
    progress.total = state.totalEstimate;
    progress.currentBatch = state.totalBatches;
    progress.lastRowId = state.lastRowId;
    if (state.estimatedTotalBatches >= 1)
        progress.totalBatches = state.estimatedTotalBatches;
    else if (state.totalEstimate >= 1 && state.batchSize >= 1)
        progress.totalBatches = (state.totalEstimate + state.batchSize - 1) / state.batchSize;
    return progress;
}

// One attachment to upload, with the row of the message it belongs to.
struct UploadJob {
    qint64 rowId = 0;
    MessageAttachment attachment;
};

QCoro::Task<QJsonObject> uploadAndSerialize(QPointer<AttachmentUploader> uploader, UploadJob job)
{
    if (!uploader)
        co_return missingAttachmentObject(job.attachment);
    QList<MessageAttachment> one{job.attachment};
    const QList<ReceivedAttachment> records =
        co_await uploader->uploadAttachments(std::move(one), QStringLiteral("historical-") + QString::number(job.rowId));
    co_return records.isEmpty() ? missingAttachmentObject(job.attachment) : records.first().toJson();
}

struct UploadQueue {
    QList<UploadJob> jobs;
    qsizetype next = 0;
    QList<QPair<qint64, QJsonObject>> finished; // in completion order
};

// One of the parallel lanes: takes the next job each time its upload has finished.
QCoro::Task<> uploadLane(QPointer<AttachmentUploader> uploader, std::shared_ptr<UploadQueue> queue)
{
    while (queue->next < queue->jobs.size()) {
        const UploadJob job = queue->jobs.at(queue->next++);
        QJsonObject object = co_await uploadAndSerialize(uploader, job);
        queue->finished.append({job.rowId, std::move(object)});
    }
}

QCoro::Task<> nothingToDo()
{
    co_return;
}

} // namespace

// One historical sync from its request to its final message.
struct HistoricalSyncDelivery::Sync {
    QString requestId;
    bool batchMode = false;
    qint64 arrivalMs = 0;
    std::shared_ptr<ChatDBReader> reader;
    std::shared_ptr<HistoricalSyncWorker> worker;
    // Connections lost before the sync started; any further loss may have taken some of its frames.
    quint64 connectionLosses = 0;
    // The frame count after each page still on its way, oldest first.
    std::deque<quint64> pageFrames;
    // Why the sync ends without completing: the connection was lost, or the relay stopped.
    std::optional<QString> interruption;
    // Its final message has been sent (or given up on): nothing more goes out for it.
    bool answered = false;
    // The page being sent while the worker reads the next one.
    std::optional<QCoro::Task<>> pageInFlight;
};

struct HistoricalSyncDelivery::PageDetails {
    QHash<qint64, QList<QJsonObject>> attachments;
    QHash<qint64, QList<ReactionSummary>> reactions;
};

HistoricalSyncDelivery::HistoricalSyncDelivery(AttachmentUploader* uploader, QObject* parent)
    : QObject(parent)
    , m_uploader(uploader)
{
}

HistoricalSyncDelivery::~HistoricalSyncDelivery() = default;

void HistoricalSyncDelivery::log(LogLevel level, const QString& text)
{
    Q_EMIT logged(level, text);
}

void HistoricalSyncDelivery::setConnection(WebSocketClient* client)
{
    if (client == m_client)
        return;
    if (m_client)
        disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    m_confirmedFrames = 0;
    if (client) {
        connect(client, &WebSocketClient::framesConfirmed, this, [this](quint64 confirmed) {
            m_confirmedFrames = confirmed;
            wakeWaiters();
        });
        connect(client, &WebSocketClient::disconnected, this, [this] {
            ++m_connectionLosses;
            m_confirmedFrames = 0;
            wakeWaiters();
        });
    }
    wakeWaiters();
}

void HistoricalSyncDelivery::setAccepted(bool accepted)
{
    m_accepted = accepted;
    wakeWaiters();
}

void HistoricalSyncDelivery::stopAll()
{
    // Every sync still running ends before its next page and, while the connection is still
    // open, tells the server it did not complete.
    const QList<std::shared_ptr<Sync>> syncs = std::exchange(m_syncs, {});
    for (const std::shared_ptr<Sync>& sync : syncs) {
        sync->worker->stop();
        sync->interruption = relayStopped;
        answer(*sync, OutboundSyncFailed{OutboundSyncFailed::Sync::history, sync->requestId, relayStopped, Envelope::nowMilliseconds()}.toJson());
    }
    setConnection(nullptr);
}

QCoro::Task<> HistoricalSyncDelivery::run(HistoricalSyncWorker::SyncRequest request, bool batchMode,
                                          std::shared_ptr<ChatDBReader> reader, std::shared_ptr<SyncFilter> filter)
{
    auto sync = std::make_shared<Sync>();
    sync->requestId = request.requestId;
    sync->arrivalMs = QDateTime::currentMSecsSinceEpoch();
    sync->batchMode = batchMode;
    sync->connectionLosses = m_connectionLosses;
    sync->reader = reader;
    sync->worker = HistoricalSyncWorker::create(reader, std::move(filter));
    m_syncs.append(sync);

    const QPointer<HistoricalSyncDelivery> self(this);
    sync->worker->setOnLog([self](const QString& line) {
        if (self)
            self->log(LogLevel::info, line);
    });
    // The worker's callbacks hold the sync weakly (it holds the worker); the list keeps it
    // while it runs.
    const std::weak_ptr<Sync> weakSync = sync;
    sync->worker->setOnBatch([self, weakSync](QList<ChatMessage> page, HistoricalSyncWorker::SyncState state) {
        const std::shared_ptr<Sync> running = weakSync.lock();
        if (!self || !running)
            return nothingToDo();
        return self->takePage(running, std::move(page), std::move(state));
    });
    sync->worker->setOnComplete([self, weakSync](HistoricalSyncWorker::SyncState state) {
        const std::shared_ptr<Sync> running = weakSync.lock();
        if (!self || !running)
            return nothingToDo();
        return self->finish(running, std::move(state));
    });

    // A missing database leaves the reader closed, and the sync then finds nothing.
    if (!reader->isOpen())
        co_await reader->init();
    const std::shared_ptr<HistoricalSyncWorker> worker = sync->worker;
    const auto started = co_await worker->startSync(std::move(request));
    // A request the worker refuses (a negative date) is answered the same way as a failed sync.
    if (!started && self && !sync->answered) {
        m_syncs.removeOne(sync);
        answer(*sync, OutboundSyncFailed{OutboundSyncFailed::Sync::history, sync->requestId, started.error().description(),
                                                   Envelope::nowMilliseconds()}
                          .toJson());
    }
}

QCoro::Task<> HistoricalSyncDelivery::takePage(std::shared_ptr<Sync> sync, QList<ChatMessage> page,
                                               HistoricalSyncWorker::SyncState state)
{
    // One page is sent at a time, in order; returning while it is on its way lets the worker
    // read the next page meanwhile.
    const Guard<HistoricalSyncDelivery> guard(this);
    // The reactions are read meanwhile: a database lookup, unlike the uploads, which keep to
    // their own page so that no more of them run at once than allowed.
    QList<qint64> rowIds;
    rowIds.reserve(page.size());
    for (const ChatMessage& message : std::as_const(page))
        rowIds.append(message.rowid);
    ReactionsLookup reactions = sync->reader->getReactionsForMessages(std::move(rowIds));
    if (std::optional<QCoro::Task<>> previous = std::exchange(sync->pageInFlight, std::nullopt))
        co_await *previous;
    if (!guard.alive() || sync->interruption)
        co_return;
    sync->pageInFlight = deliverPage(sync, std::move(page), std::move(reactions), std::move(state));
}

QCoro::Task<> HistoricalSyncDelivery::deliverPage(std::shared_ptr<Sync> sync, QList<ChatMessage> page,
                                                  ReactionsLookup reactions, HistoricalSyncWorker::SyncState state)
{
    const Guard<HistoricalSyncDelivery> guard(this);
    if (!page.isEmpty()) {
        const double startedAt = Envelope::nowMilliseconds();
        QCoro::Task<PageDetails> looking = pageDetails(sync, page, std::move(reactions));
        const PageDetails details = co_await looking;
        if (!guard.alive())
            co_return;
        if (sync->batchMode)
            sendBatch(*sync, page, details, startedAt);
        else
            sendOneByOne(*sync, page, details, startedAt);
    }
    if (!guard.alive() || sync->interruption)
        co_return;
    OutboundHistoricalSyncProgress progress = progressRecord(state);
    progress.timestamp = Envelope::nowMilliseconds();
    if (!sendFrame(*sync, QString::fromUtf8(Envelope::encodeTyped(progress.toJson()))))
        co_return;

    // Back-pressure: the next pages are read while this one travels, but no more than
    // pagesOnTheirWay pages are ever sent and not yet read by the server.
    sync->pageFrames.push_back(m_client->framesSent());
    m_client->requestDeliveryConfirmation();
    if (qsizetype(sync->pageFrames.size()) >= pagesOnTheirWay) {
        const quint64 oldest = sync->pageFrames.front();
        sync->pageFrames.pop_front();
        co_await awaitDelivery(sync, oldest);
    }
}

QCoro::Task<HistoricalSyncDelivery::PageDetails>
HistoricalSyncDelivery::pageDetails(std::shared_ptr<Sync> sync, QList<ChatMessage> page, ReactionsLookup lookup)
{
    const Guard<HistoricalSyncDelivery> guard(this);
    // The attachments go up while the reactions are still being read.
    QCoro::Task<QHash<qint64, QList<QJsonObject>>> uploads = uploadAttachments(sync->reader, page);
    auto reactions = co_await lookup;
    PageDetails details;
    details.attachments = co_await uploads;
    if (!guard.alive())
        co_return details;
    // A page without its reactions is still worth sending.
    if (reactions)
        details.reactions = std::move(reactions).value();
    else
        log(LogLevel::warn, (sync->batchMode ? QStringLiteral("Failed to query historical reactions for batch: ")
                                             : QStringLiteral("Failed to query historical reactions: "))
                                + reactions.error().description());
    co_return details;
}

void HistoricalSyncDelivery::sendBatch(Sync& sync, const QList<ChatMessage>& page, const PageDetails& details,
                                       double startedAt)
{
    OutboundHistoricalMessagesBatch batch;
    batch.batchId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    batch.startRowId = page.constFirst().rowid;
    batch.endRowId = page.constLast().rowid;
    batch.requestId = sync.requestId;
    batch.timestamp = startedAt;
    const QByteArray frame = batch.encode(page.size() * 320, [&](QByteArray& out) {
        bool first = true;
        for (const ChatMessage& message : std::as_const(page)) {
            if (!std::exchange(first, false))
                out.append(',');
            appendHistoricalMessage(out, message, details.attachments.value(message.rowid),
                                    details.reactions.value(message.rowid));
        }
    });
    sendFrame(sync, QString::fromUtf8(frame));
}

void HistoricalSyncDelivery::sendOneByOne(Sync& sync, const QList<ChatMessage>& page, const PageDetails& details,
                                          double startedAt)
{
    const auto& [attachments, reactions] = details;
    for (const ChatMessage& message : std::as_const(page)) {
        QJsonObject object =
            historicalMessageObject(message, attachments.value(message.rowid), reactions.value(message.rowid));
        object.insert(QStringLiteral("type"), message.isFromMe ? QStringLiteral("HISTORICAL_MESSAGE_SENT")
                                                               : QStringLiteral("HISTORICAL_MESSAGE_RECEIVED"));
        object.insert(QStringLiteral("timestamp"), startedAt);
        if (!sendFrame(sync, QString::fromUtf8(Envelope::encodeDictionary(object))))
            break;
    }
}

QCoro::Task<QHash<qint64, QList<QJsonObject>>>
HistoricalSyncDelivery::uploadAttachments(std::shared_ptr<ChatDBReader> reader, QList<ChatMessage> page)
{
    QHash<qint64, QList<QJsonObject>> byMessage;
    if (page.isEmpty() || !reader->isOpen())
        co_return byMessage;
    const Guard<HistoricalSyncDelivery> guard(this);
    QList<qint64> rowIds;
    for (const ChatMessage& message : std::as_const(page))
        rowIds.append(message.rowid);
    const auto found = co_await reader->getAttachmentsForMessages(std::move(rowIds));
    if (!guard.alive())
        co_return byMessage;
    if (!found) {
        log(LogLevel::warn, QStringLiteral("Failed to query historical attachments: ") + found.error().description());
        co_return byMessage;
    }

    auto queue = std::make_shared<UploadQueue>();
    for (const ChatMessage& message : std::as_const(page)) {
        for (const MessageAttachment& attachment : found->value(message.rowid))
            queue->jobs.append({message.rowid, attachment});
    }
    // At most a few uploads at once: each lane takes the next job when its upload finishes.
    std::vector<QCoro::Task<>> lanes;
    for (qsizetype i = 0; i < std::min<qsizetype>(maxUploadsInFlight, queue->jobs.size()); ++i)
        lanes.push_back(uploadLane(m_uploader, queue));
    for (QCoro::Task<>& lane : lanes)
        co_await lane;
    for (const auto& [rowId, object] : std::as_const(queue->finished))
        byMessage[rowId].append(object);
    co_return byMessage;
}

bool HistoricalSyncDelivery::sendFrame(Sync& sync, const QString& text)
{
    if (sync.interruption)
        return false;
    if (m_connectionLosses == sync.connectionLosses && m_client && m_client->sendText(text).ok())
        return true;
    // A frame that cannot go, or a connection lost since the sync started (it may have taken
    // frames with it): the sync stops and says so, rather than completing with holes.
    sync.interruption = connectionLost;
    sync.worker->stop();
    return false;
}

void HistoricalSyncDelivery::wakeWaiters()
{
    for (const std::shared_ptr<QPromise<void>>& waiter : std::exchange(m_waiters, {}))
        waiter->finish();
}

QCoro::Task<> HistoricalSyncDelivery::nextChange()
{
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    QFuture<void> woken = waiter->future();
    m_waiters.push_back(std::move(waiter));
    // Also ends (cancelled) when the delivery and its waiters are destroyed.
    co_await woken;
}

QCoro::Task<> HistoricalSyncDelivery::awaitDelivery(std::shared_ptr<Sync> sync, quint64 frame)
{
    const Guard<HistoricalSyncDelivery> guard(this);
    while (guard.alive() && m_client && m_connectionLosses == sync->connectionLosses && m_confirmedFrames < frame)
        co_await nextChange();
    if (guard.alive() && m_connectionLosses != sync->connectionLosses && !sync->interruption) {
        sync->interruption = connectionLost;
        sync->worker->stop();
    }
}

QCoro::Task<> HistoricalSyncDelivery::finish(std::shared_ptr<Sync> sync, HistoricalSyncWorker::SyncState state)
{
    const Guard<HistoricalSyncDelivery> guard(this);
    if (std::optional<QCoro::Task<>> last = std::exchange(sync->pageInFlight, std::nullopt))
        co_await *last;
    if (!guard.alive() || sync->answered)
        co_return;
    const bool completed = !state.failure;
    if (completed && !sync->interruption && m_client) {
        // Complete means the server has read every page.
        const quint64 last = m_client->framesSent();
        m_client->requestDeliveryConfirmation();
        co_await awaitDelivery(sync, last);
        if (!guard.alive() || sync->answered)
            co_return;
    }

    QJsonObject outcome;
    if (sync->interruption) {
        log(LogLevel::warn, QStringLiteral("Historical sync %1 did not complete: %2")
                                .arg(sync->requestId, *sync->interruption));
        // Told on the next connection, once the relay is accepted again, so that the server
        // knows to ask again.
        while (guard.alive() && m_client && !m_accepted && !sync->answered)
            co_await nextChange();
        if (!guard.alive() || sync->answered)
            co_return;
        outcome = OutboundSyncFailed{OutboundSyncFailed::Sync::history, sync->requestId, *sync->interruption, Envelope::nowMilliseconds()}.toJson();
    } else if (!completed) {
        outcome = OutboundSyncFailed{OutboundSyncFailed::Sync::history, sync->requestId, state.failure->description(), Envelope::nowMilliseconds()}
                      .toJson();
    } else {
        OutboundHistoricalSyncComplete complete;
        complete.requestId = sync->requestId;
        complete.totalProcessed = state.processed;
        complete.totalEstimate = state.totalEstimate;
        complete.totalBatches = state.totalBatches;
        complete.durationMs = QDateTime::currentMSecsSinceEpoch() - sync->arrivalMs;
        complete.timestamp = Envelope::nowMilliseconds();
        outcome = complete.toJson();
    }
    m_syncs.removeOne(sync);
    answer(*sync, outcome);
}

void HistoricalSyncDelivery::answer(Sync& sync, const QJsonObject& outcome)
{
    sync.answered = true;
    // Not sent when the connection is gone: the server asks again.
    if (m_client)
        (void)m_client->sendTyped(outcome);
}

} // namespace velto
