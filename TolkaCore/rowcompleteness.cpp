/*
 * Tells, for a range of message rows, which ones are not yet whole: no chat link, attachments
 * announced but not linked, or incoming attachment files not finished or not found. check opens
 * the connection on first use under a mutex. It runs a links query that gives one RowState per
 * row, then a files query that adds missing files to those states.
 */
#include "rowcompleteness.h"

#include "attachmentresolver.h"
#include "schemacolumns.h"

namespace velto {

namespace {
// attachment.transfer_state once the file is in place.
constexpr qint64 transferFinished = 5;
} // namespace

// Empty when there are no gaps. For example, noChat with one missing file "a.jpg" gives "no chat
// link, attachment file a.jpg".
QString RowGaps::describe() const
{
    QStringList parts;
    if (noChat)
        parts << QStringLiteral("no chat link");
    if (attachmentsUnlinked)
        parts << QStringLiteral("attachments not linked");
    for (const QString& file : missingFiles)
        parts << QStringLiteral("attachment file ") + file;
    return parts.join(QStringLiteral(", "));
}

RowCompleteness::RowCompleteness(QString databasePath) : m_path(std::move(databasePath)) {}

// Both tables' columns are read before either error is checked, and the message table's error is
// reported first. The connection is stored only after success, so a failed open is retried on the
// next call.
Result<void, TolkaError> RowCompleteness::ensureOpen()
{
    if (m_connection.isOpen())
        return {};
    auto opened = db::Connection::openReadOnly(m_path, std::chrono::milliseconds(5000));
    if (!opened)
        return fail(TolkaError::database(opened.error()));
    auto message = SchemaColumns::of(*opened, QStringLiteral("message"));
    auto attachment = SchemaColumns::of(*opened, QStringLiteral("attachment"));
    if (!message)
        return fail(message.error());
    if (!attachment)
        return fail(attachment.error());
    m_hasCacheHasAttachments = message->contains(QStringLiteral("cache_has_attachments"));
    m_hasTransferState = attachment->contains(QStringLiteral("transfer_state"));
    m_connection = std::move(opened).value();
    return {};
}

Result<QHash<qint64, RowState>, TolkaError> RowCompleteness::check(qint64 firstRowID, qint64 lastRowID)
{
    // The lock is held across both queries, so calls never share the connection at the same time.
    std::lock_guard lock(m_mutex);
    if (auto opened = ensureOpen(); !opened)
        return fail(opened.error());
    QHash<qint64, RowState> rows;

    // Links first: a row without its chat, or with announced attachments not linked yet.
    const QString links = QStringLiteral(
        "SELECT m.ROWID AS rowid, "
        "(SELECT cmj.chat_id FROM chat_message_join cmj WHERE cmj.message_id = m.ROWID LIMIT 1) AS chat_id, "
        "%1 AS announced, (SELECT COUNT(*) FROM message_attachment_join maj WHERE maj.message_id = m.ROWID) AS linked "
        "FROM message m WHERE m.ROWID BETWEEN ? AND ?")
        .arg(m_hasCacheHasAttachments ? QStringLiteral("m.cache_has_attachments") : QStringLiteral("0"));
    {
        auto statement = m_connection.prepare(links, firstRowID, lastRowID);
        if (!statement)
            return fail(TolkaError::database(statement.error()));
        const int rowID = statement->columnIndex("rowid");
        const int chatID = statement->columnIndex("chat_id");
        const int announced = statement->columnIndex("announced");
        const int linked = statement->columnIndex("linked");
        auto done = statement->forEachRow([&](const db::Statement& current) {
            RowState row;
            row.chatID = current.int64(chatID).value_or(0);
            row.attachments = int(current.int64(linked).value_or(0));
            // This tests for NULL rather than chatID 0, because chatID also uses 0 to mean none.
            row.gaps.noChat = current.isNull(chatID);
            // Without the cache_has_attachments column, announced is always 0, so this gap is
            // never set.
            row.gaps.attachmentsUnlinked = current.boolean(announced) && row.attachments == 0;
            rows.insert(current.int64(rowID).value_or(0), row);
        });
        if (!done)
            return fail(TolkaError::database(done.error()));
    }

    // Files of incoming attachments: the transfer has finished and the file is there.
    const QString files = QStringLiteral(
        "SELECT maj.message_id AS message_id, IFNULL(a.filename, '') AS filename, %1 AS transfer_state "
        "FROM message_attachment_join maj "
        "JOIN attachment a ON a.ROWID = maj.attachment_id "
        "JOIN message m ON m.ROWID = maj.message_id "
        "WHERE maj.message_id BETWEEN ? AND ? AND m.is_from_me = 0")
        .arg(m_hasTransferState ? QStringLiteral("a.transfer_state") : QString::number(transferFinished));
    auto statement = m_connection.prepare(files, firstRowID, lastRowID);
    if (!statement)
        return fail(TolkaError::database(statement.error()));
    const int messageID = statement->columnIndex("message_id");
    const int filenameColumn = statement->columnIndex("filename");
    const int transferState = statement->columnIndex("transfer_state");
    auto done = statement->forEachRow([&](const db::Statement& current) {
        const QString filename = current.text(filenameColumn);
        const bool finished = current.int64(transferState).value_or(0) == transferFinished;
        // A finished transfer whose file resolves adds nothing to the row.
        if (finished && !AttachmentResolver::resolve(filename).missing)
            return;
        // operator[] adds a default entry for an id the links query did not return.
        rows[current.int64(messageID).value_or(0)].gaps.missingFiles
            << (filename.isEmpty() ? QStringLiteral("(no name)") : filename);
    });
    if (!done)
        return fail(TolkaError::database(done.error()));
    return rows;
}

} // namespace velto
