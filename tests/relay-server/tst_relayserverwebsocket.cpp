// The relay server's WebSocket side, driven over loopback through the real executable.
#include "relayserverharness.h"
#include "relaytestclient.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Both keys are passed as --api-key in initTestCase, so the server accepts either one alone;
// having two different valid keys lets authRejected show a conflict between query and header that
// no single bad key would cause.
const QString goodKey = QStringLiteral("good-key");
const QString otherKey = QStringLiteral("second-key");

// Returns the first relay whose relayId matches, or an empty object when none does; reading a
// member of that empty object gives the member's default, so callers choose a default that makes a
// missing relay fail their check.
QJsonObject relayNamed(const QList<QJsonObject>& relays, const QString& relayId)
{
    for (const QJsonObject& relay : relays) {
        if (relay.value(QLatin1String("relayId")).toString() == relayId)
            return relay;
    }
    return {};
}

// Every message gets the same fixed text and every batch the same requestId and timestamp, so only
// the batch id and the guid list differ between batches; the acknowledgement counts in
// historicalBatchesAreAcknowledged depend only on which guids repeat.
QJsonObject historicalBatch(const QString& batchId, const QStringList& guids)
{
    QJsonArray messages;
    for (const QString& guid : guids)
        messages.append(QJsonObject{{QStringLiteral("guid"), guid}, {QStringLiteral("text"), QStringLiteral("hi")}});
    return {{QStringLiteral("type"), QStringLiteral("HISTORICAL_MESSAGES_BATCH")},
            {QStringLiteral("batchId"), batchId},
            {QStringLiteral("requestId"), QStringLiteral("req-1")},
            {QStringLiteral("timestamp"), 1.0},
            {QStringLiteral("messages"), messages}};
}

} // namespace

// One server process, started in initTestCase, serves every test. init resets authentication,
// handshake refusal and open relays before each test. The event log and its seq numbering keep
// growing across tests, so tests record lastSeq first and only search events after it.
class TestRelayServerWebSocket : public QObject {
    Q_OBJECT
private:
    // Connects, identifies and waits for a successful AUTH_RESULT.
    bool authenticate(RelayTestClient& client, const QString& relayId)
    {
        // The same key in query and header avoids the conflicting-keys rejection, and goodKey is
        // one of the configured keys.
        if (!client.connectTo(m_server.wsUrl(), goodKey, goodKey))
            return false;
        client.identify(relayId);
        // waitFor gives an empty optional when no AUTH_RESULT arrives, so a timeout and a failed
        // result both make authenticate return false.
        const auto result = client.waitFor(QStringLiteral("AUTH_RESULT"));
        return result && result->value(QLatin1String("success")).toBool();
    }

    velto::test::TemporaryHome m_home;
    velto::RelayServerHarness m_server;

private Q_SLOTS:
    void initTestCase()
    {
        // Intervals of 100 ms for pings and 150 ms for heartbeats keep the timing tests short: a
        // 400 ms wait with no PING is meaningful only because an authenticated relay would have
        // had several by then.
        QVERIFY2(m_server.start({QStringLiteral("--api-key"), goodKey, QStringLiteral("--api-key"), otherKey,
                                 QStringLiteral("--ping-interval-ms"), QStringLiteral("100"),
                                 QStringLiteral("--heartbeat-interval-ms"), QStringLiteral("150")}),
                 qPrintable(m_server.errorString()));
        // Port 0 would mean the harness never learned a listening port; the URL check also pins
        // the host to loopback and the path to /relay.
        QVERIFY(m_server.port() != 0);
        QCOMPARE(m_server.wsUrl().toString(), QStringLiteral("ws://127.0.0.1:%1/relay").arg(m_server.port()));
    }

