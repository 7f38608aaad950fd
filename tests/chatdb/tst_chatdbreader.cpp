/*
 * Exercises ChatDBReader against databases that ChatDbFixture builds in several schema variants,
 * from the fullest one down to one without the optional columns, and also against one real fixture
 * file. Each test fills a fresh database, opens a reader through openReader, runs the reader's
 * coroutine queries to completion with await, and checks rows, decoded text, reactions,
 * attachments, chat lists, counts and decoder statistics. Expectations branch on which columns the
 * variant has, read through hasColumn. Tests that need the shared fixtures directory skip when it
 * is absent. Helpers in the anonymous namespace build rows and pick results apart by row id.
 */
#include "awaittask.h"
#include "chatdbfixture.h"
#include "attributedbody.h"
#include "chatdb/chatdbreader.h"
#include "chatdb/reactionsummarizer.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTest>

#include <limits>
#include <optional>

using namespace velto;
using velto::test::ChatDbFixture;
using velto::test::messagesTime;

// Lets std::optional<QString> serve as a QTest data column, which customEmojiFromText_data uses.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The variant names that ChatDbFixture::ofVariant accepts, used as the data values of addVariants
// and messagesOfOneChat_data.
const QString& schemaExporter = velto::test::schema::exporter;
const QString& schemaKch = velto::test::schema::kch;
const QString& schemaSavquinn = velto::test::schema::savquinn;
const QString& noOptionalColumns = velto::test::schema::noOptionalColumns;

// Seconds that messagesTime() converts into the date column's unit. The window runs from base to
// base + 1000 seconds, with both ends inclusive.
constexpr qint64 base = 700000000; // seconds since 2001: a day in 2023
// These are unsigned because the reader's range arguments are quint64. windowEnd also serves as a
// message date, to show that the upper bound is inclusive.
const quint64 windowStart = quint64(messagesTime(base));
const quint64 windowEnd = quint64(messagesTime(base + 1000));

// Raw handle strings with formatting and mixed case. The reader must return them exactly as stored
// in participant lists, while chatParticipantId comes back normalised.
const QString aliceRaw = QStringLiteral("+1 (555) 000-1111");
const QString bobRaw = QStringLiteral("Bob@Example.com");
const QString carolRaw = QStringLiteral("carol@example.com");

// Builds a column-to-value map for the fixture's insert helpers; a default QVariant() is written
// as NULL, as the row-by-row checks below rely on.
QVariantMap row(std::initializer_list<std::pair<const char*, QVariant>> values)
{
    QVariantMap map;
    for (const auto& [key, value] : values)
        map.insert(QLatin1String(key), value);
    return map;
}

// Runs the event loop until the task has its result (QCoro::waitFor needs a default-constructible T).
// A body byte for byte as Messages writes it.
QByteArray archivedBody(const QString& text)
{
    // Encodes the text the way the attributedBody column stores it, so the reader's body decoder
    // gets exercised.
    return sim::AttributedBody::plainText(text).encode();
}

using velto::test::await;

// Row ids in result order, the form that most comparisons below take.
QList<qint64> rowIds(const QList<ChatMessage>& messages)
{
    QList<qint64> ids;
    for (const ChatMessage& message : messages)
        ids << message.rowid;
    return ids;
}

// The returned pointer points into the list, so it is valid only while that list lives and is
// unchanged.
const ChatMessage* find(const QList<ChatMessage>& messages, qint64 rowid)
{
    for (const ChatMessage& message : messages) {
        if (message.rowid == rowid)
            return &message;
    }
    return nullptr;
}

// Senders come in no promised order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// One QTest object for all cases. m_home gives every database a place in a temporary home, and
// m_databases numbers the files, so no two calls share a database.
class TestChatDBReader : public QObject {
    Q_OBJECT

private:
    test::TemporaryHome m_home;
    int m_databases = 0;

    // A fresh database of the given variant; nullopt (after QSKIP or a warning) when it cannot be had.
    std::optional<ChatDbFixture> makeDatabase(const QString& variant)
    {
        // The counter is pre-incremented, so the files are chat-1.db, chat-2.db and so on, one per
        // call, and data rows never reuse an earlier database.
        const QString path = QDir(m_home.path()).filePath(QStringLiteral("chat-%1.db").arg(++m_databases));
        QString error;
        std::optional<ChatDbFixture> fixture = ChatDbFixture::ofVariant(path, variant, &error);
        // With no error text, the failure is left for MAKE_DATABASE to judge: it skips when the
        // fixtures directory is absent and fails otherwise.
        if (!fixture && !error.isEmpty())
            qWarning() << "could not build" << variant << ":" << error;
        return fixture;
    }

    // The data column shared by every test that runs once per schema variant: four rows, from the
    // full dump down to no optional columns.
    static void addVariants()
    {
        QTest::addColumn<QString>("variant");
        QTest::newRow("macOS 15 (full dump)") << schemaExporter;
        QTest::newRow("macOS 15 (tables only)") << schemaKch;
        QTest::newRow("macOS 14") << schemaSavquinn;
        QTest::newRow("no optional columns") << noOptionalColumns;
    }

    static std::unique_ptr<ChatDBReader> openReader(const QString& path)
    {
        auto reader = std::make_unique<ChatDBReader>(path);
        // init() logs this info line on success. Declaring it as expected keeps the test output
        // quiet, and QTest reports a failure if the line never arrives.
        QTest::ignoreMessage(QtInfoMsg, "Connected to chat.db in read-only mode");
        // A failed open returns null, which each caller's QVERIFY(reader) then reports.
        if (!await(reader->init()))
            return nullptr;
        return reader;
    }

// The first argument names the variable declared, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MAKE_DATABASE(db, variant)                                                                                \
    auto db = makeDatabase(variant);                                                                              \
    if (!db && test::fixturesDir().isEmpty())                                                                     \
        QSKIP("../shared/fixtures is absent: the schema dumps are needed");                                       \
    QVERIFY(db.has_value())
// NOLINTEND(bugprone-macro-parentheses)

private Q_SLOTS:
    // Each _data slot supplies the rows that QFETCH reads in the test of the same name.
    void messagesInAWindow_data() { addVariants(); }

