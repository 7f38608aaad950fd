/*
 * Reads the Messages database through one read-only connection that a mutex guards. open probes
 * which optional columns exist into a MessageStoreSchema. Each query then selects NULL under the
 * same alias for a missing column, and reads cells by alias through MessageRowColumns, so one
 * decoder (decodeMessageRow, then toMessage, with decodeReaction for reactions) serves both
 * messages and messagesAfter. Message text comes from the text column, else from the attributed
 * body, and an audio message takes its transcription instead. Every blocking query has an Async
 * twin that runs it on the Qt thread pool while holding a shared_ptr to the store.
 * m_urlBalloonDedupe and m_refusedPropertyLists keep state from one call to the next.
 */
#include "messagestore.h"

#include "attachmentresolver.h"
#include "messagesdate.h"
#include "reactionaggregator.h"
#include "typedstreamparser.h"

#include "AttributedStringDecoderLib/attributedstringdecoder.h"
#include "platform/platform.h"

#include <QCoroFuture>
#include <QDir>
#include <QSet>
#include <QtConcurrent>

#include "AttributedStringDecoderLib/propertylist.h"

namespace velto {

namespace {

// Rows with this balloon bundle id are the only ones that messagesAfter passes to
// m_urlBalloonDedupe.
const QString urlBalloonProvider = QStringLiteral("com.apple.messages.URLBalloonProvider");

TolkaError dbFailure(const db::Error& error)
{
    return TolkaError::database(error);
}

// The parameters of a query for the rows after a row id: that id, the chat when there is one,
// and the limit, in that order.
Result<void, db::Error> bindPage(db::Statement& statement, qint64 afterRowID, std::optional<qint64> chatID, int limit)
{
    // messagesAfter and reactionEventsAfter both append "AND cmj.chat_id = ?" only when chatID is
    // set, so binding it only then keeps the count of values equal to the count of placeholders.
    db::Statement::Binder bind(statement);
    bind << afterRowID;
    if (chatID)
        bind << *chatID;
    bind << limit;
    return bind.result();
}

// Starts one blocking call of the store on the thread pool; `work` holds a shared_ptr to the
// store, so the store outlives the call. Callers keep the future in a named variable before
// awaiting it: GCC 12 destroys a temporary lambda inside a co_await expression twice.
template <typename Work>
QFuture<std::invoke_result_t<Work>> onPool(Work work)
{
    return QtConcurrent::run(std::move(work));
}

} // namespace

// The fields of one message row, decoded once and shared by both message queries.
struct MessageStore::DecodedMessageRow {
    qint64 rowID = 0;
    qint64 chatID = 0;
    // Absent when the handle_id cell is NULL.
    std::optional<qint64> handleID;
    // The handle's id, else the destination caller id, else empty.
    QString sender;
    // For an audio message with a transcription, the transcription replaces the stored text.
    QString text;
    QDateTime date;
    bool isFromMe = false;
    QString service;
    QString destinationCallerID;
    QString guid;
    QString associatedGUID;
    std::optional<int> associatedType;
    int attachments = 0;
    QString threadOriginatorGUID;
    bool isSent = false;
    // 0 when the query does not select the error column, as in messages().
    int sendError = 0;
};

// Positions of the fields in a result row, looked up by their aliases once per prepared
// statement; -1 where the query does not select the field.
struct MessageStore::MessageRowColumns {
    // messages() selects only messageColumnsSQL, so there chatID, balloon, isSent, error and emoji
    // are -1; messagesAfter selects all twenty.
    explicit MessageRowColumns(const db::Statement& statement)
        : rowID(statement.columnIndex("rowid"))
        , chatID(statement.columnIndex("chat_id"))
        , handleID(statement.columnIndex("handle_id"))
        , sender(statement.columnIndex("sender"))
        , text(statement.columnIndex("text"))
        , date(statement.columnIndex("date"))
        , fromMe(statement.columnIndex("is_from_me"))
        , service(statement.columnIndex("service"))
        , audio(statement.columnIndex("is_audio_message"))
        , destination(statement.columnIndex("destination_caller_id"))
        , guid(statement.columnIndex("guid"))
        , associatedGUID(statement.columnIndex("associated_guid"))
        , associatedType(statement.columnIndex("associated_type"))
        , attachments(statement.columnIndex("attachments"))
        , body(statement.columnIndex("body"))
        , thread(statement.columnIndex("thread_originator_guid"))
        , balloon(statement.columnIndex("balloon_bundle_id"))
        , isSent(statement.columnIndex("is_sent"))
        , error(statement.columnIndex("error"))
        , emoji(statement.columnIndex("associated_emoji"))
    {
    }

