/*
 * Builds SQLite databases shaped like the Messages store for tests and writes rows into them.
 * Every builder starts with create, which opens the file, runs schema SQL, and ends with
 * loadColumns. That cache of each table's columns lets insert keep only the columns a table really
 * has. The add helpers fill the common tables and link rows through the join tables. The free
 * functions build raw cell contents: Messages timestamps, archived message bodies, and a binary
 * property list whose shared references multiply when copied.
 */
#include "chatdbfixture.h"

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QtDebug>

namespace velto::test {

namespace {

// Returns an empty string on failure, with error set when it is given, and also for an empty file,
// so callers treat empty as no schema.
QString readFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path + QStringLiteral(": ") + file.errorString();
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

// Holds only the tables and columns the scenarios touch, without the optional columns the header
// lists; withoutOptionalColumns runs it as one script.
const char* const minimalSchema = R"(
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT, handle_id INTEGER DEFAULT 0,
  service TEXT, date INTEGER, date_read INTEGER, is_from_me INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0,
  error INTEGER DEFAULT 0);
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, service TEXT NOT NULL);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
  chat_identifier TEXT, service_name TEXT, display_name TEXT, group_id TEXT);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, handle_id));
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER, UNIQUE(message_id, attachment_id));
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, filename TEXT,
  uti TEXT, mime_type TEXT, transfer_name TEXT, total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0);
)";

} // namespace

ChatDbFixture::ChatDbFixture(QString path, db::Connection connection)
    : m_path(std::move(path))
    , m_connection(std::move(connection))
{
}

std::optional<ChatDbFixture> ChatDbFixture::create(const QString& databasePath, QString* error)
{
    auto connection = db::Connection::openReadWrite(databasePath);
    if (!connection) {
        if (error)
            *error = connection.error().description();
        return std::nullopt;
    }
    // The constructor is private, so every fixture comes from create, and the connection moves
    // into it.
    ChatDbFixture fixture(databasePath, std::move(connection).value());
    // A test database needs no durability; without syncs each insert is not a disk flush.
    (void)fixture.m_connection.execute(QStringLiteral("PRAGMA synchronous = OFF"));
    return fixture;
}

bool ChatDbFixture::run(const QString& sql, QString* error)
{
    auto done = m_connection.execute(sql);
    if (!done && error)
        *error = done.error().description();
    return done.ok();
}

std::optional<ChatDbFixture> ChatDbFixture::ofVariant(const QString& databasePath, const QString& variant,
                                                      QString* error)
{
    // The minimal variant is built from minimalSchema and needs no fixtures folder.
    if (variant == schema::noOptionalColumns)
        return withoutOptionalColumns(databasePath, error);
    const QString fixtures = fixturesDir();
    // Returns without touching error, so a caller that passed an empty string can tell a missing
    // fixtures folder from a failed build.
    if (fixtures.isEmpty())
        return std::nullopt;
    const QString dir = QDir(fixtures).filePath(QStringLiteral("chatdb-schema"));
    // The macOS 14 dump holds only message, chat and handle: the other tables come from a full
    // dump of the same era.
    const QString extra = variant == schema::savquinn ? QDir(dir).filePath(schema::exporter) : QString();
    // For the kch and exporter variants the extra path is empty, so only the named dump runs.
    return fromSchemaFile(databasePath, QDir(dir).filePath(variant), extra, error);
}

std::optional<ChatDbFixture> ChatDbFixture::fromSchemaFile(const QString& databasePath, const QString& schemaPath,
                                                           const QString& extraSchemaPath, QString* error)
{
    const QString schema = readFile(schemaPath, error);
    if (schema.isEmpty())
        return std::nullopt;
    auto fixture = create(databasePath, error);
    if (!fixture || !fixture->run(schema, error))
        return std::nullopt;
    if (!extraSchemaPath.isEmpty()) {
        // Only the missing tables' CREATE TABLE lines of the other dump.
        const QString extra = readFile(extraSchemaPath, error);
        // Matches only a CREATE TABLE that starts and ends on one line with a semicolon.
        // captured(1) is the table name and captured(0) the whole statement.
        static const QRegularExpression createTable(QStringLiteral("^CREATE TABLE (\\w+) .*;$"),
                                                    QRegularExpression::MultilineOption);
        // The cache is filled first, so CREATE lines for tables the first dump already made are
        // skipped rather than run against an existing table.
        fixture->loadColumns();
        auto it = createTable.globalMatch(extra);
        while (it.hasNext()) {
            const auto match = it.next();
            if (fixture->m_columns.contains(match.captured(1)))
                continue;
            if (!fixture->run(match.captured(0), error))
                return std::nullopt;
        }
    }
    // Trigger names are gathered in their own block, so the statement is gone before the DROPs
    // change the schema.
    QStringList triggers;
    {
        auto statement = fixture->m_connection.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'trigger'"));
        while (statement && statement->step().value())
            triggers << statement->text(0);
    }
    for (const QString& trigger : triggers)
        (void)fixture->m_connection.execute(QStringLiteral("DROP TRIGGER \"") + trigger + QLatin1Char('"'));
    // Reloaded after the extra tables and the trigger drops, so insert sees every table.
    fixture->loadColumns();
    return fixture;
}

