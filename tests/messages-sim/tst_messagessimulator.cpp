// The simulator library in-process: schema, fill, appends and streaming, checked through a
// separate read-only connection as the relay would see them.

#include "attributedbody.h"
#include "messagessimulator.h"
#include "readonlydb.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QtTest>

#include <plist/plist.h>
#include <sqlite3.h>

using namespace velto::sim;
using velto::test::ReadOnlyDb;

namespace {

// Exercises the Messages simulator end to end: each slot builds a MessagesSimulator under a
// subdirectory of one temporary home, drives init, fill, the add calls or stream, then opens a
// ReadOnlyDb on the resulting chat.db and checks the rows with SQL. bodyText decodes
// attributedBody blobs, transcriptionIn pulls audio transcriptions out of binary plists, and
// contentDigest reduces a whole home, tables and attachment files, to one SHA-256 hex string so
// separate fills can be compared. The simulator must be initialised before fill or any append;
// tests that watch live writes keep their reader open across the appends. Data-driven slots pair a
// _data function that adds rows with a body that QFETCHes them.
QString bodyText(const QVariant &blob)
{
    // Yields the sentinel "<unreadable>" when readText returns no value, so callers can tell a
    // blob that failed to decode from a message whose text is empty.
    return AttributedBody::readText(blob.toByteArray()).value_or(QStringLiteral("<unreadable>"));
}

// Returns the "audio-transcription" string of a binary plist, or an empty string when the data
// doesn't parse, the root isn't a dictionary, or the key is missing or isn't a string; callers
// read empty as "no transcription here".
QString transcriptionIn(const QByteArray &userInfo)
{
    // Starts as nullptr and the parse result code is not checked, so a parse that sets nothing
    // falls through the root check below.
    plist_t root = nullptr;
    plist_from_bin(userInfo.constData(), uint32_t(userInfo.size()), &root);
    QString text;
    if (root && plist_get_node_type(root) == PLIST_DICT) {
        // The if-with-initializer keeps item scoped to this check and also rejects a non-string
        // value under the key.
        if (plist_t item = plist_dict_get_item(root, "audio-transcription");
            item && plist_get_node_type(item) == PLIST_STRING) {
            char *value = nullptr;
            plist_get_string_val(item, &value);
            // The plist string is UTF-8; it is converted before the next line releases it.
            text = QString::fromUtf8(value);
            free(value);
        }
    }
    // Runs on every path, including when the root is not a dictionary.
    plist_free(root);
    return text;
}

// Every table's rows in ROWID order plus every attachment file, as one digest.
QByteArray contentDigest(const QString &home)
{
    // Goes through a read-only connection, so taking the digest cannot change what it measures.
    ReadOnlyDb db(MessagesSimulator::databasePath(home));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QList<QVariantList> tables =
        db.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    for (const QVariantList &table : tables) {
        const QString name = table.first().toString();
        // The table name is hashed before its rows, so the same rows under a different table give
        // a different digest.
        hash.addData(name.toUtf8());
        // ORDER BY 1 sorts by each table's first column, giving a fixed row order on every run
        // whatever order the rows are stored in.
        for (const QVariantList &row : db.rows(QStringLiteral("SELECT * FROM ") + name + QStringLiteral(" ORDER BY 1"))) {
            // A non-null cell adds its bytes plus "|" as a separator; NULL adds "<null>", so it
            // differs from an empty value, which adds only "|".
            for (const QVariant &cell : row)
                hash.addData(cell.isNull() ? QByteArray("<null>") : QByteArray(cell.toByteArray() + '|'));
        }
    }
    QStringList files;
    // Attachment files live outside the database, so a repeatable fill must also reproduce the
    // same files.
    QDirIterator it(home + QStringLiteral("/Library/Messages/Attachments"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    // QDirIterator gives no fixed order, so paths are sorted before hashing.
    files.sort();
    for (const QString &file : std::as_const(files)) {
        QFile f(file);
        // The path is hashed relative to home, so homes at different locations with the same
        // content hash alike; "<home>/Library/Messages/Attachments/ab/x.png" contributes
        // "/Library/Messages/Attachments/ab/x.png" followed by the file's bytes. Files that fail
        // to open are skipped.
        if (f.open(QIODevice::ReadOnly))
            hash.addData(QByteArray(file.mid(home.size()).toUtf8() + f.readAll()));
    }
    return hash.result().toHex();
}

} // namespace

// Qt Test fixture: QTEST_MAIN runs each private slot in declaration order, and each slot builds
// its own simulator against a path under m_home.
class TestMessagesSimulator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initCreatesWalDatabase();
    void replaceLeavesForeignDatabasesAlone_data();
    void replaceLeavesForeignDatabasesAlone();
    void schemaMatchesRealDatabase();
    void legacySchemaLeavesOutOptionalColumns();
    void fillWritesEveryKind();
    void fillWritesRealMedia();
    void fillIsDeterministic();
    void fillRejects_data();
    void fillRejects();
    void appendsAreSeenByReadOnlyReader();
    void appendsWithAttachmentsAndAudio();
    void appendRejects_data();
    void appendRejects();
    void streamCarriesWriteTimes();

private:
    // One temporary home for the whole run; slots add a distinct path component, and data-driven
    // slots usually add the data tag, so databases from different tests never collide.
    velto::test::TemporaryHome m_home;
};

void TestMessagesSimulator::initCreatesWalDatabase()
{
    const QString home = m_home.path() + QStringLiteral("/init");
    MessagesSimulator simulator(home);
    QVERIFY2(simulator.init(), "init");
    // init also creates the attachments directory, not only the database file.
    QVERIFY(QFileInfo(simulator.attachmentsPath()).isDir());
    QCOMPARE(simulator.databasePath(), home + QStringLiteral("/Library/Messages/chat.db"));

    {
        // Scoped so this reader is closed before init is called again below.
        ReadOnlyDb reader(simulator.databasePath());
        QVERIFY2(reader.isOpen(), qPrintable(reader.errorText()));
        // WAL mode is what lets a separate read-only connection see commits while the simulator
        // keeps its own connection open.
        QCOMPARE(reader.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
        QCOMPARE(reader.value(QStringLiteral("SELECT COUNT(*) FROM message")).toLongLong(), 0);
        // Read-only means read-only.
        QVERIFY(reader.rows(QStringLiteral("INSERT INTO handle (id, service) VALUES ('x', 'SMS')")).isEmpty());
        // A refused write shows up only through errorText, which must mention "readonly".
        QVERIFY(reader.errorText().contains(QStringLiteral("readonly")));
    }

    // A second plain init refuses the existing database with DatabaseExists rather than
    // overwriting it.
    auto again = simulator.init();
    QVERIFY(!again);
    QCOMPARE(again.error().kind, SimulatorError::Kind::DatabaseExists);
    // One row is added so the replacing init below has something to throw away.
    QVERIFY(simulator.addIncoming({QStringLiteral("+12025550100"), QStringLiteral("hi")}));
    // With replace set to true, init recreates its own database from scratch; the count of 0 that
    // follows proves the earlier message is gone.
    QVERIFY(simulator.init(SchemaVersion::MacOS15, true));
    ReadOnlyDb reader(simulator.databasePath());
    QCOMPARE(reader.value(QStringLiteral("SELECT COUNT(*) FROM message")).toLongLong(), 0);
}

// Replacing is for the simulator's own databases only; anything else at that path is left alone.
void TestMessagesSimulator::replaceLeavesForeignDatabasesAlone_data()
{
    // An empty sql value means "write a non-SQLite file"; any other value is executed to build a
    // real database.
    QTest::addColumn<QByteArray>("sql");
    QTest::newRow("not a database") << QByteArray();
    // A real SQLite file with a message row and a properties table, but without the simulator's
    // own mark, so it must be treated as foreign.
    QTest::newRow("a database without our mark")
        << QByteArray("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT); "
                      "CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key)); "
                      "INSERT INTO message (text) VALUES ('precious');");
}

void TestMessagesSimulator::replaceLeavesForeignDatabasesAlone()
{
    QFETCH(QByteArray, sql);
    // The data tag in the path gives each row its own home.
    const QString home = m_home.path() + QStringLiteral("/foreign/") + QString::fromLatin1(QTest::currentDataTag());
    MessagesSimulator simulator(home);
    // A pre-existing attachments subdirectory checks that a refused replace leaves the attachments
    // tree alone as well as the database.
    QVERIFY(QDir().mkpath(simulator.attachmentsPath() + QStringLiteral("/aa")));
    if (sql.isEmpty()) {
        QFile file(simulator.databasePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not SQLite");
    } else {
        sqlite3 *db = nullptr;
        // Built through raw sqlite3 so no simulator code touches the foreign file before the test.
        QCOMPARE(sqlite3_open(simulator.databasePath().toUtf8().constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    QFile original(simulator.databasePath());
    QVERIFY(original.open(QIODevice::ReadOnly));
    // Snapshot of the exact bytes, compared after the refused init.
    const QByteArray before = original.readAll();
    original.close();

    // Even with replace requested, a database the simulator did not make must be refused with
    // DatabaseExists.
    auto replaced = simulator.init(SchemaVersion::MacOS15, true);
    QVERIFY(!replaced);
    QCOMPARE(replaced.error().kind, SimulatorError::Kind::DatabaseExists);
    QVERIFY(original.open(QIODevice::ReadOnly));
    // Byte-for-byte equal: the file was not rewritten, truncated or partly overwritten.
    QCOMPARE(original.readAll(), before);
    QVERIFY(QFileInfo(simulator.attachmentsPath() + QStringLiteral("/aa")).isDir());
}

// Our own statement of the schema equals the tables and indexes of a real macOS 15 database.
void TestMessagesSimulator::schemaMatchesRealDatabase()
{
    const QString fixtures = velto::test::fixturesDir();
    // fixturesDir returns empty when the shared fixtures can't be found; the test is then skipped
    // rather than failed.
    if (fixtures.isEmpty())
        QSKIP("shared fixtures not found; set VELTO_SHARED_DIR");
    const QString home = m_home.path() + QStringLiteral("/schema");
    MessagesSimulator simulator(home);
    QVERIFY(simulator.init());
    ReadOnlyDb ours(simulator.databasePath());
    ReadOnlyDb real(QDir(fixtures).filePath(QStringLiteral("databases/small-macos15.db")));
    QVERIFY2(real.isOpen(), qPrintable(real.errorText()));

    // sql IS NOT NULL drops SQLite's automatic indexes, which have no SQL text; ordering by type
    // and name makes the comparison independent of creation order.
    const QString objects = QStringLiteral(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL "
        "ORDER BY type, name");
    const QList<QVariantList> realObjects = real.rows(objects);
    // Guards against a truncated or wrong fixture, where a near-empty list would let the
    // comparison pass trivially.
    QVERIFY(realObjects.size() > 40);
    // The stored CREATE text must match exactly, not only the object names.
    QCOMPARE(ours.rows(objects), realObjects);
    for (const QVariantList &object : realObjects) {
        if (object.at(0).toString() != QLatin1String("table"))
            continue;
        // table_info adds column order, declared types, NOT NULL flags, defaults and primary-key
        // positions for every table.
        const QString info = QStringLiteral("PRAGMA table_info(") + object.at(1).toString() + QStringLiteral(")");
        QCOMPARE(ours.rows(info), real.rows(info));
    }

    // Tables the other real schema dumps name exist too.
    QDir schemas(QDir(fixtures).filePath(QStringLiteral("chatdb-schema")));
    // MultilineOption makes ^ match at each line start, so every line beginning with CREATE TABLE
    // in a dump yields its name; \w+ stops at the first non-word character.
    const QRegularExpression createTable(QStringLiteral("^CREATE TABLE (\\w+)"), QRegularExpression::MultilineOption);
    for (const QString &file : schemas.entryList({QStringLiteral("*.sql")})) {
        QFile sql(schemas.filePath(file));
        QVERIFY(sql.open(QIODevice::ReadOnly));
        auto matches = createTable.globalMatch(QString::fromUtf8(sql.readAll()));
        while (matches.hasNext()) {
            const QString table = matches.next().captured(1);
            // Exactly one sqlite_master entry per named table; the failure message names the dump
            // file and the table.
            QVERIFY2(ours.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = ?"), {table}).toInt() == 1,
                     qPrintable(file + QStringLiteral(": ") + table));
        }
    }
}

void TestMessagesSimulator::legacySchemaLeavesOutOptionalColumns()
{
    const QString home = m_home.path() + QStringLiteral("/legacy");
    MessagesSimulator simulator(home);
    // The schema version is chosen at init, and fill must then write only the columns that schema
    // has.
    QVERIFY(simulator.init(SchemaVersion::Legacy));
    FillOptions options;
    options.messages = 300;
    auto summary = simulator.fill(options);
    // summary.error() is called only when summary holds an error; on success an empty message is
    // passed.
    QVERIFY2(summary, qPrintable(summary ? QString() : summary.error().description()));

    ReadOnlyDb db(simulator.databasePath());
    QSet<QString> columns;
    // Index 1 of each table_info row is the column name.
    for (const QVariantList &row : db.rows(QStringLiteral("PRAGMA table_info(message)")))
        columns.insert(row.at(1).toString());
    // Each column the legacy schema drops from message must be absent.
    for (const QString &optional : ChatDbSchema::legacyDroppedColumns(u"message"))
        QVERIFY2(!columns.contains(optional), qPrintable(optional));
    QVERIFY(columns.contains(QStringLiteral("text")) && columns.contains(QStringLiteral("guid")));
    QCOMPARE(db.value(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('attachment') WHERE name = 'user_info'")).toInt(), 0);

    // Bodies live in the text column; there is nothing to react, reply or preview with.
    QCOMPARE(db.value(QStringLiteral("SELECT COUNT(*) FROM message")).toLongLong(), 300);
    // In the legacy schema every body is written to the text column, and none is left NULL.
    QCOMPARE(db.value(QStringLiteral("SELECT COUNT(*) FROM message WHERE text IS NULL")).toLongLong(), 0);
    // None of the tapbacks, replies, link previews or audio messages are generated for the legacy
    // schema.
    QCOMPARE(summary->tapbackAdds + summary->replies + summary->linkPreviewTexts + summary->audioMessages, 0);
    QVERIFY(summary->imageMessages > 0);
    // The pattern is U+FFFC followed by %: bodies that carry an attachment begin with the object
    // replacement character, one per image or sticker message.
    QCOMPARE(db.value(QStringLiteral("SELECT COUNT(*) FROM message WHERE text LIKE ?"),
                      {QString(QString(QChar(0xFFFC)) + QLatin1Char('%'))}).toLongLong(),
             summary->imageMessages + summary->stickerMessages);
    // Tapbacks are refused outright on the legacy schema with Unsupported, while a plain incoming
    // message below still succeeds.
    auto tapback = simulator.addTapback({QStringLiteral("whatever"), 2000});
    QVERIFY(!tapback);
    QCOMPARE(tapback.error().kind, SimulatorError::Kind::Unsupported);
    auto incoming = simulator.addIncoming({QStringLiteral("old@example.com"), QStringLiteral("plain text")});
    QVERIFY(incoming);
    // Legacy appends also store their body in the text column.
    QCOMPARE(db.value(QStringLiteral("SELECT text FROM message WHERE ROWID = ?"), {incoming->rowId}).toString(),
             QStringLiteral("plain text"));
}

void TestMessagesSimulator::fillWritesEveryKind()
{
    const QString home = m_home.path() + QStringLiteral("/kinds");
    MessagesSimulator simulator(home);
    QVERIFY(simulator.init());
    FillOptions options;
    // A fixed seed makes the counts reproducible; 3000 messages across 25 chats and 40 handles is
    // large enough that the test expects every kind checked below at least once.
    options.seed = 7;
    options.messages = 3000;
    options.chats = 25;
    options.handles = 40;
    auto result = simulator.fill(options);
    QVERIFY2(result, qPrintable(result ? QString() : result.error().description()));
    const FillSummary s = *result;
    // Closed before checking; every query below goes through a separate read-only connection, as
    // an outside reader would.
    simulator.close();

    // Every row is exactly one kind, and each kind is there.
    QCOMPARE(s.messages, 3000);
    // The kinds partition the rows: their counts add up to the total, so no row is counted twice
    // or left out.
    QCOMPARE(s.texts + s.replies + s.imageMessages + s.stickerMessages + s.audioMessages + s.tapbackAdds
                 + s.tapbackRemovals + s.linkPreviewTexts + s.linkPreviewBalloons,
             s.messages);
    QCOMPARE(s.incoming + s.outgoing, s.messages);
    // Every listed category occurs at least once, so each code path of fill is exercised.
    for (const qint64 count : {s.emojiTexts, s.nonBmpTexts, s.otherScriptTexts, s.longTexts, s.hugeTexts, s.emptyTexts,
                               s.replies, s.imageMessages, s.stickerMessages, s.audioTranscriptsInUserInfo,
                               s.audioTranscriptsInBody, s.customTapbacks, s.tapbackRemovals, s.linkPreviewBalloons,
                               s.failedOutgoing, s.smsMessages, s.groupChats, s.oneToOneChats})
        QVERIFY(count > 0);

    ReadOnlyDb db(MessagesSimulator::databasePath(home));
    // Helper returning the first column of the first row as an integer.
    const auto count = [&](const QString &sql, const QVariantList &parameters = {}) {
        return db.value(sql, parameters).toLongLong();
    };
    QCOMPARE(db.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message")), s.messages);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM handle")), 40);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM chat")), 25);
    // Style 43 is counted as a group and 45 as one-to-one, matching the summary's counts.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM chat WHERE style = 43")), s.groupChats);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM chat WHERE style = 45")), s.oneToOneChats);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE is_from_me = 1")), s.outgoing);
    // A failed outgoing row is is_from_me = 1 with a nonzero error.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE error != 0 AND is_from_me = 1")), s.failedOutgoing);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE service = 'SMS'")), s.smsMessages);

    // Chats: group members 2–8, one-to-one exactly one, every chat has messages, ids match.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM chat c WHERE style = 43 AND "
                                  "(SELECT COUNT(*) FROM chat_handle_join j WHERE j.chat_id = c.ROWID) NOT BETWEEN 2 AND 8")),
             0);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM chat c WHERE style = 45 AND "
                                  "(SELECT COUNT(*) FROM chat_handle_join j WHERE j.chat_id = c.ROWID) != 1")),
             0);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM chat c WHERE NOT EXISTS "
                                  "(SELECT 1 FROM chat_message_join j WHERE j.chat_id = c.ROWID)")),
             0);
    // guid must be service_name, then ";+;" for a group or ";-;" otherwise, then chat_identifier;
    // for example "iMessage;-;+447700900123", as the append test sees.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM chat WHERE guid != service_name || CASE style WHEN 43 THEN ';+;' "
                                  "ELSE ';-;' END || chat_identifier")),
             0);
    // A NULL chat_id from the LEFT JOIN means a message that belongs to no chat; there must be
    // none.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message m LEFT JOIN chat_message_join j ON j.message_id = m.ROWID "
                                  "WHERE j.chat_id IS NULL")),
             0);
    // Handles are either "+" and 8 to 15 digits with a nonzero first digit, or a lowercase address
    // with "@".
    const QRegularExpression address(QStringLiteral("^(\\+[1-9][0-9]{7,14}|[a-z.0-9]+@[a-z.]+)$"));
    for (const QVariantList &row : db.rows(QStringLiteral("SELECT id FROM handle")))
        QVERIFY2(address.match(row.first().toString()).hasMatch(), qPrintable(row.first().toString()));
    // Incoming rows name their sender; a group's outgoing rows have none.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE is_from_me = 0 AND handle_id = 0")), 0);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
                                  "JOIN chat c ON c.ROWID = j.chat_id WHERE c.style = 43 AND m.is_from_me = 1 "
                                  "AND m.handle_id != 0")),
             0);
    // An incoming message's sender must be a member of that message's chat.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
                                  "WHERE m.is_from_me = 0 AND m.handle_id NOT IN "
                                  "(SELECT handle_id FROM chat_handle_join WHERE chat_id = j.chat_id)")),
             0);

    // Time runs forward with the row ids, within the span; reads come after the message.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message a JOIN message b ON b.ROWID = a.ROWID + 1 "
                                  "WHERE b.date <= a.date")),
             0);
    // Converts untilUnixMs to nanoseconds since the epoch the date column counts from: subtract
    // the 978307200-second offset, then scale; untilUnixMs = 978307201000 would give until = 1 000
    // 000 000.
    const qint64 until = (options.untilUnixMs / 1000 - 978307200) * 1000000000LL;
    // The earliest message lies within 180 days before until.
    QVERIFY(count(QStringLiteral("SELECT MIN(date) FROM message")) >= until - 180LL * 86400 * 1000000000LL);
    // The latest message lies at most 60 seconds after until.
    QVERIFY(count(QStringLiteral("SELECT MAX(date) FROM message")) <= until + 60LL * 1000000000LL);
    // A date_read of 0 means unread and is exempt; any other read time must not come before the
    // message.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE date_read != 0 AND date_read < date")), 0);

    // Bodies only in attributedBody, readable, in the right sizes.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE text IS NOT NULL OR attributedBody IS NULL")), 0);
    // Recounted from the decoded bodies to cross-check the summary rather than trust it.
    qint64 empty = 0, huge = 0;
    for (const QVariantList &row : db.rows(QStringLiteral("SELECT attributedBody FROM message"))) {
        const QString text = bodyText(row.first());
        QVERIFY(text != QLatin1String("<unreadable>"));
        empty += text.isEmpty();
        // "Huge" is measured in UTF-8 bytes, 65536 or more, not in characters.
        huge += text.toUtf8().size() >= 65536;
    }
    QCOMPARE(empty, s.emptyTexts);
    QCOMPARE(huge, s.hugeTexts);

    // Tapbacks point at a message of the same chat with "p:0/"; custom ones carry their emoji;
    // every removal takes back an earlier add of the same sender.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE associated_message_type BETWEEN 2000 AND 2006")),
             s.tapbackAdds);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE associated_message_type BETWEEN 3000 AND 3006")),
             s.tapbackRemovals);
    // Type 2006 is the custom tapback that carries an emoji.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE associated_message_type = 2006")), s.customTapbacks);
    // Type 2000 and above takes in removals too; each must name, as "p:0/" plus guid, an earlier
    // message of the same chat.
    QCOMPARE(count(QStringLiteral(
                 "SELECT COUNT(*) FROM message r JOIN chat_message_join rj ON rj.message_id = r.ROWID "
                 "WHERE r.associated_message_type >= 2000 AND NOT EXISTS (SELECT 1 FROM message t "
                 "JOIN chat_message_join tj ON tj.message_id = t.ROWID WHERE 'p:0/' || t.guid = r.associated_message_guid "
                 "AND tj.chat_id = rj.chat_id AND t.ROWID < r.ROWID)")),
             0);
    // A removal's type minus 1000 is the add it takes back, e.g. 3006 pairs with 2006; the add
    // must target the same message, come from the same handle and direction, and have a lower
    // ROWID.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message r WHERE r.associated_message_type >= 3000 AND NOT EXISTS "
                                  "(SELECT 1 FROM message a WHERE a.associated_message_type = r.associated_message_type - 1000 "
                                  "AND a.associated_message_guid = r.associated_message_guid AND a.handle_id = r.handle_id "
                                  "AND a.is_from_me = r.is_from_me AND a.ROWID < r.ROWID)")),
             0);
    const QList<QVariantList> custom = db.rows(
        QStringLiteral("SELECT associated_message_emoji, attributedBody FROM message WHERE associated_message_type = 2006"));
    for (const QVariantList &row : custom) {
        QVERIFY(!row.at(0).toString().isEmpty());
        // A custom tapback's body reads "Reacted <emoji> to …" with the row's own emoji.
        QVERIFY2(bodyText(row.at(1)).startsWith(QStringLiteral("Reacted ") + row.at(0).toString() + QStringLiteral(" to ")),
                 qPrintable(bodyText(row.at(1))));
    }
    // The fixed types 2000 to 2005 never carry an emoji.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE associated_message_type BETWEEN 2000 AND 2005 "
                                  "AND associated_message_emoji IS NOT NULL")),
             0);

    // Link previews: two preview rows with the same text, chat and sender.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE balloon_bundle_id = "
                                  "'com.apple.messages.URLBalloonProvider'")),
             s.linkPreviewTexts + s.linkPreviewBalloons);
    // Pairs each balloon row b with the row just before it (ROWID - 1) and requires the same chat,
    // handle, direction, bundle id and byte-identical attributedBody; the pair count must equal
    // the balloon count, so every balloon's text row directly precedes it.
    const QList<QVariantList> previews = db.rows(QStringLiteral(
        "SELECT b.attributedBody, t.attributedBody, t.balloon_bundle_id FROM message b "
        "JOIN message t ON t.ROWID = b.ROWID - 1 JOIN chat_message_join bj ON bj.message_id = b.ROWID "
        "JOIN chat_message_join tj ON tj.message_id = t.ROWID "
        "WHERE b.balloon_bundle_id = 'com.apple.messages.URLBalloonProvider' AND bj.chat_id = tj.chat_id "
        "AND b.handle_id = t.handle_id AND b.is_from_me = t.is_from_me "
        "AND t.balloon_bundle_id = b.balloon_bundle_id AND t.attributedBody = b.attributedBody"));
    QCOMPARE(previews.size(), s.linkPreviewBalloons);
    for (const QVariantList &row : previews) {
        QCOMPARE(bodyText(row.at(0)), bodyText(row.at(1)));
        QVERIFY(bodyText(row.at(0)).contains(QStringLiteral("https://")));
        QCOMPARE(row.at(2).toString(), QStringLiteral("com.apple.messages.URLBalloonProvider"));
    }

    // Replies point at an earlier message of their chat.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE thread_originator_guid IS NOT NULL")), s.replies);
    // Each reply's thread_originator_guid must be the guid of an earlier message in the same chat.
    QCOMPARE(count(QStringLiteral(
                 "SELECT COUNT(*) FROM message r JOIN chat_message_join rj ON rj.message_id = r.ROWID "
                 "WHERE r.thread_originator_guid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM message t JOIN chat_message_join tj "
                 "ON tj.message_id = t.ROWID WHERE t.guid = r.thread_originator_guid AND tj.chat_id = rj.chat_id "
                 "AND t.ROWID < r.ROWID)")),
             0);

    // Attachments: one row and one file each, linked from the body by transfer GUID.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM attachment")), s.attachments);
    // Only image, sticker and audio messages have attachments, one each.
    QCOMPARE(s.attachments, s.imageMessages + s.stickerMessages + s.audioMessages);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM attachment WHERE is_sticker = 1")), s.stickerMessages);
    // cache_has_attachments is set on exactly as many messages as there are attachments.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM message WHERE cache_has_attachments = 1")), s.attachments);
    const QList<QVariantList> attachments = db.rows(QStringLiteral(
        "SELECT a.filename, a.total_bytes, a.guid, m.attributedBody, a.transfer_name, a.mime_type, m.is_audio_message, "
        "a.user_info FROM attachment a JOIN message_attachment_join j ON j.attachment_id = a.ROWID "
        "JOIN message m ON m.ROWID = j.message_id"));
    // The join must yield one row per attachment.
    QCOMPARE(attachments.size(), s.attachments);
    qint64 inUserInfo = 0, inBody = 0;
    for (const QVariantList &row : attachments) {
        const QString filename = row.at(0).toString();
        // Filenames are stored with a "~/" prefix under Library/Messages/Attachments and end in
        // "/" plus the transfer name.
        QVERIFY2(filename.startsWith(QStringLiteral("~/Library/Messages/Attachments/")), qPrintable(filename));
        QVERIFY(filename.endsWith(QLatin1Char('/') + row.at(4).toString()));
        // mid(1) drops only the "~", so "~/Library/…" becomes home + "/Library/…".
        const QFileInfo file(home + filename.mid(1));
        QVERIFY2(file.isFile(), qPrintable(file.filePath()));
        // total_bytes must equal the real file size on disk.
        QCOMPARE(file.size(), row.at(1).toLongLong());
        const QByteArray body = row.at(3).toByteArray();
        // The message body blob must contain the attachment's guid bytes, which is how body and
        // attachment are tied together.
        QVERIFY(body.contains(row.at(2).toString().toUtf8()));
        // The decoded text begins with U+FFFC, the placeholder for the attachment.
        QVERIFY(bodyText(row.at(3)).startsWith(QChar(0xFFFC)));
        const bool audio = row.at(6).toInt() == 1;
        // The mime type is audio/x-caf exactly when the message is flagged as audio.
        QCOMPARE(row.at(5).toString() == QLatin1String("audio/x-caf"), audio);
        // A transcription sits in exactly one place: the attachment's user_info plist, or the body
        // as IMAudioTranscription, never both.
        if (audio && !row.at(7).isNull()) {
            QVERIFY(!transcriptionIn(row.at(7).toByteArray()).isEmpty());
            QVERIFY(!body.contains("IMAudioTranscription"));
            ++inUserInfo;
        } else if (audio) {
            QVERIFY(body.contains("IMAudioTranscription"));
            ++inBody;
        }
    }
    // Both placements occur in the numbers the summary reports.
    QCOMPARE(inUserInfo, s.audioTranscriptsInUserInfo);
    QCOMPARE(inBody, s.audioTranscriptsInBody);
}