    void messagesInAWindow()
    {
        QFETCH(QString, variant);
        MAKE_DATABASE(db, variant);
        // These flags steer the expectations below, since older variants lack these columns.
        const bool hasBody = db->hasColumn(QStringLiteral("message"), QStringLiteral("attributedBody"));
        const bool hasTypes = db->hasColumn(QStringLiteral("message"), QStringLiteral("associated_message_type"));
        const bool hasCallerId = db->hasColumn(QStringLiteral("message"), QStringLiteral("destination_caller_id"));

        const qint64 alice = db->addHandle(aliceRaw);
        const qint64 bob = db->addHandle(bobRaw);
        const qint64 direct = db->addChat(QStringLiteral("+15550001111"));
        // Style 43 is what the reader treats as a group, as isGroupChat shows further down; the
        // direct chat gets the fixture's default style of 45.
        const qint64 group = db->addChat(QStringLiteral("chat123456"), 43, QStringLiteral("Team"));
        db->addParticipant(direct, alice);
        db->addParticipant(group, alice);
        db->addParticipant(group, bob);
        // A chat inserted raw, with no style value, so its messages test a NULL style.
        const qint64 noStyle = db->insert(QStringLiteral("chat"), row({{"guid", QStringLiteral("SMS;-;555")},
                                                                      {"chat_identifier", QStringLiteral("555")}}));

        // Dates rise with each added row, so date order and row-id order agree throughout this
        // test.
        const qint64 hello = db->addMessage(direct, row({{"handle_id", alice}, {"text", QStringLiteral("Hello")},
                                                         {"date", messagesTime(base)},
                                                         {"date_read", messagesTime(base + 3)}}));
        // Text is NULL and the words sit only in the body. The message is sent by the user and
        // carries a destination caller id, which fills both recipient fields where the column
        // exists.
        const qint64 fromBody = db->addMessage(direct, row({{"text", QVariant()},
                                                            {"attributedBody", archivedBody(QStringLiteral("From the body"))},
                                                            {"is_from_me", 1},
                                                            {"destination_caller_id", QStringLiteral("me@example.com")},
                                                            {"date", messagesTime(base + 10)}}));
        const qint64 emptyText = db->addMessage(direct, row({{"handle_id", alice}, {"text", QStringLiteral("")},
                                                             {"attributedBody", archivedBody(QStringLiteral("Words in the body"))},
                                                             {"date", messagesTime(base + 20)}}));
        const qint64 emptyBody = db->addMessage(direct, row({{"handle_id", alice}, {"text", QVariant()},
                                                             {"attributedBody", archivedBody(QStringLiteral(""))},
                                                             {"date", messagesTime(base + 30)}}));
        // Type 2001 targeting hello's GUID is a tapback; where the type column exists, such rows
        // are left out of the message results.
        const qint64 like = db->addMessage(direct, row({{"handle_id", bob}, {"text", QStringLiteral("Liked “Hello”")},
                                                        {"associated_message_type", 2001},
                                                        {"associated_message_guid", QStringLiteral("p:0/GUID-1")},
                                                        {"date", messagesTime(base + 40)}}));
        // A removal code, left out the same way as the tapback above.
        const qint64 unlike = db->addMessage(direct, row({{"handle_id", bob}, {"text", QStringLiteral("Removed a like")},
                                                          {"associated_message_type", 3006},
                                                          {"date", messagesTime(base + 50)}}));
        // NULL is_from_me and NULL service, which are expected below to read as false and
        // iMessage.
        const qint64 inGroup = db->addMessage(group, row({{"handle_id", bob}, {"text", QStringLiteral("Group hello")},
                                                          {"is_from_me", QVariant()}, {"service", QVariant()},
                                                          {"date", messagesTime(base + 60)}}));
        // Codes 1999 and 3008 lie outside the reaction codes, so these two rows stay in the
        // message results in every variant.
        const qint64 typeLow = db->addMessage(direct, row({{"handle_id", alice}, {"text", QStringLiteral("low")},
                                                           {"associated_message_type", 1999},
                                                           {"date", messagesTime(base + 70)}}));
        const qint64 typeHigh = db->addMessage(direct, row({{"handle_id", alice}, {"text", QStringLiteral("high")},
                                                            {"associated_message_type", 3008},
                                                            {"date", messagesTime(base + 80)}}));
        // Sticker tapbacks are tapbacks too, added and taken back.
        const qint64 sticker = db->addMessage(direct, row({{"handle_id", bob}, {"text", QStringLiteral("Reacted with a sticker")},
                                                           {"associated_message_type", 2007},
                                                           {"date", messagesTime(base + 81)}}));
        const qint64 unsticker = db->addMessage(direct, row({{"handle_id", bob}, {"text", QStringLiteral("Removed a sticker")},
                                                             {"associated_message_type", 3007},
                                                             {"date", messagesTime(base + 82)}}));
        // Dated beyond windowEnd, so only the unbounded query at the end returns it.
        const qint64 outside = db->addMessage(direct, row({{"handle_id", alice}, {"text", QStringLiteral("later")},
                                                           {"date", messagesTime(base + 5000)}}));
        // Chat id 0 and a handle that was never added: the message still comes back, with every
        // chat field empty and no participant id.
        const qint64 noChat = db->addMessage(0, row({{"handle_id", qint64(99)}, {"text", QStringLiteral("orphan")},
                                                     {"date", messagesTime(base + 90)}}));
        const qint64 twoChats = db->addMessage(direct, row({{"handle_id", alice}, {"text", QStringLiteral("both")},
                                                            {"date", messagesTime(base + 95)}}));
        // A second join row puts the same message into the group chat too, so a windowed query
        // returns it once per chat.
        db->insert(QStringLiteral("chat_message_join"), row({{"chat_id", group}, {"message_id", twoChats}}));
        const qint64 unstyled = db->addMessage(noStyle, row({{"handle_id", alice}, {"text", QStringLiteral("sms")},
                                                             {"date", messagesTime(base + 99)}}));
        // Bounds of the window are inclusive.
        const qint64 atEnd = db->addMessage(direct, row({{"text", QStringLiteral("end")}, {"date", qint64(windowEnd)}}));

        auto reader = openReader(db->path());
        QVERIFY(reader);
        auto all = await(reader->getMessagesByDateRange(windowStart, windowEnd, 100));
        QVERIFY2(all.ok(), qPrintable(all.ok() ? QString() : all.error().description()));

        // Built in row-id order. The reaction rows are inserted at their places only when the
        // variant lacks associated_message_type.
        QList<qint64> expected{hello, fromBody, emptyText, emptyBody};
        if (!hasTypes)
            expected << like << unlike; // without the column nothing marks them as reactions
        expected << inGroup << typeLow << typeHigh;
        if (!hasTypes)
            expected << sticker << unsticker;
        // twoChats is listed twice, once for each chat it belongs to.
        expected << noChat << twoChats << twoChats << unstyled << atEnd;
        QCOMPARE(rowIds(*all), expected);
        Q_UNUSED(outside);

        const ChatMessage* m = find(*all, hello);
        QCOMPARE(m->text, std::optional<QString>(QStringLiteral("Hello")));
        QCOMPARE(m->handleId, alice);
        // chatParticipantId is the sender's handle in normalised form, unlike the raw strings in
        // allParticipants.
        QCOMPARE(m->chatParticipantId, std::optional<QString>(QStringLiteral("+15550001111")));
        QCOMPARE(m->date, messagesTime(base));
        QCOMPARE(m->dateRead, messagesTime(base + 3));
        QCOMPARE(m->isFromMe, false);
        QCOMPARE(m->service, QStringLiteral("iMessage"));
        QCOMPARE(m->chatId, std::optional<qint64>(direct));
        QCOMPARE(m->chatIdentifier, std::optional<QString>(QStringLiteral("+15550001111")));
        QCOMPARE(m->groupId, m->chatIdentifier);
        QCOMPARE(m->chatGuid, std::optional<QString>(QStringLiteral("iMessage;-;+15550001111")));
        // Style 45, the fixture's default, which is not a group.
        QCOMPARE(m->chatStyle, std::optional<qint64>(45));
        QCOMPARE(m->isGroupChat, std::optional<bool>(false));
        // A message in a one-to-one chat carries no participant list, and no attachments were
        // added here.
        QVERIFY(!m->allParticipants);
        QVERIFY(!m->attachments);
        // GUID-1 is the GUID that the like above targets through its p:0/ prefix.
        if (db->hasColumn(QStringLiteral("message"), QStringLiteral("guid")))
            QCOMPARE(m->guid, QStringLiteral("GUID-1"));
        else
            QCOMPARE(m->guid, QString()); // no column reads as NULL: the empty string

        m = find(*all, fromBody);
        QCOMPARE(m->isFromMe, true);
        // A message sent by the user has handle 0 and therefore no participant id.
        QCOMPARE(m->handleId, qint64(0));
        QVERIFY(!m->chatParticipantId);
        // Without the body column the NULL text stays empty, and attributedBody is present exactly
        // when the column is.
        QCOMPARE(m->text, hasBody ? std::optional<QString>(QStringLiteral("From the body")) : std::nullopt);
        QCOMPARE(m->attributedBody.has_value(), hasBody);
        QCOMPARE(m->recipient, hasCallerId ? std::optional<QString>(QStringLiteral("me@example.com")) : std::nullopt);
        QCOMPARE(m->destinationCallerId, m->recipient);

        // Current systems write '' into text: the words are in the body, as when it is NULL.
        QCOMPARE(find(*all, emptyText)->text,
                 hasBody ? std::optional<QString>(QStringLiteral("Words in the body")) : std::nullopt);
        // A body that decodes to nothing leaves no text.
        QCOMPARE(find(*all, emptyBody)->text, std::nullopt);

        m = find(*all, inGroup);
        QCOMPARE(m->isFromMe, false); // NULL
        QCOMPARE(m->service, QStringLiteral("iMessage")); // NULL
        QCOMPARE(m->isGroupChat, std::optional<bool>(true));
        QCOMPARE(m->groupDisplayName, std::optional<QString>(QStringLiteral("Team")));
        QCOMPARE(m->chatParticipantId, std::optional<QString>(QStringLiteral("bob@example.com")));
        // Raw handle values, not normalised.
        QCOMPARE(m->allParticipants, std::optional<QStringList>(QStringList{aliceRaw, bobRaw}));

        m = find(*all, noChat);
        QVERIFY(!m->chatId && !m->chatIdentifier && !m->chatStyle && !m->allParticipants);
        // A message outside any chat has every chat field empty, yet isGroupChat is a definite
        // false rather than unknown.
        QCOMPARE(m->isGroupChat, std::optional<bool>(false));
        QVERIFY(!m->chatParticipantId); // handle 99 does not exist

        m = find(*all, unstyled);
        // A NULL style gives no chatStyle, but the chat still does not count as a group.
        QCOMPARE(m->chatStyle, std::nullopt);
        QCOMPARE(m->isGroupChat, std::optional<bool>(false));

        // The message in two chats comes once per chat.
        QList<std::optional<qint64>> chatsOfBoth;
        for (const ChatMessage& message : *all) {
            if (message.rowid == twoChats)
                chatsOfBoth << message.chatId;
        }
        QCOMPARE(chatsOfBoth.size(), 2);
        QVERIFY(chatsOfBoth.contains(direct) && chatsOfBoth.contains(group));

        // This reader's decoder counters cover every row it has returned so far, and this query is
        // its first.
        const DecoderStats stats = reader->stats();
        QCOMPARE(stats.totalMessages, qint64(all->size()));
        // textFieldUsed counts the rows whose text column supplied the words: every returned row
        // except the three with NULL or empty text.
        QCOMPARE(stats.textFieldUsed, qint64(all->size() - 3)); // all but fromBody, emptyText and emptyBody
        // With a body column, three bodies are decoded: fromBody and emptyText yield words, and
        // the empty body counts as a failure. Without the column nothing is decoded.
        QCOMPARE(stats.decoderSuccess, qint64(hasBody ? 2 : 0));
        QCOMPARE(stats.decoderFailed, qint64(hasBody ? 1 : 0));
        QCOMPARE(stats.fallbackToNull, qint64(0));

        // Paging by the last row id seen gives the same rows, in order, without gaps.
        QList<qint64> paged;
        std::optional<qint64> after;
        // Twenty pages of three rows are far more than needed; an empty page ends the loop.
        for (int pages = 0; pages < 20; ++pages) {
            auto page = await(reader->getMessagesByDateRange(windowStart, windowEnd, 3, after));
            QVERIFY(page.ok());
            QVERIFY(page->size() <= 3);
            if (page->isEmpty())
                break;
            for (const ChatMessage& message : *page) {
                // Repeats of the same row id in a row are collapsed, so a message returned once
                // per chat is listed once.
                if (paged.isEmpty() || paged.last() != message.rowid)
                    paged << message.rowid;
            }
            // The cursor is the last row id seen, and the next page starts after it.
            after = page->last().rowid;
        }
        QList<qint64> unique = expected;
        // The expected rows without the second copy of twoChats.
        unique.removeAt(unique.lastIndexOf(twoChats));
        QCOMPARE(paged, unique);

        // The count does not join chats: each non-reaction message once.
        auto count = await(reader->estimateMessageCount(windowStart, windowEnd));
        QVERIFY(count.ok());
        QCOMPARE(*count, qint64(unique.size()));

        // Dates beyond the signed range are clamped, not wrapped to negative.
        auto everything = await(reader->getMessagesByDateRange(0, std::numeric_limits<quint64>::max(), 100));
        QVERIFY(everything.ok());
        QCOMPARE(everything->size(), all->size() + 1); // plus the message outside the window
    }

