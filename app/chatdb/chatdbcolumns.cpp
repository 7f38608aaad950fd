/*
 * Reports which optional columns the message and attachment tables carry by reading each table's
 * column names through the connection and setting one ChatDBColumns flag per expected name. A
 * failure to read either table's names is returned as that error. An empty message-table name set
 * returns the all-true defaults unchanged. The resulting flags let queries select NULL under the
 * same alias where a column is absent.
 */
#include "chatdbcolumns.h"

#include <QSet>

namespace velto {

Result<ChatDBColumns, db::Error> ChatDBColumns::probe(db::Connection& connection)
{
    auto message = connection.columnNames(QStringLiteral("message"));
    if (!message)
        return fail(message.error());
    auto attachment = connection.columnNames(QStringLiteral("attachment"));
    if (!attachment)
        return fail(attachment.error());
    const QSet<QString>& names = *message;
    ChatDBColumns columns;
    // No message table at all: leave the full set, so queries fail with the database's own error.
    if (names.isEmpty())
        return columns;
    columns.guid = names.contains(QStringLiteral("guid"));
    columns.attributedBody = names.contains(QStringLiteral("attributedbody"));
    columns.destinationCallerId = names.contains(QStringLiteral("destination_caller_id"));
    columns.associatedMessageType = names.contains(QStringLiteral("associated_message_type"));
    columns.associatedMessageGuid = names.contains(QStringLiteral("associated_message_guid"));
    columns.associatedMessageEmoji = names.contains(QStringLiteral("associated_message_emoji"));
    columns.audioMessage = names.contains(QStringLiteral("is_audio_message"));
    columns.dateEdited = names.contains(QStringLiteral("date_edited"));
    columns.dateRetracted = names.contains(QStringLiteral("date_retracted"));
    columns.messageSummaryInfo = names.contains(QStringLiteral("message_summary_info"));
    // Only this flag comes from the attachment table, and it does not get the empty-set exemption:
    // an attachment table with no names reported simply leaves it false.
    columns.attachmentUserInfo = attachment->contains(QStringLiteral("user_info"));
    return columns;
}

} // namespace velto