void TestMessagesSimulator::fillWritesRealMedia()
{
    const QString home = m_home.path() + QStringLiteral("/media");
    MessagesSimulator simulator(home);
    QVERIFY(simulator.init());
    FillOptions options;
    // 800 messages is the size at which the final check expects all three media types to appear.
    options.messages = 800;
    QVERIFY(simulator.fill(options));
    ReadOnlyDb db(simulator.databasePath());
    QSet<QString> seen;
    for (const QVariantList &row : db.rows(QStringLiteral("SELECT filename, mime_type FROM attachment"))) {
        // mid(1) drops the "~" from the stored "~/…" filename.
        const QString path = home + row.at(0).toString().mid(1);
        const QString mime = row.at(1).toString();
        seen.insert(mime);
        if (mime.startsWith(QLatin1String("image/"))) {
            QImage image;
            // QImage must decode the file, so the images are real PNG or JPEG data, either 16 or 8
            // pixels wide.
            QVERIFY2(image.load(path), qPrintable(path));
            QVERIFY(image.width() == 16 || image.width() == 8);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray caf = file.readAll();
            // The explicit length of 12 is needed because the literal contains NUL bytes, at which
            // a plain const char* constructor would stop; it checks the "caff" header and a "desc"
            // first chunk.
            QVERIFY(caf.startsWith(QByteArray("caff\x00\x01\x00\x00" "desc", 12)));
            // The first occurrence of "data" is taken as the data chunk's tag.
            const qsizetype data = caf.indexOf("data");
            QVERIFY(data > 0);
            // The big-endian 64-bit size after the 4-byte tag must equal everything after that
            // 12-byte chunk header: a tag at offset 100 in a 1000-byte file needs 888, so the data
            // chunk runs to the end of the file.
            QCOMPARE(qFromBigEndian<qint64>(caf.constData() + data + 4), caf.size() - data - 12);
        }
    }
    // Exactly these three types are present, no more and no fewer.
    QCOMPARE(seen, (QSet<QString>{QStringLiteral("image/png"), QStringLiteral("image/jpeg"), QStringLiteral("audio/x-caf")}));
}

