/*
 * Turns rows read by a MessageWatcher into relay events and hands them to the owner's callbacks,
 * one row at a time. enqueue collects arriving rows in m_queue and starts a single drain
 * coroutine; drain looks up the waiting rows' chats, builds each event in handle or handleReaction
 * (uploading attachments first) and advances lastRowId only once a callback reports the event
 * handed on. After each read and each drain, checkChanges schedules a throttled RowChangeTracker
 * scan of rows up to lastRowId, and runChangeCheck turns its findings into edit, unsend and status
 * events. m_generation, bumped by stop, and Guard checks after each await make stale work return
 * early.
 */
#include "tolkawatcher.h"

#include "protocol/attachmentuploader.h"
#include "protocol/envelope.h"
#include "TolkaCore/messagestore.h"
#include "TolkaCore/messagewatcher.h"
#include "TolkaCore/rowchangetracker.h"
#include "platform/task.h"
#include "TolkaCore/tolkaerror.h"

#include <QCoroFuture>
#include <QSet>
#include <QUuid>
#include <QtConcurrent>

namespace velto {

namespace {
// Milliseconds since the epoch as a double, the number form a JSON value holds.
double milliseconds(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch());
}

// Empty text goes out as JSON null rather than an empty string.
QJsonValue textOrNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}
} // namespace

// On a failed open m_store stays null and start() refuses to run. The single-shot timer delivers
// the trailing change check that checkChanges schedules when checks come closer than
// changeCheckSpacing.
TolkaWatcher::TolkaWatcher(QObject* parent) : QObject(parent)
{
    m_changeCheckTimer.setSingleShot(true);
    connect(&m_changeCheckTimer, &QTimer::timeout, this, &TolkaWatcher::checkChanges);
    auto opened = MessageStore::open();
    if (opened)
        m_store = opened.value();
    else
        m_logger.error(QStringLiteral("Failed to open MessageStore: %1").arg(opened.error().description()));
}

// Same timer wiring as the default constructor; a null store here also makes start() log and
// return.
TolkaWatcher::TolkaWatcher(std::shared_ptr<MessageStore> store, QObject* parent)
    : QObject(parent)
    , m_store(std::move(store))
{
    m_changeCheckTimer.setSingleShot(true);
    connect(&m_changeCheckTimer, &QTimer::timeout, this, &TolkaWatcher::checkChanges);
}

TolkaWatcher::~TolkaWatcher() = default;

// The values are only read by start(), so new timing takes effect from the next start.
void TolkaWatcher::setWatchTiming(std::chrono::milliseconds minReadInterval, std::chrono::milliseconds safetyCheck)
{
    m_minReadInterval = minReadInterval;
    m_safetyCheck = safetyCheck;
}

