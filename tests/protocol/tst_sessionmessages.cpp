/*
 * Tests the protocol layer's smaller pieces against Qt's own JSON handling: reading the type from
 * raw envelope bytes, strict decoding of each server record, the dictionary and typed encodings of
 * slashes, the direct string and number writers, a status response, the system health snapshot,
 * exact integer reading and decimal truncation. Most tests are data-driven, with a _data slot
 * adding rows that the slot of the same name fetches. Where a direct writer is checked, the
 * expected bytes come from QJsonDocument compact output passed through Envelope::escapeSlashes, so
 * the general serialiser is the reference. The system health test reads the live machine and
 * checks only shapes, ranges and sums.
 */
#include "protocol/envelope.h"
#include "protocol/jsonreader.h"
#include "protocol/sessionmessages.h"
#include "platform/systemhealth.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <limits>

using namespace velto;

namespace {
// Invalid text or a top-level array gives a null document whose object() is empty, so a bad
// literal shows up as a failed decode rather than a crash.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The dictionary form as the general serialiser writes it, slashes escaped afterwards.
QByteArray throughDocument(const QJsonObject& message)
{
    return Envelope::escapeSlashes(QJsonDocument(message).toJson(QJsonDocument::Compact));
}
} // namespace

class TestSessionMessages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void envelopeType_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("type"); // empty: undecodable
        // The rows vary each condition for reading a type: it must be a string member of a
        // top-level JSON object.
        QTest::newRow("plain") << QByteArray(R"({"type":"PING"})") << "PING";
        QTest::newRow("extra members") << QByteArray(R"({"type":"X","a":[1]})") << "X";
        QTest::newRow("no type") << QByteArray(R"({"kind":"PING"})") << "";
        QTest::newRow("numeric type") << QByteArray(R"({"type":5})") << "";
        QTest::newRow("not json") << QByteArray("PING") << "";
        // The object is valid but wrapped in an array, so the top level is not an object and no
        // type is read.
        QTest::newRow("array") << QByteArray(R"([{"type":"PING"}])") << "";
    }
    void envelopeType()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, type);
        const auto decoded = Envelope::decodeType(bytes);
        // decodeType returns an optional; value_or maps an undecodable message to an empty string,
        // which is what an empty expected type means.
        QCOMPARE(decoded.value_or(QString()), type);
    }

    // Each row: which record, the message, whether it decodes.
    void strictDecoding_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // Adds one row; the record name picks which decoder strictDecoding calls.
        auto row = [](const char* name, const char* record, const char* json, bool decodes) {
            QTest::newRow(name) << QString::fromLatin1(record) << QByteArray(json) << decodes;
        };
        // Auth rows: success and timestamp are required and timestamp may be fractional, while
        // optional message and tenant are still rejected when present with the wrong type or, for
        // tenant, without an id.
        row("auth minimal", "auth", R"({"type":"AUTH_RESULT","success":true,"timestamp":1})", true);
        row("auth full", "auth", R"({"type":"AUTH_RESULT","success":false,"message":"m","timestamp":1.5,"tenant":{"id":"t","name":"n","defaultCountryCode":"US"}})", true);
        row("auth no timestamp", "auth", R"({"type":"AUTH_RESULT","success":true})", false);
        row("auth success as string", "auth", R"({"type":"AUTH_RESULT","success":"true","timestamp":1})", false);
        row("auth tenant without id", "auth", R"({"type":"AUTH_RESULT","success":true,"timestamp":1,"tenant":{"name":"n"}})", false);
        row("auth message as number", "auth", R"({"type":"AUTH_RESULT","success":true,"timestamp":1,"message":3})", false);
        // Requests need both timestamp and requestId, and a timestamp written as a string fails.
        row("status request", "request", R"({"type":"GET_STATUS","timestamp":1,"requestId":"r"})", true);
        row("status no requestId", "request", R"({"type":"GET_STATUS","timestamp":1})", false);
        row("health timestamp as string", "request", R"({"type":"HEALTH_CHECK","timestamp":"1","requestId":"r"})", false);
        // errors may be absent or empty, but each error present must have a message and any path
        // must hold strings.
        row("validation empty errors", "validation", R"({"type":"VALIDATION_FAILED","timestamp":1,"errors":[]})", true);
        row("validation no errors", "validation", R"({"type":"VALIDATION_FAILED","timestamp":1})", true);
        row("validation error without message", "validation", R"({"type":"VALIDATION_FAILED","timestamp":1,"errors":[{"code":"c"}]})", false);
        row("validation path of numbers", "validation", R"({"type":"VALIDATION_FAILED","timestamp":1,"errors":[{"message":"m","path":[1]}]})", false);
        // A batch ack needs its type, batchId and all three numbers; counts must be whole, so 2.5
        // fails.
        row("ack complete", "ack", R"({"type":"BATCH_ACK","batchId":"b","insertedCount":3,"duplicatesSkipped":0,"serverTimestamp":1})", true);
        row("ack no batchId", "ack", R"({"type":"BATCH_ACK","insertedCount":3,"duplicatesSkipped":0,"serverTimestamp":1})", false);
        row("ack no insertedCount", "ack", R"({"type":"BATCH_ACK","batchId":"b","duplicatesSkipped":0,"serverTimestamp":1})", false);
        row("ack no duplicatesSkipped", "ack", R"({"type":"BATCH_ACK","batchId":"b","insertedCount":3,"serverTimestamp":1})", false);
        row("ack no serverTimestamp", "ack", R"({"type":"BATCH_ACK","batchId":"b","insertedCount":3,"duplicatesSkipped":0})", false);
        row("ack no type", "ack", R"({"batchId":"b","insertedCount":3,"duplicatesSkipped":0,"serverTimestamp":1})", false);
        row("ack fractional count", "ack", R"({"type":"BATCH_ACK","batchId":"b","insertedCount":2.5,"duplicatesSkipped":0,"serverTimestamp":1})", false);
        // A sync start needs its timestamp; reason may come with it.
        row("sync start with reason", "syncstart", R"({"type":"SYNC_START_CONTACTS","timestamp":1,"reason":"x"})", true);
        row("sync start no timestamp", "syncstart", R"({"type":"SYNC_START_CONTACTS","reason":"x"})", false);
    }
    void strictDecoding()
    {
        QFETCH(QString, record);
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        // Every row is an object literal, so object() gives the message; ok stays false for a
        // record name with no matching branch.
        const QJsonObject o = QJsonDocument::fromJson(json).object();
        bool ok = false;
        if (record == QLatin1String("auth"))
            ok = ServerAuthResult::decode(o).has_value();
        else if (record == QLatin1String("request"))
            ok = ServerRequest::decode(o).has_value();
        else if (record == QLatin1String("validation"))
            ok = ServerValidationFailed::decode(o).has_value();
        else if (record == QLatin1String("ack"))
            ok = ServerBatchAck::decode(o).has_value();
        else if (record == QLatin1String("syncstart"))
            ok = ServerSyncStart::decode(o).has_value();
        QCOMPARE(ok, decodes);
    }

    void decodedValues()
    {
        const auto ack = ServerBatchAck::decode(parse(
            R"({"type":"BATCH_ACK","batchId":"b-1","insertedCount":250,"duplicatesSkipped":7,"serverTimestamp":1})"));
        // QVERIFY ends the test before the dereferences below if decoding failed.
        QVERIFY(ack);
        QCOMPARE(ack->batchId, QStringLiteral("b-1"));
        // The counts come back as the integers written, 250 and 7.
        QCOMPARE(ack->insertedCount, 250);
        QCOMPARE(ack->duplicatesSkipped, 7);

        const auto failed = ServerValidationFailed::decode(parse(
            R"({"type":"VALIDATION_FAILED","timestamp":1,"errors":[{"message":"a","path":["x","y"]},{"message":"b","code":"c"}]})"));
        // errors is optional inside the record, so it is checked before size() and at() are used
        // on it.
        QVERIFY(failed && failed->errors);
        QCOMPARE(failed->errors->size(), 2);
        // The first error keeps its path as an ordered list, x then y; the second has no path but
        // keeps its code.
        QCOMPARE(failed->errors->at(0).path.value(), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
        QCOMPARE(failed->errors->at(1).code.value(), QStringLiteral("c"));
    }

    void slashes_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QByteArray>("dictionary");
        QTest::addColumn<QByteArray>("typed");
        // The expected bytes list path/key before type although it was inserted second, because
        // QJsonObject keeps keys sorted; only the dictionary form escapes the slashes.
        QTest::newRow("key and value") << QJsonObject{{QStringLiteral("type"), QStringLiteral("X")},
                                                      {QStringLiteral("path/key"), QStringLiteral("a/b")}}
                                       << QByteArray(R"({"path\/key":"a\/b","type":"X"})")
                                       << QByteArray(R"({"path/key":"a/b","type":"X"})");
        // With no slash anywhere both forms are identical, so slash escaping is the only
        // difference between them.
        QTest::newRow("none") << QJsonObject{{QStringLiteral("n"), 1.5}, {QStringLiteral("s"), QStringLiteral("ab")}}
                              << QByteArray(R"({"n":1.5,"s":"ab"})") << QByteArray(R"({"n":1.5,"s":"ab"})");
        // Runs of slashes, one at each end of a string, next to an escaped quote and backslash,
        // and inside a nested array.
        QTest::newRow("several") << QJsonObject{{QStringLiteral("u"), QStringLiteral("//h/p/")},
                                                {QStringLiteral("q"), QStringLiteral("\"/\\/")},
                                                {QStringLiteral("a"), QJsonArray{QStringLiteral("/"), 2}}}
                                 << QByteArray("{\"a\":[\"\\/\",2],\"q\":\"\\\"\\/\\\\\\/\",\"u\":\"\\/\\/h\\/p\\/\"}")
                                 << QByteArray("{\"a\":[\"/\",2],\"q\":\"\\\"/\\\\/\",\"u\":\"//h/p/\"}");
    }

    void slashes()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QByteArray, dictionary);
        QFETCH(QByteArray, typed);
        QCOMPARE(Envelope::encodeDictionary(message), dictionary);
        // The typed form writes the same sorted members but leaves slashes bare.
        QCOMPARE(Envelope::encodeTyped(message), typed);
        // Both forms read back to the same message.
        QCOMPARE(QJsonDocument::fromJson(Envelope::encodeDictionary(message)).object(), message);
    }

    // The direct writer must give the very bytes the general serialiser gives for the same value.
    void directStringMatchesDictionary_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("ascii and slashes") << QStringLiteral("https://a.example/x/y?z=1");
        QTest::newRow("quote and backslash") << QStringLiteral("say \"hi\" \\ there/");
        // The short escapes, other characters below 0x20, and DEL, which JSON does not require to
        // be escaped.
        QTest::newRow("controls") << QString::fromUtf16(u"\b\f\n\r\t\u0001\u001f\u007f end");
        QTest::newRow("two and three bytes") << QString::fromUtf16(u"caf\u00e9 \u20ac \u4e2d\u6587 \ufffc");
        QTest::newRow("emoji pair") << QString::fromUtf16(u"ok \U0001F44D\U0001F3FD!");
        // Unpaired surrogate halves alone, at the end and before a valid pair; the direct writer
        // must produce whatever bytes the serialiser produces for them.
        QTest::newRow("lone high then text") << QString::fromUtf16(u"a\xd83d" u"b");
        QTest::newRow("lone high at end") << QString::fromUtf16(u"a\xd83d");
        QTest::newRow("lone low") << QString::fromUtf16(u"\xdc4d" u"x");
        QTest::newRow("high high low") << QString::fromUtf16(u"\xd83d\xd83d\xdc4d");
    }

    void directStringMatchesDictionary()
    {
        QFETCH(QString, text);
        // appendString writes into an existing buffer, so brackets frame it here to show it adds
        // the quoted string and nothing around it.
        QByteArray direct("[");
        Envelope::appendString(direct, text);
        direct.append(']');
        // The serialiser cannot write a bare string, so the text goes into a one-member object.
        const QByteArray object = throughDocument(QJsonObject{{QStringLiteral("k"), text}});
        // Cutting the five bytes {"k": from the front and the closing brace from the end leaves
        // the quoted string: for text ab the object is {"k":"ab"}, ten bytes, and mid(5, 4) is
        // "ab" with its quotes.
        QCOMPARE("[" + object.mid(5, object.size() - 6) + "]", direct);
    }

    void directNumberMatchesDictionary_data()
    {
        QTest::addColumn<double>("value");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative zero") << -0.0;
        QTest::newRow("fraction") << 12.5;
        QTest::newRow("whole") << 123.0;
        // Whole millisecond timestamps, one ending in many zeros, check that large whole values
        // are written in the same integer or exponent form as the serialiser uses.
        QTest::newRow("milliseconds") << 1733912345000.0;
        QTest::newRow("round milliseconds") << 1734712000000.0;
        // 1e15, values above 2^53 and 1e21 sit near the points where a whole double may switch to
        // exponent notation or stop being an exact integer.
        QTest::newRow("1e15") << 1e15;
        QTest::newRow("above 2^53, round") << 9.1e15;
        QTest::newRow("1e16") << -1e16;
        QTest::newRow("negative milliseconds") << -978307200000.0;
        QTest::newRow("2^53") << 9007199254740992.0;
        QTest::newRow("large") << 1e21;
        QTest::newRow("tiny") << 1e-7;
        // Infinity and NaN have no JSON spelling, so these rows check that the direct writer falls
        // back to the serialiser's output.
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN();
    }

    void directNumberMatchesDictionary()
    {
        QFETCH(double, value);
        // The direct number is framed as the same one-member object, so whole byte strings compare
        // without trimming.
        QByteArray direct("{\"k\":");
        Envelope::appendNumber(direct, value);
        direct.append('}');
        QCOMPARE(direct, throughDocument(QJsonObject{{QStringLiteral("k"), value}}));
    }

    void statusResponseOmitsAbsentMembers()
    {
        // Only requestId, timestamp and status.relayId are set; every other member keeps its
        // default.
        OutboundStatusResponse r;
        r.requestId = QStringLiteral("req");
        r.timestamp = 12.5;
        r.status.relayId = QStringLiteral("id");
        const QJsonObject o = r.toJson();
        // toJson supplies the type itself.
        QCOMPARE(o.value(QLatin1String("type")).toString(), QStringLiteral("STATUS_RESPONSE"));
        // status holds relayId alone, so members never set are left out rather than written as
        // null.
        QCOMPARE(o.value(QLatin1String("status")).toObject().keys(), QStringList{QStringLiteral("relayId")});
    }

    void systemHealth()
    {
        // Reads the live machine, so only shapes, ranges and sums are checked, not exact values.
        const QJsonObject s = SystemHealth::getStats();
        // QJsonObject::keys is sorted, so this list is alphabetical and also requires that no
        // other top-level member exists.
        QCOMPARE(s.keys(), (QStringList{QStringLiteral("cpu"), QStringLiteral("disk"), QStringLiteral("memory"),
                                        QStringLiteral("network"), QStringLiteral("system"), QStringLiteral("timestamp")}));
        const QJsonObject cpu = s.value(QLatin1String("cpu")).toObject();
        QVERIFY(cpu.value(QLatin1String("cores")).toInt() >= 1);
        const double cpuUsage = cpu.value(QLatin1String("usage")).toDouble();
        QVERIFY(cpuUsage >= 0 && cpuUsage <= 100);
        // A value equal to its own truncation to one decimal was already cut to one decimal, e.g.
        // 37.4 passes and 37.46 does not.
        QCOMPARE(cpuUsage, SystemHealth::truncate(cpuUsage, 1));

        const QJsonObject mem = s.value(QLatin1String("memory")).toObject();
        const double total = mem.value(QLatin1String("total")).toDouble();
        QVERIFY(total > 0);
        // used plus available must equal total, within QCOMPARE's fuzzy tolerance for doubles.
        QCOMPARE(mem.value(QLatin1String("used")).toDouble() + mem.value(QLatin1String("available")).toDouble(), total);
        const double memUsage = mem.value(QLatin1String("usage")).toDouble();
        QVERIFY(memUsage > 0 && memUsage < 1); // a fraction, not a percentage

        const QJsonObject disk = s.value(QLatin1String("disk")).toObject();
        QVERIFY(disk.value(QLatin1String("total")).toDouble() > 0);
        QCOMPARE(disk.value(QLatin1String("used")).toDouble() + disk.value(QLatin1String("available")).toDouble(),
                 disk.value(QLatin1String("total")).toDouble());

        const QJsonArray interfaces = s.value(QLatin1String("network")).toObject().value(QLatin1String("interfaces")).toArray();
        // Exactly one interface is expected, and its object must hold only name en0 and active
        // true.
        QCOMPARE(interfaces.size(), 1);
        QCOMPARE(interfaces.at(0).toObject(), (QJsonObject{{QStringLiteral("name"), QStringLiteral("en0")},
                                                           {QStringLiteral("active"), true}}));
        const QJsonObject system = s.value(QLatin1String("system")).toObject();
        QCOMPARE(system.value(QLatin1String("platform")).toString(), QStringLiteral("darwin"));
        QVERIFY(system.value(QLatin1String("uptime")).toDouble() > 0);
        // The timestamp must lie within 60000 ms of Envelope::nowMilliseconds, so it is in
        // milliseconds and close to the current time.
        QVERIFY(qAbs(s.value(QLatin1String("timestamp")).toDouble() - Envelope::nowMilliseconds()) < 60000);
    }

    // Integers come back exact as written, also beyond 2^53 where a double cannot hold them.
    void integers_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<bool>("isInteger");
        QTest::addColumn<qint64>("value");
        QTest::newRow("small") << QByteArray("42") << true << qint64(42);
        QTest::newRow("negative") << QByteArray("-5") << true << qint64(-5);
        // A whole number written with a fraction part still counts as an integer.
        QTest::newRow("whole written as fraction") << QByteArray("7.0") << true << qint64(7);
        // An odd value beyond 2^53, which no double can hold, must come back exact, so it cannot
        // have passed through a double.
        QTest::newRow("Messages time, odd, beyond 2^53") << QByteArray("757382400000000001") << true
                                                         << qint64(757382400000000001);
        QTest::newRow("largest") << QByteArray("9223372036854775807") << true << std::numeric_limits<qint64>::max();
        QTest::newRow("fraction") << QByteArray("1.5") << false << qint64(0);
        // 1e300 is whole but beyond qint64, so it is rejected.
        QTest::newRow("beyond 64 bits") << QByteArray("1e300") << false << qint64(0);
        // A quoted number is a string and is not read as an integer.
        QTest::newRow("string") << QByteArray("\"3\"") << false << qint64(0);
    }

    void integers()
    {
        QFETCH(QByteArray, number);
        QFETCH(bool, isInteger);
        QFETCH(qint64, value);
        // The number is wrapped in a one-member object for the document parser, then the member's
        // value is read back.
        const QJsonValue parsed = QJsonDocument::fromJson("{\"n\":" + number + "}").object().value(QLatin1String("n"));
        const std::optional<qint64> read = jsonInteger(parsed);
        QCOMPARE(read.has_value(), isInteger);
        // The value is compared only when reading succeeded, since dereferencing an empty
        // std::optional is undefined.
        if (isInteger)
            QCOMPARE(*read, value);
    }

    void truncation_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<double>("expected");
        // Truncation cuts digits instead of rounding: 12.59 gives 12.5, not 12.6, and -1.29 gives
        // -1.2, moving toward zero.
        QTest::newRow("one decimal down") << 12.59 << 1 << 12.5;
        QTest::newRow("three decimals") << 0.73499 << 3 << 0.734;
        QTest::newRow("toward zero") << -1.29 << 1 << -1.2;
    }
    void truncation()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(double, expected);
        // QCOMPARE on doubles allows a tiny relative difference, so results such as 0.734 need not
        // be bit-exact.
        QCOMPARE(SystemHealth::truncate(value, decimals), expected);
    }
};

// Runs under a QCoreApplication; the moc include is needed for the Q_OBJECT class declared in this
// source file.
QTEST_GUILESS_MAIN(TestSessionMessages)
#include "tst_sessionmessages.moc"
