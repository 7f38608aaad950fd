// Reference server → relay runtime → osascript stand-in → Messages database → watcher → server:
// sends the server asks for are carried out, answered with MESSAGE_RESULT, and their database
// echoes come back as SENT_MESSAGE_GUID_UPDATE instead of a second MESSAGE_SENT.
#include "platform/dbconnection.h"
#include "platform/dbstatement.h"
#include "messagessimulator.h"
#include "simulatedhome.h"
#include "relay/relayruntimehost.h"
#include "runtimehostcontrol.h"
#include "relayserverharness.h"
#include "testsupport.h"

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace velto;
using namespace std::chrono_literals;

namespace {
// Given to the server as --api-key in init and to the host in init and in the restart inside
// resultKeptAcrossReconnectAndReplayed.
const QString relayKey = QStringLiteral("send-test-key");


QJsonObject sendRequest(const QString& messageId, const QString& recipient, const QString& body)
{
    // The timestamp is the current time in milliseconds stored as a JSON double; tests add members
    // to this object or remove them from it, as the undecodable test removes recipient.
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("SEND_MESSAGE")},
                       {QStringLiteral("timestamp"), double(QDateTime::currentMSecsSinceEpoch())},
                       {QStringLiteral("messageId"), messageId},
                       {QStringLiteral("recipient"), recipient},
                       {QStringLiteral("body"), body}};
}

QJsonObject attachment(const QString& fileName, const QString& url)
{
    // The id is made from the file name, e.g. "photo.png" gives "att-photo.png"; the MIME type is
    // image/png whatever the name says.
    return QJsonObject{{QStringLiteral("id"), QString(QStringLiteral("att-") + fileName)},
                       {QStringLiteral("fileName"), fileName},
                       {QStringLiteral("mimeType"), QStringLiteral("image/png")},
                       {QStringLiteral("downloadUrl"), url}};
}

QJsonObject messageOf(const QJsonObject& event)
{
    // A missing member gives an empty object, so later lookups on it yield empty strings and false
    // instead of failing.
    return event.value(QLatin1String("message")).toObject();
}

// The first row of a query on the simulator's database, as texts; empty when there is none.
QStringList firstRow(const QString& databasePath, const QString& sql, const QStringList& arguments = {})
{
    // Each connection is opened read-only with a 5000 ms timeout; any failure returns an empty
    // list, which callers read as "no row".
    auto db = db::Connection::openReadOnly(databasePath, 5000ms);
    if (!db.ok()) {
        qWarning() << "open" << db.error().description();
        return {};
    }
    auto q = db->prepare(sql);
    if (!q.ok()) {
        qWarning() << "prepare" << q.error().description();
        return {};
    }
    // Parameters are 1-based, so the first argument fills the first placeholder; a failed bind
    // returns an empty list without a warning.
    for (int i = 0; i < arguments.size(); ++i) {
        if (!q->bind(i + 1, arguments.at(i)).ok())
            return {};
    }
    const auto stepped = q->step();
    if (!stepped.ok())
        qWarning() << "step" << stepped.error().description();
    // Both a step error and a query without rows return an empty list.
    if (!stepped.ok() || !stepped.value())
        return {};
    QStringList row;
    for (int c = 0; c < q->columnCount(); ++c) {
        const auto number = q->int64(c);
        // A column that int64 reads is written as a decimal number, e.g. is_from_me gives "1",
        // otherwise as text.
        row << (number ? QString::number(*number) : q->text(c));
    }
    return row;
}
} // namespace