    void init()
    {
        // Undoes a forced rejection left by an authRejected row and a refusal left by
        // refusedHandshakeFailsUntilSwitchedOff; closeRelays with no arguments closes every relay
        // still open, and the check accepts any count, including zero.
        QVERIFY(m_server.setAuth(true));
        QVERIFY(m_server.setRefuseHandshake(false));
        QVERIFY(m_server.closeRelays() >= 0);
    }

    void keyAccepted_data()
    {
        // Rows send a key only in the query, only in the header (the second configured key), or
        // the same key in both; source is the keySource the server must record for that row.
        QTest::addColumn<QString>("queryKey");
        QTest::addColumn<QString>("headerKey");
        QTest::addColumn<QString>("source");
        QTest::newRow("query") << goodKey << QString() << QStringLiteral("query");
        QTest::newRow("header") << QString() << otherKey << QStringLiteral("header");
        QTest::newRow("both") << goodKey << goodKey << QStringLiteral("both");
    }

    void keyAccepted()
    {
        QFETCH(QString, queryKey);
        QFETCH(QString, headerKey);
        QFETCH(QString, source);
        // A relay id per data tag, such as relay-query, so each row finds its own relay in the
        // server's list.
        const QString relayId = QStringLiteral("relay-") + QString::fromLatin1(QTest::currentDataTag());
        // Only events with a seq above this belong to this row; the IDENTIFY search below starts
        // after it.
        const qint64 since = m_server.lastSeq();
        QVERIFY(since >= 0);
        // Lower bound, in epoch milliseconds, for both the AUTH_RESULT timestamp and the
        // receivedAt of the recorded IDENTIFY.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();

        RelayTestClient client;
        QVERIFY(client.connectTo(m_server.wsUrl(), queryKey, headerKey));
        client.identify(relayId);
        const auto result = client.waitFor(QStringLiteral("AUTH_RESULT"));
        QVERIFY(result);
        QCOMPARE(result->value(QLatin1String("success")).toBool(), true);
        QVERIFY(result->value(QLatin1String("timestamp")).toDouble() >= double(before));
        // Both configured keys lead to the tenant id tenant-dev here; of the name, only its type
        // is checked.
        QCOMPARE(result->value(QLatin1String("tenant")).toObject().value(QLatin1String("id")).toString(),
                 QStringLiteral("tenant-dev"));
        QVERIFY(result->value(QLatin1String("tenant")).toObject().value(QLatin1String("name")).isString());
        // A successful result carries no message member; rejections use it for the reason.
        QVERIFY(!result->contains(QLatin1String("message")));

        const QJsonObject relay = relayNamed(m_server.relays(), relayId);
        QCOMPARE(relay.value(QLatin1String("authenticated")).toBool(), true);
        QCOMPARE(relay.value(QLatin1String("keySource")).toString(), source);
        // In the header row queryKey is a null QString, so the expected key falls back to
        // headerKey; in the both row the two are equal and either would do.
        QCOMPARE(relay.value(QLatin1String("apiKey")).toString(), queryKey.isNull() ? headerKey : queryKey);

        // IDENTIFY is recorded whole, stamped with the relay id, a new seq and the receipt time.
        const auto identify = m_server.waitForEvent(
            [&](const QJsonObject& event) {
                return event.value(QLatin1String("type")).toString() == QLatin1String("IDENTIFY")
                    && event.value(QLatin1String("relayId")).toString() == relayId;
            },
            std::chrono::seconds(5), since);
        QVERIFY(identify);
        QCOMPARE(identify->value(QLatin1String("source")).toString(), QStringLiteral("relay"));
        // The new seq must exceed since, showing the event was numbered after this row began.
        QVERIFY(identify->value(QLatin1String("seq")).toInteger() > since);
        const qint64 receivedAt = identify->value(QLatin1String("receivedAt")).toInteger();
        QVERIFY(receivedAt >= before && receivedAt <= QDateTime::currentMSecsSinceEpoch());
        QCOMPARE(identify->value(QLatin1String("message")).toObject().value(QLatin1String("relayId")).toString(), relayId);
        QVERIFY(identify->value(QLatin1String("message")).toObject().contains(QLatin1String("systemInfo")));
    }

