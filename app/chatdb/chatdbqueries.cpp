/*
 * Reads the Messages chat database through a shared read pool: pages of messages with their chats,
 * senders, edits and voice-memo transcriptions, plus counts, attachments, reactions, the chat list
 * and row-id lookups. Each query builds its SQL around the columns probed at open, selecting NULL
 * where one is absent, and runs inside one m_pool->read on one connection. Follow-up lookups for
 * the same result (transcriptions, participants, sticker images) run on that connection in chunks
 * of padded IN lists. Group participants are cached per chat under a mutex, per-row warnings are
 * logged once per row id, and decoding counters are relaxed atomics read back by stats().
 */
#include "chatdbqueries.h"

#include "handleresolver.h"
#include "reactionsummarizer.h"

#include "AttributedStringDecoderLib/attributedstringdecoder.h"
#include "platform/logger.h"
#include "TolkaCore/messageedits.h"
#include "TolkaCore/messagesdate.h"
#include "AttributedStringDecoderLib/propertylist.h"
#include "TolkaCore/reactiontype.h"

#include <QSet>

#include <algorithm>

namespace velto {

namespace {

using DbError = db::Error;

// IN lists are padded to one of a few lengths (the spare places bound to NULL, which matches
// nothing), so a handful of statement texts serve every page and stay in each connection's
// statement cache instead of being compiled for every new count of ids.
constexpr int inListSizes[] = {1, 4, 16, 64, 256};
// Equal to the last entry of inListSizes; forEachChunk slices ids by this, so no chunk ever needs
// more places than the largest padded size.
constexpr int maxInList = 256;

// Returns the smallest listed size that holds count: 5 ids give 16, 1 gives 1 and 0 also gives 1.
// Counts above 256 would get 256, which forEachChunk never asks for since its chunks are capped at
// maxInList.
int paddedSize(qsizetype count)
{
    for (int size : inListSizes) {
        if (count <= size)
            return size;
    }
    return maxInList;
}

// Builds count question marks separated by commas, e.g. 4 gives "?,?,?,?"; two characters per
// place covers the marks and commas.
QString placeholders(int count)
{
    QString marks;
    marks.reserve(qsizetype(count) * 2);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            marks += QLatin1Char(',');
        marks += QLatin1Char('?');
    }
    return marks;
}

// Runs `sqlFor(placeholders)` over the ids in chunks, each chunk's ids bound in the given order,
// then `onRow(columns, row)` for each row, `columns` being the chunk statement's Columns.
template <typename Columns, typename SqlFor, typename OnRow>
Result<void, DbError> forEachChunk(db::Connection& connection, const QList<qint64>& ids, SqlFor&& sqlFor,
                                   OnRow&& onRow)
{
    // Walks the ids 256 at a time: 600 ids give chunks of 256, 256 and 88, the last padded to 256
    // places. An empty list runs no statement and returns success.
    for (qsizetype offset = 0; offset < ids.size(); offset += maxInList) {
        const qsizetype count = std::min<qsizetype>(maxInList, ids.size() - offset);
        const int size = paddedSize(count);
        // The statement text depends only on the padded size, so each query shape produces at most
        // five distinct texts.
        auto statement = connection.prepare(sqlFor(placeholders(size)));
        if (!statement)
            return fail(statement.error());
        db::Statement::Binder bind(*statement);
        // Places beyond count are bound to NULL; an IN list whose only non-matching entries are
        // NULL does not evaluate true, so the padding adds no rows.
        for (int i = 0; i < size; ++i) {
            if (i < count)
                bind << ids.at(offset + i);
            else
                bind << nullptr;
        }
        if (!bind.result())
            return bind.result();
        // Column positions are resolved per chunk, because each chunk may be a different prepared
        // statement.
        const Columns columns(*statement);
        // The first failing chunk stops the walk and its error is returned; rows already handed to
        // onRow stay in whatever the caller collected.
        if (auto done = statement->forEachRow([&](const db::Statement& row) { onRow(columns, row); }); !done)
            return done;
    }
    return {};
}

// Keeps the first occurrence of each id in input order, e.g. 3,1,3,2 gives 3,1,2, so no id is sent
// to the database twice.
QList<qint64> distinct(const QList<qint64>& ids)
{
    QList<qint64> unique;
    QSet<qint64> seen;
    for (qint64 id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            unique << id;
        }
    }
    return unique;
}

// The column under its alias, or NULL under the same alias where the table lacks it.
QString column(bool present, const char* expression, const char* alias)
{
    // For example, present gives "message.guid AS guid" and absent gives "NULL AS guid", so alias
    // lookups succeed either way.
    return (present ? QLatin1String(expression) : QLatin1String("NULL")) + QStringLiteral(" AS ") + QLatin1String(alias);
}

// The chat.style value compared against to set isGroupChat and isGroup; any other value, or a NULL
// style, counts as not a group.
constexpr int groupChatStyle = 43;

// Rows are ordered by message and then attachment row id, so callers that append per message id
// get each message's attachments in attachment row order.
QString attachmentQuery(const QString& marks)
{
    return QStringLiteral("SELECT maj.message_id AS message_id, attachment.filename AS filename,\n"
                          "  attachment.transfer_name AS transfer_name, attachment.mime_type AS mime_type,\n"
                          "  attachment.uti AS uti, attachment.total_bytes AS total_bytes, attachment.is_sticker AS is_sticker\n"
                          "FROM message_attachment_join maj\n"
                          "INNER JOIN attachment ON maj.attachment_id = attachment.ROWID\n"
                          "WHERE maj.message_id IN (")
        + marks + QStringLiteral(")\nORDER BY maj.message_id, attachment.ROWID");
}