// Each test function gets its own server and relay host from init, while the simulated home and
// its Messages database persist across all of them.
class TestSendRequests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_home.isValid(), qPrintable(m_home.error()));
        // The osascript in the test binary folder must exist and be executable; VELTO_OSASCRIPT
        // points the runtime at it before any host starts.
        const QString standIn = QDir(test::binDir()).filePath(QStringLiteral("osascript"));
        QVERIFY2(QFileInfo(standIn).isExecutable(), qPrintable(standIn + QStringLiteral(" is missing")));
        qputenv("VELTO_OSASCRIPT", QFile::encodeName(standIn));
        m_sim = &m_home.simulator();
        // The simulator is closed before its database is read through a separate read-only
        // connection.
        m_sim->close();
        // The first chat with style 43 supplies the guid and identifier every group send below
        // uses.
        const QStringList group = firstRow(m_sim->databasePath(),
                                           QStringLiteral("SELECT guid, chat_identifier FROM chat WHERE style = 43 LIMIT 1"));
        QCOMPARE(group.size(), 2);
        m_groupChatGuid = group.at(0);
        m_groupChatIdentifier = group.at(1);
    }

    void init()
    {
        m_server = std::make_unique<RelayServerHarness>();
        QVERIFY2(m_server->start({QStringLiteral("--api-key"), relayKey, QStringLiteral("--ping-interval-ms"), QStringLiteral("0")}),
                 qPrintable(m_server->errorString()));
        m_host = std::make_unique<RelayRuntimeHost>();
        // Cleared so each test searches only the log lines of its own host.
        m_logs.clear();
        QObject::connect(m_host.get(), &RelayEvents::logged, m_host.get(),
                         [this](LogLevel, const QString& text, const LogContext&) { m_logs << text; });
        // The host is started with a fixed relay id and the file's key, and the server must
        // authenticate it before any test pushes frames.
        QVERIFY(test::startQuickHost(*m_host, m_server->wsUrl(), QStringLiteral("SEND-RELAY"), relayKey));
        QVERIFY(m_server->waitForAuthenticatedRelay());
        // Waiting for the watcher to report its starting ROWID makes sure rows written from now on
        // reach the server as events.
        QTRY_VERIFY(std::any_of(m_logs.begin(), m_logs.end(), [](const QString& l) {
            return l.startsWith(QLatin1String("Message watcher started from ROWID"));
        }));
    }

    void cleanup()
    {
        // The flag may be left by the automation-refused row of failedSend; removing it lets later
        // sends succeed again.
        QFile::remove(refusalFlag());
        if (!m_restoreOsascript.isEmpty())
            qputenv("VELTO_OSASCRIPT", QFile::encodeName(std::exchange(m_restoreOsascript, QString())));
        // Stopped before the server is reset so the host is not left retrying a vanished server.
        if (m_host)
            QVERIFY(test::stopHost(*m_host));
        m_host.reset();
        m_server.reset();
    }

    void textSendIsReconciled_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("chatIdentifier"); // empty: the group chat's

        // Numbers are expected back in E.164 form: "(415) 555-0142" becomes the chat identifier
        // "+14155550142".
        QTest::newRow("US number with punctuation") << QStringLiteral("(415) 555-0142") << false << QStringLiteral("+14155550142");
        QTest::newRow("US number, digits only") << QStringLiteral("4155550143") << false << QStringLiteral("+14155550143");
        QTest::newRow("e-mail address") << QStringLiteral("friend@example.com") << false << QStringLiteral("friend@example.com");
        // The empty identifier is replaced with the group chat's in the test, since the data
        // function cannot see the value read in initTestCase.
        QTest::newRow("group chat by GUID") << QStringLiteral("group recipient") << true << QString();
    }

    void textSendIsReconciled()
    {
        QFETCH(QString, recipient);
        QFETCH(bool, group);
        QFETCH(QString, chatIdentifier);
        if (chatIdentifier.isEmpty())
            chatIdentifier = m_groupChatIdentifier;

        // The data tag makes messageId and body unique per row, so events from earlier rows never
        // match this one.
        const QString messageId = QStringLiteral("text-") + QString::fromLatin1(QTest::currentDataTag());
        const QString body = QStringLiteral("Sent on request: ") + QString::fromLatin1(QTest::currentDataTag());
        QJsonObject request = sendRequest(messageId, recipient, body);
        // A group send names the chat by its GUID and identifier; the row check below compares the
        // chat GUID too.
        if (group) {
            request.insert(QStringLiteral("isGroupChat"), true);
            request.insert(QStringLiteral("chatGuid"), m_groupChatGuid);
            request.insert(QStringLiteral("groupId"), m_groupChatIdentifier);
            request.insert(QStringLiteral("groupDisplayName"), QStringLiteral("Test group"));
        }
        // Read on the relay thread before the push, so the later comparison counts only this send
        // and its echo.
        const qint64 sentBefore = messagesSent();
        qint64 since = 0;
        // since is filled in by the helper, so the event scans below start just before this push.
        const auto result = pushAndAwaitResult(request, messageId, since);
        QVERIFY(result);
        QCOMPARE(result->value(QLatin1String("status")).toString(), QStringLiteral("success"));
        QCOMPARE(result->value(QLatin1String("recipient")).toString(), recipient);
        QVERIFY(!result->contains(QLatin1String("error")));
        QVERIFY(!result->contains(QLatin1String("guid"))); // a text alone is not looked up

        // The update carries the GUID of the database row the send produced, which the row query
        // below looks up.
        const auto update = waitFor(QStringLiteral("SENT_MESSAGE_GUID_UPDATE"), messageId, since);
        QVERIFY(update);
        const QString guid = update->value(QLatin1String("guid")).toString();
        QVERIFY(!guid.isEmpty());
        QCOMPARE(update->value(QLatin1String("isSent")).toBool(), true);

        // The row is the owner's, in the chat the request named, with the number in E.164 form.
        const QStringList row = firstRow(m_sim->databasePath(),
                                         QStringLiteral("SELECT m.is_from_me, c.chat_identifier, c.guid FROM message m "
                                                        "JOIN chat_message_join j ON j.message_id = m.ROWID "
                                                        "JOIN chat c ON c.ROWID = j.chat_id WHERE m.guid = ?"),
                                         {guid});
        // is_from_me of 1 marks the row as written by the owner of the database.
        QCOMPARE(row.value(0), QStringLiteral("1"));
        QCOMPARE(row.value(1), chatIdentifier);
        if (group)
            QCOMPARE(row.value(2), m_groupChatGuid);

        // The echo replaced MESSAGE_SENT; a row written afterwards proves the watcher moved on.
        QVERIFY(passMarker(since));
        // The echo of this send must not also appear as a MESSAGE_SENT with the same GUID.
        for (const QJsonObject& e : m_server->events(since)) {
            if (e.value(QLatin1String("type")).toString() == QLatin1String("MESSAGE_SENT"))
                QVERIFY2(messageOf(e).value(QLatin1String("guid")).toString() != guid, "the echo also went out as MESSAGE_SENT");
        }
        // One for the send, one for its echo.
        QTRY_COMPARE(messagesSent(), sentBefore + 2);
    }

    void attachmentSendAnswersWithGuid_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("storedAs");
        QTest::addColumn<QString>("body");

        // storedAs is the last name component the file is expected under; for the first two rows
        // it equals the given name.
        QTest::newRow("image with a text") << QStringLiteral("photo.png") << QStringLiteral("photo.png") << QStringLiteral("Here it is");
        QTest::newRow("image alone") << QStringLiteral("alone.png") << QStringLiteral("alone.png") << QString();
        // Path components are stripped: "../../x" is stored as "x" and "a/b/inner.png" as
        // "inner.png".
        QTest::newRow("name climbing out of the staging folder") << QStringLiteral("../../x") << QStringLiteral("x") << QString();
        QTest::newRow("name with folders") << QStringLiteral("a/b/inner.png") << QStringLiteral("inner.png") << QString();
    }

    void attachmentSendAnswersWithGuid()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, storedAs);
        QFETCH(QString, body);

        // A fixed header followed by 3000 generated bytes; the stored attachment's total_bytes
        // must equal bytes.size().
        QByteArray bytes = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
        for (int i = 0; i < 3000; ++i)
            bytes += char(i * 13);
        // The server keeps the bytes and hands back the URL the relay downloads them from.
        const QUrl url = m_server->storeFile(QStringLiteral("source.png"), bytes);
        QVERIFY(url.isValid());

        const QString messageId = QStringLiteral("file-") + QString::fromLatin1(QTest::currentDataTag());
        QJsonObject request = sendRequest(messageId, QStringLiteral("+1 415 555 0150"), body);
        request.insert(QStringLiteral("attachments"), QJsonArray{attachment(fileName, url.toString())});
        const qint64 since = m_server->lastSeq();
        QCOMPARE(m_server->push(request), 1);

        // 15 s allows for the download, the send and the GUID lookup that a text-only send skips.
        const auto result = waitFor(QStringLiteral("MESSAGE_RESULT"), messageId, since, 15000);
        QVERIFY(result);
        QCOMPARE(result->value(QLatin1String("status")).toString(), QStringLiteral("success"));
        const QString guid = result->value(QLatin1String("guid")).toString();
        QVERIFY2(!guid.isEmpty(), "no guid in MESSAGE_RESULT");

        // The guid is the outgoing row carrying the file, under its last name component.
        const QStringList row = firstRow(m_sim->databasePath(),
                                         QStringLiteral("SELECT m.is_from_me, a.transfer_name, a.filename, a.total_bytes "
                                                        "FROM message m JOIN message_attachment_join j ON j.message_id = m.ROWID "
                                                        "JOIN attachment a ON a.ROWID = j.attachment_id WHERE m.guid = ?"),
                                         {guid});
        QCOMPARE(row.value(0), QStringLiteral("1"));
        QCOMPARE(row.value(1), storedAs);
        // total_bytes is the fourth column; the recorded filename in the third is checked against
        // the file walk below.
        QCOMPARE(row.value(3).toLongLong(), qint64(bytes.size()));

        // Nothing named like the download exists outside the staging folders of the relay and
        // the sender, except the copy the database itself points at.
        const QString home = m_home.path();
        QString recorded = row.value(2);
        // A path recorded relative to "~/" is expanded against the simulated home so it compares
        // with the walked paths.
        if (recorded.startsWith(QLatin1String("~/")))
            recorded = QDir(home).filePath(recorded.mid(2));
        const QString attachments = QDir(home).filePath(QStringLiteral("Library/Messages/Attachments/"));
        // Walks the whole home, hidden files included, for files named like the download; each
        // must sit in one of the two staging folders or be the copy the database records.
        QDirIterator it(home, {storedAs}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir::cleanPath(it.next());
            const bool staged = path.startsWith(attachments + QStringLiteral("tolka-relay/"))
                                || path.startsWith(attachments + QStringLiteral("tolka/"));
            QVERIFY2(staged || path == QDir::cleanPath(recorded), qPrintable(QStringLiteral("written outside: ") + path));
        }
        // A successful send leaves no download behind.
        QDirIterator staging(attachments + QStringLiteral("tolka-relay"), QDir::Files, QDirIterator::Subdirectories);
        QVERIFY2(!staging.hasNext(), "a staged download was left behind");
    }

    void failedSend_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<bool>("refuseAutomation");
        QTest::addColumn<QString>("error");

        // The recipient checks reject an address without a dot after the @ and a number made of
        // letters, both before anything is sent.
        QTest::newRow("address without a dot") << QStringLiteral("someone@example") << QJsonObject() << false
                                               << QStringLiteral("Invalid recipient format: someone@example");
        QTest::newRow("letters for a number") << QStringLiteral("call me") << QJsonObject() << false
                                              << QStringLiteral("Invalid recipient format: call me");
        // A group send with a groupId but no chatGuid fails with a send error instead of a
        // recipient error.
        QTest::newRow("group without chat GUID")
            << QStringLiteral("Family") << QJsonObject{{QStringLiteral("isGroupChat"), true}, {QStringLiteral("groupId"), QStringLiteral("chat1")}}
            << false << QStringLiteral("Send failed: Group chat send requires chatGuid");
        // The automation refusal error is passed on verbatim after "Send failed: ".
        QTest::newRow("automation refused")
            << QStringLiteral("+14155550160") << QJsonObject() << true
            << QStringLiteral("Send failed: AppleScript failed: execution error: Not authorized to send Apple events to Messages. (-1743)");
    }

    void failedSend()
    {
        QFETCH(QString, recipient);
        QFETCH(QJsonObject, extra);
        QFETCH(bool, refuseAutomation);
        QFETCH(QString, error);
        if (refuseAutomation) {
            // The flag file is created empty under Library/Messages; cleanup removes it again.
            QFile flag(refusalFlag());
            QVERIFY(flag.open(QIODevice::WriteOnly));
        }

        const QString messageId = QStringLiteral("fail-") + QString::fromLatin1(QTest::currentDataTag());
        QJsonObject request = sendRequest(messageId, recipient, QStringLiteral("will not go"));
        // Row-specific members are merged into the request, overwriting any member of the same
        // name.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            request.insert(it.key(), it.value());
        // Taken as text from MAX(ROWID) and converted later, so the marker row's +1 can be
        // checked.
        const QString rowsBefore = latestRowId();
        const qint64 sentBefore = messagesSent();
        qint64 since = 0;
        const auto result = pushAndAwaitResult(request, messageId, since);
        QVERIFY(result);
        QCOMPARE(result->value(QLatin1String("status")).toString(), QStringLiteral("failed"));
        QCOMPARE(result->value(QLatin1String("error")).toString(), error);
        QCOMPARE(result->value(QLatin1String("recipient")).toString(), recipient);
        // A failed send never carries a GUID.
        QVERIFY(!result->contains(QLatin1String("guid")));
        // Nothing was written (Messages would have written within a quarter second) and no
        // counter moved.
        QVERIFY(passMarker(since));
        QCOMPARE(messagesSent(), sentBefore);
        // Exactly one new row since the push: the marker written by passMarker.
        QCOMPARE(latestRowId().toLongLong(), rowsBefore.toLongLong() + 1); // the marker alone
    }

    void missingDownloadStillSendsText()
    {
        const QString messageId = QStringLiteral("missing-download");
        QJsonObject request = sendRequest(messageId, QStringLiteral("+14155550170"), QStringLiteral("The file went missing"));
        // The URL points at a storage path the server never received, so the download fails.
        const QString url = m_server->httpBase().toString() + QStringLiteral("/storage/nothing/gone.png");
        request.insert(QStringLiteral("attachments"), QJsonArray{attachment(QStringLiteral("gone.png"), url)});
        const qint64 since = m_server->lastSeq();
        QCOMPARE(m_server->push(request), 1);

        // The text's echo arrives while the relay still looks for the file's row.
        const auto update = waitFor(QStringLiteral("SENT_MESSAGE_GUID_UPDATE"), messageId, since, 10000);
        QVERIFY(update);
        const auto result = waitFor(QStringLiteral("MESSAGE_RESULT"), messageId, since, 15000);
        QVERIFY(result);
        QCOMPARE(result->value(QLatin1String("status")).toString(), QStringLiteral("success"));
        // The text went out and the send counts as a success, but no GUID is attached because no
        // attachment row appeared.
        QVERIFY(!result->contains(QLatin1String("guid")));
        QVERIFY(m_logs.contains(QStringLiteral("[dupe-images] GUID poll timed out")));
        // No attachment row was written for the missing file.
        QVERIFY(firstRow(m_sim->databasePath(), QStringLiteral("SELECT ROWID FROM attachment WHERE transfer_name = ?"),
                         {QStringLiteral("gone.png")})
                    .isEmpty());
    }

    void statusShowsSendInFlight()
    {
        // A download source that accepts the request and never answers holds the send open.
        QTcpServer stalled;
        // Listens on an ephemeral loopback port; nothing ever reads from or writes to the accepted
        // socket, so the download hangs.
        QVERIFY(stalled.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("http://127.0.0.1:%1/slow.png").arg(stalled.serverPort());
        QJsonObject request = sendRequest(QStringLiteral("in-flight"), QStringLiteral("+14155550180"), QStringLiteral("waiting"));
        request.insert(QStringLiteral("attachments"), QJsonArray{attachment(QStringLiteral("slow.png"), url)});
        const qint64 since = m_server->lastSeq();
        QCOMPARE(m_server->push(request), 1);
        // A pending connection shows the relay has started the download and the send is in flight.
        QTRY_VERIFY(stalled.hasPendingConnections());
        QTcpSocket* connection = stalled.nextPendingConnection();

        // Pushes a GET_STATUS with its own requestId and waits up to 5 s for the matching answer;
        // nullopt on a failed push or no answer, otherwise the messageQueue part of the status.
        auto status = [&](const QString& requestId) -> std::optional<QJsonObject> {
            const qint64 from = m_server->lastSeq();
            if (m_server->push(QJsonObject{{QStringLiteral("type"), QStringLiteral("GET_STATUS")},
                                           {QStringLiteral("timestamp"), double(QDateTime::currentMSecsSinceEpoch())},
                                           {QStringLiteral("requestId"), requestId}})
                != 1)
                return std::nullopt;
            const auto got = m_server->waitForEvent(
                [&](const QJsonObject& e) {
                    return e.value(QLatin1String("type")).toString() == QLatin1String("STATUS_RESPONSE")
                           && messageOf(e).value(QLatin1String("requestId")).toString() == requestId;
                },
                5s, from);
            if (!got)
                return std::nullopt;
            return messageOf(*got).value(QLatin1String("status")).toObject().value(QLatin1String("messageQueue")).toObject();
        };
        const auto busy = status(QStringLiteral("status-busy"));
        QVERIFY(busy);
        // One send queued and being processed while its download hangs.
        QCOMPARE(busy->value(QLatin1String("queueLength")).toInt(), 1);
        QCOMPARE(busy->value(QLatin1String("isProcessing")).toBool(), true);

        // The source hangs up and goes away (the client would retry a dropped GET): a transport
        // error ends the one attempt.
        stalled.close();
        // Aborting the accepted socket drops the connection at once instead of closing it
        // gracefully.
        connection->abort();
        // The default 10 s wait applies; the transport error ends the one attempt well before
        // that.
        const auto result = waitFor(QStringLiteral("MESSAGE_RESULT"), QStringLiteral("in-flight"), since);
        QVERIFY(result);
        QCOMPARE(result->value(QLatin1String("status")).toString(), QStringLiteral("failed"));
        // Only the presence of an error text is checked, since its wording comes from the
        // transport error.
        QVERIFY(!result->value(QLatin1String("error")).toString().isEmpty());
        // Asked after the failed result, the queue is empty and idle again.
        const auto idle = status(QStringLiteral("status-idle"));
        QVERIFY(idle);
        QCOMPARE(idle->value(QLatin1String("queueLength")).toInt(), 0);
        QCOMPARE(idle->value(QLatin1String("isProcessing")).toBool(), false);
    }

    void undecodableRequestIsLoggedNotAnswered()
    {
        const qint64 since = m_server->lastSeq();
        QJsonObject request = sendRequest(QStringLiteral("bad"), QStringLiteral("+14155550190"), QStringLiteral("x"));
        request.remove(QStringLiteral("recipient"));
        QCOMPARE(m_server->push(request), 1);
        // The request without recipient is logged as undecodable instead of being answered.
        QTRY_VERIFY(m_logs.contains(QStringLiteral("Failed to decode SEND_MESSAGE")));
        // The marker row forces the relay to have handled everything before it, so the check below
        // is not a race.
        QVERIFY(passMarker(since));
        // No MESSAGE_RESULT with this messageId was recorded at all.
        QVERIFY(!waitFor(QStringLiteral("MESSAGE_RESULT"), QStringLiteral("bad"), since, 0));
    }

    void tenRequestsInOneSecond()
    {
        const qint64 since = m_server->lastSeq();
        QSet<QString> ids;
        // Ten sends about 90 ms apart, to recipients +14155552000 to +14155552009.
        for (int i = 0; i < 10; ++i) {
            const QString id = QStringLiteral("burst-%1").arg(i);
            ids.insert(id);
            QCOMPARE(m_server->push(sendRequest(id, QStringLiteral("+1415555%1").arg(2000 + i), QStringLiteral("Burst message %1").arg(i))), 1);
            QTest::qWait(90);
        }
        // messageId → the member that tells them apart ("status" of a result, "guid" of an update).
        auto collect = [&](const QString& type, const char* member) {
            // Keyed by messageId, so a repeated event for the same send overwrites its entry
            // instead of counting twice.
            QHash<QString, QString> seen;
            m_server->waitForEvent(
                [&](const QJsonObject& e) {
                    const QJsonObject m = messageOf(e);
                    if (e.value(QLatin1String("type")).toString() == type)
                        seen.insert(m.value(QLatin1String("messageId")).toString(), m.value(QLatin1String(member)).toString());
                    // The predicate records as a side effect and ends the wait once ten distinct
                    // messageIds are seen, or after 30 s.
                    return seen.size() == 10;
                },
                30s, since);
            return seen;
        };
        // The return value of waitForEvent is ignored; completeness is judged by the ids
        // collected.
        const QHash<QString, QString> answered = collect(QStringLiteral("MESSAGE_RESULT"), "status");
        QCOMPARE(QSet<QString>(answered.keyBegin(), answered.keyEnd()), ids);
        for (const QString& status : answered)
            QCOMPARE(status, QStringLiteral("success"));
        // Every echo found its own send.
        const QHash<QString, QString> updated = collect(QStringLiteral("SENT_MESSAGE_GUID_UPDATE"), "guid");
        QCOMPARE(QSet<QString>(updated.keyBegin(), updated.keyEnd()), ids);
        const QList<QString> guids = updated.values();
        // Ten distinct GUIDs show that no two echoes were matched to the same database row.
        QCOMPARE(QSet<QString>(guids.begin(), guids.end()).size(), 10);
    }

    // A result computed while the connection is down reaches the server after the next
    // authentication; the same request again is answered from the kept result and sends
    // nothing, also after a restart of the relay.
    void resultKeptAcrossReconnectAndReplayed()
    {
        // A 600 ms delay before each send keeps the send running long enough for the connection to
        // be dropped under it.
        const QString calls = useSlowSendScript(600);
        const QString messageId = QStringLiteral("kept-1");
        const QJsonObject request = sendRequest(messageId, QStringLiteral("+14155550111"), QStringLiteral("Said while away"));
        const qint64 since = m_server->lastSeq();
        QCOMPARE(m_server->push(request), 1);
        // One start note means Messages has begun this send, so the drop below falls while it
        // runs.
        QTRY_COMPARE(scriptRuns(calls).starts, 1);
        // The server goes away while Messages sends, and stays away until the result is in.
        QVERIFY(m_server->setRefuseHandshake(true));
        QCOMPARE(m_server->closeRelays(), 1);
        // The log shows the result was computed while disconnected and kept; 10 s covers the slow
        // send.
        QTRY_VERIFY_WITH_TIMEOUT(m_logs.contains(QStringLiteral("MESSAGE_RESULT for kept-1 kept until the next authentication")),
                                 10000);
        // Nothing was delivered while handshakes were refused.
        QVERIFY(!waitFor(QStringLiteral("MESSAGE_RESULT"), messageId, since, 0));
        // Lifting the refusal lets the runtime reconnect and deliver the kept result after
        // authenticating.
        QVERIFY(m_server->setRefuseHandshake(false));

        const auto result = waitFor(QStringLiteral("MESSAGE_RESULT"), messageId, since, 10000);
        QVERIFY(result);
        QCOMPARE(result->value(QLatin1String("status")).toString(), QStringLiteral("success"));
        QTRY_VERIFY(m_logs.contains(QStringLiteral("Sent 1 MESSAGE_RESULT(s) held back while disconnected")));
        // The kept results are stored under the simulated home; no group or other read or write
        // bit may be set on that file.
        const QString store = QDir(m_home.path()).filePath(QStringLiteral(".imessage-relay/send-results.json"));
        QCOMPARE(QFileInfo(store).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());

        // The server asks again (its retry crossed the answer): the same answer, no second send.
        const qint64 again = m_server->lastSeq();
        // Pushed again after delivery: the answer must equal the first result, and the log must
        // say it was answered from the stored result.
        QCOMPARE(m_server->push(request), 1);
        const auto replayed = waitFor(QStringLiteral("MESSAGE_RESULT"), messageId, again, 10000);
        QVERIFY(replayed);
        QCOMPARE(*replayed, *result);
        QVERIFY(std::any_of(m_logs.begin(), m_logs.end(), [](const QString& l) {
            return l.startsWith(QLatin1String("Send request kept-1 was already carried out at "))
                   && l.endsWith(QLatin1String("answering with its stored result, not sending again"));
        }));

        // A new run of the relay remembers it too.
        QVERIFY(test::stopHost(*m_host));
        // A new host on the same home, so the stored results are read from disk and the repeat is
        // not sent again.
        m_host = std::make_unique<RelayRuntimeHost>();
        QVERIFY(test::startQuickHost(*m_host, m_server->wsUrl(), QStringLiteral("SEND-RELAY"), relayKey));
        QVERIFY(m_server->waitForAuthenticatedRelay());
        const qint64 afterRestart = m_server->lastSeq();
        QCOMPARE(m_server->push(request), 1);
        QVERIFY(waitFor(QStringLiteral("MESSAGE_RESULT"), messageId, afterRestart, 10000));
        // 300 ms lets a second script run start if one were going to; the count must still be one.
        QTest::qWait(300);
        QCOMPARE(scriptRuns(calls).starts, 1);
    }

    // Sends beyond the first few wait for a turn, in arrival order, and each still gets its
    // result; the waiting ones show in the status response's queue.
    void sendsRunAFewAtATime()
    {
        // 100 sends with a 200 ms script each; the note file shows how many ran at once and in
        // what order.
        const int sends = 100;
        const QString calls = useSlowSendScript(200);
        QElapsedTimer clock;
        clock.start();
        int peakDescriptors = 0;
        // Every 20 ms the sampler counts open descriptors in /proc/self/fd; count() includes the .
        // and .. entries, hence the minus two. The peak is only printed.
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            peakDescriptors = std::max(peakDescriptors, int(QDir(QStringLiteral("/proc/self/fd")).count()) - 2);
        });
        sampler.start(20);
        const qint64 since = m_server->lastSeq();
        QList<QJsonObject> requests;
        for (int i = 0; i < sends; ++i)
            requests << sendRequest(QStringLiteral("capped-%1").arg(i), QStringLiteral("+1415555%1").arg(3000 + i),
                                    QStringLiteral("Capped %1").arg(i));
        // All arrive within one turn of the relay thread.
        m_host->configure([requests](RelayRuntime& r) {
            // Runs on the relay thread within one call, so all 100 requests are queued before any
            // send can finish.
            for (const QJsonObject& m : requests)
                r.handleServerMessage(QStringLiteral("SEND_MESSAGE"), QJsonDocument(m).toJson(QJsonDocument::Compact));
        });
        // More than four queued sends shows that requests wait for a turn instead of all starting.
        const QJsonObject busy = queueStatus(QStringLiteral("queue-busy"));
        QVERIFY2(busy.value(QLatin1String("queueLength")).toInt() > 4, QJsonDocument(busy).toJson().constData());
        QCOMPARE(busy.value(QLatin1String("isProcessing")).toBool(), true);

        QSet<QString> answered;
        // Up to 60 s for all 100 successful results.
        m_server->waitForEvent(
            [&](const QJsonObject& e) {
                const QJsonObject m = messageOf(e);
                if (e.value(QLatin1String("type")).toString() == QLatin1String("MESSAGE_RESULT")
                    && m.value(QLatin1String("status")).toString() == QLatin1String("success"))
                    answered.insert(m.value(QLatin1String("messageId")).toString());
                return answered.size() == sends;
            },
            60s, since);
        const qint64 elapsed = clock.elapsed();
        sampler.stop();
        QCOMPARE(answered.size(), sends);

        const ScriptRuns runs = scriptRuns(calls);
        // Every request ran the script exactly once.
        QCOMPARE(runs.starts, sends);
        // The peak number of overlapping runs must stay within the runtime's concurrency cap and
        // reach at least two, so sends really overlap.
        QVERIFY2(runs.peak <= RelayRuntime::defaultMaxConcurrentSends, qPrintable(QString::number(runs.peak)));
        QVERIFY2(runs.peak >= 2, qPrintable(QString::number(runs.peak)));
        QVERIFY2(runs.inOrder, "a send started before one that arrived earlier had its turn");
        qInfo("%d sends, at most %d at once: %lld ms, peak %d descriptors", sends, runs.peak, elapsed, peakDescriptors);
        // The queue has drained once every result is in.
        QCOMPARE(queueStatus(QStringLiteral("queue-idle")).value(QLatin1String("queueLength")).toInt(), 0);
    }

