// The relay runtime on its own thread against the real reference server on loopback.
#include "platform/processrunner.h"
#include "relay/relayruntimehost.h"
#include "runtimehostcontrol.h"
#include "relayserverharness.h"
#include "testsupport.h"

#include "../protocol/rawwebsocketpeer.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>


using namespace velto;
using namespace std::chrono_literals;

namespace {

const QString relayKey = QStringLiteral("runtime-test-key");
// The relay id every test in this file starts with; identifiesAndAuthenticates expects it back in
// IDENTIFY, startAccepted waits for the server to authenticate exactly this id, and the status
// test expects it inside the GET_STATUS answer.
const QString testRelayId = QStringLiteral("RELAY-UUID-1");

// Everything the runtime reported, as the owner's thread received it.
struct Reports {
    // Level and text of each logged signal in arrival order; the LogContext is dropped, so
    // countLog can only match the exact level and text pair.
    QList<QPair<LogLevel, QString>> logs;
    // Stage and connected flag of each stateChanged signal in emission order; tests compare whole
    // sequences or their tail, so order matters as much as content.
    QList<QPair<ConnectionStage, bool>> stages;
    // Diagnostics are kept apart from logs because they arrive through queued calls of their own
    // and tests wait for them separately.
    QList<QPair<LogLevel, QString>> diagnostics;
    // Bumped once per heartbeat signal; the heartbeats test expects three, from two PINGs and one
    // SERVER_HEARTBEAT.
    int heartbeats = 0;

    // The host is the context object of each connection, so every lambda runs on the host's thread
    // (the test's thread) and the connections go away with the host.
    void attach(RelayRuntimeHost& host)
    {
        QObject::connect(&host, &RelayEvents::logged, &host,
                         [this](LogLevel l, const QString& t, const LogContext&) { logs.append({l, t}); });
        QObject::connect(&host, &RelayEvents::stateChanged, &host,
                         [this](ConnectionStage s, bool c) { stages.append({s, c}); });
        QObject::connect(&host, &RelayEvents::diagnostic, &host,
                         [this](LogLevel l, const QString& t) { diagnostics.append({l, t}); });
        QObject::connect(&host, &RelayEvents::heartbeat, &host, [this] { ++heartbeats; });
    }
    // Counts exact matches of the pair, so the same text at another level does not count; the
    // qsizetype count is cast to int to compare against int literals.
    int countLog(LogLevel level, const QString& text) const { return int(logs.count({level, text})); }
    // Counts a stage whatever its connected flag, so the connecting, false and connected, true
    // entries are counted under their own stages.
    int countStage(ConnectionStage stage) const
    {
        return int(std::count_if(stages.begin(), stages.end(), [&](const auto& s) { return s.first == stage; }));
    }
};

// A host whose reports are recorded from the start.
struct ReportedHost {
    // Declared before reports, and the constructor attaches right after both exist, so the host's
    // first log line, "Starting relay runtime...", is already recorded when start runs.
    RelayRuntimeHost host;
    Reports reports;
    ReportedHost() { reports.attach(host); }
};

// An invalid or non-object literal gives a null document whose object() is empty; the callers pass
// object literals only.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The key defaults to relayKey so the host presents the same key the server was started with in
// init; std::optional lets a call pass no key at all.
bool startHost(RelayRuntimeHost& host, const QUrl& url, std::optional<QString> key = relayKey)
{
    // Configured before start so the first connection already uses a 100 ms base and 800 ms cap;
    // this keeps every reconnect test within its 10 to 15 s waits.
    host.configure([](RelayRuntime& r) { r.setReconnectDelays(100ms, 800ms); });
    return test::startHost(host, {url.toString(), testRelayId, std::move(key)});
}

using test::stopHost;

using test::childProcesses;

} // namespace

// Each test function gets a fresh server from init and drops it in cleanup, while m_home lives as
// long as the test object and so is shared by all test functions.
class TestRelayRuntime : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // A new server per test means events, sequence numbers and connected relays from one test
        // never show up in the next.
        m_server = std::make_unique<RelayServerHarness>();
        QVERIFY2(m_server->start({QStringLiteral("--api-key"), relayKey, QStringLiteral("--ping-interval-ms"),
                                  QStringLiteral("0")}),
                 qPrintable(m_server->errorString()));
    }
    // Tests stop their own host before returning, so resetting here only takes the server down.
    void cleanup() { m_server.reset(); }

