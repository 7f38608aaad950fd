// The bytes a batch frame carries for one message must be exactly what the object form gives
// through the JSON writer: the server sees one message, whichever way it was written.
#include "chatdb/chatmessage.h"
#include "protocol/envelope.h"
#include "relay/historicalmessage.h"
#include "chatdb/reactionsummary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace velto;

// Both types must be registered as metatypes to serve as QTest data columns.
Q_DECLARE_METATYPE(velto::ChatMessage)
Q_DECLARE_METATYPE(QList<velto::ReactionSummary>)

namespace {

// The guid holds a slash, and the text holds quotes, a newline and a character outside the Basic
// Multilingual Plane, so both writers must escape and encode the same way.
ChatMessage oneToOne(bool fromMe)
{
    ChatMessage message;
    message.rowid = 7;
    message.guid = QStringLiteral("4A1F-77/B");
    message.text = QStringLiteral("see https://a.example/x \"quoted\"\n\U0001F600");
    message.date = 700000000123456789; // 2023, with a fraction of a second
    message.isFromMe = fromMe;
    message.service = QStringLiteral("iMessage");
    message.recipient = QStringLiteral("me@example.com");
    message.chatParticipantId = QStringLiteral("+15551230000");
    message.isGroupChat = false;
    return message;
}

// Builds on the received one-to-one message, adding the group members; one participant address
// holds a slash that needs escaping.
ChatMessage group()
{
    ChatMessage message = oneToOne(false);
    message.isGroupChat = true;
    message.chatGuid = QStringLiteral("iMessage;+;chat0042");
    message.groupId = QStringLiteral("chat0042");
    message.allParticipants = QStringList{QStringLiteral("+15551230000"), QStringLiteral("b/c@example.com")};
    return message;
}

// The first element of each summary becomes its emoji member, as stickerReactions shows; the
// second holds non-ASCII text of several code units, and one sender address holds a slash.
QList<ReactionSummary> reactions()
{
    return {{QStringLiteral("love"), QString::fromUtf16(u"\u2764\ufe0f"), 2,
             {QStringLiteral("+15551230000"), QStringLiteral("me")}, true},
            {QStringLiteral("custom"), QString::fromUtf16(u"\U0001F44D\U0001F3FD"), 1, {QStringLiteral("x/y@example.com")}, false}};
}

} // namespace