    // Forced rows reject even a matching key through setAuth(false, message); expected is a null
    // QString when AUTH_RESULT must have no message member, as in the row whose forcedMessage is
    // null.
    void authRejected_data()
    {
        QTest::addColumn<QString>("queryKey");
        QTest::addColumn<QString>("headerKey");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("forcedMessage");
        QTest::addColumn<QString>("expected"); // null: no "message" member

        QTest::newRow("wrong key") << QStringLiteral("bad") << QStringLiteral("bad") << false << QString()
                                   << QStringLiteral("Invalid API key");
        QTest::newRow("no key") << QString() << QString() << false << QString() << QStringLiteral("Missing API key");
        // Each key alone is valid, so the rejection can come only from query and header
        // disagreeing.
        QTest::newRow("query and header differ") << goodKey << otherKey << false << QString()
                                                 << QStringLiteral("Conflicting API keys in query and header");
        QTest::newRow("forced with message") << goodKey << goodKey << true << QStringLiteral("Relay disabled")
                                             << QStringLiteral("Relay disabled");
        QTest::newRow("forced without message") << goodKey << goodKey << true << QString() << QString();
    }

    void authRejected()
    {
        QFETCH(QString, queryKey);
        QFETCH(QString, headerKey);
        QFETCH(bool, force);
        QFETCH(QString, forcedMessage);
        QFETCH(QString, expected);
        // The forced rejection lasts only for this row, because init calls setAuth(true) before
        // the next one.
        if (force)
            QVERIFY(m_server.setAuth(false, forcedMessage));

        RelayTestClient client;
        QVERIFY(client.connectTo(m_server.wsUrl(), queryKey, headerKey));
        client.identify(QStringLiteral("relay-rejected"));
        const auto result = client.waitFor(QStringLiteral("AUTH_RESULT"));
        QVERIFY(result);
        // With a default of true, a result that lacks success fails the comparison instead of
        // passing as false.
        QCOMPARE(result->value(QLatin1String("success")).toBool(true), false);
        QVERIFY(result->value(QLatin1String("timestamp")).isDouble());
        // A rejected relay is told no tenant.
        QVERIFY(!result->contains(QLatin1String("tenant")));
        if (expected.isNull())
            QVERIFY(!result->contains(QLatin1String("message")));
        else
            QCOMPARE(result->value(QLatin1String("message")).toString(), expected);

        // An unauthenticated relay gets no PINGs and no pushes; the socket stays open.
        QVERIFY(!client.waitFor(QStringLiteral("PING"), 400));
        QVERIFY(!client.isClosed());
        // toBool(true) makes a relay missing from the list fail this check, so the relay must be
        // listed and marked unauthenticated.
        QVERIFY(!relayNamed(m_server.relays(), QStringLiteral("relay-rejected"))
                     .value(QLatin1String("authenticated"))
                     .toBool(true));
    }