    int rowID;
    int chatID;
    int handleID;
    int sender;
    int text;
    int date;
    int fromMe;
    int service;
    int audio;
    int destination;
    int guid;
    int associatedGUID;
    int associatedType;
    int attachments;
    int body;
    int thread;
    int balloon;
    int isSent;
    int error;
    int emoji;
};

QString MessageStore::defaultPath()
{
    return QDir(Platform::homeDirectory()).filePath(QStringLiteral("Library/Messages/chat.db"));
}

MessageStore::MessageStore(db::Connection connection, QString path, MessageStoreSchema schema)
    : m_path(std::move(path))
    , m_connection(std::move(connection))
    , m_schema(schema)
{
}

MessageStore::~MessageStore() = default;

// Opens read-only with busyTimeout. When opening fails, the lowercased error description decides
// between permissionDenied, which carries the expanded path, and a plain database error.
Result<std::shared_ptr<MessageStore>, TolkaError> MessageStore::open(const QString& path)
{
    const QString expanded = AttachmentResolver::expandTilde(path);
    auto connection = db::Connection::openReadOnly(expanded, busyTimeout);
    if (!connection) {
        const QString description = connection.error().description().toLower();
        // Matching against the lowercased description makes the check case-insensitive; any one of
        // these phrases is enough.
        for (const char* hint : {"out of memory (14)", "authorization denied", "unable to open database", "cannot open"}) {
            if (description.contains(QLatin1String(hint)))
                return fail(TolkaError::permissionDenied(expanded, connection.error()));
        }
        return fail(TolkaError::database(connection.error()));
    }
    // A store opened from a path always probes the real schema; the overrides exist only for the
    // other overload.
    return open(std::move(connection).value(), expanded, MessageStoreSchemaOverrides{});
}

// The store must be owned by a shared_ptr, because each Async method calls shared_from_this.
std::shared_ptr<MessageStore> MessageStore::open(db::Connection connection, const QString& path,
                                                 const MessageStoreSchemaOverrides& overrides)
{
    const MessageStoreSchema schema = probe(connection, overrides);
    return std::shared_ptr<MessageStore>(new MessageStore(std::move(connection), path, schema));
}

// Each flag takes its override when one is set, else the presence of the column.
// hasReactionColumns needs all three columns. Example: a message table with guid but no
// associated_message_type gives hasGUIDColumn true and hasReactionColumns false.
MessageStoreSchema MessageStore::probe(db::Connection& connection, const MessageStoreSchemaOverrides& overrides)
{
    // A table that cannot be read is probed as one without the optional columns.
    auto columnsOf = [&connection](const QString& table) {
        auto names = connection.columnNames(table);
        return names ? std::move(names).value() : QSet<QString>();
    };
    const QSet<QString> message = columnsOf(QStringLiteral("message"));
    const QSet<QString> attachment = columnsOf(QStringLiteral("attachment"));
    const QSet<QString> chat = columnsOf(QStringLiteral("chat"));
    auto has = [](const QSet<QString>& set, const char* name) { return set.contains(QLatin1String(name)); };

    MessageStoreSchema schema;
    schema.hasAttributedBody = overrides.hasAttributedBody.value_or(has(message, "attributedbody"));
    schema.hasReactionColumns = overrides.hasReactionColumns.value_or(
        has(message, "guid") && has(message, "associated_message_guid") && has(message, "associated_message_type"));
    schema.hasThreadOriginatorGUIDColumn
        = overrides.hasThreadOriginatorGUIDColumn.value_or(has(message, "thread_originator_guid"));
    schema.hasDestinationCallerID = overrides.hasDestinationCallerID.value_or(has(message, "destination_caller_id"));
    schema.hasAudioMessageColumn = overrides.hasAudioMessageColumn.value_or(has(message, "is_audio_message"));
    schema.hasAttachmentUserInfo = overrides.hasAttachmentUserInfo.value_or(has(attachment, "user_info"));
    schema.hasBalloonBundleIDColumn = overrides.hasBalloonBundleIDColumn.value_or(has(message, "balloon_bundle_id"));
    schema.hasAssociatedMessageEmoji
        = overrides.hasAssociatedMessageEmoji.value_or(has(message, "associated_message_emoji"));
    schema.hasGUIDColumn = overrides.hasGUIDColumn.value_or(has(message, "guid"));
    schema.hasChatStyle = overrides.hasChatStyle.value_or(has(chat, "style"));
    return schema;
}

// Keeps the text after the last '/' unless there is no slash or the slash is the last character.
// Examples: "x/ABCD" gives "ABCD", while "ABCD" and "ABCD/" stay as they are. The SQL joins match
// the same form with LIKE '%/' || guid.
QString MessageStore::normalizeGUID(const QString& guid)
{
    const qsizetype slash = guid.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0 && slash != guid.size() - 1)
        return guid.mid(slash + 1);
    return guid;
}

// Selecting a literal NULL under the same alias keeps every query's column list identical across
// schema versions, so the decoders need no schema checks of their own.
QString MessageStore::fragment(bool flag, const char* column) const
{
    return flag ? QLatin1String(column) : QStringLiteral("NULL");
}

QString MessageStore::customEmojiFragment(const char* table) const
{
    return m_schema.hasAssociatedMessageEmoji
        ? QLatin1String(table) + QStringLiteral(".associated_message_emoji")
        : QStringLiteral("NULL");
}

// A non-empty text column wins and the body is not parsed at all. An empty text with no body gives
// an empty string.
QString MessageStore::bodyText(const QString& text, const std::optional<QByteArray>& body) const
{
    if (!text.isEmpty())
        return text;
    return body ? TypedStreamParser::parseAttributedBody(*body) : QString();
}