void TestMessagesSimulator::fillIsDeterministic()
{
    FillOptions options;
    options.seed = 42;
    options.messages = 600;
    options.chats = 12;
    options.handles = 15;
    // Runs 0 and 1 use seed 42; run 2 switches to seed 43.
    QByteArray digests[3];
    for (int i = 0; i < 3; ++i) {
        // Separate homes work because contentDigest hashes attachment paths relative to home.
        const QString home = m_home.path() + QStringLiteral("/determinism%1").arg(i);
        MessagesSimulator simulator(home);
        QVERIFY(simulator.init());
        FillOptions these = options;
        if (i == 2)
            these.seed = 43;
        QVERIFY(simulator.fill(these));
        // Closed first, so the digest reads the finished state with no simulator connection open.
        simulator.close();
        digests[i] = contentDigest(home);
    }
    // The same seed and options reproduce every row and every attachment byte.
    QCOMPARE(digests[1], digests[0]);
    // A different seed must change the content, so the seed actually drives the generator.
    QVERIFY(digests[2] != digests[0]);
}

void TestMessagesSimulator::fillRejects_data()
{
    // Each row expects InvalidArgument; prefill means a valid fill runs first.
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("chats");
    QTest::addColumn<int>("handles");
    QTest::addColumn<bool>("prefill");
    QTest::newRow("messages without chats") << 10 << 0 << 5 << false;
    QTest::newRow("messages without handles") << 10 << 3 << 0 << false;
    QTest::newRow("more chats than one handle allows") << 10 << 3 << 1 << false;
    QTest::newRow("negative count") << -1 << 3 << 3 << false;
    // A second fill on a database that already has rows is refused even though its options are
    // valid.
    QTest::newRow("database already filled") << 10 << 2 << 2 << true;
}