void TolkaWatcher::start()
{
    if (m_isRunning) {
        m_logger.info(QStringLiteral("Already running"));
        return;
    }
    if (!m_store) {
        m_logger.error(QStringLiteral("Cannot start watcher: MessageStore not available"));
        return;
    }
    // Set before any watcher signal can arrive, since enqueue and checkChanges drop everything
    // while it is false.
    m_isRunning = true;
    m_logger.info(QStringLiteral("Starting message watcher via TolkaCore (linked library)"));

    MessageWatcherConfiguration configuration;
    configuration.minReadInterval = m_minReadInterval;
    configuration.batchLimit = 100;
    configuration.includeReactions = true;
    configuration.safetyCheckInterval = m_safetyCheck;
    configuration.attachmentFileHold = m_attachmentFileHold;
    auto* watcher = new MessageWatcher(m_store, configuration, this);
    // The busy hold is handed to the watcher so that its own pool and network work is waited for
    // by the owner too.
    watcher->holdWhileBusy = holdWhileBusy;
    m_watcher = watcher;
    // The tracker is built from the store's file path and the current lastRowId, and is rebuilt
    // the same way when the store is reopened.
    m_changes = std::make_shared<RowChangeTracker>(m_store->path(), lastRowId);
    connect(watcher, &MessageWatcher::messagesArrived, this, &TolkaWatcher::enqueue);
    // Every read follows a change of the database: the moment to look for changed rows too.
    connect(watcher, &MessageWatcher::pollFinished, this, &TolkaWatcher::checkChanges);
    connect(watcher, &MessageWatcher::storeReopened, this, [this] {
        if (m_watcher)
            m_changes = std::make_shared<RowChangeTracker>(m_watcher->store()->path(), lastRowId);
    });
    // A read failure stops the bridge with readFailed true, so onStopped can tell a database
    // failure from an event that could not be handed on.
    connect(watcher, &MessageWatcher::failed, this, [this](const TolkaError& error) {
        const QString text = error.description();
        m_logger.error(QStringLiteral("Message watcher stream error: %1").arg(text));
        stopWith(text, true);
    });
    // Only logged: watching goes on.
    connect(watcher, &MessageWatcher::becameUnreliable, this, [this](const QString& reason) {
        m_logger.error(QStringLiteral("File events may be missed: %1").arg(reason));
    });
    // Reading starts after lastRowId, so rows handed on in an earlier run are not read again.
    watcher->start(lastRowId);
}

void TolkaWatcher::stop()
{
    if (!m_isRunning)
        return;
    m_logger.info(QStringLiteral("Stopping message watcher..."));
    m_isRunning = false;
    // Every drain and change check of the ending run compares its generation after each await and
    // returns without handing on more rows.
    ++m_generation;
    // Rows read but not handed on are dropped; lastRowId never passed them, so the next start
    // reads them again.
    m_queue.clear();
    m_changeCheckTimer.stop();
    if (m_watcher) {
        m_watcher->stop();
        // deleteLater rather than delete, since stop can run inside the watcher's own failed
        // signal, where deleting the sender at once would destroy it mid-emission.
        m_watcher->deleteLater();
    }
}

void TolkaWatcher::stopWith(const QString& reason, bool readFailed)
{
    // Only the first stop reaches onStopped; a later failure finds m_isRunning false and is
    // silent.
    if (!m_isRunning)
        return;
    stop();
    if (onStopped)
        onStopped(reason, readFailed);
}

void TolkaWatcher::enqueue(const QList<Message>& messages)
{
    if (!m_isRunning)
        return;
    // Assigning when the queue is empty shares the incoming list instead of copying it.
    if (m_queue.isEmpty())
        m_queue = messages; // shared, not copied
    else
        m_queue.append(messages);
    // A backlog is read one batch ahead of what is handed on, not all of it into memory.
    if (m_watcher && m_queue.size() >= readAheadRows)
        m_watcher->setPaused(true);
    // The chat cache is emptied only when no drain runs, so names and members are looked up afresh
    // for each new arrival but kept within a drain.
    if (!m_draining)
        m_chats.clear();
    // At most one drain at a time: an arrival during a drain only lengthens the queue that drain
    // is working through.
    if (!m_draining)
        startTask(drain(m_generation), "live rows");
}

