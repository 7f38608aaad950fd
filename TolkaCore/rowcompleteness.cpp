#include "rowcompleteness.h"

#include "attachmentresolver.h"
#include "schemacolumns.h"

namespace velto {

namespace {
// attachment.transfer_state once the file is in place.
constexpr qint64 transferFinished = 5;
} // namespace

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
    std::lock_guard lock(m_mutex);
    if (auto opened = ensureOpen(); !opened)
        return fail(opened.error());
    QHash<qint64, RowState> rows;

    // Links first: a row without its chat, or with announced attachments not linked yet.
    const QString links = QStringLiteral(
        "SELECT m.ROWID, (SELECT cmj.chat_id FROM chat_message_join cmj WHERE cmj.message_id = m.ROWID LIMIT 1), %1, "
        "(SELECT COUNT(*) FROM message_attachment_join maj WHERE maj.message_id = m.ROWID) "
        "FROM message m WHERE m.ROWID BETWEEN ? AND ?")
        .arg(m_hasCacheHasAttachments ? QStringLiteral("m.cache_has_attachments") : QStringLiteral("0"));
    {
        auto statement = m_connection.prepare(links);
        if (!statement)
            return fail(TolkaError::database(statement.error()));
        if (auto bound = statement->bindAll(firstRowID, lastRowID); !bound)
            return fail(TolkaError::database(bound.error()));
        while (true) {
            auto step = statement->step();
            if (!step)
                return fail(TolkaError::database(step.error()));
            if (!*step)
                break;
            RowState row;
            row.chatID = statement->int64(1).value_or(0);
            row.attachments = int(statement->int64(3).value_or(0));
            row.gaps.noChat = statement->isNull(1);
            row.gaps.attachmentsUnlinked = statement->boolean(2) && row.attachments == 0;
            rows.insert(statement->int64(0).value_or(0), row);
        }
    }

    // Files of incoming attachments: the transfer has finished and the file is there.
    const QString files = QStringLiteral(
        "SELECT maj.message_id, IFNULL(a.filename, ''), %1 "
        "FROM message_attachment_join maj "
        "JOIN attachment a ON a.ROWID = maj.attachment_id "
        "JOIN message m ON m.ROWID = maj.message_id "
        "WHERE maj.message_id BETWEEN ? AND ? AND m.is_from_me = 0")
        .arg(m_hasTransferState ? QStringLiteral("a.transfer_state") : QString::number(transferFinished));
    auto statement = m_connection.prepare(files);
    if (!statement)
        return fail(TolkaError::database(statement.error()));
    if (auto bound = statement->bindAll(firstRowID, lastRowID); !bound)
        return fail(TolkaError::database(bound.error()));
    while (true) {
        auto step = statement->step();
        if (!step)
            return fail(TolkaError::database(step.error()));
        if (!*step)
            break;
        const QString filename = statement->text(1);
        const bool finished = statement->int64(2).value_or(0) == transferFinished;
        if (finished && !AttachmentResolver::resolve(filename).missing)
            continue;
        rows[statement->int64(0).value_or(0)].gaps.missingFiles
            << (filename.isEmpty() ? QStringLiteral("(no name)") : filename);
    }
    return rows;
}

} // namespace velto