void TestMessagesSimulator::fillRejects()
{
    QFETCH(int, messages);
    QFETCH(int, chats);
    QFETCH(int, handles);
    QFETCH(bool, prefill);
    const QString home = m_home.path() + QStringLiteral("/rejects/") + QString::fromLatin1(QTest::currentDataTag());
    MessagesSimulator simulator(home);
    QVERIFY(simulator.init());
    FillOptions options;
    options.messages = messages;
    options.chats = chats;
    options.handles = handles;
    // With prefill the same options succeed once; the call below then repeats them.
    if (prefill)
        QVERIFY(simulator.fill(options));
    // The second fill when prefilled, otherwise the only fill, must be rejected.
    auto result = simulator.fill(options);
    QVERIFY(!result);
    QCOMPARE(result.error().kind, SimulatorError::Kind::InvalidArgument);
    // A rejected fill leaves a usable WAL database with its indexes.
    ReadOnlyDb db(simulator.databasePath());
    QCOMPARE(db.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    // More than 25 explicit indexes remain, so a refused fill does not leave a half-built schema.
    QVERIFY(db.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")).toInt()
            > 25);
    // The prefilled row keeps its 10 messages; every other row has none.
    QCOMPARE(db.value(QStringLiteral("SELECT COUNT(*) FROM message")).toInt(), prefill ? messages : 0);
}

// A reader that stays open, as the relay's watcher does, sees each append right after it returns.
void TestMessagesSimulator::appendsAreSeenByReadOnlyReader()
{
    const QString home = m_home.path() + QStringLiteral("/appends");
    MessagesSimulator simulator(home);
    QVERIFY(simulator.init());
    FillOptions options;
    options.messages = 200;
    options.chats = 6;
    options.handles = 8;
    QVERIFY(simulator.fill(options));
    // Opened before any append and kept open across all of them, like a long-lived watcher.
    ReadOnlyDb reader(simulator.databasePath());
    // The last filled ROWID; the first append must land directly after it.
    const qint64 before = reader.value(QStringLiteral("SELECT MAX(ROWID) FROM message")).toLongLong();
    // Style 43 picks a group chat for the group appends below.
    const QString group = reader.value(QStringLiteral("SELECT guid FROM chat WHERE style = 43 LIMIT 1")).toString();
    QVERIFY(!group.isEmpty());

    auto incoming = simulator.addIncoming({QStringLiteral("+447700900123"), QStringLiteral("New person 👋")});
    QVERIFY2(incoming, qPrintable(incoming ? QString() : incoming.error().description()));
    // Appends take the next ROWID with no gap.
    QCOMPARE(incoming->rowId, before + 1);
    // An unknown sender gets a new handle and a one-to-one chat named "iMessage;-;" plus the
    // address.
    QCOMPARE(incoming->chatGuid, QStringLiteral("iMessage;-;+447700900123"));
    // Appends go through the write-ahead log, whose "-wal" file sits next to the database.
    QVERIFY(QFileInfo::exists(simulator.databasePath() + QStringLiteral("-wal")));
    // The reader opened earlier sees the new row without reopening.
    QCOMPARE(reader.value(QStringLiteral("SELECT MAX(ROWID) FROM message")).toLongLong(), incoming->rowId);
    QList<QVariantList> row = reader.rows(
        QStringLiteral("SELECT m.guid, m.is_from_me, h.id, j.chat_id, m.text, m.attributedBody, m.date FROM message m "
                       "JOIN handle h ON h.ROWID = m.handle_id JOIN chat_message_join j ON j.message_id = m.ROWID "
                       "WHERE m.ROWID = ?"),
        {incoming->rowId});
    QCOMPARE(row.size(), 1);
    QCOMPARE(row[0].at(0).toString(), incoming->guid);
    QCOMPARE(row[0].at(1).toInt(), 0);
    QCOMPARE(row[0].at(2).toString(), QStringLiteral("+447700900123"));
    QCOMPARE(row[0].at(3).toLongLong(), incoming->chatId);
    // The text column stays NULL; the body is only in attributedBody.
    QVERIFY(row[0].at(4).isNull());
    QCOMPARE(bodyText(row[0].at(5)), QStringLiteral("New person 👋"));
    // Current time in nanoseconds since the date column's epoch: milliseconds minus 978307200000,
    // times 1 000 000; the stored date must be within 60 seconds of it.
    const qint64 nowNs = (QDateTime::currentMSecsSinceEpoch() - 978307200000LL) * 1000000;
    QVERIFY(qAbs(row[0].at(6).toLongLong() - nowNs) < 60LL * 1000000000);

    // A second message from the same person goes to the same chat.
    auto again = simulator.addIncoming({QStringLiteral("+447700900123"), QStringLiteral("Still me")});
    QVERIFY(again);
    QCOMPARE(again->chatId, incoming->chatId);

    // The third field names an existing chat; the sender is not yet one of its members.
    auto intoGroup = simulator.addIncoming({QStringLiteral("guest@example.com"), QStringLiteral("hi all"), group});
    QVERIFY(intoGroup);
    QCOMPARE(intoGroup->chatGuid, group);
    // Posting into a group adds the sender to that chat's members exactly once.
    QCOMPARE(reader.value(QStringLiteral("SELECT COUNT(*) FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id "
                                         "WHERE j.chat_id = ? AND h.id = 'guest@example.com'"),
                          {intoGroup->chatId})
                 .toInt(),
             1);

    // No address, only a chat guid: an outgoing message to the group.
    auto outgoing = simulator.addOutgoing({QString(), group, QStringLiteral("Hello group")});
    QVERIFY(outgoing);
    row = reader.rows(QStringLiteral("SELECT is_from_me, handle_id, is_sent, destination_caller_id, cache_roomnames "
                                     "FROM message WHERE ROWID = ?"),
                      {outgoing->rowId});
    // Group outgoing rows are from me, have handle_id 0, are marked sent and name a caller id.
    QCOMPARE(row[0].at(0).toInt(), 1);
    QCOMPARE(row[0].at(1).toInt(), 0);
    QCOMPARE(row[0].at(2).toInt(), 1);
    QVERIFY(!row[0].at(3).toString().isEmpty());
    // cache_roomnames is the tail of the group guid unless the group is an SMS chat.
    QVERIFY(group.endsWith(row[0].at(4).toString()) || group.startsWith(QLatin1String("SMS")));

    // An address and no chat reuses the one-to-one chat created by the first incoming message.
    auto direct = simulator.addOutgoing({QStringLiteral("+447700900123"), QString(), QStringLiteral("Reply")});
    QVERIFY(direct);
    QCOMPARE(direct->chatId, incoming->chatId);

    // The target may be given with the "p:0/" prefix, as here, or bare, as below; both are stored
    // prefixed. No sender means the tapback is from me.
    auto love = simulator.addTapback({QStringLiteral("p:0/") + incoming->guid, 2000});
    QVERIFY(love);
    // Fields are target, type, emoji and sender; with a sender the row is incoming.
    auto custom = simulator.addTapback({incoming->guid, 2006, QStringLiteral("🎉"), QStringLiteral("+447700900123")});
    QVERIFY(custom);
    // A removal of type 3006 carries no emoji.
    auto removed = simulator.addTapback({incoming->guid, 3006, QString(), QStringLiteral("+447700900123")});
    QVERIFY(removed);
    const QList<QVariantList> tapbacks = reader.rows(
        QStringLiteral("SELECT associated_message_guid, associated_message_type, associated_message_emoji, is_from_me, "
                       "attributedBody, associated_message_range_length, j.chat_id FROM message m "
                       "JOIN chat_message_join j ON j.message_id = m.ROWID WHERE m.ROWID IN (?, ?, ?) ORDER BY m.ROWID"),
        {love->rowId, custom->rowId, removed->rowId});
    QCOMPARE(tapbacks.size(), 3);
    for (const QVariantList &t : tapbacks) {
        QCOMPARE(t.at(0).toString(), QStringLiteral("p:0/") + incoming->guid);
        // range_length is the target body's length in UTF-16 units: "New person " is 11 plus 2 for
        // the non-BMP 👋, so 13.
        QCOMPARE(t.at(5).toInt(), QStringLiteral("New person 👋").size());
        // Each tapback lands in the chat of the message it targets.
        QCOMPARE(t.at(6).toLongLong(), incoming->chatId);
    }
    QCOMPARE(tapbacks[0].at(1).toInt(), 2000);
    QCOMPARE(tapbacks[0].at(3).toInt(), 1);
    // A 2000 add reads "Loved" followed by the target text in curly quotes.
    QCOMPARE(bodyText(tapbacks[0].at(4)), QStringLiteral("Loved “New person 👋”"));
    QCOMPARE(tapbacks[1].at(2).toString(), QStringLiteral("🎉"));
    QCOMPARE(tapbacks[1].at(3).toInt(), 0);
    QCOMPARE(bodyText(tapbacks[1].at(4)), QStringLiteral("Reacted 🎉 to “New person 👋”"));
    QCOMPARE(tapbacks[2].at(1).toInt(), 3006);
    QVERIFY(tapbacks[2].at(2).isNull());
    // Exactly these three rows were appended, nothing more.
    QCOMPARE(reader.value(QStringLiteral("SELECT MAX(ROWID) FROM message")).toLongLong(), removed->rowId);

    // A sticker put on the message: the image is the tapback row's attachment, marked as a sticker.
    const QString image = m_home.path() + QStringLiteral("/sticker.png");
    {
        // An arbitrary 321-byte file with a .png name; only its size and mime type are checked
        // below.
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(321, 's'));
    }
    // Type 2007 takes the image path as its fifth field.
    auto sticker = simulator.addTapback({incoming->guid, 2007, QString(), QStringLiteral("+447700900123"), image});
    QVERIFY2(sticker, qPrintable(sticker ? QString() : sticker.error().description()));
    QVERIFY(sticker->attachmentRowId > 0);
    // The matching removal, 3007, takes no image.
    auto unstuck = simulator.addTapback({incoming->guid, 3007, QString(), QStringLiteral("+447700900123")});
    QVERIFY(unstuck);
    const QList<QVariantList> stickers = reader.rows(
        QStringLiteral("SELECT m.associated_message_type, m.cache_has_attachments, a.is_sticker, a.total_bytes, a.mime_type "
                       "FROM message m JOIN message_attachment_join maj ON maj.message_id = m.ROWID "
                       "JOIN attachment a ON a.ROWID = maj.attachment_id WHERE m.ROWID IN (?, ?)"),
        {sticker->rowId, unstuck->rowId});
    // Only the sticker row has an attachment; its removal has none.
    QCOMPARE(stickers.size(), 1);
    QCOMPARE(stickers[0].at(0).toInt(), 2007);
    QCOMPARE(stickers[0].at(1).toInt(), 1);
    QCOMPARE(stickers[0].at(2).toInt(), 1);
    QCOMPARE(stickers[0].at(3).toInt(), 321);
    QCOMPARE(stickers[0].at(4).toString(), QStringLiteral("image/png"));
    // mid(2) strips "~/" because home() is joined with its own "/".
    QVERIFY(QFileInfo::exists(simulator.home() + QLatin1Char('/') + sticker->attachmentFilename.mid(2)));
}

