// MessageAutomation end to end: downloads from the reference relay server into the staging
// folder, sends through the Messages simulator's osascript stand-in, retries, and reports.

#include "simulatedmessages.h"

#include "relay/messageautomation.h"
#include "TolkaCore/messagestore.h"
#include <readonlydb.h>
#include <relayserverharness.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace velto;
using velto::test::await;
using velto::test::ReadOnlyDb;
using velto::test::SimulatedMessages;

namespace {

// Builds a PNG-typed attachment whose id is "att-" plus the name (e.g. "photo.png" gives
// "att-photo.png"). The same name goes into fileName and originalFileName, so serverFileNames
// feeds the raw server name through both fields.
OutboundAttachment attachment(const QString& fileName, const QUrl& url)
{
    OutboundAttachment file;
    file.id = QStringLiteral("att-") + fileName;
    file.fileName = fileName;
    file.originalFileName = fileName;
    file.mimeType = QStringLiteral("image/png");
    file.downloadUrl = url.toString();
    return file;
}

// Returns the transfer_name of every attachment row in insertion (ROWID) order, so comparisons
// against expected lists are order sensitive; first() is enough because the SELECT names one
// column.
QStringList transferNames(const QString& databasePath)
{
    QStringList names;
    ReadOnlyDb db(databasePath);
    for (const QVariantList& row : db.rows(QStringLiteral("SELECT transfer_name FROM attachment ORDER BY ROWID")))
        names.append(row.first().toString());
    return names;
}

// Every regular file under `folder`.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    // Hidden files are included so that leftover dot-files in a staging folder still count, and
    // Subdirectories reaches the per-message folders.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

} // namespace

