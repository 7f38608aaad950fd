// The velto executable as a real process: `velto register` against the reference server, then
// `velto --headless` starts by itself, forwards rows written to a simulated Messages database,
// loses nothing when killed outright mid-burst, and shuts down cleanly on SIGTERM.
#include "messagessimulator.h"
#include "common/configuration.h"
#include "common/relaycredentials.h"
#include "relayserverharness.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velto;

namespace {

// A velto child dies with the test, even one that aborts, so it never holds ctest's pipe open.
void tieToTest(QProcess& process)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
    });
}

struct Finished {
    bool exited = false; // false: still running after the time-out (then killed)
    int exitCode = -1;
    QString output;      // standard output and standard error
};

// Runs `velto arguments` to its end; `home` replaces VELTO_HOME when given.
Finished runVelto(const QStringList& arguments, const QString& home = {}, int timeoutMs = 15000)
{
    QProcess velto;
    tieToTest(velto);
    if (!home.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELTO_HOME"), home);
        velto.setProcessEnvironment(environment);
    }
    velto.start(QDir(test::binDir()).filePath(QStringLiteral("velto")), arguments);
    Finished result;
    result.exited = velto.waitForFinished(timeoutMs);
    if (!result.exited) {
        velto.kill();
        velto.waitForFinished(2000);
    }
    result.exitCode = velto.exitCode();
    result.output = QString::fromUtf8(velto.readAllStandardOutput() + velto.readAllStandardError());
    return result;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestRelayProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        m_sim = std::make_unique<sim::MessagesSimulator>(m_home.path());
        QVERIFY(m_sim->init().ok());
        sim::FillOptions fill = sim::FillOptions::preset(QStringLiteral("small")).value();
        fill.messages = 50;
        QVERIFY(m_sim->fill(fill).ok());
        QVERIFY2(m_server.start({QStringLiteral("--ping-interval-ms"), QStringLiteral("0")}),
                 qPrintable(m_server.errorString()));
    }

    // Registration comes first: every later case runs the relay it set up.
    void registerFromTheCommandLine_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("malformed") << QStringLiteral("hello") << 1 << QStringLiteral("Token must start with 'velt_' prefix.");
        QTest::newRow("unknown") << QStringLiteral("velt_AAAAAAAAAAAA_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB") << 1
                                 << QStringLiteral("Token not found or already used. Try connecting again from the dashboard.");
        QTest::newRow("expired") << QStringLiteral("expired") << 1
                                 << QStringLiteral("This token has expired. Please generate a new one from the dashboard.");
        QTest::newRow("valid") << QStringLiteral("fresh") << 0 << QStringLiteral("Registered as relay");
        QTest::newRow("reused") << QStringLiteral("reused") << 1
                                << QStringLiteral("This token has been fully used. Generate a new one.");
    }

    void registerFromTheCommandLine()
    {
        QFETCH(QString, token);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        if (token == QLatin1String("expired")) {
            token = m_server.issueRegistrationToken(std::chrono::seconds(1));
            QTest::qWait(1500);
        } else if (token == QLatin1String("fresh")) {
            token = m_server.issueRegistrationToken();
            m_usedToken = token;
        } else if (token == QLatin1String("reused")) {
            token = m_usedToken;
        }
        QVERIFY(!token.isEmpty());
        QProcess velto;
        tieToTest(velto);
        velto.start(QDir(test::binDir()).filePath(QStringLiteral("velto")),
                    {QStringLiteral("register"), QStringLiteral("--token"), token, QStringLiteral("--server"),
                     m_server.wsUrl().toString()});
        QVERIFY(velto.waitForFinished(30000));
        const QString printed = QString::fromUtf8(velto.readAllStandardOutput() + velto.readAllStandardError());
        QCOMPARE(velto.exitCode(), exitCode);
        QVERIFY2(printed.contains(output), qPrintable(printed));
        if (exitCode == 0) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(Configuration::relayAuthFile()).constData(), &info), 0);
            QCOMPARE(int(info.st_mode & 0777), 0600);

            QVERIFY(QFile::exists(Configuration::wizardStateFile()));
        }
    }

    // `velto register` refuses what it cannot use before calling the server, says why and exits
    // (it used to hang when registration failed before its first network wait).
    void commandLineFailures_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        const QString token = QStringLiteral("velt_AAAAAAAAAAAA_BBBBBBBBBBBBBBBB");
        const QString reg = QStringLiteral("register");
        const QString t = QStringLiteral("--token");
        const QString s = QStringLiteral("--server");
        QTest::newRow("not a url") << QStringList{reg, t, token, s, QStringLiteral("not a url")} << 1
                                   << QStringLiteral("Invalid server URL 'not a url': not a URL");
        QTest::newRow("bare word") << QStringList{reg, t, token, s, QStringLiteral("relay")} << 1
                                   << QStringLiteral("Invalid server URL 'relay': not a URL");
        QTest::newRow("other scheme") << QStringList{reg, t, token, s, QStringLiteral("ftp://127.0.0.1:9/relay")} << 1
                                      << QStringLiteral("the scheme ftp is not supported");
        QTest::newRow("no host") << QStringList{reg, t, token, s, QStringLiteral("ws:///relay")} << 1
                                 << QStringLiteral("no host");
        QTest::newRow("empty server") << QStringList{reg, t, token, s, QString()} << 1 << QStringLiteral("not a URL");
        QTest::newRow("blank token") << QStringList{reg, t, QStringLiteral("  ")} << 1
                                     << QStringLiteral("Token must start with 'velt_' prefix.");
        QTest::newRow("no token") << QStringList{reg} << 1 << QStringLiteral("Token must start with 'velt_' prefix.");
        QTest::newRow("unknown option") << QStringList{reg, QStringLiteral("--tokn"), token} << 2 << QStringLiteral("usage:");
    }

    void commandLineFailures()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        const qint64 since = m_server.lastSeq();
        const Finished run = runVelto(arguments);
        QVERIFY2(run.exited, "velto did not exit");
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.output.contains(output), qPrintable(run.output));
        for (const QJsonObject& event : m_server.events(since))
            QVERIFY2(event.value(QLatin1String("source")).toString() != QLatin1String("http"),
                     qPrintable(QString::fromUtf8(QJsonDocument(event).toJson())));
    }

    // A pasted token with blanks around it, and the server's web address instead of its relay
    // endpoint: the token goes out trimmed and the stored server is the WebSocket form, with a note.
    void registrationTrimsTokenAndMapsHttp()
    {
        const QString token = m_server.issueRegistrationToken();
        const qint64 since = m_server.lastSeq();
        const QString web = QStringLiteral("http://127.0.0.1:%1").arg(m_server.port());
        const Finished run = runVelto({QStringLiteral("register"), QStringLiteral("--token"), QStringLiteral(" %1\n").arg(token),
                                       QStringLiteral("--server"), web});
        QVERIFY2(run.exited && run.exitCode == 0, qPrintable(run.output));
        const QString relayUrl = m_server.wsUrl().toString();
        QVERIFY2(run.output.contains(QStringLiteral("Note: using ") + relayUrl), qPrintable(run.output));

        const auto registered = m_server.waitForEventType(QStringLiteral("REGISTERED"), std::chrono::seconds(5), since);
        QVERIFY(registered);
        QCOMPARE(registered->value(QLatin1String("request")).toObject().value(QLatin1String("token")).toString(), token);
        const auto credentials = RelayCredentials::load();
        QVERIFY(credentials);
        QCOMPARE(credentials->backendUrl.value_or(QString()), relayUrl);
        QFile wizard(Configuration::wizardStateFile());
        QVERIFY(wizard.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(wizard.readAll()).object().value(QLatin1String("token")).toString(), token);
    }

    // Headless start-up never stays silent about a relay it did not start, and a registration
    // link it cannot use is refused with the reason instead of being sent and kept.
    void headlessSaysWhy_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("setUp");          // a wizard state file is there
        QTest::addColumn<QByteArray>("credentials"); // null: no file
        QTest::addColumn<QString>("line");
        const QStringList headless{QStringLiteral("--headless")};
        const QByteArray good = R"({"apiKey":"k","backendUrl":"ws://127.0.0.1:9/relay","relayId":"R","tenantId":"T"})";
        QTest::newRow("no full disk access") << headless << true << good
                                             << QStringLiteral("WARN [main] The relay did not start: Full Disk Access is not granted");
        QTest::newRow("no credentials") << headless << true << QByteArray()
                                        << QStringLiteral("WARN [main] The relay did not start: no readable relay credentials");
        QTest::newRow("corrupt credentials") << headless << true << QByteArray("{\"apiKey\":")
                                             << QStringLiteral("WARN [main] The relay did not start: no readable relay credentials");
        QTest::newRow("malformed link") << QStringList{QStringLiteral("velto://register?token=hello")} << false << QByteArray()
                                        << QStringLiteral("WARN [main] Registration link refused: Token must start with 'velt_' prefix.");
    }

    void headlessSaysWhy()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, setUp);
        QFETCH(QByteArray, credentials);
        QFETCH(QString, line);
        // A home of its own, without a Messages database (so without Full Disk Access).
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = QDir(home.path()).filePath(QStringLiteral(".imessage-relay"));
        if (setUp)
            QVERIFY(writeFile(QDir(config).filePath(QStringLiteral("wizard-state.json")), "{}"));
        if (!credentials.isNull())
            QVERIFY(writeFile(QDir(config).filePath(QStringLiteral("relay-auth.json")), credentials));

        QProcess velto;
        tieToTest(velto);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELTO_HOME"), home.path());
        velto.setProcessEnvironment(environment);
        velto.setStandardErrorFile(QProcess::nullDevice());
        QByteArray output;
        connect(&velto, &QProcess::readyReadStandardOutput, this, [&] { output += velto.readAllStandardOutput(); });
        velto.start(QDir(test::binDir()).filePath(QStringLiteral("velto")), arguments);
        QVERIFY(velto.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(output.contains("Startup complete"), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(output.contains(line.toUtf8()), output.constData(), 5000);
        // A refused link is not kept for the next start.
        QVERIFY(!QFile::exists(QDir(config).filePath(QStringLiteral("pending-registration.json"))));
        ::kill(pid_t(velto.processId()), SIGTERM);
        QVERIFY(velto.waitForFinished(10000));
        QCOMPARE(velto.exitCode(), 0);
    }

    // With auto-start disabled, start-up completes and the relay stays stopped.
    void autoStartCanBeDisabled()
    {
        qputenv("DISABLE_AUTO_START", "true");
        const bool started = startRelay();
        qunsetenv("DISABLE_AUTO_START");
        QVERIFY(started);
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Startup complete"), 15000);
        QTest::qWait(500);
        QVERIFY(!m_output.contains("Starting relay runtime"));
        QVERIFY(m_server.relays().isEmpty());
    }

    void cleanup() { stopRelay(SIGTERM); }

    // Killed with SIGKILL after row 200 of 500 and started again after row 350: every row of the
    // burst reaches the server (some may arrive twice, none may be missing).
    void killedMidBurstLosesNothing()
    {
        QVERIFY(startRelay());
        const qint64 since = m_server.lastSeq();
        // The watcher has started once the relay is authenticated and has logged it.
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Message watcher started from ROWID"), 15000);

        const QStringList senders{QStringLiteral("+14155550111"), QStringLiteral("+14155550112"),
                                  QStringLiteral("kill@example.com")};
        QStringList guids;
        for (int i = 0; i < 500; ++i) {
            if (i == 200)
                stopRelay(SIGKILL);
            if (i == 350)
                QVERIFY(startRelay());
            auto row = m_sim->addIncoming({senders.at(i % senders.size()), QStringLiteral("kill %1").arg(i), {}, {}, {}, {}, {}});
            QVERIFY(row.ok());
            guids << row->guid;
            QTest::qWait(i % 10 == 0 ? 10 : 0);
        }

        QHash<QString, int> seen;
        auto allArrived = [&] {
            seen.clear();
            for (const QJsonObject& e : m_server.events(since)) {
                const QJsonObject m = e.value(QLatin1String("message")).toObject();
                if (m.value(QLatin1String("type")).toString() == QLatin1String("MESSAGE_RECEIVED"))
                    ++seen[m.value(QLatin1String("guid")).toString()];
            }
            return std::all_of(guids.begin(), guids.end(), [&](const QString& g) { return seen.contains(g); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(allArrived(), 90000);
        int duplicates = 0;
        for (const QString& g : guids)
            duplicates += seen.value(g) - 1;
        qInfo("SIGKILL burst: %lld rows, all arrived, %d sent twice", qlonglong(guids.size()), duplicates);
    }

    // A registration link given to a second process reaches the running one, which (being set up
    // already) asks for the switch to be confirmed; the answer reaches it the same way.
    void linkHandedToRunningInstance()
    {
        QVERIFY(startRelay());
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Startup complete"), 15000);
        auto velto = [](const QStringList& arguments) {
            QProcess p;
            tieToTest(p);
            p.start(QDir(test::binDir()).filePath(QStringLiteral("velto")), arguments);
            p.waitForFinished(10000);
            return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
        };
        const auto handed = velto({QStringLiteral("velto://register?token=velt_AAAAAAAAAAAA_CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC")});
        QCOMPARE(handed.first, 0);
        QVERIFY2(handed.second.contains(QLatin1String("handed to the running velto")), qPrintable(handed.second));
        QTRY_VERIFY(m_output.contains("A registration link arrived while this Mac is already a relay"));
        QTRY_VERIFY(QFile::exists(Configuration::pendingRegistrationFile()));
        QCOMPARE(velto({QStringLiteral("--cancel-switch")}).first, 0);
        QTRY_VERIFY(!QFile::exists(Configuration::pendingRegistrationFile()));
        // Not a registration link: refused without bothering the running relay.
        QCOMPARE(velto({QStringLiteral("velto://other?token=x")}).first, 2);
    }

    // One relay per home: a second `velto --headless`, and a link the running instance refuses,
    // end with an error instead of running a second relay beside the first.
    void secondInstanceIsRefused()
    {
        QVERIFY(startRelay());
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Message watcher started from ROWID"), 15000);
        QTRY_COMPARE(m_server.relays().size(), 1);

        const Finished second = runVelto({QStringLiteral("--headless")});
        QVERIFY2(second.exited, "the second velto kept running");
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.output.contains(QLatin1String("already running")), qPrintable(second.output));

        const QString longLink = QStringLiteral("velto://register?token=velt_AAAAAAAAAAAA_") + QString(qsizetype(70) * 1024, QLatin1Char('C'));
        const Finished refused = runVelto({longLink});
        QVERIFY2(refused.exited, "velto with a refused link kept running");
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.output.contains(QLatin1String("refused the registration link (it is too long)")),
                 qPrintable(refused.output));

        // The first one still answers, and it is still the only relay the server sees.
        const Finished answered = runVelto({QStringLiteral("--cancel-switch")});
        QCOMPARE(answered.exitCode, 0);
        QTest::qWait(500);
        QCOMPARE(m_server.relays().size(), 1);
        QCOMPARE(m_relay->state(), QProcess::Running);
    }

    // SIGTERM ends the process cleanly, with "Shutdown complete" as its last line.
    void terminatesCleanly()
    {
        QVERIFY(startRelay());
        QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("Message watcher started from ROWID"), 15000);
        ::kill(pid_t(m_relay->processId()), SIGTERM);
        QVERIFY(m_relay->waitForFinished(10000));
        m_output += m_relay->readAllStandardOutput();
        QCOMPARE(m_relay->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_relay->exitCode(), 0);
        const QList<QByteArray> lines = m_output.trimmed().split('\n');
        QVERIFY2(lines.last().endsWith("Shutdown complete"), lines.last().constData());
        m_relay.reset();
    }

private:
    bool startRelay()
    {
        m_relay = std::make_unique<QProcess>();
        tieToTest(*m_relay);
        m_output.clear();
        m_relay->setProgram(QDir(test::binDir()).filePath(QStringLiteral("velto")));
        m_relay->setArguments({QStringLiteral("--headless")});
        m_relay->setProcessChannelMode(QProcess::SeparateChannels);
        m_relay->setStandardErrorFile(QProcess::nullDevice());
        connect(m_relay.get(), &QProcess::readyReadStandardOutput, this,
                [this, p = m_relay.get()] { m_output += p->readAllStandardOutput(); });
        m_relay->start(); // VELTO_HOME is inherited from the temporary home
        return m_relay->waitForStarted(5000);
    }

    void stopRelay(int signal)
    {
        if (!m_relay || m_relay->state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_relay->processId()), signal);
        if (!m_relay->waitForFinished(10000))
            m_relay->kill();
        m_relay->waitForFinished(2000);
    }

    test::TemporaryHome m_home;
    std::unique_ptr<sim::MessagesSimulator> m_sim;
    RelayServerHarness m_server;
    std::unique_ptr<QProcess> m_relay;
    QByteArray m_output;
    QString m_usedToken;
};

QTEST_GUILESS_MAIN(TestRelayProcess)
#include "tst_relayprocess.moc"