void TestMessagesSimulator::appendsWithAttachmentsAndAudio()
{
    const QString home = m_home.path() + QStringLiteral("/attachments");
    MessagesSimulator simulator(home);
    QVERIFY(simulator.init());
    const QString source = m_home.path() + QStringLiteral("/photo.jpg");
    const QString sound = m_home.path() + QStringLiteral("/memo.caf");
    // Both sources get the same 1234 filler bytes; only size and naming are checked.
    for (const QString &path : {source, sound}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1234, 'x'));
    }
    // The fourth field is the attachment source path.
    auto photo = simulator.addIncoming({QStringLiteral("a@example.com"), QStringLiteral("Look"), QString(), source});
    QVERIFY2(photo, qPrintable(photo ? QString() : photo.error().description()));
    QVERIFY(photo->attachmentRowId > 0);
    // Empty text, an audio file, and the sixth field as the transcription.
    auto voice = simulator.addIncoming({QStringLiteral("a@example.com"), QString(), QString(), sound, QString(),
                                        QStringLiteral("Call me back")});
    QVERIFY(voice);
    // Outgoing with the same source file as the incoming photo.
    auto sent = simulator.addOutgoing({QStringLiteral("a@example.com"), QString(), QString(), source});
    QVERIFY(sent);

    ReadOnlyDb reader(simulator.databasePath());
    const QList<QVariantList> rows = reader.rows(QStringLiteral(
        "SELECT a.filename, a.transfer_name, a.mime_type, a.uti, a.total_bytes, a.is_outgoing, a.user_info, "
        "m.is_audio_message, m.attributedBody, a.guid FROM attachment a JOIN message_attachment_join j "
        "ON j.attachment_id = a.ROWID JOIN message m ON m.ROWID = j.message_id ORDER BY m.ROWID"));
    QCOMPARE(rows.size(), 3);
    // The filename reported by the append is the one stored in the row.
    QCOMPARE(rows[0].at(0).toString(), photo->attachmentFilename);
    QCOMPARE(rows[0].at(1).toString(), QStringLiteral("photo.jpg"));
    QCOMPARE(rows[0].at(2).toString(), QStringLiteral("image/jpeg"));
    QCOMPARE(rows[0].at(3).toString(), QStringLiteral("public.jpeg"));
    QCOMPARE(rows[0].at(4).toLongLong(), 1234);
    // The body is U+FFFC followed by the message text.
    QCOMPARE(bodyText(rows[0].at(8)), QString(QChar(0xFFFC)) + QStringLiteral("Look"));
    // The body blob carries the attachment guid.
    QVERIFY(rows[0].at(8).toByteArray().contains(rows[0].at(9).toString().toUtf8()));
    QVERIFY(QFileInfo(home + photo->attachmentFilename.mid(1)).isFile());
    QCOMPARE(rows[1].at(2).toString(), QStringLiteral("audio/x-caf"));
    QCOMPARE(rows[1].at(7).toInt(), 1);
    // An appended voice message keeps its transcription in the attachment's user_info plist.
    QCOMPARE(transcriptionIn(rows[1].at(6).toByteArray()), QStringLiteral("Call me back"));
    // The outgoing attachment is flagged as outgoing.
    QCOMPARE(rows[2].at(5).toInt(), 1);
    // The same source file sent again gets its own stored filename.
    QVERIFY(rows[2].at(0).toString() != rows[0].at(0).toString());
}

