#include "appstate.h"

#include "autolaunchservice.h"
#include "common/configuration.h"
#include "platform/filestore.h"
#include "logbufferservice.h"
#include "permissions/permissionsservice.h"
#include "persistedwizardstate.h"
#include "common/preferencesmanager.h"
#include "common/relaycredentials.h"
#include "relayidentityservice.h"
#include "relaymanager.h"
#include "relayregistrationservice.h"
#include "relaystatusservice.h"
#include "platform/task.h"
#include "contacts/validationservice.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace velto {

namespace {

// Gives ISO 8601 text of the moment in UTC; it is used for the pending token's receivedAt.
QString isoUtc(const QDateTime& moment)
{
    return moment.toUTC().toString(Qt::ISODate);
}

} // namespace

// The QObject services get this object as parent, so Qt deletes them with it. The auto-launch
// service is held by unique_ptr and receives the preferences manager by reference.
AppState::AppState(QObject* parent)
    : QObject(parent)
    , m_statusService(new RelayStatusService(this))
    , m_logBuffer(new LogBufferService(this))
    , m_permissionsService(new PermissionsService(this))
    , m_preferencesManager(new PreferencesManager(PreferencesManager::defaultFilePath(), this))
    , m_autoLaunch(std::make_unique<AutoLaunchService>(*m_preferencesManager))
    , m_relayManager(new RelayManager(m_statusService, m_logBuffer, m_permissionsService, m_preferencesManager, this))
    , m_midnightTimer(new QTimer(this))
{
    // Single shot: each firing handles one midnight, and midnightReset arms the next one.
    m_midnightTimer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early, before midnight: the counters would be reset
    // on the wrong day and again at midnight.
    m_midnightTimer->setTimerType(Qt::PreciseTimer);
    connect(m_midnightTimer, &QTimer::timeout, this, &AppState::midnightReset);
}

AppState::~AppState() = default;

// Replaces the time source used by scheduleMidnightReset. While it is unset, the system's current
// local time is used.
void AppState::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

QCoro::Task<> AppState::initialize()
{
    const Guard<AppState> guard(this);
    m_logBuffer->append(LogLevel::info, QStringLiteral("Velto starting up"));
    m_autoLaunch->initialize();
    // The status service is initialized before autoStart reads its snapshot.
    co_await m_statusService->initialize();
    if (!guard.alive())
        co_return;

    // Wizard completion follows solely from whether the persisted wizard state exists.
    // isCheckingWizard turns false only after completion is known.
    setWizardComplete(PersistedWizardState::exists());
    setCheckingWizard(false);

    // A token already held in memory, for example one set by handleRegistrationToken while status
    // was loading, is kept and the file is not read. With setup complete, a token means a relay
    // switch, so the confirmation is shown.
    if (!m_pendingRegistrationToken) {
        if (const auto token = readPendingRegistration()) {
            setPendingToken(*token);
            if (m_wizardComplete)
                setShowRelaySwitchConfirm(true);
        }
    }

    // Auto-start runs only when setup is complete and configuration does not disable it.
    if (m_wizardComplete && !Configuration::isAutoStartDisabled()) {
        co_await autoStart();
        if (!guard.alive())
            co_return;
    }
    // Reached whether autoStart started the relay or skipped it. Only a dead guard prevents the
    // schedule.
    scheduleMidnightReset();
    m_logBuffer->append(LogLevel::info, QStringLiteral("Startup complete"));
}