std::optional<QString> MessageStore::customEmoji(const QString& text, const db::Statement& row, int emojiColumn) const
{
    // Newer systems store the emoji of a custom tapback in its own column; the text is only a
    // description then.
    if (emojiColumn >= 0) {
        const QString stored = row.text(emojiColumn);
        if (!stored.isEmpty())
            return stored;
    }
    // Reached when the column is missing (-1) or its value is empty.
    return ReactionType::extractCustomEmoji(text);
}

// Runs its own statement on the shared connection and looks only at the message's first attachment
// (LIMIT 1). It is called only from decodeMessageRow, inside a query that already holds m_mutex.
// Each failure gives nothing: a prepare error, no row, an empty blob, an unreadable list, or a
// value that is not a non-empty string.
std::optional<QString> MessageStore::audioTranscription(qint64 messageID)
{
    auto statement = m_connection.prepare(QStringLiteral(
        "SELECT a.user_info AS user_info\n"
        "FROM message_attachment_join maj\n"
        "JOIN attachment a ON a.ROWID = maj.attachment_id\n"
        "WHERE maj.message_id = ?\n"
        "LIMIT 1"), messageID);
    if (!statement)
        return std::nullopt;
    auto step = statement->step();
    // step fails on a database error and yields false when there is no row; both give no
    // transcription.
    if (!step || !*step)
        return std::nullopt;
    const std::optional<QByteArray> blob = statement->blob("user_info");
    if (!blob || blob->isEmpty())
        return std::nullopt;

    // A crafted list can expand into billions of nodes: read it only within the limits, and
    // say so once per row when a list is refused.
    auto parsed = PropertyList::read(*blob);
    if (!parsed) {
        // m_refusedPropertyLists lasts as long as the store, so the warning for a message is not
        // repeated on later reads.
        if (!m_refusedPropertyLists.contains(messageID)) {
            m_refusedPropertyLists.insert(messageID);
            qCWarning(m_logger.category()).noquote()
                << QStringLiteral("Ignoring the attachment property list of message %1: %2")
                       .arg(messageID)
                       .arg(PropertyList::description(parsed.error()));
        }
        return std::nullopt;
    }
    std::optional<QString> transcription;
    // A list whose top level is not a dictionary gives an empty map, so the lookup finds nothing.
    const QVariant entry = parsed->toMap().value(QStringLiteral("audio-transcription"));
    if (entry.typeId() == QMetaType::QString && !entry.toString().isEmpty())
        transcription = entry.toString();
    return transcription;
}

MessageStore::DecodedMessageRow MessageStore::decodeMessageRow(const db::Statement& row,
                                                               const MessageRowColumns& columns,
                                                               qint64 fallbackChatID)
{
    DecodedMessageRow decoded;
    decoded.rowID = row.int64(columns.rowID).value_or(0);
    // With no chat_id column (messages()) or a NULL chat from the LEFT JOIN in messagesAfter, the
    // caller's fallback is used. For messagesAfter that is chatID.value_or(0), so a message in no
    // chat, read without a chat filter, gets 0.
    decoded.chatID = columns.chatID >= 0 ? row.int64(columns.chatID).value_or(fallbackChatID) : fallbackChatID;
    decoded.handleID = row.int64(columns.handleID);
    const QString handle = row.text(columns.sender);
    decoded.date = MessagesDate::toDateTime(row.int64(columns.date));
    decoded.isFromMe = row.boolean(columns.fromMe);
    decoded.service = row.text(columns.service);
    decoded.destinationCallerID = row.text(columns.destination);
    decoded.guid = row.text(columns.guid);
    decoded.associatedGUID = row.text(columns.associatedGUID);
    // Stays absent for a NULL cell, which toMessage treats as a possible reply.
    if (const auto type = row.int64(columns.associatedType))
        decoded.associatedType = int(*type);
    decoded.attachments = int(row.int64(columns.attachments).value_or(0));
    decoded.threadOriginatorGUID = row.text(columns.thread);
    // isSent and error are checked against -1 explicitly because messages() does not select them.
    decoded.isSent = columns.isSent >= 0 && row.boolean(columns.isSent);
    decoded.sendError = columns.error >= 0 ? int(row.int64(columns.error).value_or(0)) : 0;

    // The body is read once and serves both the text fallback and the transcription fallback.
    const std::optional<QByteArray> body = row.blob(columns.body);
    decoded.text = bodyText(row.text(columns.text), body);
    // The attachment's user_info is tried first when that column exists; the body's attribute is
    // the second source.
    if (row.boolean(columns.audio)) {
        std::optional<QString> transcription;
        if (m_schema.hasAttachmentUserInfo)
            transcription = audioTranscription(decoded.rowID);
        // Newer systems keep the transcription in the body's attributes instead.
        if (!transcription && body && !body->isEmpty()) {
            transcription = stringAttribute(*body, QStringLiteral("IMAudioTranscription"));
            if (transcription && transcription->isEmpty())
                transcription.reset();
        }
        if (transcription)
            decoded.text = *transcription;
    }

    // The sender comes from the handle first, then from destination_caller_id; when neither is set
    // it stays empty.
    if (!handle.isEmpty())
        decoded.sender = handle;
    else if (!decoded.destinationCallerID.isEmpty())
        decoded.sender = decoded.destinationCallerID;
    return decoded;
}

