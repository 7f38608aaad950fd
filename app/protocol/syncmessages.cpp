#include "syncmessages.h"

#include "envelope.h"
#include "jsonreader.h"

namespace velto {

namespace {
const QString typeKey = QStringLiteral("type");
} // namespace

std::optional<ServerHistoricalSyncRequest> ServerHistoricalSyncRequest::decode(const QJsonObject& object)
{
    return decodeRecord<ServerHistoricalSyncRequest>(object, [&object](JsonReader& r, ServerHistoricalSyncRequest& request) {
        r.requiredNumber("timestamp");
        request.requestId = r.requiredString("requestId");
        request.batchSize = r.optionalInteger("batchSize");
        request.chatGuid = r.optionalString("chatGuid");
        request.allowedContacts = r.optionalStringList("allowedContacts");
        // Whole numbers only, exact beyond 2^53: database times are nanoseconds.
        const std::optional<qint64> startDate = jsonInteger(object.value(QLatin1String("startDate")));
        const std::optional<qint64> endDate = jsonInteger(object.value(QLatin1String("endDate")));
        if (!startDate || !endDate)
            r.invalidate();
        request.startDate = startDate.value_or(0);
        request.endDate = endDate.value_or(0);
    });
}

std::optional<ServerConversationsListRequest> ServerConversationsListRequest::decode(const QJsonObject& object)
{
    return decodeRecord<ServerConversationsListRequest>(object, [](JsonReader& r, ServerConversationsListRequest& request) {
        r.requiredNumber("timestamp");
        request.requestId = r.requiredString("requestId");
        request.batchSize = r.optionalInteger("batchSize");
    });
}

QJsonObject OutboundHistoricalSyncProgress::toJson() const
{
    QJsonObject object{{typeKey, QStringLiteral("HISTORICAL_SYNC_PROGRESS")},
                       {QStringLiteral("requestId"), requestId},
                       {QStringLiteral("processed"), processed},
                       {QStringLiteral("total"), total},
                       {QStringLiteral("currentBatch"), currentBatch},
                       {QStringLiteral("lastRowId"), lastRowId},
                       {QStringLiteral("timestamp"), timestamp}};
    if (totalBatches)
        object.insert(QStringLiteral("totalBatches"), *totalBatches);
    return object;
}

QJsonObject OutboundHistoricalSyncComplete::toJson() const
{
    return {{typeKey, QStringLiteral("HISTORICAL_SYNC_COMPLETE")},
            {QStringLiteral("requestId"), requestId},
            {QStringLiteral("totalProcessed"), totalProcessed},
            {QStringLiteral("totalEstimate"), totalEstimate},
            {QStringLiteral("totalBatches"), totalBatches},
            {QStringLiteral("durationMs"), durationMs},
            {QStringLiteral("timestamp"), timestamp}};
}

QJsonObject OutboundSyncFailed::toJson() const
{
    QString type;
    switch (sync) {
    case Sync::history:
        type = QStringLiteral("HISTORICAL_SYNC_FAILED");
        break;
    case Sync::conversationsList:
        type = QStringLiteral("CONVERSATIONS_LIST_FAILED");
        break;
    case Sync::conversationsListBatch:
        type = QStringLiteral("CONVERSATIONS_LIST_BATCH_FAILED");
        break;
    }
    return {{typeKey, type},
            {QStringLiteral("requestId"), requestId},
            {QStringLiteral("error"), error},
            {QStringLiteral("timestamp"), timestamp}};
}

QByteArray OutboundHistoricalMessagesBatch::encode(qsizetype sizeHint,
                                                   const std::function<void(QByteArray& out)>& appendMessages) const
{
    QByteArray frame;
    frame.reserve(256 + sizeHint);
    frame.append("{\"batchId\":");
    Envelope::appendString(frame, batchId);
    frame.append(",\"cursor\":{\"endRowId\":");
    frame.append(QByteArray::number(endRowId));
    frame.append(",\"startRowId\":");
    frame.append(QByteArray::number(startRowId));
    frame.append("},\"messages\":[");
    appendMessages(frame);
    frame.append("],\"requestId\":");
    Envelope::appendString(frame, requestId);
    frame.append(",\"timestamp\":");
    Envelope::appendNumber(frame, timestamp);
    frame.append(",\"type\":\"HISTORICAL_MESSAGES_BATCH\"}");
    return frame;
}

QJsonObject OutboundConversation::toJson() const
{
    QJsonObject object{{QStringLiteral("chatId"), chatId},
                       {QStringLiteral("identifier"), identifier},
                       {QStringLiteral("guid"), guid},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("service"), service},
                       {QStringLiteral("lastMessageAt"), double(lastMessageAt)},
                       {QStringLiteral("participants"), QJsonArray::fromStringList(participants)},
                       {QStringLiteral("isGroup"), isGroup}};
    if (lastMessageBody)
        object.insert(QStringLiteral("lastMessageBody"), *lastMessageBody);
    if (chatStyle)
        object.insert(QStringLiteral("chatStyle"), *chatStyle);
    return object;
}

QJsonObject OutboundConversationsListPage::toJson() const
{
    return {{typeKey, batchPath ? QStringLiteral("CONVERSATIONS_LIST_BATCH") : QStringLiteral("CONVERSATIONS_LIST_DATA")},
            {QStringLiteral("requestId"), requestId},
            {QStringLiteral("batch"), batch},
            {QStringLiteral("totalBatches"), totalBatches},
            {QStringLiteral("chats"), chats},
            {QStringLiteral("timestamp"), timestamp}};
}

QJsonObject OutboundConversationsListComplete::toJson() const
{
    return {{typeKey, batchPath ? QStringLiteral("CONVERSATIONS_LIST_BATCH_COMPLETE")
                                : QStringLiteral("CONVERSATIONS_LIST_COMPLETE")},
            {QStringLiteral("requestId"), requestId},
            {QStringLiteral("totalChats"), totalChats},
            {QStringLiteral("totalBatches"), totalBatches},
            {QStringLiteral("durationMs"), durationMs},
            {QStringLiteral("timestamp"), timestamp}};
}

QJsonObject OutboundAccountsDetected::toJson() const
{
    return {{typeKey, QStringLiteral("RELAY_ACCOUNTS_DETECTED")},
            {QStringLiteral("accounts"), QJsonArray::fromStringList(accounts)},
            {QStringLiteral("source"), QStringLiteral("chat_db")},
            {QStringLiteral("detectedAt"), detectedAt},
            {QStringLiteral("timestamp"), timestamp}};
}

} // namespace velto
