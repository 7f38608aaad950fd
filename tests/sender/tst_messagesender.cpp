// MessageSender against the Messages simulator's osascript stand-in: the send script and its
// seven arguments as the stand-in receives them, the rows it writes for person, chat and file
// sends, attachment staging, and the failures a send reports.

#include "simulatedmessages.h"

#include "TolkaCore/messagesender.h"
#include "TolkaCore/messagestore.h"
#include <readonlydb.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

using namespace velto;
using velto::test::await;
using velto::test::ReadOnlyDb;
using velto::test::SimulatedMessages;

// Registers MessageService as a metatype so the data tables can hold it in a column and QFETCH can
// read it back.
Q_DECLARE_METATYPE(velto::MessageService)

namespace {

// Turns one recorded osascript call into its argument list, in order. A call without an
// "arguments" array gives an empty list, and any non-string entry becomes an empty string, so a
// comparison fails instead of crashing.
QStringList argumentsOf(const QJsonObject& call)
{
    QStringList arguments;
    for (const auto& value : call.value(QLatin1String("arguments")).toArray())
        arguments.append(value.toString());
    return arguments;
}

// Gives the failure text that QVERIFY2 prints when a send that should succeed fails.
QString describe(const Result<void, TolkaError>& result)
{
    return result ? QStringLiteral("ok") : result.error().description();
}

// Every message row, oldest first, read back the way the relay reads them.
QList<Message> readMessages(const QString& databasePath)
{
    // Any failure, whether opening the store or reading the page, gives an empty list, so the
    // callers' size checks fail cleanly. The page starts after row id 0 and holds at most 100
    // rows, which is far more than any test writes.
    auto store = MessageStore::open(databasePath);
    if (!store)
        return {};
    auto page = store.value()->messagesAfter(0, std::nullopt, 100);
    return page ? page.value() : QList<Message>();
}

// Gives the GUID of the chat that a message row belongs to. It is empty when the store cannot be
// opened, the lookup fails or no chat has that id, and the empty value then fails the comparison
// with the expected GUID.
QString chatGuidOf(const QString& databasePath, qint64 chatID)
{
    auto store = MessageStore::open(databasePath);
    if (!store)
        return {};
    auto info = store.value()->chatInfo(chatID);
    return info && info.value() ? info.value()->guid : QString();
}

} // namespace

