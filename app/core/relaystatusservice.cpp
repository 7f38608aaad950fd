/*
 * Keeps the relay's status state and fills it at start-up from stored files. initialize reads the
 * wizard state, credentials and permission cache on a worker thread, then sets the stage on the
 * main thread. The stage is awaitingSetup without a wizard state, idle with one, and ready once
 * the credentials decode. If the relay is already connecting or connected, its own stage is kept.
 * setConnectionState merges partial updates and, on connection edges, stamps or clears the uptime
 * start and adds a diagnostic. updatePermissions writes the cache through a single-thread pool,
 * which the destructor and waitForPendingWrites drain.
 */
#include "relaystatusservice.h"

#include "permissions/codablepermissionsnapshot.h"
#include "common/configuration.h"
#include "permissions/permissionsservice.h"
#include "persistedwizardstate.h"
#include "common/relaycredentials.h"
#include "platform/task.h"

#include <QCoroFuture>
#include <QFile>
#include <QtConcurrent>

namespace velto {

namespace {

// Each field is nullopt when its file could not be opened; an empty file still counts as a value.
struct StoredFiles {
    std::optional<QByteArray> wizardState;
    std::optional<QByteArray> credentials;
    std::optional<QByteArray> permissionCache;
};

std::optional<QByteArray> readWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Runs on a pool thread and touches only the file system, never the service's state.
StoredFiles readStoredFiles()
{
    return {readWhole(Configuration::wizardStateFile()), readWhole(Configuration::relayAuthFile()),
            readWhole(Configuration::permissionCacheFile())};
}

} // namespace

RelayStatusService::RelayStatusService(QObject* parent)
    : QObject(parent)
{
    // Registration lets DiagnosticEntry be carried by diagnosticAppended over queued connections.
    qRegisterMetaType<DiagnosticEntry>();
    m_cacheWriter.setMaxThreadCount(1);
}

RelayStatusService::~RelayStatusService()
{
    // Lets queued permission cache writes finish before the service and its pool go away.
    m_cacheWriter.waitForDone();
}

void RelayStatusService::clearUptimeStart()
{
    // Emits nothing when no start is stored.
    if (!m_uptimeStartedAt)
        return;
    m_uptimeStartedAt.reset();
    Q_EMIT uptimeStartedAtChanged();
}

QCoro::Task<> RelayStatusService::initialize()
{
    // Checked after the await: if the service was destroyed while the files were read, it returns
    // without touching m_state.
    const Guard<RelayStatusService> guard(this);
    // Small files, but still file system work: off the main thread.
    auto reading = QtConcurrent::run(readStoredFiles);
    const StoredFiles files = co_await reading;
    if (!guard.alive())
        co_return;

    // Start-up runs again after the wizard and after a permission re-check, possibly with the
    // relay running: its stage is then what the relay says, not what the files suggest.
    const ConnectionStage runningStage = m_state.connectionStage;
    // The relay's stage is captured before the file-derived values overwrite it. Example:
    // connected with credentials on disk, the stage goes through ready and is then restored to
    // connected.
    const bool relayRunning = m_state.connected || runningStage == ConnectionStage::connecting
                           || runningStage == ConnectionStage::connected;

    const auto wizardState = files.wizardState ? PersistedWizardState::decode(*files.wizardState) : std::nullopt;
    if (wizardState) {
        m_state.relayName = wizardState->relayName;
        m_state.connectionStage = ConnectionStage::idle;
    } else {
        m_state.connectionStage = ConnectionStage::awaitingSetup;
    }

    // Credentials turn the stage into ready even when there is no wizard state. A stored
    // backendUrl that is missing falls back to the configured server URL.
    if (const auto credentials = files.credentials ? RelayCredentials::decode(*files.credentials) : std::nullopt) {
        m_state.tenantId = credentials->tenantId;
        m_state.tenantName = credentials->tenantName;
        m_state.relayId = credentials->relayId;
        m_state.backendUrl = credentials->backendUrl.value_or(Configuration::apiServerUrl());
        m_state.connectionStage = ConnectionStage::ready;
    }

    // An unreadable or undecodable cache leaves the current permissions unchanged.
    if (const auto cached = files.permissionCache ? CodablePermissionSnapshot::fromJson(*files.permissionCache)
                                                  : std::nullopt)
        m_state.permissions = cached->toSnapshot(now());

    if (relayRunning)
        m_state.connectionStage = runningStage;
    Q_EMIT stateChanged();
    m_logger.info(QStringLiteral("Relay status service initialized, stage: ") + rawValue(m_state.connectionStage));
}

void RelayStatusService::setConnectionState(const ConnectionStateUpdate& update)
{
    // Only fields present in the update change; absent ones keep their current values.
    const bool wasConnected = m_state.connected;
    if (update.connectionStage)
        m_state.connectionStage = *update.connectionStage;
    if (update.connected)
        m_state.connected = *update.connected;
    if (update.relayId)
        m_state.relayId = update.relayId;
    if (update.tenantId)
        m_state.tenantId = update.tenantId;
    if (update.tenantName)
        m_state.tenantName = update.tenantName;
    if (update.manualAccounts)
        m_state.manualAccounts = update.manualAccounts;
    if (update.backendUrl)
        m_state.backendUrl = update.backendUrl;
    Q_EMIT stateChanged();

    // Acts only on edges, so repeated updates with the same connected value leave uptime and
    // diagnostics alone. A loss zeroes uptime, and a gain stamps a new start.
    if (wasConnected && !m_state.connected) {
        m_uptimeStartedAt.reset();
        m_state.uptimeSeconds = 0;
        Q_EMIT uptimeStartedAtChanged();
        appendDiagnostic(LogLevel::warn, QStringLiteral("Connection lost"));
    } else if (!wasConnected && m_state.connected) {
        m_uptimeStartedAt = now();
        Q_EMIT uptimeStartedAtChanged();
        appendDiagnostic(LogLevel::info, QStringLiteral("Connection established"));
    }
}

void RelayStatusService::recordHeartbeat()
{
    m_state.lastHeartbeat = now();
    Q_EMIT stateChanged();
}

void RelayStatusService::appendDiagnostic(LogLevel level, const QString& message)
{
    const DiagnosticEntry entry{QUuid::createUuid(), level, message, now()};
    m_state.diagnostics.append(entry);
    // Appends first, then trims the oldest entries. With 51 entries, one is removed from the
    // front.
    if (m_state.diagnostics.size() > maxDiagnostics)
        m_state.diagnostics.remove(0, m_state.diagnostics.size() - maxDiagnostics);
    // diagnosticAppended fires before stateChanged.
    Q_EMIT diagnosticAppended(entry);
    Q_EMIT stateChanged();
}

void RelayStatusService::resetDailyCounters()
{
    // Two separate emits: listeners on the first see the sent count zeroed but not yet the
    // received count.
    m_state.messagesSentToday = 0;
    Q_EMIT stateChanged();
    m_state.messagesReceivedToday = 0;
    Q_EMIT stateChanged();
    appendDiagnostic(LogLevel::info, QStringLiteral("Daily counters reset"));
    m_logger.info(QStringLiteral("Daily message counters reset"));
}

void RelayStatusService::incrementMessagesSentToday()
{
    ++m_state.messagesSentToday;
    Q_EMIT stateChanged();
}

void RelayStatusService::incrementMessagesReceivedToday()
{
    ++m_state.messagesReceivedToday;
    Q_EMIT stateChanged();
}

RelayRuntimeState RelayStatusService::getStatusSnapshot() const
{
    RelayRuntimeState copy = m_state;
    // Uptime is computed at call time. A start stamped 90500 ms ago gives 90.5. When not
    // connected, the stored value is returned, which is 0 after a loss.
    if (copy.connected && m_uptimeStartedAt)
        copy.uptimeSeconds = double(m_uptimeStartedAt->msecsTo(now())) / 1000.0;
    return copy;
}

void RelayStatusService::updatePermissions(const PermissionSnapshot& snapshot)
{
    m_state.permissions = snapshot;
    Q_EMIT stateChanged();
    // The caller does not wait for the file; a failed write is logged by the permissions service.
    (void)QtConcurrent::run(&m_cacheWriter, [snapshot] { PermissionsService().persistCache(snapshot); });
}

void RelayStatusService::waitForPendingWrites()
{
    // Blocks the calling thread until every write queued so far is done.
    m_cacheWriter.waitForDone();
}

} // namespace velto