// The columns of attachmentQuery, by alias.
struct AttachmentColumns {
    // Resolves each alias to its position once, so read() indexes by number for every row.
    explicit AttachmentColumns(const db::Statement& statement)
        : messageId(statement.columnIndex("message_id"))
        , filename(statement.columnIndex("filename"))
        , transferName(statement.columnIndex("transfer_name"))
        , mimeType(statement.columnIndex("mime_type"))
        , uti(statement.columnIndex("uti"))
        , totalBytes(statement.columnIndex("total_bytes"))
        , isSticker(statement.columnIndex("is_sticker"))
    {
    }

    // One row of attachmentQuery, its message id left out.
    MessageAttachment read(const db::Statement& row) const
    {
        MessageAttachment attachment;
        attachment.filename = row.text(filename);
        attachment.transferName = row.text(transferName);
        // A NULL mime type reads as the generic application/octet-stream.
        attachment.mimeType = row.optionalText(mimeType).value_or(QStringLiteral("application/octet-stream"));
        attachment.uti = row.text(uti);
        // A negative size cannot be a size: read it as unknown, like NULL.
        attachment.totalBytes = quint64(std::max<qint64>(0, row.int64(totalBytes).value_or(0)));
        attachment.isSticker = row.boolean(isSticker);
        return attachment;
    }

    // Column positions within the statement, set once by the constructor and used for every row.
    int messageId;
    int filename;
    int transferName;
    int mimeType;
    int uti;
    int totalBytes;
    int isSticker;
};

// Positions of the message statement's columns, by alias, looked up once per page.
struct MessageColumns {
    // Built once per page after binding. The aliases are those given in messageQuery, including
    // recipient for destination_caller_id and the columns selected as NULL when absent.
    explicit MessageColumns(const db::Statement& statement)
        : rowId(statement.columnIndex("ROWID"))
        , guid(statement.columnIndex("guid"))
        , text(statement.columnIndex("text"))
        , body(statement.columnIndex("attributedBody"))
        , handleId(statement.columnIndex("handle_id"))
        , date(statement.columnIndex("date"))
        , dateRead(statement.columnIndex("date_read"))
        , isFromMe(statement.columnIndex("is_from_me"))
        , service(statement.columnIndex("service"))
        , recipient(statement.columnIndex("recipient"))
        , chatId(statement.columnIndex("chat_id"))
        , chatIdentifier(statement.columnIndex("chat_identifier"))
        , chatGuid(statement.columnIndex("chat_guid"))
        , chatStyle(statement.columnIndex("chat_style"))
        , groupDisplayName(statement.columnIndex("group_display_name"))
        , handleIdentifier(statement.columnIndex("handle_identifier"))
        , isAudio(statement.columnIndex("is_audio_message"))
        , dateEdited(statement.columnIndex("date_edited"))
        , dateRetracted(statement.columnIndex("date_retracted"))
        , summaryInfo(statement.columnIndex("message_summary_info"))
    {
    }

    int rowId;
    int guid;
    int text;
    int body;
    int handleId;
    int date;
    int dateRead;
    int isFromMe;
    int service;
    int recipient;
    int chatId;
    int chatIdentifier;
    int chatGuid;
    int chatStyle;
    int groupDisplayName;
    int handleIdentifier;
    int isAudio;
    int dateEdited;
    int dateRetracted;
    int summaryInfo;
};

// A function-local static, so the logger is created on first use and shared by every warning from
// this file.
const Logger& log()
{
    static const Logger logger("ChatDBReader");
    return logger;
}

} // namespace

// m_exclusion is the SQL fragment from ReactionType, given whether associated_message_type exists.
// It is built once and appended to every message and count query.
ChatDBQueries::ChatDBQueries(std::shared_ptr<db::ReadPool> pool, ChatDBColumns columns)
    : m_pool(std::move(pool))
    , m_columns(columns)
    , m_exclusion(ReactionType::sqlAndIsMessage(u"message.associated_message_type", columns.associatedMessageType))
{
}

// Opens the pool, probes the optional columns on one of its connections, and returns queries built
// on both. Only a failure to open the pool is returned as an error.
Result<std::shared_ptr<ChatDBQueries>, DbError> ChatDBQueries::open(const QString& path)
{
    db::ReadPool::Options options;
    options.label = QStringLiteral("ChatDBReader");
    // A page's reactions are found through six probes per message into the reaction index;
    // with SQLite's default 2 MiB cache most of them miss and go back to the file.
    options.cacheKiB = 8192;
    auto pool = db::ReadPool::open(path, options);
    if (!pool)
        return fail(pool.error());
    auto columns = (*pool)->read([](db::Connection& connection) { return ChatDBColumns::probe(connection); });
    // A file that opens but cannot be read (not a database, say) keeps the full column set: the
    // queries then fail with the database's own error, as they would have anyway.
    const ChatDBColumns probed = columns ? columns.value() : ChatDBColumns{};
    return std::shared_ptr<ChatDBQueries>(new ChatDBQueries(std::move(pool).value(), probed));
}

// Takes the part after the last ';', e.g. "a;-;b" gives "b". A guid without ';' is returned whole,
// and one ending in ';' gives an empty string.
QString ChatDBQueries::chatIdentifierFromGuid(const QString& chatGuid)
{
    const qsizetype separator = chatGuid.lastIndexOf(QLatin1Char(';'));
    return separator >= 0 ? chatGuid.mid(separator + 1) : chatGuid;
}

