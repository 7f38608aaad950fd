#include "messagewatcher.h"

#include "messagestore.h"
#include "messagewatcherfiles.h"
#include "rowcompleteness.h"

#include "platform/logger.h"
#include "platform/task.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <utility>

namespace velto {

namespace {

const Logger& log()
{
    static const Logger logger("MessageWatcher");
    return logger;
}

} // namespace

// One watch, from start() to stop() or failure. Reads in flight keep theirs and deliver only
// while it is still the watcher's current one.
struct MessageWatcher::WatchState {
    std::optional<qint64> chatID;
    qint64 cursor = 0;     // the highest row id delivered, or the start point
    bool startRule = true; // the first read takes MAX(ROWID) as the start point
    bool polling = false;
    bool pollAgain = false; // a change came while a read was in flight
    bool readOn = false;    // a full read's follow-up, put off while paused
    bool lastReadFound = false; // the last read found new rows
    bool changeSinceRead = false; // a file event came after the last read started
    bool lookingAgain = false;    // the read timer runs for a look after an empty read
    QElapsedTimer sinceRead; // since the last read started
    // When each row not yet whole was first seen (monotonic ms), so that its hold has an end,
    // and the rows behind a held one run their holds at the same time.
    QHash<qint64, qint64> firstSeenIncomplete;
    qint64 heldRowID = 0;
    QList<Message> waiting; // read, not yet released: the held row and those behind it
    qint64 readCursor = 0;  // the highest row id read
    bool checking = false;  // a safety check is in flight
    // MAX(ROWID) seen by the last safety check that asked for a read, and how far reads are known
    // to have looked: a chat-restricted watch, or one whose last rows were left out as duplicate
    // link previews, has a cursor below MAX(ROWID) for good, and must not read again every check.
    qint64 safetyMark = 0;
    qint64 coveredRowID = 0;
    FileIdentity databaseFile; // the file the store reads
};

MessageWatcher::MessageWatcher(std::shared_ptr<MessageStore> store, MessageWatcherConfiguration configuration,
                               QObject* parent)
    : QObject(parent)
    , m_store(std::move(store))
    , m_configuration(configuration)
    , m_completeness(std::make_shared<RowCompleteness>(m_store->path()))
    , m_readTimer(this)
    , m_holdTimer(this)
    , m_safetyCheck(this)
{
    Q_ASSERT(m_store);
    m_readTimer.setSingleShot(true);
    m_readTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_readTimer, &QTimer::timeout, this, &MessageWatcher::onReadDue);
    m_holdTimer.setSingleShot(true);
    m_holdTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_holdTimer, &QTimer::timeout, this, &MessageWatcher::schedulePoll);
    m_safetyCheck.setSingleShot(true);
    m_safetyCheck.setInterval(m_configuration.safetyCheckInterval);
    connect(&m_safetyCheck, &QTimer::timeout, this, &MessageWatcher::onSafetyCheckDue);
}

MessageWatcher::~MessageWatcher()
{
    stop();
}

qint64 MessageWatcher::cursor() const
{
    return m_state ? m_state->cursor : 0;
}

qint64 MessageWatcher::heldRowID() const
{
    return m_state ? m_state->heldRowID : 0;
}

QStringList MessageWatcher::watchedPaths() const
{
    return m_files ? m_files->watchedPaths() : QStringList();
}

void MessageWatcher::start(std::optional<qint64> sinceRowID, std::optional<qint64> chatID)
{
    stop();
    auto state = std::make_shared<WatchState>();
    state->chatID = chatID;
    state->cursor = std::max<qint64>(0, sinceRowID.value_or(0));
    state->startRule = state->cursor == 0;
    state->databaseFile = FileIdentity::of(m_store->path());
    m_state = state;

    // Created here, on the thread start() runs on, which is where its events must arrive.
    m_files = new MessageWatcherFiles(m_store->path(), this);
    connect(m_files, &MessageWatcherFiles::changed, this, &MessageWatcher::onFilesChanged);
    connect(m_files, &MessageWatcherFiles::unreliable, this, [this](const QString& reason) {
        log().error(reason);
        Q_EMIT becameUnreliable(reason);
    });
    const QStringList problems = m_files->arm();
    log().info(QStringLiteral("Watching %1 from ROWID %2")
                   .arg(Logger::priv(m_store->path()))
                   .arg(state->startRule ? QStringLiteral("MAX(ROWID)") : QString::number(state->cursor)));
    restartSafetyCheck();

    QMetaObject::invokeMethod(
        this,
        [this, state, problems] {
            for (const QString& problem : problems) {
                if (m_state != state)
                    return;
                log().error(problem);
                Q_EMIT becameUnreliable(problem);
            }
            if (m_state == state)
                startPoll();
        },
        Qt::QueuedConnection);
}