QCoro::Task<> TolkaWatcher::drain(quint64 generation)
{
    // The busy hold lives as long as this coroutine, so the owner's stop waits for the drain even
    // after stop() ended the run.
    const std::shared_ptr<void> busy = holdWhileBusy ? holdWhileBusy() : nullptr;
    const Guard<TolkaWatcher> guard(this);
    m_draining = true;
    while (guard.alive() && m_generation == generation && !m_queue.isEmpty()) {
        Message message = m_queue.takeFirst();
        // Resuming only at half the limit keeps the watcher from toggling its pause on every row
        // taken.
        if (m_watcher && m_watcher->isPaused() && m_queue.size() < readAheadRows / 2)
            m_watcher->setPaused(false);
        const qint64 rowID = message.rowID;
        const QString guid = message.guid;
        // A chat missing from the cache triggers one lookup that also covers the chats of every
        // row still queued.
        if (!m_chats.contains(message.chatID)) {
            co_await lookUpChats(message.chatID);
            if (!guard.alive() || m_generation != generation)
                co_return;
        }
        const bool handedOn = co_await handle(std::move(message));
        if (!guard.alive() || m_generation != generation)
            co_return; // stopped meanwhile: the row was not counted and will be read again
        // The row was not handed on: lastRowId stays at the previous row, so a restart reads this
        // row again.
        if (!handedOn) {
            stopWith(QStringLiteral("event for row %1 could not be sent").arg(rowID), false);
            break;
        }
        // lastRowId and onMessage move only after a row's event was handed on, in row order.
        lastRowId = rowID;
        if (onMessage)
            onMessage(rowID, guid);
    }
    if (guard.alive()) {
        m_draining = false;
        // Rows just forwarded may have changed since they were read.
        if (m_generation == generation && m_isRunning)
            checkChanges();
    }
}

// Example: chatID 3 with queued rows in chats 5, 5 and 7, and 5 already cached, gives wanted = {3,
// 7}. The pool task captures copies of the store pointer and the set, so it uses nothing of the
// watcher while it runs; its results are merged only if the watcher still exists.
QCoro::Task<> TolkaWatcher::lookUpChats(qint64 chatID)
{
    // The chats of every row waiting, in one trip to the pool rather than two for each chat.
    QSet<qint64> wanted{chatID};
    for (const Message& queued : std::as_const(m_queue)) {
        if (!m_chats.contains(queued.chatID))
            wanted.insert(queued.chatID);
    }
    const Guard<TolkaWatcher> guard(this);
    auto looking = QtConcurrent::run([store = m_store, wanted] {
        QHash<qint64, std::pair<ChatInfo, QStringList>> chats;
        for (const qint64 id : wanted) {
            const auto info = store->chatInfo(id);
            const auto people = store->participants(id);
            // Only a full answer is kept: a failed lookup is tried again by chatOf.
            if (info && people)
                chats.insert(id, {info.value().value_or(ChatInfo{}), people.value()});
        }
        return chats;
    });
    const QHash<qint64, std::pair<ChatInfo, QStringList>> found = co_await looking;
    if (guard.alive())
        m_chats.insert(found);
}

// A cache hit returns at once; otherwise two asynchronous store queries run. A failed part leaves
// default values in the returned pair, so the event still goes out with blank chat fields. The
// store pointer is copied so the store outlives the awaits even if the watcher goes.
QCoro::Task<std::pair<ChatInfo, QStringList>> TolkaWatcher::chatOf(qint64 chatID)
{
    if (const auto known = m_chats.constFind(chatID); known != m_chats.cend())
        co_return known.value();
    const Guard<TolkaWatcher> guard(this);
    const std::shared_ptr<MessageStore> store = m_store;
    std::pair<ChatInfo, QStringList> chat;
    const auto info = co_await store->chatInfoAsync(chatID);
    if (info && info.value())
        chat.first = *info.value();
    const auto people = co_await store->participantsAsync(chatID);
    if (people)
        chat.second = people.value();
    // Only a full answer is kept: a failed lookup is tried again for the next row.
    if (guard.alive() && info && people)
        m_chats.insert(chatID, chat);
    co_return chat;
}

void TolkaWatcher::checkChanges()
{
    // Scans run at most once per changeCheckSpacing and never two at once.
    if (!m_isRunning || !m_changes)
        return;
    if (m_checkingChanges) {
        // A request during a scan is remembered and runChangeCheck repeats the check when it
        // finishes.
        m_changesAgain = true;
        return;
    }
    if (m_changeCheckTimer.isActive())
        return; // a check is already due and will see this change too
    const qint64 spacing = changeCheckSpacing.count();
    // Example: last scan started 50 ms ago with a 200 ms spacing: the timer is set for 150 ms, and
    // its timeout calls back here, where the spacing test now passes.
    if (m_sinceChangeCheck.isValid() && m_sinceChangeCheck.elapsed() < spacing) {
        m_changeCheckTimer.start(int(spacing - m_sinceChangeCheck.elapsed()));
        return;
    }
    m_sinceChangeCheck.start();
    m_checkingChanges = true;
    m_changesAgain = false;
    startTask(runChangeCheck(m_generation), "changed rows");
}

