/*
 * Drives WebSocketClient against loopback peers and checks the callbacks it fires and the frames
 * it sends. A Recorder hooks onConnected, onDisconnected and onMessage into an ordered event list.
 * Peer is a QWebSocketServer that keeps each accepted socket and its upgrade request; the liveness
 * tests instead use test::RawWebSocketPeer, which can withhold pong replies or send pongs of its
 * own. The client takes a URL, an optional API key and two reconnect durations, a base delay and a
 * cap (as the backoff test shows), plus optional WebSocketLiveness timings. Tests wait with QTRY
 * macros, which spin the event loop, because all traffic is asynchronous on this one thread.
 */
#include "protocol/websocketclient.h"

#include "rawwebsocketpeer.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace velto;
using namespace std::chrono_literals;

namespace {

// What the client did, in order, as its callbacks saw it.
struct Recorder {
    QStringList events;
    // Each delivered frame, as its type and the raw bytes received.
    QList<QPair<QString, QByteArray>> messages;

    void attach(WebSocketClient& client)
    {
        client.onConnected = [this] { events << QStringLiteral("connected"); };
        client.onDisconnected = [this](const std::optional<QString>& reason) {
            events << QStringLiteral("disconnected:") + reason.value_or(QStringLiteral("<none>"));
        };
        client.onMessage = [this](const QString& type, const QByteArray& bytes) { messages.append({type, bytes}); };
    }
    // Counts events by prefix. Because the match is at the start, "connected" does not also count
    // "disconnected:" entries.
    int count(const QString& prefix) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const QString& e) { return e.startsWith(prefix); }));
    }
};

// A loopback WebSocket peer that remembers the upgrade requests it accepted.
class Peer : public QObject {
public:
    Peer() : server(QStringLiteral("peer"), QWebSocketServer::NonSecureMode)
    {
        // Listens on any free localhost port, which url reads back through serverPort.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            // Drains every pending connection, since one newConnection signal can stand for
            // several.
            while (QWebSocket* s = server.nextPendingConnection()) {
                s->setParent(this); // the accepted sockets are the peer's to free
                sockets.append(s);
                // The upgrade request is kept so that tests can inspect the URL query and headers
                // the client sent.
                requests.append(s->request());
            }
        });
    }
    QUrl url(const QString& query = {}) const
    {
        // The host and the /relay path are fixed; only the query varies per test.
        QUrl u(QStringLiteral("ws://127.0.0.1:%1/relay").arg(server.serverPort()));
        if (!query.isEmpty())
            u.setQuery(query);
        return u;
    }
    QWebSocketServer server;
    QList<QWebSocket*> sockets;
    QList<QNetworkRequest> requests;
};

} // namespace

class TestWebSocketClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void apiKeyTravelsInQueryAndHeader_data()
    {
        QTest::addColumn<bool>("withKey");
        QTest::newRow("with key") << true;
        QTest::newRow("without key") << false;
    }
    void apiKeyTravelsInQueryAndHeader()
    {
        QFETCH(bool, withKey);
        Peer peer;
        // The key contains &, = and /, so it survives only if the client percent-encodes it in the
        // query.
        const QString key = QStringLiteral("k&y=1/2");
        WebSocketClient client(peer.url(QStringLiteral("a=1")), withKey ? std::optional(key) : std::nullopt, 50ms, 400ms);
        Recorder rec;
        rec.attach(client);
        client.connectToServer();
        client.connectToServer(); // a second connect while connecting opens nothing more
        QTRY_COMPARE(rec.events, QStringList{QStringLiteral("connected")});
        // Gives a stray second upgrade time to arrive before the requests are counted.
        QTest::qWait(50);
        QCOMPARE(peer.requests.size(), 1);

        const QNetworkRequest& request = peer.requests.first();
        const QUrlQuery query(request.url());
        const auto items = query.queryItems(QUrl::FullyDecoded);
        if (withKey) {
            QCOMPARE(items.size(), 2);
            QCOMPARE(items.first().first, QStringLiteral("a"));
            // The client appends apiKey after the URL's own a=1 item rather than replacing the
            // query.
            QCOMPARE(items.last(), qMakePair(QStringLiteral("apiKey"), key)); // last item, decoded back intact
            QCOMPARE(request.rawHeader("X-API-Key"), key.toUtf8());
        } else {
            // Without a key, the query is left as given and no header is sent.
            QCOMPARE(items.size(), 1);
            QVERIFY(!request.hasRawHeader("X-API-Key"));
        }
    }

    void deliversFramesInOrderAndDropsUntyped()
    {
        Peer peer;
        WebSocketClient client(peer.url(), std::nullopt, 50ms, 400ms);
        Recorder rec;
        rec.attach(client);
        client.connectToServer();
        QTRY_COMPARE(peer.sockets.size(), 1);
        QTRY_COMPARE(rec.count(QStringLiteral("connected")), 1);
        QWebSocket* s = peer.sockets.first();
        // Frames without a type, and text that is not JSON, are dropped without a callback. A
        // binary frame with a type is delivered like a text one, and order is kept.
        s->sendTextMessage(QStringLiteral(R"({"type":"A","n":1})"));
        s->sendTextMessage(QStringLiteral(R"({"no":"type"})"));
        s->sendTextMessage(QStringLiteral("not json"));
        s->sendBinaryMessage(QByteArrayLiteral(R"({"type":"B"})"));
        s->sendTextMessage(QStringLiteral(R"({"type":"C"})"));
        QTRY_COMPARE(rec.messages.size(), 3);
        QCOMPARE(rec.messages.at(0).first, QStringLiteral("A"));
        // The callback receives the frame's bytes exactly as they were sent, not re-encoded.
        QCOMPARE(rec.messages.at(0).second, QByteArray(R"({"type":"A","n":1})"));
        QCOMPARE(rec.messages.at(1).first, QStringLiteral("B"));
        QCOMPARE(rec.messages.at(2).first, QStringLiteral("C"));
    }

    void reconnectsAfterServerCloseAndSendFailsMeanwhile()
    {
        Peer peer;
        // The 300ms base delay keeps the client disconnected long enough to try a send in that
        // state.
        WebSocketClient client(peer.url(), std::nullopt, 300ms, 1s);
        Recorder rec;
        rec.attach(client);
        client.connectToServer();
        QTRY_COMPARE(peer.sockets.size(), 1);
        QTRY_VERIFY(client.isConnected());
        QVERIFY(client.sendText(QStringLiteral(R"({"type":"X"})")).ok());

        peer.sockets.first()->close();
        QTRY_COMPARE(rec.count(QStringLiteral("disconnected:")), 1);
        const auto refused = client.sendText(QStringLiteral(R"({"type":"X"})"));
        // While the client is waiting to reconnect, sendText fails with an error instead of
        // reporting success.
        QVERIFY(!refused.ok());
        QCOMPARE(refused.error().description(), QStringLiteral("WebSocket is not connected"));

        // After the delay, the client opens a new connection on its own and reports connected
        // again.
        QTRY_COMPARE(peer.sockets.size(), 2);
        QTRY_COMPARE(rec.count(QStringLiteral("connected")), 2);
    }

    // A server that answers the upgrade with an HTTP error: the client must not claim to be
    // connected, must report why, and must back off longer with each failure.
    void refusedHandshakeBacksOffAndNeverConnects()
    {
        QTcpServer refuser;
        QVERIFY(refuser.listen(QHostAddress::LocalHost));
        int attempts = 0;
        connect(&refuser, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* s = refuser.nextPendingConnection()) {
                ++attempts;
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    s->readAll();
                    // Answers any upgrade request with 403 and closes, so the handshake never
                    // completes.
                    s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    s->disconnectFromHost();
                });
            }
        });
        WebSocketClient client(QUrl(QStringLiteral("ws://127.0.0.1:%1/relay").arg(refuser.serverPort())), std::nullopt,
                               20ms, 160ms);
        Recorder rec;
        rec.attach(client);
        client.connectToServer();
        QTRY_VERIFY_WITH_TIMEOUT(attempts >= 5, 10000);
        QCOMPARE(rec.count(QStringLiteral("connected")), 0);
        QVERIFY(rec.count(QStringLiteral("disconnected:")) >= 4);
        QVERIFY(client.reconnectAttempt() >= 4);
        // The delays double up to the cap.
        QCOMPARE(client.reconnectDelay(0).count(), 0.02);
        QCOMPARE(client.reconnectDelay(2).count(), 0.08);
        QCOMPARE(client.reconnectDelay(6).count(), 0.16);

        // Stopping cancels the pending retry. 500ms is over three times the cap, so any scheduled
        // attempt would have shown up.
        client.disconnectFromServer();
        const int attemptsAtStop = attempts;
        QTest::qWait(500);
        QCOMPARE(attempts, attemptsAtStop);
    }

    // A confirmation reports only frames the peer has already read, and requests made while a
    // ping is outstanding are answered by a later one.
    void deliveryConfirmationFollowsThePeer()
    {
        Peer peer;
        WebSocketClient client(peer.url(), std::nullopt, 50ms, 400ms);
        Recorder rec;
        rec.attach(client);
        QList<QPair<quint64, int>> confirmations; // (confirmed frames, frames the peer had read then)
        int received = 0;
        // received is read when the callback runs, so each entry records how far the peer had read
        // when that confirmation fired.
        client.onFramesConfirmed = [&](quint64 n) { confirmations.append({n, received}); };
        client.connectToServer();
        QTRY_COMPARE(peer.sockets.size(), 1);
        QTRY_VERIFY(client.isConnected());
        connect(peer.sockets.first(), &QWebSocket::textMessageReceived, this, [&] { ++received; });

        for (int i = 1; i <= 50; ++i) {
            const auto sent = client.sendText(QStringLiteral(R"({"type":"E","n":%1})").arg(i));
            QVERIFY(sent.ok());
            // sendText returns the frame's sequence number, counting from 1 here.
            QCOMPARE(sent.value(), quint64(i));
            // Three confirmations are requested. Requests made while an earlier ping is unanswered
            // are served by a later ping, so there may be fewer than three callbacks.
            if (i == 10 || i == 20 || i == 50)
                client.requestDeliveryConfirmation();
        }
        QTRY_VERIFY(!confirmations.isEmpty() && confirmations.last().first == 50);
        QVERIFY(confirmations.size() <= 3);
        for (const auto& [confirmed, readByPeer] : confirmations)
            QVERIFY2(quint64(readByPeer) >= confirmed, qPrintable(QStringLiteral("%1 > %2").arg(confirmed).arg(readByPeer)));
    }

    // Only the pong that carries the outstanding ping's payload confirms anything; without it
    // the connection is given up on after the confirmation time and opened again.
    void confirmationNeedsItsOwnPong_data()
    {
        QTest::addColumn<bool>("answerPings");
        QTest::addColumn<bool>("unsolicitedPongs");
        QTest::newRow("answered, with pongs of the peer's own before") << true << true;
        QTest::newRow("never answered") << false << false;
        QTest::newRow("only pongs nobody asked for") << false << true;
    }
    void confirmationNeedsItsOwnPong()
    {
        QFETCH(bool, answerPings);
        QFETCH(bool, unsolicitedPongs);
        test::RawWebSocketPeer peer;
        // When this is false the peer never answers pings, so no confirmation can arrive.
        peer.answerPings = answerPings;
        WebSocketLiveness liveness;
        // 400ms is the wait for the ping's pong; it appears in the disconnect reason as 0.4 s.
        liveness.confirmationTimeout = 400ms;
        WebSocketClient client(peer.url(), std::nullopt, 50ms, 400ms, liveness);
        Recorder rec;
        rec.attach(client);
        QList<quint64> confirmations;
        client.onFramesConfirmed = [&](quint64 n) { confirmations.append(n); };
        client.connectToServer();
        QTRY_VERIFY(client.isConnected());
        QTRY_VERIFY(peer.current() >= 0);
        // The connection's index in the peer's list, used to target pongs and to read the pings it
        // recorded.
        const int first = peer.current();
        if (unsolicitedPongs) {
            // An empty one, one that looks like a frame count, and one that echoes nothing sent.
            peer.sendPong(first, QByteArray());
            peer.sendPong(first, QByteArrayLiteral("3"));
            peer.sendPong(first, QByteArrayLiteral("velto:9:3"));
        }
        for (int i = 0; i < 3; ++i)
            QVERIFY(client.sendText(QStringLiteral(R"({"type":"E"})")).ok());
        client.requestDeliveryConfirmation();
        // Waits until the confirmation ping has reached the peer before sending a pong that does
        // not carry its payload.
        QTRY_COMPARE(peer.connections().at(first).pings.size(), 1);
        if (unsolicitedPongs)
            peer.sendPong(first, QByteArrayLiteral("velto:0:0"));

        if (answerPings) {
            // Only the pong echoing the ping's payload counts, and it confirms all three frames
            // sent before the request.
            QTRY_COMPARE(confirmations, QList<quint64>{3});
            QTest::qWait(600); // past the confirmation time: the answered ping keeps the connection
            QCOMPARE(rec.count(QStringLiteral("disconnected:")), 0);
            QCOMPARE(peer.upgradedCount(), 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("disconnected:")), 1, 5000);
            QVERIFY(confirmations.isEmpty());
            // Event 0 is "connected", so event 1 is the disconnect with its reason.
            QVERIFY2(rec.events.at(1).contains(QLatin1String("No answer to ping within 0.4 s")), qPrintable(rec.events.at(1)));
            // The dead connection is replaced by a new one.
            QTRY_COMPARE(peer.upgradedCount(), 2);
            QTRY_COMPARE(rec.count(QStringLiteral("connected")), 2);
        }
        client.disconnectFromServer();
    }

    // While nothing arrives the client pings; a peer that answers keeps the connection, one
    // that has gone silent (a half-open connection looks the same) is given up on.
    void keepAlive_data()
    {
        QTest::addColumn<bool>("answerPings");
        QTest::newRow("peer answers") << true;
        QTest::newRow("peer silent") << false;
    }
    void keepAlive()
    {
        QFETCH(bool, answerPings);
        test::RawWebSocketPeer peer;
        peer.answerPings = answerPings;
        WebSocketLiveness liveness;
        // The client pings after 100ms with nothing received and gives up 300ms after an
        // unanswered ping.
        liveness.keepAliveInterval = 100ms;
        liveness.keepAliveTimeout = 300ms;
        WebSocketClient client(peer.url(), std::nullopt, 50ms, 400ms, liveness);
        Recorder rec;
        rec.attach(client);
        client.connectToServer();
        QTRY_VERIFY(client.isConnected());
        QTRY_VERIFY(peer.current() >= 0);
        const int first = peer.current();
        if (answerPings) {
            // Four pings without a disconnect show the client keeps pinging across several
            // intervals as long as each ping is answered.
            QTRY_VERIFY(peer.connections().at(first).pings.size() >= 4);
            QCOMPARE(rec.count(QStringLiteral("disconnected:")), 0);
            QVERIFY(client.isConnected());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("disconnected:")), 1, 5000);
            QCOMPARE(peer.connections().at(first).pings.size(), 1); // one ping, then the wait for its pong
            QVERIFY2(rec.events.at(1).contains(QLatin1String("No answer to ping within 0.3 s")), qPrintable(rec.events.at(1)));
            QTRY_COMPARE(peer.upgradedCount(), 2);
        }
        client.disconnectFromServer();
    }

    void disconnectStopsReconnecting()
    {
        Peer peer;
        WebSocketClient client(peer.url(), std::nullopt, 50ms, 100ms);
        Recorder rec;
        rec.attach(client);
        client.connectToServer();
        QTRY_VERIFY(client.isConnected());
        client.disconnectFromServer();
        // The disconnect with reason "user disconnect" is reported synchronously, since the
        // compare runs straight after the call with no event loop turn.
        QCOMPARE(rec.events, (QStringList{QStringLiteral("connected"), QStringLiteral("disconnected:user disconnect")}));
        // 400ms exceeds the 100ms cap, so a retry would have shown up as a second upgrade request.
        QTest::qWait(400);
        QCOMPARE(peer.requests.size(), 1);
        QCOMPARE(rec.events.size(), 2);
        // Disconnecting again reports nothing.
        client.disconnectFromServer();
        QCOMPARE(rec.events.size(), 2);
    }
};

// Runs the tests without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestWebSocketClient)
#include "tst_websocketclient.moc"