private:
    // Starts the host and waits until the server has accepted it.
    bool startAccepted(ReportedHost& relay)
    {
        // The three checks are chained with &&, so a failed start skips the waits; the last waits
        // up to 5 s until the host itself has seen exactly one connected stage, not just the
        // server.
        return startHost(relay.host, m_server->wsUrl()) && m_server->waitForAuthenticatedRelay(testRelayId)
               && QTest::qWaitFor([&] { return relay.reports.countStage(ConnectionStage::connected) == 1; }, 5000);
    }

    // Refuses every handshake from now on, drops the relay and waits up to 15 s for `count`
    // refused attempts; returns where the server's events stood before, or -1.
    qint64 dropAndAwaitRefusals(int count)
    {
        // Taken before the refusal is switched on so only refusals caused by this drop are
        // counted.
        const qint64 since = m_server->lastSeq();
        // closeRelays must report exactly one closed relay; none, or a stray second connection,
        // makes the helper return -1 without waiting.
        if (!m_server->setRefuseHandshake(true) || m_server->closeRelays() != 1)
            return -1;
        const bool refusedEnough = QTest::qWaitFor(
            [&] {
                // Recounted from scratch on each poll, since events(since) returns every event
                // after since; the bool comparison adds 0 or 1.
                int refused = 0;
                for (const QJsonObject& e : m_server->events(since))
                    refused += e.value(QLatin1String("type")) == QLatin1String("HANDSHAKE_REFUSED");
                return refused >= count;
            },
            15000);
        // Returning since on success lets the caller read the same event range again, e.g. to take
        // the receivedAt times of the refusals.
        return refusedEnough ? since : -1;
    }

