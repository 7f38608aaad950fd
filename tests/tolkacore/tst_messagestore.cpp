// MessageStore on real SQLite files: databases built from real macOS schema dumps (and one
// without the optional columns) filled by the test, and a real macOS 15 database.

#include "chatdbfixture.h"

#include "TolkaCore/messagestore.h"
#include <testsupport.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <plist/plist.h>

using namespace velto;
using velto::test::ChatDbFixture;
using velto::test::archivedBody;
using velto::test::messagesTime;
using velto::test::sharedReferenceBomb;

namespace {

// Short aliases for the fixture's variant names. They are references to inline namespace-scope
// constants, so they stay valid for the whole run.
const QString& schemaExporter = velto::test::schema::exporter;
const QString& schemaKch = velto::test::schema::kch;
const QString& schemaSavquinn = velto::test::schema::savquinn;
const QString& noOptionalColumns = velto::test::schema::noOptionalColumns;

// Every scenario date is base plus a few seconds. The store therefore reports Unix time 978307200
// + base + offset, 978307200 being 2001-01-01 UTC.
constexpr qint64 base = 700000000; // seconds since 2001

// Builds a one-dictionary binary list with libplist. Every value is stored as a string through
// toString. The buffer plist_to_bin allocates is copied into the array before it is freed.
QByteArray binaryPlist(const QVariantMap& entries)
{
    plist_t dict = plist_new_dict();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        plist_dict_set_item(dict, it.key().toUtf8().constData(), plist_new_string(it.value().toString().toUtf8().constData()));
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &data, &length);
    QByteArray bytes(data, qsizetype(length));
    plist_to_bin_free(data);
    plist_free(dict);
    return bytes;
}

// Empty when the file cannot be opened; callers check isEmpty before use.
QByteArray fixtureBytes(const QString& relativePath)
{
    QFile file(QDir(velto::test::fixturesDir()).filePath(relativePath));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The scenario every schema variant gets, with the row ids it was given.
struct Scenario {
    // Row ids from the fixture. 0 means never set and -1 a failed insert.
    qint64 chat = 0, group = 0;
    // orphan is inserted last, so it holds the largest row id and doubles as the expected
    // maxRowID.
    qint64 hello = 0, fromBody = 0, reply = 0, like = 0, groupHi = 0, orphan = 0;
    QString helloGUID;
};

} // namespace

class TestMessageStore : public QObject {
    Q_OBJECT

private:
    // Created in init and dropped in cleanup, so each test function gets a fresh VELTO_HOME and
    // the previous value returns afterwards.
    std::unique_ptr<velto::test::TemporaryHome> m_home;
    // Numbers the files chat-1.db, chat-2.db and so on, so two databases built in one test never
    // share a file.
    int m_databases = 0;

    // A fresh database of the given variant in the temporary home; nullopt after a QSKIP/QFAIL.
    std::optional<ChatDbFixture> makeDatabase(const QString& variant)
    {
        const QString path = QDir(m_home->path()).filePath(QStringLiteral("chat-%1.db").arg(++m_databases));
        QString error;
        std::optional<ChatDbFixture> fixture = ChatDbFixture::ofVariant(path, variant, &error);
        // A missing fixtures folder leaves error empty and stays silent. Only a real build failure
        // is warned about.
        if (!fixture && !error.isEmpty())
            qWarning() << "could not build" << variant << ":" << error;
        return fixture;
    }

    // Writes the same handles, chats, messages and attachments into any variant. Values for
    // columns a schema lacks are dropped by the fixture's insert, which is why many expectations
    // below depend on full.
    Scenario fillScenario(ChatDbFixture& db)
    {
        Scenario s;
        const qint64 phone = db.addHandle(QStringLiteral("+15550001111"));
        const qint64 friendHandle = db.addHandle(QStringLiteral("friend@example.com"));
        // phoneSms repeats the phone number on SMS, and blank has no address. Both join the group,
        // yet participants is expected to report only two addresses.
        const qint64 phoneSms = db.addHandle(QStringLiteral("+15550001111"), QStringLiteral("SMS"));
        const qint64 blank = db.addHandle(QString(), QStringLiteral("SMS"));
        s.chat = db.addChat(QStringLiteral("+15550001111"));
        // Style 43 makes the guid "iMessage;+;chat123456", which chatInfo is expected to return.
        s.group = db.addChat(QStringLiteral("chat123456"), 43, QStringLiteral("Team"));
        db.addParticipant(s.chat, phone);
        for (qint64 handle : {friendHandle, phone, phoneSms, blank})
            db.addParticipant(s.group, handle);

        s.helloGUID = QStringLiteral("AAAA-HELLO");
        s.hello = db.addMessage(s.chat, {{QStringLiteral("guid"), s.helloGUID}, {QStringLiteral("handle_id"), phone},
                                         {QStringLiteral("text"), QStringLiteral("Hello")},
                                         {QStringLiteral("date"), messagesTime(base)}});
        // NULL text and handle 0: the visible text lives only in attributedBody, and the sender
        // only in destination_caller_id. Schemas without those columns keep neither.
        s.fromBody = db.addMessage(s.chat, {{QStringLiteral("handle_id"), qint64(0)}, {QStringLiteral("text"), QVariant()},
                                            {QStringLiteral("attributedBody"), archivedBody(QStringLiteral("Sent from the body"))},
                                            {QStringLiteral("is_from_me"), 1}, {QStringLiteral("is_sent"), 1},
                                            {QStringLiteral("error"), qint64(0)},
                                            {QStringLiteral("destination_caller_id"), QStringLiteral("me@example.com")},
                                            {QStringLiteral("date"), messagesTime(base + 10)}});
        // Type 0 with a "p:0/" guid is a reply, not a tapback. The row stays in normal reads and
        // is expected to name hello as its reply target.
        s.reply = db.addMessage(s.chat, {{QStringLiteral("handle_id"), phone}, {QStringLiteral("text"), QStringLiteral("Replying")},
                                         {QStringLiteral("associated_message_guid"), QString(QStringLiteral("p:0/") + s.helloGUID)},
                                         {QStringLiteral("associated_message_type"), qint64(0)},
                                         {QStringLiteral("thread_originator_guid"), s.helloGUID},
                                         {QStringLiteral("date"), messagesTime(base + 20)}});
        // Type 2001 is read as a like added to hello. Where the tapback columns are missing, those
        // values are dropped and the row reads as an ordinary message.
        s.like = db.addMessage(s.chat, {{QStringLiteral("handle_id"), phone},
                                        {QStringLiteral("text"), QStringLiteral("Liked \u201CHello\u201D")},
                                        {QStringLiteral("associated_message_guid"), QString(QStringLiteral("p:0/") + s.helloGUID)},
                                        {QStringLiteral("associated_message_type"), 2001},
                                        {QStringLiteral("date"), messagesTime(base + 30)}});
        // Sent with error 4 at base+40, the latest dated row in any chat, so the group sorts first
        // in listChats.
        s.groupHi = db.addMessage(s.group, {{QStringLiteral("handle_id"), friendHandle},
                                            {QStringLiteral("text"), QStringLiteral("Group hi")},
                                            {QStringLiteral("is_sent"), 1}, {QStringLiteral("error"), 4},
                                            {QStringLiteral("date"), messagesTime(base + 40)}});
        db.addAttachment(s.groupHi, {{QStringLiteral("filename"), QStringLiteral("~/Library/Messages/Attachments/ab/IMG_1.jpg")},
                                     {QStringLiteral("transfer_name"), QStringLiteral("IMG_1.jpg")},
                                     {QStringLiteral("mime_type"), QStringLiteral("image/jpeg")},
                                     {QStringLiteral("uti"), QStringLiteral("public.jpeg")},
                                     {QStringLiteral("total_bytes"), 1234}});
        // NULL filename and size: this attachment is expected back with totalBytes 0 and the
        // sticker flag set.
        db.addAttachment(s.groupHi, {{QStringLiteral("filename"), QVariant()}, {QStringLiteral("total_bytes"), QVariant()},
                                     {QStringLiteral("is_sticker"), 1}});
        // Chat id 0 skips the chat_message_join row, so this message belongs to no chat.
        s.orphan = db.addMessage(0, {{QStringLiteral("handle_id"), friendHandle}, {QStringLiteral("text"), QStringLiteral("Orphan")},
                                     {QStringLiteral("date"), messagesTime(base + 50)}});
        return s;
    }

