/*
 * Finds edits, unsends and delivered/read changes on rows Messages has already written, by
 * re-reading a window of recent rows on its own read-only connection. The first check runs
 * prepare, which reads the message table's layout and the time from which changes count. Each
 * check builds a query from the columns present and compares each row's change times with those
 * acknowledged for it. It stages the times it found in m_pending, and acknowledge copies them into
 * m_seen so the same change is not reported again. check and acknowledge share this state under
 * one mutex, and acknowledge only acts on rows found by the most recent check.
 */
#include "rowchangetracker.h"

#include "reactiontype.h"

#include "messageedits.h"
#include "messagesdate.h"
#include "schemacolumns.h"
#include "typedstreamparser.h"

#include <QStringList>

#include <algorithm>
#include <chrono>

namespace velto {

namespace {

// Changes are looked for from a little before the newest one met, so a change committed with a
// slightly older time than one already seen is still found.
constexpr std::chrono::nanoseconds lookBack = std::chrono::minutes(5);

// The query reads a missing time as 0, so zero or below means the row has no such time.
std::optional<QDateTime> dateOrNone(qint64 value)
{
    if (value <= 0)
        return std::nullopt;
    return MessagesDate::toDateTime(value);
}

} // namespace

// Prefers the text column and decodes the attributed body only when that text is empty. A readable
// history gives the latest text through latestText, which falls back to the body's text when it
// yields nothing. An unreadable history logs one warning per row, and the body's text is used
// instead.
QString RowChangeTracker::editedText(qint64 rowID, const QString& text, const std::optional<QByteArray>& body,
                                     const std::optional<QByteArray>& summaryInfo)
{
    // Read as the history path reads it: the body's words, then the edit history over them, so
    // a message of several parts reads the same on both paths.
    std::optional<QString> bodyText;
    if (!text.isEmpty())
        bodyText = text;
    else if (body)
        bodyText = TypedStreamParser::parseAttributedBody(*body);
    // With no summary bytes there is no history to apply.
    if (!summaryInfo || summaryInfo->isEmpty())
        return bodyText.value_or(QString());
    const auto history = MessageEdits::readSummaryInfo(*summaryInfo);
    if (!history) {
        if (!m_unreadableHistories.contains(rowID)) {
            m_unreadableHistories.insert(rowID);
            qWarning("Ignoring the edit history of message %lld: %s", rowID,
                     qPrintable(PropertyList::description(history.error())));
        }
        return bodyText.value_or(QString());
    }
    return MessageEdits::latestText(*history, bodyText).value_or(bodyText.value_or(QString()));
}

// A window below 1 becomes 1, so the query still covers the single row upToRowID (ROWID >
// upToRowID - 1).
RowChangeTracker::RowChangeTracker(QString databasePath, qint64 startAfterRowID, int windowRows)
    : m_path(std::move(databasePath))
    , m_windowRows(std::max(1, windowRows))
    , m_startAfterRowID(startAfterRowID)
{
}

// Before the first check has run prepare, all three flags read false.
RowChangeSupport RowChangeTracker::support() const
{
    std::lock_guard lock(m_mutex);
    return m_support;
}

// Runs under check's lock. Any failure returns before the connection is stored, so the next check
// calls prepare again.
Result<void, TolkaError> RowChangeTracker::prepare()
{
    auto opened = db::Connection::openReadOnly(m_path, std::chrono::milliseconds(5000));
    if (!opened)
        return fail(TolkaError::database(opened.error()));
    auto columns = SchemaColumns::of(*opened, QStringLiteral("message"));
    if (!columns)
        return fail(columns.error());
    m_support.edits = columns->contains(QStringLiteral("date_edited"));
    m_support.unsends = columns->contains(QStringLiteral("date_retracted"));
    // Status needs all four columns, because the query reads both flags and both times.
    m_support.status = columns->contains(QStringLiteral("is_delivered")) && columns->contains(QStringLiteral("date_delivered"))
        && columns->contains(QStringLiteral("is_read")) && columns->contains(QStringLiteral("date_read"));
    m_hasBody = columns->contains(QStringLiteral("attributedbody"));
    m_hasSummaryInfo = columns->contains(QStringLiteral("message_summary_info"));
    m_hasReactionColumn = columns->contains(QStringLiteral("associated_message_type"));
    // The window's pages stay cached between checks (SQLite's default cache is about 2 MiB;
    // 10,000 rows of message bodies need more), so a check reads from memory.
    (void)opened->execute(QStringLiteral("PRAGMA cache_size = -16384"));

    // Changes made after the last forwarded row was written are news, also those made while
    // the relay was away.
    m_since = MessagesDate::fromDateTime(QDateTime::currentDateTimeUtc());
    // m_since starts at the current time and drops to the start row's own date when that date is
    // positive. Changes made since that row was written therefore count, even while nothing was
    // running.
    if (m_startAfterRowID > 0) {
        auto statement = opened->prepare(QStringLiteral("SELECT date FROM message WHERE ROWID = ?"), m_startAfterRowID);
        if (!statement)
            return fail(TolkaError::database(statement.error()));
        auto done = statement->forEachRow([this](const db::Statement& row) {
            if (const qint64 written = row.int64("date").value_or(0); written > 0)
                m_since = std::min(m_since, written);
        });
        if (!done)
            return fail(TolkaError::database(done.error()));
    }
    // Starting m_newest at m_since makes the first lookFrom equal m_since, because m_since minus
    // five minutes is lower.
    m_newest = m_since;
    m_connection = std::move(opened).value();
    return {};
}

Result<QList<RowChange>, TolkaError> RowChangeTracker::check(qint64 upToRowID)
{
    std::lock_guard lock(m_mutex);
    if (!m_connection.isOpen()) {
        if (auto prepared = prepare(); !prepared)
            return fail(prepared.error());
    }
    QList<RowChange> changes;
    // With none of the columns present there is nothing to look for, so the query is not run.
    if (!m_support.edits && !m_support.unsends && !m_support.status)
        return changes;

    // Each condition uses ?3 (lookFrom), so one bound value serves every branch of the OR.
    QStringList conditions;
    if (m_support.edits)
        conditions << QStringLiteral("m.date_edited >= ?3");
    if (m_support.unsends)
        conditions << QStringLiteral("m.date_retracted >= ?3");
    if (m_support.status)
        conditions << QStringLiteral("(m.is_from_me = 1 AND (m.date_delivered >= ?3 OR m.date_read >= ?3))");
    // A missing column is selected as the constant 0 under the same alias, so the column lookups
    // and reads below work on every layout. IFNULL turns NULL into 0, which isNews treats as
    // unset. For example, column(false, "date_edited") gives "0 AS date_edited".
    const auto column = [](bool present, const char* name) {
        const QString value = present ? QStringLiteral("IFNULL(m.%1, 0)") : QStringLiteral("0");
        return QString(value + QStringLiteral(" AS %1")).arg(QLatin1String(name));
    };
    // The nine-argument arg fills %1 to %9 in order, so the joined conditions land in %8 and the
    // summary column in %9. The single arg after it fills the one placeholder left, %10.
    const QString sql = QStringLiteral(
        "SELECT m.ROWID AS rowid, IFNULL(m.guid, '') AS guid, m.is_from_me AS is_from_me, %1, %2, %3, %4, %5, %6, "
        "%7 AS body, IFNULL(m.text, '') AS text, "
        "IFNULL((SELECT c.guid FROM chat_message_join cmj JOIN chat c ON c.ROWID = cmj.chat_id "
        "WHERE cmj.message_id = m.ROWID LIMIT 1), '') AS chat_guid, %9 AS summary_info "
        "FROM message m WHERE m.ROWID > ?1 AND m.ROWID <= ?2 AND (%8)%10 ORDER BY m.ROWID")
        .arg(column(m_support.edits, "date_edited"), column(m_support.unsends, "date_retracted"),
             column(m_support.status, "is_delivered"), column(m_support.status, "date_delivered"),
             column(m_support.status, "is_read"), column(m_support.status, "date_read"),
             m_hasBody ? QStringLiteral("m.attributedBody") : QStringLiteral("NULL"),
             conditions.join(QStringLiteral(" OR ")),
             m_hasSummaryInfo ? QStringLiteral("m.message_summary_info") : QStringLiteral("NULL"))
        // Tapbacks are not messages: their receipts and edits mean nothing to the server.
        .arg(ReactionType::sqlAndIsMessage(u"m.associated_message_type", m_hasReactionColumn));
    // The query takes ROWID > low, so it covers exactly windowRows ids. For example, upToRowID
    // 12000 with a window of 10000 reads rows 2001 to 12000.
    const qint64 low = std::max<qint64>(0, upToRowID - m_windowRows);
    // This never looks before m_since. Otherwise it starts five minutes before the newest change
    // already met, so a check does not rescan old dates.
    const qint64 lookFrom = std::max(m_since, m_newest - lookBack.count());
    auto statement = m_connection.prepare(sql, low, upToRowID, lookFrom);
    if (!statement)
        return fail(TolkaError::database(statement.error()));
    const int rowIDColumn = statement->columnIndex("rowid");
    const int guidColumn = statement->columnIndex("guid");
    const int fromMeColumn = statement->columnIndex("is_from_me");
    const int editedColumn = statement->columnIndex("date_edited");
    const int retractedColumn = statement->columnIndex("date_retracted");
    const int isDeliveredColumn = statement->columnIndex("is_delivered");
    const int deliveredColumn = statement->columnIndex("date_delivered");
    const int isReadColumn = statement->columnIndex("is_read");
    const int readColumn = statement->columnIndex("date_read");
    const int bodyColumn = statement->columnIndex("body");
    const int textColumn = statement->columnIndex("text");
    const int chatGuidColumn = statement->columnIndex("chat_guid");
    const int summaryColumn = statement->columnIndex("summary_info");

    // Taking at least m_newest keeps clamp's lower bound at or below its upper bound, which
    // std::clamp requires.
    const qint64 nowNs = std::max(m_newest, MessagesDate::fromDateTime(QDateTime::currentDateTimeUtc()));
    // Clearing here makes acknowledge ignore rows staged by any earlier check.
    m_pending.clear();
    auto done = statement->forEachRow([&](const db::Statement& current) {
        const qint64 rowID = current.int64(rowIDColumn).value_or(0);
        const bool fromMe = current.boolean(fromMeColumn);
        Seen now;
        now.edited = current.int64(editedColumn).value_or(0);
        now.retracted = current.int64(retractedColumn).value_or(0);
        now.delivered = current.int64(deliveredColumn).value_or(0);
        now.read = current.int64(readColumn).value_or(0);
        // A time in the future (another device's clock, imported rows) must not push the next
        // look past changes made now.
        m_newest = std::clamp(std::max({m_newest, now.edited, now.retracted, now.delivered, now.read}), m_newest, nowNs);
        // A row never acknowledged reads as all zeros, so any positive time after m_since counts
        // as news.
        const Seen before = m_seen.value(rowID);
        // The test is "differs", not "is later", so a time that moves either way after
        // acknowledgement is reported again.
        const auto isNews = [this](qint64 current, qint64 acknowledged) {
            return current > 0 && current > m_since && current != acknowledged;
        };

        RowChange change;
        change.rowID = rowID;
        change.guid = current.text(guidColumn);
        change.chatGuid = current.text(chatGuidColumn);
        bool found = false;
        // An unsend takes the place of an edit, and an edit is only reported while the row is not
        // retracted. A status change can be reported as well as either one.
        if (isNews(now.retracted, before.retracted)) {
            change.kind = RowChange::Kind::unsent;
            change.changedAt = MessagesDate::toDateTime(now.retracted);
            changes << change;
            found = true;
        } else if (now.retracted == 0 && isNews(now.edited, before.edited)) {
            change.kind = RowChange::Kind::edited;
            change.changedAt = MessagesDate::toDateTime(now.edited);
            change.text = editedText(rowID, current.text(textColumn), current.blob(bodyColumn), current.blob(summaryColumn));
            changes << change;
            found = true;
        }
        // Status is only reported for messages from this Mac. It starts from a copy of change to
        // keep the row id and guids, then drops the edit text and time.
        if (fromMe && (isNews(now.delivered, before.delivered) || isNews(now.read, before.read))) {
            RowChange status = change;
            status.kind = RowChange::Kind::status;
            status.text.clear();
            status.changedAt = {};
            status.delivered = current.boolean(isDeliveredColumn);
            status.read = current.boolean(isReadColumn);
            status.deliveredAt = dateOrNone(now.delivered);
            status.readAt = dateOrNone(now.read);
            changes << status;
            found = true;
        }
        // All four times are staged together, and acknowledge copies only those that match the
        // kind handed on.
        if (found)
            m_pending.insert(rowID, now);
    });
    if (!done)
        return fail(TolkaError::database(done.error()));
    // Rows that left the window are not looked at again.
    m_seen.removeIf([low](const auto& it) { return it.key() <= low; });
    // The warn-once set is pruned with the same bound, so it stays within the window's size.
    m_unreadableHistories.removeIf([low](qint64 rowID) { return rowID <= low; });
    return changes;
}

// A change whose row is not staged by the last check is ignored.
void RowChangeTracker::acknowledge(const RowChange& change)
{
    std::lock_guard lock(m_mutex);
    const auto pending = m_pending.constFind(change.rowID);
    if (pending == m_pending.cend())
        return;
    // operator[] creates the row's entry on its first acknowledgement.
    Seen& seen = m_seen[change.rowID];
    switch (change.kind) {
    // Acknowledging an unsend also marks the row's edit time as seen.
    case RowChange::Kind::unsent:
        seen.retracted = pending->retracted;
        seen.edited = pending->edited;
        break;
    case RowChange::Kind::edited:
        seen.edited = pending->edited;
        break;
    case RowChange::Kind::status:
        seen.delivered = pending->delivered;
        seen.read = pending->read;
        break;
    }
}

} // namespace velto
