// The application state: start-up decisions, pending registrations, relay switches, registration
// through the real reference server, the midnight schedule and the set-up reset.
#include "core/appstate.h"
#include "awaittask.h"
#include "common/configuration.h"
#include "core/logbufferservice.h"
#include "messagessimulator.h"
#include "core/persistedwizardstate.h"
#include "common/relaycredentials.h"
#include "core/relaymanager.h"
#include "relayserverharness.h"
#include "core/relaystatusservice.h"
#include "testsupport.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>
#include <QScopeGuard>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace velto;
using velto::test::await;

namespace {

// Writes a pending-registration record as a JSON object holding the token and the receive time,
// converted to UTC in ISO form, so tests can plant fresh or stale records. Returns false if the
// config directory cannot be made, the file cannot be opened, or nothing is written.
bool writePending(const QString& token, const QDateTime& receivedAt)
{
    if (!Configuration::ensureConfigDir())
        return false;
    QFile file(Configuration::pendingRegistrationFile());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QJsonObject record{{QStringLiteral("token"), token},
                             {QStringLiteral("receivedAt"), receivedAt.toUTC().toString(Qt::ISODate)}};
    return file.write(QJsonDocument(record).toJson()) > 0;
}

// True only when some buffered log entry's message equals the text exactly. A message with extra
// words or a different ending does not count.
bool logged(const LogBufferService& buffer, const QString& text)
{
    for (const LogEntry& entry : buffer.entries()) {
        if (entry.message == text)
            return true;
    }
    return false;
}

} // namespace

