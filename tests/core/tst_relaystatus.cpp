// The status service and the in-app log buffer: caps, counters, stage from the stored files,
// uptime, and the copy of each log entry that goes to the system log.
#include "permissions/codablepermissionsnapshot.h"
#include "common/configuration.h"
#include "core/logbufferservice.h"
#include "core/relaystatusservice.h"
#include "awaittask.h"
#include "testsupport.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

// Tests the relay status service and the in-app log buffer through their public calls, using files
// placed under a temporary home and a clock the test moves by hand. A message handler, installed
// once for the whole run, copies every Qt message whose category starts with the relay prefix into
// a global list and passes all other messages on to the handler it replaced. Tests read that list
// to check what each call sent to the system log. Before every test, init empties the list and
// unsets the private-logging variable, so each test sees only its own lines and starts out
// redacted. The two metatype declarations let LogLevel and ConnectionStage serve as columns in the
// data tables.
Q_DECLARE_METATYPE(velto::LogLevel)
Q_DECLARE_METATYPE(velto::ConnectionStage)

using namespace velto;

namespace {

// What reached the system log under our subsystem.
struct SystemLogLine {
    // Qt's message type, which tests compare against the expected mapping from log level to Qt
    // type.
    QtMsgType type;
    QString category;
    QString text;
};

// Filled by captureSystemLog for the whole run and emptied by init before each test. It is global
// because a Qt message handler is a plain function with no context argument.
QList<SystemLogLine> g_systemLog;
// The handler that was active before initTestCase. Messages outside the relay categories are
// forwarded to it, and cleanupTestCase reinstalls it.
QtMessageHandler g_previousHandler = nullptr;

void captureSystemLog(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // A message with no category is never captured, and neither is one in a category outside the
    // prefix.
    if (context.category && QByteArray(context.category).startsWith("com.velto.relay.")) {
        g_systemLog.append({type, QString::fromLatin1(context.category), text});
        return;
    }
    // Forwarded so that unrelated messages keep their usual output while the capture is installed.
    g_previousHandler(type, context, text);
}

// True only when the file opened, was truncated and took every byte; a short write counts as
// failure.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Stored file content for a table row: null leaves the file away.
void placeFile(const QString& path, const QByteArray& content)
{
    // Removed first, so a null row leaves no file and a non-null row never inherits bytes from an
    // earlier row.
    QFile::remove(path);
    // An empty but non-null QByteArray still writes an empty file; only a null one means the file
    // is absent.
    if (!content.isNull())
        QVERIFY(writeFile(path, content));
}

// Runs the coroutine initialize() through the test helper and reports whether its wait succeeded
// within five seconds.
bool initialize(RelayStatusService& service)
{
    return test::start([&service] { return service.initialize(); }).wait(std::chrono::seconds(5));
}

// A clock the test moves by hand.
struct ManualClock {
    // A fixed UTC moment, so timestamps compare exactly. Tests move now forward, and the service
    // sees the new value on its next read.
    QDateTime now = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    RelayStatusService::Clock function()
    {
        // Captures this, so the ManualClock must outlive any service using it. Each call returns
        // the current now, not a copy taken when the function was made.
        return [this] { return now; };
    }
};

// Strips ids and timestamps, so tests can compare whole diagnostic lists by level and message
// alone.
QList<QPair<LogLevel, QString>> diagnosticsOf(const RelayStatusService& service)
{
    QList<QPair<LogLevel, QString>> out;
    for (const DiagnosticEntry& d : service.state().diagnostics)
        out.append({d.level, d.message});
    return out;
}

// "k=v;k=v" → context.
LogContext contextOf(const QString& spec)
{
    LogContext context;
    // Empty pairs are skipped. The key is the text before the first '=', and the value is
    // everything after it, so a value may itself hold '='. Example: "zeta=last;alpha=first" gives
    // zeta→last and alpha→first; a null spec gives an empty context.
    for (const QString& pair : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        context.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    return context;
}

} // namespace

// Each slot builds its own service or buffer. The only shared parts are the temporary home, the
// captured log list and the environment variable, and init resets the last two.
class TestRelayStatus : public QObject {
    Q_OBJECT

