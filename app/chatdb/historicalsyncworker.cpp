/*
 * Reads a date window of the chat database page by page for one request at a time. startSync first
 * estimates the size, then loops: it fetches the page after the last row id, filters it on the
 * thread pool, and awaits onBatch before moving on. It ends with onComplete. The query for the
 * next page starts before the current page is filtered and handed on. m_running is the stop signal
 * and m_busy the guard against a second start. m_currentSync mirrors the loop's SyncState after
 * each page. AllowList and filterPage are the per-page filtering helpers that run on the pool.
 */
#include "historicalsyncworker.h"

#include "chatdbreader.h"
#include "handleresolver.h"
#include "syncfilter.h"

#include "platform/logger.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QSet>
#include <QtConcurrent>

#include <cmath>

namespace velto {

namespace {

const Logger& log()
{
    static const Logger logger("HistoricalSync");
    return logger;
}

// Used only in log lines, so an absent chat guid shows as "nil" instead of an empty field.
QString orNil(const std::optional<QString>& value)
{
    return value.value_or(QStringLiteral("nil"));
}

// The request's allow-list, normalised the way the reader normalises senders, so that an entry
// written as "+1 (555) 000-1111" or with capitals in an e-mail address still matches.
struct AllowList {
    bool listEmpty = true;
    QSet<QString> contacts;

    // listEmpty follows the raw entries, not the normalised set. A list whose entries all fail to
    // normalise still admits group messages but no one-to-one message. Entries that normalise to
    // the same handle collapse into one.
    static AllowList from(const QStringList& entries)
    {
        AllowList list;
        list.listEmpty = entries.isEmpty();
        for (const QString& entry : entries) {
            if (const std::optional<QString> normalized = HandleResolver::normalize(entry))
                list.contacts.insert(*normalized);
        }
        return list;
    }

