// The historical sync's delivery on its own: a real client connection to the reference server
// (or, where the server must misbehave, to a bare loopback peer), a real reader on a simulated
// Messages database, and the worker reading it.
#include "relay/historicalsyncdelivery.h"

#include "awaittask.h"
#include "chatdb/chatdbreader.h"
#include "chatdb/syncfilter.h"
#include "platform/systemhealth.h"
#include "protocol/envelope.h"
#include "protocol/sessionmessages.h"
#include "protocol/websocketclient.h"
#include "relayserverharness.h"
#include "simulatedhome.h"

#include "../protocol/rawwebsocketpeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <limits>

using namespace velto;
using namespace std::chrono_literals;

namespace {

const QString relayKey = QStringLiteral("delivery-test-key");

QJsonObject parse(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString typeOf(const QJsonObject& message)
{
    return message.value(QLatin1String("type")).toString();
}

HistoricalSyncWorker::SyncRequest wholeHistory(const QString& requestId, int batchSize)
{
    HistoricalSyncWorker::SyncRequest request;
    request.requestId = requestId;
    request.startDate = 0;
    request.endDate = std::numeric_limits<qint64>::max();
    request.batchSize = batchSize;
    return request;
}

// The part of the runtime the delivery depends on: one client, identified when it connects;
// the relay counts as accepted from a successful AUTH_RESULT until the connection is lost.
struct Session {
    explicit Session(const QUrl& url, WebSocketLiveness liveness = {})
        : client(url, relayKey, 50ms, 200ms, liveness)
    {
        delivery.setConnection(&client);
        client.onConnected = [this] {
            (void)client.sendText(QString::fromUtf8(Envelope::encodeDictionary(
                makeIdentify(QStringLiteral("DELIVERY-TEST"), SystemHealth::getStats(), Envelope::nowMilliseconds()))));
        };
        client.onMessage = [this](const QString& type, const QByteArray& bytes) {
            if (type != QLatin1String("AUTH_RESULT"))
                return;
            const auto result = ServerAuthResult::decode(Envelope::decodeObject(bytes).value_or(QJsonObject()));
            delivery.setAccepted(result && result->success);
        };
        client.onDisconnected = [this](const std::optional<QString>&) { delivery.setAccepted(false); };
        QObject::connect(&delivery, &HistoricalSyncDelivery::logged, &delivery,
                         [this](LogLevel, const QString& text) { logs << text; });
    }

    WebSocketClient client;
    HistoricalSyncDelivery delivery{nullptr};
    QStringList logs;
};

// A session with a bare peer that reads what it is sent but answers no ping (so confirms
// nothing) until told to; the relay counts as accepted once connected.
struct SilentPeerSession {
    SilentPeerSession()
    {
        peer.answerPings = false;
        session.client.connectToServer();
    }
    bool connected()
    {
        if (!QTest::qWaitFor([this] { return session.client.isConnected(); }, 5000))
            return false;
        session.delivery.setAccepted(true);
        return true;
    }

    test::RawWebSocketPeer peer;
    Session session{peer.url(), {.confirmationTimeout = 30s, .keepAliveInterval = 60s, .keepAliveTimeout = 60s}};
};

// Messages carried by the frames of one request, however they were sent.
int messagesIn(const QList<QJsonObject>& frames)
{
    int count = 0;
    for (const QJsonObject& frame : frames) {
        const QString type = typeOf(frame);
        if (type == QLatin1String("HISTORICAL_MESSAGES_BATCH"))
            count += int(frame.value(QLatin1String("messages")).toArray().size());
        else if (type == QLatin1String("HISTORICAL_MESSAGE_SENT") || type == QLatin1String("HISTORICAL_MESSAGE_RECEIVED"))
            ++count;
    }
    return count;
}

// The frames of `requestId` a bare peer received on `connection`, decoded, in order.
QList<QJsonObject> framesOf(const test::RawWebSocketPeer& peer, int connection, const QString& requestId)
{
    QList<QJsonObject> frames;
    for (const QString& text : peer.connections().value(connection).texts) {
        const QJsonObject frame = parse(text);
        if (frame.value(QLatin1String("requestId")).toString() == requestId)
            frames << frame;
    }
    return frames;
}

int countType(const QList<QJsonObject>& frames, const QString& type)
{
    return int(std::count_if(frames.begin(), frames.end(), [&](const QJsonObject& f) { return typeOf(f) == type; }));
}

} // namespace

class TestHistoricalSyncDelivery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_home.isValid(), qPrintable(m_home.error()));
        m_home.simulator().close();
        m_reader = std::make_shared<ChatDBReader>(m_home.databasePath());
        QVERIFY(test::await(m_reader->init()));
    }

    // Every page reaches the server before the sync says it is complete, and the completion
    // counts what was sent, in either mode.
    void completesOnceEveryPageIsRead_data()
    {
        QTest::addColumn<bool>("batchMode");
        QTest::newRow("batch frames") << true;
        QTest::newRow("one frame a message") << false;
    }
    void completesOnceEveryPageIsRead()
    {
        QFETCH(bool, batchMode);
        RelayServerHarness server;
        QVERIFY2(server.start({QStringLiteral("--api-key"), relayKey, QStringLiteral("--ping-interval-ms"), QStringLiteral("0")}),
                 qPrintable(server.errorString()));
        Session session(server.wsUrl());
        session.client.connectToServer();
        QVERIFY(server.waitForAuthenticatedRelay());

        const auto run = runSync(session, wholeHistory(QStringLiteral("whole"), 25), batchMode);
        QVERIFY(run.wait(20s));
        QCOMPARE(session.delivery.running(), 0);

        // The only sync: every historical frame is its (one by one, messages carry no request id).
        QList<QJsonObject> frames;
        for (const QJsonObject& event : server.events()) {
            const QJsonObject message = event.value(QLatin1String("message")).toObject();
            if (typeOf(message).startsWith(QLatin1String("HISTORICAL_")))
                frames << message;
        }
        QVERIFY(!frames.isEmpty());
        const QJsonObject complete = frames.last();
        QCOMPARE(typeOf(complete), QStringLiteral("HISTORICAL_SYNC_COMPLETE"));
        QCOMPARE(countType(frames, QStringLiteral("HISTORICAL_SYNC_COMPLETE")), 1);
        QCOMPARE(countType(frames, QStringLiteral("HISTORICAL_SYNC_FAILED")), 0);
        const int processed = complete.value(QLatin1String("totalProcessed")).toInt();
        QVERIFY(processed > 100);
        QCOMPARE(messagesIn(frames), processed);
        QCOMPARE(countType(frames, QStringLiteral("HISTORICAL_SYNC_PROGRESS")),
                 complete.value(QLatin1String("totalBatches")).toInt());
        QCOMPARE(countType(frames, QStringLiteral("HISTORICAL_MESSAGES_BATCH")) > 0, batchMode);
    }

    // With the server reading nothing (no pong), at most four pages go out, and a sync never
    // completes before the server has read its last page; each confirmation lets it go on.
    void pagesWaitForConfirmation_data()
    {
        QTest::addColumn<int>("batchSize");
        QTest::addColumn<int>("sentBeforeConfirmation");
        QTest::newRow("many pages: the window") << 10 << int(HistoricalSyncDelivery::pagesOnTheirWay);
        QTest::newRow("one page: the completion") << 1000 << 1;
    }
    void pagesWaitForConfirmation()
    {
        QFETCH(int, batchSize);
        QFETCH(int, sentBeforeConfirmation);
        SilentPeerSession silent;
        QVERIFY(silent.connected());
        auto& peer = silent.peer;
        auto& session = silent.session;

        const auto run = runSync(session, wholeHistory(QStringLiteral("paced"), batchSize), true);
        const auto progress = [&] { return countType(framesOf(peer, 0, QStringLiteral("paced")), QStringLiteral("HISTORICAL_SYNC_PROGRESS")); };
        QTRY_COMPARE(progress(), sentBeforeConfirmation);
        QTest::qWait(400);
        QCOMPARE(progress(), sentBeforeConfirmation);
        QVERIFY(!run.done());
        QCOMPARE(countType(framesOf(peer, 0, QStringLiteral("paced")), QStringLiteral("HISTORICAL_SYNC_COMPLETE")), 0);

        // The server reads on: the outstanding ping is answered, and so are all later ones.
        QVERIFY(!peer.connections().at(0).pings.isEmpty());
        peer.answerPings = true;
        peer.sendPong(0, peer.connections().at(0).pings.last());
        QVERIFY(run.wait(20s));
        const QList<QJsonObject> frames = framesOf(peer, 0, QStringLiteral("paced"));
        QCOMPARE(typeOf(frames.last()), QStringLiteral("HISTORICAL_SYNC_COMPLETE"));
        QVERIFY(progress() > sentBeforeConfirmation || batchSize == 1000);
        QCOMPARE(messagesIn(frames), frames.last().value(QLatin1String("totalProcessed")).toInt());
    }

    // A sync cut short never claims to be complete. A lost connection may have taken frames
    // with it: the sync fails, told on the next connection once the relay is accepted again.
    // A stop tells the server at once, on the connection still open.
    void cutShort_data()
    {
        QTest::addColumn<bool>("stop"); // else the connection is lost
        QTest::newRow("connection lost") << false;
        QTest::newRow("relay stopped") << true;
    }
    void cutShort()
    {
        QFETCH(bool, stop);
        SilentPeerSession silent;
        QVERIFY(silent.connected());
        auto& peer = silent.peer;
        auto& session = silent.session;
        const auto run = runSync(session, wholeHistory(QStringLiteral("cut"), 10), true);
        QTRY_COMPARE(countType(framesOf(peer, 0, QStringLiteral("cut")), QStringLiteral("HISTORICAL_SYNC_PROGRESS")),
                     int(HistoricalSyncDelivery::pagesOnTheirWay));

        QString error;
        int answeredOn = 0;
        if (stop) {
            session.delivery.stopAll();
            error = QStringLiteral("Relay stopped");
        } else {
            peer.connections().at(0).socket->abort();
            QTRY_COMPARE(peer.upgradedCount(), 2);
            QTRY_VERIFY(session.client.isConnected());
            // Not yet accepted on the new connection: nothing is said yet.
            QTest::qWait(300);
            QCOMPARE(framesOf(peer, 1, QStringLiteral("cut")).size(), 0);
            QVERIFY(!run.done());
            session.delivery.setAccepted(true);
            error = QStringLiteral("Connection lost during sync");
            answeredOn = 1;
        }
        QVERIFY(run.wait(10s));
        const QList<QJsonObject> answer = framesOf(peer, answeredOn, QStringLiteral("cut"));
        QVERIFY(!answer.isEmpty());
        QCOMPARE(typeOf(answer.last()), QStringLiteral("HISTORICAL_SYNC_FAILED"));
        QCOMPARE(answer.last().value(QLatin1String("error")).toString(), error);
        QCOMPARE(countType(framesOf(peer, 0, QStringLiteral("cut")) + framesOf(peer, 1, QStringLiteral("cut")),
                           QStringLiteral("HISTORICAL_SYNC_COMPLETE")),
                 0);
        QCOMPARE(countType(framesOf(peer, 0, QStringLiteral("cut")) + framesOf(peer, 1, QStringLiteral("cut")),
                           QStringLiteral("HISTORICAL_SYNC_FAILED")),
                 1);
        // No page went out after the cut.
        QCOMPARE(countType(framesOf(peer, answeredOn, QStringLiteral("cut")), QStringLiteral("HISTORICAL_SYNC_PROGRESS")),
                 stop ? int(HistoricalSyncDelivery::pagesOnTheirWay) : 0);
        QCOMPARE(session.delivery.running(), 0);
        if (!stop)
            QVERIFY(session.logs.contains(QStringLiteral("Historical sync cut did not complete: Connection lost during sync")));
    }

private:
    test::Pending<test::Ended> runSync(Session& session, const HistoricalSyncWorker::SyncRequest& request, bool batchMode)
    {
        HistoricalSyncDelivery* delivery = &session.delivery;
        return test::start([delivery, request, batchMode, reader = m_reader] {
            return delivery->run(request, batchMode, reader, std::make_shared<SyncFilter>());
        });
    }

    test::SimulatedHome m_home{300};
    std::shared_ptr<ChatDBReader> m_reader;
};

QTEST_GUILESS_MAIN(TestHistoricalSyncDelivery)
#include "tst_historicalsyncdelivery.moc"