QCoro::Task<> AppState::autoStart()
{
    const Guard<AppState> guard(this);
    const auto status = m_statusService->getStatusSnapshot();
    // Starting needs ready credentials, or an idle stage with a known relay id.
    const bool ready = status.connectionStage == ConnectionStage::ready;
    const bool idleWithRelay = status.connectionStage == ConnectionStage::idle && status.relayId.has_value();
    if (!ready && !idleWithRelay) {
        // Set up but without usable credentials: nothing can start, and the user must be told.
        const bool running = status.connected || status.connectionStage == ConnectionStage::connecting
                          || status.connectionStage == ConnectionStage::connected;
        if (!running && !status.relayId)
            Q_EMIT autoStartSkipped(AutoStartSkip::noCredentials);
        co_return;
    }

    const PermissionSnapshot permissions = co_await m_permissionsService->getSnapshot(false);
    if (!guard.alive())
        co_return;
    // Without Full Disk Access the relay is not started, and the skip is both recorded as a
    // diagnostic and signalled.
    if (permissions.fullDisk.state != PermissionState::granted) {
        m_statusService->appendDiagnostic(LogLevel::warn,
                                          QStringLiteral("Auto-start skipped: Full Disk Access not granted"));
        Q_EMIT autoStartSkipped(AutoStartSkip::fullDiskAccess);
        co_return;
    }
    const auto started = co_await m_relayManager->start();
    if (!guard.alive())
        co_return;
    // A start failure is only logged, and initialize still schedules the midnight reset.
    if (!started)
        m_logger.error(QStringLiteral("Auto-start failed: %1").arg(description(started.error())));
}

// Returns the start of the day after now's date, in now's own time spec. For example, 23:59:30
// local gives 00:00 of the next day. It returns nothing when the next date or its start falls
// outside Qt's range.
std::optional<QDateTime> AppState::nextMidnight(const QDateTime& now)
{
    const QDate tomorrow = now.date().addDays(1);
    if (!tomorrow.isValid())
        return std::nullopt;
    // Where midnight does not exist (a clock change at 00:00) the day starts at its first existing time.
    const QDateTime midnight = now.timeSpec() == Qt::TimeZone ? tomorrow.startOfDay(now.timeZone())
                             : now.timeSpec() == Qt::OffsetFromUTC ? tomorrow.startOfDay(Qt::OffsetFromUTC, now.offsetFromUtc())
                                                                   : tomorrow.startOfDay(now.timeSpec());
    if (!midnight.isValid())
        return std::nullopt;
    return midnight;
}

void AppState::scheduleMidnightReset(std::optional<QDateTime> from)
{
    // The armed timer and the old due time are dropped first, so at most one reset is pending. If
    // no due time can be computed, none is pending afterwards.
    m_midnightTimer->stop();
    m_midnightResetDue.reset();
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    // from is used only when it is later than now. If the timer fires at 23:59:59.9, from is the
    // midnight just handled, so the next due time is the midnight after it rather than the same
    // one again.
    const auto due = nextMidnight(from && *from > now ? *from : now);
    if (!due)
        return;
    const qint64 seconds = now.secsTo(*due);
    m_logger.info(QStringLiteral("Midnight reset scheduled in %1 minutes").arg(seconds / 60));
    m_midnightResetDue = due;
    // The delay is measured from the same now used to find the due time. A negative gap is clamped
    // to zero and fires at once.
    m_midnightTimer->start(std::chrono::milliseconds(std::max<qint64>(0, now.msecsTo(*due))));
}

void AppState::midnightReset()
{
    // The due time is taken out here so it can be passed as from; scheduleMidnightReset would
    // clear it anyway.
    const std::optional<QDateTime> midnight = std::exchange(m_midnightResetDue, std::nullopt);
    m_statusService->resetDailyCounters();
    m_logBuffer->append(LogLevel::info, QStringLiteral("Daily counters reset at midnight"));
    // Planned from the midnight just handled, so a timer that fired a little early cannot plan
    // the same midnight a second time.
    scheduleMidnightReset(midnight);
    Q_EMIT midnightResetDone();
}

std::optional<QString> AppState::registrationToken(const QUrl& url)
{
    if (url.scheme() != QLatin1String("velto") || url.host() != QLatin1String("register"))
        return std::nullopt;
    const QUrlQuery query(url);
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name == QLatin1String("token"))
            return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
    }
    return std::nullopt;
}

void AppState::handleRegistrationToken(const QString& token)
{
    m_logger.info(QStringLiteral("Received registration token via URL scheme"));
    // The token is written to file before the in-memory token is set, so a restart before the user
    // confirms still finds it through readPendingRegistration.
    savePendingRegistration(token);
    setPendingToken(token);
    if (m_wizardComplete)
        setShowRelaySwitchConfirm(true);
}

void AppState::cancelRelaySwitch()
{
    // Clears the prompt, the in-memory token and its file.
    setShowRelaySwitchConfirm(false);
    setPendingToken(std::nullopt);
    clearPendingRegistration();
}