    // Configuration fixes its paths at first use, so the home is set before any test runs.
    test::TemporaryHome m_home;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Installed once for the run and left in place until cleanupTestCase.
        g_previousHandler = qInstallMessageHandler(captureSystemLog);
    }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }
    void init()
    {
        // Clearing keeps counts exact, such as the 501 mirrored lines expected in
        // logBufferKeepsNewest500.
        g_systemLog.clear();
        // With the variable unset, mirrored lines are redacted by default, unless a mirroring row
        // sets it.
        qunsetenv("VELTO_LOG_PRIVATE");
    }

    // ---- status service ----

    void initializeFromFiles_data()
    {
        // Each row places up to three files, where a null value means no file, and lists the state
        // expected after initialize.
        QTest::addColumn<QByteArray>("wizardState");
        QTest::addColumn<QByteArray>("credentials");
        QTest::addColumn<QByteArray>("permissionCache");
        QTest::addColumn<ConnectionStage>("stage");
        QTest::addColumn<QString>("relayName");  // null: none
        QTest::addColumn<QString>("relayId");    // null: none
        QTest::addColumn<QString>("tenantName"); // null: none
        QTest::addColumn<QString>("backendUrl"); // null: none; "default": Configuration::apiServerUrl()
        QTest::addColumn<QString>("permissions"); // null: none; else "fullDisk/contacts/automation" raw states

        // Null, so placeFile removes the file instead of writing an empty one.
        const QByteArray none;
        const QByteArray creds =
            R"({"apiKey":"k1","backendUrl":"ws://127.0.0.1:9/relay","relayId":"R1","tenantId":"T1","tenantName":"Acme"})";
        const QByteArray credsNoBackend = R"({"apiKey":"k1","relayId":"R1","tenantId":"T1"})";
        const QByteArray credsNoKey = R"({"relayId":"R1","tenantId":"T1"})";
        const QByteArray wizard = R"({"relayName":"Office Mac","completedAt":"2024-05-01T12:00:00Z"})";

        // With no file at all the stage is awaitingSetup. Any decodable wizard state, even "{}",
        // moves the stage to idle.
        QTest::newRow("nothing stored") << none << none << none << ConnectionStage::awaitingSetup << QString()
                                        << QString() << QString() << QString() << QString();
        QTest::newRow("wizard state only") << wizard << none << none << ConnectionStage::idle
                                           << QStringLiteral("Office Mac") << QString() << QString() << QString()
                                           << QString();
        QTest::newRow("empty wizard state") << QByteArray("{}") << none << none << ConnectionStage::idle << QString()
                                            << QString() << QString() << QString() << QString();
        // A wizard state file that exists but fails to decode counts as no setup. Acknowledgements
        // lacking the override Boolean do not decode, as the decode table in tst_wizardstate also
        // expects.
        QTest::newRow("undecodable wizard state")
            << QByteArray(R"({"permissionsAcknowledged":{"fullDisk":true,"contacts":true}})") << none << none
            << ConnectionStage::awaitingSetup << QString() << QString() << QString() << QString() << QString();
        // Credentials holding an apiKey give the ready stage, with or without a wizard state, and
        // supply relayId, tenantId, tenantName and backendUrl.
        QTest::newRow("credentials without wizard state")
            << none << creds << none << ConnectionStage::ready << QString() << QStringLiteral("R1")
            << QStringLiteral("Acme") << QStringLiteral("ws://127.0.0.1:9/relay") << QString();
        QTest::newRow("both") << wizard << creds << none << ConnectionStage::ready << QStringLiteral("Office Mac")
                              << QStringLiteral("R1") << QStringLiteral("Acme") << QStringLiteral("ws://127.0.0.1:9/relay")
                              << QString();
        // With no backendUrl in the credentials, the state falls back to
        // Configuration::apiServerUrl(), which the "default" marker stands for.
        QTest::newRow("credentials without backend") << wizard << credsNoBackend << none << ConnectionStage::ready
                                                     << QStringLiteral("Office Mac") << QStringLiteral("R1") << QString()
                                                     << QStringLiteral("default") << QString();
        // Credentials without an apiKey leave the identity empty, and the stage follows the wizard
        // state alone.
        QTest::newRow("credentials without key") << wizard << credsNoKey << none << ConnectionStage::idle
                                                 << QStringLiteral("Office Mac") << QString() << QString() << QString()
                                                 << QString();
        // An unrecognised raw state such as "maybe" reads as unknown, and so does a missing
        // automationState.
        QTest::newRow("permission cache")
            << wizard << none << QByteArray(R"({"fullDiskState":"granted","contactsState":"maybe"})")
            << ConnectionStage::idle << QStringLiteral("Office Mac") << QString() << QString() << QString()
            << QStringLiteral("granted/unknown/unknown");
        QTest::newRow("permission cache with details")
            << wizard << none
            << QByteArray(R"({"fullDiskState":"denied","fullDiskDetail":"no","contactsState":"granted","automationState":"error"})")
            << ConnectionStage::idle << QStringLiteral("Office Mac") << QString() << QString() << QString()
            << QStringLiteral("denied/granted/error");
        // Without contactsState the cache yields no permissions at all, whereas a missing
        // automationState did not prevent loading.
        QTest::newRow("permission cache without contacts")
            << wizard << none << QByteArray(R"({"fullDiskState":"granted"})") << ConnectionStage::idle
            << QStringLiteral("Office Mac") << QString() << QString() << QString() << QString();
    }

    void initializeFromFiles()
    {
        QFETCH(QByteArray, wizardState);
        QFETCH(QByteArray, credentials);
        QFETCH(QByteArray, permissionCache);
        QFETCH(ConnectionStage, stage);
        QFETCH(QString, relayName);
        QFETCH(QString, relayId);
        QFETCH(QString, tenantName);
        QFETCH(QString, backendUrl);
        QFETCH(QString, permissions);

        // The directory must exist before placeFile writes into it.
        QVERIFY(Configuration::ensureConfigDir().ok());
        placeFile(Configuration::wizardStateFile(), wizardState);
        placeFile(Configuration::relayAuthFile(), credentials);
        placeFile(Configuration::permissionCacheFile(), permissionCache);

        // Maps a null column to nullopt, so a null expectation means the field is absent.
        auto optional = [](const QString& s) { return s.isNull() ? std::nullopt : std::optional<QString>(s); };
        ManualClock clock;
        RelayStatusService service;
        service.setClock(clock.function());
        QSignalSpy changed(&service, &RelayStatusService::stateChanged);
        QVERIFY(initialize(service));
        // Initialize must emit at least one stateChanged; the exact count is not fixed.
        QVERIFY(changed.size() >= 1);

        const RelayRuntimeState& state = service.state();
        QCOMPARE(state.connectionStage, stage);
        QCOMPARE(state.relayName, optional(relayName));
        QCOMPARE(state.relayId, optional(relayId));
        // tenantId is expected exactly when relayId is, since both come from credentials that
        // carry T1 in every row that has them.
        QCOMPARE(state.tenantId, relayId.isNull() ? std::nullopt : std::optional<QString>(QStringLiteral("T1")));
        QCOMPARE(state.tenantName, optional(tenantName));
        QCOMPARE(state.backendUrl, backendUrl == QLatin1String("default") ? std::optional<QString>(Configuration::apiServerUrl())
                                                                            : optional(backendUrl));
        // Start-up never reports a live connection and adds no diagnostics.
        QCOMPARE(state.connected, false);
        QVERIFY(state.diagnostics.isEmpty());
        if (permissions.isNull()) {
            QVERIFY(!state.permissions);
        } else {
            QVERIFY(state.permissions);
            const QString seen = permissionStateRawValue(state.permissions->fullDisk.state) + QLatin1Char('/')
                                 + permissionStateRawValue(state.permissions->contacts.state) + QLatin1Char('/')
                                 + permissionStateRawValue(state.permissions->automation.state);
            QCOMPARE(seen, permissions);
            // lastCheckedAt comes from the injected clock at load time; none of the cache files in
            // the table hold a time.
            QCOMPARE(state.permissions->contacts.lastCheckedAt, clock.now); // the time of loading
        }
        // rawValue(stage) gives the stage's text form. The line must arrive as an info message in
        // the RelayStatus category.
        const QString line = QStringLiteral("Relay status service initialized, stage: ") + rawValue(stage);
        QVERIFY(std::any_of(g_systemLog.begin(), g_systemLog.end(), [&](const SystemLogLine& l) {
            return l.category == QLatin1String("com.velto.relay.RelayStatus") && l.type == QtInfoMsg && l.text == line;
        }));
    }

    // Calling initialize a second time on the same service reads the files anew. Credentials
    // placed between the calls move the stage from idle to ready and set the new relay id.
    void initializeRereadsFiles()
    {
        QVERIFY(Configuration::ensureConfigDir().ok());
        placeFile(Configuration::wizardStateFile(), "{}");
        // A null QByteArray removes any credentials left by an earlier test.
        placeFile(Configuration::relayAuthFile(), QByteArray());
        placeFile(Configuration::permissionCacheFile(), QByteArray());
        RelayStatusService service;
        QVERIFY(initialize(service));
        QCOMPARE(service.state().connectionStage, ConnectionStage::idle);

        placeFile(Configuration::relayAuthFile(), R"({"apiKey":"k","relayId":"R2","tenantId":"T2"})");
        QVERIFY(initialize(service));
        QCOMPARE(service.state().connectionStage, ConnectionStage::ready);
        QCOMPARE(service.state().relayId, std::optional<QString>(QStringLiteral("R2")));
    }

    // Start-up runs again after the wizard and after a permission check while the relay may be
    // running: the stage stays the one the relay reported, the identity is refreshed.
    void reinitializeKeepsTheRunningStage_data()
    {
        QTest::addColumn<ConnectionStage>("stage");
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << ConnectionStage::connected << true;
        QTest::newRow("reconnecting") << ConnectionStage::connecting << false;
    }

    // The first initialize gives ready. After setConnectionState reports a running stage, the
    // second initialize must keep that stage and the connected flag, while relayId still comes
    // from the file.
    void reinitializeKeepsTheRunningStage()
    {
        QFETCH(ConnectionStage, stage);
        QFETCH(bool, connected);
        QVERIFY(Configuration::ensureConfigDir().ok());
        placeFile(Configuration::wizardStateFile(), R"({"relayName":"Office Mac"})");
        placeFile(Configuration::relayAuthFile(), R"({"apiKey":"k","relayId":"R3","tenantId":"T3"})");
        placeFile(Configuration::permissionCacheFile(), QByteArray());
        RelayStatusService service;
        QVERIFY(initialize(service));
        QCOMPARE(service.state().connectionStage, ConnectionStage::ready);
        // Designated initializers set only the named fields; connectionUpdatesAndUptime shows that
        // fields left out do not change the state.
        service.setConnectionState({.connectionStage = stage, .connected = connected});

        QVERIFY(initialize(service));
        QCOMPARE(service.state().connectionStage, stage);
        QCOMPARE(service.state().connected, connected);
        QCOMPARE(service.state().relayId, std::optional<QString>(QStringLiteral("R3")));
    }

    // Uptime counts from the moment connected becomes true, read through the injected clock. Each
    // change of connected adds one diagnostic, and stage changes alone add none.
    void connectionUpdatesAndUptime()
    {
        ManualClock clock;
        RelayStatusService service;
        service.setClock(clock.function());
        QSignalSpy uptimeChanged(&service, &RelayStatusService::uptimeStartedAtChanged);

        // Disconnected: no uptime.
        QCOMPARE(service.getStatusSnapshot().uptimeSeconds, 0.0);

        // Connecting without ever having been connected adds no diagnostic and starts no uptime.
        service.setConnectionState({.connectionStage = ConnectionStage::connecting, .connected = false});
        QVERIFY(diagnosticsOf(service).isEmpty());
        QVERIFY(!service.uptimeStartedAt());

        service.setConnectionState({.connectionStage = ConnectionStage::connected, .connected = true,
                                    .tenantName = QStringLiteral("Acme")});
        QCOMPARE(service.uptimeStartedAt(), std::optional<QDateTime>(clock.now));
        const QDateTime upAt = clock.now;
        // Advances 90 500 ms, so the snapshot reads 90 500 / 1000 = 90.5 seconds.
        clock.now = clock.now.addMSecs(90500);
        QCOMPARE(service.getStatusSnapshot().uptimeSeconds, 90.5);
        QCOMPARE(service.state().uptimeSeconds, 0.0); // only the copy carries it

        // Connected again: the uptime keeps running and no diagnostic is added.
        service.setConnectionState({.connectionStage = ConnectionStage::connected, .connected = true});
        QCOMPARE(service.uptimeStartedAt(), std::optional<QDateTime>(upAt));
        // Ten more seconds gives 90.5 + 10 = 100.5, still counted from the first connect, not from
        // the repeated one.
        clock.now = clock.now.addSecs(10);
        QCOMPARE(service.getStatusSnapshot().uptimeSeconds, 100.5);

        // Absent fields stay as they are; an update cannot clear them.
        service.setConnectionState({.manualAccounts = QStringList{QStringLiteral("+14155550100")}});
        QCOMPARE(service.state().tenantName, std::optional<QString>(QStringLiteral("Acme")));
        QCOMPARE(service.state().connectionStage, ConnectionStage::connected);
        QCOMPARE(service.state().connected, true);

        // Losing the connection clears the start time, so the snapshot reads 0 again. The
        // diagnostics then hold one info for the connect and one warn for the loss. The uptime
        // signal has fired twice: once on start and once on clear.
        service.setConnectionState({.connectionStage = ConnectionStage::connecting, .connected = false});
        QVERIFY(!service.uptimeStartedAt());
        QCOMPARE(service.getStatusSnapshot().uptimeSeconds, 0.0);
        QCOMPARE(service.state().manualAccounts, std::optional<QStringList>(QStringList{QStringLiteral("+14155550100")}));
        QCOMPARE(diagnosticsOf(service), (QList<QPair<LogLevel, QString>>{{LogLevel::info, QStringLiteral("Connection established")},
                                                                       {LogLevel::warn, QStringLiteral("Connection lost")}}));
        QCOMPARE(uptimeChanged.size(), 2);

        // A stage change alone (say, an error while disconnected) adds nothing.
        service.setConnectionState({.connectionStage = ConnectionStage::error});
        // Still two diagnostics. connected stays false because this update left it out.
        QCOMPARE(service.state().diagnostics.size(), 2);
        QCOMPARE(service.state().connected, false);
    }

    // 51 appends, with the clock one second apart. The oldest entry, d0, is dropped, so d1 (odd
    // index, so warn) leads and d50, stamped with the final clock, ends the list.
    void diagnosticsKeepNewest50()
    {
        ManualClock clock;
        RelayStatusService service;
        service.setClock(clock.function());
        QSignalSpy appended(&service, &RelayStatusService::diagnosticAppended);
        for (int i = 0; i < 51; ++i) {
            clock.now = clock.now.addSecs(1);
            // An even i gives error and an odd i gives warn, which fixes the level expected for
            // d1.
            service.appendDiagnostic(i % 2 ? LogLevel::warn : LogLevel::error, QStringLiteral("d%1").arg(i));
        }
        const auto& diagnostics = service.state().diagnostics;
        QCOMPARE(diagnostics.size(), 50);
        QCOMPARE(diagnostics.first().message, QStringLiteral("d1"));
        QCOMPARE(diagnostics.first().level, LogLevel::warn);
        QCOMPARE(diagnostics.last().message, QStringLiteral("d50"));
        QCOMPARE(diagnostics.last().timestamp, clock.now);
        // The signal fires for every append, including the one that caused a drop.
        QCOMPARE(appended.size(), 51);
        // Only the first and last ids are compared, to show entries get distinct ids.
        QVERIFY(diagnostics.first().id != diagnostics.last().id);
    }

    void heartbeatAndDailyCounters()
    {
        ManualClock clock;
        RelayStatusService service;
        service.setClock(clock.function());
        service.recordHeartbeat();
        // The heartbeat time is the clock's current now.
        QCOMPARE(service.state().lastHeartbeat, std::optional<QDateTime>(clock.now));

        for (int i = 0; i < 3; ++i)
            service.incrementMessagesSentToday();
        service.incrementMessagesReceivedToday();
        QCOMPARE(service.state().messagesSentToday, 3);
        QCOMPARE(service.state().messagesReceivedToday, 1);

        // Observers see the sent counter zeroed first, then the received one.
        QList<QPair<qint64, qint64>> seen;
        // Connected after the counters are set, so only emissions from the reset are recorded. The
        // lambda captures locals by reference, which holds because the service dies with this
        // slot.
        connect(&service, &RelayStatusService::stateChanged, this, [&] {
            seen.append({service.state().messagesSentToday, service.state().messagesReceivedToday});
        });
        // Cleared so that only the reset's own system-log line is counted.
        g_systemLog.clear();
        service.resetDailyCounters();
        // mid(0, 2) checks only the first two emissions: {0,1} after the sent counter is zeroed,
        // then {0,0} after the received one. Any later emissions are not checked.
        QCOMPARE(seen.mid(0, 2), (QList<QPair<qint64, qint64>>{{0, 1}, {0, 0}}));
        QCOMPARE(diagnosticsOf(service), (QList<QPair<LogLevel, QString>>{{LogLevel::info, QStringLiteral("Daily counters reset")}}));
        // Exactly one system-log line, even though a diagnostic is added too; its text differs
        // from the diagnostic's message.
        QCOMPARE(g_systemLog.size(), 1);
        QCOMPARE(g_systemLog.first().category, QStringLiteral("com.velto.relay.RelayStatus"));
        QCOMPARE(g_systemLog.first().text, QStringLiteral("Daily message counters reset"));
        QCOMPARE(int(g_systemLog.first().type), int(QtInfoMsg));
    }

    // updatePermissions changes the state at once, but the cache file is checked only after
    // waitForPendingWrites. A fresh service must then load the same snapshot from it.
    void updatePermissionsPersists()
    {
        QVERIFY(Configuration::ensureConfigDir().ok());
        QFile::remove(Configuration::permissionCacheFile());
        PermissionSnapshot snapshot = PermissionSnapshot::empty();
        // The fields are the state, an optional detail, and the time of the check.
        snapshot.fullDisk = {PermissionState::granted, std::nullopt, QDateTime::currentDateTimeUtc()};
        snapshot.contacts = {PermissionState::denied, QStringLiteral("Contacts access denied. Grant access in System Settings."),
                             QDateTime::currentDateTimeUtc()};

        RelayStatusService service;
        service.updatePermissions(snapshot);
        QCOMPARE(service.state().permissions, std::optional<PermissionSnapshot>(snapshot));
        service.waitForPendingWrites();

        QFile file(Configuration::permissionCacheFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto stored = CodablePermissionSnapshot::fromJson(file.readAll());
        QVERIFY(stored);
        // Compared through the codable form, which is the form fromJson reads from the cache file.
        QCOMPARE(*stored, CodablePermissionSnapshot::from(snapshot));

        // A later start-up reads it back.
        RelayStatusService next;
        // A new service with no clock set loads the cache. Only states and detail are compared,
        // because lastCheckedAt is set at load time.
        QVERIFY(initialize(next));
        QVERIFY(next.state().permissions);
        QCOMPARE(next.state().permissions->contacts.state, PermissionState::denied);
        QCOMPARE(next.state().permissions->contacts.detail, snapshot.contacts.detail);
        QCOMPARE(next.state().permissions->fullDisk.state, PermissionState::granted);
    }

    // ---- log buffer ----

    void logBufferKeepsNewest500()
    {
        LogBufferService buffer;
        QList<QUuid> seen;
        // The callback records ids in the order entries arrive.
        buffer.onNewEntry = [&](const LogEntry& e) { seen.append(e.id); };
        QList<QUuid> appended;
        for (int i = 0; i < 501; ++i) {
            const LogEntry entry = LogEntry::make(LogLevel::info, QStringLiteral("line %1").arg(i));
            appended.append(entry.id);
            buffer.append(entry);
        }
        QCOMPARE(buffer.entries().size(), 500);
        QCOMPARE(buffer.entries().first().message, QStringLiteral("line 1"));
        QCOMPARE(buffer.entries().last().message, QStringLiteral("line 500"));
        // The callback saw every entry once, in order, including the one that pushed out the first.
        QCOMPARE(seen, appended);
        // Every append is mirrored to the system log, the dropped entry included.
        QCOMPARE(g_systemLog.size(), 501);
    }

    // clear removes all entries, then appends one info entry, "Logs cleared", with source main and
    // an empty context. The spy, attached before clear, sees only that append.
    void clearLeavesOneEntry()
    {
        LogBufferService buffer;
        buffer.append(LogLevel::error, QStringLiteral("boom"), QStringLiteral("mac-relay"));
        buffer.append(LogLevel::warn, QStringLiteral("hmm"));
        QSignalSpy appended(&buffer, &LogBufferService::entryAppended);
        buffer.clear();
        QCOMPARE(buffer.entries().size(), 1);
        const LogEntry& e = buffer.entries().first();
        QCOMPARE(e.level, LogLevel::info);
        QCOMPARE(e.message, QStringLiteral("Logs cleared"));
        QCOMPARE(e.source, std::optional<QString>(QStringLiteral("main")));
        QVERIFY(e.context.isEmpty());
        QCOMPARE(appended.size(), 1);
    }

    // destroy empties the buffer and removes onNewEntry without adding an entry. The buffer still
    // accepts appends afterwards, but no callback runs, so calls stays 1.
    void destroyEmptiesSilently()
    {
        LogBufferService buffer;
        int calls = 0;
        buffer.onNewEntry = [&](const LogEntry&) { ++calls; };
        buffer.append(LogLevel::info, QStringLiteral("before"));
        buffer.destroy();
        QVERIFY(buffer.entries().isEmpty());
        QVERIFY(!buffer.onNewEntry);
        buffer.append(LogLevel::info, QStringLiteral("after"));
        QCOMPARE(calls, 1);
        QCOMPARE(buffer.entries().size(), 1);
    }

    void stats()
    {
        LogBufferService buffer;
        const QList<LogLevel> levels{LogLevel::info,  LogLevel::info, LogLevel::warn,  LogLevel::error,
                                     LogLevel::fatal, LogLevel::debug, LogLevel::trace, LogLevel::trace};
        for (LogLevel level : levels)
            buffer.append(level, QStringLiteral("x"));
        // total, error+fatal, warn, info, debug; trace only in the total.
        QCOMPARE(buffer.getStats(), (LogBufferService::Stats{8, 2, 1, 2, 1}));
        buffer.clear();
        // Only the "Logs cleared" info entry remains after clear, giving {1,0,0,1,0}.
        QCOMPARE(buffer.getStats(), (LogBufferService::Stats{1, 0, 0, 1, 0}));
    }

    // Each row appends one "Relay started" entry and gives the Qt type and text expected in the
    // system log. warn, error and fatal map to critical; debug and trace map to debug. When shown,
    // the text is the [source] prefix ([app] without a source), the message, and then the context
    // as compact JSON with sorted keys.
    void mirroring_data()
    {
        QTest::addColumn<LogLevel>("level");
        QTest::addColumn<QString>("source"); // null: no source
        // A spec for contextOf; null gives an empty context.
        QTest::addColumn<QString>("context");
        QTest::addColumn<bool>("showPrivate");
        // The expected QtMsgType, held as an int and compared as one.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("line");

        QTest::newRow("info redacted") << LogLevel::info << QStringLiteral("main") << QString() << false
                                       << int(QtInfoMsg) << QStringLiteral("<private>");
        QTest::newRow("info shown") << LogLevel::info << QStringLiteral("main") << QString() << true << int(QtInfoMsg)
                                    << QStringLiteral("[main] Relay started");
        QTest::newRow("no source reads app") << LogLevel::info << QString() << QString() << true << int(QtInfoMsg)
                                             << QStringLiteral("[app] Relay started");
        QTest::newRow("warn as error") << LogLevel::warn << QStringLiteral("mac-relay") << QString() << true
                                       << int(QtCriticalMsg) << QStringLiteral("[mac-relay] Relay started");
        QTest::newRow("error") << LogLevel::error << QStringLiteral("main") << QString() << true << int(QtCriticalMsg)
                               << QStringLiteral("[main] Relay started");
        QTest::newRow("fatal as error") << LogLevel::fatal << QStringLiteral("main") << QString() << true
                                        << int(QtCriticalMsg) << QStringLiteral("[main] Relay started");
        QTest::newRow("debug") << LogLevel::debug << QStringLiteral("main") << QString() << true << int(QtDebugMsg)
                               << QStringLiteral("[main] Relay started");
        QTest::newRow("trace as debug") << LogLevel::trace << QStringLiteral("main") << QString() << true
                                        << int(QtDebugMsg) << QStringLiteral("[main] Relay started");
        // Keys come out sorted, alpha before zeta, and quotes in values are escaped as in JSON.
        QTest::newRow("context sorted") << LogLevel::info << QStringLiteral("mac-relay")
                                        << QStringLiteral("zeta=last;alpha=first \"q\"") << true << int(QtInfoMsg)
                                        << QStringLiteral("[mac-relay] Relay started {\"alpha\":\"first \\\"q\\\"\",\"zeta\":\"last\"}");
        QTest::newRow("context redacted") << LogLevel::debug << QStringLiteral("mac-relay")
                                          << QStringLiteral("tag=other;guid=abc") << false << int(QtDebugMsg)
                                          << QStringLiteral("<private>");
        // A dupe-images tag makes the line public even while redaction is on; the row above, with
        // any other tag, stays private.
        QTest::newRow("dupe-images public") << LogLevel::debug << QStringLiteral("mac-relay")
                                            << QStringLiteral("tag=dupe-images;guid=abc") << false << int(QtDebugMsg)
                                            << QStringLiteral(R"([mac-relay] Relay started {"guid":"abc","tag":"dupe-images"})");
    }

    void mirroring()
    {
        QFETCH(LogLevel, level);
        QFETCH(QString, source);
        QFETCH(QString, context);
        QFETCH(bool, showPrivate);
        QFETCH(int, type);
        QFETCH(QString, line);
        // Set only for rows that show private data; init unsets it before the next row.
        if (showPrivate)
            qputenv("VELTO_LOG_PRIVATE", "1");

        LogBufferService buffer;
        // A null source becomes nullopt, so the mirrored line reads [app].
        buffer.append(LogEntry::make(level, QStringLiteral("Relay started"),
                                     source.isNull() ? std::nullopt : std::optional<QString>(source), contextOf(context)));
        QCOMPARE(g_systemLog.size(), 1);
        QCOMPARE(g_systemLog.first().category, QStringLiteral("com.velto.relay.LogBuffer"));
        QCOMPARE(int(g_systemLog.first().type), type);
        QCOMPARE(g_systemLog.first().text, line);
        // The in-app copy is never redacted.
        QCOMPARE(buffer.entries().first().message, QStringLiteral("Relay started"));
    }
};

QTEST_GUILESS_MAIN(TestRelayStatus)
#include "tst_relaystatus.moc"