class TestAppState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once for the whole class. The temporary home must be valid before the messages
    // simulator is initialised under it. The reference relay server is started once and shared by
    // every test that registers or connects.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        sim::MessagesSimulator simulator(m_home.path());
        QVERIFY(simulator.init().ok());
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    }

    // Runs before each test. Removing the whole config directory gives every test a start with no
    // credentials, wizard state or pending registration. The environment variable is cleared
    // because a test that sets it with qputenv would otherwise switch auto-start off for every
    // later test.
    void init()
    {
        QDir(Configuration::configDir()).removeRecursively();
        qunsetenv("DISABLE_AUTO_START");
    }

    void registrationLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token");
        // In these rows only the register host of the velto scheme yields a token. The first token
        // item is taken, and percent escapes are decoded, so a%2Bb becomes a+b.
        QTest::newRow("link") << QStringLiteral("velto://register?token=velt_abc_def") << QStringLiteral("velt_abc_def");
        QTest::newRow("first token item wins") << QStringLiteral("velto://register?x=1&token=a&token=b") << QStringLiteral("a");
        QTest::newRow("escaped") << QStringLiteral("velto://register?token=a%2Bb") << QStringLiteral("a+b");
        // value_or turns a missing token into an empty string, so the rows expecting no token pass
        // whether the result holds no value or an empty one.
        QTest::newRow("empty token") << QStringLiteral("velto://register?token=") << QString();
        QTest::newRow("other host") << QStringLiteral("velto://connect?token=abc") << QString();
        QTest::newRow("other scheme") << QStringLiteral("https://register?token=abc") << QString();
        QTest::newRow("no token") << QStringLiteral("velto://register?name=abc") << QString();
    }

    void registrationLinks()
    {
        QFETCH(QString, url);
        QFETCH(QString, token);
        QCOMPARE(AppState::registrationToken(QUrl(url)).value_or(QString()), token);
    }

    void nextMidnight_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("expected");
        const QTimeZone paris("Europe/Paris");
        // Each row expects the first midnight strictly after now, in the same zone. One second
        // past midnight therefore still yields the next day's midnight.
        QTest::newRow("half a minute before") << QDateTime(QDate(2026, 3, 10), QTime(23, 59, 30), paris)
                                              << QDateTime(QDate(2026, 3, 11), QTime(0, 0), paris);
        QTest::newRow("just after midnight") << QDateTime(QDate(2026, 3, 10), QTime(0, 0, 1), paris)
                                             << QDateTime(QDate(2026, 3, 11), QTime(0, 0), paris);
        // Across the year boundary the result rolls over to January 1 of the next year.
        QTest::newRow("end of year") << QDateTime(QDate(2026, 12, 31), QTime(12, 0), paris)
                                     << QDateTime(QDate(2027, 1, 1), QTime(0, 0), paris);
        // Clocks went from 00:00 straight to 01:00 there that night.
        const QTimeZone saoPaulo("America/Sao_Paulo");
        QTest::newRow("midnight missing") << QDateTime(QDate(2018, 11, 3), QTime(23, 59, 30), saoPaulo)
                                          << QDateTime(QDate(2018, 11, 4), QTime(1, 0), saoPaulo);
    }

    void nextMidnight()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, expected);
        const auto due = AppState::nextMidnight(now);
        QVERIFY(due.has_value());
        // Comparing milliseconds since the epoch checks the instant itself, not how its zone is
        // written, which matters for the row whose expected time is 01:00.
        QCOMPARE(due->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void midnightScheduledFromNow()
    {
        AppState state;
        await(state.initialize());
        QVERIFY(state.midnightResetDue().has_value());
        const qint64 seconds = QDateTime::currentDateTime().secsTo(*state.midnightResetDue());
        // The limit is 25 hours rather than 24, so a day that gains an hour at a clock change
        // still passes.
        QVERIFY(seconds > 0 && seconds <= qint64(25) * 3600);
        QCOMPARE(state.midnightResetDue()->time(), QTime(0, 0));
    }

    // A clock about 25 seconds before midnight: the reset fires once, not before midnight, and the
    // next one is planned for the following midnight. Timers of 20 s and more may be rounded to a
    // whole second of the monotonic clock unless precise, so midnight is placed 0.3 s past one:
    // a rounded timer would fire 0.3 s early.
    void midnightResetFiresOnce()
    {
        const QDateTime realNow = QDateTime::currentDateTime();
        const qint64 monotonicMs = QDeadlineTimer::current(Qt::PreciseTimer).deadline();
        // Worked example: with the monotonic clock at 123456789 ms, (123456789 + 25000) % 1000 is
        // 789 and 1300 - 789 is 511. So waitMs is 25511, and midnight lands at monotonic
        // 123482300, 0.3 s past a whole second. The remainder is below 1000, so the difference is
        // never negative, and the outer % 1000 keeps waitMs between 25000 and 25999.
        const qint64 waitMs = 25000 + ((1300 - (monotonicMs + 25000) % 1000) % 1000);
        // A wall-clock moment waitMs before tomorrow's midnight. Its date is still today, hence
        // the addDays(1) in the check below.
        const QDateTime nearMidnight = QDateTime(realNow.date(), QTime(0, 0)).addDays(1).addMSecs(-waitMs);
        const qint64 offset = realNow.msecsTo(nearMidnight);
        // The shifted clock runs at real speed but reads nearMidnight at this moment. The signal
        // handler uses the same clock, so firing times and the due time are on one scale.
        const auto clock = [offset] { return QDateTime::currentDateTime().addMSecs(offset); };
        AppState state;
        state.setClock(clock);
        QList<QDateTime> firedAt;
        connect(&state, &AppState::midnightResetDone, this, [&] { firedAt.append(clock()); });
        await(state.initialize());
        const std::optional<QDateTime> midnight = state.midnightResetDue();
        QVERIFY(midnight.has_value());
        QCOMPARE(midnight->date(), nearMidnight.date().addDays(1));

        // The 40 s timeout leaves room over the roughly 25 s wait.
        QTRY_COMPARE_WITH_TIMEOUT(firedAt.size(), 1, 40000);
        // The extra wait would catch a second firing, for example a timer re-armed for the
        // midnight that just passed.
        QTest::qWait(1500);
        QCOMPARE(firedAt.size(), 1);
        // The reset must not fire before the due midnight. On failure the message shows the actual
        // firing time.
        QVERIFY2(firedAt.first() >= *midnight, qPrintable(firedAt.first().toString(Qt::ISODateWithMs)));
        QVERIFY(logged(state.logBuffer(), QStringLiteral("Daily counters reset at midnight")));
        QVERIFY(state.midnightResetDue().has_value());
        QCOMPARE(state.midnightResetDue()->date(), midnight->date().addDays(1));
        QCOMPARE(state.midnightResetDue()->time(), QTime(0, 0));
    }

    // Set up and auto-start disabled: start-up completes, nothing starts, midnight is scheduled.
    void autoStartDisabled()
    {
        setUpAsRelay();
        // Set after registering, so only the AppState under test sees auto-start switched off.
        qputenv("DISABLE_AUTO_START", "true");
        AppState state;
        await(state.initialize());
        QVERIFY(state.wizardComplete());
        QVERIFY(!state.isCheckingWizard());
        QVERIFY(logged(state.logBuffer(), QStringLiteral("Startup complete")));
        // No relay runtime exists, yet the stage is ready: set up, but not started.
        QVERIFY(state.relayManager()->runtime() == nullptr);
        QVERIFY(state.midnightResetDue().has_value());
        QCOMPARE(state.statusService().state().connectionStage, ConnectionStage::ready);
    }

    // Set up and auto-start on: the relay starts and connects by itself.
    void autoStartConnects()
    {
        setUpAsRelay();
        AppState state;
        await(state.initialize());
        // Auto-start is on because init cleared the variable. The runtime exists as soon as
        // initialize returns, while connecting may take up to 10 s.
        QVERIFY(state.relayManager()->runtime() != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(state.statusService().state().connectionStage, ConnectionStage::connected, 10000);
        // Start-up again (after the wizard, after a permission check): the running relay's stage stays.
        await(state.initialize());
        QCOMPARE(state.statusService().state().connectionStage, ConnectionStage::connected);
        QVERIFY(logged(state.logBuffer(), QStringLiteral("Startup complete")));
        await(state.shutdown());
        // After shutdown no runtime remains and the midnight schedule is dropped.
        QVERIFY(state.relayManager()->runtime() == nullptr);
        QVERIFY(!state.midnightResetDue().has_value());
    }

    void pendingRegistrationAtStartUp_data()
    {
        QTest::addColumn<int>("ageMinutes");
        QTest::addColumn<bool>("setUp");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("confirm");
        // A record 26 minutes old is discarded together with its file, while one 10 minutes old is
        // kept. The relay switch is offered only when a relay is already set up. The cut-off age
        // lies somewhere between these two.
        QTest::newRow("stale, 26 minutes") << 26 << true << false << false;
        QTest::newRow("fresh, set up") << 10 << true << true << true;
        QTest::newRow("fresh, not set up") << 10 << false << true << false;
    }

    void pendingRegistrationAtStartUp()
    {
        QFETCH(int, ageMinutes);
        QFETCH(bool, setUp);
        QFETCH(bool, kept);
        QFETCH(bool, confirm);
        if (setUp)
            setUpAsRelay();
        // Auto-start is off, so the pending token is judged at start-up without a running relay.
        qputenv("DISABLE_AUTO_START", "true");
        // receivedAt is set ageMinutes in the past. The qint64 cast makes the product the type
        // addSecs takes.
        QVERIFY(writePending(QStringLiteral("velt_pending_token"), QDateTime::currentDateTimeUtc().addSecs(qint64(-60) * ageMinutes)));
        AppState state;
        await(state.initialize());
        QCOMPARE(state.pendingRegistrationToken().has_value(), kept);
        QCOMPARE(QFile::exists(Configuration::pendingRegistrationFile()), kept);
        QCOMPARE(state.showRelaySwitchConfirm(), confirm);
    }

    void unreadablePendingRegistrationIsRemoved()
    {
        QVERIFY(Configuration::ensureConfigDir());
        QFile file(Configuration::pendingRegistrationFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Not JSON, so start-up cannot read a token from it.
        file.write("{not json");
        file.close();
        AppState state;
        await(state.initialize());
        QVERIFY(!state.pendingRegistrationToken().has_value());
        // The unreadable file is deleted, and start-up still completes.
        QVERIFY(!QFile::exists(Configuration::pendingRegistrationFile()));
        QVERIFY(logged(state.logBuffer(), QStringLiteral("Startup complete")));
    }

    // A second token while set up: the switch is offered, the newer token waits, the file holds it.
    void tokensWhileSetUp()
    {
        setUpAsRelay();
        qputenv("DISABLE_AUTO_START", "true");
        AppState state;
        await(state.initialize());
        // Two tokens in a row while set up: the second replaces the first, both in memory and in
        // the file.
        state.handleRegistrationToken(QStringLiteral("velt_first_token"));
        state.handleRegistrationToken(QStringLiteral("velt_second_token"));
        QVERIFY(state.showRelaySwitchConfirm());
        QCOMPARE(state.pendingRegistrationToken().value_or(QString()), QStringLiteral("velt_second_token"));
        QFile file(Configuration::pendingRegistrationFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("token")).toString(),
                 QStringLiteral("velt_second_token"));
        file.close();

        // Cancelling drops the waiting token from memory and deletes the file.
        state.cancelRelaySwitch();
        QVERIFY(!state.showRelaySwitchConfirm());
        QVERIFY(!state.pendingRegistrationToken().has_value());
        QVERIFY(!QFile::exists(Configuration::pendingRegistrationFile()));
    }

    // A switch whose registration the server refuses leaves the relay stopped and says why.
    void failedSwitchLeavesRelayStopped()
    {
        setUpAsRelay();
        AppState state;
        await(state.initialize());
        QTRY_COMPARE_WITH_TIMEOUT(state.statusService().state().connectionStage, ConnectionStage::connected, 10000);
        // A token the reference server never issued, so the registration done during the switch is
        // refused.
        state.handleRegistrationToken(QStringLiteral("velt_AAAAAAAAAAAA_DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"));
        QVERIFY(state.showRelaySwitchConfirm());
        await(state.confirmRelaySwitch());
        const QString expected = QStringLiteral("Relay switch failed: Token not found or already used. "
                                                "Try connecting again from the dashboard.");
        // The same text must reach both the log buffer and the status diagnostics.
        QVERIFY(logged(state.logBuffer(), expected));
        const auto& diagnostics = state.statusService().state().diagnostics;
        QVERIFY(std::any_of(diagnostics.begin(), diagnostics.end(),
                            [&](const DiagnosticEntry& d) { return d.message == expected; }));
        // The stage is idle after the failed switch: the relay was stopped for the switch and was
        // not started again.
        QCOMPARE(state.statusService().state().connectionStage, ConnectionStage::idle);
        QVERIFY(!state.showRelaySwitchSuccess());
        // Stops anything still running before the state object is destroyed.
        await(state.shutdown());
    }

    // A switch with a good token re-registers and starts the relay again.
    void switchToNewToken()
    {
        setUpAsRelay();
        AppState state;
        await(state.initialize());
        QTRY_COMPARE_WITH_TIMEOUT(state.statusService().state().connectionStage, ConnectionStage::connected, 10000);
        // A fresh token from the harness, which the server accepts.
        const QString token = m_server.issueRegistrationToken();
        state.handleRegistrationToken(token);
        await(state.confirmRelaySwitch());
        QVERIFY(state.showRelaySwitchSuccess());
        // The persisted wizard state now holds the new token. A missing state or token compares as
        // an empty string and fails the check.
        QCOMPARE(PersistedWizardState::load().value_or(PersistedWizardState{}).token.value_or(QString()), token);
        QTRY_COMPARE_WITH_TIMEOUT(state.statusService().state().connectionStage, ConnectionStage::connected, 10000);
        await(state.shutdown());
    }

    void registrationWithoutServerUrl()
    {
        AppState state;
        const RegistrationResult result =
            await(state.registerRelay(QStringLiteral("velt_x"), QStringLiteral("Mac"), {}, false, QString()));
        QVERIFY(!result.success);
        QCOMPARE(result.error.value_or(QString()), QStringLiteral("API_SERVER_URL not configured"));
        QVERIFY(!QFile::exists(Configuration::relayAuthFile()));
    }

    // Registration records the set-up: credentials, the wizard state with what was acknowledged, ready.
    void registrationRecordsSetUp()
    {
        AppState state;
        // A pending record is written beforehand, and a successful registration must delete it.
        QVERIFY(writePending(QStringLiteral("velt_waiting"), QDateTime::currentDateTimeUtc()));
        const QString token = m_server.issueRegistrationToken();
        const QList<ManualAccount> accounts{ManualAccount::create(AccountType::email, QStringLiteral("me@example.com"))};
        const RegistrationResult result =
            await(state.registerRelay(token, QStringLiteral("Kitchen Mac"), accounts, true, m_server.wsUrl().toString()));
        QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
        const auto wizard = PersistedWizardState::load();
        QVERIFY(wizard.has_value());
        QCOMPARE(wizard->token.value_or(QString()), token);
        QCOMPARE(wizard->relayName.value_or(QString()), QStringLiteral("Kitchen Mac"));
        QVERIFY(wizard->permissionsAcknowledged && wizard->permissionsAcknowledged->override);
        QVERIFY(wizard->permissionsAcknowledged->overrideTimestamp.has_value());
        QVERIFY(wizard->permissionsAcknowledged->lastCheckedStates.has_value());
        QCOMPARE(wizard->manualAccounts.value_or(QList<ManualAccount>{}), accounts);
        QVERIFY(!QFile::exists(Configuration::pendingRegistrationFile()));
        const RelayRuntimeState status = state.statusService().state();
        // After registration the stage is ready. The status also carries the manual account
        // identifiers and the server URL that was used.
        QCOMPARE(status.connectionStage, ConnectionStage::ready);
        QCOMPARE(status.manualAccounts.value_or(QStringList{}), QStringList{QStringLiteral("me@example.com")});
        QCOMPARE(status.backendUrl.value_or(QString()), m_server.wsUrl().toString());
        QVERIFY(logged(state.logBuffer(), QStringLiteral("Registration complete")));
    }

    void resetWipesConfiguration()
    {
        setUpAsRelay();
        AppState state;
        // The reset removes the entire config directory, not just the files inside it.
        QVERIFY(state.clearWizardState().ok());
        QVERIFY(!QDir(Configuration::configDir()).exists());
        QVERIFY(logged(state.logBuffer(), QStringLiteral("All config files cleared")));
    }

    // A removal the system refuses (an immutable file, which even root cannot delete) reports
    // the system's reason, and the reset is not reported as done.
    void failedResetSaysWhy()
    {
        setUpAsRelay();
        const QString pinned = Configuration::relayAuthFile();
        // The file is kept open so the scope guard has a descriptor for clearing the flag later.
        const int fd = ::open(QFile::encodeName(pinned).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        int flags = 0;
        // The comma expression sets the immutable bit in flags and then writes it back. If reading
        // the flags fails, no write is tried. pinnedOk reports whether the file is now pinned.
        const bool pinnedOk = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
                           && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        // Created before the skip, so the flag is cleared and the descriptor closed on every exit,
        // including a skip or a failed check. Without it the temporary home could not be removed.
        // The lambda changes its own copy of flags, hence mutable.
        const auto unpin = qScopeGuard([fd, flags]() mutable {
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            ::close(fd);
        });
        if (!pinnedOk)
            QSKIP("this file system or user cannot make a file immutable");

        AppState state;
        const auto cleared = state.clearWizardState();
        QVERIFY(!cleared.ok());
        // The error names the removal step and the system errno, which is EPERM for an immutable
        // file.
        QCOMPARE(cleared.error().step(), FileError::Step::remove);
        QCOMPARE(cleared.error().systemError(), EPERM);
        QVERIFY(QFile::exists(pinned));
        QVERIFY(!logged(state.logBuffer(), QStringLiteral("All config files cleared")));
    }

private:
    // Credentials and a wizard state for the reference server, as a registration leaves them.
    void setUpAsRelay()
    {
        // A separate AppState performs the registration, so the state under test finds credentials
        // and wizard state only through what registration left on disk.
        AppState registrar;
        const RegistrationResult result = await(registrar.registerRelay(
            m_server.issueRegistrationToken(), QStringLiteral("Test Mac"), {}, true, m_server.wsUrl().toString()));
        QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
    }

    // Declared before m_server, so the home is constructed first and destroyed last.
    test::TemporaryHome m_home;
    RelayServerHarness m_server;
};

// Runs the tests with a core application, without a GUI.
QTEST_GUILESS_MAIN(TestAppState)
#include "tst_appstate.moc"