class TestHistoricalMessage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row adds or removes optional members, so every branch where the direct writer adds or
    // skips a member is compared with the object form.
    void directBytesMatchObjectForm_data()
    {
        QTest::addColumn<ChatMessage>("message");
        QTest::addColumn<QList<ReactionSummary>>("reactionList");
        QTest::newRow("received") << oneToOne(false) << QList<ReactionSummary>();
        QTest::newRow("sent") << oneToOne(true) << QList<ReactionSummary>();
        ChatMessage bare = oneToOne(true);
        bare.text.reset();
        bare.recipient.reset();
        bare.chatParticipantId.reset();
        bare.date = -1; // before 2001, floored to its second
        QTest::newRow("no text, no addresses") << bare << QList<ReactionSummary>();
        ChatMessage unknownSender = oneToOne(false);
        unknownSender.recipient.reset();
        unknownSender.chatParticipantId.reset();
        QTest::newRow("received from nobody known") << unknownSender << QList<ReactionSummary>();
        QTest::newRow("group") << group() << QList<ReactionSummary>();
        ChatMessage unnamed = group();
        unnamed.chatGuid.reset();
        unnamed.groupId.reset();
        unnamed.allParticipants.reset();
        QTest::newRow("group without chat details") << unnamed << QList<ReactionSummary>();
        QTest::newRow("reactions") << oneToOne(false) << reactions();
        ChatMessage named = group();
        named.groupDisplayName = QStringLiteral("Team \\ plans");
        QTest::newRow("group with reactions") << named << reactions();
        // A zero count, no senders and a null string test how empty values are written.
        QTest::newRow("reaction with no senders") << oneToOne(true)
                                                  << QList<ReactionSummary>{{QStringLiteral("like"), QString(), 0, {}, false}};
        ChatMessage edited = oneToOne(false);
        edited.dateEdited = 700000100987654321; // to the millisecond, floored
        QTest::newRow("edited") << edited << QList<ReactionSummary>();
        ChatMessage unsent = group();
        unsent.text.reset();
        unsent.dateRetracted = 700000200000000000;
        QTest::newRow("unsent in a group") << unsent << reactions();
        ChatMessage both = oneToOne(true);
        // Flooring matters when the value is negative: assuming nanoseconds, as the editedAt check
        // below implies, -1500000 is -1.5 ms, which floors to -2 where truncation would give -1.
        both.dateEdited = -1500000; // before 2001
        both.dateRetracted = 1;
        QTest::newRow("edited, then unsent") << both << QList<ReactionSummary>();
    }

    void directBytesMatchObjectForm()
    {
        QFETCH(ChatMessage, message);
        QFETCH(QList<ReactionSummary>, reactionList);
        const QJsonObject object = historicalMessageObject(message, {}, reactionList);
        // Starting with x shows that appendHistoricalMessage appends instead of replacing; mid(1)
        // drops it before the byte comparison.
        QByteArray direct("x");
        appendHistoricalMessage(direct, message, {}, reactionList);
        QCOMPARE(direct.mid(1), Envelope::encodeDictionary(object));
        // No reaction may be dropped or merged by the object form.
        QCOMPARE(object.value(QLatin1String("reactions")).toArray().size(), reactionList.size());
    }

    void editedAndUnsentMembers()
    {
        ChatMessage message = oneToOne(false);
        QJsonObject plain = historicalMessageObject(message, {}, {});
        QVERIFY(!plain.contains(QLatin1String("editedAt")));
        QVERIFY(!plain.contains(QLatin1String("unsent")));

        message.dateEdited = 700000100987654321;
        message.dateRetracted = 700000200000000000;
        const QJsonObject object = historicalMessageObject(message, {}, {});
        // 700000100987654321 divided by 1000000 and floored is 700000100987, which the object form
        // adds to 978307200000.
        QCOMPARE(object.value(QLatin1String("editedAt")).toDouble(), 978307200000.0 + 700000100987.0);
        // unsent is the literal true once a retraction date is set.
        QCOMPARE(object.value(QLatin1String("unsent")), QJsonValue(true));
    }

    // Sticker tapbacks carry their images; such a message goes through the object form.
    void stickerReactions()
    {
        MessageAttachment image;
        image.filename = QStringLiteral("~/Library/Messages/StickerCache/a/b.heic");
        image.transferName = QStringLiteral("b.heic");
        image.mimeType = QStringLiteral("image/heic");
        image.uti = QStringLiteral("public.heic");
        image.totalBytes = 4321;
        image.isSticker = true;
        QList<ReactionSummary> list = reactions();
        // The sticker summary is appended after the two from reactions(), so it sits at index 2
        // below.
        list.append({QStringLiteral("sticker"), QString(), 1, {QStringLiteral("+15551230000")}, false, {image}});

        QByteArray direct;
        appendHistoricalMessage(direct, oneToOne(false), {}, list);
        // Compared as parsed objects, not as bytes, because this message goes through the object
        // form.
        const QJsonObject parsed = QJsonDocument::fromJson(direct).object();
        QCOMPARE(parsed, historicalMessageObject(oneToOne(false), {}, list));
        const QJsonObject sticker = parsed.value(QLatin1String("reactions")).toArray().at(2).toObject();
        QCOMPARE(sticker.value(QLatin1String("emoji")).toString(), QStringLiteral("sticker"));
        const QJsonObject described = sticker.value(QLatin1String("stickers")).toArray().at(0).toObject();
        // Attachment fields come out under snake_case names, and filename is written as
        // original_path.
        QCOMPARE(described.value(QLatin1String("transfer_name")).toString(), QStringLiteral("b.heic"));
        QCOMPARE(described.value(QLatin1String("original_path")).toString(), image.filename);
        QCOMPARE(described.value(QLatin1String("total_bytes")).toInt(), 4321);
        QCOMPARE(described.value(QLatin1String("is_sticker")).toBool(), true);
    }

    // A message with attachments goes through the object form; its reactions come along.
    void attachmentsKeepReactions()
    {
        const QJsonObject attachment{{QStringLiteral("filename"), QStringLiteral("a/b.png")}};
        QByteArray direct;
        // One attachment and two reactions; both arrays must keep their sizes through the object
        // form.
        appendHistoricalMessage(direct, group(), {attachment}, reactions());
        const QJsonObject parsed = QJsonDocument::fromJson(direct).object();
        QCOMPARE(parsed, historicalMessageObject(group(), {attachment}, reactions()));
        QCOMPARE(parsed.value(QLatin1String("attachments")).toArray().size(), 1);
        QCOMPARE(parsed.value(QLatin1String("reactions")).toArray().size(), 2);
    }
};

// Only QtCore and QtTest are needed, so no GUI application is created.
QTEST_GUILESS_MAIN(TestHistoricalMessage)
#include "tst_historicalmessage.moc"
