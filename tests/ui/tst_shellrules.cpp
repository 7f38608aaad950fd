// The shell's and the wizard's rules as tables: status symbol, tray image, menu lines, links,
// root screen, advance and next label, registration hints, summaries.
#include "ui/contentviewmodel.h"
#include "ui/shellrules.h"
#include "ui/wizardrules.h"

#include <QTest>

using namespace velto;

// Metatypes for the enum and optional types used as data columns below.
Q_DECLARE_METATYPE(velto::ConnectionStage)
Q_DECLARE_METATYPE(velto::PermissionState)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
// The four expected status symbols, named by the colour of the circle they show.
const QString white = QString::fromUtf8("\u26AA");
const QString yellow = QString::fromUtf8("\U0001F7E1");
const QString green = QString::fromUtf8("\U0001F7E2");
const QString red = QString::fromUtf8("\U0001F534");
} // namespace

class TestShellRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rows pin the heartbeat edge: a connected relay stays green at 60 s and turns yellow at 61 s;
    // a connected relay with no heartbeat yet is green; a relay that is not connected shows red in
    // the error stage whatever its old heartbeat.
    void statusSymbol_data()
    {
        QTest::addColumn<ConnectionStage>("stage");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("heartbeatAge"); // seconds; -1 for none
        QTest::addColumn<QString>("symbol");
        QTest::newRow("connected, fresh heartbeat") << ConnectionStage::connected << true << 5 << green;
        QTest::newRow("connected, heartbeat 60 s") << ConnectionStage::connected << true << 60 << green;
        QTest::newRow("connected, heartbeat 61 s") << ConnectionStage::connected << true << 61 << yellow;
        QTest::newRow("connected, no heartbeat yet") << ConnectionStage::connected << true << -1 << green;
        QTest::newRow("stale heartbeat, not connected") << ConnectionStage::error << false << 300 << red;
        QTest::newRow("connecting") << ConnectionStage::connecting << false << -1 << yellow;
        QTest::newRow("ready") << ConnectionStage::ready << false << -1 << yellow;
        QTest::newRow("idle") << ConnectionStage::idle << false << -1 << white;
        QTest::newRow("awaiting setup") << ConnectionStage::awaitingSetup << false << -1 << white;
    }
    void statusSymbol()
    {
        QFETCH(ConnectionStage, stage);
        QFETCH(bool, connected);
        QFETCH(int, heartbeatAge);
        QFETCH(QString, symbol);
        // One clock reading serves both for backdating the heartbeat and for statusSymbol, so the
        // age is exactly the row's value, e.g. 60 s rather than 60 s plus the time between two
        // reads.
        const QDateTime now = QDateTime::currentDateTime();
        RelayRuntimeState state;
        state.connectionStage = stage;
        state.connected = connected;
        // A -1 row leaves lastHeartbeat unset, standing for no heartbeat yet.
        if (heartbeatAge >= 0)
            state.lastHeartbeat = now.addSecs(-heartbeatAge);
        QCOMPARE(ShellRules::statusSymbol(state, now), symbol);
    }

    // The connecting rows fit frame mod 3 plus one: frame 5 gives 5 mod 3 = 2, so image 3; the
    // other stages ignore the frame and error and ready both show the idle image.
    void trayIconName_data()
    {
        QTest::addColumn<ConnectionStage>("stage");
        QTest::addColumn<int>("frame");
        QTest::addColumn<QString>("image");
        QTest::newRow("connecting 0") << ConnectionStage::connecting << 0 << QStringLiteral("TrayIconConnecting1");
        QTest::newRow("connecting 1") << ConnectionStage::connecting << 1 << QStringLiteral("TrayIconConnecting2");
        QTest::newRow("connecting 5") << ConnectionStage::connecting << 5 << QStringLiteral("TrayIconConnecting3");
        QTest::newRow("connected") << ConnectionStage::connected << 2 << QStringLiteral("TrayIconConnected");
        QTest::newRow("error") << ConnectionStage::error << 1 << QStringLiteral("TrayIconIdle");
        QTest::newRow("ready") << ConnectionStage::ready << 0 << QStringLiteral("TrayIconIdle");
    }
    void trayIconName()
    {
        QFETCH(ConnectionStage, stage);
        QFETCH(int, frame);
        QFETCH(QString, image);
        QCOMPARE(ShellRules::trayIconName(stage, frame), image);
    }

    // With no diagnostics the menu line is empty and the pill help falls back to the stage word.
    void menuLines()
    {
        RelayRuntimeState state;
        state.connectionStage = ConnectionStage::error;
        QCOMPARE(ShellRules::menuDiagnostic(state), QString());
        QCOMPARE(ShellRules::pillHelp(state), QStringLiteral("Error"));
        state.diagnostics.append({QUuid::createUuid(), LogLevel::warn, QStringLiteral("older"), {}});
        // The newest diagnostic is the one used: its 61 characters are cut to 60 plus "..." in the
        // menu, while the pill help keeps them all.
        state.diagnostics.append({QUuid::createUuid(), LogLevel::error, QString(61, QLatin1Char('x')), {}});
        QCOMPARE(ShellRules::menuDiagnostic(state), QString(60, QLatin1Char('x')) + QStringLiteral("..."));
        QCOMPARE(ShellRules::pillHelp(state), QString(61, QLatin1Char('x')));
        // A message of exactly 60 characters is shown in the menu without cutting.
        state.diagnostics.last().message = QString(60, QLatin1Char('y'));
        QCOMPARE(ShellRules::menuDiagnostic(state), QString(60, QLatin1Char('y')));
        // The counts line puts two spaces between the sent and received parts.
        QCOMPARE(ShellRules::countsLine(3, 14), QStringLiteral("Sent: 3  Received: 14"));
    }

    // Only a lower-case velto scheme with the register host and a non-empty token yields a token;
    // with two token parameters the first wins, and percent-encoding is decoded, so a%2Bb gives
    // a+b.
    void linkToken_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<std::optional<QString>>("token");
        const std::optional<QString> none;
        QTest::newRow("token") << QStringLiteral("velto://register?token=abc") << std::optional<QString>(QStringLiteral("abc"));
        QTest::newRow("empty token") << QStringLiteral("velto://register?token=") << none;
        QTest::newRow("no query") << QStringLiteral("velto://register") << none;
        QTest::newRow("other host") << QStringLiteral("velto://connect?token=abc") << none;
        QTest::newRow("first of two wins") << QStringLiteral("velto://register?token=one&token=two")
                                           << std::optional<QString>(QStringLiteral("one"));
        QTest::newRow("capital scheme") << QStringLiteral("VELTO://register?token=abc") << none;
        QTest::newRow("other scheme") << QStringLiteral("https://register?token=abc") << none;
        QTest::newRow("percent-encoded") << QStringLiteral("velto://register?token=a%2Bb")
                                         << std::optional<QString>(QStringLiteral("a+b"));
    }
    void linkToken()
    {
        QFETCH(QString, url);
        QFETCH(std::optional<QString>, token);
        QCOMPARE(ShellRules::linkToken(url), token);
    }

    // The rows show the order of checks: nothing known while checking gives the checking screen; a
    // permission known to be false gives the gate even when set up; automation still unknown does
    // not block; then the wizard check gives loading, then completion picks dashboard or wizard.
    void rootScreen_data()
    {
        QTest::addColumn<std::optional<bool>>("fda");
        QTest::addColumn<std::optional<bool>>("automation");
        QTest::addColumn<bool>("checkingWizard");
        QTest::addColumn<bool>("wizardComplete");
        QTest::addColumn<QString>("screen");
        const std::optional<bool> unknown, yes(true), no(false);
        QTest::newRow("nothing known") << unknown << unknown << true << false << QStringLiteral("checkingPermissions");
        QTest::newRow("fda missing") << no << yes << false << true << QStringLiteral("permissionsGate");
        QTest::newRow("automation missing") << yes << no << false << true << QStringLiteral("permissionsGate");
        QTest::newRow("automation unknown passes") << yes << unknown << false << false << QStringLiteral("wizard");
        QTest::newRow("still loading") << yes << yes << true << true << QStringLiteral("loading");
        QTest::newRow("set up") << yes << yes << false << true << QStringLiteral("dashboard");
        QTest::newRow("not set up") << yes << yes << false << false << QStringLiteral("wizard");
    }
    void rootScreen()
    {
        QFETCH(std::optional<bool>, fda);
        QFETCH(std::optional<bool>, automation);
        QFETCH(bool, checkingWizard);
        QFETCH(bool, wizardComplete);
        QFETCH(QString, screen);
        QCOMPARE(ContentViewModel::rootScreenFor(fda, automation, checkingWizard, wizardComplete), screen);
    }

    // Only step 0 can advance: override lets Full Disk through when not granted, but automation
    // must be granted, denied or unknown blocks even with override, and the last step never
    // advances.
    void canAdvance_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<PermissionState>("fullDisk");
        QTest::addColumn<PermissionState>("automation");
        QTest::addColumn<bool>("override");
        QTest::addColumn<bool>("advances");
        using P = PermissionState;
        QTest::newRow("both granted") << 0 << P::granted << P::granted << false << true;
        QTest::newRow("fda unseen, override") << 0 << P::error << P::granted << true << true;
        QTest::newRow("fda denied, no override") << 0 << P::denied << P::granted << false << false;
        QTest::newRow("automation denied") << 0 << P::granted << P::denied << true << false;
        QTest::newRow("automation unknown") << 0 << P::granted << P::unknown << false << false;
        QTest::newRow("last step") << 1 << P::granted << P::granted << true << false;
    }
    void canAdvance()
    {
        QFETCH(int, step);
        QFETCH(PermissionState, fullDisk);
        QFETCH(PermissionState, automation);
        QFETCH(bool, override);
        QFETCH(bool, advances);
        QCOMPARE(WizardRules::canAdvance(step, fullDisk, automation, override), advances);
    }

    // Before the last step the label names the following step; on the last step it becomes the
    // finish label.
    void nextLabel()
    {
        const QStringList labels{QStringLiteral("Permissions"), QStringLiteral("Complete")};
        QCOMPARE(WizardRules::nextLabel(0, labels), QStringLiteral("Next: Complete"));
        QCOMPARE(WizardRules::nextLabel(1, labels), QStringLiteral("Finish & Launch"));
    }

    // Matching ignores case, as the ECONNREFUSED, Token and EXPIRED rows show; invalid needs token
    // to give the dashboard hint, the server hint is checked first when both match, and a message
    // with none of the words gives an empty hint.
    void registrationHint_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("hint");
        const QString server = QStringLiteral("Check that the API server is running and the URL is correct.");
        const QString dashboard = QStringLiteral("Try connecting again from the web dashboard.");
        QTest::newRow("ECONNREFUSED in capitals") << QStringLiteral("connect ECONNREFUSED 127.0.0.1") << server;
        QTest::newRow("cannot reach") << QStringLiteral("Cannot reach the backend server.") << server;
        QTest::newRow("invalid and token") << QStringLiteral("Invalid registration Token") << dashboard;
        QTest::newRow("invalid alone") << QStringLiteral("Invalid request") << QString();
        QTest::newRow("expired") << QStringLiteral("The link EXPIRED")
                                 << QStringLiteral("Your connection link has expired. Try again from the dashboard.");
        QTest::newRow("already registered")
            << QStringLiteral("Relay already registered")
            << QStringLiteral("This relay is already in the system. Manage it from the dashboard.");
        QTest::newRow("network") << QStringLiteral("Network is down")
                                 << QStringLiteral("Check your internet connection and try again.");
        QTest::newRow("server before token") << QStringLiteral("cannot reach: invalid token") << server;
        QTest::newRow("none of the words") << QStringLiteral("Something odd happened") << QString();
    }
    void registrationHint()
    {
        QFETCH(QString, message);
        QFETCH(QString, hint);
        QCOMPARE(WizardRules::registrationHint(message), hint);
    }

    void summaries()
    {
        // The summary keeps at most 15 characters and always appends "...": the 21-character token
        // keeps "velt_1234567890", the 10-character one is kept whole.
        QCOMPARE(WizardRules::tokenSummary(QStringLiteral("velt_12345")), QStringLiteral("velt_12345..."));
        QCOMPARE(WizardRules::tokenSummary(QStringLiteral("velt_1234567890abcdef")), QStringLiteral("velt_1234567890..."));
        // Both inputs absent gives no text; an empty list, a list of two, or an error each select
        // a different line.
        QCOMPARE(WizardRules::accountsText(std::nullopt, std::nullopt), std::nullopt);
        QCOMPARE(WizardRules::accountsText(QList<ManualAccount>{}, std::nullopt),
                 QStringLiteral("None detected — relay will retry at startup"));
        QCOMPARE(WizardRules::accountsText(QList<ManualAccount>{ManualAccount::create(AccountType::email, QStringLiteral("a@b.c")),
                                                                ManualAccount::create(AccountType::phone, QStringLiteral("+15551234567"))},
                                           std::nullopt),
                 QStringLiteral("2 auto-detected"));
        QCOMPARE(WizardRules::accountsText(std::nullopt, QStringLiteral("database not found")),
                 QStringLiteral("Detection failed — relay will retry at startup"));
    }
};

QTEST_MAIN(TestShellRules)
#include "tst_shellrules.moc"