    static QStringList texts(const QList<Message>& messages)
    {
        QStringList result;
        for (const Message& message : messages)
            result << message.text;
        return result;
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<velto::test::TemporaryHome>();
        QVERIFY(m_home->isValid());
    }

    void cleanup() { m_home.reset(); }

    void everySchemaAnswersEveryQuery_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("flags"); // the eight schema flags, in declaration order
        // Flag order: attributedBody, reaction columns, thread originator, destination caller id,
        // audio flag, attachment user_info, balloon bundle id, tapback emoji.
        QTest::newRow("macOS 15 (full dump)") << schemaExporter << "11111111";
        QTest::newRow("macOS 15 (tables only)") << schemaKch << "11111111";
        // The macOS 14 shape lacks only the tapback emoji column.
        QTest::newRow("macOS 14") << schemaSavquinn << "11111110";
        QTest::newRow("no optional columns") << noOptionalColumns << "00000000";
    }

    void everySchemaAnswersEveryQuery()
    {
        QFETCH(QString, variant);
        QFETCH(QString, flags);
        auto db = makeDatabase(variant);
        // The minimal variant needs no fixtures, so failing to build it is a failure, never a
        // skip.
        if (!db && variant != noOptionalColumns && velto::test::fixturesDir().isEmpty())
            QSKIP("shared fixtures folder absent: real schema dumps not available");
        QVERIFY(db);
        const Scenario s = fillScenario(*db);
        QVERIFY(s.orphan > 0);

        auto opened = MessageStore::open(db->path());
        QVERIFY2(opened, qPrintable(opened.ok() ? QString() : opened.error().description()));
        auto store = opened.value();
        const MessageStoreSchema& schema = store->schema();
        // QString::number on each bool gives "1" or "0", forming one eight-character string to
        // compare with the flags column.
        const QString probed = QString::number(schema.hasAttributedBody) + QString::number(schema.hasReactionColumns)
            + QString::number(schema.hasThreadOriginatorGUIDColumn) + QString::number(schema.hasDestinationCallerID)
            + QString::number(schema.hasAudioMessageColumn) + QString::number(schema.hasAttachmentUserInfo)
            + QString::number(schema.hasBalloonBundleIDColumn) + QString::number(schema.hasAssociatedMessageEmoji);
        QCOMPARE(probed, flags);
        // full is true for the three dump variants and false for the minimal one. Every
        // full-dependent expectation follows from which columns the fixture had to drop.
        const bool full = schema.hasReactionColumns;

        QCOMPARE(store->maxRowID().value(), s.orphan);

        // Rows after a row id, tapbacks left out.
        auto after = store->messagesAfter(0, std::nullopt, 100);
        QVERIFY2(after, qPrintable(after.ok() ? QString() : after.error().description()));
        // With no attributedBody column, the body-only row comes back with empty text. Without
        // tapback columns, the like is read as an ordinary row and listed.
        QStringList expected{QStringLiteral("Hello"), full ? QStringLiteral("Sent from the body") : QString(),
                             QStringLiteral("Replying")};
        if (!full)
            expected << QStringLiteral("Liked \u201CHello\u201D");
        expected << QStringLiteral("Group hi") << QStringLiteral("Orphan");
        QCOMPARE(texts(after.value()), expected);

        const Message& hello = after->at(0);
        QCOMPARE(hello.rowID, s.hello);
        QCOMPARE(hello.chatID, s.chat);
        QCOMPARE(hello.sender, QStringLiteral("+15550001111"));
        QCOMPARE(hello.guid, full ? s.helloGUID : QString());
        // hello was stored as messagesTime(base), i.e. base seconds after 2001-01-01, which is
        // 978307200 + base seconds after the Unix epoch.
        QCOMPARE(hello.date, QDateTime::fromSecsSinceEpoch(978307200 + base, QTimeZone::utc()));
        QVERIFY(!hello.isFromMe);
        QCOMPARE(hello.service, QStringLiteral("iMessage"));
        QVERIFY(!hello.isReaction);

        const Message& fromBody = after->at(1);
        QVERIFY(fromBody.isFromMe);
        QVERIFY(fromBody.isSent);
        QCOMPARE(fromBody.handleID, std::optional<qint64>(0));
        // No handle: the account address stands in as the sender where the schema has it.
        QCOMPARE(fromBody.sender, full ? QStringLiteral("me@example.com") : QString());
        QCOMPARE(fromBody.destinationCallerID, full ? std::optional<QString>(QStringLiteral("me@example.com")) : std::nullopt);

        const Message& reply = after->at(2);
        QCOMPARE(reply.replyToGUID, full ? std::optional<QString>(s.helloGUID) : std::nullopt);
        QCOMPARE(reply.threadOriginatorGUID, full ? std::optional<QString>(s.helloGUID) : std::nullopt);

        // The like is left out on full schemas, so the group message is the fourth row there and
        // the fifth otherwise.
        const Message& groupHi = after->at(full ? 3 : 4);
        QCOMPARE(groupHi.chatID, s.group);
        QCOMPARE(groupHi.attachmentsCount, 2);
        QCOMPARE(groupHi.sendError, 4);
        QCOMPARE(after->last().chatID, qint64(0)); // no chat link, none requested

        // The same, restricted to one chat; a row without a link takes the requested id.
        auto inChat = store->messagesAfter(s.hello, s.chat, 100, true);
        QVERIFY(inChat);
        QCOMPARE(inChat->size(), 3);
        const Message& like = inChat->at(2);
        QCOMPARE(like.rowID, s.like);
        QCOMPARE(like.isReaction, full);
        if (full) {
            QCOMPARE(like.reactionType, std::optional<ReactionType>(ReactionType::like()));
            QCOMPARE(like.isReactionAdd, std::optional<bool>(true));
            QCOMPARE(like.reactedToGUID, std::optional<QString>(s.helloGUID));
            QVERIFY(!like.replyToGUID);
        }
        // Nothing follows the largest row id, and a limit of 2 cuts the six or seven rows down to
        // two.
        QCOMPARE(store->messagesAfter(s.orphan, std::nullopt, 100).value().size(), 0);
        auto limited = store->messagesAfter(0, std::nullopt, 2);
        QVERIFY(limited);
        QCOMPARE(limited->size(), 2);

        // Chat history: newest first, tapbacks out, every row in the requested chat.
        auto history = store->messages(s.chat, 10);
        QVERIFY2(history, qPrintable(history.ok() ? QString() : history.error().description()));
        // Newest first: reply, fromBody, hello. Without tapback columns the like at base+30 is the
        // newest row and leads.
        expected = QStringList{QStringLiteral("Replying"), full ? QStringLiteral("Sent from the body") : QString(),
                               QStringLiteral("Hello")};
        if (!full)
            expected.prepend(QStringLiteral("Liked \u201CHello\u201D"));
        QCOMPARE(texts(history.value()), expected);
        for (const Message& message : history.value()) {
            QCOMPARE(message.chatID, s.chat);
            QVERIFY(!message.isReaction);
        }
        QCOMPARE(store->messages(s.chat, 1).value().size(), 1);

        auto filtered = store->messages(s.chat, 10,
                                        MessageFilter{{QStringLiteral("ME@example.com")},
                                                      QDateTime::fromSecsSinceEpoch(978307200 + base + 5, QTimeZone::utc()),
                                                      std::nullopt});
        QVERIFY(filtered);
        // Matched through the account address where the schema has one.
        QCOMPARE(texts(filtered.value()), full ? QStringList{QStringLiteral("Sent from the body")} : QStringList{});
        auto window = store->messages(s.chat, 10,
                                      MessageFilter{{}, QDateTime::fromSecsSinceEpoch(978307200 + base, QTimeZone::utc()),
                                                    QDateTime::fromSecsSinceEpoch(978307200 + base + 20, QTimeZone::utc())});
        QVERIFY(window);
        // The window from base to base+20 keeps hello (base) and fromBody (base+10), and drops
        // reply (base+20) and the like (base+30).
        QCOMPARE(window->size(), 2); // start inclusive, end exclusive

        // Chats by latest activity (tapbacks count there).
        auto chats = store->listChats(10);
        QVERIFY(chats);
        QCOMPARE(chats->size(), 2);
        // The group's last row is groupHi at base+40, the direct chat's is the like at base+30, so
        // the group comes first.
        QCOMPARE(chats->at(0).id, s.group);
        QCOMPARE(chats->at(0).name, QStringLiteral("Team"));
        QCOMPARE(chats->at(1).name, QStringLiteral("+15550001111")); // no display name: the identifier
        QCOMPARE(chats->at(1).lastMessageAt, QDateTime::fromSecsSinceEpoch(978307200 + base + 30, QTimeZone::utc()));

        auto info = store->chatInfo(s.group);
        QVERIFY(info && info->has_value());
        QCOMPARE(info.value()->identifier, QStringLiteral("chat123456"));
        QCOMPARE(info.value()->guid, QStringLiteral("iMessage;+;chat123456"));
        QCOMPARE(info.value()->name, QStringLiteral("Team"));
        QCOMPARE(info.value()->service, QStringLiteral("iMessage"));
        // An unknown chat id is a successful read with no value, not an error. participants
        // likewise gives an empty list below.
        QVERIFY(!store->chatInfo(999).value().has_value());

        // Four participant rows collapse to two: the SMS handle repeats the phone number, and the
        // blank handle has no address.
        QCOMPARE(store->participants(s.group).value(),
                 (QStringList{QStringLiteral("+15550001111"), QStringLiteral("friend@example.com")}));
        QVERIFY(store->participants(999).value().isEmpty());

        auto attachments = store->attachments(s.groupHi);
        QVERIFY(attachments);
        QCOMPARE(attachments->size(), 2);
        QCOMPARE(attachments->at(0).transferName, QStringLiteral("IMG_1.jpg"));
        QCOMPARE(attachments->at(0).totalBytes, qint64(1234));
        // The NULL total_bytes of the second attachment reads as 0.
        QCOMPARE(attachments->at(1).totalBytes, qint64(0));
        QVERIFY(attachments->at(1).isSticker);

        auto reactions = store->reactions(s.hello);
        QVERIFY(reactions);
        // Without tapback columns the like row carries no reaction fields, so neither the standing
        // reactions nor the events hold it.
        QCOMPARE(reactions->size(), full ? 1 : 0);
        auto events = store->reactionEventsAfter(0, std::nullopt, 100);
        QVERIFY(events);
        QCOMPARE(events->size(), full ? 1 : 0);
        if (full) {
            const ReactionEvent& event = events->at(0);
            QCOMPARE(event.rowID, s.like);
            QCOMPARE(event.chatID, s.chat);
            QCOMPARE(event.reactionType, ReactionType::like());
            QVERIFY(event.isAdd);
            QCOMPARE(event.sender, QStringLiteral("+15550001111"));
            QCOMPARE(event.reactedToGUID, s.helloGUID);
            QCOMPARE(event.reactedToID, std::optional<qint64>(s.hello));
            QCOMPARE(event.text, QStringLiteral("Liked \u201CHello\u201D"));
            QCOMPARE(reactions->at(0).associatedMessageID, s.hello);
            QCOMPARE(reactions->at(0).rowID, s.like);
        }
    }

    void missingTablesFailQueriesButNotTheStore()
    {
        const QString fixtures = velto::test::fixturesDir();
        if (fixtures.isEmpty())
            QSKIP("shared fixtures folder absent: real schema dumps not available");
        // The macOS 14 dump as it stands: message, chat, handle only.
        const QString path = QDir(m_home->path()).filePath(QStringLiteral("partial.db"));
        // No extra schema is given, so only message, chat and handle exist. Reads that join any
        // other table must fail.
        auto db = ChatDbFixture::fromSchemaFile(path, QDir(fixtures).filePath(QStringLiteral("chatdb-schema/") + schemaSavquinn));
        QVERIFY(db);
        db->addMessage(0, {{QStringLiteral("text"), QStringLiteral("only row")}});

        auto store = MessageStore::open(path).value();
        QVERIFY(!store->schema().hasAttachmentUserInfo);
        auto after = store->messagesAfter(0, std::nullopt, 10);
        QVERIFY(!after);
        QCOMPARE(after.error().kind(), TolkaError::Kind::database);
        // The description carries SQLite's message followed by its result code in parentheses.
        QCOMPARE(after.error().description(), QStringLiteral("no such table: chat_message_join (1)"));
        QVERIFY(!store->participants(1));
        // maxRowID reads only the message table, so it still works and sees the single row.
        QCOMPARE(store->maxRowID().value(), qint64(1));
    }

    void openFailures()
    {
        const QString missing = QDir(m_home->path()).filePath(QStringLiteral("Library/Messages/chat.db"));
        // "~" is expanded against VELTO_HOME, the empty temporary home, so nothing is there to
        // open.
        auto denied = MessageStore::open(QStringLiteral("~/Library/Messages/chat.db"));
        QVERIFY(!denied);
        QCOMPARE(denied.error().kind(), TolkaError::Kind::permissionDenied);
        QCOMPARE(denied.error().value(), missing); // "~" expanded to the home directory
        // SQLite's text and code 14 come first, with more text after the blank line.
        QVERIFY(denied.error().description().startsWith(QStringLiteral("unable to open database file (14)\n\n")));
        QCOMPARE(MessageStore::defaultPath(), missing);

        // A file that is no database opens (the schema probe finds nothing) and every query
        // then fails with SQLite's own text.
        const QString junk = QDir(m_home->path()).filePath(QStringLiteral("junk.db"));
        QFile file(junk);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x' carry no SQLite header, so the first real query fails with code 26.
        file.write(QByteArray(4096, 'x'));
        file.close();
        auto store = MessageStore::open(junk);
        QVERIFY(store);
        // The probe finds no tables and reports no optional column.
        QCOMPARE(store.value()->schema().hasReactionColumns, false);
        auto max = store.value()->maxRowID();
        QVERIFY(!max);
        QCOMPARE(max.error().description(), QStringLiteral("file is not a database (26)"));
    }

    void emptyTable()
    {
        auto db = makeDatabase(noOptionalColumns);
        QVERIFY(db);
        auto store = MessageStore::open(db->path()).value();
        // An empty message table gives 0 from maxRowID, not an error.
        QCOMPARE(store->maxRowID().value(), qint64(0));
        QVERIFY(store->messagesAfter(0, std::nullopt, 10).value().isEmpty());
        QVERIFY(store->listChats(10).value().isEmpty());
    }

    void givenFlagsOverrideTheProbe()
    {
        auto db = makeDatabase(noOptionalColumns);
        QVERIFY(db);
        db->addMessage(0, {{QStringLiteral("text"), QStringLiteral("x")}});
        // A separately opened connection goes to open with the overrides. Flags left unset there
        // still come from the probe, as the hasAttributedBody check shows.
        auto connection = db::Connection::openReadOnly(db->path());
        QVERIFY(connection);
        MessageStoreSchemaOverrides overrides;
        overrides.hasBalloonBundleIDColumn = true; // the column is not there: queries must fail
        auto store = MessageStore::open(std::move(connection).value(), db->path(), overrides);
        QVERIFY(store->schema().hasBalloonBundleIDColumn);
        QVERIFY(!store->schema().hasAttributedBody);
        auto after = store->messagesAfter(0, std::nullopt, 10);
        QVERIFY(!after);
        // The forced flag makes the query name m.balloon_bundle_id, which the minimal schema
        // lacks.
        QCOMPARE(after.error().description(), QStringLiteral("no such column: m.balloon_bundle_id (1)"));
    }

    void customTapbackEmoji_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QVariant>("text");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVariant>("storedEmoji");
        QTest::addColumn<QString>("emoji"); // empty: no kind can be built

        // Type 2006 rows are custom-emoji tapbacks. Each row varies where the emoji can come from:
        // the emoji column, the text or the archived body.
        const QVariant reacted = QStringLiteral("Reacted \U0001F389 to \u201CHello\u201D");
        QTest::newRow("stored emoji wins") << schemaExporter << reacted << QByteArray()
                                           << QVariant(QStringLiteral("\U0001FAE0")) << QStringLiteral("\U0001FAE0");
        QTest::newRow("empty stored emoji: from the text") << schemaExporter << reacted << QByteArray()
                                                           << QVariant(QString()) << QStringLiteral("\U0001F389");
        QTest::newRow("NULL stored emoji: from the text") << schemaExporter << reacted << QByteArray() << QVariant()
                                                          << QStringLiteral("\U0001F389");
        QTest::newRow("text only in the body") << schemaExporter << QVariant() << archivedBody(QStringLiteral("Reacted \U0001F525 to \u201Cx\u201D"))
                                               << QVariant() << QStringLiteral("\U0001F525");
        // The macOS 14 schema has no associated_message_emoji, so the stored value is dropped on
        // insert and the emoji comes from the text.
        QTest::newRow("older schema reads the text") << schemaSavquinn << reacted << QByteArray()
                                                     << QVariant(QStringLiteral("\U0001FAE0")) << QStringLiteral("\U0001F389");
        // "Reacted" names no emoji and nothing else supplies one, so the row is still a reaction
        // but has no kind.
        QTest::newRow("no emoji anywhere") << schemaExporter << QVariant(QStringLiteral("Reacted")) << QByteArray()
                                           << QVariant() << QString();
    }

    void customTapbackEmoji()
    {
        QFETCH(QString, variant);
        QFETCH(QVariant, text);
        QFETCH(QByteArray, body);
        QFETCH(QVariant, storedEmoji);
        QFETCH(QString, emoji);
        auto db = makeDatabase(variant);
        // Only dump variants are used here, so nullopt means the fixtures are absent.
        if (!db)
            QSKIP("shared fixtures folder absent: real schema dumps not available");
        const qint64 handle = db->addHandle(QStringLiteral("friend@example.com"));
        const qint64 chat = db->addChat(QStringLiteral("friend@example.com"));
        const qint64 target = db->addMessage(chat, {{QStringLiteral("guid"), QStringLiteral("TARGET")},
                                                    {QStringLiteral("text"), QStringLiteral("Hello")},
                                                    {QStringLiteral("date"), messagesTime(base)}});
        QVariantMap values{{QStringLiteral("handle_id"), handle}, {QStringLiteral("text"), text},
                           {QStringLiteral("associated_message_guid"), QStringLiteral("p:0/TARGET")},
                           {QStringLiteral("associated_message_type"), 2006},
                           {QStringLiteral("associated_message_emoji"), storedEmoji},
                           {QStringLiteral("date"), messagesTime(base + 1)}};
        if (!body.isEmpty())
            values.insert(QStringLiteral("attributedBody"), body);
        const qint64 tapback = db->addMessage(chat, values);
        auto store = MessageStore::open(db->path()).value();

        // Reading from the target with tapbacks included returns just the tapback row.
        auto rows = store->messagesAfter(target, std::nullopt, 10, true);
        QVERIFY(rows);
        QCOMPARE(rows->size(), 1);
        QVERIFY(rows->at(0).isReaction);
        QCOMPARE(rows->at(0).reactionType.has_value(), !emoji.isEmpty());
        auto events = store->reactionEventsAfter(0, std::nullopt, 10);
        auto standing = store->reactions(target);
        QVERIFY(events && standing);
        QCOMPARE(events->size(), emoji.isEmpty() ? 0 : 1); // a kind that cannot be built is skipped
        QCOMPARE(standing->size(), emoji.isEmpty() ? 0 : 1);
        if (!emoji.isEmpty()) {
            QCOMPARE(rows->at(0).reactionType, ReactionType::custom(emoji));
            QCOMPARE(events->at(0).reactionType, ReactionType::custom(emoji));
            QCOMPARE(events->at(0).rowID, tapback);
            QCOMPARE(standing->at(0).reactionType, ReactionType::custom(emoji));
        }
    }

    void tapbacksOnOneMessage()
    {
        auto db = makeDatabase(schemaExporter);
        if (!db)
            QSKIP("shared fixtures folder absent: real schema dumps not available");
        const qint64 a = db->addHandle(QStringLiteral("a@example.com"));
        const qint64 b = db->addHandle(QStringLiteral("b@example.com"));
        const qint64 chat = db->addChat(QStringLiteral("chat1"), 43);
        const qint64 target = db->addMessage(chat, {{QStringLiteral("guid"), QStringLiteral("T")},
                                                    {QStringLiteral("text"), QStringLiteral("x")},
                                                    {QStringLiteral("date"), messagesTime(base)}});
        // Rows are written out of date order on purpose: aggregation follows the dates.
        struct Row { qint64 handle; int fromMe; int type; const char* guid; const char16_t* text; qint64 second; };
        // "p:0/T", "p:1/T" and bare "T" all point at the target. The third row has handle 0 and
        // is_from_me set, so it is reported as "me".
        const Row rows[] = {
            {a, 0, 2001, "p:0/T", u"Liked \u201Cx\u201D", 1},
            {b, 0, 2006, "T", u"Reacted \U0001F389 to \u201Cx\u201D", 2},
            {0, 1, 2000, "p:1/T", u"Loved \u201Cx\u201D", 3},
            {a, 0, 3001, "p:0/T", u"Removed a like from \u201Cx\u201D", 5},
            {b, 0, 3006, "T", u"Removed a reaction", 6}, // names no emoji: b's custom one goes
            {a, 0, 2003, "p:0/T", u"Laughed at \u201Cx\u201D", 4},
            {a, 0, 2002, "OTHER", u"Disliked \u201Cy\u201D", 7}, // another message
            // Stickers put on the message: b's stays, a's is taken back.
            {b, 0, 2007, "p:0/T", u"Reacted with a sticker to \u201Cx\u201D", 8},
            {a, 0, 2007, "T", u"Reacted with a sticker to \u201Cx\u201D", 9},
            {a, 0, 3007, "T", u"", 10},
        };
        for (const Row& row : rows) {
            db->addMessage(chat, {{QStringLiteral("handle_id"), row.handle}, {QStringLiteral("is_from_me"), row.fromMe},
                                  {QStringLiteral("associated_message_type"), row.type},
                                  {QStringLiteral("associated_message_guid"), QString::fromLatin1(row.guid)},
                                  {QStringLiteral("text"), QString::fromUtf16(row.text)},
                                  {QStringLiteral("date"), messagesTime(base + row.second)}});
        }
        auto store = MessageStore::open(db->path()).value();
        auto standing = store->reactions(target);
        QVERIFY(standing);
        QStringList got;
        for (const Reaction& r : standing.value())
            got << (r.isFromMe ? QStringLiteral("me") : r.sender) + QLatin1Char(':') + r.reactionType.name();
        // Traced by date: a's like (1) is removed at 5 and a laughs at 4. b's custom (2) goes at
        // 6, and my love (3) stays. b's sticker (8) stays, while a's (9) is taken back at 10. That
        // leaves love, laugh and sticker in order of addition.
        QCOMPARE(got, (QStringList{QStringLiteral("me:love"), QStringLiteral("a@example.com:laugh"),
                                   QStringLiteral("b@example.com:sticker")}));
        QVERIFY(store->reactions(12345).value().isEmpty());

        // The events keep additions and removals in row order, with the target found where it
        // exists; the custom removal that names no emoji has no kind and is left out.
        auto events = store->reactionEventsAfter(target, chat, 100);
        QVERIFY(events);
        QStringList kinds;
        for (const ReactionEvent& e : events.value())
            kinds << (e.isAdd ? QStringLiteral("+") : QStringLiteral("-")) + e.reactionType.name();
        // Events follow row order, so "-like" (second 5) precedes "+laugh" (second 4). The removal
        // at second 6 has no kind and is absent, leaving nine.
        QCOMPARE(kinds, (QStringList{QStringLiteral("+like"), QStringLiteral("+custom"), QStringLiteral("+love"),
                                     QStringLiteral("-like"), QStringLiteral("+laugh"), QStringLiteral("+dislike"),
                                     QStringLiteral("+sticker"), QStringLiteral("+sticker"), QStringLiteral("-sticker")}));
        QCOMPARE(events->at(1).reactionType.emoji(), QStringLiteral("\U0001F389"));
        QVERIFY(events->at(2).isFromMe);
        QCOMPARE(events->at(2).reactedToGUID, QStringLiteral("T"));
        QCOMPARE(events->at(2).reactedToID, std::optional<qint64>(target));
        // Index 5 is the dislike of "OTHER", a guid no row has, so no target id is found.
        QCOMPARE(events->at(5).reactedToID, std::optional<qint64>());
        // A limit of 2 caps events as it caps rows.
        QCOMPARE(store->reactionEventsAfter(target, chat, 2).value().size(), 2);

        // Read as rows, every one of them is a tapback, stickers included.
        QVERIFY(store->messagesAfter(target, chat, 100).value().isEmpty());
        auto asRows = store->messagesAfter(target, chat, 100, true);
        QVERIFY(asRows);
        // All ten rows come back, including the kindless removal and the dislike of another
        // message. Index 7 is b's sticker from second 8.
        QCOMPARE(asRows->size(), 10);
        const Message& sticker = asRows->at(7);
        QVERIFY(sticker.isReaction);
        QCOMPARE(sticker.reactionType, std::optional<ReactionType>(ReactionType::sticker()));
        QCOMPARE(sticker.isReactionAdd, std::optional<bool>(true));
        QCOMPARE(sticker.reactedToGUID, std::optional<QString>(QStringLiteral("T")));
        QVERIFY(!sticker.replyToGUID);
        QCOMPARE(asRows->at(9).isReactionAdd, std::optional<bool>(false));
    }

    void linkPreviewRowsAreDeduplicated()
    {
        auto db = makeDatabase(schemaExporter);
        if (!db)
            QSKIP("shared fixtures folder absent: real schema dumps not available");
        const qint64 handle = db->addHandle(QStringLiteral("friend@example.com"));
        const qint64 chat = db->addChat(QStringLiteral("friend@example.com"));
        const QString provider = QStringLiteral("com.apple.messages.URLBalloonProvider");
        auto preview = [&](const QString& url, qint64 second) {
            return db->addMessage(chat, {{QStringLiteral("handle_id"), handle}, {QStringLiteral("text"), url},
                                         {QStringLiteral("balloon_bundle_id"), provider},
                                         {QStringLiteral("date"), messagesTime(base + second)}});
        };
        const QString a = QStringLiteral("https://example.com/a");
        const QString b = QStringLiteral("https://example.com/b");
        const qint64 first = preview(a, 0);
        preview(a, 30);   // duplicate
        const qint64 late = preview(b, 100);
        // Rows at 0 and 30 s share a URL, and one is kept. Rows at 100 and 220 s are 120 s apart,
        // and both are kept. The plain row repeats URL a without a balloon id and is kept.
        const qint64 lateAgain = preview(b, 220); // 120 s later: a new message
        const qint64 plain = db->addMessage(chat, {{QStringLiteral("handle_id"), handle}, {QStringLiteral("text"), a},
                                                   {QStringLiteral("date"), messagesTime(base + 221)}});

        auto store = MessageStore::open(db->path()).value();
        auto rows = store->messagesAfter(0, std::nullopt, 100);
        QVERIFY(rows);
        QList<qint64> ids;
        for (const Message& m : rows.value())
            ids << m.rowID;
        // The duplicate at 30 s is the only row missing from the four ids.
        QCOMPARE(ids, (QList<qint64>{first, late, lateAgain, plain}));

        // A reader that pages with a limit of one still gets past a skipped duplicate.
        auto paging = MessageStore::open(db->path()).value();
        QList<qint64> paged;
        qint64 cursor = 0;
        // Ten passes bound the loop; four rows need five calls, the last returning empty.
        for (int i = 0; i < 10; ++i) {
            auto page = paging->messagesAfter(cursor, std::nullopt, 1);
            QVERIFY(page);
            // Stopping on an empty page means a page that came back empty at the skipped duplicate
            // would end the loop early, and paged would then differ from ids.
            if (page->isEmpty())
                break;
            QCOMPARE(page->size(), 1);
            paged << page->at(0).rowID;
            cursor = page->at(0).rowID;
        }
        QCOMPARE(paged, ids);
    }

    void audioTranscription_data()
    {
        QTest::addColumn<int>("audio");
        QTest::addColumn<QByteArray>("userInfo");
        QTest::addColumn<QString>("bodyFixture"); // attributed-bodies/… or empty
        QTest::addColumn<QString>("text");

        // libplist lists built in the test. Only transcribed holds a non-empty transcription.
        const QByteArray transcribed = binaryPlist({{QStringLiteral("audio-transcription"), QStringLiteral("Call me back")}});
        const QByteArray empty = binaryPlist({{QStringLiteral("audio-transcription"), QString()}});
        const QByteArray other = binaryPlist({{QStringLiteral("pgens"), QStringLiteral("x")}});
        // U+FFFC, the object replacement character, is the row's stored text. It is expected back
        // whenever no transcription is taken.
        const QString placeholder = QStringLiteral("\uFFFC");
        QTest::newRow("from user_info") << 1 << transcribed << QString() << "Call me back";
        QTest::newRow("not an audio message") << 0 << transcribed << QString() << placeholder;
        QTest::newRow("empty transcription") << 1 << empty << QString() << placeholder;
        QTest::newRow("no such entry") << 1 << other << QString() << placeholder;
        QTest::newRow("unreadable list") << 1 << QByteArray("bplist00garbage") << QString() << placeholder;
        QTest::newRow("no user_info") << 1 << QByteArray() << QString() << placeholder;
        // The transcription comes from the body fixture alone. No attachment is written here,
        // because user_info is empty and a body is given.
        QTest::newRow("from the body's attributes") << 1 << QByteArray() << "crabstep_Transcription.bin" << "This is a test";
        // With both sources present, the user_info transcription is expected to win.
        QTest::newRow("user_info before the body") << 1 << transcribed << "crabstep_Transcription.bin" << "Call me back";
        QTest::newRow("body of an ordinary message") << 0 << QByteArray() << "crabstep_Transcription.bin" << placeholder;
    }

    void audioTranscription()
    {
        QFETCH(int, audio);
        QFETCH(QByteArray, userInfo);
        QFETCH(QString, bodyFixture);
        QFETCH(QString, text);
        auto db = makeDatabase(schemaExporter);
        if (!db)
            QSKIP("shared fixtures folder absent: real schema dumps not available");
        QVariantMap values{{QStringLiteral("is_audio_message"), audio}, {QStringLiteral("date"), messagesTime(base)}};
        if (bodyFixture.isEmpty()) {
            values.insert(QStringLiteral("text"), QStringLiteral("\uFFFC"));
        } else {
            const QByteArray body = fixtureBytes(QStringLiteral("attributed-bodies/") + bodyFixture);
            QVERIFY(!body.isEmpty());
            values.insert(QStringLiteral("attributedBody"), body);
        }
        const qint64 row = db->addMessage(0, values);
        // An attachment is written when there is user_info, or when there is no body, so audio
        // rows without a body still have their file. Body-only rows have none.
        if (!userInfo.isEmpty() || bodyFixture.isEmpty())
            db->addAttachment(row, {{QStringLiteral("filename"), QStringLiteral("~/Audio Message.caf")},
                                    {QStringLiteral("user_info"), userInfo.isEmpty() ? QVariant() : QVariant(userInfo)}});
        auto store = MessageStore::open(db->path()).value();
        auto rows = store->messagesAfter(0, std::nullopt, 10);
        QVERIFY(rows);
        QCOMPARE(rows->size(), 1);
        QCOMPARE(rows->at(0).text, text);
    }

    // An older schema with a guid column but no tapback columns; a named group of two; a read
    // without a limit.
    void legacyGuidGroupStyleAndNoLimit()
    {
        auto db = makeDatabase(noOptionalColumns);
        QVERIFY(db);
        // The column is added after the fixture cached its columns, so addMessage's generated guid
        // is dropped on insert and the UPDATE below fills the column instead.
        QVERIFY(db->connection().execute(QStringLiteral("ALTER TABLE message ADD COLUMN guid TEXT")));
        const qint64 alice = db->addHandle(QStringLiteral("+15550001111"));
        const qint64 group = db->addChat(QStringLiteral("chat77"), 43, QStringLiteral("Two of us"));
        db->addParticipant(group, alice);
        const qint64 direct = db->addChat(QStringLiteral("+15550001111"));
        db->addParticipant(direct, alice);
        QList<qint64> rows;
        // Odd i goes to the group, so the last row (i = 149) is the group's newest, which the
        // messages(group, 1) check relies on.
        for (int i = 0; i < 150; ++i)
            rows << db->addMessage(i % 2 ? group : direct, {{QStringLiteral("text"), QStringLiteral("m%1").arg(i)},
                                                            {QStringLiteral("handle_id"), alice},
                                                            {QStringLiteral("date"), messagesTime(base + i)}});
        QVERIFY(db->connection().execute(QStringLiteral("UPDATE message SET guid = 'LEGACY-' || ROWID")));

        auto store = MessageStore::open(db->path()).value();
        QVERIFY(store->schema().hasGUIDColumn);
        QVERIFY(!store->schema().hasReactionColumns);
        // 150 rows, more than the limit of 100 used elsewhere, all come back.
        auto all = store->messagesAfter(0, std::nullopt, 0); // 0: every row
        QVERIFY(all);
        QCOMPARE(all->size(), rows.size());
        QCOMPARE(all->last().rowID, rows.last());
        QCOMPARE(all->first().guid, QStringLiteral("LEGACY-%1").arg(rows.first()));
        auto newest = store->messages(group, 1);
        QVERIFY(newest);
        QCOMPARE(newest->first().guid, QStringLiteral("LEGACY-%1").arg(rows.last()));

        // The style says group, though only one other person is in it.
        const ChatInfo named = store->chatInfo(group).value().value();
        QCOMPARE(named.style, std::optional<qint64>(43));
        QVERIFY(named.isGroup(store->participants(group).value().size()));
        // The direct chat has the default style 45 and one participant, so it is no group.
        QVERIFY(!store->chatInfo(direct).value().value().isGroup(1));
        // Without a style, two or more participants make a group.
        QVERIFY(ChatInfo{}.isGroup(2) && !ChatInfo{}.isGroup(1));
    }

    void propertyListBombIsRefused()
    {
        // Read without limits this list costs about a second and a quarter of a gigabyte (each
        // further level doubles that), and its transcription would be taken as the text.
        const QByteArray bomb = sharedReferenceBomb(20);
        // 20 levels give 2^20 nodes from a 166-byte list.
        QVERIFY(bomb.size() < 200);
        auto db = makeDatabase(schemaExporter);
        if (!db)
            QSKIP("shared fixtures folder absent: real schema dumps not available");
        const qint64 row = db->addMessage(0, {{QStringLiteral("is_audio_message"), 1},
                                              {QStringLiteral("text"), QStringLiteral("\uFFFC")},
                                              {QStringLiteral("date"), messagesTime(base)}});
        db->addAttachment(row, {{QStringLiteral("filename"), QStringLiteral("~/Audio Message.caf")},
                                {QStringLiteral("user_info"), bomb}});
        auto store = MessageStore::open(db->path()).value();

        // Refused with one warning for the row, however often the row is read.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("property list of message %1: .*too large").arg(row)));
        QTest::failOnWarning(QRegularExpression(QStringLiteral("property list")));
        for (int pass = 0; pass < 2; ++pass) {
            auto rows = store->messagesAfter(0, std::nullopt, 10);
            QVERIFY(rows);
            QCOMPARE(rows->size(), 1);
            QCOMPARE(rows->at(0).text, QStringLiteral("\uFFFC"));
        }
    }

    void attachmentFilesAreResolved()
    {
        auto db = makeDatabase(noOptionalColumns);
        QVERIFY(db);
        const QString home = m_home->path();
        // mkpath makes folder.jpg a directory: the name exists but is not a file.
        QVERIFY(QDir(home).mkpath(QStringLiteral("Library/Messages/Attachments/ab/folder.jpg")));
        QFile file(QDir(home).filePath(QStringLiteral("Library/Messages/Attachments/ab/IMG_1.jpg")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("jpeg");
        file.close();
        // Four attachments follow: a real file, a directory, a path with nothing on disk, and a
        // NULL filename.
        const qint64 message = db->addMessage(0, {{QStringLiteral("text"), QString()}});
        for (const QString& name : {QStringLiteral("~/Library/Messages/Attachments/ab/IMG_1.jpg"),
                                    QStringLiteral("~/Library/Messages/Attachments/ab/folder.jpg"),
                                    QStringLiteral("~/Library/Messages/Attachments/ab/gone.jpg"), QString()}) {
            db->addAttachment(message, {{QStringLiteral("filename"), name.isNull() ? QVariant() : QVariant(name)}});
        }
        auto store = MessageStore::open(db->path()).value();
        auto attachments = store->attachments(message);
        QVERIFY(attachments);
        QCOMPARE(attachments->size(), 4);
        QCOMPARE(attachments->at(0).filename, QStringLiteral("~/Library/Messages/Attachments/ab/IMG_1.jpg"));
        // The leading "~" is replaced by the temporary home.
        QCOMPARE(attachments->at(0).originalPath, QDir(home).filePath(QStringLiteral("Library/Messages/Attachments/ab/IMG_1.jpg")));
        QVERIFY(!attachments->at(0).missing);
        QVERIFY(attachments->at(1).missing); // a directory
        QVERIFY(attachments->at(2).missing);
        // A NULL filename has no path to resolve and counts as missing.
        QVERIFY(attachments->at(3).originalPath.isEmpty());
        QVERIFY(attachments->at(3).missing);
    }

    void realMacOS15Database()
    {
        const QString fixtures = velto::test::fixturesDir();
        if (fixtures.isEmpty())
            QSKIP("shared fixtures folder absent: small-macos15.db not available");
        const QString path = QDir(fixtures).filePath(QStringLiteral("databases/small-macos15.db"));
        auto opened = MessageStore::open(path);
        QVERIFY2(opened, qPrintable(opened.ok() ? QString() : opened.error().description()));
        auto store = opened.value();
        const MessageStoreSchema& schema = store->schema();
        QVERIFY(schema.hasAttributedBody && schema.hasReactionColumns && schema.hasThreadOriginatorGUIDColumn
                && schema.hasDestinationCallerID && schema.hasAudioMessageColumn && schema.hasAttachmentUserInfo
                && schema.hasBalloonBundleIDColumn && schema.hasAssociatedMessageEmoji);
        QCOMPARE(store->maxRowID().value(), qint64(452567));

        auto rows = store->messagesAfter(0, std::nullopt, 10, true);
        QVERIFY2(rows, qPrintable(rows.ok() ? QString() : rows.error().description()));
        QCOMPARE(rows->size(), 2);
        const Message& last = rows->at(1);
        QCOMPARE(last.rowID, qint64(452567));
        QCOMPARE(last.guid, QStringLiteral("0355C6E1-D0C8-4212-AA87-DD8AE4FD1203"));
        QCOMPARE(last.text, QStringLiteral("I\u2019m going to try to eat as quick as possible and then come over"));
        QCOMPARE(last.chatID, qint64(0));
        QCOMPARE(last.attachmentsCount, 1);
        // The expected instant is 2001-01-01 in Unix milliseconds plus the row's stored offset in
        // milliseconds.
        QCOMPARE(last.date.toMSecsSinceEpoch(), qint64(978307200000LL + 760569924490LL));
        QVERIFY(!last.isReaction);
        QVERIFY(!rows->at(0).text.isEmpty());

        auto attachments = store->attachments(452567);
        QVERIFY(attachments);
        QCOMPARE(attachments->size(), 1);
        const AttachmentMeta& sticker = attachments->at(0);
        QVERIFY(sticker.isSticker);
        QCOMPARE(sticker.mimeType, QStringLiteral("image/heic"));
        QCOMPARE(sticker.uti, QStringLiteral("public.heic"));
        QVERIFY(sticker.filename.startsWith(QStringLiteral("~/Library/Messages/StickerCache/")));
        // The path resolves under the temporary home, where no sticker cache exists, so the file
        // is missing.
        QVERIFY(sticker.originalPath.startsWith(m_home->path() + QStringLiteral("/Library/Messages/StickerCache/")));
        QVERIFY(sticker.missing);
        QVERIFY(store->listChats(10).value().isEmpty());
        QVERIFY(store->reactions(452567).value().isEmpty());
    }

    void concurrentCallers()
    {
        auto db = makeDatabase(noOptionalColumns);
        QVERIFY(db);
        for (int i = 0; i < 200; ++i)
            db->addMessage(0, {{QStringLiteral("text"), QStringLiteral("m%1").arg(i)}, {QStringLiteral("date"), messagesTime(base + i)}});
        auto store = MessageStore::open(db->path()).value();

        // Blocking calls from many pool threads share the one connection one at a time.
        QList<QFuture<int>> futures;
        // The fresh file holds row ids 1 to 200. Thread t reads 50 rows after t*10; for t up to 7
        // that stays within 200, so each page starts at t*10+1 and is full.
        for (int t = 0; t < 8; ++t) {
            futures << QtConcurrent::run([store, t] {
                // Failures are counted and returned, so the checks happen on the test thread
                // through future.result().
                int bad = 0;
                for (int i = 0; i < 25; ++i) {
                    auto rows = store->messagesAfter(qint64(t) * 10, std::nullopt, 50);
                    if (!rows || rows->size() != 50 || rows->first().rowID != t * 10 + 1)
                        ++bad;
                    if (store->maxRowID().value() != 200)
                        ++bad;
                }
                return bad;
            });
        }
        for (auto& future : futures)
            QCOMPARE(future.result(), 0);

        // The awaitable twins run on the pool and resume on the caller's thread.
        std::optional<Result<QList<Message>, TolkaError>> rows;
        std::optional<Result<qint64, TolkaError>> max;
        QThread* resumedOn = nullptr;
        // QCoro 0.8's then() awaits the task it is called on by reference: keep both alive.
        auto rowsTask = store->messagesAfterAsync(190, std::nullopt, 100);
        auto maxTask = store->maxRowIDAsync();
        auto first = rowsTask.then([&](auto result) {
            resumedOn = QThread::currentThread();
            rows = std::move(result);
        });
        auto second = maxTask.then([&](auto result) { max = std::move(result); });
        // QTRY_VERIFY keeps the event loop turning until both continuations have stored their
        // results, or the timeout passes.
        QTRY_VERIFY(rows.has_value() && max.has_value());
        // The continuation ran on the test thread, not on the pool thread that did the query.
        QCOMPARE(resumedOn, QThread::currentThread());
        QVERIFY(rows->ok());
        QCOMPARE(rows->value().size(), 10);
        QCOMPARE(max->value(), qint64(200));
    }
};

QTEST_GUILESS_MAIN(TestMessageStore)
#include "tst_messagestore.moc"