QCoro::Task<> AppState::confirmRelaySwitch()
{
    const Guard<AppState> guard(this);
    if (!m_pendingRegistrationToken) {
        m_logger.error(QStringLiteral("confirmRelaySwitch called but pendingRegistrationToken is nil"));
        co_return;
    }
    // The token is copied and cleared before the first await, so a second confirm made during the
    // switch only logs an error.
    const QString token = *m_pendingRegistrationToken;
    setPendingToken(std::nullopt);
    setShowRelaySwitchConfirm(false);
    m_logger.info(QStringLiteral("Relay switch confirmed, re-registering with new token"));
    m_logBuffer->append(LogLevel::info, QStringLiteral("Switching relay — re-registering"));

    // The running relay is stopped before re-registering. The current relay name or the default is
    // kept, and so is the stored backend URL when credentials load.
    co_await m_relayManager->stop(QStringLiteral("user"));
    if (!guard.alive())
        co_return;

    const QString name = m_statusService->state().relayName.value_or(defaultRelayName());
    std::optional<QString> server;
    if (const auto credentials = RelayCredentials::load())
        server = credentials->backendUrl;
    // Registers with no manual accounts and with the permissions override on.
    const RegistrationResult result = co_await registerRelay(token, name, {}, true, server);
    if (!guard.alive())
        co_return;
    // On a failed registration the relay stays stopped.
    if (!result.success) {
        const QString text = QStringLiteral("Relay switch failed: ") + result.error.value_or(QStringLiteral("unknown"));
        m_logBuffer->append(LogLevel::error, text);
        m_statusService->appendDiagnostic(LogLevel::error, text);
        co_return;
    }
    m_logBuffer->append(LogLevel::info, QStringLiteral("Relay switched successfully"));
    const auto started = co_await m_relayManager->start();
    if (!guard.alive())
        co_return;
    // The success prompt is shown only when the new relay also starts.
    if (started) {
        setShowRelaySwitchSuccess(true);
        co_return;
    }
    const QString d = description(started.error());
    m_logger.error(QStringLiteral("Relay start failed after switch: %1").arg(d));
    const QString text = QStringLiteral("Relay start failed after switch: ") + d;
    m_logBuffer->append(LogLevel::error, text);
    m_statusService->appendDiagnostic(LogLevel::error, text);
}