    void pingsAndHeartbeatsFollowAuthentication()
    {
        RelayTestClient client;
        QVERIFY(client.connectTo(m_server.wsUrl(), goodKey, goodKey));
        // 350 ms spans three ping intervals, so a server pinging before IDENTIFY would be caught.
        QVERIFY(!client.waitFor(QStringLiteral("PING"), 350)); // nothing before IDENTIFY
        // Taken before IDENTIFY so the PONG search covers only events from this relay's session
        // onward.
        const qint64 since = m_server.lastSeq();
        client.identify(QStringLiteral("relay-ping"));

        // At 100 ms and 150 ms intervals, three PINGs and two heartbeats take well under a second;
        // 5000 ms is only headroom.
        QTRY_VERIFY_WITH_TIMEOUT(client.receivedOfType(QStringLiteral("PING")).size() >= 3, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(client.receivedOfType(QStringLiteral("SERVER_HEARTBEAT")).size() >= 2, 5000);
        for (const QJsonObject& ping : client.receivedOfType(QStringLiteral("PING")))
            QVERIFY(ping.value(QLatin1String("timestamp")).toDouble() > 0);

        // The timestamp 12.5 is a marker, checked below to show the server records the PONG body
        // as sent and tags it with the sender's relay id.
        client.send({{QStringLiteral("type"), QStringLiteral("PONG")}, {QStringLiteral("timestamp"), 12.5}});
        const auto pong = m_server.waitForEvent(
            [](const QJsonObject& event) { return event.value(QLatin1String("type")).toString() == QLatin1String("PONG"); },
            std::chrono::seconds(5), since);
        QVERIFY(pong);
        QCOMPARE(pong->value(QLatin1String("relayId")).toString(), QStringLiteral("relay-ping"));
        QCOMPARE(pong->value(QLatin1String("message")).toObject().value(QLatin1String("timestamp")).toDouble(), 12.5);
    }

    // push returns how many relays the frame reached: the two authenticated ones count, the
    // rejected stranger does not.
    void pushReachesAuthenticatedRelays()
    {
        RelayTestClient a;
        RelayTestClient b;
        RelayTestClient stranger;
        QVERIFY(authenticate(a, QStringLiteral("relay-a")));
        QVERIFY(authenticate(b, QStringLiteral("relay-b")));
        // The bad key makes the stranger's AUTH_RESULT a rejection; waiting for it ensures the
        // server has handled its IDENTIFY before anything is pushed.
        QVERIFY(stranger.connectTo(m_server.wsUrl(), QStringLiteral("bad"), QString()));
        stranger.identify(QStringLiteral("relay-stranger"));
        QVERIFY(stranger.waitFor(QStringLiteral("AUTH_RESULT")));

        // The slash and the quotes in the text must survive escaping, so the whole object is
        // compared as received.
        const QJsonObject request{{QStringLiteral("type"), QStringLiteral("SEND_MESSAGE")},
                                  {QStringLiteral("id"), QStringLiteral("m1")},
                                  {QStringLiteral("recipient"), QStringLiteral("+15551234567")},
                                  {QStringLiteral("text"), QStringLiteral("hello / \"world\"")},
                                  {QStringLiteral("timestamp"), 1.0}};
        QCOMPARE(m_server.push(request), 2);
        const auto atA = a.waitFor(QStringLiteral("SEND_MESSAGE"));
        QVERIFY(atA);
        QCOMPARE(*atA, request);
        QVERIFY(b.waitFor(QStringLiteral("SEND_MESSAGE")));

        const QJsonObject status{{QStringLiteral("type"), QStringLiteral("GET_STATUS")},
                                 {QStringLiteral("requestId"), QStringLiteral("s1")},
                                 {QStringLiteral("timestamp"), 2.0}};
        // With a relay id, push targets only that relay: 1 for relay-b, and 0 for an id that no
        // relay has.
        QCOMPARE(m_server.push(status, QStringLiteral("relay-b")), 1);
        QCOMPARE(m_server.push(status, QStringLiteral("nobody")), 0);
        QVERIFY(b.waitFor(QStringLiteral("GET_STATUS")));
        // 300 ms without GET_STATUS at relay-a shows the targeted push skipped it.
        QVERIFY(!a.waitFor(QStringLiteral("GET_STATUS"), 300));
        QVERIFY(stranger.receivedOfType(QStringLiteral("SEND_MESSAGE")).isEmpty());

        // Raw frames go out byte for byte, even when they are not JSON.
        QCOMPARE(m_server.pushRaw("{not json", QStringLiteral("relay-a")), 1);
        // QTRY_VERIFY retries because the raw frame arrives asynchronously; it is looked for among
        // the received texts, since it cannot be parsed as JSON.
        QTRY_VERIFY(a.receivedTexts().contains(QStringLiteral("{not json")));

        // The control API refuses a body that is not a JSON object.
        QCOMPARE(m_server.request("POST", QStringLiteral("/control/send"), "[1,2]").status, 400);
    }

    // Each row closes relays through the control API, either with a close frame or by aborting the
    // connection.
    void closeDropsRelays_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::newRow("close frame") << false;
        QTest::newRow("abort") << true;
    }