void MessageWatcher::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    if (paused || !m_state || m_state->polling)
        return;
    // A backlog goes on at once, as after any full read; other changes keep their spacing.
    if (std::exchange(m_state->readOn, false))
        startPoll();
    else if (m_state->pollAgain)
        schedulePoll();
}

void MessageWatcher::stop()
{
    m_paused = false;
    if (!m_state)
        return;
    m_state.reset();
    m_readTimer.stop();
    m_holdTimer.stop();
    m_safetyCheck.stop();
    if (m_files) {
        m_files->disconnect(this);
        // Not deleted at once: stop() may run inside a slot connected to one of its signals.
        m_files->deleteLater();
        m_files = nullptr;
    }
    log().info(QStringLiteral("Stopped watching"));
}

void MessageWatcher::onFilesChanged()
{
    if (!m_state || m_fileEventsIgnored)
        return;
    m_state->changeSinceRead = true;
    restartSafetyCheck();
    schedulePoll();
}

void MessageWatcher::schedulePoll()
{
    if (!m_state)
        return;
    // Reads never overlap (two reads from the same cursor would deliver rows twice): a change
    // during a read is taken by one read right after it.
    if (m_state->polling || m_paused) {
        m_state->pollAgain = true;
        return;
    }
    // A read already due takes this change too; a look after an empty read gives way to the
    // change's own timing.
    if (m_readTimer.isActive() && !m_state->lookingAgain)
        return;
    m_state->lookingAgain = false;
    const qint64 spacing = m_state->lastReadFound ? m_configuration.minReadInterval.count()
                                                  : std::min(m_configuration.minReadInterval.count(),
                                                             m_configuration.minReadIntervalAfterEmpty.count());
    const qint64 elapsed = m_state->sinceRead.isValid() ? m_state->sinceRead.elapsed() : spacing;
    if (elapsed >= spacing) {
        startPoll();
        return;
    }
    m_readTimer.start(int(spacing - elapsed));
}

void MessageWatcher::onReadDue()
{
    if (!m_state)
        return;
    if (m_state->polling || m_paused) {
        m_state->pollAgain = true;
        return;
    }
    startPoll();
}

void MessageWatcher::startPoll()
{
    m_readTimer.stop();
    m_holdTimer.stop();
    m_state->lookingAgain = false;
    m_state->polling = true;
    m_state->pollAgain = false;
    m_state->readOn = false;
    m_state->sinceRead.start();
    startTask(poll(m_state), "message watcher read");
}

qsizetype MessageWatcher::releasable(const QList<Message>& rows, const QHash<qint64, RowGaps>& gaps)
{
    WatchState& state = *m_state;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 monotonic = state.sinceRead.msecsSinceReference();
    qsizetype release = rows.size();
    std::optional<qint64> nextLook;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Message& row = rows.at(i);
        const auto gap = gaps.constFind(row.rowID);
        if (gap == gaps.cend())
            continue;
        if (now - row.date.toMSecsSinceEpoch() > m_configuration.holdOnlyRecentRows.count()) {
            if (i < release)
                log().info(QStringLiteral("Row %1 is old and not whole (%2); forwarding it as it is")
                               .arg(row.rowID)
                               .arg(Logger::priv(gap->describe())));
            continue;
        }
        auto seen = state.firstSeenIncomplete.find(row.rowID);
        if (seen == state.firstSeenIncomplete.end())
            seen = state.firstSeenIncomplete.insert(row.rowID, monotonic);
        const qint64 first = seen.value();
        if (i >= release)
            continue; // behind the held row: only its hold clock is started
        const auto hold = gap->waitsForFile() ? m_configuration.attachmentFileHold : m_configuration.incompleteRowHold;
        const qint64 waited = monotonic - first;
        if (waited >= hold.count()) {
            log().error(QStringLiteral("Row %1 is still not whole after %2 ms (%3); forwarding it as it is")
                            .arg(row.rowID)
                            .arg(waited)
                            .arg(Logger::priv(gap->describe())));
            continue;
        }
        release = i;
        qint64 look = hold.count() - waited;
        if (gap->waitsForFile())
            look = std::min<qint64>(look, m_configuration.attachmentRecheckInterval.count());
        nextLook = look;
        if (state.heldRowID != row.rowID)
            log().info(QStringLiteral("Row %1 is not whole yet (%2); holding it and the rows after it")
                           .arg(row.rowID)
                           .arg(Logger::priv(gap->describe())));
        state.heldRowID = row.rowID;
    }
    if (release == rows.size())
        state.heldRowID = 0;
    if (nextLook)
        m_holdTimer.start(int(std::max<qint64>(1, *nextLook)));
    return release;
}