// A row replies when it has an associated GUID and its type is absent or not a reaction code.
// Example: associated GUID "x/ABCD" with a non-reaction type gives replyToGUID "ABCD". Reaction
// rows get no reply GUID; decodeReaction sets reactedToGUID for them instead. row is taken by
// value, so its strings can be moved into the Message.
Message MessageStore::toMessage(DecodedMessageRow row, ReactionMetadata reaction)
{
    RoutingMetadata routing;
    const bool replies = !row.associatedGUID.isEmpty()
        && (!row.associatedType || !ReactionType::isReaction(*row.associatedType));
    if (replies)
        routing.replyToGUID = normalizeGUID(row.associatedGUID);
    if (!row.threadOriginatorGUID.isEmpty())
        routing.threadOriginatorGUID = row.threadOriginatorGUID;
    if (!row.destinationCallerID.isEmpty())
        routing.destinationCallerID = row.destinationCallerID;
    return Message(row.rowID, row.chatID, std::move(row.guid), std::move(row.sender), std::move(row.text),
                   std::move(row.date), row.isFromMe, std::move(row.service), row.handleID, row.attachments,
                   row.isSent, row.sendError, std::move(routing), std::move(reaction));
}

// Rows that are not reactions get default metadata. For a reaction, isReaction is set to true
// whether or not fromCode can map the base code.
ReactionMetadata MessageStore::decodeReaction(const DecodedMessageRow& row, const db::Statement& statement,
                                              int emojiColumn) const
{
    if (!row.associatedType || !ReactionType::isReaction(*row.associatedType))
        return ReactionMetadata{};
    const int code = *row.associatedType;
    ReactionMetadata reaction;
    reaction.isReaction = true;
    reaction.isReactionAdd = ReactionType::isReactionAdd(code);
    const int base = ReactionType::baseCode(code);
    std::optional<QString> emoji;
    // Only the custom base code reads an emoji, from its column or else from the text.
    if (base == ReactionCode::custom)
        emoji = customEmoji(row.text, statement, emojiColumn);
    reaction.reactionType = ReactionType::fromCode(base, emoji);
    reaction.reactedToGUID = normalizeGUID(row.associatedGUID);
    return reaction;
}

// attachments is a correlated COUNT per row. The list ends without a trailing comma, because
// messagesAfter appends more columns after it.
QString MessageStore::messageColumnsSQL() const
{
    // Every column under the alias MessageRowColumns looks it up by.
    return QStringLiteral("m.ROWID AS rowid, m.handle_id AS handle_id, h.id AS sender, IFNULL(m.text, '') AS text,\n"
                          "       m.date AS date, m.is_from_me AS is_from_me, m.service AS service,\n       ")
        + fragment(m_schema.hasAudioMessageColumn, "m.is_audio_message") + QStringLiteral(" AS is_audio_message, ")
        + fragment(m_schema.hasDestinationCallerID, "m.destination_caller_id")
        + QStringLiteral(" AS destination_caller_id,\n       ")
        + fragment(m_schema.hasGUIDColumn, "m.guid") + QStringLiteral(" AS guid, ")
        + fragment(m_schema.hasReactionColumns, "m.associated_message_guid") + QStringLiteral(" AS associated_guid, ")
        + fragment(m_schema.hasReactionColumns, "m.associated_message_type") + QStringLiteral(" AS associated_type,\n"
          "       (SELECT COUNT(*) FROM message_attachment_join maj WHERE maj.message_id = m.ROWID) AS attachments,\n       ")
        + fragment(m_schema.hasAttributedBody, "m.attributedBody") + QStringLiteral(" AS body,\n       ")
        + fragment(m_schema.hasThreadOriginatorGUIDColumn, "m.thread_originator_guid")
        + QStringLiteral(" AS thread_originator_guid");
}