class TestMessageAutomation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The harness serves every test function; its error text is shown so that a failed start
        // is not mistaken for a download failure later.
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        // The payload is an 8-byte header plus 4096 filler bytes, 4104 bytes in all;
        // serverFileNames compares the staged download against exactly these bytes.
        m_photo = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(4096, 'p');
        m_photoUrl = m_server.storeFile(QStringLiteral("photo.png"), m_photo);
        QVERIFY(m_photoUrl.isValid());
        // Uses the same base as the stored files but a name that was never stored, which the 404
        // row of textAndAttachments relies on.
        m_missingUrl = QUrl(m_server.httpBase().toString() + QStringLiteral("/storage/not-stored-here.png"));
    }

    // Stops the harness once, after every test function has run.
    void cleanupTestCase() { m_server.stop(); }

    // A 404 is skipped and the rest still goes; only the text and the downloaded files are sent.
    void textAndAttachments_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("withMissing");
        QTest::addColumn<int>("expectedCalls");
        QTest::addColumn<QStringList>("expectedTransferNames");

        // expectedCalls counts script runs: the text and each file go as separate calls, so a body
        // plus one file gives 2 and an empty body gives 1.
        QTest::newRow("text and one file") << "Here you go" << false << 2 << QStringList{QStringLiteral("photo.png")};
        QTest::newRow("file only") << "" << false << 1 << QStringList{QStringLiteral("photo.png")};
        // The missing file placed ahead of the photo adds no call, so the count stays 2 and only
        // photo.png is transferred.
        QTest::newRow("404 skipped, text still sent") << "Here you go" << true << 2
                                                      << QStringList{QStringLiteral("photo.png")};
    }

    void textAndAttachments()
    {
        QFETCH(QString, body);
        QFETCH(bool, withMissing);
        QFETCH(int, expectedCalls);
        QFETCH(QStringList, expectedTransferNames);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        // The argument is the maxRetries count, as in retries; 1 means a single attempt with no
        // retry.
        MessageAutomation automation(1);
        // initialize() must run before stagingDir is checked, since that folder has to exist
        // afterwards.
        automation.initialize();
        QVERIFY(QFileInfo(automation.stagingDir()).isDir());

        QList<OutboundAttachment> files;
        if (withMissing)
            files.append(attachment(QStringLiteral("gone.png"), m_missingUrl));
        files.append(attachment(QStringLiteral("photo.png"), m_photoUrl));
        // The recipient is given with spaces, parentheses and a dash; every call must receive it
        // as +14155550123.
        const SendResult result = await(automation.sendMessage(QStringLiteral("+1 (415) 555-0123"), body,
                                                               std::nullopt, files));
        QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
        QVERIFY(result.messageId.startsWith(QLatin1String("msg_")));
        QVERIFY(!result.error);

        const QList<QJsonObject> calls = messages.calls();
        QCOMPARE(calls.size(), expectedCalls);
        for (const QJsonObject& call : calls) {
            QCOMPARE(call.value(QLatin1String("arguments")).toArray().at(0).toString(), QStringLiteral("+14155550123"));
            QCOMPARE(call.value(QLatin1String("outcome")).toString(), QStringLiteral("accepted"));
        }
        // QTRY_COMPARE polls until the message rows match the number of script calls, so rows that
        // appear after the send resolves are still counted.
        QTRY_COMPARE(messages.count(QStringLiteral("message")), qint64(expectedCalls));
        QTRY_COMPARE(transferNames(messages.databasePath()), expectedTransferNames);
        // The downloaded files are gone after a successful send.
        QCOMPARE(filesUnder(automation.stagingDir()), QStringList());
        // A zero queue length after await shows that the message leaves the queue by the time its
        // result is delivered.
        QCOMPARE(automation.queueLength(), 0);
    }

    // Only the last component of the server's file name is used; names without one are skipped.
    // Nothing is ever written outside the message's staging folder.
    void serverFileNames_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("sentAs"); // empty: skipped

        // Where the name has a last component, sentAs is that component; "..", ".", the empty name
        // and a trailing slash leave none, so the attachment is skipped.
        QTest::newRow("climbing out") << "../../x" << "x";
        QTest::newRow("climbing far out") << "../../../../../../../../velto-sender-escape" << "velto-sender-escape";
        QTest::newRow("absolute path") << "/tmp/velto-sender-escape" << "velto-sender-escape";
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("folder only") << "pictures/" << "";
    }

    void serverFileNames()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, sentAs);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        MessageAutomation automation(1);
        automation.initialize();
        const QList<OutboundAttachment> files{attachment(fileName, m_photoUrl)};

        // A refused send leaves its downloads in place: everything the download wrote is on disk.
        messages.refuseAutomation();
        // Snapshot of the simulated home taken before sending; any file that is new afterwards was
        // written by this attempt, apart from .jsonl files and anything whose path contains the
        // chat.db path.
        const QStringList filesBefore = filesUnder(messages.home());
        const SendResult refused = await(automation.sendMessage(QStringLiteral("friend@example.com"), QString(),
                                                                std::nullopt, files));
        // The per-message folder is the staging folder joined with the messageId, which the result
        // carries even when the send fails.
        const QString messageFolder = QDir(automation.stagingDir()).filePath(refused.messageId);
        QStringList written;
        for (const QString& file : filesUnder(messages.home())) {
            if (!filesBefore.contains(file) && !file.endsWith(QLatin1String(".jsonl"))
                && !file.contains(QLatin1String("/Library/Messages/chat.db")))
                written.append(file);
        }
        // cleanPath resolves "..", so for "../../x" this points two levels above messageFolder;
        // the check passes only if nothing was written there or the path stays inside
        // messageFolder.
        const QString naive = QDir::cleanPath(messageFolder + QLatin1Char('/') + fileName);
        // Where joining the name as given would have written (outside the home for some names).
        QVERIFY2(!QFileInfo(naive).isFile() || naive.startsWith(messageFolder + QLatin1Char('/')), qPrintable(naive));
        if (sentAs.isEmpty()) {
            // Nothing downloaded, nothing to send: the request succeeds without a script run.
            QVERIFY(refused.success);
            QCOMPARE(written, QStringList());
            QCOMPARE(messages.calls().size(), 0);
            return;
        }
        // With a usable name the refused script makes the whole send fail.
        QVERIFY(!refused.success);
        const QString staged = messageFolder + QLatin1Char('/') + sentAs;
        // The sender stages its own copy for Messages in the sender's staging folder.
        QCOMPARE(written.size(), 2);
        QVERIFY2(written.contains(staged), qPrintable(written.join(QLatin1Char(' '))));
        const QString senderStaging = messages.home() + QStringLiteral("/Library/Messages/Attachments/tolka/");
        for (const QString& file : std::as_const(written))
            QVERIFY2(file == staged || (file.startsWith(senderStaging) && file.endsWith(QLatin1Char('/') + sentAs)),
                     qPrintable(file));
        QFile download(staged);
        QVERIFY(download.open(QIODevice::ReadOnly));
        QCOMPARE(download.readAll(), m_photo);

        // Allowed again, the file goes out under its last name component.
        QVERIFY(QFile::remove(QDir(messages.home()).filePath(QStringLiteral("Library/Messages/sim-refuse-automation"))));
        const SendResult sent = await(automation.sendMessage(QStringLiteral("friend@example.com"),
                                                             QStringLiteral("see attached"), std::nullopt, files));
        QVERIFY2(sent.success, qPrintable(sent.error.value_or(QString())));
        // Only the last component reaches the attachment row, e.g. "../../x" is transferred as
        // "x".
        QTRY_COMPARE(transferNames(messages.databasePath()), QStringList{sentAs});
    }

    void recipients_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("error"); // empty: accepted

        // These rows accept a punctuated phone number, an e-mail with a dot after the at-sign and
        // an upper-case UUID; rejections read "Invalid recipient format: " plus the raw input, so
        // the empty row ends with the colon and space.
        QTest::newRow("phone with punctuation") << "+1 (415) 555-0123" << "";
        QTest::newRow("e-mail") << "friend@example.com" << "";
        QTest::newRow("upper-case UUID") << "0F8FAD5B-D9CB-469F-A165-70867728950E" << "";
        QTest::newRow("at-sign without dot") << "friend@example" << "Invalid recipient format: friend@example";
        QTest::newRow("name") << "Jane Doe" << "Invalid recipient format: Jane Doe";
        QTest::newRow("empty") << "" << "Invalid recipient format: ";
    }

    void recipients()
    {
        QFETCH(QString, recipient);
        QFETCH(QString, error);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        MessageAutomation automation(1);
        // No initialize() call here; a rejected recipient must produce no script call at all, as
        // the last comparison checks.
        const SendResult result = await(automation.sendMessage(recipient, QStringLiteral("hi"), std::nullopt, std::nullopt));
        QCOMPARE(result.success, error.isEmpty());
        QCOMPARE(result.error.value_or(QString()), error);
        QCOMPARE(messages.calls().size(), error.isEmpty() ? 1 : 0);
    }

    void groupSend_data()
    {
        QTest::addColumn<bool>("withChatGuid");
        QTest::newRow("with chat GUID") << true;
        QTest::newRow("without chat GUID") << false;
    }

    void groupSend()
    {
        QFETCH(bool, withChatGuid);
        // The query below expects this simulator setup to hold a chat row with style 43, and fails
        // the QCOMPARE if there is none.
        SimulatedMessages messages(true);
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        QString guid;
        qint64 chatRowId = 0;
        qint64 before = 0;
        {
            ReadOnlyDb db(messages.databasePath());
            const auto group = db.rows(QStringLiteral("SELECT ROWID, guid FROM chat WHERE style = 43 LIMIT 1"));
            QCOMPARE(group.size(), 1);
            chatRowId = group.first().at(0).toLongLong();
            guid = group.first().at(1).toString();
            // The highest message ROWID before sending; rows added by this send are then found
            // with ROWID greater than this value.
            before = db.value(QStringLiteral("SELECT MAX(ROWID) FROM message")).toLongLong();
        }
        GroupMetadata metadata;
        metadata.isGroupChat = true;
        metadata.groupDisplayName = QStringLiteral("Weekend plans");
        if (withChatGuid)
            metadata.chatGuid = guid;
        MessageAutomation automation(1);
        // This recipient string fails the format rules from recipients, yet the chatGuid case
        // succeeds, so a group send does not validate it.
        const SendResult result = await(automation.sendMessage(QStringLiteral("group-recipient-not-checked"),
                                                               QStringLiteral("Saturday?"), metadata, std::nullopt));
        if (!withChatGuid) {
            QVERIFY(!result.success);
            // Without chatGuid the send fails before any script run, and the reason carries the
            // "Send failed: " prefix.
            QCOMPARE(result.error.value_or(QString()), QStringLiteral("Send failed: Group chat send requires chatGuid"));
            QCOMPARE(messages.calls().size(), 0);
            return;
        }
        QVERIFY2(result.success, qPrintable(result.error.value_or(QString())));
        const QJsonArray arguments = messages.calls().value(0).value(QLatin1String("arguments")).toArray();
        // Script argument 5 must carry the group's guid and argument 6 must be "1" for this group
        // send.
        QCOMPARE(arguments.at(5).toString(), guid);
        QCOMPARE(arguments.at(6).toString(), QStringLiteral("1"));
        ReadOnlyDb db(messages.databasePath());
        const QString newRows = QStringLiteral(
            "SELECT j.chat_id FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID WHERE m.ROWID > ?");
        // Polls until exactly one new message is joined to a chat; that join must then point at
        // the group chat read above.
        QTRY_COMPARE(db.rows(newRows, {before}).size(), 1);
        QCOMPARE(db.rows(newRows, {before}).first().first().toLongLong(), chatRowId);
    }

    // A refused send is tried maxRetries times in all, the waits doubling from the base delay.
    void retries_data()
    {
        QTest::addColumn<int>("maxRetries");
        QTest::addColumn<int>("expectedCalls");
        QTest::addColumn<QString>("error");
        const QString refused = QStringLiteral(
            "Send failed: AppleScript failed: execution error: Not authorized to send Apple events to Messages. (-1743)");
        // maxRetries counts total attempts. With 0 no call is made and the error is "Max retries
        // exceeded" instead of the script's refusal.
        QTest::newRow("one attempt, as the runtime has it") << 1 << 1 << refused;
        QTest::newRow("three attempts") << 3 << 3 << refused;
        QTest::newRow("no attempt") << 0 << 0 << "Max retries exceeded";
    }

    void retries()
    {
        QFETCH(int, maxRetries);
        QFETCH(int, expectedCalls);
        QFETCH(QString, error);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        messages.refuseAutomation();
        constexpr qint64 baseDelayMs = 150;
        MessageAutomation automation(maxRetries, std::chrono::milliseconds(baseDelayMs));
        // Each expected qCritical must be declared or the test fails. The final "failed
        // permanently after N attempts" line appears only when at least one attempt ran.
        if (maxRetries > 0) {
            QTest::ignoreMessage(QtCriticalMsg,
                                 QRegularExpression(QStringLiteral("^Message msg_\\S+ failed permanently after %1 "
                                                                   "attempts: ")
                                                        .arg(maxRetries)));
        }
        // One "retrying (attempt k)" line is expected for each attempt before the last, so k runs
        // from 1 to maxRetries - 1; with 3 attempts these are attempts 1 and 2.
        for (int attempt = 1; attempt < maxRetries; ++attempt) {
            QTest::ignoreMessage(QtCriticalMsg,
                                 QRegularExpression(QStringLiteral("^Message msg_\\S+ failed, retrying \\(attempt %1\\)")
                                                        .arg(attempt)));
        }
        const SendResult result = await(automation.sendMessage(QStringLiteral("+14155550123"), QStringLiteral("hi"),
                                                               std::nullopt, std::nullopt));
        QVERIFY(!result.success);
        QCOMPARE(result.error.value_or(QString()), error);

        const QList<QJsonObject> calls = messages.calls();
        QCOMPARE(calls.size(), expectedCalls);
        // Each call is stamped (whole milliseconds, by the stand-in) when it starts, so a gap
        // holds the rest of one attempt, the wait and the next launch: never less than the wait,
        // give or take the one millisecond the stamps round away.
        for (int i = 1; i < calls.size(); ++i) {
            // The difference between the start stamps of two consecutive calls.
            const qint64 gap = calls.at(i).value(QLatin1String("timeMs")).toInteger()
                - calls.at(i - 1).value(QLatin1String("timeMs")).toInteger();
            // The wait before retry i is 150 shifted left by i - 1: 150 ms for i = 1 and 300 ms
            // for i = 2. The gap must therefore be at least 149 or 299 ms.
            QVERIFY2(gap >= (baseDelayMs << (i - 1)) - 1, qPrintable(QStringLiteral("wait %1: %2 ms").arg(i).arg(gap)));
        }
        // No refused attempt may leave a message row behind.
        QCOMPARE(messages.count(QStringLiteral("message")), 0);
    }

    // While a download hangs the message is in the queue; a connection that drops ends the
    // attempt with the transport error and sends nothing.
    void queueDuringDownload()
    {
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        // A listener that accepts the connection but never answers, so the download stays pending
        // for as long as the test needs.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/storage/slow.png").arg(silent.serverPort()));

        MessageAutomation automation(1);
        automation.initialize();
        std::optional<SendResult> result;
        // The continuation stores the result, which lets the test inspect the queue while the send
        // is still pending.
        auto running = automation
                           .sendMessage(QStringLiteral("+14155550123"), QStringLiteral("with a slow file"), std::nullopt,
                                        QList<OutboundAttachment>{attachment(QStringLiteral("slow.png"), url)})
                           .then([&result](const SendResult& done) { result = done; });
        // Once the connection arrives the download is in flight, so the message must still be
        // queued and marked as processing.
        QTRY_VERIFY(silent.hasPendingConnections());
        QCOMPARE(automation.queueLength(), 1);
        QVERIFY(automation.isProcessing());
        QCOMPARE(automation.messageQueue().first().body, QStringLiteral("with a slow file"));

        // The access manager tries a dropped request once more: stop listening so that it cannot.
        QTcpSocket* connection = silent.nextPendingConnection();
        QVERIFY(connection);
        silent.close();
        // Waits up to 2 s for the request bytes, so the connection is dropped only after the
        // request has been sent.
        connection->waitForReadyRead(2000);
        connection->close();
        // Polls until the continuation has stored the result of the failed attempt.
        QTRY_VERIFY(result.has_value());
        QVERIFY(!result->success);
        QVERIFY(!result->error.value_or(QString()).isEmpty());
        QCOMPARE(automation.queueLength(), 0);
        QVERIFY(!automation.isProcessing());
        // The failed download ends the attempt before any script call is made.
        QCOMPARE(messages.calls().size(), 0);
    }

private:
    // Shared by every test function; it is started in initTestCase and stopped in cleanupTestCase.
    RelayServerHarness m_server;
    // The exact bytes the staged download is compared against.
    QByteArray m_photo;
    QUrl m_photoUrl;
    QUrl m_missingUrl;
};

// Generates a main() without a GUI application, so the QTRY_ macros and the pending futures run on
// a core event loop.
QTEST_GUILESS_MAIN(TestMessageAutomation)
#include "tst_messageautomation.moc"