private Q_SLOTS:
    void identifiesAndAuthenticates()
    {
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startHost(host, m_server->wsUrl()));
        // Waiting for the authentication log first guarantees the three earlier log lines below
        // have already arrived, so indexing 0 to 2 is in range.
        QTRY_COMPARE(reports.countLog(LogLevel::info, QStringLiteral("Authentication successful")), 1);
        QCOMPARE(reports.logs.at(0), qMakePair(LogLevel::info, QStringLiteral("Starting relay runtime...")));
        // The contacts observer is started before the connection is opened.
        QCOMPARE(reports.logs.at(1), qMakePair(LogLevel::info, QStringLiteral("Registered Contacts change observer")));
        QCOMPARE(reports.logs.at(2), qMakePair(LogLevel::info, QStringLiteral("WebSocket connection established, sending IDENTIFY...")));
        // Stages and log lines come through separate queued calls: the last stage may follow.
        QTRY_COMPARE(reports.stages, (QList<QPair<ConnectionStage, bool>>{{ConnectionStage::connecting, false},
                                                                          {ConnectionStage::connected, true}}));

        // waitForEventType returns an optional that is empty when no IDENTIFY arrived in time; the
        // QVERIFY stops the test before dereferencing it.
        const auto identify = m_server->waitForEventType(QStringLiteral("IDENTIFY"));
        QVERIFY(identify);
        const QJsonObject message = identify->value(QLatin1String("message")).toObject();
        QCOMPARE(message.value(QLatin1String("relayId")).toString(), testRelayId);
        // The lower bound only passes for a millisecond epoch timestamp from a current clock; a
        // value in seconds would fall far below it.
        QVERIFY(message.value(QLatin1String("timestamp")).toDouble() > 1.6e12);
        // QJsonObject::keys() returns keys sorted alphabetically, so this checks which six
        // sections systemInfo holds, not the order they were sent in.
        QCOMPARE(message.value(QLatin1String("systemInfo")).toObject().keys(),
                 (QStringList{QStringLiteral("cpu"), QStringLiteral("disk"), QStringLiteral("memory"),
                              QStringLiteral("network"), QStringLiteral("system"), QStringLiteral("timestamp")}));

        // The key went both ways: as the query item and as the header.
        const QList<QJsonObject> relays = m_server->relays();
        // Exactly one relay is known to the server, so the CONNECTED event below belongs to this
        // host.
        QCOMPARE(relays.size(), 1);
        const auto connected = m_server->waitForEventType(QStringLiteral("CONNECTED"));
        QVERIFY(connected);
        QCOMPARE(connected->value(QLatin1String("keySource")).toString(), QStringLiteral("both"));
        QVERIFY(stopHost(host));
    }

    void authenticationFailure_data()
    {
        // With "Relay disabled" the log reads "Authentication failed: Relay disabled"; with a null
        // message the runtime falls back to "Authentication failed", giving "Authentication
        // failed: Authentication failed".
        QTest::addColumn<QString>("serverMessage"); // null: the member is left out
        QTest::addColumn<QString>("shown");
        QTest::newRow("with message") << QStringLiteral("Relay disabled") << QStringLiteral("Relay disabled");
        QTest::newRow("without message") << QString() << QStringLiteral("Authentication failed");
    }
    void authenticationFailure()
    {
        QFETCH(QString, serverMessage);
        QFETCH(QString, shown);
        // Set before the host starts so the very first attempt is refused.
        QVERIFY(m_server->setAuth(false, serverMessage));
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startHost(host, m_server->wsUrl()));
        // One error stage means the refusal was seen once; the test ends before any reconnect
        // could add another.
        QTRY_COMPARE(reports.countStage(ConnectionStage::error), 1);
        QTRY_COMPARE(reports.countLog(LogLevel::error, QStringLiteral("Authentication failed: ") + shown), 1);
        // Diagnostics come through queued calls of their own: wait for them too.
        QTRY_COMPARE(reports.diagnostics,
                     (QList<QPair<LogLevel, QString>>{{LogLevel::error, QStringLiteral("Auth failed: ") + shown}}));
        // Checked after the diagnostics wait so every earlier queued stage has landed; the error
        // stage reports connected as false.
        QCOMPARE(reports.stages.last(), qMakePair(ConnectionStage::error, false));
        QVERIFY(stopHost(host));
    }

    void heartbeats()
    {
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startAccepted(relay));
        // Taken after acceptance so the IDENTIFY and earlier traffic are outside the range scanned
        // below.
        const qint64 since = m_server->lastSeq();
        QCOMPARE(m_server->push(parse(R"({"type":"PING","timestamp":1})")), 1);
        QCOMPARE(m_server->push(parse(R"({"type":"PING","timestamp":2})")), 1);
        QCOMPARE(m_server->push(parse(R"({"type":"SERVER_HEARTBEAT","timestamp":3})")), 1);
        // A status request after them proves everything before it was handled.
        QCOMPARE(m_server->push(parse(R"({"type":"GET_STATUS","timestamp":4,"requestId":"after"})")), 1);
        QVERIFY(m_server->waitForEventType(QStringLiteral("STATUS_RESPONSE"), 5s, since));
        // Each PING and the SERVER_HEARTBEAT raise the heartbeat signal, giving three, even though
        // only the PINGs are answered.
        QTRY_COMPARE(reports.heartbeats, 3);

        int pongs = 0;
        // Only frames the relay sent are checked; any type other than PONG or STATUS_RESPONSE
        // fails, so an answer to SERVER_HEARTBEAT would be caught here.
        for (const QJsonObject& e : m_server->events(since)) {
            if (e.value(QLatin1String("source")) != QLatin1String("relay"))
                continue;
            const QString type = e.value(QLatin1String("type")).toString();
            QVERIFY2(type == QLatin1String("PONG") || type == QLatin1String("STATUS_RESPONSE"), qPrintable(type));
            if (type == QLatin1String("PONG")) {
                ++pongs;
                // Each PONG carries its own millisecond timestamp, not the 1 or 2 echoed from the
                // PING.
                QVERIFY(e.value(QLatin1String("message")).toObject().value(QLatin1String("timestamp")).toDouble() > 1.6e12);
            }
        }
        QCOMPARE(pongs, 2); // SERVER_HEARTBEAT is not answered
        QVERIFY(stopHost(host));
    }

    void statusBeforeAndAfterAuthentication()
    {
        // The server refuses the key, so the runtime sits in the error stage while its socket
        // stays reachable for the first status request below.
        QVERIFY(m_server->setAuth(false, QStringLiteral("not yet")));
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startHost(host, m_server->wsUrl()));
        QTRY_COMPARE(reports.countStage(ConnectionStage::error), 1);

        // Goes through the harness's HTTP control endpoint instead of push; with
        // includeUnauthenticated=1 the frame also reaches a connection the server did not
        // authenticate. A non-200 reply or no answer within 5 s gives an empty object, which fails
        // the comparisons that follow.
        auto askStatus = [&](const QString& id, bool includeUnauthenticated) -> QJsonObject {
            const qint64 since = m_server->lastSeq();
            const QJsonObject request{{QStringLiteral("type"), QStringLiteral("GET_STATUS")},
                                      {QStringLiteral("timestamp"), 1},
                                      {QStringLiteral("requestId"), id}};
            const auto reply = m_server->request("POST",
                                                 includeUnauthenticated ? QStringLiteral("/control/send?includeUnauthenticated=1")
                                                                        : QStringLiteral("/control/send"),
                                                 QJsonDocument(request).toJson(),
                                                 {{"Content-Type", "application/json"}});
            if (reply.status != 200)
                return {};
            const auto answer = m_server->waitForEventType(QStringLiteral("STATUS_RESPONSE"), 5s, since);
            return answer ? answer->value(QLatin1String("message")).toObject() : QJsonObject();
        };

        // Asked while unauthenticated: the expected status shows connected false, relayStatus
        // disconnected and an empty, idle message queue.
        QJsonObject before = askStatus(QStringLiteral("s1"), true);
        QCOMPARE(before.value(QLatin1String("requestId")).toString(), QStringLiteral("s1"));
        QCOMPARE(before.value(QLatin1String("status")).toObject(),
                 parse(R"({"relayId":"RELAY-UUID-1","connected":false,"relayStatus":"disconnected",
                          "messageQueue":{"queueLength":0,"isProcessing":false}})"));

        // Accept keys again and drop the socket: the runtime reconnects and authenticates.
        QVERIFY(m_server->setAuth(true));
        // Auth is switched back on first so the reconnect that follows this drop is accepted.
        QCOMPARE(m_server->closeRelays(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(reports.countLog(LogLevel::info, QStringLiteral("Authentication successful")), 1, 10000);
        // Asked without includeUnauthenticated, so an answer at all shows the server now counts
        // the relay as authenticated.
        const QJsonObject after = askStatus(QStringLiteral("s2"), false);
        QCOMPARE(after.value(QLatin1String("status")).toObject().value(QLatin1String("relayStatus")).toString(),
                 QStringLiteral("connected"));
        QCOMPARE(after.value(QLatin1String("status")).toObject().value(QLatin1String("connected")).toBool(), true);
        QVERIFY(stopHost(host));
    }

    void healthCheck()
    {
        ReportedHost relay;
        auto& host = relay.host;
        QVERIFY(startAccepted(relay));
        const qint64 since = m_server->lastSeq();
        // The requestId contains a slash and must come back unchanged in the answer.
        QCOMPARE(m_server->push(parse(R"({"type":"HEALTH_CHECK","timestamp":1,"requestId":"h/1"})")), 1);
        const auto answer = m_server->waitForEventType(QStringLiteral("HEALTH_RESPONSE"), 5s, since);
        QVERIFY(answer);
        const QJsonObject m = answer->value(QLatin1String("message")).toObject();
        QCOMPARE(m.value(QLatin1String("requestId")).toString(), QStringLiteral("h/1"));
        QCOMPARE(m.value(QLatin1String("status")).toString(), QStringLiteral("healthy"));
        // Only the number of health sections is checked, not their names or values.
        QCOMPARE(m.value(QLatin1String("health")).toObject().size(), 6);
        QVERIFY(stopHost(host));
    }

    // Messages whose whole effect is a log line (and sometimes a diagnostic).
    void loggedMessages_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("diagnostic");
        // The diagnostic defaults to empty, which tells loggedMessages to check that no diagnostic
        // is raised; the level is stored as int and cast back with LogLevel(level).
        auto row = [](const char* name, const char* frame, LogLevel level, const QString& text, const QString& diagnostic = {}) {
            QTest::newRow(name) << QByteArray(frame) << int(level) << text << diagnostic;
        };
        // Messages of all errors are joined with "; " in order; path and code do not appear in
        // either the log line or the diagnostic.
        row("validation failed, two errors",
            R"({"type":"VALIDATION_FAILED","timestamp":1,"errors":[{"message":"guid missing","path":["guid"]},{"message":"bad/date","code":"x"}]})",
            LogLevel::error, QStringLiteral("Server rejected message: guid missing; bad/date"),
            QStringLiteral("Validation failed: guid missing; bad/date"));
        // A VALIDATION_FAILED without its other members still produces both lines, with "unknown"
        // in place of the messages.
        row("validation failed, undecodable", R"({"type":"VALIDATION_FAILED"})", LogLevel::error,
            QStringLiteral("Server rejected message: unknown"), QStringLiteral("Validation failed: unknown"));
        row("batch ack", R"({"type":"BATCH_ACK","batchId":"b1","insertedCount":3,"duplicatesSkipped":1,"serverTimestamp":5})",
            LogLevel::debug, QStringLiteral("Batch b1 acknowledged: 3 inserted, 1 duplicates skipped"));
        // Missing counts make the BATCH_ACK undecodable; that is a warning, while a decoded
        // acknowledgement is only a debug line.
        row("batch ack, undecodable", R"({"type":"BATCH_ACK","batchId":"b1"})", LogLevel::warn,
            QStringLiteral("Failed to decode BATCH_ACK"));
        // Unlike the AUTH_RESULT silentServer sends, this one has no timestamp and is logged as
        // undecodable at error level.
        row("auth result, undecodable", R"({"type":"AUTH_RESULT","success":true})", LogLevel::error,
            QStringLiteral("Failed to decode AUTH_RESULT"));
        // An unknown type is named in a debug line and raises no diagnostic.
        row("unknown type", R"({"type":"NO_SUCH_THING"})", LogLevel::debug, QStringLiteral("Unhandled server message: NO_SUCH_THING"));
        row("sync filters updated", R"({"type":"SYNC_FILTERS_UPDATED","anything":[1]})", LogLevel::debug,
            QStringLiteral("Sync filter config update received"));
        row("sync start historical", R"({"type":"SYNC_START_HISTORICAL","timestamp":1,"reason":"first run"})", LogLevel::debug,
            QStringLiteral("SYNC_START_HISTORICAL received (reason=first run); awaiting HISTORICAL_SYNC_REQUEST"));
        // Without a timestamp the frame does not decode, so the reason present in it is ignored
        // and "unspecified" is logged instead.
        row("sync start historical, undecodable", R"({"type":"SYNC_START_HISTORICAL","reason":"r"})", LogLevel::debug,
            QStringLiteral("SYNC_START_HISTORICAL received (reason=unspecified); awaiting HISTORICAL_SYNC_REQUEST"));
    }
    void loggedMessages()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, level);
        QFETCH(QString, text);
        QFETCH(QString, diagnostic);
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startAccepted(relay));
        QCOMPARE(m_server->pushRaw(frame), 1);
        // Exactly one matching line, so the frame was handled once and logged once.
        QTRY_COMPARE(reports.countLog(LogLevel(level), text), 1);
        // The diagnostic is raised after the log line, through a queued call of its own.
        if (!diagnostic.isEmpty()) {
            QTRY_COMPARE(reports.diagnostics, (QList<QPair<LogLevel, QString>>{{LogLevel::error, diagnostic}}));
        } else {
            // With no diagnostic expected, 50 ms gives any queued diagnostic time to arrive before
            // the list is checked for emptiness.
            QTest::qWait(50);
            QVERIFY(reports.diagnostics.isEmpty());
        }
        QVERIFY(stopHost(host));
    }

    // Undecodable status and health requests are dropped without a word.
    void undecodableRequestsAreDropped()
    {
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startAccepted(relay));
        const qint64 since = m_server->lastSeq();
        // Taken after acceptance so startup log lines do not count against the comparison at the
        // end.
        const int logsBefore = int(reports.logs.size());
        // GET_STATUS lacks a requestId and HEALTH_CHECK lacks a timestamp; both are expected to
        // produce neither a frame nor a log line.
        QCOMPARE(m_server->pushRaw(R"({"type":"GET_STATUS","timestamp":1})"), 1);
        QCOMPARE(m_server->pushRaw(R"({"type":"HEALTH_CHECK","requestId":"x"})"), 1);
        // The PING is pushed last and its PONG acts as a barrier: once it is seen, the two
        // requests before it have been handled.
        QCOMPARE(m_server->pushRaw(R"({"type":"PING"})"), 1);
        QVERIFY(m_server->waitForEventType(QStringLiteral("PONG"), 5s, since));
        // Every relay frame since the pushes must be the PONG, so neither request was answered.
        for (const QJsonObject& e : m_server->events(since))
            if (e.value(QLatin1String("source")) == QLatin1String("relay"))
                QCOMPARE(e.value(QLatin1String("type")).toString(), QStringLiteral("PONG"));
        // The extra 100 ms lets any queued log line reach the test thread before the count is
        // compared.
        QTest::qWait(100);
        QCOMPARE(reports.logs.size(), logsBefore);
        QVERIFY(stopHost(host));
    }

    // The server goes away and comes back: the runtime reports the loss, retries with growing
    // delays, identifies again and is accepted again.
    void serverRestartReconnectsWithGrowingDelays()
    {
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startAccepted(relay));

        // Refusing handshakes first lets the server witness every retry.
        const qint64 since = dropAndAwaitRefusals(5);
        QVERIFY(since >= 0);
        // receivedAt is a server-side time in milliseconds; it is read through a double and
        // truncated to whole milliseconds.
        QList<qint64> at;
        for (const QJsonObject& e : m_server->events(since))
            if (e.value(QLatin1String("type")) == QLatin1String("HANDSHAKE_REFUSED"))
                at << qint64(e.value(QLatin1String("receivedAt")).toDouble());
        // Delays 0.1, 0.2, 0.4, 0.8 s: scheduling can only make a gap longer, so a lower bound
        // on the later gaps shows the back-off grew.
        QVERIFY2(at[3] - at[2] >= 350, qPrintable(QStringLiteral("gap %1 ms").arg(at[3] - at[2])));
        // at[4] exists because dropAndAwaitRefusals returned only after counting at least five
        // refusals in this same event range.
        QVERIFY2(at[4] - at[3] >= 700, qPrintable(QStringLiteral("gap %1 ms").arg(at[4] - at[3])));

        // A real restart on the same port, then the server accepts again.
        QVERIFY(m_server->restart());
        // A second connected stage is the first acceptance after the restart; 10 s allows for the
        // back-off at its 800 ms cap.
        QTRY_COMPARE_WITH_TIMEOUT(reports.countStage(ConnectionStage::connected), 2, 10000);
        QVERIFY(m_server->waitForEventType(QStringLiteral("IDENTIFY")));
        // At least two connecting stages: the first start and one or more attempts after the drop.
        QVERIFY(reports.countStage(ConnectionStage::connecting) >= 2);
        // Only the prefix is checked because the reason text after it depends on how the
        // connection was lost.
        QVERIFY(std::any_of(reports.logs.begin(), reports.logs.end(), [](const auto& l) {
            return l.first == LogLevel::warn && l.second.startsWith(QLatin1String("Disconnected: "));
        }));
        QVERIFY(stopHost(host));
    }

    // A server that goes silent is given up on and the connection opened again, with the
    // back-off growing while it stays silent.
    void silentServer_data()
    {
        QTest::addColumn<bool>("answerIdentify");
        QTest::addColumn<QString>("reason");
        // With no AUTH_RESULT the peer still answers pings, so only the 0.3 s authentication wait
        // can end each connection.
        QTest::newRow("no AUTH_RESULT") << false << QStringLiteral("No AUTH_RESULT within 0.3 s");
        QTest::newRow("no pong") << true << QStringLiteral("No answer to ping within 0.3 s; connection considered dead");
    }
    // A raw peer is used instead of the reference server so the test decides exactly which frames
    // go unanswered.
    void silentServer()
    {
        QFETCH(bool, answerIdentify);
        QFETCH(QString, reason);
        test::RawWebSocketPeer peer;
        peer.answerPings = !answerIdentify; // the accepted relay then finds its pings unanswered
        // Only IDENTIFY frames are answered, with a successful AUTH_RESULT; every other text is
        // ignored.
        peer.onText = [&peer, answerIdentify](int connection, const QString& text) {
            if (answerIdentify && text.contains(QLatin1String("\"type\":\"IDENTIFY\"")))
                peer.sendText(connection, R"({"type":"AUTH_RESULT","success":true,"timestamp":1})");
        };
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        // Both expected reasons name 0.3 s, matching the 300 ms passed to setSessionTiming and as
        // keepAliveTimeout; pings go out every 100 ms.
        host.configure([](RelayRuntime& r) {
            r.setReconnectDelays(100ms, 800ms);
            WebSocketLiveness liveness;
            liveness.keepAliveInterval = 100ms;
            liveness.keepAliveTimeout = 300ms;
            r.setSessionTiming(300ms, liveness);
        });
        QVERIFY(test::startHost(host, {peer.url().toString(), testRelayId, relayKey}));
        // Four upgraded connections are needed for connections.at(3) below: three lost ones plus
        // the fourth attempt.
        QTRY_VERIFY_WITH_TIMEOUT(peer.upgradedCount() >= 4, 10000);
        QTRY_VERIFY(reports.countLog(LogLevel::warn, QStringLiteral("Disconnected: ") + reason) >= 3);
        if (answerIdentify) {
            QVERIFY(reports.countStage(ConnectionStage::connected) >= 3);
        } else {
            // Without authentication each timeout is also logged with "; reconnecting", and the
            // connected stage is never reached.
            QVERIFY(reports.countLog(LogLevel::warn, reason + QStringLiteral("; reconnecting")) >= 3);
            QCOMPARE(reports.countStage(ConnectionStage::connected), 0);
        }
        // Every connection sent IDENTIFY again.
        const auto& connections = peer.connections();
        // texts.value(0) gives an empty string when a connection sent nothing, so such a
        // connection fails the check instead of reading out of range.
        for (int i = 0; i < 3; ++i)
            QVERIFY(connections.at(i).texts.value(0).contains(QLatin1String("IDENTIFY")));
        if (!answerIdentify) {
            // Never accepted, so the waits grow (0.1, 0.2, 0.4 s on top of the 0.3 s allowance);
            // scheduling can only lengthen them.
            const qint64 lastGap = connections.at(3).openedAtMs - connections.at(2).openedAtMs;
            // The third to fourth connection is nominally 0.3 + 0.4 = 0.7 s apart, checked against
            // 650 ms.
            QVERIFY2(lastGap >= 650, qPrintable(QStringLiteral("gap %1 ms").arg(lastGap)));
        }
        QVERIFY(stopHost(host));
    }

    // A successful authentication starts the back-off over: after a run of refused attempts
    // and a good connection, the next loss is retried after the base delay, not the grown one.
    void backoffStartsOverAfterAuthentication()
    {
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        // The cap is raised to 6400 ms so the grown delay can reach the 3.2 s that the final
        // timing check would notice; startHost's 800 ms cap would hide it.
        host.configure([](RelayRuntime& r) { r.setReconnectDelays(100ms, 6400ms); });
        QVERIFY(test::startHost(host, {m_server->wsUrl().toString(), testRelayId, relayKey}));
        QTRY_COMPARE(reports.countLog(LogLevel::info, QStringLiteral("Authentication successful")), 1);

        // Five refusals: 0.1 + 0.2 + 0.4 + 0.8 s apart; the next delay would be 3.2 s.
        const qint64 since = dropAndAwaitRefusals(5);
        QVERIFY(since >= 0);
        // Lifting the refusal lets the next retry succeed, giving the second successful
        // authentication.
        QVERIFY(m_server->setRefuseHandshake(false));
        QTRY_COMPARE_WITH_TIMEOUT(reports.countLog(LogLevel::info, QStringLiteral("Authentication successful")), 2, 10000);

        // Started before the drop so the elapsed time covers the loss, the retry delay and the new
        // authentication.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(m_server->closeRelays(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(reports.countLog(LogLevel::info, QStringLiteral("Authentication successful")), 3, 10000);
        // A reset back-off retries after about 100 ms; the 3.2 s delay that was due would exceed
        // the 1500 ms bound.
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QStringLiteral("back again after %1 ms").arg(clock.elapsed())));
        QVERIFY(stopHost(host));
    }

    void stopDisconnectsForGood()
    {
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startAccepted(relay));
        QVERIFY(stopHost(host));
        // Four stages: connecting and connected from startup, then connecting and idle from the
        // stop.
        QTRY_COMPARE(reports.stages.size(), 4);
        QCOMPARE(reports.stages.mid(2), (QList<QPair<ConnectionStage, bool>>{{ConnectionStage::connecting, false},
                                                                             {ConnectionStage::idle, false}}));
        // The stop is reported as a disconnect with the reason "user disconnect", exactly once.
        QCOMPARE(reports.countLog(LogLevel::warn, QStringLiteral("Disconnected: user disconnect")), 1);
        const qint64 since = m_server->lastSeq();
        // 600 ms is more than the first several retry delays at the 100 ms base, so a runtime
        // still retrying would show a CONNECTED event.
        QTest::qWait(600); // longer than several retry delays
        for (const QJsonObject& e : m_server->events(since))
            QVERIFY(e.value(QLatin1String("type")) != QLatin1String("CONNECTED"));
    }

    // A stop ends what the run started: the account detection's shell is killed and the
    // detection, the database opening and every other task have ended when the stop returns.
    void stopLeavesNothingBehind()
    {
        // A Messages database whose sender query runs for minutes: "message" is a view over a
        // hundred million generated rows.
        const QString folder = QDir(m_home.path()).filePath(QStringLiteral("Library/Messages"));
        // The folder is made under m_home, where the runtime looks for its database.
        QVERIFY(QDir().mkpath(folder));
        const QString database = QDir(folder).filePath(QStringLiteral("chat.db"));
        // QCoro::waitFor blocks the test until sqlite3 exits or the 30 s limit passes; creating
        // the view is quick because no row is generated until it is queried.
        const ProcessResult made = QCoro::waitFor(runProcess(
            QStringLiteral("/usr/bin/sqlite3"),
            {database, QStringLiteral("CREATE VIEW message AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                      "LIMIT 100000000) SELECT 1 AS is_from_me, 'a' || x || '@example.com' AS "
                                      "destination_caller_id, x AS date FROM c;")},
            {}, std::chrono::seconds(30)));
        // On failure sqlite3's error output becomes the failure message.
        QVERIFY2(made.succeeded(), made.standardError.constData());

        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        QVERIFY(startHost(host, m_server->wsUrl()));
        // Waiting for the detection log and then for a child named sqlite3 ensures the stop lands
        // while the slow query is running.
        QTRY_COMPARE(reports.countLog(LogLevel::info, QStringLiteral("Starting account detection...")), 1);
        QTRY_VERIFY(childProcesses().contains(QStringLiteral("sqlite3")));

        QElapsedTimer clock;
        clock.start();
        QVERIFY(stopHost(host));
        // The stop returns within 5 s even though the query would run for minutes, so the child
        // was killed rather than waited for.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(!childProcesses().contains(QStringLiteral("sqlite3")), qPrintable(childProcesses().join(u' ')));
        // readOnRelayThread reads the counter on the runtime's own thread; zero means no
        // background task outlived the stop.
        QCOMPARE(host.readOnRelayThread<int>([](const RelayRuntime& r) { return r.backgroundWork(); }), 0);
        // m_home outlives this test, so the database is removed to keep later tests from finding
        // the slow view.
        QVERIFY(QFile::remove(database));
    }

    void invalidUrlFailsStart()
    {
        ReportedHost relay;
        auto& host = relay.host;
        auto& reports = relay.reports;
        const RelayRuntimeOptions options{QStringLiteral("not a url"), testRelayId, relayKey};
        // test::start runs host.start and returns an outcome to wait on instead of a bool, so the
        // error value can be checked.
        const auto outcome = test::start([&host, options] { return host.start(options); });
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.value().ok());
        // description() turns the start error into the text that is compared here.
        QCOMPARE(description(outcome.value().error()), QStringLiteral("Invalid WebSocket server URL"));
        QVERIFY(stopHost(host)); // the runtime stays marked running; stop still ends it
        // After the stop the last reported stage is idle with connected false.
        QTRY_COMPARE(reports.stages.last(), qMakePair(ConnectionStage::idle, false));
    }

private:
    // Lives as long as the test object, so every test function shares this temporary home.
    test::TemporaryHome m_home; // the runtime's read position and database paths stay in here
    std::unique_ptr<RelayServerHarness> m_server;
};

// Runs the tests under a core application without a GUI, so the event loop serves the queued
// signals and QTRY waits.
QTEST_GUILESS_MAIN(TestRelayRuntime)
#include "tst_relayruntime.moc"
