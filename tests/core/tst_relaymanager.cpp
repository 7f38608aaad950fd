// The relay manager against the real reference server, with a simulated Messages database in a
// temporary home: start, stop, restart, refusals, and the runtime's reports reaching the status
// service and the log buffer.
#include "common/configuration.h"
#include "core/logbufferservice.h"
#include "messagessimulator.h"
#include "permissions/permissionsservice.h"
#include "common/preferencesmanager.h"
#include "common/relaycredentials.h"
#include "core/relayidentityservice.h"
#include "core/relaymanager.h"
#include "relayserverharness.h"
#include "core/relaystatusservice.h"
#include "testsupport.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTest>

using namespace velto;
using namespace std::chrono_literals;

namespace {

// The key the harness server is started with in init(); writeCredentials stores it by default, so
// a session authenticates unless a test passes another key.
const QString testApiKey = QStringLiteral("manager-test-key");

// Lines the manager wrote only to the system log.
QStringList g_managerLog;
// The handler that was active before captureManagerLog; saved in initTestCase and put back in
// cleanupTestCase.
QtMessageHandler g_previousHandler = nullptr;

// Keeps only lines whose logging category is exactly the manager's, so tests can check lines that
// never reach the log buffer. Every message, kept or not, is then handed to the previous handler,
// so normal output is unchanged.
void captureManagerLog(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The category pointer can be null, so it is checked before a byte array is built from it.
    if (context.category && QByteArray(context.category) == "com.velto.relay.RelayManager")
        g_managerLog.append(text);
    g_previousHandler(type, context, text);
}

// Awaits the task and stores its result in a shared slot. The slot outlives this coroutine frame,
// so the caller can poll it while the task runs.
template <typename T>
QCoro::Task<> keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    *out = co_await std::move(task);
}

// The same for tasks without a result: the flag turns true only once the task has completed.
QCoro::Task<> keepDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

// Starts an operation now; its outcome lands in the returned slot.
template <typename T>
std::shared_ptr<std::optional<T>> launch(QCoro::Task<T> task)
{
    // Shared between this caller and keep, so whichever finishes last frees it.
    auto out = std::make_shared<std::optional<T>>();
    // The coroutine starts running as soon as it is called. A start that finishes without
    // suspending has already filled the slot when launch returns, and duplicateStartIsIgnored
    // relies on this.
    keep(std::move(task), out);
    return out;
}

// Spins the event loop through QTest::qWaitFor until the slot fills or timeoutMs passes (20 s by
// default). On a timeout it returns an empty optional, which errorText shows as "(no answer)".
template <typename T>
std::optional<T> await(QCoro::Task<T> task, int timeoutMs = 20000)
{
    auto out = launch(std::move(task));
    (void)QTest::qWaitFor([&] { return out->has_value(); }, timeoutMs);
    return *out;
}

// Returns false on a timeout instead of an empty value, so callers can wrap it in QVERIFY.
bool awaitDone(QCoro::Task<> task, int timeoutMs = 20000)
{
    auto done = std::make_shared<bool>(false);
    keepDone(std::move(task), done);
    return QTest::qWaitFor([&] { return *done; }, timeoutMs);
}

using StartResult = Result<void, RelayManagerError>;

// Gives an empty string on success, the error's description on failure, and a placeholder when
// await timed out. It only feeds failure messages.
QString errorText(const std::optional<StartResult>& result)
{
    if (!result)
        return QStringLiteral("(no answer)");
    return result->ok() ? QString() : description(result->error());
}

// Saves relay credentials in the temporary home. A nullopt backendUrl stores no server, which
// makes the manager fall back to the configured one. Returns false if the config directory or the
// save fails.
bool writeCredentials(const std::optional<QString>& backendUrl, const QString& apiKey = testApiKey)
{
    // The directory must exist before save can write the auth file.
    if (!Configuration::ensureConfigDir().ok())
        return false;
    RelayCredentials credentials;
    // Not the id the server sees: startConnectsAndStopReportsIdle expects the hardware identifier
    // or a UUID instead.
    credentials.relayId = QStringLiteral("relay-from-registration");
    credentials.tenantId = QStringLiteral("tenant-dev");
    credentials.apiKey = apiKey;
    credentials.backendUrl = backendUrl;
    return credentials.save().ok();
}

} // namespace