QCoro::Task<> MessageWatcher::poll(std::shared_ptr<WatchState> state)
{
    const std::shared_ptr<void> busy = holdWhileBusy ? holdWhileBusy() : nullptr;
    Guard<MessageWatcher> guard(this);
    const auto current = [&guard, &state, this] { return guard.alive() && m_state == state; };
    std::shared_ptr<MessageStore> store = m_store;
    const int limit = m_configuration.batchLimit;
    const bool afterChange = std::exchange(state->changeSinceRead, false);

    // A connection keeps reading the file it opened; after a replacement that is a file nobody
    // writes any more (or, worse, one paired with the new file's companions).
    const FileIdentity file = FileIdentity::of(store->path());
    if (file.exists && file != state->databaseFile) {
        log().info(QStringLiteral("The database file was replaced on disk; opening it again"));
        auto opening = QtConcurrent::run([path = store->path()] { return MessageStore::open(path); });
        auto reopened = co_await opening;
        if (!current())
            co_return;
        if (!reopened) {
            failWatch(reopened.error());
            co_return;
        }
        m_store = reopened.value();
        store = m_store;
        m_completeness = std::make_shared<RowCompleteness>(m_store->path());
        state->databaseFile = file;
        // Rows waiting from the old file are read again from the new one.
        state->waiting.clear();
        state->readCursor = state->cursor;
        state->heldRowID = 0;
        Q_EMIT storeReopened();
        if (!current())
            co_return;
    }

    if (state->startRule) {
        auto maxTask = store->maxRowIDAsync();
        auto max = co_await maxTask;
        if (!current())
            co_return;
        if (!max) {
            failWatch(max.error());
            co_return;
        }
        state->cursor = max.value();
        state->coveredRowID = max.value();
        state->startRule = false;
    }

    const qint64 mark = state->safetyMark;
    const qint64 readFrom = std::max(state->cursor, state->readCursor);
    // The new rows and then the links of everything read so far, in one trip to the pool: links
    // looked at after the rows were read cover every row read.
    std::shared_ptr<RowCompleteness> completeness = m_completeness;
    const qint64 waitingFirst = state->waiting.isEmpty() ? 0 : state->waiting.first().rowID;
    const qint64 waitingLast = state->waiting.isEmpty() ? 0 : state->waiting.last().rowID;
    auto reading = QtConcurrent::run([store, completeness, readFrom, chatID = state->chatID, limit,
                                      reactions = m_configuration.includeReactions, waitingFirst, waitingLast] {
        auto rows = store->messagesAfter(readFrom, chatID, limit, reactions);
        std::optional<Result<QHash<qint64, RowState>, TolkaError>> states;
        if (rows) {
            const qint64 first = waitingFirst > 0 ? waitingFirst : (rows->isEmpty() ? 0 : rows->first().rowID);
            const qint64 last = rows->isEmpty() ? waitingLast : rows->last().rowID;
            if (first > 0)
                states = completeness->check(first, last);
        }
        return std::make_pair(std::move(rows), std::move(states));
    });
    auto [rows, checked] = co_await reading;
    if (!current())
        co_return;
    if (!rows) {
        failWatch(rows.error());
        co_return;
    }
    QList<Message> fresh = std::move(rows).value();
    const bool full = limit > 0 && fresh.size() >= limit;
    state->lastReadFound = !fresh.isEmpty();
    for (const Message& message : fresh)
        state->readCursor = std::max(state->readCursor, message.rowID);
    // Rows read earlier and still waiting are not read again (the store would take a link
    // preview read twice for its own duplicate): they are kept, and only their links looked at.
    QList<Message> batch = std::move(state->waiting);
    state->waiting.clear();
    batch += fresh;

    // Rows not yet whole wait for the rest of their write; rows after them wait behind them.
    if (!batch.isEmpty()) {
        QHash<qint64, RowGaps> gaps;
        if (checked && *checked) {
            const QHash<qint64, RowState>& states = checked->value();
            for (Message& message : batch) {
                const auto found = states.constFind(message.rowID);
                if (found == states.cend())
                    continue;
                // The links may have come since the row was read.
                if (found->chatID != 0 && (!state->chatID || *state->chatID == found->chatID))
                    message.chatID = found->chatID;
                message.attachmentsCount = std::max(message.attachmentsCount, found->attachments);
                if (found->gaps.any())
                    gaps.insert(message.rowID, found->gaps);
            }
        } else if (checked) { // forwarding a row as it is beats stopping the feed over a check
            log().error(QStringLiteral("Checking new rows for missing parts failed: ") + checked->error().description());
        }
        const qsizetype release = releasable(batch, gaps);
        state->waiting = batch.mid(release);
        batch.resize(release);
    }
    const bool held = state->heldRowID != 0;

    for (const Message& message : batch)
        state->cursor = std::max(state->cursor, message.rowID);
    state->firstSeenIncomplete.removeIf([cursor = state->cursor](const auto& it) { return it.key() <= cursor; });
    // A read that was not cut short by the limit has seen every row the safety check saw before it.
    if (!full)
        state->coveredRowID = std::max(state->coveredRowID, mark);
    state->polling = false;

    const int delivered = int(batch.size());
    if (!batch.isEmpty()) {
        Q_EMIT messagesArrived(batch);
        if (!current())
            co_return;
    }
    Q_EMIT pollFinished(delivered);
    if (!current())
        co_return;
    // A full read means more rows are waiting: read on at once, until a read comes back short
    // (once the owner has caught up, when it paused reading).
    if (full && !held && !m_paused)
        startPoll();
    else if (full && !held)
        state->readOn = true;
    else if (state->pollAgain)
        schedulePoll();
    else if (afterChange && fresh.isEmpty() && !held && m_configuration.lookAgainAfterEmpty.count() > 0) {
        state->lookingAgain = true;
        m_readTimer.start(int(m_configuration.lookAgainAfterEmpty.count()));
    }
}

