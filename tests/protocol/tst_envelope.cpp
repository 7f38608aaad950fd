/*
 * Checks that Envelope::encodeDictionary, the direct writer, gives byte for byte what
 * QJsonDocument's compact output gives once Envelope::escapeSlashes has run over it. The data slot
 * builds one QJsonObject per row: message shapes, number edge cases, parsed doubles, nesting,
 * empty keys and lone surrogates. The test slot fetches each row, computes the reference bytes
 * with throughDocument and compares them. Because the reference comes from the general serialiser,
 * any difference in escaping or number formatting fails a row.
 */
#include "protocol/envelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <limits>

using namespace velto;

namespace {

// The dictionary form as the general serialiser writes it, slashes escaped afterwards: the
// bytes the server has always received and the direct writer must reproduce exactly.
QByteArray throughDocument(const QJsonObject& message)
{
    // Compact output has no spaces or newlines, so the reference is the exact wire form with only
    // slashes left to escape.
    return Envelope::escapeSlashes(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

// One string that exercises every escaping path at once: quotes, backslashes, a backslash followed
// by a slash, the short escapes, low control characters, DEL, and characters needing two, three
// and four UTF-8 bytes, the last written as surrogate pairs. It is reused in the first message row
// and deep inside the nesting row.
const QString awkwardText = QString::fromUtf16(u"say \"hi\" \\ path/to\\/x \b\f\n\r\t\u0001\u001f\u007f "
                                               u"caf\u00e9 \u20ac \ufffc \U0001F44D\U0001F3FD end");

// Builds one attachment record whose four path and URL members all end in name, so a name with
// quotes or non-ASCII text is escaped in each of them; bytes is a double, so whole sizes also test
// how whole doubles are written.
QJsonObject attachment(const QString& name, double bytes, bool missing)
{
    // Captures name by reference and returns a new string per call, e.g. under("relay/uploads/")
    // with name IMG_0001.jpeg gives relay/uploads/IMG_0001.jpeg.
    const auto under = [&](const char* folder) { return QString::fromLatin1(folder).append(name); };
    return {{QStringLiteral("mime_type"), QStringLiteral("image/jpeg")},
            {QStringLiteral("uti"), QStringLiteral("public.jpeg")},
            {QStringLiteral("filename"), under("~/Library/Messages/Attachments/ab/12/")},
            {QStringLiteral("original_path"), under("/Users/me/Library/Messages/Attachments/ab/12/")},
            {QStringLiteral("transfer_name"), name},
            {QStringLiteral("total_bytes"), bytes},
            {QStringLiteral("is_sticker"), false},
            {QStringLiteral("missing"), missing},
            {QStringLiteral("storage_path"), under("relay/uploads/")},
            {QStringLiteral("storage_url"), under("http://127.0.0.1:8080/files/")}};
}

} // namespace

// Qt Test class: each private slot ending in _data supplies rows to the slot of the same name
// without the suffix.
class TestEnvelope : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void directWriterMatchesDocument_data()
    {
        QTest::addColumn<QJsonObject>("message");
        // Shared by several rows so the same large whole millisecond value is written in different
        // positions of different messages.
        const double sentAt = 1733912345678.0;

        // A plain message whose text is awkwardText, so every escape must match inside a realistic
        // envelope.
        QTest::newRow("received, one to one") << QJsonObject{
            {QStringLiteral("type"), QStringLiteral("MESSAGE_RECEIVED")},
            {QStringLiteral("timestamp"), 1765600000123.0},
            {QStringLiteral("guid"), QStringLiteral("5F3C1A2B-0D4E-4F60-8A7B-9C0D1E2F3A4B")},
            {QStringLiteral("text"), awkwardText},
            {QStringLiteral("recipient"), QStringLiteral("+14155550123")},
            {QStringLiteral("service"), QStringLiteral("iMessage")},
            {QStringLiteral("sent_at"), sentAt},
            {QStringLiteral("sender"), QStringLiteral("+14155550123")}};
        // Group message mixing a null text, a negative timestamp, an empty string inside an array
        // and nested attachment objects, one with zero bytes and a quoted non-ASCII name.
        QTest::newRow("received, group with attachments") << QJsonObject{
            {QStringLiteral("type"), QStringLiteral("MESSAGE_RECEIVED")},
            {QStringLiteral("timestamp"), 1765600000124.0},
            {QStringLiteral("guid"), QStringLiteral("p:0/5F3C1A2B")},
            {QStringLiteral("text"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("recipient"), QStringLiteral("chat123456789012345678")},
            {QStringLiteral("service"), QStringLiteral("iMessage")},
            {QStringLiteral("sent_at"), -978307200000.0},
            {QStringLiteral("sender"), QStringLiteral("friend@example.com")},
            {QStringLiteral("isGroupChat"), true},
            {QStringLiteral("groupId"), QStringLiteral("chat123456789012345678")},
            {QStringLiteral("chatGuid"), QStringLiteral("iMessage;+;chat123456789012345678")},
            {QStringLiteral("groupDisplayName"), QString::fromUtf16(u"Fam \U0001F468\u200D\U0001F469\u200D\U0001F467 \"HQ\"")},
            {QStringLiteral("groupMembers"),
             QJsonArray{QStringLiteral("+14155550123"), QStringLiteral("friend@example.com"), QString()}},
            {QStringLiteral("attachments"),
             QJsonArray{attachment(QStringLiteral("IMG_0001.jpeg"), 2345678.0, false),
                        attachment(QString::fromUtf16(u"caf\u00e9 \"menu\".heic"), 0.0, true)}}};
        // An empty guid, a text full of slashes and a plain int member, send_error, written next
        // to the doubles.
        QTest::newRow("sent") << QJsonObject{{QStringLiteral("type"), QStringLiteral("MESSAGE_SENT")},
                                             {QStringLiteral("timestamp"), 1765600000125.0},
                                             {QStringLiteral("guid"), QString()},
                                             {QStringLiteral("text"), QStringLiteral("see https://a.example/x?y=1&z=/")},
                                             {QStringLiteral("recipient"), QStringLiteral("+447700900123")},
                                             {QStringLiteral("service"), QStringLiteral("iMessage")},
                                             {QStringLiteral("sent_at"), sentAt},
                                             {QStringLiteral("is_sent"), false},
                                             {QStringLiteral("send_error"), 22}};
        QTest::newRow("reaction") << QJsonObject{
            {QStringLiteral("type"), QStringLiteral("REACTION_EVENT")},
            {QStringLiteral("timestamp"), 1765600000126.0},
            {QStringLiteral("guid"), QStringLiteral("R-1")},
            {QStringLiteral("sender"), QString()},
            {QStringLiteral("isFromMe"), true},
            {QStringLiteral("reactionType"), QStringLiteral("love")},
            {QStringLiteral("reactionEmoji"), QString::fromUtf16(u"\u2764\uFE0F")},
            {QStringLiteral("isAdd"), false},
            {QStringLiteral("reactedToGUID"), QStringLiteral("p:1/5F3C1A2B")},
            {QStringLiteral("sent_at"), sentAt},
            {QStringLiteral("chatGuid"), QStringLiteral("any;-;+14155550123")}};
        // A status message carrying a null member and a zero time.
        QTest::newRow("edited, status") << QJsonObject{
            {QStringLiteral("type"), QStringLiteral("MESSAGE_STATUS")},
            {QStringLiteral("guid"), QStringLiteral("G")},
            {QStringLiteral("delivered"), true},
            {QStringLiteral("read"), false},
            {QStringLiteral("deliveredAt"), sentAt},
            {QStringLiteral("readAt"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("editedAt"), 0.0}};

        // Numbers at the edges of both stored kinds: whole doubles become integers, others stay
        // doubles; integers beyond 2^53 are kept exactly.
        QTest::newRow("numbers") << QJsonObject{
            {QStringLiteral("zero"), 0.0},
            {QStringLiteral("negative zero"), -0.0},
            {QStringLiteral("fraction"), -12.5},
            {QStringLiteral("third"), 1.0 / 3.0},
            {QStringLiteral("tiny"), 1e-7},
            {QStringLiteral("2^53"), 9007199254740992.0},
            {QStringLiteral("above 2^53"), 9.1e15},
            {QStringLiteral("huge"), -1e300},
            {QStringLiteral("infinity"), std::numeric_limits<double>::infinity()},
            {QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN()},
            {QStringLiteral("int max"), std::numeric_limits<qint64>::max()},
            {QStringLiteral("int min"), std::numeric_limits<qint64>::min()},
            {QStringLiteral("2^53 + 1"), qint64(9007199254740993)},
            {QStringLiteral("int"), -2147483647 - 1}};
        // Parsed text keeps doubles the constructors would have turned into integers ("1e15"
        // stays a double), and undefined values can stand in arrays.
        QTest::newRow("parsed doubles") << QJsonDocument::fromJson(
                                               R"({"a":1e15,"b":1.0,"c":-0.0,"d":[1e300,2.50,-7,1E2],"e":123456789012345678})")
                                               .object();
        QJsonArray undefinedInside{1, QJsonValue(QJsonValue::Undefined), QStringLiteral("x")};
        // An empty key, a key needing slash, quote, backslash and newline escapes, a non-ASCII
        // key, empty containers and arrays nested three deep, so keys must be escaped exactly as
        // values are.
        QTest::newRow("nesting and empties") << QJsonObject{
            {QString(), QString()},
            {QStringLiteral("key/with\"odd\\chars\n"), QStringLiteral("/")},
            {QString::fromUtf16(u"\u00e9\U0001F600"), QJsonObject{}},
            {QStringLiteral("empty array"), QJsonArray{}},
            {QStringLiteral("deep"),
             QJsonArray{QJsonArray{QJsonArray{}, QJsonObject{{QStringLiteral("x"), QJsonArray{true, false, QJsonValue()}}}},
                        QJsonObject{{QStringLiteral("y/z"), QJsonObject{{QStringLiteral("w"), awkwardText}}}}}},
            {QStringLiteral("undefined inside"), undefinedInside}};
        // Unpaired surrogate halves in values and in a key; whatever bytes the general serialiser
        // writes for them, the direct writer must write the same.
        QTest::newRow("lone surrogates") << QJsonObject{
            {QStringLiteral("high then text"), QString::fromUtf16(u"a\xd83d" u"b")},
            {QStringLiteral("high at end"), QString::fromUtf16(u"a\xd83d")},
            {QStringLiteral("low"), QString::fromUtf16(u"\xdc4d" u"x")},
            {QString::fromUtf16(u"key \xd83d"), QString::fromUtf16(u"\xd83d\xd83d\xdc4d")}};
        // An object with no members checks the smallest possible output.
        QTest::newRow("empty") << QJsonObject{};
    }

    void directWriterMatchesDocument()
    {
        // QFETCH declares a local named message holding this row's object.
        QFETCH(QJsonObject, message);
        // The reference is built from the very same object, so both sides see identical members
        // and key order.
        const QByteArray expected = throughDocument(message);
        // QCOMPARE on QByteArray is byte-exact, so one differing escape or digit fails the row and
        // reports both values.
        QCOMPARE(Envelope::encodeDictionary(message), expected);
    }
};

// Runs the tests under a QCoreApplication with no GUI; the moc include below is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestEnvelope)
#include "tst_envelope.moc"
