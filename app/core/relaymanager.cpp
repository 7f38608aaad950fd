/*
 * Drives the relay runtime's life cycle and turns its events into status and log updates. start
 * rejects duplicate calls and runs startProper, which checks Full Disk Access, loads credentials
 * on a worker thread, picks the relay id, retires any previous runtime host and starts a new one;
 * stop waits for a start in flight before stopping the current host, and restart chains stop, a
 * pause and start. m_runtime holds the current host and m_runtimeActive records whether it started
 * and has not been stopped since. After each await the code checks guard.alive() and returns early
 * when it is false.
 */
#include "relaymanager.h"

#include "common/configuration.h"
#include "logbufferservice.h"
#include "permissions/permissionsservice.h"
#include "common/preferencesmanager.h"
#include "common/relaycredentials.h"
#include "relayidentityservice.h"
#include "relaystatusservice.h"
#include "platform/task.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent>

namespace velto {

namespace {
// Source labels for log entries: mainSource for the manager's own lines, runtimeSource for lines
// forwarded from the runtime.
const QString mainSource = QStringLiteral("main");
const QString runtimeSource = QStringLiteral("mac-relay");
} // namespace

RelayManager::RelayManager(RelayStatusService* statusService, LogBufferService* logBuffer,
                           PermissionsService* permissionsService, PreferencesManager* preferencesManager, QObject* parent)
    : QObject(parent)
    , m_statusService(statusService)
    , m_logBuffer(logBuffer)
    , m_permissionsService(permissionsService)
    , m_preferencesManager(preferencesManager)
{
}

RelayManager::~RelayManager() = default;

void RelayManager::log(LogLevel level, const QString& text)
{
    m_logBuffer->append(LogEntry::make(level, text, mainSource));
}

void RelayManager::setStarting(bool starting)
{
    // Emits only on a real change, so stop's wait loop wakes when the flag actually flips.
    if (m_isStarting == starting)
        return;
    m_isStarting = starting;
    Q_EMIT isStartingChanged(starting);
}

void RelayManager::setStopping(bool stopping)
{
    if (m_isStopping == stopping)
        return;
    m_isStopping = stopping;
    Q_EMIT isStoppingChanged(stopping);
}

QCoro::Task<Result<void, RelayManagerError>> RelayManager::start(StartOptions options)
{
    // A second start while one is running returns success at once, without waiting for the first
    // one's outcome.
    if (m_isStarting) {
        m_logger.info(QStringLiteral("Start already in progress, ignoring duplicate call"));
        co_return {};
    }
    // Also a no-op when a host exists and the status reports connected; a host that exists but is
    // not connected is replaced by a fresh start.
    if (m_runtime && m_statusService->getStatusSnapshot().connected) {
        m_logger.info(QStringLiteral("Relay already running"));
        co_return {};
    }
    setStarting(true);
    m_statusService->setConnectionState({.connectionStage = ConnectionStage::connecting});
    log(LogLevel::info, QStringLiteral("Starting relay..."));

    const Guard<RelayManager> guard(this);
    auto starting = startProper(std::move(options));
    const Result<void, RelayManagerError> result = co_await std::move(starting);
    // After the manager is gone the result is handed back without touching the flags or the
    // status.
    if (!guard.alive())
        co_return result;
    setStarting(false);
    // A failure sets the error stage, adds a diagnostic and logs the same text, all derived from
    // description().
    if (!result) {
        const QString text = description(result.error());
        m_statusService->setConnectionState({.connectionStage = ConnectionStage::error});
        m_statusService->appendDiagnostic(LogLevel::error, QStringLiteral("Start failed: ") + text);
        log(LogLevel::error, QStringLiteral("Failed to start relay: ") + text);
    }
    co_return result;
}

QCoro::Task<Result<void, RelayManagerError>> RelayManager::startProper(StartOptions options)
{
    const Guard<RelayManager> guard(this);
    auto probing = m_permissionsService->getSnapshot(false);
    const PermissionSnapshot snapshot = co_await std::move(probing);
    if (!guard.alive())
        co_return fail(RelayManagerError(RelayRestartError::cancelled));
    // Only granted passes; any other state ends the start before credentials are read, and the
    // status permissions are updated only after this check.
    if (snapshot.fullDisk.state != PermissionState::granted) {
        m_statusService->appendDiagnostic(LogLevel::error, QStringLiteral("Full Disk Access required but not granted"));
        co_return fail(RelayManagerError(RelayStartError::fullDiskAccessRequired));
    }
    m_statusService->updatePermissions(snapshot);

    // Credentials are loaded through QtConcurrent on a worker thread so the file access does not
    // block this thread.
    auto loading = QtConcurrent::run([] { return RelayCredentials::load(); });
    const std::optional<RelayCredentials> credentials = co_await loading;
    if (!guard.alive())
        co_return fail(RelayManagerError(RelayRestartError::cancelled));
    if (!credentials)
        co_return fail(RelayManagerError(RelayStartError::noCredentials));

    RelayRuntimeOptions runtimeOptions;
    // URL precedence: the option, then the URL stored with the credentials, then the configured
    // default; with no option and a stored backendUrl, the stored one is used.
    runtimeOptions.apiServerUrl =
        options.apiServerUrl.value_or(credentials->backendUrl.value_or(Configuration::apiServerUrl()));
    runtimeOptions.apiKey = credentials->apiKey;

    auto identifying = RelayIdentityService::getHardwareUUID();
    const std::optional<QString> hardwareId = co_await std::move(identifying);
    if (!guard.alive())
        co_return fail(RelayManagerError(RelayRestartError::cancelled));
    // A random identifier differs from start to start, so the server sees a new relay each time.
    runtimeOptions.relayId = hardwareId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());