QCoro::Task<RegistrationResult> AppState::registerRelay(QString token, QString name, QList<ManualAccount> manualAccounts,
                                                        bool permissionsOverride,
                                                        std::optional<QString> apiServerUrlOverride)
{
    const Guard<AppState> guard(this);
    // A pasted token often carries a blank or a line break; the server knows it without them.
    token = token.trimmed();
    m_logBuffer->append(LogLevel::info, QStringLiteral("Registering relay '") + name + QLatin1Char('\''));
    // An override replaces the configured URL even when it is empty. An empty URL ends the call
    // before any request is sent.
    const QString serverUrl = apiServerUrlOverride ? *apiServerUrlOverride : Configuration::apiServerUrl();
    if (serverUrl.isEmpty())
        co_return RegistrationResult{false, QStringLiteral("API_SERVER_URL not configured")};

    const std::optional<QString> hardware = co_await RelayIdentityService::getHardwareUUID();
    if (!guard.alive())
        co_return RegistrationResult{false, QStringLiteral("Registration cancelled")};
    // The hardware UUID is the relay id when available. Otherwise a fresh random UUID, upper case
    // and without braces, is used, which differs on each registration.
    const QString relayId = hardware.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());

    RelayRegistrationService service;
    const auto registered = co_await service.registerRelay(serverUrl, token, relayId, name);
    if (!guard.alive())
        co_return RegistrationResult{false, QStringLiteral("Registration cancelled")};
    if (!registered) {
        const QString message = ValidationService::mapRegistrationError(registered.error().description());
        m_logBuffer->append(LogLevel::error, QStringLiteral("Registration failed: ") + message);
        co_return RegistrationResult{false, message};
    }
    const RelayCredentials& credentials = registered.value();

    // Permissions are read only after the server has accepted. They are only recorded, so a
    // missing permission never stops registration.
    const PermissionSnapshot permissions = co_await m_permissionsService->getSnapshot(false);
    if (!guard.alive())
        co_return RegistrationResult{false, QStringLiteral("Registration cancelled")};

    const QDateTime now = QDateTime::currentDateTimeUtc();
    PermissionsAcknowledged acknowledged;
    acknowledged.fullDisk = true;
    acknowledged.contacts = true;
    acknowledged.override = permissionsOverride;
    // With the override, the time and the names of the permissions not granted are stored. For
    // example, Full Disk granted and Contacts denied gives ["contacts"].
    if (permissionsOverride) {
        acknowledged.overrideTimestamp = PersistedWizardState::secondsSinceReferenceDate(now);
        QStringList missing;
        if (permissions.fullDisk.state != PermissionState::granted)
            missing << QStringLiteral("fullDisk");
        if (permissions.contacts.state != PermissionState::granted)
            missing << QStringLiteral("contacts");
        acknowledged.overriddenPermissions = missing;
    }
    acknowledged.lastCheckedStates = PersistedPermissionStates{permissionStateRawValue(permissions.fullDisk.state),
                                                               permissionStateRawValue(permissions.contacts.state)};
    PersistedWizardState wizard;
    wizard.token = token;
    wizard.relayName = name;
    wizard.permissionsAcknowledged = acknowledged;
    wizard.manualAccounts = manualAccounts;
    wizard.completedAt = PersistedWizardState::timestamp(now);
    // If the save fails, the error is mapped and returned. The pending token file is kept and the
    // status service is not updated.
    if (const auto saved = wizard.save(); !saved) {
        const QString message = ValidationService::mapRegistrationError(saved.error().description());
        m_logBuffer->append(LogLevel::error, QStringLiteral("Registration failed: ") + message);
        co_return RegistrationResult{false, message};
    }
    // The pending token is removed only once the wizard state is saved.
    clearPendingRegistration();

    QStringList accountValues;
    for (const ManualAccount& account : manualAccounts)
        accountValues << account.value;
    // Only the account values reach the status service. The ready stage set here is one autoStart
    // treats as startable.
    ConnectionStateUpdate update;
    update.connectionStage = ConnectionStage::ready;
    update.relayId = credentials.relayId;
    update.tenantId = credentials.tenantId;
    update.tenantName = credentials.tenantName;
    update.manualAccounts = accountValues;
    update.backendUrl = credentials.backendUrl;
    m_statusService->setConnectionState(update);
    m_statusService->appendDiagnostic(LogLevel::info, QStringLiteral("Registration successful"));
    m_logBuffer->append(LogLevel::info, QStringLiteral("Registration complete"));
    co_return RegistrationResult{true, std::nullopt};
}

// Removes the whole configuration directory, not just the wizard file, and a missing directory
// counts as success. exists and remove_all share one error_code, so a failure in either is
// reported as a remove failure.
Result<void, FileError> AppState::clearWizardState()
{
    std::error_code error;
    const QString configDir = Configuration::configDir();
    const std::filesystem::path dir(QFile::encodeName(configDir).toStdString());
    if (std::filesystem::exists(dir, error))
        std::filesystem::remove_all(dir, error);
    if (error)
        return fail(FileError::failed(FileError::Step::remove, configDir, error.value()));
    m_statusService->appendDiagnostic(LogLevel::info, QStringLiteral("Setup reset — all config wiped"));
    m_logBuffer->append(LogLevel::info, QStringLiteral("All config files cleared"));
    return {};
}

// Runs in this order: stop the relay, release its runtime, stop the midnight timer, clear the
// uptime start, wait for pending status writes, then destroy the log buffer.
QCoro::Task<> AppState::shutdown()
{
    const Guard<AppState> guard(this);
    m_logBuffer->append(LogLevel::info, QStringLiteral("Shutting down..."));
    co_await m_relayManager->stop(QStringLiteral("app-quit"));
    if (!guard.alive())
        co_return;
    m_relayManager->releaseRuntime();
    m_midnightTimer->stop();
    m_midnightResetDue.reset();
    m_statusService->clearUptimeStart();
    m_statusService->waitForPendingWrites();
    m_logBuffer->destroy();
    m_logBuffer->append(LogLevel::info, QStringLiteral("Shutdown complete"));
}