QCoro::Task<> TolkaWatcher::runChangeCheck(quint64 generation)
{
    const std::shared_ptr<void> busy = holdWhileBusy ? holdWhileBusy() : nullptr;
    const Guard<TolkaWatcher> guard(this);
    // Copied so that a store reopen replacing m_changes during the pool work does not change the
    // tracker this scan reports and acknowledges on.
    const std::shared_ptr<RowChangeTracker> tracker = m_changes;
    // Captured at the start: rows handed on during the scan wait for the next one.
    const qint64 upTo = lastRowId; // only rows whose own event has gone
    auto checking = QtConcurrent::run([tracker, upTo] { return tracker->check(upTo); });
    auto changes = co_await checking;
    if (!guard.alive())
        co_return;
    // Cleared before the generation test so a stale scan does not block checks of a later run.
    m_checkingChanges = false;
    if (m_generation != generation || !m_isRunning)
        co_return;
    // Logged once, on the first successful scan.
    if (!m_supportLogged && changes) {
        m_supportLogged = true;
        const RowChangeSupport support = tracker->support();
        QStringList off;
        if (!support.edits)
            off << QStringLiteral("edits");
        if (!support.unsends)
            off << QStringLiteral("unsends");
        if (!support.status)
            off << QStringLiteral("delivered/read changes");
        if (!off.isEmpty()) {
            const QString text = QStringLiteral("This Messages database has no columns for %1; they are not forwarded")
                                     .arg(off.join(QStringLiteral(", ")));
            m_logger.info(text);
            if (onInfo)
                onInfo(text);
        }
    }
    if (!changes) {
        // The feed of new rows goes on; the next change of the database tries again.
        m_logger.error(QStringLiteral("Looking for changed messages failed: %1").arg(changes.error().description()));
    } else {
        for (const RowChange& change : changes.value()) {
            // Changes are acknowledged in order and the loop stops at the first not handed on, so
            // it and everything after it come back on the next scan.
            if (!onRowChanged || !onRowChanged(changeEvent(change)))
                break; // not acknowledged: offered again by the next check
            tracker->acknowledge(change);
        }
    }
    // A change reported during the scan gets a new check, still subject to the spacing.
    if (m_changesAgain)
        checkChanges();
}

// The timestamp is the moment of forwarding, while editedAt, unsentAt, deliveredAt and readAt
// carry the database's times. Status events carry no chatGuid, and an absent delivery or read time
// becomes null.
QJsonObject TolkaWatcher::changeEvent(const RowChange& change)
{
    const auto millisecondsOrNull = [](const std::optional<QDateTime>& date) {
        return date ? QJsonValue(milliseconds(*date)) : QJsonValue(QJsonValue::Null);
    };
    QJsonObject event{{QStringLiteral("timestamp"), Envelope::nowMilliseconds()}, {QStringLiteral("guid"), change.guid}};
    switch (change.kind) {
    case RowChange::Kind::edited:
        event.insert(QStringLiteral("type"), QStringLiteral("MESSAGE_EDITED"));
        event.insert(QStringLiteral("text"), textOrNull(change.text));
        event.insert(QStringLiteral("editedAt"), milliseconds(change.changedAt));
        event.insert(QStringLiteral("chatGuid"), change.chatGuid);
        break;
    case RowChange::Kind::unsent:
        event.insert(QStringLiteral("type"), QStringLiteral("MESSAGE_UNSENT"));
        event.insert(QStringLiteral("unsentAt"), milliseconds(change.changedAt));
        event.insert(QStringLiteral("chatGuid"), change.chatGuid);
        break;
    case RowChange::Kind::status:
        event.insert(QStringLiteral("type"), QStringLiteral("MESSAGE_STATUS"));
        event.insert(QStringLiteral("delivered"), change.delivered);
        event.insert(QStringLiteral("read"), change.read);
        event.insert(QStringLiteral("deliveredAt"), millisecondsOrNull(change.deliveredAt));
        event.insert(QStringLiteral("readAt"), millisecondsOrNull(change.readAt));
        break;
    }
    return event;
}