std::optional<ChatDbFixture> ChatDbFixture::withoutOptionalColumns(const QString& databasePath, QString* error)
{
    auto fixture = create(databasePath, error);
    if (!fixture || !fixture->run(QString::fromUtf8(minimalSchema), error))
        return std::nullopt;
    fixture->loadColumns();
    return fixture;
}

// Rebuilds the table-to-columns cache from sqlite_master. A table whose columns cannot be read
// maps to an empty set, so an insert into it keeps no column and falls back to DEFAULT VALUES.
void ChatDbFixture::loadColumns()
{
    m_columns.clear();
    QStringList tables;
    {
        auto statement = m_connection.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
        while (statement && statement->step().value())
            tables << statement->text(0);
    }
    for (const QString& table : tables) {
        auto columns = m_connection.columnNames(table);
        m_columns[table] = columns ? std::move(columns).value() : QSet<QString>();
    }
}

bool ChatDbFixture::hasColumn(const QString& table, const QString& column) const
{
    // The column is lowercased before the lookup, so "attributedBody" is looked up as
    // "attributedbody". An unknown table gives an empty set and false.
    return m_columns.value(table).contains(column.toLower());
}

qint64 ChatDbFixture::insert(const QString& table, QVariantMap values)
{
    QStringList names;
    QVariantList bound;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // Keys the table lacks are dropped without a word. This lets one scenario be written into
        // every variant.
        if (!hasColumn(table, it.key()))
            continue;
        names << it.key();
        bound << it.value();
    }
    // names and bound were filled in the same pass, so the nth ? placeholder matches the nth
    // value.
    QStringList marks;
    for (qsizetype i = 0; i < names.size(); ++i)
        marks << QStringLiteral("?");
    QString sql = QStringLiteral("INSERT INTO ") + table;
    // When every key was dropped, the row still goes in with the table's defaults.
    if (names.isEmpty())
        sql += QStringLiteral(" DEFAULT VALUES");
    else
        sql += QStringLiteral(" (") + names.join(QLatin1Char(',')) + QStringLiteral(") VALUES (")
            + marks.join(QLatin1Char(',')) + QLatin1Char(')');
    auto statement = m_connection.prepare(sql);
    if (!statement) {
        qWarning() << "prepare failed:" << statement.error().description() << sql;
        return -1;
    }
    for (qsizetype i = 0; i < bound.size(); ++i) {
        const QVariant& value = bound.at(i);
        // SQLite parameter positions start at 1.
        const int position = int(i + 1);
        Result<void, db::Error> done;
        // Each value type has its own bind overload. Anything else, including ints and bools, is
        // bound as a 64-bit integer.
        if (value.isNull())
            done = statement->bind(position, nullptr);
        else if (value.typeId() == QMetaType::QByteArray)
            done = statement->bind(position, value.toByteArray());
        else if (value.typeId() == QMetaType::QString)
            done = statement->bind(position, value.toString());
        else if (value.typeId() == QMetaType::Double)
            done = statement->bind(position, value.toDouble());
        else
            done = statement->bind(position, value.toLongLong());
        if (!done) {
            qWarning() << "bind failed:" << done.error().description();
            return -1;
        }
    }
    auto step = statement->step();
    if (!step) {
        qWarning() << "insert failed:" << step.error().description() << sql;
        return -1;
    }
    // The ROWID of the row this step inserted on the fixture's connection.
    return m_connection.lastInsertRowId();
}

qint64 ChatDbFixture::addHandle(const QString& id, const QString& service)
{
    return insert(QStringLiteral("handle"), {{QStringLiteral("id"), id}, {QStringLiteral("service"), service}});
}

qint64 ChatDbFixture::addChat(const QString& identifier, int style, const QString& displayName)
{
    // Style 43 gives "iMessage;+;" and any other style gives "iMessage;-;". For example,
    // addChat("chat123456", 43) makes "iMessage;+;chat123456".
    const QString guid = QStringLiteral("iMessage;") + (style == 43 ? QStringLiteral("+;") : QStringLiteral("-;")) + identifier;
    QVariantMap values{{QStringLiteral("guid"), guid},
                       {QStringLiteral("chat_identifier"), identifier},
                       {QStringLiteral("style"), style},
                       {QStringLiteral("service_name"), QStringLiteral("iMessage")}};
    // A null display name leaves the column to its default. An empty but non-null name is written.
    if (!displayName.isNull())
        values.insert(QStringLiteral("display_name"), displayName);
    return insert(QStringLiteral("chat"), values);
}

void ChatDbFixture::addParticipant(qint64 chatID, qint64 handleID)
{
    insert(QStringLiteral("chat_handle_join"), {{QStringLiteral("chat_id"), chatID}, {QStringLiteral("handle_id"), handleID}});
}