private:
    // Sends now go through a stand-in that takes `delayMs` before handing the script on and
    // notes each start and end; returns the file of those notes.
    QString useSlowSendScript(int delayMs)
    {
        const QString dir = QDir(m_home.path()).filePath(QStringLiteral("slow-send"));
        // The folder lives in the simulated home; the note file is named after the running test
        // function, e.g. calls-sendsRunAFewAtATime.log.
        QDir().mkpath(dir);
        QString calls = QDir(dir).filePath(QStringLiteral("calls-%1.log").arg(QString::fromLatin1(QTest::currentTestFunction())));
        const QString script = QDir(dir).filePath(QStringLiteral("osascript"));
        QFile file(script);
        // A file that cannot be opened returns an empty path and leaves the environment unchanged.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        // The script notes "+ text" before and "- text" after, sleeps delayMs as seconds (600
        // becomes 0.6), runs the original osascript with all arguments and exits with its status.
        const QString standIn = QDir(test::binDir()).filePath(QStringLiteral("osascript"));
        // $5 is the text: "-l AppleScript -" come first, then the recipient.
        file.write(QStringLiteral("#!/bin/sh\n"
                                  "echo \"+ $5\" >> '%1'\n"
                                  "sleep %2\n"
                                  "'%3' \"$@\"\n"
                                  "status=$?\n"
                                  "echo \"- $5\" >> '%1'\n"
                                  "exit $status\n")
                       .arg(calls, QString::number(delayMs / 1000.0), standIn)
                       .toUtf8());
        file.close();
        // Owner-only read, write and execute, so the shell can run it.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("VELTO_OSASCRIPT", QFile::encodeName(script));
        // cleanup restores VELTO_OSASCRIPT to this original path.
        m_restoreOsascript = standIn;
        return calls;
    }

    struct ScriptRuns {
        int starts = 0;
        // Counted from the running total of open start notes at each new start.
        int peak = 0;       // most runs between their start and end notes at once
        bool inOrder = true; // the n-th request (0-based) started only after n - 3 runs had ended
    };
    // Reads the note file line by line; a missing file gives zero starts, a peak of zero and
    // inOrder true.
    ScriptRuns scriptRuns(const QString& calls) const
    {
        ScriptRuns runs;
        QFile file(calls);
        if (!file.open(QIODevice::ReadOnly))
            return runs;
        int running = 0;
        int ended = 0;
        const int cap = RelayRuntime::defaultMaxConcurrentSends;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("+ ")) {
                ++runs.starts;
                runs.peak = std::max(runs.peak, ++running);
                // The last word of the noted text is the request number, e.g. "+ Capped 7" gives
                // 7; texts whose last word is not a number are never judged for order.
                const qsizetype space = line.lastIndexOf(' ');
                bool numbered = false;
                const int n = line.mid(space + 1).toInt(&numbered);
                // With cap c, request n counts as out of order when n is at least c and fewer than
                // n - c + 1 runs have ended; for n = c the first run must already have ended.
                if (numbered && n >= cap && ended < n - cap + 1)
                    runs.inOrder = false;
            } else if (line.startsWith("- ")) {
                --running;
                ++ended;
            }
        }
        return runs;
    }

    // Pushes a GET_STATUS and waits up to 5 s for the answer with this requestId; an empty object
    // on any failure makes value lookups read as 0 and false.
    QJsonObject queueStatus(const QString& requestId)
    {
        const qint64 from = m_server->lastSeq();
        if (m_server->push(QJsonObject{{QStringLiteral("type"), QStringLiteral("GET_STATUS")},
                                       {QStringLiteral("timestamp"), double(QDateTime::currentMSecsSinceEpoch())},
                                       {QStringLiteral("requestId"), requestId}})
            != 1)
            return {};
        const auto got = m_server->waitForEvent(
            [&](const QJsonObject& e) {
                return e.value(QLatin1String("type")).toString() == QLatin1String("STATUS_RESPONSE")
                       && messageOf(e).value(QLatin1String("requestId")).toString() == requestId;
            },
            5s, from);
        if (!got)
            return {};
        return messageOf(*got).value(QLatin1String("status")).toObject().value(QLatin1String("messageQueue")).toObject();
    }

    // The message of the first event of `type` for `messageId` after `since`.
    // Pushes a send request and waits for its MESSAGE_RESULT; `since` is set to where the
    // server's events stood before the push.
    std::optional<QJsonObject> pushAndAwaitResult(const QJsonObject& request, const QString& messageId, qint64& since)
    {
        // Read before the push so the result cannot fall before since.
        since = m_server->lastSeq();
        if (m_server->push(request) != 1)
            return std::nullopt;
        return waitFor(QStringLiteral("MESSAGE_RESULT"), messageId, since);
    }

    // Waits for the first event of the given type whose message carries messageId after since and
    // returns that message; the default allows 10 s.
    std::optional<QJsonObject> waitFor(const QString& type, const QString& messageId, qint64 since, int timeoutMs = 10000)
    {
        const auto got = m_server->waitForEvent(
            [&](const QJsonObject& e) {
                return e.value(QLatin1String("type")).toString() == type
                       && messageOf(e).value(QLatin1String("messageId")).toString() == messageId;
            },
            std::chrono::milliseconds(timeoutMs), since);
        if (!got)
            return std::nullopt;
        return messageOf(*got);
    }

    // Writes an incoming row and waits for its event: every row written before it has been
    // handled by then.
    bool passMarker(qint64 since)
    {
        // An incoming row from a fixed number with body "marker"; the simulator is closed right
        // after writing.
        auto marker = m_sim->addIncoming({QStringLiteral("+14155550199"), QStringLiteral("marker"), {}, {}, {}, {}, {}});
        m_sim->close();
        if (!marker.ok())
            return false;
        const QString guid = marker->guid;
        // Any event whose message carries the marker's GUID counts, so every row written before
        // the marker has been handled by then.
        return m_server
            ->waitForEvent([&](const QJsonObject& e) { return messageOf(e).value(QLatin1String("guid")).toString() == guid; },
                           10s, since)
            .has_value();
    }

    QString latestRowId() const
    {
        // The largest ROWID as text; an empty database gives an empty string.
        return firstRow(m_sim->databasePath(), QStringLiteral("SELECT MAX(ROWID) FROM message")).value(0);
    }

    qint64 messagesSent() const
    {
        // Read on the relay thread so the counter is not read while that thread updates it.
        return m_host->readOnRelayThread<qint64>([](const RelayRuntime& r) { return r.messagesSent(); });
    }

    // Under Library/Messages in the simulated home; failedSend creates it and cleanup removes it.
    QString refusalFlag() const { return QDir(m_home.path()).filePath(QStringLiteral("Library/Messages/sim-refuse-automation")); }

    test::SimulatedHome m_home{200};
    // Points into m_home and is not owned; set in initTestCase.
    sim::MessagesSimulator* m_sim = nullptr;
    // Created in init and reset in cleanup, so each test function talks to a fresh server.
    std::unique_ptr<RelayServerHarness> m_server;
    std::unique_ptr<RelayRuntimeHost> m_host;
    QStringList m_logs;
    // Read once in initTestCase from the first chat with style 43 and used by every group send.
    QString m_groupChatGuid;
    QString m_groupChatIdentifier;
    QString m_restoreOsascript; // the stand-in to go back to after a test that slowed it down
};

QTEST_GUILESS_MAIN(TestSendRequests)
#include "tst_sendrequests.moc"