    void closeDropsRelays()
    {
        QFETCH(bool, abort);
        RelayTestClient a;
        RelayTestClient b;
        QVERIFY(authenticate(a, QStringLiteral("relay-close-a")));
        QVERIFY(authenticate(b, QStringLiteral("relay-close-b")));
        // DISCONNECTED events after this seq belong to this row's relays.
        const qint64 since = m_server.lastSeq();

        // With a relay id, closeRelays closes only that relay and returns 1.
        QCOMPARE(m_server.closeRelays(QStringLiteral("relay-close-a"), abort), 1);
        QVERIFY(a.waitForClosed());
        // Only a close frame carries a code; an aborted connection has none to compare.
        if (!abort)
            QCOMPARE(int(a.socket().closeCode()), 1000);
        // relay-close-b must still be open 200 ms after relay-close-a was closed.
        QVERIFY(!b.waitForClosed(200));

        // An empty relay id closes every relay; only relay-close-b remains, hence 1.
        QCOMPARE(m_server.closeRelays({}, abort), 1);
        QVERIFY(b.waitForClosed());
        const auto gone = m_server.waitForEvent(
            [](const QJsonObject& event) {
                return event.value(QLatin1String("type")).toString() == QLatin1String("DISCONNECTED")
                    && event.value(QLatin1String("relayId")).toString() == QLatin1String("relay-close-b");
            },
            std::chrono::seconds(5), since);
        QVERIFY(gone);
        // Retried, since the relay list may still hold the relay just after the client sees its
        // socket closed.
        QTRY_VERIFY(m_server.relays().isEmpty());
    }

    void refusedHandshakeFailsUntilSwitchedOff()
    {
        // Every WebSocket upgrade is answered with status 503 until refusal is switched off at the
        // end of this test.
        QVERIFY(m_server.setRefuseHandshake(true, 503));
        const qint64 since = m_server.lastSeq();
        RelayTestClient refused;
        QVERIFY(!refused.connectTo(m_server.wsUrl(), goodKey, goodKey));
        QVERIFY(!refused.wasConnected());
        // The HTTP status surfaces only in the socket's error text, so the test looks for 503
        // there.
        QVERIFY2(refused.socket().errorString().contains(QLatin1String("503")), qPrintable(refused.socket().errorString()));
        const auto event = m_server.waitForEventType(QStringLiteral("HANDSHAKE_REFUSED"), std::chrono::seconds(5), since);
        QVERIFY(event);
        QCOMPARE(event->value(QLatin1String("status")).toInt(), 503);
        // A refused handshake never becomes a relay.
        QVERIFY(m_server.relays().isEmpty());

        QVERIFY(m_server.setRefuseHandshake(false));
        RelayTestClient accepted;
        QVERIFY(authenticate(accepted, QStringLiteral("relay-after-refusal")));
    }