void TestMessagesSimulator::appendRejects_data()
{
    // call selects which invalid call appendRejects makes; kind is the expected error kind as an
    // int.
    QTest::addColumn<int>("call");
    QTest::addColumn<int>("kind");
    const int invalid = int(SimulatorError::Kind::InvalidArgument);
    const int notFound = int(SimulatorError::Kind::NotFound);
    QTest::newRow("incoming without sender") << 0 << invalid;
    QTest::newRow("incoming into unknown chat") << 1 << notFound;
    QTest::newRow("incoming with missing file") << 2 << int(SimulatorError::Kind::File);
    QTest::newRow("outgoing with both address and chat") << 3 << invalid;
    QTest::newRow("tapback type out of range") << 4 << invalid;
    QTest::newRow("custom tapback without emoji") << 5 << invalid;
    QTest::newRow("emoji on a fixed tapback") << 6 << invalid;
    QTest::newRow("tapback on unknown message") << 7 << notFound;
    // Call 8 runs against a home that was never initialised.
    QTest::newRow("no database yet") << 8 << int(SimulatorError::Kind::DatabaseMissing);
    QTest::newRow("sticker image on another tapback") << 9 << invalid;
}

void TestMessagesSimulator::appendRejects()
{
    QFETCH(int, call);
    QFETCH(int, kind);
    // All rows share one home except call 8; since every call must fail, the shared database stays
    // empty, which the end of the test checks.
    const QString home = m_home.path() + QStringLiteral("/appendrejects");
    MessagesSimulator simulator(call == 8 ? home + QStringLiteral("/none") : home);
    // init runs only for the first row that finds no database; later rows reuse it.
    if (!QFileInfo::exists(simulator.databasePath()) && call != 8)
        QVERIFY(simulator.init());
    const QString missing = home + QStringLiteral("/missing.png");
    const QString sender = QStringLiteral("+12025550100");
    // Set only when the call fails, so a call that unexpectedly succeeds fails the has_value check
    // below.
    std::optional<SimulatorError> error;
    // Generic lambda because each add call returns a different result type.
    const auto check = [&](const auto &result) {
        if (!result)
            error = result.error();
    };
    switch (call) {
    // A whitespace-only sender counts as no sender.
    case 0: check(simulator.addIncoming({QStringLiteral("  "), QStringLiteral("x")})); break;
    case 1: check(simulator.addIncoming({sender, QStringLiteral("x"), QStringLiteral("iMessage;+;chat0")})); break;
    case 2: check(simulator.addIncoming({sender, QStringLiteral("x"), QString(), missing})); break;
    case 3: check(simulator.addOutgoing({sender, QStringLiteral("iMessage;-;") + sender, QStringLiteral("x")})); break;
    // "G" names no message, yet cases 4, 5, 6 and 9 expect InvalidArgument rather than NotFound,
    // so arguments are checked before the target is looked up; 2008 lies above the sticker type
    // 2007.
    case 4: check(simulator.addTapback({QStringLiteral("G"), 2008})); break;
    case 5: check(simulator.addTapback({QStringLiteral("G"), 2006})); break;
    case 6: check(simulator.addTapback({QStringLiteral("G"), 2001, QStringLiteral("🎉")})); break;
    // An image is accepted only on a 2007 sticker tapback.
    case 9: check(simulator.addTapback({QStringLiteral("G"), 2001, QString(), QString(), QStringLiteral("x.png")})); break;
    case 7: check(simulator.addTapback({QStringLiteral("NO-SUCH-GUID"), 2001})); break;
    // Runs on the "/none" home, which has no database.
    case 8: check(simulator.addIncoming({sender, QStringLiteral("x")})); break;
    }
    QVERIFY(error.has_value());
    QCOMPARE(int(error->kind), kind);
    // Every error carries a readable description.
    QVERIFY(!error->description().isEmpty());
    if (call != 8) {
        // Nothing half-written.
        ReadOnlyDb reader(simulator.databasePath());
        QCOMPARE(reader.value(QStringLiteral("SELECT COUNT(*) FROM message")).toInt(), 0);
        QCOMPARE(reader.value(QStringLiteral("SELECT COUNT(*) FROM chat")).toInt(), 0);
    }
}