QCoro::Task<bool> TolkaWatcher::handle(Message message)
{
    // Reactions take their own path and event shape.
    if (message.isReaction)
    {
        const bool handedOn = co_await handleReaction(std::move(message));
        co_return handedOn;
    }

    const Guard<TolkaWatcher> guard(this);
    auto [chat, participants] = co_await chatOf(message.chatID);
    if (!guard.alive())
        co_return false;
    std::optional<QJsonArray> attachments;
    // Attachments are uploaded before the event is built so that it carries their results; a
    // failed upload gives no value and the row goes without an attachments field.
    if (message.attachmentsCount > 0)
        attachments = co_await uploadAttachments(message.rowID);
    if (!guard.alive())
        co_return false;

    QJsonObject event{{QStringLiteral("timestamp"), Envelope::nowMilliseconds()},
                      {QStringLiteral("guid"), message.guid},
                      {QStringLiteral("text"), textOrNull(message.text)},
                      {QStringLiteral("recipient"), chat.identifier},
                      {QStringLiteral("service"), QStringLiteral("iMessage")},
                      {QStringLiteral("sent_at"), milliseconds(message.date)}};
    if (message.isFromMe) {
        event.insert(QStringLiteral("type"), QStringLiteral("MESSAGE_SENT"));
        event.insert(QStringLiteral("is_sent"), message.isSent);
        event.insert(QStringLiteral("send_error"), message.sendError);
    } else {
        event.insert(QStringLiteral("type"), QStringLiteral("MESSAGE_RECEIVED"));
        event.insert(QStringLiteral("sender"), message.sender);
    }
    // Group fields are added only when the chat counts as a group for its participant count;
    // otherwise only recipient names the chat.
    if (chat.isGroup(participants.size())) {
        event.insert(QStringLiteral("isGroupChat"), true);
        event.insert(QStringLiteral("groupId"), chat.identifier);
        event.insert(QStringLiteral("chatGuid"), chat.guid);
        event.insert(QStringLiteral("groupDisplayName"), chat.name);
        event.insert(QStringLiteral("groupMembers"), QJsonArray::fromStringList(participants));
    }
    if (attachments && !attachments->isEmpty())
        event.insert(QStringLiteral("attachments"), *attachments);

    const auto& callback = message.isFromMe ? onSentMessage : onReceivedMessage;
    // With no callback set the event counts as not handed on, and drain stops the bridge at this
    // row.
    co_return callback ? callback(event) : false;
}