    // Each row gives a chat GUID and which chat it must select. In every case the part after the
    // last ';' has to equal a chat_identifier exactly, so a shorter identifier or an empty one
    // matches no chat.
    void messagesOfOneChat_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("chatGuid");
        QTest::addColumn<int>("expectedChat"); // 0 direct, 1 group, -1 none
        // Runs on the full dump and on the variant without optional columns, with tags prefixed
        // new and old.
        for (const QString& variant : {schemaExporter, noOptionalColumns}) {
            const QByteArray tag = variant == noOptionalColumns ? "old: " : "new: ";
            QTest::newRow(QByteArray(tag + "three parts").constData()) << variant << QStringLiteral("iMessage;+;chat123456") << 1;
            QTest::newRow(QByteArray(tag + "no separator").constData()) << variant << QStringLiteral("chat123456") << 1;
            QTest::newRow(QByteArray(tag + "phone chat").constData()) << variant << QStringLiteral("SMS;-;+15550001111") << 0;
            QTest::newRow(QByteArray(tag + "prefix only matters").constData()) << variant << QStringLiteral("anything;+15550001111") << 0;
            QTest::newRow(QByteArray(tag + "whole GUID is not an identifier").constData()) << variant << QStringLiteral("iMessage;+;chat1234") << -1;
            QTest::newRow(QByteArray(tag + "trailing separator").constData()) << variant << QStringLiteral("iMessage;+;") << -1;
        }
    }

    void messagesOfOneChat()
    {
        QFETCH(QString, variant);
        QFETCH(QString, chatGuid);
        QFETCH(int, expectedChat);
        MAKE_DATABASE(db, variant);
        const qint64 alice = db->addHandle(aliceRaw);
        const qint64 direct = db->addChat(QStringLiteral("+15550001111"));
        const qint64 group = db->addChat(QStringLiteral("chat123456"), 43, QStringLiteral("Team"));
        db->addParticipant(group, alice);
        QList<qint64> inDirect, inGroup;
        for (int i = 0; i < 3; ++i) {
            inDirect << db->addMessage(direct, row({{"handle_id", alice}, {"text", QStringLiteral("d%1").arg(i)},
                                                    {"date", messagesTime(base + i)}}));
            inGroup << db->addMessage(group, row({{"handle_id", alice}, {"text", QStringLiteral("g%1").arg(i)},
                                                  {"date", messagesTime(base + i)}}));
        }
        // A love tapback in the group; it joins the expected rows only where the variant cannot
        // tell it is a reaction.
        db->addMessage(group, row({{"handle_id", alice}, {"text", QStringLiteral("Loved “g0”")},
                                   {"associated_message_type", 2000}, {"date", messagesTime(base + 5)}}));
        const bool reactionIsMessage = !db->hasColumn(QStringLiteral("message"), QStringLiteral("associated_message_type"));

        auto reader = openReader(db->path());
        QVERIFY(reader);
        auto messages = await(reader->getMessagesByDateRangeAndChat(windowStart, windowEnd, chatGuid, 100));
        QVERIFY(messages.ok());
        QList<qint64> expected = expectedChat == 0 ? inDirect : expectedChat == 1 ? inGroup : QList<qint64>();
        // That reaction is the row added right after the last group message, hence the last id
        // plus one.
        if (expectedChat == 1 && reactionIsMessage)
            expected << inGroup.last() + 1;
        QCOMPARE(rowIds(*messages), expected);

        auto count = await(reader->estimateMessageCount(windowStart, windowEnd, chatGuid));
        QVERIFY(count.ok());
        // The count agrees with the rows the chat query returned, with the reaction included or
        // left out alike.
        QCOMPARE(*count, qint64(expected.size()));

        if (expected.size() >= 2) {
            // A limit of 1 after the first row must return exactly the second row.
            auto rest = await(reader->getMessagesByDateRangeAndChat(windowStart, windowEnd, chatGuid, 1, expected.first()));
            QVERIFY(rest.ok());
            QCOMPARE(rowIds(*rest), QList<qint64>{expected.at(1)});
        }
    }

    void attachments_data() { addVariants(); }

    void attachments()
    {
        QFETCH(QString, variant);
        MAKE_DATABASE(db, variant);
        const qint64 chat = db->addChat(QStringLiteral("+15550001111"));
        // Three messages with the same date, so only row ids and join rows tell them apart.
        const qint64 first = db->addMessage(chat, row({{"text", QStringLiteral("two files")}, {"date", messagesTime(base)}}));
        const qint64 second = db->addMessage(chat, row({{"text", QStringLiteral("sticker")}, {"date", messagesTime(base)}}));
        const qint64 none = db->addMessage(chat, row({{"text", QStringLiteral("none")}, {"date", messagesTime(base)}}));
        // Inserted out of order: the sticker's row comes first.
        db->addAttachment(second, row({{"filename", QStringLiteral("~/Library/Messages/Attachments/s.heic")},
                                       {"transfer_name", QStringLiteral("s.heic")}, {"mime_type", QStringLiteral("image/heic")},
                                       {"uti", QStringLiteral("public.heic")}, {"total_bytes", qint64(5000000000)},
                                       {"is_sticker", 1}}));
        db->addAttachment(first, row({{"filename", QStringLiteral("/tmp/a.jpg")}, {"transfer_name", QStringLiteral("a.jpg")},
                                      {"mime_type", QStringLiteral("image/jpeg")}, {"uti", QStringLiteral("public.jpeg")},
                                      {"total_bytes", qint64(1234)}, {"is_sticker", 0}}));
        // A row of NULLs and a negative size, expected to read as a default MessageAttachment.
        db->addAttachment(first, row({{"filename", QVariant()}, {"transfer_name", QVariant()}, {"mime_type", QVariant()},
                                      {"uti", QVariant()}, {"total_bytes", qint64(-7)}, {"is_sticker", QVariant()}}));

        auto reader = openReader(db->path());
        QVERIFY(reader);
        // The request includes an id with no attachments, lists ids out of order and repeats
        // first; the map still has one key per message that has attachments, and no duplicated
        // records.
        auto byMessage = await(reader->getAttachmentsForMessages({none, second, first, first}));
        QVERIFY(byMessage.ok());
        QCOMPARE(byMessage->size(), 2);
        QVERIFY(!byMessage->contains(none));

        MessageAttachment jpeg;
        jpeg.filename = QStringLiteral("/tmp/a.jpg");
        jpeg.transferName = QStringLiteral("a.jpg");
        jpeg.mimeType = QStringLiteral("image/jpeg");
        jpeg.uti = QStringLiteral("public.jpeg");
        jpeg.totalBytes = 1234;
        MessageAttachment blank; // every NULL with its default; a negative size reads as 0
        // Within a message, attachments keep insertion order: the jpeg row was added before the
        // blank one.
        QCOMPARE(byMessage->value(first), (QList<MessageAttachment>{jpeg, blank}));

        const QList<MessageAttachment> sticker = byMessage->value(second);
        QCOMPARE(sticker.size(), 1);
        QCOMPARE(sticker.first().isSticker, true);
        // 5000000000 exceeds the 32-bit range and still comes back whole as a quint64.
        QCOMPARE(sticker.first().totalBytes, quint64(5000000000));
        QCOMPARE(sticker.first().filename, QStringLiteral("~/Library/Messages/Attachments/s.heic"));

        auto empty = await(reader->getAttachmentsForMessages({}));
        QVERIFY(empty.ok() && empty->isEmpty());
    }

    void attachmentsOfALargePage()
    {
        // More ids than one IN list holds: split into several statements, nothing lost.
        MAKE_DATABASE(db, noOptionalColumns);
        const qint64 chat = db->addChat(QStringLiteral("x"));
        QList<qint64> ids;
        // BEGIN and COMMIT wrap the 600 inserts in one transaction.
        QVERIFY(db->connection().execute(QStringLiteral("BEGIN")).ok());
        for (int i = 0; i < 600; ++i) {
            const qint64 id = db->addMessage(chat, row({{"text", QStringLiteral("m")}, {"date", messagesTime(base)}}));
            ids << id;
            // Every seventh message gets an attachment named after its index, 86 in all: indices 0
            // to 595 in steps of 7.
            if (i % 7 == 0)
                db->addAttachment(id, row({{"transfer_name", QStringLiteral("f%1").arg(i)}}));
        }
        QVERIFY(db->connection().execute(QStringLiteral("COMMIT")).ok());
        auto reader = openReader(db->path());
        QVERIFY(reader);
        auto byMessage = await(reader->getAttachmentsForMessages(ids));
        QVERIFY(byMessage.ok());
        QCOMPARE(byMessage->size(), 86); // 0, 7, …, 595
        // The attachment near the end of the id list shows that the later statements of the split
        // were run as well.
        QCOMPARE(byMessage->value(ids.at(595)).first().transferName, QStringLiteral("f595"));
    }

    void reactions_data() { addVariants(); }

    void reactions()
    {
        QFETCH(QString, variant);
        MAKE_DATABASE(db, variant);
        // Without associated_message_type nothing counts as a reaction and the map is empty; the
        // other two columns change which summaries appear.
        const bool supported = db->hasColumn(QStringLiteral("message"), QStringLiteral("associated_message_type"));
        const bool hasBody = db->hasColumn(QStringLiteral("message"), QStringLiteral("attributedBody"));
        const bool hasEmojiColumn = db->hasColumn(QStringLiteral("message"), QStringLiteral("associated_message_emoji"));
        const qint64 alice = db->addHandle(aliceRaw);
        const qint64 bob = db->addHandle(bobRaw);
        const qint64 carol = db->addHandle(carolRaw);
        // One group chat holds every parent and reaction. t advances by one second per row, so
        // dates follow insertion order unless when is given.
        const qint64 chat = db->addChat(QStringLiteral("chat1"), 43);
        qint64 t = base;
        auto parent = [&](const QString& guid) {
            return db->addMessage(chat, row({{"guid", guid}, {"text", QStringLiteral("parent")}, {"date", messagesTime(++t)}}));
        };
        // Adds a reaction row. text and body may be NULL, to test where the description is found,
        // and a nonzero when sets the date in seconds instead of the next t.
        auto react = [&](qint64 handle, bool fromMe, int type, const QString& target, QVariant text,
                         QVariant body = QVariant(), QVariant emoji = QVariant(), qint64 when = 0) {
            db->addMessage(chat, row({{"handle_id", handle}, {"is_from_me", fromMe ? 1 : 0}, {"associated_message_type", type},
                                      {"associated_message_guid", target}, {"text", text}, {"attributedBody", body},
                                      {"associated_message_emoji", emoji}, {"date", messagesTime(when ? when : ++t)}}));
        };

        const qint64 p1 = parent(QStringLiteral("G-P1"));
        // On p1, bob's like is later removed, alice likes through a bare GUID, and the user likes
        // through a bp: prefix, so two likes remain and one of them is the user's.
        react(bob, false, 2001, QStringLiteral("p:0/G-P1"), QStringLiteral("Liked “parent”"));
        react(bob, false, 3001, QStringLiteral("p:0/G-P1"), QStringLiteral("Removed a like"));
        react(alice, false, 2001, QStringLiteral("G-P1"), QStringLiteral("Liked “parent”"));
        react(0, true, 2001, QStringLiteral("bp:G-P1"), QStringLiteral("Liked “parent”"));

        const qint64 p2 = parent(QStringLiteral("G-P2"));
        // The p:1/ and bp:0/ and bp:1/ prefixes point into parts of p2; each is stripped, and all
        // of them count for p2.
        react(bob, false, 2006, QStringLiteral("p:1/G-P2"), QStringLiteral("Reacted 🎉 to “parent”"));
        react(alice, false, 2000, QStringLiteral("bp:0/G-P2"), QStringLiteral("Loved “parent”"));
        react(alice, false, 2006, QStringLiteral("bp:1/G-P2"), QStringLiteral("")); // nothing to show: skipped
        // Text is NULL, so the description comes from the body, and this summary exists only where
        // the body column does.
        react(carol, false, 2006, QStringLiteral("G-P2"), QVariant(), archivedBody(QStringLiteral("Reacted 🥳 to “parent”")));

        // The stored emoji wins over the description where the column exists.
        const qint64 p3 = parent(QStringLiteral("G-P3"));
        // Whichever source names the emoji, alice's removal matches her own tapback, which leaves
        // carol alone.
        react(alice, false, 2006, QStringLiteral("G-P3"), QStringLiteral("Reacted 🎉 to “parent”"), QVariant(), QStringLiteral("🔥"));
        react(carol, false, 2006, QStringLiteral("G-P3"), QStringLiteral("Reacted 🎉 to “parent”"), QVariant(), QStringLiteral("🔥"));
        react(alice, false, 3006, QStringLiteral("G-P3"), QStringLiteral("Removed 🎉 from “parent”"), QVariant(), QStringLiteral("🔥"));

        // An empty GUID matches nothing, even a reaction naming the empty GUID.
        const qint64 p4 = parent(QStringLiteral(""));
        react(bob, false, 2001, QStringLiteral(""), QStringLiteral("Liked"));

        // Replayed by date, not by row: the removal dated before the like does not cancel it.
        const qint64 p5 = parent(QStringLiteral("G-P5"));
        // `when` is in seconds since 2001, like every other date the scenario writes.
        react(bob, false, 2001, QStringLiteral("G-P5"), QStringLiteral("Liked"), QVariant(), QVariant(), base + 500);
        react(bob, false, 3001, QStringLiteral("G-P5"), QStringLiteral("Removed"), QVariant(), QVariant(), base + 400);
        // Codes that are no tapback are ignored.
        react(bob, false, 2008, QStringLiteral("G-P5"), QStringLiteral("?"));

        // Sticker tapbacks: the image is the tapback row's attachment; a removal takes one back.
        const qint64 p6 = parent(QStringLiteral("G-P6"));
        auto stick = [&](qint64 handle, int type, const QString& image) {
            // A sticker tapback row; its image is an attachment of that row, added only when a
            // path is given.
            const qint64 tapback = db->addMessage(chat, row({{"handle_id", handle}, {"associated_message_type", type},
                                                         {"associated_message_guid", QStringLiteral("p:0/G-P6")},
                                                         {"text", QStringLiteral("Reacted with a sticker to “parent”")},
                                                         {"date", messagesTime(++t)}}));
            if (!image.isEmpty())
                db->addAttachment(tapback, {{QStringLiteral("filename"), image}, {QStringLiteral("is_sticker"), 1},
                                        {QStringLiteral("mime_type"), QStringLiteral("image/heic")}});
        };
        stick(bob, 2007, QStringLiteral("~/Library/Messages/StickerCache/bob.heic"));
        stick(alice, 2007, QStringLiteral("~/Library/Messages/StickerCache/alice.heic"));
        // alice's 3007 carries no image and takes back her sticker, so only bob's remains.
        stick(alice, 3007, QString());

        auto reader = openReader(db->path());
        QVERIFY(reader);
        auto byMessage = await(reader->getReactionsForMessages({p1, p2, p3, p4, p5, p6}));
        QVERIFY(byMessage.ok());
        if (!supported) {
            QVERIFY(byMessage->isEmpty());
            return;
        }
        // p4 is requested but has no reactions, so it is absent from the keys.
        QCOMPARE(QSet<qint64>(byMessage->keyBegin(), byMessage->keyEnd()), (QSet<qint64>{p1, p2, p3, p5, p6}));

        const QList<ReactionSummary> onP1 = byMessage->value(p1);
        QCOMPARE(onP1.size(), 1);
        // emoji holds the kind name and displayEmoji the symbol that is shown.
        QCOMPARE(onP1.first().emoji, QStringLiteral("like"));
        QCOMPARE(onP1.first().displayEmoji, QStringLiteral("👍"));
        QCOMPARE(onP1.first().count, 2);
        // The user's own tapback is listed as "me" and also sets includesMe.
        QCOMPARE(sorted(onP1.first().senders), sorted({aliceRaw, QStringLiteral("me")}));
        QCOMPARE(onP1.first().includesMe, true);

        QHash<QString, ReactionSummary> onP2;
        // Keyed by the shown symbol, so the checks do not depend on summary order.
        for (const ReactionSummary& summary : byMessage->value(p2))
            onP2.insert(summary.displayEmoji, summary);
        QSet<QString> displays{QStringLiteral("🎉"), QStringLiteral("❤️")};
        if (hasBody)
            displays << QStringLiteral("🥳");
        QCOMPARE(QSet<QString>(onP2.keyBegin(), onP2.keyEnd()), displays);
        // Type 2006 gives the kind custom, with the symbol taken from the description or the body.
        QCOMPARE(onP2.value(QStringLiteral("🎉")).emoji, QStringLiteral("custom"));
        QCOMPARE(onP2.value(QStringLiteral("🎉")).senders, QStringList{bobRaw});
        QCOMPARE(onP2.value(QStringLiteral("❤️")).emoji, QStringLiteral("love"));
        QCOMPARE(onP2.value(QStringLiteral("❤️")).includesMe, false);
        if (hasBody)
            QCOMPARE(onP2.value(QStringLiteral("🥳")).senders, QStringList{carolRaw});

        const QList<ReactionSummary> onP3 = byMessage->value(p3);
        QCOMPARE(onP3.size(), 1);
        QCOMPARE(onP3.first().emoji, QStringLiteral("custom"));
        if (hasEmojiColumn) {
            QCOMPARE(onP3.first().displayEmoji, QStringLiteral("🔥"));
            QCOMPARE(onP3.first().senders, QStringList{carolRaw});
        } else {
            // Without the column the descriptions decide: the removal's first emoji is 🎉 too.
            QCOMPARE(onP3.first().displayEmoji, QStringLiteral("🎉"));
            QCOMPARE(onP3.first().senders, QStringList{carolRaw});
        }

        const QList<ReactionSummary> onP5 = byMessage->value(p5);
        QCOMPARE(onP5.size(), 1);
        // Only bob's like remains, kept by the date replay, and the 2008 row adds nothing.
        QCOMPARE(onP5.first().senders, QStringList{bobRaw});

        const QList<ReactionSummary> onP6 = byMessage->value(p6);
        QCOMPARE(onP6.size(), 1);
        QCOMPARE(onP6.first().emoji, QStringLiteral("sticker"));
        QCOMPARE(onP6.first().senders, QStringList{bobRaw});
        // stickers carries the attachment records, one for each sender whose sticker still stands.
        QCOMPARE(onP6.first().stickers.size(), 1);
        QCOMPARE(onP6.first().stickers.first().filename, QStringLiteral("~/Library/Messages/StickerCache/bob.heic"));
        QVERIFY(onP6.first().stickers.first().isSticker);

        auto empty = await(reader->getReactionsForMessages({}));
        QVERIFY(empty.ok() && empty->isEmpty());
    }

    void customEmojiFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("expected");
        // Wraps a UTF-16 literal in the optional type that the data column expects.
        auto some = [](const char16_t* text) { return std::optional<QString>(QString::fromUtf16(text)); };
        // The cases follow one rule: the text between "Reacted " and the first " to " is taken
        // whole; when that part is empty or absent, the text is scanned for its first emoji scalar
        // alone.
        QTest::newRow("description") << QStringLiteral("Reacted 🎉 to “hello”") << some(u"🎉");
        QTest::newRow("several scalars kept whole") << QStringLiteral("Reacted 👍🏽 to “x”") << some(u"👍🏽");
        QTest::newRow("first ' to ' after Reacted") << QStringLiteral("Reacted ab to cd to ef") << some(u"ab");
        QTest::newRow("nothing between: scan") << QStringLiteral("Reacted  to 😀") << some(u"😀");
        QTest::newRow("no ' to ': scan") << QStringLiteral("Reacted 🎉") << some(u"🎉");
        QTest::newRow("one scalar only") << QStringLiteral("👍🏽") << some(u"👍");
        QTest::newRow("heart without selector") << QStringLiteral("x ❤️") << some(u"❤");
        // In the scan, digits, '#', '*', © and ® are passed over, while ™ is accepted.
        QTest::newRow("digits and symbols skipped") << QStringLiteral("1 # * © ® 😀") << some(u"😀");
        QTest::newRow("trade mark counts") << QStringLiteral("a™") << some(u"™");
        QTest::newRow("plain text") << QStringLiteral("no emoji here 123") << std::optional<QString>();
        QTest::newRow("empty") << QString() << std::optional<QString>();
    }

    void customEmojiFromText()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(ReactionSummarizer::customEmojiFromText(text), expected);
    }

    void chatList_data() { addVariants(); }

    void chatList()
    {
        QFETCH(QString, variant);
        MAKE_DATABASE(db, variant);
        const qint64 alice = db->addHandle(aliceRaw);
        const qint64 bob = db->addHandle(bobRaw);
        // A chat with NULL service and NULL display name, expected to read as iMessage with no
        // name.
        const qint64 a = db->insert(QStringLiteral("chat"), row({{"guid", QStringLiteral("iMessage;-;+15550001111")},
                                                                {"chat_identifier", QStringLiteral("+15550001111")},
                                                                {"style", 45}, {"service_name", QVariant()},
                                                                {"display_name", QVariant()}}));
        const qint64 b = db->addChat(QStringLiteral("chat999"), 43, QStringLiteral("Team"));
        // An SMS chat with an empty display name, which also reads as no name.
        const qint64 c = db->insert(QStringLiteral("chat"), row({{"guid", QStringLiteral("SMS;-;555")},
                                                                {"chat_identifier", QStringLiteral("555")},
                                                                {"style", 45}, {"service_name", QStringLiteral("SMS")},
                                                                {"display_name", QStringLiteral("")}}));
        db->addChat(QStringLiteral("silent")); // no messages: not listed
        db->addParticipant(a, alice);
        db->addParticipant(b, alice);
        db->addParticipant(b, bob);
        db->addMessage(a, row({{"text", QStringLiteral("older")}, {"date", messagesTime(base + 5)}}));
        // The newest of chat a has its words only in the body (text '', as current systems write
        // it), and a date with a fraction of a second.
        db->addMessage(a, row({{"text", QStringLiteral("")}, {"attributedBody", archivedBody(QStringLiteral("In the body"))},
                               {"date", messagesTime(base + 10) + 500000000}}));
        db->addMessage(b, row({{"text", QStringLiteral("newest")}, {"date", messagesTime(base + 20)}}));
        // A message dated 0, the reference point itself, still counts as the chat's last message.
        db->addMessage(c, row({{"text", QStringLiteral("at the epoch")}, {"date", qint64(0)}}));

        auto reader = openReader(db->path());
        QVERIFY(reader);
        auto chats = await(reader->listAllChats());
        QVERIFY(chats.ok());
        // Ordered by last message date, newest first: b, then a, then c.
        QCOMPARE(chats->size(), 3);
        const ChatListEntry& first = chats->at(0);
        const ChatListEntry& second = chats->at(1);
        const ChatListEntry& third = chats->at(2);
        QCOMPARE(first.chatId, b);
        QCOMPARE(first.isGroup, true);
        QCOMPARE(first.chatStyle, std::optional<qint64>(43));
        QCOMPARE(first.name, QStringLiteral("Team"));
        QCOMPARE(first.identifier, QStringLiteral("chat999"));
        QCOMPARE(first.guid, QStringLiteral("iMessage;+;chat999"));
        QCOMPARE(first.lastMessageBody, std::optional<QString>(QStringLiteral("newest")));
        // lastMessageAt is in Unix milliseconds: the constant shifts the seconds from the message
        // dates' reference point to the Unix epoch.
        QCOMPARE(first.lastMessageAt, quint64((978307200 + base + 20) * 1000));
        QCOMPARE(first.participants, (QStringList{aliceRaw, bobRaw}));

        QCOMPARE(second.chatId, a);
        QCOMPARE(second.isGroup, false);
        QCOMPARE(second.name, QString());
        QCOMPARE(second.service, QStringLiteral("iMessage"));
        const bool hasBody = db->hasColumn(QStringLiteral("message"), QStringLiteral("attributedBody"));
        QCOMPARE(second.lastMessageBody, hasBody ? std::optional<QString>(QStringLiteral("In the body")) : std::nullopt);
        QCOMPARE(second.lastMessageAt, quint64((978307200 + base + 10) * 1000)); // whole seconds
        QCOMPARE(second.participants, QStringList{aliceRaw}); // one-to-one chats get theirs too

        QCOMPARE(third.chatId, c);
        QCOMPARE(third.service, QStringLiteral("SMS"));
        QCOMPARE(third.name, QString());
        // Date 0 maps to that constant alone, times 1000.
        QCOMPARE(third.lastMessageAt, quint64(978307200000));
        QCOMPARE(third.participants, QStringList());
    }

    // The real macOS 15 file: both rows hold text '' and their words only in the body; the
    // attachments are stickers.
    void realMacOS15Database()
    {
        const QString fixtures = test::fixturesDir();
        if (fixtures.isEmpty())
            QSKIP("../shared/fixtures is absent: small-macos15.db is kept there");
        auto reader = openReader(QDir(fixtures).filePath(QStringLiteral("databases/small-macos15.db")));
        QVERIFY(reader);
        // An unbounded range with a limit of 10 covers the file's whole message table.
        auto all = await(reader->getMessagesByDateRange(0, std::numeric_limits<quint64>::max(), 10));
        QVERIFY2(all.ok(), qPrintable(all.ok() ? QString() : all.error().description()));
        QCOMPARE(rowIds(*all), (QList<qint64>{123445, 452567}));
        QCOMPARE(all->at(0).text, std::optional<QString>(QStringLiteral(
                                      "https://www.ghacks.net/2020/01/23/lastpass-no-longer-listed-on-the-chrome-web-store/")));
        QCOMPARE(all->at(1).text, std::optional<QString>(QStringLiteral(
                                      "I\u2019m going to try to eat as quick as possible and then come over")));
        QCOMPARE(all->at(1).guid, QStringLiteral("0355C6E1-D0C8-4212-AA87-DD8AE4FD1203"));
        // Zero for a row that was never edited or retracted.
        QCOMPARE(all->at(1).dateEdited, qint64(0));
        QCOMPARE(all->at(1).dateRetracted, qint64(0));

        auto attachments = await(reader->getAttachmentsForMessages(rowIds(*all)));
        QVERIFY(attachments.ok());
        qsizetype stickers = 0;
        for (const QList<MessageAttachment>& list : std::as_const(*attachments)) {
            for (const MessageAttachment& attachment : list)
                stickers += attachment.isSticker ? 1 : 0;
        }
        // At least one sticker among the attachments, without pinning the exact number.
        QVERIFY(stickers >= 1);
        auto reactions = await(reader->getReactionsForMessages(rowIds(*all)));
        QVERIFY(reactions.ok() && reactions->isEmpty());
        auto chats = await(reader->listAllChats());
        QVERIFY(chats.ok() && chats->isEmpty()); // the file holds no chats
    }

    void editsUnsendsAndVoiceMemos_data() { addVariants(); }

    // Edited rows read as their latest text, unsent ones are marked, voice memos read as their
    // transcription; a property list beyond the limits is left out with one warning.
    void editsUnsendsAndVoiceMemos()
    {
        QFETCH(QString, variant);
        MAKE_DATABASE(db, variant);
        // Each feature needs its own columns: edits need both date_edited and
        // message_summary_info, and memo transcription needs is_audio_message and
        // attachment.user_info.
        const bool hasEdits = db->hasColumn(QStringLiteral("message"), QStringLiteral("date_edited"))
            && db->hasColumn(QStringLiteral("message"), QStringLiteral("message_summary_info"));
        const bool hasRetracted = db->hasColumn(QStringLiteral("message"), QStringLiteral("date_retracted"));
        const bool hasAudio = db->hasColumn(QStringLiteral("message"), QStringLiteral("is_audio_message"))
            && db->hasColumn(QStringLiteral("attachment"), QStringLiteral("user_info"));
        // A real property list whose latest text is expected to read "Edited message".
        QFile history(QDir(test::fixturesDir()).filePath(QStringLiteral("plists/imx_edited_Edited.plist")));
        if (!history.open(QIODevice::ReadOnly))
            QSKIP("../shared/fixtures is absent: the edit history is a real cell kept there");
        const QByteArray summary = history.readAll();

        const qint64 chat = db->addChat(QStringLiteral("+15550001111"));
        // The original text; with edit support, the history's latest version replaces it.
        const qint64 edited = db->addMessage(chat, row({{"text", QStringLiteral("First message  ")}, {"date", messagesTime(base + 1)},
                                                        {"date_edited", messagesTime(base + 2) + 123456789},
                                                        {"message_summary_info", summary}}));
        // Empty text and a retraction date: an unsent message reads with no text at all.
        const qint64 unsent = db->addMessage(chat, row({{"text", QStringLiteral("")}, {"date", messagesTime(base + 3)},
                                                        {"date_retracted", messagesTime(base + 4)}}));
        // The placeholder character stands for the audio attachment. The attachment's user_info,
        // sharedReferenceBomb(0), stays within the limits and is expected to yield "Call me back".
        const qint64 memo = db->addMessage(chat, row({{"text", QStringLiteral("\uFFFC")}, {"is_audio_message", 1},
                                                      {"date", messagesTime(base + 7)}})); // the chat's newest
        db->addAttachment(memo, {{QStringLiteral("filename"), QStringLiteral("~/Audio Message.caf")},
                                 {QStringLiteral("user_info"), test::sharedReferenceBomb(0)}});
        // sharedReferenceBomb(20) exceeds the limits, so it is dropped with a warning and the
        // placeholder text stays.
        const qint64 bomb = db->addMessage(chat, row({{"text", QStringLiteral("\uFFFC")}, {"is_audio_message", 1},
                                                      {"date", messagesTime(base + 6)}}));
        db->addAttachment(bomb, {{QStringLiteral("filename"), QStringLiteral("~/Audio Message 2.caf")},
                                 {QStringLiteral("user_info"), test::sharedReferenceBomb(20)}});

        auto reader = openReader(db->path());
        QVERIFY(reader);
        if (hasAudio)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("property list of message %1: .*too large").arg(bomb)));
        QTest::failOnWarning(QRegularExpression(QStringLiteral("property list")));
        for (int pass = 0; pass < 2; ++pass) { // the warning comes once per row
            auto all = await(reader->getMessagesByDateRange(windowStart, windowEnd, 10));
            QVERIFY(all.ok());
            QCOMPARE(rowIds(*all), (QList<qint64>{edited, unsent, memo, bomb}));

            const ChatMessage* m = find(*all, edited);
            QCOMPARE(m->text, std::optional<QString>(hasEdits ? QStringLiteral("Edited message") : QStringLiteral("First message  ")));
            QCOMPARE(m->dateEdited, db->hasColumn(QStringLiteral("message"), QStringLiteral("date_edited"))
                                        ? messagesTime(base + 2) + 123456789 : qint64(0));
            m = find(*all, unsent);
            QCOMPARE(m->dateRetracted, hasRetracted ? messagesTime(base + 4) : qint64(0));
            QCOMPARE(m->text, std::nullopt);
            QCOMPARE(find(*all, memo)->text,
                     std::optional<QString>(hasAudio ? QStringLiteral("Call me back") : QStringLiteral("\uFFFC")));
            QCOMPARE(find(*all, bomb)->text, std::optional<QString>(QStringLiteral("\uFFFC")));
        }

        // The chat list shows the newest message as the conversation does: the transcription.
        auto chats = await(reader->listAllChats());
        QVERIFY(chats.ok());
        QCOMPARE(chats->size(), 1);
        QCOMPARE(chats->at(0).lastMessageBody,
                 std::optional<QString>(hasAudio ? QStringLiteral("Call me back") : QStringLiteral("\uFFFC")));
    }

    void participantsAreCachedForTheReadersLife()
    {
        MAKE_DATABASE(db, noOptionalColumns);
        const qint64 alice = db->addHandle(aliceRaw);
        const qint64 group = db->addChat(QStringLiteral("g"), 43);
        db->addParticipant(group, alice);
        db->addMessage(group, row({{"text", QStringLiteral("one")}, {"date", messagesTime(base)}}));
        auto reader = openReader(db->path());
        QVERIFY(reader);
        auto before = await(reader->getMessagesByDateRange(windowStart, windowEnd, 10));
        QVERIFY(before.ok());
        QCOMPARE(before->first().allParticipants, std::optional<QStringList>(QStringList{aliceRaw}));

        // The participant is added after the first read, so the same reader still returns the list
        // it cached then.
        db->addParticipant(group, db->addHandle(bobRaw));
        auto after = await(reader->getMessagesByDateRange(windowStart, windowEnd, 10));
        QVERIFY(after.ok());
        QCOMPARE(after->first().allParticipants, std::optional<QStringList>(QStringList{aliceRaw}));
        // A new reader sees the change.
        auto fresh = openReader(db->path());
        QVERIFY(fresh);
        auto seen = await(fresh->getMessagesByDateRange(windowStart, windowEnd, 10));
        QVERIFY(seen.ok());
        QCOMPARE(seen->first().allParticipants, std::optional<QStringList>(QStringList{aliceRaw, bobRaw}));
    }

    void latestRowIdAndSentAttachment_data() { addVariants(); }

    void latestRowIdAndSentAttachment()
    {
        QFETCH(QString, variant);
        MAKE_DATABASE(db, variant);
        const bool hasGuid = db->hasColumn(QStringLiteral("message"), QStringLiteral("guid"));
        auto reader = openReader(db->path());
        QVERIFY(reader);
        auto latest = await(reader->getLatestRowId());
        QVERIFY(latest.ok());
        QCOMPARE(*latest, qint64(0)); // empty table

        const qint64 chat = db->addChat(QStringLiteral("+15550001111"));
        // Each added message gets one attachment with the given transfer name, and all share the
        // same date.
        auto add = [&](bool fromMe, const QString& guid, const QString& transferName) {
            const qint64 id = db->addMessage(chat, row({{"guid", guid}, {"is_from_me", fromMe ? 1 : 0},
                                                        {"date", messagesTime(base)}}));
            db->addAttachment(id, row({{"transfer_name", transferName}}));
            return id;
        };
        const qint64 incoming = add(false, QStringLiteral("G-IN"), QStringLiteral("photo.jpg"));
        add(true, QStringLiteral("G-OTHER"), QStringLiteral("other.jpg"));
        const qint64 sent1 = add(true, QStringLiteral("G-SENT-1"), QStringLiteral("photo.jpg"));
        const qint64 sent2 = add(true, QStringLiteral("G-SENT-2"), QStringLiteral("photo.jpg"));

        latest = await(reader->getLatestRowId());
        QVERIFY(latest.ok());
        QCOMPARE(*latest, sent2);

        auto lookup = [&](const QString& name, qint64 since) {
            auto found = await(reader->getMostRecentSentAttachment(name, since));
            return found.ok() ? *found : std::optional<QString>(QStringLiteral("<error>"));
        };
        const auto some = [hasGuid](const char* guid) {
            // Without a guid column the row is found but has no GUID to give.
            return hasGuid ? std::optional<QString>(QLatin1String(guid)) : std::nullopt;
        };
        // The lookup returns the GUID of the lowest sent row after since that has an attachment
        // with exactly that name; incoming rows and other names never match.
        QCOMPARE(lookup(QStringLiteral("photo.jpg"), 0), some("G-SENT-1")); // the lowest row first
        QCOMPARE(lookup(QStringLiteral("photo.jpg"), incoming), some("G-SENT-1"));
        // since is exclusive: after sent1 the next match is sent2, and after sent2 there is none.
        QCOMPARE(lookup(QStringLiteral("photo.jpg"), sent1), some("G-SENT-2"));
        QCOMPARE(lookup(QStringLiteral("photo.jpg"), sent2), std::nullopt);
        QCOMPARE(lookup(QStringLiteral("PHOTO.jpg"), 0), std::nullopt); // exact name only
    }

    void absentDatabaseGivesEmptyResults()
    {
        // The folder does not exist, so opening fails; every query must then succeed with an empty
        // or zero result.
        ChatDBReader reader(QDir(m_home.path()).filePath(QStringLiteral("missing/chat.db")));
        // init() logs this critical line with the system's reason; ignoring it keeps it from
        // failing the test.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Failed to open chat\\.db: .+")));
        QCOMPARE(await(reader.init()), false);
        QVERIFY(!reader.isOpen());

        auto messages = await(reader.getMessagesByDateRange(0, windowEnd, 10));
        QVERIFY(messages.ok() && messages->isEmpty());
        auto inChat = await(reader.getMessagesByDateRangeAndChat(0, windowEnd, QStringLiteral("a;b"), 10));
        QVERIFY(inChat.ok() && inChat->isEmpty());
        auto count = await(reader.estimateMessageCount(0, windowEnd));
        QVERIFY(count.ok() && *count == 0);
        auto attachments = await(reader.getAttachmentsForMessages({1, 2}));
        QVERIFY(attachments.ok() && attachments->isEmpty());
        auto reactions = await(reader.getReactionsForMessages({1, 2}));
        QVERIFY(reactions.ok() && reactions->isEmpty());
        auto chats = await(reader.listAllChats());
        QVERIFY(chats.ok() && chats->isEmpty());
        auto latest = await(reader.getLatestRowId());
        QVERIFY(latest.ok() && *latest == 0);
        auto sent = await(reader.getMostRecentSentAttachment(QStringLiteral("a.jpg"), 0));
        QVERIFY(sent.ok() && !*sent);
        QCOMPARE(reader.stats().totalMessages, qint64(0));
    }

    void queryErrorsReachTheCaller()
    {
        // Opens fine, but the tables the queries join are missing.
        const QString path = QDir(m_home.path()).filePath(QStringLiteral("broken.db"));
        {
            auto connection = db::Connection::openReadWrite(path);
            QVERIFY(connection.ok());
            QVERIFY(connection->execute(QStringLiteral("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER)")).ok());
        }
        auto reader = openReader(path);
        QVERIFY(reader);
        auto messages = await(reader->getMessagesByDateRange(0, windowEnd, 10));
        QVERIFY(!messages.ok());
        // The SQLite error text reaches the caller through db::Error's message.
        QVERIFY2(messages.error().message.contains(QLatin1String("no such")), qPrintable(messages.error().description()));
        auto chats = await(reader->listAllChats());
        QVERIFY(!chats.ok());
        auto latest = await(reader->getLatestRowId()); // this one needs only the message table
        QVERIFY(latest.ok());
    }

    void concurrentQueries()
    {
        MAKE_DATABASE(db, schemaExporter);
        const qint64 alice = db->addHandle(aliceRaw);
        const qint64 group = db->addChat(QStringLiteral("g"), 43);
        db->addParticipant(group, alice);
        QVERIFY(db->connection().execute(QStringLiteral("BEGIN")).ok());
        // 500 messages with their words only in bodies, one second apart, so the first text of
        // each page reveals its offset.
        for (int i = 0; i < 500; ++i)
            db->addMessage(group, row({{"handle_id", alice}, {"text", QVariant()},
                                       {"attributedBody", archivedBody(QStringLiteral("body %1").arg(i))},
                                       {"date", messagesTime(base + i)}}));
        QVERIFY(db->connection().execute(QStringLiteral("COMMIT")).ok());
        auto reader = openReader(db->path());
        QVERIFY(reader);
        // Eager tasks: all six are under way before the first is awaited.
        std::vector<QCoro::Task<Result<QList<ChatMessage>, db::Error>>> tasks;
        tasks.reserve(6);
        for (int i = 0; i < 6; ++i)
            tasks.push_back(reader->getMessagesByDateRange(windowStart, windowEnd, 100, qint64(i * 50)));
        for (int i = 0; i < int(tasks.size()); ++i) {
            auto page = await(std::move(tasks[i]));
            QVERIFY(page.ok());
            // Every page is full: even the last one, after row 250, has 250 rows left to draw
            // from.
            QCOMPARE(page->size(), 100);
            QCOMPARE(page->first().text, std::optional<QString>(QStringLiteral("body %1").arg(i * 50)));
            QCOMPARE(page->first().allParticipants, std::optional<QStringList>(QStringList{aliceRaw}));
        }
        // Six pages of 100 rows each, with every body decoded once: 600 in all.
        QCOMPARE(reader->stats().decoderSuccess, qint64(600));
    }
};

// Runs the tests with a core application object and no GUI.
QTEST_GUILESS_MAIN(TestChatDBReader)
#include "tst_chatdbreader.moc"
