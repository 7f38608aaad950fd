/*
 * Implements ChatDBReader by handing each query to a ChatDBQueries object run on the Qt thread
 * pool and awaiting the returned future. init() opens that object and publishes it into the shared
 * State under its mutex. Every query method first takes a snapshot through queries() and returns
 * its empty result when nothing is there. Otherwise it captures the shared pointer in the pool
 * task, so the object lives until the task ends. interrupt() records the request in State, so a
 * pool that init() stores later is interrupted as soon as it is stored.
 */
#include "chatdbreader.h"

#include "platform/logger.h"
#include "platform/platform.h"

#include <QCoroFuture>
#include <QDir>
#include <QtConcurrent>

#include <limits>

namespace velto {

namespace {

const Logger& log()
{
    static const Logger logger("ChatDBReader");
    return logger;
}

// Maps unsigned dates onto the signed range the queries take: anything above the qint64 maximum
// becomes that maximum, e.g. 2^64−1 → 2^63−1, so an open-ended range end never turns negative.
qint64 clampDate(quint64 date)
{
    return qint64(std::min<quint64>(date, quint64(std::numeric_limits<qint64>::max())));
}

// Starts blocking work on the thread pool; `work` holds the queries object by value, so it
// outlives the reader if need be. The future is awaited as a named variable on purpose: GCC 12
// destroys a capturing lambda twice when it is a temporary inside a co_await expression (the
// capture here is a shared_ptr, so that would free the queries object under a running query).
template <typename Work>
auto onPool(Work work)
{
    return QtConcurrent::run(std::move(work));
}

} // namespace

QString ChatDBReader::defaultPath()
{
    return QDir(Platform::homeDirectory()).filePath(QStringLiteral("Library/Messages/chat.db"));
}

ChatDBReader::ChatDBReader(QString databasePath)
    : m_path(std::move(databasePath))
{
}

ChatDBReader::~ChatDBReader() = default;

QCoro::Task<bool> ChatDBReader::init()
{
    // A copy held in the coroutine frame, so the State survives the reader being destroyed while
    // the open is awaited.
    const std::shared_ptr<State> state = m_state;
    // Only the path is captured, by value; the task never touches the reader itself.
    auto future = onPool([path = m_path] { return ChatDBQueries::open(path); });
    auto opened = co_await future;
    // Nothing is stored on failure, so the reader stays closed and queries keep returning empty
    // results; calling init() again retries the open.
    if (!opened) {
        log().error(QStringLiteral("Failed to open chat.db: ") + opened.error().description());
        co_return false;
    }
    {
        std::lock_guard lock(state->mutex);
        // Two callers may open at once; the first pool stays, so that every query (and an
        // interrupt) reaches the same one.
        if (state->queries)
            co_return true;
        // Published only under the lock, so queries() and interrupt() see either no object or the
        // finished one.
        state->queries = std::move(opened).value();
        // An interrupt() that ran before this point found no pool to stop, so it is applied here,
        // still under the lock so no interrupt can fall between storing and checking.
        if (state->interrupted)
            state->queries->pool()->interrupt();
    }
    log().info(QStringLiteral("Connected to chat.db in read-only mode"));
    // Older systems keep no record of edits or unsends: history sends those messages as they stand.
    const ChatDBColumns& columns = queries()->columns();
    QStringList missing;
    if (!columns.hasEdits())
        missing << QStringLiteral("edits");
    if (!columns.dateRetracted)
        missing << QStringLiteral("unsent messages");
    if (!missing.isEmpty())
        log().info(QStringLiteral("This Messages database keeps no record of ") + missing.join(QStringLiteral(" or "))
                   + QStringLiteral("; historical messages are sent as they stand"));
    co_return true;
}

void ChatDBReader::interrupt()
{
    // The flag is never cleared; when no pool exists yet, init() applies it once it stores one.
    std::lock_guard lock(m_state->mutex);
    m_state->interrupted = true;
    if (m_state->queries)
        m_state->queries->pool()->interrupt();
}

bool ChatDBReader::isOpen() const
{
    return queries() != nullptr;
}

std::shared_ptr<ChatDBQueries> ChatDBReader::queries() const
{
    // Callers keep the returned pointer for the whole query, so a later init() or the reader's
    // destruction never pulls the object out from under a running call.
    std::lock_guard lock(m_state->mutex);
    return m_state->queries;
}

QCoro::Task<Result<QList<ChatMessage>, db::Error>> ChatDBReader::getMessagesByDateRange(quint64 startDate,
                                                                                        quint64 endDate, int limit,
                                                                                        std::optional<qint64> startRowId)
{
    auto q = queries();
    // Not opened: an empty list, not an error.
    if (!q)
        co_return QList<ChatMessage>();
    // Dates are clamped on the calling thread and everything is captured by value, so the task
    // depends only on q.
    auto future = onPool([q, start = clampDate(startDate), end = clampDate(endDate), limit, startRowId] {
        return q->messages(start, end, std::nullopt, limit, startRowId);
    });
    co_return co_await future;
}

QCoro::Task<Result<QList<ChatMessage>, db::Error>> ChatDBReader::getMessagesByDateRangeAndChat(
    quint64 startDate, quint64 endDate, QString chatGuid, int limit, std::optional<qint64> startRowId)
{
    auto q = queries();
    if (!q)
        co_return QList<ChatMessage>();
    // The GUID is cut to its chat identifier before the task starts, e.g. "SMS;-;chat9" → "chat9".
    auto future = onPool([q, start = clampDate(startDate), end = clampDate(endDate),
                               identifier = ChatDBQueries::chatIdentifierFromGuid(chatGuid), limit, startRowId] {
        return q->messages(start, end, identifier, limit, startRowId);
    });
    co_return co_await future;
}

QCoro::Task<Result<qint64, db::Error>> ChatDBReader::estimateMessageCount(quint64 startDate, quint64 endDate,
                                                                          std::optional<QString> chatGuid)
{
    auto q = queries();
    // A closed reader counts 0 rather than failing.
    if (!q)
        co_return qint64(0);
    std::optional<QString> identifier;
    // Without a GUID the count spans every chat.
    if (chatGuid)
        identifier = ChatDBQueries::chatIdentifierFromGuid(*chatGuid);
    auto future = onPool([q, start = clampDate(startDate), end = clampDate(endDate), identifier] {
        return q->countMessages(start, end, identifier);
    });
    co_return co_await future;
}

QCoro::Task<Result<AttachmentsByMessage, db::Error>> ChatDBReader::getAttachmentsForMessages(QList<qint64> messageRowIds)
{
    auto q = queries();
    // An empty id list skips the pool altogether and yields an empty map, as does a closed reader.
    if (!q || messageRowIds.isEmpty())
        co_return AttachmentsByMessage();
    // The id list is moved into the task rather than copied.
    auto future = onPool([q, ids = std::move(messageRowIds)] { return q->attachments(ids); });
    co_return co_await future;
}

QCoro::Task<Result<ReactionsByMessage, db::Error>> ChatDBReader::getReactionsForMessages(QList<qint64> messageRowIds)
{
    auto q = queries();
    if (!q || messageRowIds.isEmpty())
        co_return ReactionsByMessage();
    auto future = onPool([q, ids = std::move(messageRowIds)] { return q->reactions(ids); });
    co_return co_await future;
}

QCoro::Task<Result<QList<ChatListEntry>, db::Error>> ChatDBReader::listAllChats()
{
    auto q = queries();
    if (!q)
        co_return QList<ChatListEntry>();
    auto future = onPool([q] { return q->chats(); });
    co_return co_await future;
}

QCoro::Task<Result<qint64, db::Error>> ChatDBReader::getLatestRowId()
{
    auto q = queries();
    // A closed reader reports row id 0.
    if (!q)
        co_return qint64(0);
    auto future = onPool([q] { return q->latestRowId(); });
    co_return co_await future;
}

QCoro::Task<Result<std::optional<QString>, db::Error>> ChatDBReader::getMostRecentSentAttachment(QString transferName,
                                                                                                 qint64 sinceRowId)
{
    auto q = queries();
    // A closed reader reports no GUID.
    if (!q)
        co_return std::optional<QString>();
    auto future = onPool([q, name = std::move(transferName), sinceRowId] {
        return q->sentAttachmentGuid(name, sinceRowId);
    });
    co_return co_await future;
}

DecoderStats ChatDBReader::stats() const
{
    auto q = queries();
    // Default-constructed stats when the database was never opened.
    return q ? q->stats() : DecoderStats{};
}

} // namespace velto