qint64 ChatDbFixture::addMessage(qint64 chatID, QVariantMap values)
{
    // m_serial is shared with addAttachment, so generated guids never repeat across the two:
    // GUID-1, ATT-2, GUID-3 and so on.
    if (!values.contains(QStringLiteral("guid")))
        values.insert(QStringLiteral("guid"), QStringLiteral("GUID-%1").arg(++m_serial));
    if (!values.contains(QStringLiteral("service")))
        values.insert(QStringLiteral("service"), QStringLiteral("iMessage"));
    const qint64 rowID = insert(QStringLiteral("message"), values);
    // The join row is written only when the message went in and a chat id above 0 was given.
    if (rowID > 0 && chatID > 0)
        insert(QStringLiteral("chat_message_join"), {{QStringLiteral("chat_id"), chatID}, {QStringLiteral("message_id"), rowID}});
    return rowID;
}

qint64 ChatDbFixture::addAttachment(qint64 messageID, QVariantMap values)
{
    const QString guid = QStringLiteral("ATT-%1").arg(++m_serial);
    values.insert(QStringLiteral("guid"), guid);
    // original_guid survives only where the attachment table has that column. The minimal schema
    // lacks it, so there only guid is written.
    values.insert(QStringLiteral("original_guid"), guid);
    const qint64 rowID = insert(QStringLiteral("attachment"), values);
    if (rowID > 0)
        insert(QStringLiteral("message_attachment_join"),
               {{QStringLiteral("message_id"), messageID}, {QStringLiteral("attachment_id"), rowID}});
    return rowID;
}

qint64 messagesTime(qint64 secondsSince2001)
{
    // Nanoseconds: 700000000 s becomes 7×10^17, which fits a qint64 for up to about 9.2×10^9
    // seconds.
    return secondsSince2001 * 1000000000LL;
}

QByteArray archivedBody(const QString& text)
{
    // Header, the NSString content group "+" with its length prefix, the text, the object end,
    // then a little of what follows in real bodies.
    const QByteArray utf8 = text.toUtf8();
    QByteArray body = QByteArray::fromHex("040B73747265616D747970656481E803840140848484124E5341747472696275746564537472696E6700"
                                          "8484084E534F626A656374008592848484084E53537472696E67019484012B");
    // Lengths under 128 take one byte. Longer ones take 0x81 and then the length low byte first,
    // so 300 bytes gives 81 2C 01. Only lengths up to 65535 fit.
    if (utf8.size() < 128) {
        body.append(char(utf8.size()));
    } else {
        body.append(char(0x81));
        body.append(char(utf8.size() & 0xFF));
        body.append(char((utf8.size() >> 8) & 0xFF));
    }
    body.append(utf8);
    body.append(QByteArray::fromHex("8684026949013F92848484"));
    return body;
}

// A binary property list {"audio-transcription": "Call me back", "x": a0} in which a_k is an
// array holding a_(k+1) twice and the last array holds a string twice: a couple of hundred
// bytes that expand into 2^fanOutLevels nodes when shared references are copied.
QByteArray sharedReferenceBomb(int fanOutLevels)
{
    QByteArray out("bplist00");
    QList<int> offsets;
    // Objects are appended in index order, and offsets records where each starts for the offset
    // table.
    auto object = [&](const QByteArray& bytes) {
        offsets << int(out.size());
        out += bytes;
    };
    const int arrays = fanOutLevels;
    // There are four fixed objects (the dictionary, its two keys and the transcription string),
    // then one array per level.
    const int count = 4 + arrays;
    // With zero levels, the "x" key maps to the "x" string itself.
    object(QByteArray::fromHex("D2") + char(1) + char(2) + char(3) + char(fanOutLevels > 0 ? 4 : 2)); // 0: the dictionary
    object(QByteArray::fromHex("5F1013") + "audio-transcription"); // 1
    object(QByteArray::fromHex("51") + "x"); // 2
    object(QByteArray::fromHex("5C") + "Call me back"); // 3
    for (int k = 0; k < arrays; ++k) {
        // Array k refers twice to object 5+k, the next array. The last array refers twice to
        // object 2, the string "x". With three levels: 4→5, 5→6, 6→2.
        const char child = k + 1 < arrays ? char(4 + k + 1) : char(2);
        object(QByteArray::fromHex("A2") + child + child);
    }
    // Offsets are one byte each, so every object must start below 256. Arrays start at byte 50 and
    // take 3 bytes each, which allows up to 69 levels. With 20 levels the table starts at 110 and
    // the list totals 166 bytes.
    const int table = int(out.size());
    for (int offset : std::as_const(offsets))
        out += char(offset);
    QByteArray trailer(6, '\0');
    trailer += char(1); // offset size
    trailer += char(1); // reference size
    auto be64 = [](quint64 v) {
        QByteArray bytes(8, '\0');
        for (int i = 7; i >= 0; --i, v >>= 8)
            bytes[i] = char(v & 0xFF);
        return bytes;
    };
    // The last three fields are the object count, the top object (0, the dictionary) and the
    // table's position, each a big-endian 64-bit number.
    trailer += be64(quint64(count)) + be64(0) + be64(quint64(table));
    return out + trailer;
}


} // namespace velto::test