    // std::exchange clears m_runtime before the await, so while the old host is being retired no
    // other call sees it as current.
    if (std::shared_ptr<RelayRuntimeHost> previous = std::exchange(m_runtime, nullptr)) {
        // A runtime still reconnecting (or left half-started by a failed start) would otherwise
        // keep its session or its observers beside the new one's.
        const bool wasActive = std::exchange(m_runtimeActive, false);
        auto retiring = retireRuntime(std::move(previous), wasActive);
        co_await std::move(retiring);
        if (!guard.alive())
            co_return fail(RelayManagerError(RelayRestartError::cancelled));
    }

    auto host = std::make_shared<RelayRuntimeHost>();
    // The runtime's totals grow for its whole life, across reconnects; only a new runtime
    // counts from zero again.
    m_lastSent = 0;
    m_lastReceived = 0;
    subscribe(*host);
    PreferencesManager* preferences = m_preferencesManager;
    // The configure callback captures copies of the pointer and the hook rather than this; a later
    // change to runtimeSetUp does not reach this host.
    const std::function<void(RelayRuntime&)> setUp = runtimeSetUp;
    host->configure([preferences, setUp](RelayRuntime& runtime) {
        runtime.setPreferencesManager(preferences);
        if (setUp)
            setUp(runtime);
    });
    // Stored before the host starts, so even a failed start leaves it in m_runtime, where the next
    // start retires it.
    m_runtime = host;

    auto startingRuntime = host->start(runtimeOptions);
    const Result<void, RelayRuntimeError> started = co_await std::move(startingRuntime);
    if (!guard.alive())
        co_return fail(RelayManagerError(RelayRestartError::cancelled));
    if (!started)
        co_return fail(RelayManagerError(started.error()));
    // Marked active only if no later start replaced the host while this one was starting.
    if (m_runtime == host)
        m_runtimeActive = true;
    log(LogLevel::info, QStringLiteral("Relay started successfully"));
    co_return {};
}

QCoro::Task<> RelayManager::retireRuntime(std::shared_ptr<RelayRuntimeHost> previous, bool wasActive)
{
    if (wasActive)
        log(LogLevel::info, QStringLiteral("Stopping the previous relay runtime"));
    // Its reports would only disturb the new start's status; nothing more is heard from it.
    previous->disconnect(this);
    auto stopping = previous->stop();
    co_await std::move(stopping);
}

QCoro::Task<> RelayManager::stop(QString reason)
{
    // A second stop while one runs returns immediately, before the first has finished.
    if (m_isStopping) {
        m_logger.info(QStringLiteral("Stop already in progress"));
        co_return;
    }
    const Guard<RelayManager> guard(this);
    setStopping(true);
    // A start in flight would bring the relay up after this stop: let it finish, then stop what
    // it started.
    while (m_isStarting) {
        // Waits for each isStartingChanged emission and tests the flag again; the loop ends once
        // start has cleared it.
        co_await qCoro(this, &RelayManager::isStartingChanged);
        if (!guard.alive())
            co_return;
    }
    // Without a host, stopping ends here and the connection state is left unchanged.
    if (!m_runtime) {
        m_logger.info(QStringLiteral("Relay not running, nothing to stop"));
        setStopping(false);
        co_return;
    }
    log(LogLevel::info, QStringLiteral("Stopping relay (reason: ") + reason + QLatin1Char(')'));
    // The local copy keeps the host alive through the await even if m_runtime is replaced or
    // released meanwhile.
    const std::shared_ptr<RelayRuntimeHost> host = m_runtime;
    auto stopping = host->stop();
    co_await std::move(stopping);
    if (!guard.alive())
        co_return;
    if (m_runtime == host)
        m_runtimeActive = false;
    // The host stays in m_runtime after stopping; only m_runtimeActive says it is down, and the
    // next start retires it.
    m_statusService->setConnectionState({.connectionStage = ConnectionStage::idle, .connected = false});
    log(LogLevel::info, QStringLiteral("Relay stopped"));
    setStopping(false);
}