// Fixture: initTestCase builds one simulated Messages database for the whole run. init gives each
// test a fresh probe copy, server, credentials and manager. cleanup stops any runtime left behind,
// then frees the manager before the services it points to.
class TestRelayManager : public QObject {
    Q_OBJECT

    // Configuration fixes its paths at first use, so the home is set before any test runs.
    test::TemporaryHome m_home;
    // Owns the Messages database the runtime reads; created once and shared by all tests.
    std::unique_ptr<sim::MessagesSimulator> m_sim;
    // Recreated for each test, so its relay list and event sequence start empty.
    std::unique_ptr<RelayServerHarness> m_server;
    // The status, log buffer, permissions and preferences objects are passed to the manager as raw
    // pointers, so they must outlive m_manager.
    std::unique_ptr<RelayStatusService> m_status;
    std::unique_ptr<LogBufferService> m_logBuffer;
    std::unique_ptr<PermissionsService> m_permissions;
    std::unique_ptr<PreferencesManager> m_preferences;
    // Created anew by makeManager for every test.
    std::unique_ptr<RelayManager> m_manager;
    // The permissions service looks at a copy of the database, so a test can take access away
    // without disturbing the runtime's own reads.
    QString m_probeDatabase;
    // The directory probed for contacts access; the "no contacts access" case clears its
    // permissions.
    QString m_probeContacts;

    // Resolves a path inside the temporary home.
    QString home(const QString& relative) const { return QDir(m_home.path()).filePath(relative); }

    // Builds the manager and its services from scratch with the given permission options; init
    // calls it with granted options.
    void makeManager(PermissionsService::Options options)
    {
        options.cacheTTL = 0ms; // every question probes, so a test may change the answers
        m_status = std::make_unique<RelayStatusService>();
        m_logBuffer = std::make_unique<LogBufferService>();
        m_permissions = std::make_unique<PermissionsService>(options);
        m_preferences = std::make_unique<PreferencesManager>();
        // Takes non-owning pointers; cleanup resets it before the services to keep them valid
        // while it lives.
        m_manager = std::make_unique<RelayManager>(m_status.get(), m_logBuffer.get(), m_permissions.get(), m_preferences.get());
        // The hook shortens the reconnect and watch timings of a runtime, so reconnects and the
        // waits on them fit within the test timeouts.
        m_manager->runtimeSetUp = [](RelayRuntime& runtime) {
            runtime.setReconnectDelays(100ms, 800ms);
            runtime.setWatchTiming(50ms, 1000ms);
        };
    }

    // Points the probes at the copies made in init. While both exist access reads as granted;
    // removing the database copy makes full disk access report not granted.
    PermissionsService::Options grantedOptions() const
    {
        PermissionsService::Options options;
        options.chatDatabasePath = m_probeDatabase;
        options.contactsDirectory = m_probeContacts;
        return options;
    }

    // Messages from the log buffer in order, restricted to one source when one is given; nullopt
    // takes every source.
    QStringList logTexts(const std::optional<QString>& source = std::nullopt) const
    {
        QStringList out;
        for (const LogEntry& e : m_logBuffer->entries())
            if (!source || e.source == source)
                out.append(e.message);
        return out;
    }

    // Counts exact matches of level, text and source. A line written twice counts 2, so checks for
    // 1 also catch duplicates.
    int logCount(LogLevel level, const QString& text, const QString& source) const
    {
        return int(std::count_if(m_logBuffer->entries().begin(), m_logBuffer->entries().end(), [&](const LogEntry& e) {
            return e.level == level && e.message == text && e.source == std::optional<QString>(source);
        }));
    }

    // The status diagnostics reduced to level/message pairs, so they can be compared with literal
    // lists.
    QList<QPair<LogLevel, QString>> diagnostics() const
    {
        QList<QPair<LogLevel, QString>> out;
        for (const DiagnosticEntry& d : m_status->state().diagnostics)
            out.append({d.level, d.message});
        return out;
    }