void TestMessagesSimulator::streamCarriesWriteTimes()
{
    const QString home = m_home.path() + QStringLiteral("/stream");
    MessagesSimulator simulator(home);
    QVERIFY(simulator.init());
    ReadOnlyDb reader(simulator.databasePath());
    QList<AppendResult> seen;
    StreamOptions options;
    // 50 rows per second for 400 ms gives the 20 rows expected below.
    options.rate = 50;
    options.duration = std::chrono::milliseconds(400);
    options.senders = {QStringLiteral("+12025550100"), QStringLiteral("b@example.com")};
    // onRow is called once per appended row, in order.
    options.onRow = [&](const AppendResult &row) { seen.append(row); };
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    auto summary = simulator.stream(options);
    const qint64 endMs = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(summary);
    QCOMPARE(summary->rows, 20);
    QCOMPARE(seen.size(), 20);
    QCOMPARE(summary->firstRowId, seen.first().rowId);
    QCOMPARE(summary->lastRowId, seen.last().rowId);
    // Allows 30 ms of slack under the 400 ms duration.
    QVERIFY(summary->elapsedMs >= 370);

    const QList<QVariantList> rows = reader.rows(QStringLiteral(
        "SELECT m.attributedBody, h.id FROM message m JOIN handle h ON h.ROWID = m.handle_id ORDER BY m.ROWID"));
    QCOMPARE(rows.size(), 20);
    qint64 previous = 0;
    for (int i = 0; i < rows.size(); ++i) {
        // parseStreamMarker returns the row's sequence number and its write time in milliseconds.
        const auto marker = MessagesSimulator::parseStreamMarker(bodyText(rows[i].at(0)));
        QVERIFY(marker.has_value());
        // Sequence numbers start at 1 and follow ROWID order.
        QCOMPARE(marker->first, i + 1);
        // Each write time falls inside the wall-clock window measured around stream.
        QVERIFY(marker->second >= startMs && marker->second <= endMs);
        // Write times never go backwards.
        QVERIFY(marker->second >= previous);
        previous = marker->second;
        // Senders are used in turn: even rows from the first, odd rows from the second.
        QCOMPARE(rows[i].at(1).toString(), options.senders.at(i % 2));
    }
    // Text without a marker yields no value.
    QVERIFY(!MessagesSimulator::parseStreamMarker(u"no marker").has_value());
    // A rate of 0 is rejected.
    QVERIFY(!simulator.stream({0, std::chrono::seconds(1)}));
}

QTEST_MAIN(TestMessagesSimulator)
#include "tst_messagessimulator.moc"