// Returns the newest `limit` messages of one chat, newest first. The filter's dates are converted
// to the stored date form and compared as an inclusive start and an exclusive end. Participants
// are matched case-insensitively against the handle id, or against the destination caller id when
// the handle id is empty or NULL.
Result<QList<Message>, TolkaError> MessageStore::messages(qint64 chatID, int limit,
                                                          const std::optional<MessageFilter>& filter)
{
    QString sql = QStringLiteral("SELECT ") + messageColumnsSQL()
        + QStringLiteral("\n"
                         "FROM message m\n"
                         "JOIN chat_message_join cmj ON m.ROWID = cmj.message_id\n"
                         "LEFT JOIN handle h ON m.handle_id = h.ROWID\n"
                         "WHERE cmj.chat_id = ?")
        + ReactionType::sqlAndIsMessage(u"m.associated_message_type", m_schema.hasReactionColumns);
    if (filter) {
        if (filter->startDate)
            sql += QStringLiteral(" AND m.date >= ?");
        if (filter->endDate)
            sql += QStringLiteral(" AND m.date < ?");
        if (!filter->participants.isEmpty()) {
            // One "?" per participant, so names are bound as values and never spliced into the
            // SQL.
            QStringList marks;
            for (qsizetype i = 0; i < filter->participants.size(); ++i)
                marks << QStringLiteral("?");
            sql += QStringLiteral(" AND COALESCE(NULLIF(h.id,''), ")
                + fragment(m_schema.hasDestinationCallerID, "m.destination_caller_id")
                + QStringLiteral(") COLLATE NOCASE IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
        }
    }
    sql += QStringLiteral(" ORDER BY m.date DESC LIMIT ?");

    // The lock guards the shared connection against Async calls on other pool threads; it is held
    // from prepare until the rows are read.
    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(sql);
    if (!statement)
        return fail(dbFailure(statement.error()));
    // The binding order repeats the order in which placeholders were appended. Example: both dates
    // and two participants give chat, start, end, p1, p2, limit, six values in all.
    db::Statement::Binder bind(*statement);
    bind << chatID;
    if (filter) {
        if (filter->startDate)
            bind << MessagesDate::fromDateTime(*filter->startDate);
        if (filter->endDate)
            bind << MessagesDate::fromDateTime(*filter->endDate);
        for (const QString& participant : filter->participants)
            bind << participant;
    }
    bind << limit;
    if (!bind.result())
        return fail(dbFailure(bind.result().error()));

    const MessageRowColumns columns(*statement);
    QList<Message> result;
    const auto rows = statement->forEachRow([&](const db::Statement& current) {
        // No reaction decoding here; the chat being read is the fallback chat id, because this
        // query selects none.
        result.append(toMessage(decodeMessageRow(current, columns, chatID), ReactionMetadata{}));
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return result;
}

// Returns rows after afterRowID in ascending ROWID order. The LEFT JOIN includes messages that
// belong to no chat when chatID is absent, and a message joined to several chats comes back once
// per chat row. Reactions are filtered out only when the reaction columns exist and
// includeReactions is false.
Result<QList<Message>, TolkaError> MessageStore::messagesAfter(qint64 afterRowID, std::optional<qint64> chatID,
                                                               int limit, bool includeReactions)
{
    QString sql = QStringLiteral("SELECT ") + messageColumnsSQL() + QStringLiteral(", cmj.chat_id AS chat_id,\n       ")
        + fragment(m_schema.hasBalloonBundleIDColumn, "m.balloon_bundle_id") + QStringLiteral(" AS balloon_bundle_id,\n"
          "       m.is_sent AS is_sent, m.error AS error, ")
        + customEmojiFragment("m") + QStringLiteral(" AS associated_emoji\n"
          "FROM message m\n"
          "LEFT JOIN chat_message_join cmj ON m.ROWID = cmj.message_id\n"
          "LEFT JOIN handle h ON m.handle_id = h.ROWID\n"
          "WHERE m.ROWID > ?")
        + ReactionType::sqlAndIsMessage(u"m.associated_message_type", m_schema.hasReactionColumns && !includeReactions);
    if (chatID)
        sql += QStringLiteral(" AND cmj.chat_id = ?");
    sql += QStringLiteral(" ORDER BY m.ROWID ASC LIMIT ?");

    std::lock_guard lock(m_mutex);
    QList<Message> result;
    // cursor carries the largest row id seen across passes, skipped rows included, so each pass
    // starts after everything already read.
    qint64 cursor = afterRowID;
    // Skipped duplicates do not use up the limit: read on until `limit` messages are found or
    // the rows run out. Without this a page made only of duplicates would stop a reader that
    // advances over delivered rows for good.
    while (limit <= 0 || result.size() < limit) {
        // SQLite reads a negative LIMIT as none; LIMIT 0 would return nothing at all.
        const int wanted = limit <= 0 ? -1 : int(limit - result.size());
        // Prepared again on each pass, because the cursor and the wanted count change.
        auto statement = m_connection.prepare(sql);
        if (!statement)
            return fail(dbFailure(statement.error()));
        if (auto bound = bindPage(*statement, cursor, chatID, wanted); !bound)
            return fail(dbFailure(bound.error()));

        const MessageRowColumns columns(*statement);
        int read = 0;
        bool skippedAny = false;
        const auto rows = statement->forEachRow([&](const db::Statement& current) {
            ++read;
            DecodedMessageRow row = decodeMessageRow(current, columns, chatID.value_or(0));
            // The cursor moves before the skip check, so a skipped row is never read again.
            cursor = std::max(cursor, row.rowID);
            if (current.text(columns.balloon) == urlBalloonProvider
                && m_urlBalloonDedupe.shouldSkip(row.chatID, row.isFromMe, row.sender, row.text, row.rowID, row.date)) {
                skippedAny = true;
                return;
            }
            ReactionMetadata reaction = decodeReaction(row, current, columns.emoji);
            result.append(toMessage(std::move(row), std::move(reaction)));
        });
        if (!rows)
            return fail(dbFailure(rows.error()));
        // The loop stops when nothing was skipped, when there is no limit (a single pass read
        // everything), or when the page came back short because the rows ran out. Example: limit
        // 10, a first page of 10 rows with 2 skipped gives 8 messages; a second pass then asks for
        // 2 more after the cursor.
        if (!skippedAny || limit <= 0 || read < wanted)
            break;
    }
    return result;
}

Result<QList<ReactionEvent>, TolkaError> MessageStore::reactionEventsAfter(qint64 afterRowID,
                                                                           std::optional<qint64> chatID, int limit)
{
    // The query needs the reaction columns, so without them there are no events.
    if (!m_schema.hasReactionColumns)
        return QList<ReactionEvent>();
    // The self-join to orig finds the reacted-to row by exact GUID or by a "…/guid" suffix;
    // orig_rowid is NULL when the original is not in the database.
    QString sql = QStringLiteral("SELECT m.ROWID AS rowid, cmj.chat_id AS chat_id, m.associated_message_type AS associated_type,\n"
                                 "       m.associated_message_guid AS associated_guid, h.id AS sender, m.is_from_me AS is_from_me,\n"
                                 "       m.date AS date, IFNULL(m.text, '') AS text,\n       ")
        + fragment(m_schema.hasDestinationCallerID, "m.destination_caller_id") + QStringLiteral(" AS destination_caller_id,\n       ")
        + fragment(m_schema.hasAttributedBody, "m.attributedBody") + QStringLiteral(" AS body,\n"
          "       orig.ROWID AS orig_rowid, ")
        + customEmojiFragment("m") + QStringLiteral(" AS associated_emoji\n"
          "FROM message m\n"
          "LEFT JOIN chat_message_join cmj ON m.ROWID = cmj.message_id\n"
          "LEFT JOIN handle h ON m.handle_id = h.ROWID\n"
          "LEFT JOIN message orig ON (orig.guid = m.associated_message_guid\n"
          "  OR m.associated_message_guid LIKE '%/' || orig.guid)\n"
          "WHERE m.ROWID > ?\n"
          "  AND ") + ReactionType::sqlIsReaction(u"m.associated_message_type");
    if (chatID)
        sql += QStringLiteral(" AND cmj.chat_id = ?");
    sql += QStringLiteral(" ORDER BY m.ROWID ASC LIMIT ?");

    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(sql);
    if (!statement)
        return fail(dbFailure(statement.error()));
    if (auto bound = bindPage(*statement, afterRowID, chatID, limit); !bound)
        return fail(dbFailure(bound.error()));

    const MessageRowColumns columns(*statement);
    const int reactedToColumn = statement->columnIndex("orig_rowid");
    QList<ReactionEvent> result;
    const auto rows = statement->forEachRow([&](const db::Statement& current) {
        const int code = int(current.int64(columns.associatedType).value_or(0));
        // Rows dropped here, and rows whose type fromCode cannot map, still count toward LIMIT, so
        // a page can hold fewer events than `limit`.
        if (!ReactionType::isReaction(code))
            return;
        const bool isAdd = ReactionType::isReactionAdd(code);
        const QString text = bodyText(current.text(columns.text), current.blob(columns.body));
        std::optional<QString> emoji;
        const int base = ReactionType::baseCode(code);
        if (base == ReactionCode::custom)
            emoji = customEmoji(text, current, columns.emoji);
        const std::optional<ReactionType> type = ReactionType::fromCode(base, emoji);
        if (!type)
            return;
        ReactionEvent event;
        event.rowID = current.int64(columns.rowID).value_or(0);
        // Falls back to the filter's chat, else 0.
        event.chatID = current.int64(columns.chatID).value_or(chatID.value_or(0));
        event.reactionType = *type;
        event.isAdd = isAdd;
        const QString handle = current.text(columns.sender);
        const QString destination = current.text(columns.destination);
        event.sender = !handle.isEmpty() ? handle : destination;
        event.isFromMe = current.boolean(columns.fromMe);
        event.date = MessagesDate::toDateTime(current.int64(columns.date));
        event.reactedToGUID = normalizeGUID(current.text(columns.associatedGUID));
        event.reactedToID = current.int64(reactedToColumn);
        event.text = text;
        result.append(std::move(event));
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return result;
}

// The inner joins list only chats with at least one message, ordered by their newest message. The
// name is display_name, else chat_identifier.
Result<QList<Chat>, TolkaError> MessageStore::listChats(int limit)
{
    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(QStringLiteral(
        "SELECT c.ROWID AS rowid, IFNULL(c.display_name, c.chat_identifier) AS name, c.chat_identifier AS identifier,\n"
        "       c.service_name AS service, MAX(m.date) AS last_date\n"
        "FROM chat c\n"
        "JOIN chat_message_join cmj ON c.ROWID = cmj.chat_id\n"
        "JOIN message m ON m.ROWID = cmj.message_id\n"
        "GROUP BY c.ROWID\n"
        "ORDER BY last_date DESC\n"
        "LIMIT ?"), limit);
    if (!statement)
        return fail(dbFailure(statement.error()));
    const int rowID = statement->columnIndex("rowid");
    const int name = statement->columnIndex("name");
    const int identifier = statement->columnIndex("identifier");
    const int service = statement->columnIndex("service");
    const int lastDate = statement->columnIndex("last_date");
    QList<Chat> result;
    const auto rows = statement->forEachRow([&](const db::Statement& current) {
        result.append(Chat{current.int64(rowID).value_or(0), current.text(identifier), current.text(name),
                           current.text(service), MessagesDate::toDateTime(current.int64(lastDate))});
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return result;
}

// Nothing when no chat has this ROWID. The IFNULLs turn NULL text into empty strings. style is
// absent when the column is missing or NULL.
Result<std::optional<ChatInfo>, TolkaError> MessageStore::chatInfo(qint64 chatID)
{
    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(QStringLiteral(
        "SELECT c.ROWID AS rowid, IFNULL(c.chat_identifier, '') AS identifier, IFNULL(c.guid, '') AS guid,\n"
        "       IFNULL(c.display_name, '') AS name, IFNULL(c.service_name, '') AS service, ")
        + fragment(m_schema.hasChatStyle, "c.style") + QStringLiteral(" AS style\n"
        "FROM chat c\n"
        "WHERE c.ROWID = ?\n"
        "LIMIT 1"), chatID);
    if (!statement)
        return fail(dbFailure(statement.error()));
    std::optional<ChatInfo> info;
    // One row at most: reading its cells by name costs no more than looking the names up first.
    const auto rows = statement->forEachRow([&info](const db::Statement& row) {
        info = ChatInfo{row.int64("rowid").value_or(0), row.text("identifier"), row.text("guid"), row.text("name"),
                        row.text("service"), row.int64("style")};
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return info;
}

// Handles come sorted by id; empty ids and repeats are dropped, and the first occurrence keeps its
// place.
Result<QStringList, TolkaError> MessageStore::participants(qint64 chatID)
{
    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(QStringLiteral(
        "SELECT h.id AS handle\n"
        "FROM chat_handle_join chj\n"
        "JOIN handle h ON h.ROWID = chj.handle_id\n"
        "WHERE chj.chat_id = ?\n"
        "ORDER BY h.id ASC"), chatID);
    if (!statement)
        return fail(dbFailure(statement.error()));
    const int handleColumn = statement->columnIndex("handle");
    QStringList result;
    QSet<QString> seen;
    const auto rows = statement->forEachRow([&](const db::Statement& current) {
        QString handle = current.text(handleColumn);
        if (handle.isEmpty() || seen.contains(handle))
            return;
        seen.insert(handle);
        result.append(std::move(handle));
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return result;
}

// Every attachment of the message, in no set order since the query has no ORDER BY. Each filename
// is resolved to a path on disk, and the attachment is flagged when that file is missing.
Result<QList<AttachmentMeta>, TolkaError> MessageStore::attachments(qint64 messageID)
{
    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(QStringLiteral(
        "SELECT a.filename AS filename, a.transfer_name AS transfer_name, a.uti AS uti, a.mime_type AS mime_type,\n"
        "       a.total_bytes AS total_bytes, a.is_sticker AS is_sticker\n"
        "FROM message_attachment_join maj\n"
        "JOIN attachment a ON a.ROWID = maj.attachment_id\n"
        "WHERE maj.message_id = ?"), messageID);
    if (!statement)
        return fail(dbFailure(statement.error()));
    const int filename = statement->columnIndex("filename");
    const int transferName = statement->columnIndex("transfer_name");
    const int uti = statement->columnIndex("uti");
    const int mimeType = statement->columnIndex("mime_type");
    const int totalBytes = statement->columnIndex("total_bytes");
    const int isSticker = statement->columnIndex("is_sticker");
    QList<AttachmentMeta> result;
    const auto rows = statement->forEachRow([&](const db::Statement& current) {
        AttachmentMeta meta;
        meta.filename = current.text(filename);
        meta.transferName = current.text(transferName);
        meta.uti = current.text(uti);
        meta.mimeType = current.text(mimeType);
        meta.totalBytes = current.int64(totalBytes).value_or(0);
        meta.isSticker = current.boolean(isSticker);
        const AttachmentResolver::Resolved resolved = AttachmentResolver::resolve(meta.filename);
        meta.originalPath = resolved.path;
        meta.missing = resolved.missing;
        result.append(std::move(meta));
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return result;
}

// Gathers the reactions to one message, oldest first, and folds them through ReactionAggregator.
// The GUID checks keep a message with an empty GUID from matching, through LIKE '%/', every
// associated GUID that ends in a slash.
Result<QList<Reaction>, TolkaError> MessageStore::reactions(qint64 messageID)
{
    if (!m_schema.hasReactionColumns)
        return QList<Reaction>();
    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(
        QStringLiteral("SELECT r.ROWID AS rowid, r.associated_message_type AS associated_type, h.id AS sender,\n"
                       "       r.is_from_me AS is_from_me, r.date AS date, IFNULL(r.text, '') as text,\n       ")
        + fragment(m_schema.hasAttributedBody, "r.attributedBody") + QStringLiteral(" AS body, ")
        + customEmojiFragment("r") + QStringLiteral(" AS associated_emoji\n"
          "FROM message m\n"
          "JOIN message r ON r.associated_message_guid = m.guid\n"
          "  OR r.associated_message_guid LIKE '%/' || m.guid\n"
          "LEFT JOIN handle h ON r.handle_id = h.ROWID\n"
          "WHERE m.ROWID = ?\n"
          "  AND m.guid IS NOT NULL\n"
          "  AND m.guid != ''\n"
          "  AND ") + ReactionType::sqlIsReaction(u"r.associated_message_type") + QStringLiteral("\n"
          "ORDER BY r.date ASC"), messageID);
    if (!statement)
        return fail(dbFailure(statement.error()));
    const MessageRowColumns columns(*statement);
    ReactionAggregator aggregator(messageID);
    const auto rows = statement->forEachRow([&](const db::Statement& current) {
        ReactionAggregator::Row row;
        row.rowID = current.int64(columns.rowID).value_or(0);
        row.code = int(current.int64(columns.associatedType).value_or(0));
        row.sender = current.text(columns.sender);
        row.isFromMe = current.boolean(columns.fromMe);
        row.date = MessagesDate::toDateTime(current.int64(columns.date));
        // The body is parsed only for custom reactions, the one case that needs the emoji.
        if (ReactionType::baseCode(row.code) == ReactionCode::custom) {
            const QString text = bodyText(current.text(columns.text), current.blob(columns.body));
            row.customEmoji = customEmoji(text, current, columns.emoji);
        }
        aggregator.add(row);
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return aggregator.reactions();
}

// MAX over an empty table is NULL, which reads as 0.
Result<qint64, TolkaError> MessageStore::maxRowID()
{
    std::lock_guard lock(m_mutex);
    auto statement = m_connection.prepare(QStringLiteral("SELECT MAX(ROWID) AS max_rowid FROM message"));
    if (!statement)
        return fail(dbFailure(statement.error()));
    qint64 newest = 0;
    const auto rows = statement->forEachRow([&newest](const db::Statement& row) {
        newest = row.int64("max_rowid").value_or(0);
    });
    if (!rows)
        return fail(dbFailure(rows.error()));
    return newest;
}

// Each Async twin copies its arguments and a shared_ptr into the pool lambda, so the store stays
// alive until the blocking query returns; the future is named before the await, as onPool
// requires.
QCoro::Task<Result<QList<Message>, TolkaError>> MessageStore::messagesAsync(qint64 chatID, int limit,
                                                                            std::optional<MessageFilter> filter)
{
    auto future = onPool([self = shared_from_this(), chatID, limit, filter] {
        return self->messages(chatID, limit, filter);
    });
    co_return co_await future;
}

QCoro::Task<Result<QList<Message>, TolkaError>> MessageStore::messagesAfterAsync(qint64 afterRowID,
                                                                                 std::optional<qint64> chatID,
                                                                                 int limit, bool includeReactions)
{
    auto future = onPool([self = shared_from_this(), afterRowID, chatID, limit, includeReactions] {
        return self->messagesAfter(afterRowID, chatID, limit, includeReactions);
    });
    co_return co_await future;
}

QCoro::Task<Result<QList<ReactionEvent>, TolkaError>> MessageStore::reactionEventsAfterAsync(
    qint64 afterRowID, std::optional<qint64> chatID, int limit)
{
    auto future = onPool([self = shared_from_this(), afterRowID, chatID, limit] {
        return self->reactionEventsAfter(afterRowID, chatID, limit);
    });
    co_return co_await future;
}

QCoro::Task<Result<QList<Chat>, TolkaError>> MessageStore::listChatsAsync(int limit)
{
    auto future = onPool([self = shared_from_this(), limit] { return self->listChats(limit); });
    co_return co_await future;
}

QCoro::Task<Result<std::optional<ChatInfo>, TolkaError>> MessageStore::chatInfoAsync(qint64 chatID)
{
    auto future = onPool([self = shared_from_this(), chatID] { return self->chatInfo(chatID); });
    co_return co_await future;
}

QCoro::Task<Result<QStringList, TolkaError>> MessageStore::participantsAsync(qint64 chatID)
{
    auto future = onPool([self = shared_from_this(), chatID] { return self->participants(chatID); });
    co_return co_await future;
}

QCoro::Task<Result<QList<AttachmentMeta>, TolkaError>> MessageStore::attachmentsAsync(qint64 messageID)
{
    auto future = onPool([self = shared_from_this(), messageID] { return self->attachments(messageID); });
    co_return co_await future;
}

QCoro::Task<Result<QList<Reaction>, TolkaError>> MessageStore::reactionsAsync(qint64 messageID)
{
    auto future = onPool([self = shared_from_this(), messageID] { return self->reactions(messageID); });
    co_return co_await future;
}

// Resolves to 0 for an empty message table, like maxRowID.
QCoro::Task<Result<qint64, TolkaError>> MessageStore::maxRowIDAsync()
{
    auto future = onPool([self = shared_from_this()] { return self->maxRowID(); });
    co_return co_await future;
}

} // namespace velto