void MessageWatcher::restartSafetyCheck()
{
    if (m_configuration.safetyCheckInterval.count() > 0)
        m_safetyCheck.start();
}

void MessageWatcher::onSafetyCheckDue()
{
    if (!m_state)
        return;
    if (m_state->polling || m_state->checking || m_readTimer.isActive()) {
        restartSafetyCheck();
        return;
    }
    m_state->checking = true;
    startTask(safetyCheck(m_state), "message watcher safety check");
}

QCoro::Task<> MessageWatcher::safetyCheck(std::shared_ptr<WatchState> state)
{
    const std::shared_ptr<void> busy = holdWhileBusy ? holdWhileBusy() : nullptr;
    Guard<MessageWatcher> guard(this);
    std::shared_ptr<MessageStore> store = m_store;
    auto maxTask = store->maxRowIDAsync();
    auto max = co_await maxTask;
    if (!guard.alive() || m_state != state)
        co_return;
    state->checking = false;
    if (!max) {
        failWatch(max.error());
        co_return;
    }
    if (max.value() > std::max({state->cursor, state->readCursor, state->coveredRowID})) {
        log().info(QStringLiteral("Rows after ROWID %1 are waiting with no file event; reading them").arg(state->cursor));
        state->safetyMark = max.value();
        schedulePoll();
    }
    restartSafetyCheck();
}

void MessageWatcher::failWatch(const TolkaError& error)
{
    log().error(QStringLiteral("Reading new messages failed: ") + error.description());
    stop();
    Q_EMIT failed(error);
}

} // namespace velto