    // Group messages pass a non-empty list; others by their contact: for a message from me the
    // other party (else the address it was sent from), for a received one its sender.
    bool admits(const ChatMessage& message) const
    {
        if (message.isGroupChat.value_or(false))
            return !listEmpty;
        std::optional<QString> contact = message.chatParticipantId;
        if (!contact && message.isFromMe && message.recipient)
            contact = HandleResolver::normalize(*message.recipient);
        // An empty or absent contact never matches, so whenever an allow-list is present, a
        // received message with no resolved sender is dropped.
        return contact && !contact->isEmpty() && contacts.contains(*contact);
    }
};

struct FilteredPage {
    QList<ChatMessage> messages;
    qint64 syncFilterDropped = 0;
    qint64 allowlistDropped = 0;
};

// Runs on the pool: the patterns of the filter may take a while on long texts.
FilteredPage filterPage(QList<ChatMessage> page, std::optional<SyncFilter> filter, std::optional<AllowList> allowList)
{
    // The sync filter runs first, so a message that both rules reject counts once, under
    // syncFilterDropped. Each removeIf returns how many it removed, which gives the two counters.
    FilteredPage result;
    if (filter)
        result.syncFilterDropped = page.removeIf([&](const ChatMessage& m) { return filter->shouldWithhold(m); });
    if (allowList)
        result.allowlistDropped = page.removeIf([&](const ChatMessage& m) { return !allowList->admits(m); });
    result.messages = std::move(page);
    return result;
}

} // namespace

QString HistoricalSyncWorker::SyncError::description() const
{
    switch (m_kind) {
    case Kind::safetyCapHit:
        return QStringLiteral("Historical sync hit safety cap after %1 batches (possible truncation)").arg(m_batches);
    case Kind::alreadyRunning:
        return QStringLiteral("Sync already in progress");
    case Kind::invalidDateWindow:
        return QStringLiteral("Invalid date window");
    case Kind::queryFailed:
        return m_queryError.description();
    }
    // Reached only for a Kind value outside the enumerators.
    return QString();
}

std::optional<HistoricalSyncWorker::SyncError> HistoricalSyncWorker::SyncRequest::validate() const
{
    if (startDate < 0 || endDate < 0)
        return SyncError::invalidDateWindow();
    return std::nullopt;
}

int HistoricalSyncWorker::SyncRequest::effectiveBatchSize() const
{
    // Examples: 0 or -5 gives 250, 300 stays 300, and 5000 is clamped to 1000.
    if (batchSize <= 0)
        return defaultBatchSize;
    return std::min(batchSize, maxBatchSize);
}

std::shared_ptr<HistoricalSyncWorker> HistoricalSyncWorker::create(std::shared_ptr<ChatDBReader> chatDB,
                                                                   std::shared_ptr<const SyncFilter> syncFilter)
{
    return std::shared_ptr<HistoricalSyncWorker>(new HistoricalSyncWorker(std::move(chatDB), std::move(syncFilter)));
}

HistoricalSyncWorker::HistoricalSyncWorker(std::shared_ptr<ChatDBReader> chatDB,
                                           std::shared_ptr<const SyncFilter> syncFilter)
    : m_chatDB(std::move(chatDB))
    , m_syncFilter(std::move(syncFilter))
{
}

HistoricalSyncWorker::~HistoricalSyncWorker() = default;

void HistoricalSyncWorker::logLine(const QString& line) const
{
    if (m_onLog) {
        const LogCallback callback = m_onLog;
        callback(line);
    }
}

QCoro::Task<Result<void, HistoricalSyncWorker::SyncError>> HistoricalSyncWorker::startSync(SyncRequest request)
{
    // Refused while a sync is still inside this coroutine, even one whose running flag was
    // already cleared: two loops would share one state.
    if (m_running.load() || m_busy)
        co_return fail(SyncError::alreadyRunning());
    // Both refusals return before any flag or m_currentSync is touched, so no callback runs and a
    // running sync is left as it is.
    if (std::optional<SyncError> invalid = request.validate())
        co_return fail(*invalid);
    // Keeping the worker and the reader in locals keeps them alive across every co_await below.
    // shared_from_this needs the worker to be owned by a shared_ptr, which create() ensures.
    const std::shared_ptr<HistoricalSyncWorker> self = shared_from_this();
    const std::shared_ptr<ChatDBReader> reader = m_chatDB;
    m_running.store(true);
    m_busy = true;

    const int batchSize = request.effectiveBatchSize();
    // validate() has already refused negative dates, so the conversion to unsigned keeps both
    // values unchanged.
    const auto startDate = quint64(request.startDate);
    const auto endDate = quint64(request.endDate);
    // A missing or closed reader is not an error: each page comes back empty, the loop ends on its
    // first pass and onComplete reports zero processed.
    const bool readable = reader && reader->isOpen();

    qint64 totalEstimate = 0;
    qint64 estimatedTotalBatches = 0;
    if (readable) {
        auto counted = co_await reader->estimateMessageCount(startDate, endDate, request.chatGuid);
        // A failed estimate is only logged. The sync still runs, with both totals left at 0,
        // meaning unknown.
        if (counted) {
            totalEstimate = *counted;
            // Example: 1001 messages in pages of 250 give ⌈4.004⌉ = 5 estimated batches.
            if (totalEstimate >= 1 && batchSize >= 1)
                estimatedTotalBatches = qint64(std::ceil(double(totalEstimate) / double(batchSize)));
        } else {
            log().error(QStringLiteral("estimateMessageCount failed: ") + counted.error().description());
        }
    }

    SyncState state;
    state.requestId = request.requestId;
    state.startDate = request.startDate;
    state.endDate = request.endDate;
    state.batchSize = batchSize;
    state.chatGuid = request.chatGuid;
    state.allowedContacts = request.allowedContacts;
    state.totalEstimate = totalEstimate;
    state.estimatedTotalBatches = estimatedTotalBatches;
    state.startTime = QDateTime::currentMSecsSinceEpoch();
    // From here until the end of the sync, currentSync() reports this request.
    m_currentSync = state;

    log().info(QStringLiteral("[dovedud] Starting historical sync, estimated %1 messages (~%2 batches), batchSize=%3")
                   .arg(totalEstimate)
                   .arg(estimatedTotalBatches)
                   .arg(batchSize));
    logLine(QStringLiteral("Historical sync: estimated %1 messages (~%2 batches), batchSize=%3")
                .arg(totalEstimate)
                .arg(estimatedTotalBatches)
                .arg(batchSize));

    std::optional<AllowList> allowList;
    if (request.allowedContacts)
        allowList = AllowList::from(*request.allowedContacts);

    // Each page is asked for as soon as the row id it starts after is known, so the next page is
    // read while this one is filtered and handed on; one that is not needed is dropped unread.
    using PageTask = QCoro::Task<Result<QList<ChatMessage>, db::Error>>;
    // A chat guid narrows the query to that chat; otherwise both queries use the same window, page
    // size and starting row id.
    const auto fetch = [&](std::optional<qint64> afterRowId) -> PageTask {
        if (request.chatGuid)
            return reader->getMessagesByDateRangeAndChat(startDate, endDate, *request.chatGuid, batchSize, afterRowId);
        return reader->getMessagesByDateRange(startDate, endDate, batchSize, afterRowId);
    };
    std::optional<PageTask> nextPage;

    qint64 batch = 0;
    while (m_running.load()) {
        // Checked before each page. With a cap of 3, pages 1 to 3 are read and the fourth pass
        // stops with safetyCapHit without another query, even when the window held exactly three
        // pages.
        if (batch >= m_safetyCap) {
            log().error(QStringLiteral("Historical sync hit safety cap requestId=%1 chatGuid=%2 processed=%3 "
                                       "lastRowId=%4 batches=%5")
                            .arg(state.requestId, orNil(state.chatGuid))
                            .arg(state.processed)
                            .arg(state.lastRowId)
                            .arg(m_safetyCap));
            state.failure = SyncError::safetyCapHit(m_safetyCap);
            break;
        }
        ++batch;

        const qint64 previousLastRowId = state.lastRowId;
        // A row id of 0 means no page has been read yet, so the first query starts at the
        // beginning of the window.
        const std::optional<qint64> startRowId =
            previousLastRowId > 0 ? std::optional<qint64>(previousLastRowId) : std::nullopt;
        QList<ChatMessage> page;
        if (readable) {
            // The task started while the previous page was being handled is reused. On the first
            // pass, or when none was started, the page is queried now.
            PageTask reading = nextPage ? std::move(*nextPage) : fetch(startRowId);
            nextPage.reset();
            Result<QList<ChatMessage>, db::Error> fetched = co_await reading;
            if (!fetched) {
                log().error(QStringLiteral("Batch %1 query failed requestId=%2 chatGuid=%3 lastRowId=%4 error=%5")
                                .arg(batch)
                                .arg(state.requestId, orNil(state.chatGuid))
                                .arg(state.lastRowId)
                                .arg(fetched.error().description()));
                // The failure is kept in state and reported through onComplete rather than
                // returned, so the caller of startSync still gets success.
                state.failure = SyncError::queryFailed(fetched.error());
                break;
            }
            page = std::move(fetched).value();
        }
        // An empty page is the normal end: the previous page was the last one, or nothing matched
        // the window.
        if (page.isEmpty())
            break;

        const qint64 queried = page.size();
        const qint64 pageLastRowId = page.constLast().rowid;
        // A prefetch happens only when this page advanced and the cap allows another pass.
        // Otherwise the loop ends below and the query would be wasted.
        if (pageLastRowId > previousLastRowId && batch < m_safetyCap)
            nextPage = fetch(pageLastRowId > 0 ? std::optional<qint64>(pageLastRowId) : std::nullopt);
        // The filter as installed now; a configuration installed later applies from the next page.
        std::optional<SyncFilter> filter;
        if (m_syncFilter && m_syncFilter->isActive())
            filter = *m_syncFilter;
        FilteredPage filtered;
        if (filter || allowList) {
            // The page is moved to the pool. The allow-list is copied because every page reuses
            // it. The local filter copy gives the pool thread its own object instead of the shared
            // one.
            auto future = QtConcurrent::run(&filterPage, std::move(page), std::move(filter), allowList);
            filtered = co_await future;
        } else {
            // With neither filter, the page is handed on as read and both drop counts stay 0.
            filtered.messages = std::move(page);
        }
        const qint64 sending = filtered.messages.size();

        log().info(QStringLiteral("[dovedud] Batch %1: queried=%2 syncFilterDropped=%3 allowlistDropped=%4 sending=%5")
                       .arg(batch)
                       .arg(queried)
                       .arg(filtered.syncFilterDropped)
                       .arg(filtered.allowlistDropped)
                       .arg(sending));

        // processed counts what was handed on after filtering. lastRowId is the end of the
        // unfiltered page, so dropped rows are never read again.
        state.processed += sending;
        state.lastRowId = pageLastRowId;
        state.totalBatches = batch;
        m_currentSync = state;

        if (m_onBatch) {
            const BatchCallback callback = m_onBatch;
            co_await callback(std::move(filtered.messages), state);
        }

        log().info(QStringLiteral("[dovedud] Batch %1 complete: sent=%2/%3 cumulative=%4")
                       .arg(batch)
                       .arg(sending)
                       .arg(queried)
                       .arg(state.processed));

        // Stops when the reader returned no higher row id, which would otherwise repeat the same
        // page forever, or when stop() was called during the page or its callback.
        if (state.lastRowId <= previousLastRowId || !m_running.load())
            break;
    }

    // Stored again so that currentSync() also shows the failure set on the cap and query-error
    // paths, which break before the per-page update.
    m_currentSync = state;
    if (m_onComplete) {
        const CompleteCallback callback = m_onComplete;
        co_await callback(state);
    }
    // The running flag is cleared only after onComplete has returned, and m_busy last, so a new
    // sync cannot start while this one is still completing.
    m_running.store(false);
    m_currentSync.reset();
    m_busy = false;
    co_return {};
}

} // namespace velto