void AppState::setWizardComplete(bool complete)
{
    // Each setter compares first, so its change signal fires only on an actual change.
    if (m_wizardComplete == complete)
        return;
    m_wizardComplete = complete;
    Q_EMIT wizardCompleteChanged(complete);
}

void AppState::setCheckingWizard(bool checking)
{
    if (m_isCheckingWizard == checking)
        return;
    m_isCheckingWizard = checking;
    Q_EMIT isCheckingWizardChanged(checking);
}

void AppState::setPendingToken(std::optional<QString> token)
{
    // Optional comparison: two nullopts count as unchanged, and a different token, or a token
    // replacing none, emits.
    if (m_pendingRegistrationToken == token)
        return;
    m_pendingRegistrationToken = std::move(token);
    Q_EMIT pendingRegistrationTokenChanged();
}

void AppState::setShowRelaySwitchConfirm(bool show)
{
    if (m_showRelaySwitchConfirm == show)
        return;
    m_showRelaySwitchConfirm = show;
    Q_EMIT showRelaySwitchConfirmChanged(show);
}

void AppState::setShowRelaySwitchSuccess(bool show)
{
    if (m_showRelaySwitchSuccess == show)
        return;
    m_showRelaySwitchSuccess = show;
    Q_EMIT showRelaySwitchSuccessChanged(show);
}

void AppState::savePendingRegistration(const QString& token)
{
    const QJsonObject record{{QStringLiteral("token"), token},
                             {QStringLiteral("receivedAt"), isoUtc(QDateTime::currentDateTimeUtc())}};
    // The file is written only if the directory exists or was created. Either failure is only
    // logged, and the in-memory token stays in use.
    auto written = Configuration::ensureConfigDir();
    if (written) {
        // It holds a token: private from the first byte.
        written = FileStore::replaceFile(Configuration::pendingRegistrationFile(),
                                             QJsonDocument(record).toJson(QJsonDocument::Compact), 0600);
    }
    if (!written)
        m_logger.error(QStringLiteral("Failed to persist pending registration token: %1").arg(written.error().description()));
}

std::optional<QString> AppState::readPendingRegistration()
{
    const QString path = Configuration::pendingRegistrationFile();
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    QString problem;
    std::optional<QString> token;
    std::optional<QDateTime> receivedAt;
    // An open failure, bad JSON, a non-string token or an invalid receivedAt each set a problem
    // text and leave token empty.
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        const QJsonObject object = document.object();
        const QJsonValue tokenValue = object.value(QLatin1String("token"));
        const QDateTime when =
            QDateTime::fromString(object.value(QLatin1String("receivedAt")).toString(), Qt::ISODate);
        // The parse error is checked first, because the object and its fields are read even when
        // parsing failed.
        if (parseError.error != QJsonParseError::NoError)
            problem = parseError.errorString();
        else if (!document.isObject() || !tokenValue.isString() || !when.isValid())
            problem = QStringLiteral("the record lacks a token or a valid receivedAt");
        else {
            token = tokenValue.toString();
            receivedAt = when;
        }
    }
    file.close();
    // A record that cannot be used is deleted, so the same bad file is not read again on the next
    // start.
    if (!token) {
        m_logger.error(QStringLiteral("Failed to read pending registration token: %1").arg(problem));
        clearPendingRegistration();
        return std::nullopt;
    }
    // The token expires once it is more than pendingRegistrationLifetime seconds old, and the file
    // is then removed. A receivedAt in the future gives a negative age, so that token is kept.
    if (receivedAt->secsTo(QDateTime::currentDateTimeUtc()) > pendingRegistrationLifetime.count()) {
        m_logger.info(QStringLiteral("Discarding stale pending registration token"));
        clearPendingRegistration();
        return std::nullopt;
    }
    return token;
}

void AppState::clearPendingRegistration()
{
    QFile file(Configuration::pendingRegistrationFile());
    // A missing file is not an error; only a failed removal is logged.
    if (file.exists() && !file.remove())
        m_logger.error(QStringLiteral("Failed to remove pending registration token file: %1").arg(file.errorString()));
}

} // namespace velto
