/*
 * Pins the exact JSON bytes that Envelope::encodeTyped produces for each outbound sync record, and
 * checks which inbound sync requests decode. Each outbound record builds a QJsonObject through
 * toJson. typedBytes compares that object's compact encoding, with keys in sorted order and no
 * whitespace, against a literal. The batch test checks that
 * OutboundHistoricalMessagesBatch::encode, which writes its frame directly and lets a callback
 * append the messages, gives the same bytes as encodeTyped on the equivalent object. The decode
 * tests pass parsed JSON to the request types' decode functions, which return an empty optional
 * when they reject the input.
 */
#include "protocol/attachmentuploadresult.h"
#include "protocol/envelope.h"
#include "protocol/syncmessages.h"

#include <QJsonDocument>
#include <QTest>

using namespace velto;

// The sync records' bytes on the wire are what the server stores and compares, so they are
// pinned here byte for byte.
class TestSyncMessages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void typedBytes_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QByteArray>("bytes");
        // One timestamp is shared by every row. Its fractional part is zero, so the expected bytes
        // show it written as the integer 1765500000123, with no decimal point or exponent.
        const double at = 1765500000123.0;

        // By their values in the expected bytes, the positional fields are requestId "r/1",
        // processed 250, total 1000, currentBatch 1, lastRowId 4242, totalBatches 4 and the
        // timestamp.
        OutboundHistoricalSyncProgress progress{QStringLiteral("r/1"), 250, 1000, 1, 4242, 4, at};
        // Keys come out in alphabetical order, not construction order, so a new field changes
        // where it lands in the bytes; the slash in "r/1" is written unescaped.
        QTest::newRow("progress") << progress.toJson()
                                  << QByteArray(R"({"currentBatch":1,"lastRowId":4242,"processed":250,"requestId":"r/1",)"
                                                R"("timestamp":1765500000123,"total":1000,"totalBatches":4,)"
                                                R"("type":"HISTORICAL_SYNC_PROGRESS"})");
        // Once totalBatches is reset, its key is left out of the output entirely rather than
        // written as null, as the next row's bytes show.
        progress.totalBatches.reset();
        QTest::newRow("progress, batches unknown")
            << progress.toJson()
            << QByteArray(R"({"currentBatch":1,"lastRowId":4242,"processed":250,"requestId":"r/1",)"
                          R"("timestamp":1765500000123,"total":1000,"type":"HISTORICAL_SYNC_PROGRESS"})");
        // By value, the fields map to totalProcessed 8948, totalEstimate 9000, totalBatches 36 and
        // durationMs 1234.
        QTest::newRow("complete")
            << OutboundHistoricalSyncComplete{QStringLiteral("r"), 8948, 9000, 36, 1234, at}.toJson()
            << QByteArray(R"({"durationMs":1234,"requestId":"r","timestamp":1765500000123,"totalBatches":36,)"
                          R"("totalEstimate":9000,"totalProcessed":8948,"type":"HISTORICAL_SYNC_COMPLETE"})");
        // The Sync value alone picks the type string: history gives HISTORICAL_SYNC_FAILED, while
        // the two list variants below give CONVERSATIONS_LIST_BATCH_FAILED and
        // CONVERSATIONS_LIST_FAILED, with the same other fields in all three.
        QTest::newRow("failed")
            << OutboundSyncFailed{OutboundSyncFailed::Sync::history, QStringLiteral("r"),
                                  QStringLiteral("Connection lost during sync"), at}
                   .toJson()
            << QByteArray(R"({"error":"Connection lost during sync","requestId":"r","timestamp":1765500000123,)"
                          R"("type":"HISTORICAL_SYNC_FAILED"})");

        // This record has no type or timestamp key. Its empty name is written as "" rather than
        // omitted, and the quotes in the body come out escaped as \".
        OutboundConversation chat{7, QStringLiteral("+14155550100"), QStringLiteral("iMessage;-;+14155550100"),
                                  QString(), QStringLiteral("iMessage"), 1765500000000, QStringLiteral("hi \"you\""),
                                  {QStringLiteral("+14155550100")}, false, 45};
        QTest::newRow("conversation")
            << chat.toJson()
            << QByteArray(R"({"chatId":7,"chatStyle":45,"guid":"iMessage;-;+14155550100","identifier":"+14155550100",)"
                          R"("isGroup":false,"lastMessageAt":1765500000000,"lastMessageBody":"hi \"you\"","name":"",)"
                          R"("participants":["+14155550100"],"service":"iMessage"})");
        // lastMessageBody and chatStyle are optionals, and resetting them drops their keys; name
        // stays because it is an empty string, not an absent value.
        chat.lastMessageBody.reset();
        chat.chatStyle.reset();
        QTest::newRow("conversation without body and style")
            << chat.toJson()
            << QByteArray(R"({"chatId":7,"guid":"iMessage;-;+14155550100","identifier":"+14155550100",)"
                          R"("isGroup":false,"lastMessageAt":1765500000000,"name":"",)"
                          R"("participants":["+14155550100"],"service":"iMessage"})");
        const QJsonArray chats{QJsonObject{{QStringLiteral("chatId"), 1}}};
        // The leading flag selects the batch or the legacy type name. The rest of the payload is
        // laid out identically on both paths, and chats is embedded as given.
        QTest::newRow("list page, batch path")
            << OutboundConversationsListPage{true, QStringLiteral("c"), 2, 3, chats, at}.toJson()
            << QByteArray(R"({"batch":2,"chats":[{"chatId":1}],"requestId":"c","timestamp":1765500000123,)"
                          R"("totalBatches":3,"type":"CONVERSATIONS_LIST_BATCH"})");
        QTest::newRow("list page, legacy path")
            << OutboundConversationsListPage{false, QStringLiteral("c"), 1, 1, chats, at}.toJson()
            << QByteArray(R"({"batch":1,"chats":[{"chatId":1}],"requestId":"c","timestamp":1765500000123,)"
                          R"("totalBatches":1,"type":"CONVERSATIONS_LIST_DATA"})");
        // The fields here are totalChats 120, totalBatches 3 and durationMs 17; the flag again
        // changes only the type string.
        QTest::newRow("list complete, batch path")
            << OutboundConversationsListComplete{true, QStringLiteral("c"), 120, 3, 17, at}.toJson()
            << QByteArray(R"({"durationMs":17,"requestId":"c","timestamp":1765500000123,"totalBatches":3,)"
                          R"("totalChats":120,"type":"CONVERSATIONS_LIST_BATCH_COMPLETE"})");
        // Zero counts are still written, not omitted.
        QTest::newRow("list complete, legacy path")
            << OutboundConversationsListComplete{false, QStringLiteral("c"), 0, 0, 2, at}.toJson()
            << QByteArray(R"({"durationMs":2,"requestId":"c","timestamp":1765500000123,"totalBatches":0,)"
                          R"("totalChats":0,"type":"CONVERSATIONS_LIST_COMPLETE"})");
        QTest::newRow("list failed, batch path")
            << OutboundSyncFailed{OutboundSyncFailed::Sync::conversationsListBatch, QStringLiteral("c"),
                                  QStringLiteral("disk I/O error"), at}
                   .toJson()
            << QByteArray(R"({"error":"disk I/O error","requestId":"c","timestamp":1765500000123,)"
                          R"("type":"CONVERSATIONS_LIST_BATCH_FAILED"})");
        QTest::newRow("list failed, legacy path")
            << OutboundSyncFailed{OutboundSyncFailed::Sync::conversationsList, QStringLiteral("c"), QStringLiteral("e"), at}
                   .toJson()
            << QByteArray(R"({"error":"e","requestId":"c","timestamp":1765500000123,"type":"CONVERSATIONS_LIST_FAILED"})");
        // The detection time and the timestamp are passed separately (both are at here). The
        // source field does not come from the arguments; the record fills it in itself.
        QTest::newRow("accounts detected")
            << OutboundAccountsDetected{{QStringLiteral("+14155550100"), QStringLiteral("me@example.com")}, at, at}.toJson()
            << QByteArray(R"({"accounts":["+14155550100","me@example.com"],"detectedAt":1765500000123,"source":"chat_db",)"
                          R"("timestamp":1765500000123,"type":"RELAY_ACCOUNTS_DETECTED"})");

        // The attachment record uses snake_case keys, unlike the camelCase sync records.
        // is_sticker is never set here, so its false value in the bytes comes from the default.
        ReceivedAttachment attachment;
        attachment.missing = false;
        attachment.mimeType = QStringLiteral("image/png");
        attachment.uti = QStringLiteral("public.png");
        attachment.filename = QStringLiteral("~/Library/Messages/Attachments/a/b.png");
        attachment.originalPath = QStringLiteral("/Users/me/Library/Messages/Attachments/a/b.png");
        attachment.totalBytes = 1234;
        attachment.transferName = QStringLiteral("b.png");
        attachment.storagePath = QStringLiteral("relay/b.png");
        // The expected bytes keep the slashes in the paths and URL unescaped, so only quotes,
        // backslashes and control characters differ from the raw text.
        attachment.storageUrl = QStringLiteral("http://127.0.0.1/s/b.png");
        QTest::newRow("attachment")
            << attachment.toJson()
            << QByteArray(R"({"filename":"~/Library/Messages/Attachments/a/b.png","is_sticker":false,"mime_type":"image/png",)"
                          R"("missing":false,"original_path":"/Users/me/Library/Messages/Attachments/a/b.png",)"
                          R"("storage_path":"relay/b.png","storage_url":"http://127.0.0.1/s/b.png","total_bytes":1234,)"
                          R"("transfer_name":"b.png","uti":"public.png"})");
    }
    void typedBytes()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QByteArray, bytes);
        // The comparison is on bytes, not on parsed JSON, so key order, number formatting and
        // escaping all count.
        QCOMPARE(Envelope::encodeTyped(record), bytes);
    }

    // The batch frame is written directly; it must be the bytes the typed encoder gives the
    // equivalent object, whatever the strings and numbers in it.
    void batchFrameMatchesTypedEncoder_data()
    {
        QTest::addColumn<QString>("requestId");
        QTest::addColumn<double>("timestamp");
        QTest::addColumn<int>("messages");
        QTest::newRow("plain") << QStringLiteral("req-1") << 1765500000123.0 << 2;
        // This row mixes a quote, a backslash, a non-ASCII letter, a character outside the basic
        // plane (a surrogate pair in UTF-16) and a control character with a fractional timestamp.
        // Any divergence in escaping or number formatting between the two writers therefore shows
        // up.
        QTest::newRow("escapes and slashes") << QStringLiteral("a/b \"q\" \\ \u00e9 \U0001F600 \x01") << 1.5 << 1;
        // The requestId is empty and there are no messages, so the callback appends nothing and
        // the frame must still match an empty "messages" array.
        QTest::newRow("no messages") << QString() << 0.0 << 0;
    }
    void batchFrameMatchesTypedEncoder()
    {
        QFETCH(QString, requestId);
        QFETCH(double, timestamp);
        QFETCH(int, messages);
        // The batchId, start row 11 and end row 99 reappear below as batchId and as the nested
        // cursor object of the equivalent.
        const OutboundHistoricalMessagesBatch batch{QStringLiteral("7A1C3E0B-2F4D-4C8B-9E6A-0123456789AB"), 11, 99,
                                                    requestId, timestamp};
        QJsonArray expectedMessages;
        for (int i = 0; i < messages; ++i)
            expectedMessages.append(QJsonObject{{QStringLiteral("rowid"), 11 + i}, {QStringLiteral("text"), requestId}});
        // The callback appends already-encoded message objects inside the frame's messages array
        // and must write the separating commas itself. The brackets come from encode, since the
        // callback writes none and the bytes still match.
        const QByteArray frame = batch.encode(0, [&](QByteArray& out) {
            for (int i = 0; i < messages; ++i) {
                if (i > 0)
                    out.append(',');
                out.append(Envelope::encodeTyped(expectedMessages.at(i).toObject()));
            }
        });
        // This is built as an ordinary object so that encodeTyped decides key order and escaping;
        // any difference from the hand-written frame fails the comparison.
        const QJsonObject equivalent{{QStringLiteral("batchId"), batch.batchId},
                                     {QStringLiteral("cursor"), QJsonObject{{QStringLiteral("startRowId"), 11},
                                                                            {QStringLiteral("endRowId"), 99}}},
                                     {QStringLiteral("messages"), expectedMessages},
                                     {QStringLiteral("requestId"), requestId},
                                     {QStringLiteral("timestamp"), timestamp},
                                     {QStringLiteral("type"), QStringLiteral("HISTORICAL_MESSAGES_BATCH")}};
        QCOMPARE(frame, Envelope::encodeTyped(equivalent));
    }

    void requestDecoding_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // Adds one row: which decoder to use, the raw JSON and whether it should be accepted.
        auto row = [](const char* name, const char* record, const char* json, bool decodes) {
            QTest::newRow(name) << QString::fromLatin1(record) << QByteArray(json) << decodes;
        };
        row("history minimal", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r","startDate":0,"endDate":5})", true);
        row("history full", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r","startDate":0,"endDate":5,"batchSize":10,"chatGuid":"g","allowedContacts":["a","b"]})", true);
        // The rows from here show the rules. endDate and timestamp are required, dates and
        // batchSize must be whole JSON numbers (0.5, 2.5 and the string "0" are refused), and
        // every allowedContacts entry must be a string.
        row("history no end date", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r","startDate":0})", false);
        row("history fractional date", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r","startDate":0.5,"endDate":5})", false);
        row("history date as string", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r","startDate":"0","endDate":5})", false);
        row("history contact not a string", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r","startDate":0,"endDate":5,"allowedContacts":["a",1]})", false);
        row("history no timestamp", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","requestId":"r","startDate":0,"endDate":5})", false);
        row("history fractional batch size", "history", R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r","startDate":0,"endDate":5,"batchSize":2.5})", false);
        // The list request needs type and requestId; batchSize is optional.
        row("list minimal", "list", R"({"type":"CONVERSATIONS_LIST_REQUEST","timestamp":1,"requestId":"c"})", true);
        row("list batch size", "list", R"({"type":"CONVERSATIONS_LIST_REQUEST","timestamp":1,"requestId":"c","batchSize":50})", true);
        row("list no requestId", "list", R"({"type":"CONVERSATIONS_LIST_REQUEST","timestamp":1})", false);
        // Without a type the request is refused, even though its other fields are valid.
        row("list no type", "list", R"({"timestamp":1,"requestId":"c"})", false);
    }
    void requestDecoding()
    {
        QFETCH(QString, record);
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        // Every row is a well-formed JSON object, so decode always receives an object and only its
        // fields vary.
        const QJsonObject o = QJsonDocument::fromJson(json).object();
        // The record column picks the decoder; anything other than "history" goes to the list
        // decoder.
        const bool ok = record == QLatin1String("history") ? ServerHistoricalSyncRequest::decode(o).has_value()
                                                           : ServerConversationsListRequest::decode(o).has_value();
        QCOMPARE(ok, decodes);
    }

    void historyRequestValues()
    {
        // Database times are nanoseconds: exact beyond 2^53.
        const auto request = ServerHistoricalSyncRequest::decode(
            QJsonDocument::fromJson(R"({"type":"HISTORICAL_SYNC_REQUEST","timestamp":1,"requestId":"r",)"
                                    R"("startDate":9007199254740993,"endDate":9223372036854775807,"allowedContacts":[]})")
                .object());
        QVERIFY(request);
        QCOMPARE(request->startDate, Q_INT64_C(9007199254740993));
        QCOMPARE(request->endDate, std::numeric_limits<qint64>::max());
        // Absent optional fields decode to empty optionals.
        QVERIFY(!request->batchSize);
        QVERIFY(!request->chatGuid);
        // Present but empty: nobody's messages pass, unlike an absent list.
        QCOMPARE(request->allowedContacts, std::optional<QStringList>(QStringList()));
    }
};

// Runs the tests without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestSyncMessages)
#include "tst_syncmessages.moc"