QCoro::Task<Result<void, RelayManagerError>> RelayManager::restart()
{
    const Guard<RelayManager> guard(this);
    log(LogLevel::info, QStringLiteral("Restarting relay..."));
    auto stopping = stop(QStringLiteral("restart"));
    co_await std::move(stopping);
    if (!guard.alive())
        co_return fail(RelayManagerError(RelayRestartError::cancelled));
    // Precise: a coarse timer may fire up to 5 % early, and the pause is a minimum.
    QTimer pause;
    // The pause is restartPause long and ends the coroutine early if the manager is destroyed
    // during it.
    pause.setTimerType(Qt::PreciseTimer);
    pause.setSingleShot(true);
    pause.start(restartPause);
    co_await &pause;
    if (!guard.alive())
        co_return fail(RelayManagerError(RelayRestartError::cancelled));
    auto starting = start();
    co_return co_await std::move(starting);
}

QCoro::Task<SyncContactsResult> RelayManager::syncContacts()
{
    // A stopped runtime has no connection: a sync through it would send nothing and still succeed.
    if (!m_runtime || !m_runtimeActive)
        co_return SyncContactsResult{false, QStringLiteral("Relay not running")};
    const Guard<RelayManager> guard(this);
    auto probing = m_permissionsService->getSnapshot(false);
    const PermissionSnapshot snapshot = co_await std::move(probing);
    // m_runtime is checked again because releaseRuntime may have cleared it during the permission
    // probe.
    if (!guard.alive() || !m_runtime)
        co_return SyncContactsResult{false, QStringLiteral("Relay not running")};
    if (snapshot.fullDisk.state != PermissionState::granted)
        co_return SyncContactsResult{false, QStringLiteral("Full Disk Access required")};
    if (snapshot.contacts.state != PermissionState::granted)
        co_return SyncContactsResult{false, QStringLiteral("Contacts access required")};

    const std::shared_ptr<RelayRuntimeHost> host = m_runtime;
    auto syncing = host->callOnRelayThread<ContactSyncResult>([](RelayRuntime& runtime) { return runtime.syncContacts(); });
    const ContactSyncResult result = co_await std::move(syncing);
    // A failed sync carries the runtime's message; a successful one has no error text.
    co_return SyncContactsResult{result.success, result.success ? std::nullopt : std::optional<QString>(result.message)};
}

void RelayManager::releaseRuntime()
{
    // Drops only this manager's reference; a stop or sync still holding its own copy keeps the
    // host alive until it finishes.
    m_runtime.reset();
    m_runtimeActive = false;
}

void RelayManager::subscribe(RelayRuntimeHost& host)
{
    // The host already delivers on this thread, queued and in order.
    connect(&host, &RelayEvents::stateChanged, this, &RelayManager::runtimeStateChanged);
    connect(&host, &RelayEvents::logged, this, &RelayManager::runtimeLogged);
    connect(&host, &RelayEvents::metricsChanged, this, &RelayManager::runtimeMetrics);
    connect(&host, &RelayEvents::heartbeat, this, &RelayManager::runtimeHeartbeat);
    connect(&host, &RelayEvents::diagnostic, this, &RelayManager::runtimeDiagnostic);
    connect(&host, &RelayEvents::accountsDetected, this, &RelayManager::runtimeAccountsDetected);
}

void RelayManager::runtimeStateChanged(ConnectionStage stage, bool connected)
{
    m_statusService->setConnectionState({.connectionStage = stage, .connected = connected});
}

void RelayManager::runtimeLogged(LogLevel level, const QString& text, const LogContext& context)
{
    m_logBuffer->append(LogEntry::make(level, text, runtimeSource, context));
}

void RelayManager::runtimeMetrics(qint64 sent, qint64 received)
{
    // Turns cumulative totals into per-message increments: with m_lastSent at 3 and sent at 5, the
    // sent counter is incremented twice. A total below the last one adds nothing but still becomes
    // the new baseline.
    for (qint64 i = m_lastSent; i < sent; ++i)
        m_statusService->incrementMessagesSentToday();
    for (qint64 i = m_lastReceived; i < received; ++i)
        m_statusService->incrementMessagesReceivedToday();
    m_lastSent = sent;
    m_lastReceived = received;
}

void RelayManager::runtimeHeartbeat()
{
    m_statusService->recordHeartbeat();
}

void RelayManager::runtimeDiagnostic(LogLevel level, const QString& text)
{
    m_statusService->appendDiagnostic(level, text);
}

void RelayManager::runtimeAccountsDetected(const QStringList& accounts)
{
    m_statusService->setConnectionState({.manualAccounts = accounts});
}

} // namespace velto