    void historicalBatchesAreAcknowledged()
    {
        RelayTestClient client;
        QVERIFY(authenticate(client, QStringLiteral("relay-batch")));
        // B1 holds g1 and g2, both new: insertedCount 2, duplicatesSkipped 0.
        client.send(historicalBatch(QStringLiteral("B1"), {QStringLiteral("g1"), QStringLiteral("g2")}));
        auto ack = client.waitFor(QStringLiteral("BATCH_ACK"));
        QVERIFY(ack);
        QCOMPARE(ack->value(QLatin1String("batchId")).toString(), QStringLiteral("B1"));
        QCOMPARE(ack->value(QLatin1String("insertedCount")).toInt(), 2);
        QCOMPARE(ack->value(QLatin1String("duplicatesSkipped")).toInt(), 0);
        QVERIFY(ack->value(QLatin1String("serverTimestamp")).isDouble());

        // The count of frames already received lets the next waitFor skip B1's acknowledgement,
        // which would otherwise match BATCH_ACK again.
        const qsizetype seen = client.received().size();
        // B2 repeats g2 and g1 and adds g3: only g3 is inserted (1) and the two repeats are
        // skipped (2).
        client.send(historicalBatch(QStringLiteral("B2"), {QStringLiteral("g2"), QStringLiteral("g3"), QStringLiteral("g1")}));
        ack = client.waitFor(QStringLiteral("BATCH_ACK"), 5000, seen);
        QVERIFY(ack);
        QCOMPARE(ack->value(QLatin1String("batchId")).toString(), QStringLiteral("B2"));
        QCOMPARE(ack->value(QLatin1String("insertedCount")).toInt(), 1);
        QCOMPARE(ack->value(QLatin1String("duplicatesSkipped")).toInt(), 2);
    }

    // Last: it restarts the server.
    void eventsGoToTheFileAndSurviveRestart()
    {
        RelayTestClient client;
        QVERIFY(authenticate(client, QStringLiteral("relay-file")));
        // Sending through the raw socket bypasses the client's JSON encoding, so the server
        // receives a frame it cannot parse.
        client.socket().sendTextMessage(QStringLiteral("not json at all"));
        const auto invalid = m_server.waitForEventType(QStringLiteral("INVALID_FRAME"));
        QVERIFY(invalid);
        QCOMPARE(invalid->value(QLatin1String("raw")).toString(), QStringLiteral("not json at all"));
        QCOMPARE(invalid->value(QLatin1String("relayId")).toString(), QStringLiteral("relay-file"));

        // The file holds the same events as the control API, one JSON object per line.
        const QList<QJsonObject> events = m_server.events();
        // Comparing against an empty list would prove nothing about the file.
        QVERIFY(!events.isEmpty());
        // The server keeps events.jsonl in its working directory.
        QFile file(QDir(m_server.workDir()).filePath(QStringLiteral("events.jsonl")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<QJsonObject> lines;
        // A final newline leaves an empty last piece after split; empty pieces are skipped.
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                lines.append(QJsonDocument::fromJson(line).object());
        }
        // The server may write more events after events() returns, so the file must hold at least
        // as many lines, and only the prefix is compared.
        QVERIFY(lines.size() >= events.size());
        QCOMPARE(lines.mid(0, events.size()), events);

        const quint16 port = m_server.port();
        const qint64 lastBefore = m_server.lastSeq();
        QVERIFY2(m_server.restart(), qPrintable(m_server.errorString()));
        // The same port keeps wsUrl valid for the client that reconnects below.
        QCOMPARE(m_server.port(), port);
        // The restart drops every open connection, including this client's.
        QVERIFY(client.waitForClosed());
        QCOMPARE(m_server.lastSeq(), lastBefore); // numbering continues; memory starts empty

        RelayTestClient again;
        QVERIFY(authenticate(again, QStringLiteral("relay-file")));
        // The new IDENTIFY is searched for after lastBefore, and its seq must exceed it, so
        // numbering carries on past the restart.
        const auto reconnected = m_server.waitForEventType(QStringLiteral("IDENTIFY"), std::chrono::seconds(5), lastBefore);
        QVERIFY(reconnected);
        QVERIFY(reconnected->value(QLatin1String("seq")).toInteger() > lastBefore);
    }
};

// The test needs an event loop for its sockets and timers but no GUI.
QTEST_GUILESS_MAIN(TestRelayServerWebSocket)
#include "tst_relayserverwebsocket.moc"