QCoro::Task<bool> TolkaWatcher::handleReaction(Message message)
{
    const Guard<TolkaWatcher> guard(this);
    const auto [chat, participants] = co_await chatOf(message.chatID);
    // A sticker tapback's image is the attachment of its own row.
    std::optional<QJsonArray> sticker;
    if (message.attachmentsCount > 0 && guard.alive())
        sticker = co_await uploadAttachments(message.rowID);
    if (!guard.alive())
        co_return false;

    // An own reaction has an empty sender; a missing reaction type gives empty name and emoji, and
    // an unknown add/remove state counts as an add.
    QJsonObject event{{QStringLiteral("type"), QStringLiteral("REACTION_EVENT")},
                      {QStringLiteral("timestamp"), Envelope::nowMilliseconds()},
                      {QStringLiteral("guid"), message.guid},
                      {QStringLiteral("sender"), message.isFromMe ? QString() : message.sender},
                      {QStringLiteral("isFromMe"), message.isFromMe},
                      {QStringLiteral("reactionType"), message.reactionType ? message.reactionType->name() : QString()},
                      {QStringLiteral("reactionEmoji"), message.reactionType ? message.reactionType->emoji() : QString()},
                      {QStringLiteral("isAdd"), message.isReactionAdd.value_or(true)},
                      {QStringLiteral("reactedToGUID"), message.reactedToGUID.value_or(QString())},
                      {QStringLiteral("sent_at"), milliseconds(message.date)},
                      {QStringLiteral("chatGuid"), chat.guid}};
    if (chat.isGroup(participants.size())) {
        event.insert(QStringLiteral("isGroupChat"), true);
        event.insert(QStringLiteral("groupId"), chat.identifier);
    }
    if (sticker && !sticker->isEmpty())
        event.insert(QStringLiteral("attachments"), *sticker);
    co_return onReactionEvent ? onReactionEvent(event) : false;
}

// No value when no uploader is set, the query fails, or the watcher or uploader goes during an
// await; an empty array when the row has no attachment records; otherwise one entry for each
// uploader result, missing files included.
QCoro::Task<std::optional<QJsonArray>> TolkaWatcher::uploadAttachments(qint64 rowId)
{
    // A QPointer so that an uploader destroyed during the store query is noticed before it is
    // used.
    const QPointer<AttachmentUploader> uploader = attachmentUploader;
    if (!uploader) {
        m_logger.error(QStringLiteral("No attachment uploader configured"));
        co_return std::nullopt;
    }
    const Guard<TolkaWatcher> guard(this);
    const auto metas = co_await m_store->attachmentsAsync(rowId);
    if (!guard.alive() || !uploader)
        co_return std::nullopt;
    if (!metas) {
        m_logger.error(QStringLiteral("Failed to query attachments for message %1: %2").arg(rowId).arg(metas.error().description()));
        co_return std::nullopt;
    }
    if (metas.value().isEmpty())
        co_return QJsonArray();

    m_logger.info(QStringLiteral("Uploading %1 attachment(s) for message %2").arg(metas.value().size()).arg(rowId));
    // One id for all files of this row.
    const QString uploadId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QList<MessageAttachment> inputs;
    for (const AttachmentMeta& meta : metas.value()) {
        MessageAttachment a;
        a.filename = meta.originalPath;
        a.transferName = meta.transferName;
        a.mimeType = meta.mimeType;
        a.uti = meta.uti;
        // A negative size from the store becomes 0 before the unsigned conversion.
        a.totalBytes = quint64(std::max<qint64>(0, meta.totalBytes));
        a.isSticker = meta.isSticker;
        inputs.append(a);
    }
    const QList<ReceivedAttachment> results = co_await uploader->uploadAttachments(inputs, uploadId);
    if (!guard.alive())
        co_return std::nullopt;
    // Files found and uploaded, as opposed to those reported missing.
    const auto uploaded = std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.missing; });
    if (uploaded > 0)
        m_logger.info(QStringLiteral("Uploaded %1/%2 attachment(s)").arg(uploaded).arg(results.size()));
    // The row was held for its files as long as allowed; what is still absent goes as missing.
    for (const ReceivedAttachment& r : results) {
        if (!r.missing)
            continue;
        const QString text = QStringLiteral("Attachment %1 of message %2 is missing; forwarded without its file")
                                 .arg(r.transferName.isEmpty() ? r.filename : r.transferName)
                                 .arg(rowId);
        m_logger.error(text);
        if (onWarning)
            onWarning(text);
    }
    QJsonArray list;
    for (const ReceivedAttachment& r : results)
        list.append(r.toJson());
    co_return list;
}

} // namespace velto