    // Starts the manager and waits up to 10 s for the connection. On a refusal it logs the error,
    // so the caller's failed QVERIFY says why.
    bool startAndConnect()
    {
        const auto result = await(m_manager->start());
        if (!result || !result->ok()) {
            qWarning("start failed: %s", qPrintable(errorText(result)));
            return false;
        }
        return QTest::qWaitFor([&] { return m_status->state().connected; }, 10000);
    }

private Q_SLOTS:
    // The log handler goes in before any manager exists. The database is filled once from the
    // "small" preset, limited to 40 messages.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        g_previousHandler = qInstallMessageHandler(captureManagerLog);
        m_sim = std::make_unique<sim::MessagesSimulator>(m_home.path());
        QVERIFY(m_sim->init().ok());
        sim::FillOptions fill = sim::FillOptions::preset(QStringLiteral("small")).value();
        fill.messages = 40;
        QVERIFY(m_sim->fill(fill).ok());
    }

    // Puts the previous handler back once every test has finished.
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void init()
    {
        // Cleared so tests can compare the whole captured list, not just its tail.
        g_managerLog.clear();
        m_probeDatabase = home(QStringLiteral("probe/chat.db"));
        m_probeContacts = home(QStringLiteral("probe/contacts"));
        QDir().mkpath(m_probeContacts);
        // QFile::copy does not overwrite, so an earlier test's copy is removed first.
        QFile::remove(m_probeDatabase);
        QVERIFY(QFile::copy(home(QStringLiteral("Library/Messages/chat.db")), m_probeDatabase));
        // Restores owner access that the "no contacts access" case removed.
        QVERIFY(QFile::setPermissions(m_probeContacts, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        m_server = std::make_unique<RelayServerHarness>();
        // A new server for each test, accepting only testApiKey.
        QVERIFY2(m_server->start({QStringLiteral("--api-key"), testApiKey, QStringLiteral("--ping-interval-ms"), QStringLiteral("0")}),
                 qPrintable(m_server->errorString()));
        // The server's URL can change with each start, so the credentials are rewritten to match
        // it.
        QVERIFY(writeCredentials(m_server->wsUrl().toString()));
        makeManager(grantedOptions());
    }

    // Stops only when a runtime exists; stopping without one would add a "nothing to stop" line.
    // The server goes last so the stop can still reach it.
    void cleanup()
    {
        if (m_manager && m_manager->runtime())
            QVERIFY(awaitDone(m_manager->stop(QStringLiteral("app-quit"))));
        m_manager.reset();
        m_permissions.reset();
        m_preferences.reset();
        m_logBuffer.reset();
        m_status.reset();
        m_server.reset();
    }

    void startConnectsAndStopReportsIdle()
    {
        // A full start and stop: checks the log lines, diagnostics, permissions snapshot, identity
        // sent to the server, heartbeat handling and idle state.
        const auto result = await(m_manager->start());
        QVERIFY2(result && result->ok(), qPrintable(errorText(result)));
        QTRY_VERIFY_WITH_TIMEOUT(m_status->state().connected, 10000);
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::connected);
        QVERIFY(!m_manager->isStarting());

        // Its own lines from "main", the runtime's from "mac-relay".
        QCOMPARE(logTexts(QStringLiteral("main")),
                 (QStringList{QStringLiteral("Starting relay..."), QStringLiteral("Relay started successfully")}));
        // A count of exactly 1 also rules out the runtime announcing itself twice.
        QCOMPARE(logCount(LogLevel::info, QStringLiteral("Authentication successful"), QStringLiteral("mac-relay")), 1);
        QCOMPARE(logCount(LogLevel::info, QStringLiteral("Starting relay runtime..."), QStringLiteral("mac-relay")), 1);
        QCOMPARE(diagnostics(), (QList<QPair<LogLevel, QString>>{{LogLevel::info, QStringLiteral("Connection established")}}));
        QVERIFY(m_status->uptimeStartedAt());
        // The snapshot the start looked at is what the status shows.
        QVERIFY(m_status->state().permissions);
        QCOMPARE(m_status->state().permissions->fullDisk.state, PermissionState::granted);

        // The server saw the relay with the Mac's hardware identifier and the stored key.
        const std::optional<QString> hardwareId = await(RelayIdentityService::getHardwareUUID()).value_or(std::nullopt);
        // The IDENTIFY event carries the relay id under "message", not the relayId from the stored
        // credentials.
        const auto identify = m_server->waitForEventType(QStringLiteral("IDENTIFY"));
        QVERIFY(identify);
        const QString relayId = identify->value(QLatin1String("message")).toObject().value(QLatin1String("relayId")).toString();
        // Without a hardware identifier the test only requires that the id parses as a UUID.
        if (hardwareId)
            QCOMPARE(relayId, *hardwareId);
        else
            QVERIFY(!QUuid::fromString(relayId).isNull());
        QVERIFY(m_server->waitForAuthenticatedRelay(relayId));

        // A heartbeat from the server reaches the status.
        QVERIFY(!m_status->state().lastHeartbeat);
        // push returns how many sessions received the event; 1 means only this relay's session.
        QCOMPARE(m_server->push(QJsonObject{{QStringLiteral("type"), QStringLiteral("SERVER_HEARTBEAT")},
                                            {QStringLiteral("timestamp"), 1}}),
                 1);
        QTRY_VERIFY(m_status->state().lastHeartbeat.has_value());

        // Kept to check that stop leaves this runtime in place.
        RelayRuntimeHost* runtime = m_manager->runtime();
        QVERIFY(awaitDone(m_manager->stop(QStringLiteral("user"))));
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::idle);
        QCOMPARE(m_status->state().connected, false);
        QVERIFY(!m_status->uptimeStartedAt());
        QCOMPARE(diagnostics().last(), qMakePair(LogLevel::warn, QStringLiteral("Connection lost")));
        const QStringList mainLines = logTexts(QStringLiteral("main"));
        // mid(2) skips the two start lines checked above, leaving only the stop's lines.
        QCOMPARE(mainLines.mid(2), (QStringList{QStringLiteral("Stopping relay (reason: user)"), QStringLiteral("Relay stopped")}));
        // Written on the relay thread as the socket closes; it may reach this thread after the stop.
        QTRY_COMPARE(logCount(LogLevel::warn, QStringLiteral("Disconnected: user disconnect"), QStringLiteral("mac-relay")), 1);
        // The runtime stays until the next start replaces it.
        QCOMPARE(m_manager->runtime(), runtime);
        // The server also records the disconnect on its side.
        QVERIFY(m_server->waitForEventType(QStringLiteral("DISCONNECTED")));
    }

    // Each row breaks one precondition. "ok" leaves init's credentials untouched, and runtimeKept
    // is true only when the failure comes after a runtime was built.
    void refusals_data()
    {
        QTest::addColumn<bool>("fullDiskAccess");
        QTest::addColumn<QString>("credentials"); // "none", "no key", "bad url"
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("runtimeKept");

        // Only full disk access is missing here; the credentials are valid.
        QTest::newRow("no full disk access") << false << QStringLiteral("ok")
                                             << QStringLiteral("Full Disk Access is required but not granted") << false;
        QTest::newRow("no credentials") << true << QStringLiteral("none")
                                        << QStringLiteral("No relay credentials found. Complete the setup wizard first.")
                                        << false;
        QTest::newRow("credentials without key") << true << QStringLiteral("no key")
                                                 << QStringLiteral("No relay credentials found. Complete the setup wizard first.")
                                                 << false;
        QTest::newRow("server URL that does not parse") << true << QStringLiteral("bad url")
                                                        << QStringLiteral("Invalid WebSocket server URL") << true;
    }

    // For each row: break one precondition, expect a refused start with its own diagnostics and
    // log lines and no server contact, then undo the cause and expect a normal start.
    void refusals()
    {
        QFETCH(bool, fullDiskAccess);
        QFETCH(QString, credentials);
        QFETCH(QString, error);
        QFETCH(bool, runtimeKept);

        // Without the probe copy, the permissions service reports full disk access as not granted.
        if (!fullDiskAccess)
            QVERIFY(QFile::remove(m_probeDatabase));
        if (credentials == QLatin1String("none")) {
            // No auth file at all.
            QVERIFY(QFile::remove(Configuration::relayAuthFile()));
        } else if (credentials == QLatin1String("no key")) {
            QFile file(Configuration::relayAuthFile());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Truncate replaces the whole file; the JSON has ids but no apiKey, and the manager
            // treats that the same as having no credentials.
            file.write(R"({"relayId":"r","tenantId":"t"})");
        } else if (credentials == QLatin1String("bad url")) {
            // Well-formed credentials whose server string does not parse as a URL.
            QVERIFY(writeCredentials(QStringLiteral("not a server url")));
        }

        const auto result = await(m_manager->start());
        QVERIFY(result);
        QVERIFY(!result->ok());
        QCOMPARE(description(result->error()), error);
        // Every refusal leaves the status at the error stage rather than idle.
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::error);
        QVERIFY(!m_manager->isStarting());

        QList<QPair<LogLevel, QString>> expected;
        // A missing full disk access adds its own diagnostic before the generic "Start failed"
        // one.
        if (!fullDiskAccess)
            expected.append({LogLevel::error, QStringLiteral("Full Disk Access required but not granted")});
        expected.append({LogLevel::error, QStringLiteral("Start failed: ") + error});
        QCOMPARE(diagnostics(), expected);
        QCOMPARE(logCount(LogLevel::error, QStringLiteral("Failed to start relay: ") + error, QStringLiteral("main")), 1);
        QVERIFY(!logTexts(QStringLiteral("main")).contains(QStringLiteral("Relay started successfully")));
        // Only the unparseable-URL row expects a runtime left behind.
        QCOMPARE(m_manager->runtime() != nullptr, runtimeKept);
        // Refused before the server was contacted, or the URL never became a connection.
        QCOMPARE(m_server->relays().size(), 0);
        // Without access the status keeps no snapshot from this start.
        QCOMPARE(m_status->state().permissions.has_value(), fullDiskAccess);

        // Once the cause is gone, the next start works (and replaces a runtime left by the failure).
        QFile::remove(m_probeDatabase);
        // Restores the probe copy; the old copy is removed first because copy does not overwrite.
        QVERIFY(QFile::copy(home(QStringLiteral("Library/Messages/chat.db")), m_probeDatabase));
        // Also restores credentials that the row removed or broke.
        QVERIFY(writeCredentials(m_server->wsUrl().toString()));
        QVERIFY(startAndConnect());
    }

    // A wrong key still starts: the refusal comes from the server after connecting, not from the
    // manager.
    void wrongApiKeyStartsButFailsAuthentication()
    {
        QVERIFY(writeCredentials(m_server->wsUrl().toString(), QStringLiteral("not-the-key")));
        const auto result = await(m_manager->start());
        QVERIFY2(result && result->ok(), qPrintable(errorText(result)));
        QCOMPARE(logTexts(QStringLiteral("main")).last(), QStringLiteral("Relay started successfully"));
        // The stage turns to error only once the server has answered the authentication.
        QTRY_COMPARE_WITH_TIMEOUT(m_status->state().connectionStage, ConnectionStage::error, 10000);
        QCOMPARE(m_status->state().connected, false);
        QCOMPARE(diagnostics(),
                 (QList<QPair<LogLevel, QString>>{{LogLevel::error, QStringLiteral("Auth failed: Invalid API key")}}));
        QCOMPARE(logCount(LogLevel::error, QStringLiteral("Authentication failed: Invalid API key"), QStringLiteral("mac-relay")), 1);
        // The rejected session is still open on the server at this point.
        QCOMPARE(m_server->relays().size(), 1);

        // Not connected, so a new start is allowed: the refused session is closed first, so the
        // server never holds two sessions of this relay.
        QVERIFY(writeCredentials(m_server->wsUrl().toString()));
        // Marks the server's event position, so only a DISCONNECTED after this point counts.
        const qint64 since = m_server->lastSeq();
        QVERIFY(startAndConnect());
        // Logged because a runtime was still present from the refused session.
        QVERIFY(logTexts(QStringLiteral("main")).contains(QStringLiteral("Stopping the previous relay runtime")));
        QVERIFY(m_server->waitForEventType(QStringLiteral("DISCONNECTED"), 5s, since));
        QTRY_COMPARE(m_server->relays().size(), 1);
        QVERIFY(m_server->relays().first().value(QLatin1String("authenticated")).toBool());
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::connected);
    }

    // Credentials without a server: the start uses the configured server, then an explicit
    // override replaces both.
    void backendUrlFallsBackToConfiguredServer()
    {
        // Credentials without a server: the configured one is used (not reachable here).
        QVERIFY(writeCredentials(std::nullopt));
        const auto result = await(m_manager->start());
        QVERIFY2(result && result->ok(), qPrintable(errorText(result)));
        // The configured server is unreachable here, so the stage stays at connecting instead of
        // connected.
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::connecting);
        // The override wins over both when given.
        QVERIFY(awaitDone(m_manager->stop(QStringLiteral("user"))));
        // The override URL is passed in the braces; it takes precedence over the stored and
        // configured servers.
        const auto overridden = await(m_manager->start({m_server->wsUrl().toString()}));
        QVERIFY2(overridden && overridden->ok(), qPrintable(errorText(overridden)));
        QTRY_VERIFY_WITH_TIMEOUT(m_status->state().connected, 10000);
        QCOMPARE(m_server->relays().size(), 1);
        // Shows the connection came from the override, because the configured URL differs from the
        // harness's.
        QVERIFY(Configuration::apiServerUrl() != m_server->wsUrl().toString());
    }

    // A second start while the first is running returns at once without error. A third start after
    // connecting is also refused quietly and keeps the runtime.
    void duplicateStartIsIgnored()
    {
        // The first start suspends partway, so it is still running when the second is launched.
        auto first = launch(m_manager->start());
        auto second = launch(m_manager->start());
        // The second call returns at once without error.
        QVERIFY(second->has_value());
        QVERIFY((*second)->ok());
        // The duplicate is reported only to the system log, and nothing else reaches it in
        // between.
        QCOMPARE(g_managerLog, QStringList{QStringLiteral("Start already in progress, ignoring duplicate call")});
        QTRY_VERIFY_WITH_TIMEOUT(first->has_value(), 20000);
        QVERIFY((*first)->ok());
        QTRY_VERIFY_WITH_TIMEOUT(m_status->state().connected, 10000);
        // Only one start wrote its opening line to the log buffer.
        QCOMPARE(logTexts(QStringLiteral("main")).count(QStringLiteral("Starting relay...")), 1);

        // Started and connected: another start is refused quietly and keeps the runtime.
        RelayRuntimeHost* runtime = m_manager->runtime();
        // Connected now, so this start hits the "already running" path instead of the duplicate
        // one.
        const auto third = await(m_manager->start());
        QVERIFY(third && third->ok());
        QCOMPARE(g_managerLog.last(), QStringLiteral("Relay already running"));
        QCOMPARE(m_manager->runtime(), runtime);
        QCOMPARE(m_server->relays().size(), 1);
    }

    // A stop with no runtime leaves no trace in the log buffer, diagnostics or stage, only a
    // system log line.
    void stopWithoutStartChangesNothing()
    {
        QVERIFY(awaitDone(m_manager->stop(QStringLiteral("user"))));
        QCOMPARE(g_managerLog, QStringList{QStringLiteral("Relay not running, nothing to stop")});
        QVERIFY(m_logBuffer->entries().isEmpty());
        QVERIFY(m_status->state().diagnostics.isEmpty());
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::idle);
        QVERIFY(!m_manager->isStopping());
    }

    // A stop during a start waits for that start to finish, then stops what it started, and no
    // reconnect follows.
    void stopDuringStartStopsWhatItStarted()
    {
        auto started = launch(m_manager->start());
        // The start has suspended partway, so the stop below arrives while it is still running.
        QVERIFY(m_manager->isStarting());
        QVERIFY(awaitDone(m_manager->stop(QStringLiteral("user"))));
        // The start's result is already there once stop completes, so stop waited for it.
        QVERIFY(started->has_value());
        QVERIFY((*started)->ok());
        QCOMPARE(logTexts(QStringLiteral("main")),
                 (QStringList{QStringLiteral("Starting relay..."), QStringLiteral("Relay started successfully"),
                              QStringLiteral("Stopping relay (reason: user)"), QStringLiteral("Relay stopped")}));
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::idle);
        // Waited on, because the server notices the closed session after the stop returns.
        QTRY_COMPARE(m_server->relays().size(), 0);
        // Nothing comes back up afterwards.
        QTest::qWait(300);
        QCOMPARE(m_status->state().connectionStage, ConnectionStage::idle);
        QCOMPARE(m_server->relays().size(), 0);
    }

    void restartPausesAndBuildsNewRuntime()
    {
        QVERIFY(startAndConnect());
        // Guarded: the new runtime may be built where the old one was freed, so a raw address
        // would prove nothing.
        const QPointer<RelayRuntimeHost> before(m_manager->runtime());
        QVERIFY(before);
        const auto result = await(m_manager->restart());
        QVERIFY2(result && result->ok(), qPrintable(errorText(result)));
        QVERIFY(m_manager->runtime());
        // before.data() is null if the old runtime was freed, so this holds even if the new one
        // reuses its address.
        QVERIFY(m_manager->runtime() != before.data());
        QTRY_VERIFY_WITH_TIMEOUT(m_status->state().connected, 10000);

        QList<LogEntry> main;
        for (const LogEntry& e : m_logBuffer->entries())
            if (e.source == std::optional<QString>(QStringLiteral("main")))
                main.append(e);
        QStringList texts;
        for (const LogEntry& e : main)
            texts.append(e.message);
        QCOMPARE(texts, (QStringList{QStringLiteral("Starting relay..."), QStringLiteral("Relay started successfully"),
                                     QStringLiteral("Restarting relay..."), QStringLiteral("Stopping relay (reason: restart)"),
                                     QStringLiteral("Relay stopped"), QStringLiteral("Starting relay..."),
                                     QStringLiteral("Relay started successfully")}));
        // Entry 4 is "Relay stopped" and entry 5 the next "Starting relay...": restart must pause
        // at least 500 ms between them. For example, 10:00:00.100 to 10:00:00.700 gives 600 and
        // passes.
        QVERIFY2(main.at(4).timestamp.msecsTo(main.at(5).timestamp) >= 500,
                 qPrintable(QString::number(main.at(4).timestamp.msecsTo(main.at(5).timestamp))));
        QCOMPARE(diagnostics(), (QList<QPair<LogLevel, QString>>{{LogLevel::info, QStringLiteral("Connection established")},
                                                                 {LogLevel::warn, QStringLiteral("Connection lost")},
                                                                 {LogLevel::info, QStringLiteral("Connection established")}}));
        // The old session may still be listed briefly, so the test waits until only one remains.
        QTRY_COMPARE(m_server->relays().size(), 1);
    }

    // Each message counts once for the day: one runtime keeps its totals across reconnects, and
    // a new runtime counts from zero again.
    void countersCountEachMessageOnce()
    {
        // One "Message watcher started" line per connection, so the count marks each new
        // connection's watcher.
        const auto watcherStarts = [this] {
            return logTexts(QStringLiteral("mac-relay")).filter(QStringLiteral("Message watcher started")).size();
        };
        const auto incoming = [this](const QString& text) {
            // Only the sender and text are given; the other fields take their defaults.
            return m_sim->addIncoming({QStringLiteral("+14155550123"), text, {}, {}, {}, {}, {}}).ok();
        };
        QVERIFY(startAndConnect());
        // Waits for the watcher before adding messages, so they arrive after it is running.
        QTRY_VERIFY_WITH_TIMEOUT(watcherStarts() == 1, 10000);
        QVERIFY(incoming(QStringLiteral("one")));
        QVERIFY(incoming(QStringLiteral("two")));
        QTRY_COMPARE_WITH_TIMEOUT(m_status->state().messagesReceivedToday, 2, 10000);

        // The server drops the connection; the same runtime reconnects.
        RelayRuntimeHost* runtime = m_manager->runtime();
        // closeRelays returns the number of sessions closed; 1 means just this relay's.
        QCOMPARE(m_server->closeRelays(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_status->state().connected, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_status->state().connected, 10000);
        // A reconnect keeps the same runtime, so the count of 2 must survive it.
        QCOMPARE(m_manager->runtime(), runtime);
        // The reconnect starts a second watcher; "three" is added only after it is running.
        QTRY_VERIFY_WITH_TIMEOUT(watcherStarts() == 2, 10000);
        QVERIFY(incoming(QStringLiteral("three")));
        QTRY_COMPARE_WITH_TIMEOUT(m_status->state().messagesReceivedToday, 3, 10000);

        // A new runtime counts from zero; its first message adds one, not zero.
        QVERIFY(awaitDone(m_manager->stop(QStringLiteral("user"))));
        QVERIFY(startAndConnect());
        QTRY_VERIFY_WITH_TIMEOUT(watcherStarts() == 3, 10000);
        QVERIFY(incoming(QStringLiteral("four")));
        // 4 is the earlier runtime's 3 plus the new runtime's first message.
        QTRY_COMPARE_WITH_TIMEOUT(m_status->state().messagesReceivedToday, 4, 10000);
        QTest::qWait(300); // a late double count would show here
        QCOMPARE(m_status->state().messagesReceivedToday, 4);
        // Nothing was sent, so the sent counter must stay at zero throughout.
        QCOMPARE(m_status->state().messagesSentToday, 0);
    }

    // A null error means the sync is expected to return no error at all.
    void syncContacts_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("error"); // null: none

        QTest::newRow("never started") << QStringLiteral("never started") << false << QStringLiteral("Relay not running");
        QTest::newRow("stopped") << QStringLiteral("stopped") << false << QStringLiteral("Relay not running");
        QTest::newRow("no full disk access") << QStringLiteral("no full disk access") << false
                                             << QStringLiteral("Full Disk Access required");
        QTest::newRow("no contacts access") << QStringLiteral("no contacts access") << false
                                            << QStringLiteral("Contacts access required");
        // QString() is null, which maps to an expected nullopt below.
        QTest::newRow("running") << QStringLiteral("running") << true << QString();
    }

    // Sets up one situation, then checks the sync's success flag and error. A successful sync must
    // also be seen by the server.
    void syncContacts()
    {
        QFETCH(QString, situation);
        QFETCH(bool, success);
        QFETCH(QString, error);

        // Every situation but "never started" begins from a connected relay.
        if (situation != QLatin1String("never started"))
            QVERIFY(startAndConnect());
        if (situation == QLatin1String("stopped"))
            QVERIFY(awaitDone(m_manager->stop(QStringLiteral("user"))));
        if (situation == QLatin1String("no full disk access"))
            QVERIFY(QFile::remove(m_probeDatabase));
        if (situation == QLatin1String("no contacts access"))
            QVERIFY(QFile::setPermissions(m_probeContacts, QFileDevice::Permissions()));

        // Only a completion event after this point counts as this sync's.
        const qint64 since = m_server->lastSeq();
        const auto result = await(m_manager->syncContacts());
        QVERIFY(result);
        QCOMPARE(result->success, success);
        // A null expected string means the result must carry no error.
        QCOMPARE(result->error, error.isNull() ? std::nullopt : std::optional<QString>(error));
        if (success) // the sync reached the server
            QVERIFY(m_server->waitForEventType(QStringLiteral("contacts:sync:complete"), 5s, since));
    }
};

// Runs the tests under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestRelayManager)
#include "tst_relaymanager.moc"