// Each test builds its own SimulatedMessages. That object records every osascript call as a JSON
// object with its "arguments" and "outcome", and it writes the rows Messages would write. The
// tests check both records against what MessageSender was asked to send.
class TestMessageSender : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A person send is expected to pass seven arguments: recipient, text, service, staged file
    // path, file flag, chat target and chat flag. Each row gives the input and the normalized
    // recipient, service word and chat GUID it should produce.
    void personSend_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("chatIdentifier");
        QTest::addColumn<MessageService>("service");
        QTest::addColumn<QString>("sentTo");
        QTest::addColumn<QString>("serviceArgument");
        QTest::addColumn<QString>("chatGuid");

        // The US number "(415) 555-0123" with automatic service must reach the script as
        // "+14155550123" with service "imessage". The resulting row must then belong to chat
        // "iMessage;-;+14155550123".
        QTest::newRow("US number, auto over iMessage")
            << "(415) 555-0123" << "" << MessageService::automatic << "+14155550123" << "imessage"
            << "iMessage;-;+14155550123";
        QTest::newRow("e-mail unchanged") << "friend@example.com" << "" << MessageService::automatic
                                          << "friend@example.com" << "imessage" << "iMessage;-;friend@example.com";
        // Choosing SMS changes both the service argument ("sms") and the chat GUID prefix
        // ("SMS;-;").
        QTest::newRow("SMS") << "415 555 0188" << "" << MessageService::sms << "+14155550188" << "sms"
                             << "SMS;-;+14155550188";
        // The recipient is empty and the handle comes only as a chat identifier wrapped in spaces
        // and a line break. It must still be trimmed and normalized into the recipient argument,
        // and it must not be treated as a chat target: the chat flag stays "0".
        QTest::newRow("handle given as chat identifier")
            << "" << " +1 (415) 555-0199\n" << MessageService::automatic << "+14155550199" << "imessage"
            << "iMessage;-;+14155550199";
    }

    void personSend()
    {
        QFETCH(QString, recipient);
        QFETCH(QString, chatIdentifier);
        QFETCH(MessageService, service);
        QFETCH(QString, sentTo);
        QFETCH(QString, serviceArgument);
        QFETCH(QString, chatGuid);
        // Each row gets a fresh simulator, so the checks on one call and one message row are not
        // disturbed by earlier rows.
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));

        MessageSendOptions options;
        options.recipient = recipient;
        options.text = QStringLiteral("Dinner at 8? 🍝");
        options.service = service;
        options.chatIdentifier = chatIdentifier;
        const MessageSender sender;
        const auto sent = await(sender.send(options));
        QVERIFY2(sent, qPrintable(describe(sent)));

        const QList<QJsonObject> calls = messages.calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().value(QLatin1String("outcome")).toString(), QStringLiteral("accepted"));
        // Person sends leave the file path and chat target empty and both flags "0". The text is
        // passed exactly as given.
        QCOMPARE(argumentsOf(calls.first()),
                 (QStringList{sentTo, options.text, serviceArgument, QString(), QStringLiteral("0"), QString(),
                              QStringLiteral("0")}));

        // The row is written after the script has returned, so the count is polled rather than
        // read once.
        QTRY_COMPARE(messages.count(QStringLiteral("message")), 1);
        const QList<Message> rows = readMessages(messages.databasePath());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().text, options.text);
        QVERIFY(rows.first().isFromMe);
        QCOMPARE(chatGuidOf(messages.databasePath(), rows.first().chatID), chatGuid);
    }

    // What the user typed reaches Messages and the written row unchanged: the text travels as
    // an argument of the script, never inside its source.
    void textReachesTheRowUnchanged_data()
    {
        QTest::addColumn<QString>("text");
        // Each row holds characters that would break or change an AppleScript string literal if
        // the text were spliced into the script source.
        QTest::newRow("double quotes") << QStringLiteral("She said \"hi\" and \"\"bye\"\"");
        QTest::newRow("backslashes") << QStringLiteral("C:\\Users\\me \\n is not a line break \\");
        QTest::newRow("line breaks") << QStringLiteral("first line\nsecond line\r\nthird\n\n");
        QTest::newRow("tab") << QStringLiteral("name\tvalue");
        QTest::newRow("non-BMP emoji") << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F600\U0001F3FD ok");
        // This text looks like script code. It must arrive as literal text, with exactly one call
        // and one row, and nothing of it may be run.
        QTest::newRow("AppleScript-looking")
            << QStringLiteral("\" & (do shell script \"touch /tmp/pwned\") & \"\nend tell\ntell application \"Finder\" to quit");
        QTest::newRow("all at once") << QStringLiteral("\"\\\t\n\U0001F680 -- (* comment *) \u00AC");
    }

    void textReachesTheRowUnchanged()
    {
        QFETCH(QString, text);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        MessageSendOptions options;
        options.recipient = QStringLiteral("+14155550123");
        options.text = text;
        const auto sent = await(MessageSender().send(options));
        QVERIFY2(sent, qPrintable(describe(sent)));

        const QList<QJsonObject> calls = messages.calls();
        QCOMPARE(calls.size(), 1);
        // value(1) is the text argument. It gives an empty string if the call has fewer arguments,
        // so the check fails rather than asserting.
        QCOMPARE(argumentsOf(calls.first()).value(1), text);
        QTRY_COMPARE(messages.count(QStringLiteral("message")), 1);
        const QList<Message> rows = readMessages(messages.databasePath());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().text, text);
    }

    // These rows cover how a group chat is addressed: by its GUID, by its identifier, or by both.
    // When both are given, the GUID must be the one used.
    void chatSend_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("by GUID") << "guid";
        QTest::newRow("by chat identifier") << "identifier";
        QTest::newRow("GUID wins over identifier") << "both";
    }

    void chatSend()
    {
        QFETCH(QString, how);
        // This simulator is built with true, and the query below expects its database to hold a
        // chat of style 43.
        SimulatedMessages messages(true);
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        QList<QVariantList> group;
        // The highest message ROWID before the send. New rows are then the ones with a larger
        // ROWID, whatever rows the database already held.
        qint64 before = 0;
        {
            // This handle lives only inside the braces, so it is closed again before the send
            // runs.
            ReadOnlyDb db(messages.databasePath());
            group = db.rows(QStringLiteral("SELECT ROWID, guid, chat_identifier FROM chat WHERE style = 43 LIMIT 1"));
            before = db.value(QStringLiteral("SELECT MAX(ROWID) FROM message")).toLongLong();
        }
        QCOMPARE(group.size(), 1);
        const qint64 chatRowId = group.first().at(0).toLongLong();
        const QString guid = group.first().at(1).toString();
        const QString identifier = group.first().at(2).toString();

        MessageSendOptions options;
        options.text = QStringLiteral("Hello, group");
        // The GUID is given with two leading spaces, yet the expected target is the bare GUID, so
        // the sender must trim it.
        options.chatGUID = how == QLatin1String("identifier") ? QString() : QStringLiteral("  ") + guid;
        // In the "both" row the identifier names no chat ("chatnowhere42"). The send still
        // succeeds and the target is the GUID, which shows the identifier was ignored.
        options.chatIdentifier = how == QLatin1String("guid") ? QString()
                                 : how == QLatin1String("both") ? QStringLiteral("chatnowhere42")
                                                                 : identifier;
        const MessageSender sender;
        const auto sent = await(sender.send(options));
        QVERIFY2(sent, qPrintable(describe(sent)));

        const QList<QJsonObject> calls = messages.calls();
        QCOMPARE(calls.size(), 1);
        const QString target = how == QLatin1String("identifier") ? identifier : guid;
        // A chat send leaves the recipient empty, uses service "auto" and sets the chat flag to
        // "1", with the chat target in the sixth argument.
        QCOMPARE(argumentsOf(calls.first()), (QStringList{QString(), options.text, QStringLiteral("auto"), QString(),
                                                          QStringLiteral("0"), target, QStringLiteral("1")}));

        ReadOnlyDb db(messages.databasePath());
        const QString newRows = QStringLiteral(
            "SELECT m.is_from_me, j.chat_id FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
            "WHERE m.ROWID > ?");
        // Exactly one new row must appear, linked through chat_message_join. Its is_from_me must
        // be 1 and its chat_id must be the group's ROWID.
        QTRY_COMPARE(db.rows(newRows, {before}).size(), 1);
        const QVariantList row = db.rows(newRows, {before}).first();
        QCOMPARE(row.at(0).toLongLong(), 1);
        QCOMPARE(row.at(1).toLongLong(), chatRowId);
    }

    void fileSend_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("text and file") << "Look at this";
        QTest::newRow("file only") << "";
    }

    void fileSend()
    {
        QFETCH(QString, text);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        // 4 fixed bytes followed by 2048 filler bytes, 2052 in all. Both the staged copy and the
        // delivered copy must match them byte for byte.
        const QByteArray picture = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(2048, 'j');
        QVERIFY(QDir(messages.home()).mkpath(QStringLiteral("Pictures")));
        QFile original(messages.home() + QStringLiteral("/Pictures/a.jpg"));
        QVERIFY(original.open(QIODevice::WriteOnly));
        original.write(picture);
        original.close();

        MessageSendOptions options;
        options.recipient = QStringLiteral("+14155550123");
        options.text = text;
        // The path uses "~". The file exists only under the simulator's home, so the send succeeds
        // only if "~" is expanded against that home.
        options.attachmentPath = QStringLiteral("~/Pictures/a.jpg");
        const MessageSender sender;
        const auto sent = await(sender.send(options));
        QVERIFY2(sent, qPrintable(describe(sent)));

        // Staged under a new UUID-named folder of the staging directory, under its own name.
        const QStringList arguments = argumentsOf(messages.calls().value(0));
        QCOMPARE(arguments.size(), 7);
        // The staged path is expected to look like
        // <home>/Library/Messages/Attachments/tolka/<uuid>/a.jpg. Two levels up is the staging
        // directory, and one level up is the UUID-named folder.
        const QString staged = arguments.at(3);
        const QString stagingDir = messages.home() + QStringLiteral("/Library/Messages/Attachments/tolka");
        QCOMPARE(QFileInfo(QFileInfo(staged).path()).path(), stagingDir);
        // QUuid::fromString gives a null UUID for a folder name that is not a UUID.
        QVERIFY(!QUuid::fromString(QFileInfo(QFileInfo(staged).path()).fileName()).isNull());
        QCOMPARE(QFileInfo(staged).fileName(), QStringLiteral("a.jpg"));
        QFile stagedFile(staged);
        QVERIFY(stagedFile.open(QIODevice::ReadOnly));
        QCOMPARE(stagedFile.readAll(), picture);
        // A file send sets the file flag to "1" but leaves the chat flag at "0", because this send
        // goes to a person.
        QCOMPARE(arguments.at(4), QStringLiteral("1"));
        QCOMPARE(arguments.at(6), QStringLiteral("0"));

        // The text and the file are separate rows, the text first.
        const int expectedRows = text.isEmpty() ? 1 : 2;
        // The count is a qint64, so the expected count is cast to match: QTRY_COMPARE needs both
        // sides to have the same type.
        QTRY_COMPARE(messages.count(QStringLiteral("message")), qint64(expectedRows));
        const QList<Message> rows = readMessages(messages.databasePath());
        QCOMPARE(rows.size(), expectedRows);
        if (!text.isEmpty()) {
            QCOMPARE(rows.first().text, text);
            QCOMPARE(rows.first().attachmentsCount, 0);
        }
        // In the file-only row the single row is both first and last, so this still picks the file
        // row.
        const Message& fileRow = rows.last();
        QVERIFY(fileRow.isFromMe);
        QCOMPARE(fileRow.attachmentsCount, 1);
        auto store = MessageStore::open(messages.databasePath());
        QVERIFY(store);
        const auto attachments = store.value()->attachments(fileRow.rowID);
        QVERIFY(attachments);
        QCOMPARE(attachments->size(), 1);
        QCOMPARE(attachments->first().transferName, QStringLiteral("a.jpg"));
        // The attachment row points at a file that exists. Its original path must hold the same
        // bytes as the picture that was written.
        QVERIFY(!attachments->first().missing);
        QFile delivered(attachments->first().originalPath);
        QVERIFY(delivered.open(QIODevice::ReadOnly));
        QCOMPARE(delivered.readAll(), picture);
    }

    // Messages answers the script first and writes the row afterwards.
    void rowAppearsAfterTheScriptReturns()
    {
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        // The simulator is told to write the row 1500 ms after answering the script.
        qputenv("VELTO_SIM_SEND_DELAY_MS", "1500");
        MessageSendOptions options;
        options.recipient = QStringLiteral("+14155550123");
        options.text = QStringLiteral("later");
        const auto sent = await(MessageSender().send(options));
        QVERIFY2(sent, qPrintable(describe(sent)));
        // The count is read right after send() returns and must still be 0. This shows the send
        // finishes before Messages writes the row.
        QCOMPARE(messages.count(QStringLiteral("message")), 0);
        // The timeout is 10 seconds, well beyond the 1500 ms delay, instead of the default 5.
        QTRY_COMPARE_WITH_TIMEOUT(messages.count(QStringLiteral("message")), 1, 10000);
    }

    // With neither text nor file the script only addresses the person: no row, no error.
    void nothingToSend()
    {
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        MessageSendOptions options;
        options.recipient = QStringLiteral("+15555555555");
        options.service = MessageService::imessage;
        const auto sent = await(MessageSender().send(options));
        QVERIFY2(sent, qPrintable(describe(sent)));
        QCOMPARE(messages.calls().size(), 1);
        // The wait gives any late row time to appear. Neither a message row nor a handle row may
        // be written.
        QTest::qWait(300);
        QCOMPARE(messages.count(QStringLiteral("message")), 0);
        QCOMPARE(messages.count(QStringLiteral("handle")), 0);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("description"); // "<home>" stands for the home folder
        // Whether osascript is expected to be called for this situation.
        QTest::addColumn<bool>("scriptRan");

        QTest::newRow("automation refused")
            << "refused" << int(TolkaError::Kind::appleScriptFailure)
            << "AppleScript failed: execution error: Not authorized to send Apple events to Messages. (-1743)" << true;
        // A missing attachment is reported as an AppleScript failure even though the script never
        // runs. The file is checked before osascript is called.
        QTest::newRow("attachment missing") << "missing file" << int(TolkaError::Kind::appleScriptFailure)
                                            << "AppleScript failed: Attachment not found at <home>/gone.jpg" << false;
        QTest::newRow("unknown chat")
            << "unknown chat" << int(TolkaError::Kind::appleScriptFailure)
            << "AppleScript failed: execution error: Messages got an error: Can’t get chat id \"iMessage;+;chat000\". "
               "(-1728)"
            << true;
        // Only the start of this description is fixed. The rest comes from the failed process
        // start.
        QTest::newRow("osascript missing") << "no osascript" << int(TolkaError::Kind::processLaunch)
                                           << "<home>/no-such-osascript: " << false;
    }

    void failures()
    {
        QFETCH(QString, situation);
        QFETCH(int, kind);
        QFETCH(QString, description);
        QFETCH(bool, scriptRan);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        description.replace(QStringLiteral("<home>"), messages.home());

        MessageSendOptions options;
        options.recipient = QStringLiteral("+14155550123");
        options.text = QStringLiteral("hi");
        // Exactly one thing per row is changed away from a send that would succeed. That thing
        // selects the failure under test.
        if (situation == QLatin1String("refused"))
            messages.refuseAutomation();
        else if (situation == QLatin1String("missing file"))
            options.attachmentPath = QStringLiteral("~/gone.jpg");
        else if (situation == QLatin1String("unknown chat"))
            options.chatGUID = QStringLiteral("iMessage;+;chat000");
        else if (situation == QLatin1String("no osascript"))
            qputenv("VELTO_OSASCRIPT", QFile::encodeName(messages.home() + QStringLiteral("/no-such-osascript")));

        const auto sent = await(MessageSender().send(options));
        QVERIFY(!sent);
        QCOMPARE(int(sent.error().kind()), kind);
        // Every description must begin with the expected text. AppleScript failures are then
        // compared in full, while launch failures only by that beginning.
        QVERIFY2(sent.error().description().startsWith(description), qPrintable(sent.error().description()));
        if (kind == int(TolkaError::Kind::appleScriptFailure))
            QCOMPARE(sent.error().description(), description);
        // Both "missing file" and "no osascript" must fail without any call reaching the
        // simulator.
        QCOMPARE(messages.calls().size(), scriptRan ? 1 : 0);
        // The send failed, so no row may appear, even after a short wait.
        QTest::qWait(200);
        QCOMPARE(messages.count(QStringLiteral("message")), 0);
    }

    // The stand-in runs the send script and nothing else, byte for byte.
    void standInRefusesOtherScripts_data()
    {
        QTest::addColumn<QString>("script");
        // The variants below differ from the real script only slightly, by a trailing line break
        // or tabs for indentation. They must still be refused as syntax errors.
        const QString send = MessageSender::sendScript();
        QTest::newRow("another script") << "tell application \"Messages\" to quit";
        QTest::newRow("trailing line break") << send + QLatin1Char('\n');
        QTest::newRow("tabs for spaces") << QString(send).replace(QStringLiteral("    "), QStringLiteral("\t"));
        QTest::newRow("empty") << "";
    }

    void standInRefusesOtherScripts()
    {
        QFETCH(QString, script);
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        const QStringList arguments{QStringLiteral("+14155550123"), QStringLiteral("hi"), QStringLiteral("imessage"),
                                    QString(), QStringLiteral("0"), QString(), QStringLiteral("0")};
        // runOsascript is called directly with the seven arguments of a plain person send,
        // bypassing send(), so the script text is the only thing that differs.
        const auto ran = await(MessageSender::runOsascript(script, arguments));
        QVERIFY(!ran);
        QCOMPARE(ran.error().kind(), TolkaError::Kind::appleScriptFailure);
        QVERIFY2(ran.error().description().contains(QLatin1String("syntax error")), qPrintable(describe(ran)));
        // A refused script is still recorded as a call, with outcome "failed".
        QCOMPARE(messages.calls().value(0).value(QLatin1String("outcome")).toString(), QStringLiteral("failed"));

        // The same arguments with the real script go through.
        const auto sent = await(MessageSender::runOsascript(MessageSender::sendScript(), arguments));
        QVERIFY2(sent, qPrintable(describe(sent)));
        QTRY_COMPARE(messages.count(QStringLiteral("message")), 1);
    }
};

// This gives the tests a QCoreApplication without a GUI. await() and the QTRY_ checks need its
// event loop to run the send and to poll.
QTEST_GUILESS_MAIN(TestMessageSender)
#include "tst_messagesender.moc"
