// The runtime's syncs on request (history, conversation list, contacts) and the contacts and
// account triggers.
#include "relayruntime.h"

#include "historicalsyncdelivery.h"
#include "contacts/accountdetectorservice.h"
#include "chatdb/chatdbreader.h"
#include "platform/contactchangeobserver.h"
#include "contacts/contactssyncservice.h"
#include "platform/contactstore.h"
#include "protocol/envelope.h"
#include "chatdb/historicalsyncworker.h"
#include "common/preferencesmanager.h"
#include "chatdb/syncfilter.h"
#include "protocol/syncmessages.h"
#include "platform/task.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSet>
#include <QTimer>

#include <limits>

namespace velto {

namespace {

using namespace std::chrono_literals;

constexpr int defaultConversationsBatchSize = 50;

int clampToInt(qint64 value)
{
    return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

HistoricalSyncWorker::SyncRequest workerRequest(const ServerHistoricalSyncRequest& request)
{
    HistoricalSyncWorker::SyncRequest worker;
    worker.requestId = request.requestId;
    worker.startDate = request.startDate;
    worker.endDate = request.endDate;
    worker.batchSize = request.batchSize ? clampToInt(*request.batchSize) : HistoricalSyncWorker::defaultBatchSize;
    worker.chatGuid = request.chatGuid;
    worker.allowedContacts = request.allowedContacts;
    return worker;
}

OutboundConversation conversationRecord(const ChatListEntry& chat)
{
    return {chat.chatId,           chat.identifier,   chat.guid,    chat.name,     chat.service,
            chat.lastMessageAt,    chat.lastMessageBody, chat.participants, chat.isGroup, chat.chatStyle};
}

// Holds a piece of the runtime's work open until the task has ended.
QCoro::Task<> holdWhile(QCoro::Task<> task, WorkTracker::Token working)
{
    Q_UNUSED(working)
    co_await std::move(task);
}

} // namespace

// ---- Settings ----

void RelayRuntime::setPreferencesManager(PreferencesManager* preferences)
{
    m_preferencesManager = preferences;
}

void RelayRuntime::setSyncTiming(std::chrono::milliseconds accountDetectionInterval,
                                 std::chrono::milliseconds contactsChangeDebounce)
{
    m_accountDetectionInterval = accountDetectionInterval;
    m_contactsChangeDebounceDelay = contactsChangeDebounce;
}

bool RelayRuntime::batchSyncEnabled() const
{
    const PreferencesManager* preferences = m_preferencesManager.data();
    return preferences && preferences->current().batchSyncEnabled;
}

std::shared_ptr<ChatDBReader> RelayRuntime::chatDB()
{
    if (!m_chatDB)
        m_chatDB = std::make_shared<ChatDBReader>();
    return m_chatDB;
}

QCoro::Task<std::shared_ptr<ChatDBReader>> RelayRuntime::openedChatDB()
{
    const WorkTracker::Token opening = m_work.hold();
    const std::shared_ptr<ChatDBReader> reader = chatDB();
    if (!reader->isOpen())
        co_await reader->init();
    co_return reader;
}

void RelayRuntime::stopSyncWork()
{
    m_historicalDelivery->stopAll();
    ++m_accountDetectionGeneration;
    if (m_accountDetectionTimer)
        m_accountDetectionTimer->stop();
    stopContactsObserver();
}

// ---- Historical sync ----

void RelayRuntime::onHistoricalSyncRequest(const QString&, const QJsonObject& message)
{
    const std::optional<ServerHistoricalSyncRequest> decoded = ServerHistoricalSyncRequest::decode(message);
    if (!decoded) {
        log(LogLevel::error, QStringLiteral("Failed to decode HISTORICAL_SYNC_REQUEST"));
        return;
    }
    HistoricalSyncWorker::SyncRequest request = workerRequest(*decoded);
    if (!m_syncFilter)
        m_syncFilter = std::make_shared<SyncFilter>();
    const bool batchMode = batchSyncEnabled();
    log(LogLevel::info, QStringLiteral("Historical sync starting (mode=%1, batchSize=%2, requestId=%3)")
                            .arg(batchMode ? QStringLiteral("batch") : QStringLiteral("individual"))
                            .arg(request.effectiveBatchSize())
                            .arg(request.requestId));
    startTask(holdWhile(m_historicalDelivery->run(std::move(request), batchMode, chatDB(), m_syncFilter), m_work.hold()),
              "historical sync");
}

// ---- Conversation list ----

void RelayRuntime::onConversationsListRequest(const QString&, const QJsonObject& message)
{
    const std::optional<ServerConversationsListRequest> request = ServerConversationsListRequest::decode(message);
    if (!request) {
        log(LogLevel::error, QStringLiteral("Failed to decode CONVERSATIONS_LIST_REQUEST"));
        return;
    }
    startConversationsSync(request->requestId,
                           clampToInt(request->batchSize.value_or(defaultConversationsBatchSize)),
                           QStringLiteral("CONVERSATIONS_LIST_REQUEST"));
}

void RelayRuntime::startConversationsSync(const QString& requestId, int batchSize, const QString& triggerLabel)
{
    if (m_conversationsSyncInFlight) {
        log(LogLevel::debug, QStringLiteral("Ignoring duplicate conversation list trigger: ") + triggerLabel);
        return;
    }
    // A size of 0 or below cannot split the list.
    if (batchSize <= 0)
        batchSize = defaultConversationsBatchSize;
    m_conversationsSyncInFlight = true;
    const quint64 generation = ++m_conversationsSyncGeneration;
    const bool batchPath = batchSyncEnabled();
    const qint64 startedAt = QDateTime::currentMSecsSinceEpoch();
    log(LogLevel::info, QStringLiteral("Starting conversation list sync (trigger=%1, batchSize=%2, mode=%3)")
                            .arg(triggerLabel)
                            .arg(batchSize)
                            .arg(batchPath ? QStringLiteral("batch") : QStringLiteral("legacy")));
    startTask(runConversationsSync(requestId, batchSize, batchPath, startedAt, generation), "conversation list sync");
}

QCoro::Task<> RelayRuntime::runConversationsSync(QString requestId, int batchSize, bool batchPath, qint64 startedAt,
                                                 quint64 generation)
{
    const Guard<RelayRuntime> guard(this);
    const WorkTracker::Token working = m_work.hold();
    const std::shared_ptr<ChatDBReader> reader = co_await openedChatDB();
    if (!guard.alive())
        co_return;
    // Without a database the list is empty.
    Result<QList<ChatListEntry>, db::Error> chats = QList<ChatListEntry>();
    if (reader->isOpen())
        chats = co_await reader->listAllChats();
    if (!guard.alive())
        co_return;
    const auto finished = [this, generation] {
        if (generation == m_conversationsSyncGeneration)
            m_conversationsSyncInFlight = false;
    };

    if (!chats) {
        const QString error = chats.error().description();
        const auto sync = batchPath ? OutboundSyncFailed::Sync::conversationsListBatch
                                    : OutboundSyncFailed::Sync::conversationsList;
        sendTypedEvent(OutboundSyncFailed{sync, requestId, error, Envelope::nowMilliseconds()}.toJson());
        log(LogLevel::error, QStringLiteral("Conversation list sync failed: ") + error);
        finished();
        co_return;
    }

    const qsizetype totalChats = chats->size();
    const qsizetype totalBatches = (totalChats + batchSize - 1) / batchSize;
    // An empty list completes on the legacy message whichever path was chosen.
    const bool experimental = batchPath && totalChats > 0;
    const QString path = experimental ? QStringLiteral("experimental") : QStringLiteral("legacy");
    for (qsizetype batch = 1; batch <= totalBatches; ++batch) {
        QJsonArray objects;
        const qsizetype first = (batch - 1) * batchSize;
        const qsizetype end = std::min(totalChats, first + batchSize);
        for (qsizetype i = first; i < end; ++i)
            objects.append(conversationRecord(chats->at(i)).toJson());
        log(LogLevel::debug, QStringLiteral("Sending conversation list batch %1/%2 via %3 path (%4 chats)")
                                 .arg(batch)
                                 .arg(totalBatches)
                                 .arg(path)
                                 .arg(end - first));
        sendTypedEvent(
            OutboundConversationsListPage{experimental, requestId, batch, totalBatches, objects, Envelope::nowMilliseconds()}
                .toJson());
    }

    const auto durationMs = [startedAt] { return QDateTime::currentMSecsSinceEpoch() - startedAt; };
    if (totalChats == 0) {
        sendTypedEvent(
            OutboundConversationsListComplete{false, requestId, 0, 0, durationMs(), Envelope::nowMilliseconds()}.toJson());
        log(LogLevel::info, QStringLiteral("Conversation list sync complete: 0 chats"));
        finished();
        co_return;
    }
    const qint64 duration = durationMs();
    log(LogLevel::info, QStringLiteral("Conversation list sync sending %1 completion frame: chats=%2, batches=%3, durationMs=%4")
                            .arg(path)
                            .arg(totalChats)
                            .arg(totalBatches)
                            .arg(duration));
    sendTypedEvent(OutboundConversationsListComplete{experimental, requestId, totalChats, totalBatches, duration,
                                                     Envelope::nowMilliseconds()}
                       .toJson());
    log(LogLevel::info, QStringLiteral("Conversation list sync complete: %1 chats in %2 batches")
                            .arg(totalChats)
                            .arg(totalBatches));
    finished();
}

// ---- Contacts ----

ContactsSyncService* RelayRuntime::contactsSync()
{
    if (!m_contactsSync) {
        m_contactsSync = new ContactsSyncService(this);
        const QPointer<RelayRuntime> self(this);
        m_contactsSync->sendMessage = [self](const QJsonObject& event) {
            if (self)
                self->sendRawEvent(event);
        };
    }
    return m_contactsSync;
}

void RelayRuntime::startContactsSync(const QString& triggerLabel)
{
    if (m_contactsSyncInFlight) {
        log(LogLevel::debug, QStringLiteral("Ignoring duplicate contacts sync trigger: ") + triggerLabel);
        return;
    }
    m_contactsSyncInFlight = true;
    log(LogLevel::info, QStringLiteral("Starting contacts sync (trigger=") + triggerLabel + QLatin1Char(')'));
    startTask(runContactsSync(++m_contactsSyncGeneration), "contacts sync");
}

QCoro::Task<> RelayRuntime::runContactsSync(quint64 generation)
{
    const Guard<RelayRuntime> guard(this);
    const ContactSyncResult result = co_await contactsSync()->startSync();
    if (!guard.alive())
        co_return;
    log(result.success ? LogLevel::info : LogLevel::error, QStringLiteral("Contacts sync: ") + result.message);
    if (generation == m_contactsSyncGeneration)
        m_contactsSyncInFlight = false;
}

QCoro::Task<ContactSyncResult> RelayRuntime::syncContacts()
{
    if (m_contactsSyncInFlight)
        co_return ContactSyncResult{false, QStringLiteral("Contacts sync already running")};
    m_contactsSyncInFlight = true;
    const quint64 generation = ++m_contactsSyncGeneration;
    const Guard<RelayRuntime> guard(this);
    ContactSyncResult result = co_await contactsSync()->startSync();
    if (guard.alive() && generation == m_contactsSyncGeneration)
        m_contactsSyncInFlight = false;
    co_return result;
}

QCoro::Task<> RelayRuntime::syncContactsAfterChange()
{
    (void)co_await syncContacts();
}

void RelayRuntime::startContactsObserver()
{
    if (m_contactsChangeObserver)
        return;
    if (!m_contactsChangeDebounce) {
        m_contactsChangeDebounce = new QTimer(this);
        m_contactsChangeDebounce->setSingleShot(true);
        connect(m_contactsChangeDebounce, &QTimer::timeout, this, [this] {
            log(LogLevel::info, QStringLiteral("macOS Contacts changed — syncing"));
            startTask(syncContactsAfterChange(), "contacts sync after a change");
        });
    }
    auto* observer = new ContactChangeObserver(ContactStore::defaultDirectory(), this);
    // A burst of changes leads to one sync, once the address book has been quiet for a while.
    connect(observer, &ContactChangeObserver::contactStoreDidChange, this,
            [this] { m_contactsChangeDebounce->start(m_contactsChangeDebounceDelay); });
    m_contactsChangeObserver = observer;
    if (!observer->start()) {
        log(LogLevel::warn, QStringLiteral("Contacts changes cannot be watched in ") + observer->directory());
        return;
    }
    log(LogLevel::info, QStringLiteral("Registered Contacts change observer"));
}

void RelayRuntime::stopContactsObserver()
{
    if (m_contactsChangeDebounce)
        m_contactsChangeDebounce->stop();
    if (ContactChangeObserver* observer = std::exchange(m_contactsChangeObserver, nullptr)) {
        observer->stop();
        observer->deleteLater();
    }
}

// ---- Accounts ----

void RelayRuntime::startAccountDetection()
{
    performAccountDetection();
    startAccountDetectionTimer();
}

void RelayRuntime::performAccountDetection()
{
    startTask(detectAccounts(m_accountDetectionGeneration), "account detection");
}

void RelayRuntime::startAccountDetectionTimer()
{
    if (!m_accountDetectionTimer) {
        m_accountDetectionTimer = new QTimer(this);
        connect(m_accountDetectionTimer, &QTimer::timeout, this, &RelayRuntime::performAccountDetection);
    }
    m_accountDetectionTimer->stop();
    log(LogLevel::info, QStringLiteral("Account detection will run every %1s")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(m_accountDetectionInterval).count()));
    m_accountDetectionTimer->start(m_accountDetectionInterval);
}

QCoro::Task<> RelayRuntime::detectAccounts(quint64 generation)
{
    const Guard<RelayRuntime> guard(this);
    const WorkTracker::Token working = m_work.hold();
    log(LogLevel::info, QStringLiteral("Starting account detection..."));
    // A stop kills the shell, so the detection ends with it instead of waiting out its limit.
    const auto detected = co_await AccountDetectorService::detectAccounts(m_processCancellation);
    // A stop cancels the detections still running.
    if (!guard.alive() || generation != m_accountDetectionGeneration)
        co_return;
    if (!detected) {
        log(LogLevel::error, QStringLiteral("Account detection failed: ") + detected.error().description());
        co_return;
    }
    QStringList values;
    for (const ManualAccount& account : *detected)
        values.append(account.value);
    if (values.isEmpty()) {
        log(LogLevel::info, QStringLiteral("No accounts detected. Relay may not have sent messages yet."));
        co_return;
    }
    if (m_lastReportedAccounts
        && QSet<QString>(m_lastReportedAccounts->begin(), m_lastReportedAccounts->end())
               == QSet<QString>(values.begin(), values.end())) {
        log(LogLevel::debug, QStringLiteral("Accounts unchanged, skipping report"));
        co_return;
    }

    const double now = Envelope::nowMilliseconds();
    const bool sent = m_isIdentified && sendTypedEvent(OutboundAccountsDetected{values, now, now}.toJson());
    Q_EMIT accountsDetected(values);
    if (!sent) {
        // Not remembered as reported: the next detection, at the latest the one after the next
        // authentication, sends the set again.
        log(LogLevel::warn, QStringLiteral("Detected %1 account(s); not reported, no connection").arg(values.size()));
        co_return;
    }
    m_lastReportedAccounts = values;
    log(LogLevel::info, QStringLiteral("Reported %1 detected account(s) to server").arg(values.size()));
}

} // namespace velto