// Builds the page statement. Its placeholders are bound in this order: start date, end date, the
// chat identifier when oneChat, the start row id when afterRowId, then the limit; messages() must
// bind in the same order.
QString ChatDBQueries::messageQuery(bool oneChat, bool afterRowId) const
{
    // The sender's handle comes with the row (one primary-key lookup in the same statement)
    // rather than from a separate query per row.
    // Each column under the alias MessageColumns looks it up by (the names SQLite gives them anyway).
    QString sql = QStringLiteral("SELECT\n  message.ROWID AS ROWID, ") + column(m_columns.guid, "message.guid", "guid")
        + QStringLiteral(", message.text AS text, ")
        + column(m_columns.attributedBody, "message.attributedBody", "attributedBody")
        + QStringLiteral(",\n  message.handle_id AS handle_id, message.date AS date, message.date_read AS date_read,\n"
                         "  message.is_from_me AS is_from_me, message.service AS service, ")
        + column(m_columns.destinationCallerId, "message.destination_caller_id", "recipient")
        + QStringLiteral(",\n"
                         "  cmj.chat_id AS chat_id, chat.chat_identifier AS chat_identifier, chat.guid as chat_guid,\n"
                         "  chat.style as chat_style, chat.display_name as group_display_name,\n"
                         "  chat.group_id as group_id,\n"
                         "  handle.id as handle_identifier,\n  ")
        + column(m_columns.audioMessage, "message.is_audio_message", "is_audio_message") + QStringLiteral(", ")
        + column(m_columns.dateEdited, "message.date_edited", "date_edited") + QStringLiteral(", ")
        + column(m_columns.dateRetracted, "message.date_retracted", "date_retracted") + QStringLiteral(",\n  ")
        // The summary is only read for edited rows: most rows carry one that says nothing.
        + (m_columns.hasEdits()
               ? QStringLiteral("CASE WHEN message.date_edited > 0 THEN message.message_summary_info END AS message_summary_info")
               : QStringLiteral("NULL AS message_summary_info"))
        + QStringLiteral("\n"
                         "FROM message\n"
                         "LEFT JOIN chat_message_join cmj ON message.ROWID = cmj.message_id\n"
                         "LEFT JOIN chat ON cmj.chat_id = chat.ROWID\n"
                         "LEFT JOIN handle ON handle.ROWID = message.handle_id\n"
                         "WHERE message.date >= ? AND message.date <= ?");
    // Rows with no chat have a NULL chat_identifier from the LEFT JOIN, so they never satisfy this
    // filter.
    if (oneChat)
        sql += QStringLiteral(" AND chat.chat_identifier = ?");
    sql += m_exclusion;
    if (afterRowId)
        sql += QStringLiteral(" AND message.ROWID > ?");
    // Rows come in ascending row id, so a caller continues a range by passing the last row id it
    // received as startRowId; LIMIT then caps the page.
    sql += QStringLiteral(" ORDER BY message.ROWID ASC LIMIT ?");
    return sql;
}

// Empty bodies return nothing without touching the counters. A body that fails to decode, or
// decodes to empty text, counts as a decoder failure; any other body counts as a success.
std::optional<QString> ChatDBQueries::decodeBody(const QByteArray& body)
{
    if (body.isEmpty())
        return std::nullopt;
    // The archive decoder on the raw bytes: the same outcome as its Base64 entry point (the
    // round trip through Base64 is lossless), without four passes and copies per row.
    auto decoded = decodeAttributedString(body);
    if (!decoded || decoded->text.isEmpty()) {
        m_decoderFailed.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    m_decoderSuccess.fetch_add(1, std::memory_order_relaxed);
    return std::move(decoded->text);
}

// Prefers the plain text and decodes the archived body only when the text is empty, then asks
// ReactionSummarizer for the emoji within it. No text and no body gives nullopt, and a decode here
// also counts in the decoder statistics.
std::optional<QString> ChatDBQueries::extractCustomEmoji(const QString& text, const std::optional<QByteArray>& body)
{
    std::optional<QString> source;
    if (!text.isEmpty())
        source = text;
    else if (body)
        source = decodeBody(*body);
    if (!source)
        return std::nullopt;
    return ReactionSummarizer::customEmojiFromText(*source);
}

// Returns a copy taken under the lock. A chat not yet loaded gives an empty list, the same as a
// chat that was loaded with no handles.
QStringList ChatDBQueries::cachedParticipants(qint64 chatId) const
{
    std::lock_guard lock(m_participantsMutex);
    return m_groupParticipantsCache.value(chatId);
}

// Queries handles only for chats not yet cached and then stores every requested chat, so later
// calls for those chats skip the database. The list is taken by value because it is trimmed in
// place. The lock is released during the query, so two concurrent calls may both query the same
// chat, and the later insert replaces the earlier one.
Result<void, DbError> ChatDBQueries::loadParticipants(db::Connection& connection, QList<qint64> chatIds)
{
    {
        std::lock_guard lock(m_participantsMutex);
        chatIds.removeIf([this](qint64 id) { return m_groupParticipantsCache.contains(id); });
    }
    // Deduplicated after the cache filter, so each uncached chat appears once in the IN list.
    chatIds = distinct(chatIds);
    if (chatIds.isEmpty())
        return {};
    struct Columns {
        explicit Columns(const db::Statement& statement)
            : chatId(statement.columnIndex("chat_id"))
            , handle(statement.columnIndex("handle"))
        {
        }
        int chatId;
        int handle;
    };
    QHash<qint64, QStringList> found;
    auto done = forEachChunk<Columns>(
        connection, chatIds,
        [](const QString& marks) -> QString {
            return QStringLiteral("SELECT chat_handle_join.chat_id AS chat_id, handle.id AS handle FROM chat_handle_join\n"
                                  "JOIN handle ON chat_handle_join.handle_id = handle.ROWID\n"
                                  "WHERE chat_handle_join.chat_id IN (")
                + marks + QLatin1Char(')');
        },
        [&found](const Columns& column, const db::Statement& row) {
            // Handles collect per chat in row order; a NULL chat id would file its handle under 0.
            found[row.int64(column.chatId).value_or(0)] << row.text(column.handle);
        });
    if (!done)
        return done;
    std::lock_guard lock(m_participantsMutex);
    for (qint64 id : std::as_const(chatIds))
        m_groupParticipantsCache.insert(id, found.value(id)); // a chat without handles caches an empty list
    return {};
}

// Takes the text column when it holds words and otherwise the decoded body, then lets the edit
// summary replace it with the latest edited text. A summary that fails to parse is warned about
// once per row and the unedited text is kept; a parsed summary that yields no latest text also
// keeps it.
std::optional<QString> ChatDBQueries::messageText(qint64 rowid, std::optional<QString> text,
                                                  const std::optional<QByteArray>& body,
                                                  const std::optional<QByteArray>& summaryInfo)
{
    // Current systems write '' into text and keep the words only in the archived body.
    if (text && !text->isEmpty()) {
        m_textFieldUsed.fetch_add(1, std::memory_order_relaxed);
    } else {
        // An empty string is dropped, so a row whose body is missing or undecodable yields nullopt
        // rather than ''.
        text.reset();
        if (body)
            text = decodeBody(*body);
    }
    if (!summaryInfo || summaryInfo->isEmpty())
        return text;
    auto history = MessageEdits::readSummaryInfo(*summaryInfo);
    if (!history) {
        warnOnce(rowid, QStringLiteral("Ignoring the edit history of message %1: %2")
                            .arg(rowid)
                            .arg(PropertyList::description(history.error())));
        return text;
    }
    if (auto latest = MessageEdits::latestText(*history, text))
        return latest;
    return text;
}

// Overwrites the text only with a non-empty transcription, so a voice memo without one keeps its
// decoded text. The body is searched for the IMAudioTranscription attribute only when the
// attachment gave nothing.
void ChatDBQueries::applyTranscription(std::optional<QString>& text, const QString& fromUserInfo,
                                       const std::optional<QByteArray>& body)
{
    // The attachment's property list first, then (newer systems) the body's attributes.
    std::optional<QString> transcription;
    if (!fromUserInfo.isEmpty())
        transcription = fromUserInfo;
    else if (body && !body->isEmpty())
        transcription = stringAttribute(*body, QStringLiteral("IMAudioTranscription"));
    if (transcription && !transcription->isEmpty())
        text = std::move(transcription);
}

// Maps message row id to the audio-transcription string from the message's first attachment's
// user_info property list. Without the user_info column it returns an empty map without querying.
// Messages whose first attachment has no list, an unreadable list or no string entry are left out,
// so callers' value() lookups give an empty QString for them.
Result<QHash<qint64, QString>, DbError> ChatDBQueries::transcriptions(db::Connection& connection,
                                                                     const QList<qint64>& rowIds)
{
    QHash<qint64, QString> byMessage;
    if (!m_columns.attachmentUserInfo)
        return byMessage;
    struct Columns {
        explicit Columns(const db::Statement& statement)
            : messageId(statement.columnIndex("message_id"))
            , userInfo(statement.columnIndex("user_info"))
        {
        }
        int messageId;
        int userInfo;
    };
    QSet<qint64> seen;
    auto done = forEachChunk<Columns>(
        connection, distinct(rowIds),
        [](const QString& marks) -> QString {
            return QStringLiteral("SELECT maj.message_id AS message_id, attachment.user_info AS user_info\n"
                                  "FROM message_attachment_join maj\n"
                                  "JOIN attachment ON attachment.ROWID = maj.attachment_id\n"
                                  "WHERE maj.message_id IN (")
                + marks + QStringLiteral(")\nORDER BY maj.message_id, attachment.ROWID");
        },
        [&](const Columns& column, const db::Statement& row) {
            const qint64 id = row.int64(column.messageId).value_or(0);
            if (seen.contains(id))
                return; // the first attachment holds the recording
            // Marked before the blob is checked, so when the first attachment has no user_info,
            // later attachments of that message are not tried.
            seen.insert(id);
            const std::optional<QByteArray> userInfo = row.blob(column.userInfo);
            if (!userInfo || userInfo->isEmpty())
                return;
            // A crafted list can expand into billions of nodes: only within the limits.
            const auto parsed = PropertyList::read(*userInfo);
            if (!parsed) {
                warnOnce(id, QStringLiteral("Ignoring the attachment property list of message %1: %2")
                                 .arg(id)
                                 .arg(PropertyList::description(parsed.error())));
                return;
            }
            // Only a string value counts; a missing key or a value of another type is skipped, and
            // a list that is not a dictionary gives an empty map through toMap.
            const QVariant entry = parsed->toMap().value(QStringLiteral("audio-transcription"));
            if (entry.typeId() == QMetaType::QString)
                byMessage.insert(id, entry.toString());
        });
    if (!done)
        return fail(done.error());
    return byMessage;
}

// Records the row id under the lock and logs outside it. A row id already in the set suppresses
// the warning even when the problem differs, since edit histories and attachment lists share this
// set.
void ChatDBQueries::warnOnce(qint64 rowid, const QString& text)
{
    {
        std::lock_guard lock(m_warnedMutex);
        if (m_warnedRows.contains(rowid))
            return;
        m_warnedRows.insert(rowid);
    }
    qCWarning(log().category()).noquote() << text;
}

// Reads one page inside a single pool read: the main statement first, then, on the same
// connection, the transcriptions of its voice memos and the participants of its group chats. Any
// failure along the way returns that error instead of a partial page.
Result<QList<ChatMessage>, DbError> ChatDBQueries::messages(qint64 startDate, qint64 endDate,
                                                            const std::optional<QString>& chatIdentifier, int limit,
                                                            std::optional<qint64> startRowId)
{
    return m_pool->read([&](db::Connection& connection) -> Result<QList<ChatMessage>, DbError> {
        auto statement = connection.prepare(messageQuery(chatIdentifier.has_value(), startRowId.has_value()));
        if (!statement)
            return fail(statement.error());
        db::Statement::Binder bind(*statement);
        bind << startDate << endDate;
        if (chatIdentifier)
            bind << *chatIdentifier;
        if (startRowId)
            bind << *startRowId;
        // The limit is bound as an integer; SQLite treats a negative LIMIT as no upper bound,
        // which is why the reservation below only happens for positive limits.
        bind << qint64(limit);
        if (!bind.result())
            return fail(bind.result().error());
        const MessageColumns col(*statement);

        QList<ChatMessage> page;
        // Capped at 1000 so a huge limit does not allocate ahead of rows that may never come.
        if (limit > 0)
            page.reserve(std::min(limit, 1000));
        QList<qint64> groupChats;
        QList<qint64> audioMessages;
        // One sender usually writes many rows of a page: normalise each handle once.
        QHash<qint64, std::optional<QString>> senders;
        auto done = statement->forEachRow([&](const db::Statement& row) {
            // Every row read counts toward stats(), whatever its content.
            m_totalMessages.fetch_add(1, std::memory_order_relaxed);
            ChatMessage message;
            message.rowid = row.int64(col.rowId).value_or(0);
            message.guid = row.text(col.guid);
            message.attributedBody = row.blob(col.body);
            message.isAudioMessage = row.boolean(col.isAudio);
            // NULL and negative edit and retract dates both read as 0, so greater than 0 is the
            // test for edited or unsent.
            message.dateEdited = std::max<qint64>(0, row.int64(col.dateEdited).value_or(0));
            message.dateRetracted = std::max<qint64>(0, row.int64(col.dateRetracted).value_or(0));
            // The summary blob is only passed for edited rows; messageText may then replace the
            // text with the newest edit.
            message.text = messageText(message.rowid, row.optionalText(col.text), message.attributedBody,
                                       message.dateEdited > 0 ? row.blob(col.summaryInfo) : std::nullopt);
            if (message.isAudioMessage)
                audioMessages << message.rowid;
            message.chatStyle = row.int64(col.chatStyle);
            message.chatId = row.int64(col.chatId);
            // A row without a chat gets false here rather than an empty value, since a missing
            // style fails the test.
            message.isGroupChat = message.chatStyle && *message.chatStyle == groupChatStyle;
            // Chat ids repeat across a page's rows; loadParticipants deduplicates them.
            if (*message.isGroupChat && message.chatId)
                groupChats << *message.chatId;
            message.handleId = row.int64(col.handleId).value_or(0);
            // The first row of each handle id decides its normalized identifier for the rest of
            // the page; a NULL identifier is cached as nullopt as well.
            auto sender = senders.find(message.handleId);
            if (sender == senders.end()) {
                const std::optional<QString> raw = row.optionalText(col.handleIdentifier);
                sender = senders.insert(message.handleId, raw ? HandleResolver::normalize(*raw) : std::nullopt);
            }
            message.chatParticipantId = *sender;
            message.date = row.int64(col.date).value_or(0);
            message.dateRead = row.int64(col.dateRead).value_or(0);
            message.isFromMe = row.boolean(col.isFromMe);
            message.service = row.optionalText(col.service).value_or(QStringLiteral("iMessage"));
            message.recipient = row.optionalText(col.recipient);
            // recipient and destinationCallerId carry the same value, just as groupId repeats
            // chatIdentifier below.
            message.destinationCallerId = message.recipient;
            message.chatIdentifier = row.optionalText(col.chatIdentifier);
            message.chatGuid = row.optionalText(col.chatGuid);
            message.groupDisplayName = row.optionalText(col.groupDisplayName);
            message.groupId = message.chatIdentifier;
            page << std::move(message);
        });
        if (!done)
            return fail(done.error());
        // Transcriptions are applied once the whole page is read, because they need a second
        // statement on this connection; they replace the text only when non-empty.
        if (!audioMessages.isEmpty()) {
            auto found = transcriptions(connection, audioMessages);
            if (!found)
                return fail(found.error());
            for (ChatMessage& message : page) {
                if (message.isAudioMessage)
                    applyTranscription(message.text, found->value(message.rowid), message.attributedBody);
            }
        }
        // A page with no group chat returns here and leaves allParticipants untouched.
        if (groupChats.isEmpty())
            return page;
        // Fills the shared cache for the page's group chats; the loop below then reads each chat's
        // list from it.
        if (auto loaded = loadParticipants(connection, groupChats); !loaded)
            return fail(loaded.error());
        // A local map, so the participants mutex is taken once per chat rather than once per row.
        QHash<qint64, QStringList> participants;
        for (ChatMessage& message : page) {
            if (!*message.isGroupChat || !message.chatId)
                continue;
            auto it = participants.find(*message.chatId);
            if (it == participants.end())
                it = participants.insert(*message.chatId, cachedParticipants(*message.chatId));
            message.allParticipants = *it;
        }
        return page;
    });
}

// Counts messages in the date range that pass the exclusion fragment, joining chat only when a
// chat identifier is given, with the values bound directly through prepare.
Result<qint64, DbError> ChatDBQueries::countMessages(qint64 startDate, qint64 endDate,
                                                     const std::optional<QString>& chatIdentifier)
{
    const QString& exclusion = m_exclusion;
    return m_pool->read([&](db::Connection& connection) -> Result<qint64, DbError> {
        auto statement = chatIdentifier
            ? connection.prepare(
                       QStringLiteral("SELECT COUNT(*) as count FROM message\n"
                                      "LEFT JOIN chat_message_join cmj ON message.ROWID = cmj.message_id\n"
                                      "LEFT JOIN chat ON cmj.chat_id = chat.ROWID\n"
                                      "WHERE message.date >= ? AND message.date <= ? AND chat.chat_identifier = ?")
                           + exclusion,
                       startDate, endDate, *chatIdentifier)
            : connection.prepare(
                       QStringLiteral("SELECT COUNT(*) as count FROM message\n"
                                      "WHERE message.date >= ? AND message.date <= ?")
                           + exclusion,
                       startDate, endDate);
        if (!statement)
            return fail(statement.error());
        qint64 count = 0;
        // COUNT(*) yields one row even when nothing matches, so count is always set from it.
        auto done = statement->forEachRow([&count](const db::Statement& row) { count = row.int64("count").value_or(0); });
        if (!done)
            return fail(done.error());
        return count;
    });
}

// Groups attachments by message row id, each list in attachment row order; messages without
// attachments are absent from the map. Duplicates are removed, and an empty input returns without
// touching the pool.
Result<AttachmentsByMessage, DbError> ChatDBQueries::attachments(const QList<qint64>& messageRowIds)
{
    const QList<qint64> ids = distinct(messageRowIds);
    if (ids.isEmpty())
        return AttachmentsByMessage();
    return m_pool->read([&](db::Connection& connection) -> Result<AttachmentsByMessage, DbError> {
        AttachmentsByMessage byMessage;
        auto done = forEachChunk<AttachmentColumns>(
            connection, ids, attachmentQuery, [&byMessage](const AttachmentColumns& column, const db::Statement& row) {
                byMessage[row.int64(column.messageId).value_or(0)] << column.read(row);
            });
        if (!done)
            return fail(done.error());
        return byMessage;
    });
}

// Finds the tapback rows that point at each message's guid, turns them into records, and lets
// ReactionSummarizer fold each message's records into summaries. Sticker summaries then receive
// the images attached to their standing tapback rows. Returns an empty map when the input is empty
// or the reaction columns are missing.
Result<ReactionsByMessage, DbError> ChatDBQueries::reactions(const QList<qint64>& messageRowIds)
{
    const QList<qint64> ids = distinct(messageRowIds);
    if (ids.isEmpty() || !m_columns.hasReactions())
        return ReactionsByMessage();
    // Built outside the read, so every chunk reuses the same column expressions.
    const QString body = column(m_columns.attributedBody, "r.attributedBody", "attributedBody");
    const QString emoji = column(m_columns.associatedMessageEmoji, "r.associated_message_emoji", "associated_message_emoji");
    return m_pool->read([&](db::Connection& connection) -> Result<ReactionsByMessage, DbError> {
        QHash<qint64, QList<ReactionSummarizer::ReactionRecord>> records;
        QList<qint64> parents; // in result order
        struct Columns {
            explicit Columns(const db::Statement& statement)
                : parent(statement.columnIndex("parent_rowid"))
                , type(statement.columnIndex("associated_message_type"))
                , sender(statement.columnIndex("sender_id"))
                , isFromMe(statement.columnIndex("is_from_me"))
                , text(statement.columnIndex("text"))
                , body(statement.columnIndex("attributedBody"))
                , emoji(statement.columnIndex("associated_message_emoji"))
                , rowid(statement.columnIndex("reaction_rowid"))
            {
            }
            int parent;
            int type;
            int sender;
            int isFromMe;
            int text;
            int body;
            int emoji;
            int rowid;
        };
        auto done = forEachChunk<Columns>(
            connection, ids,
            [&](const QString& marks) -> QString {
                // The association guid may be the bare parent guid or carry one of the five
                // prefixes listed, so each form is matched explicitly; parents with an empty or
                // NULL guid are excluded. Rows are ordered by parent and then reaction date, so
                // each parent's records reach the summarizer oldest first.
                return QStringLiteral("SELECT m.ROWID as parent_rowid, r.associated_message_type AS associated_message_type,\n"
                                      "       h.id as sender_id, r.is_from_me AS is_from_me, r.date AS date,\n"
                                      "       IFNULL(r.text, '') as text, ")
                    + body + QStringLiteral(", ") + emoji
                    + QStringLiteral(", r.ROWID AS reaction_rowid\nFROM message m\n"
                                     "JOIN message r ON (r.associated_message_guid = m.guid\n"
                                     "  OR r.associated_message_guid = 'p:0/' || m.guid\n"
                                     "  OR r.associated_message_guid = 'p:1/' || m.guid\n"
                                     "  OR r.associated_message_guid = 'bp:' || m.guid\n"
                                     "  OR r.associated_message_guid = 'bp:0/' || m.guid\n"
                                     "  OR r.associated_message_guid = 'bp:1/' || m.guid)\n"
                                     "LEFT JOIN handle h ON r.handle_id = h.ROWID\n"
                                     "WHERE m.ROWID IN (")
                    + marks
                    + QStringLiteral(")\n"
                                     "  AND m.guid IS NOT NULL AND m.guid != ''\n"
                                     "  AND ")
                    + ReactionType::sqlIsReaction(u"r.associated_message_type")
                    + QStringLiteral("\nORDER BY m.ROWID, r.date ASC");
            },
            [&](const Columns& column, const db::Statement& row) {
                const qint64 parent = row.int64(column.parent).value_or(0);
                const int type = int(row.int64(column.type).value_or(0));
                // The base code sorts each row into a fixed tapback, a sticker or a custom emoji;
                // any other base drops the row.
                const int base = ReactionType::baseCode(type);
                ReactionSummarizer::ReactionRecord record;
                record.sender = row.text(column.sender);
                record.isFromMe = row.boolean(column.isFromMe);
                record.isAdd = ReactionType::isReactionAdd(type);
                record.rowid = row.int64(column.rowid).value_or(0);
                if (auto fixed = ReactionSummarizer::fixedKind(base)) {
                    record.emoji = fixed->name;
                    record.displayEmoji = fixed->display;
                } else if (base == ReactionCode::sticker) {
                    // The sticker itself is the tapback row's attachment.
                    record.emoji = ReactionType::sticker().name();
                    record.displayEmoji = ReactionType::sticker().emoji();
                } else if (base == ReactionCode::custom) {
                    // Newer systems store the emoji itself; the text is then only a description.
                    QString display = row.text(column.emoji);
                    // Rows without a stored emoji take the emoji found in the text or the decoded
                    // body; a custom row that yields none is dropped.
                    if (display.isEmpty())
                        display = extractCustomEmoji(row.text(column.text), row.blob(column.body)).value_or(QString());
                    if (display.isEmpty())
                        return;
                    record.emoji = QStringLiteral("custom");
                    record.displayEmoji = display;
                } else {
                    return;
                }
                // A parent's first record appends it to parents, preserving query order for the
                // summaries below.
                auto it = records.find(parent);
                if (it == records.end()) {
                    parents << parent;
                    it = records.insert(parent, {});
                }
                *it << record;
            });
        if (!done)
            return fail(done.error());
        ReactionsByMessage byMessage;
        const QString stickerName = ReactionType::sticker().name();
        QHash<qint64, QList<qint64>> stickerRows; // parent → its standing sticker tapbacks
        QList<qint64> allStickerRows;
        // Parents whose records summarize to nothing are left out of the result.
        for (qint64 parent : std::as_const(parents)) {
            QList<ReactionSummary> summaries = ReactionSummarizer::summarize(records.value(parent));
            if (summaries.isEmpty())
                continue;
            // Standing sticker rows are collected only for parents that have a sticker summary;
            // those rows' attachments are the sticker images.
            if (std::any_of(summaries.cbegin(), summaries.cend(),
                            [&](const ReactionSummary& summary) { return summary.emoji == stickerName; })) {
                const QList<qint64> standing = ReactionSummarizer::standingRows(records.value(parent), stickerName);
                stickerRows.insert(parent, standing);
                allStickerRows << standing;
            }
            byMessage.insert(parent, summaries);
        }
        if (allStickerRows.isEmpty())
            return byMessage;
        AttachmentsByMessage images;
        // The images are read with the shared attachment query on the same connection, keyed by
        // tapback row id.
        auto found = forEachChunk<AttachmentColumns>(
            connection, allStickerRows, attachmentQuery, [&images](const AttachmentColumns& column, const db::Statement& row) {
                images[row.int64(column.messageId).value_or(0)] << column.read(row);
            });
        if (!found)
            return fail(found.error());
        for (auto it = stickerRows.cbegin(); it != stickerRows.cend(); ++it) {
            // Each sticker summary of a parent receives the images of all its standing tapback
            // rows, in standingRows order; a row without attachments adds nothing.
            for (ReactionSummary& summary : byMessage[it.key()]) {
                if (summary.emoji != stickerName)
                    continue;
                for (qint64 row : it.value())
                    summary.stickers << images.value(row);
            }
        }
        return byMessage;
    });
}

// Lists every chat that has at least one message, newest first. Each entry carries its newest
// message's text, taken through messageText so archived bodies and edits apply, a voice memo's
// transcription, and the chat's participants. Chats without messages drop out of the inner JOIN.
Result<QList<ChatListEntry>, DbError> ChatDBQueries::chats()
{
    // The newest message of each chat is found by row id first and read whole once, so its
    // words come from the archived body where the text column is empty.
    const QString sql = QStringLiteral(
        "SELECT q.chat_rowid AS chat_rowid, q.chat_identifier AS chat_identifier, q.guid AS guid,\n"
        "       q.display_name AS display_name, q.service_name AS service_name, q.style AS style,\n"
        "       q.last_date AS last_date, lm.ROWID AS last_rowid, lm.text AS text, ")
        + column(m_columns.attributedBody, "lm.attributedBody", "attributedBody") + QStringLiteral(", ")
        + column(m_columns.audioMessage, "lm.is_audio_message", "is_audio_message") + QStringLiteral(", ")
        + (m_columns.hasEdits() ? QStringLiteral("CASE WHEN lm.date_edited > 0 THEN lm.message_summary_info END")
                                : QStringLiteral("NULL"))
        + QStringLiteral(" AS message_summary_info\n"
                         "FROM (SELECT c.ROWID AS chat_rowid, c.chat_identifier, c.guid, c.display_name, c.service_name,\n"
                         "             c.style, MAX(m.date) AS last_date,\n"
                         "             (SELECT m2.ROWID FROM chat_message_join cmj2\n"
                         "              JOIN message m2 ON m2.ROWID = cmj2.message_id\n"
                         "              WHERE cmj2.chat_id = c.ROWID\n"
                         "              ORDER BY m2.date DESC LIMIT 1) AS last_rowid\n"
                         "      FROM chat c\n"
                         "      JOIN chat_message_join cmj ON c.ROWID = cmj.chat_id\n"
                         "      JOIN message m ON m.ROWID = cmj.message_id\n"
                         "      GROUP BY c.ROWID) q\n"
                         "LEFT JOIN message lm ON lm.ROWID = q.last_rowid\n"
                         "ORDER BY q.last_date DESC");
    // All follow-up statements for the list run on this same connection inside one read.
    return m_pool->read([&](db::Connection& connection) -> Result<QList<ChatListEntry>, DbError> {
        auto statement = connection.prepare(sql);
        if (!statement)
            return fail(statement.error());
        QList<ChatListEntry> entries;
        struct Newest {
            qint64 rowid = 0;
            std::optional<QByteArray> body;
        };
        QList<Newest> audio; // newest messages that are voice memos, with their entry's index
        // Runs parallel to audio: audio[i] belongs to entries[audioEntries[i]], the index recorded
        // before the entry is appended.
        QList<qsizetype> audioEntries;
        // Column positions are looked up once, before any row is read.
        const int chatRowId = statement->columnIndex("chat_rowid");
        const int identifier = statement->columnIndex("chat_identifier");
        const int guid = statement->columnIndex("guid");
        const int displayName = statement->columnIndex("display_name");
        const int serviceName = statement->columnIndex("service_name");
        const int style = statement->columnIndex("style");
        const int lastDate = statement->columnIndex("last_date");
        const int lastRowId = statement->columnIndex("last_rowid");
        const int text = statement->columnIndex("text");
        const int attributedBody = statement->columnIndex("attributedBody");
        const int isAudio = statement->columnIndex("is_audio_message");
        const int summaryInfo = statement->columnIndex("message_summary_info");
        auto done = statement->forEachRow([&](const db::Statement& row) {
            ChatListEntry entry;
            entry.chatId = row.int64(chatRowId).value_or(0);
            entry.identifier = row.text(identifier);
            entry.guid = row.text(guid);
            entry.name = row.text(displayName);
            entry.service = row.optionalText(serviceName).value_or(QStringLiteral("iMessage"));
            entry.chatStyle = row.int64(style);
            entry.isGroup = entry.chatStyle && *entry.chatStyle == groupChatStyle;
            // Whole seconds since 2001 as Unix milliseconds; a date before 1970 cannot be shown
            // in the unsigned field and reads as the Unix epoch.
            const qint64 seconds = row.int64(lastDate).value_or(0) / 1000000000LL;
            // For example, a last_date of 5,000,000,000 ns gives 5 s, then 5000 ms plus the epoch
            // offset in milliseconds; the fraction of a second is dropped by the division, and a
            // NULL date yields just the offset.
            entry.lastMessageAt = quint64(std::max<qint64>(0, seconds * 1000 + MessagesDate::appleEpochOffset * 1000));
            const qint64 newest = row.int64(lastRowId).value_or(0);
            const std::optional<QByteArray> body = row.blob(attributedBody);
            // The summary blob arrives only for an edited newest message, because of the CASE in
            // the query; the newest row id is what any warning names.
            entry.lastMessageBody = messageText(newest, row.optionalText(text), body, row.blob(summaryInfo));
            if (row.boolean(isAudio)) {
                audio << Newest{newest, body};
                audioEntries << entries.size();
            }
            entries << entry;
        });
        if (!done)
            return fail(done.error());
        // Done after the row pass, since the lookup needs its own statement on the connection.
        if (!audio.isEmpty()) {
            QList<qint64> rowIds;
            for (const Newest& newest : std::as_const(audio))
                rowIds << newest.rowid;
            auto found = transcriptions(connection, rowIds);
            if (!found)
                return fail(found.error());
            for (qsizetype i = 0; i < audio.size(); ++i)
                applyTranscription(entries[audioEntries.at(i)].lastMessageBody, found->value(audio.at(i).rowid),
                                   audio.at(i).body);
        }
        // Every chat is loaded, not only groups, so one-to-one chats also get a participant list.
        QList<qint64> ids;
        for (const ChatListEntry& entry : std::as_const(entries))
            ids << entry.chatId;
        if (auto loaded = loadParticipants(connection, ids); !loaded)
            return fail(loaded.error());
        // Each list is read back from the cache, taking the lock once per entry.
        for (ChatListEntry& entry : entries)
            entry.participants = cachedParticipants(entry.chatId);
        return entries;
    });
}

// MAX over an empty table is NULL, which reads as 0.
Result<qint64, DbError> ChatDBQueries::latestRowId()
{
    return m_pool->read([](db::Connection& connection) -> Result<qint64, DbError> {
        auto statement = connection.prepare(QStringLiteral("SELECT MAX(message.ROWID) as maxRowId FROM message"));
        if (!statement)
            return fail(statement.error());
        qint64 latest = 0;
        auto done = statement->forEachRow([&latest](const db::Statement& row) { latest = row.int64("maxRowId").value_or(0); });
        if (!done)
            return fail(done.error());
        return latest;
    });
}

// Finds the earliest own message after sinceRowId that carries an attachment with the given
// transfer name and returns its guid. No match, or a guid column selected as NULL because it is
// absent, gives nullopt.
Result<std::optional<QString>, DbError> ChatDBQueries::sentAttachmentGuid(const QString& transferName, qint64 sinceRowId)
{
    const QString guid = column(m_columns.guid, "message.guid", "guid");
    return m_pool->read([&](db::Connection& connection) -> Result<std::optional<QString>, DbError> {
        auto statement = connection.prepare(QStringLiteral("SELECT ") + guid
                                      + QStringLiteral(" FROM message\n"
                                                       "JOIN message_attachment_join maj ON maj.message_id = message.ROWID\n"
                                                       "JOIN attachment ON attachment.ROWID = maj.attachment_id\n"
                                                       "WHERE message.ROWID > ?\n"
                                                       "  AND message.is_from_me = 1\n"
                                                       "  AND attachment.transfer_name = ?\n"
                                                       "ORDER BY message.ROWID ASC LIMIT 1"),
                                  sinceRowId, transferName);
        if (!statement)
            return fail(statement.error());
        std::optional<QString> found;
        auto done = statement->forEachRow([&found](const db::Statement& row) { found = row.optionalText("guid"); });
        if (!done)
            return fail(done.error());
        return found;
    });
}

// Four independent relaxed loads, so while reads are running the values may come from slightly
// different moments and need not add up exactly.
DecoderStats ChatDBQueries::stats() const
{
    DecoderStats stats;
    stats.totalMessages = m_totalMessages.load(std::memory_order_relaxed);
    stats.textFieldUsed = m_textFieldUsed.load(std::memory_order_relaxed);
    stats.decoderSuccess = m_decoderSuccess.load(std::memory_order_relaxed);
    stats.decoderFailed = m_decoderFailed.load(std::memory_order_relaxed);
    return stats;
}

} // namespace velto
