#include "sessionmessages.h"

#include "jsonreader.h"


namespace velto {

namespace {
const QString typeKey = QStringLiteral("type");
} // namespace

std::optional<ServerAuthResult> ServerAuthResult::decode(const QJsonObject& object)
{
    return decodeRecord<ServerAuthResult>(object, [](JsonReader& r, ServerAuthResult& result) {
        result.success = r.requiredBool("success");
        result.message = r.optionalString("message");
        result.timestamp = r.requiredNumber("timestamp");
        const std::optional<QJsonObject> tenant = r.optionalObject("tenant");
        if (!tenant)
            return;
        JsonReader t(*tenant);
        TenantInfo info;
        info.id = t.requiredString("id");
        info.name = t.optionalString("name");
        info.defaultCountryCode = t.optionalString("defaultCountryCode");
        if (!t.ok())
            r.invalidate();
        result.tenant = info;
    });
}

std::optional<ServerRequest> ServerRequest::decode(const QJsonObject& object)
{
    return decodeRecord<ServerRequest>(object, [](JsonReader& r, ServerRequest& request) {
        request.timestamp = r.requiredNumber("timestamp");
        request.requestId = r.requiredString("requestId");
    });
}

std::optional<ServerValidationFailed> ServerValidationFailed::decode(const QJsonObject& object)
{
    return decodeRecord<ServerValidationFailed>(object, [](JsonReader& r, ServerValidationFailed& failed) {
        failed.timestamp = r.requiredNumber("timestamp");
        failed.originalMessage = r.optionalString("originalMessage");
        failed.errors = r.optionalObjectList<ValidationError>("errors", [](JsonReader& e, ValidationError& error) {
            error.path = e.optionalStringList("path");
            error.message = e.requiredString("message");
            error.code = e.optionalString("code");
        });
    });
}

std::optional<ServerBatchAck> ServerBatchAck::decode(const QJsonObject& object)
{
    return decodeRecord<ServerBatchAck>(object, [](JsonReader& r, ServerBatchAck& ack) {
        ack.batchId = r.requiredString("batchId");
        ack.insertedCount = r.requiredInteger("insertedCount");
        ack.duplicatesSkipped = r.requiredInteger("duplicatesSkipped");
        ack.serverTimestamp = r.requiredNumber("serverTimestamp");
    });
}

std::optional<ServerSyncStart> ServerSyncStart::decode(const QJsonObject& object)
{
    return decodeRecord<ServerSyncStart>(object, [](JsonReader& r, ServerSyncStart& start) {
        start.timestamp = r.requiredNumber("timestamp");
        start.reason = r.optionalString("reason");
    });
}

std::optional<ServerSendMessage> ServerSendMessage::decode(const QJsonObject& object)
{
    return decodeRecord<ServerSendMessage>(object, [](JsonReader& r, ServerSendMessage& m) {
        m.timestamp = r.requiredNumber("timestamp");
        m.messageId = r.requiredString("messageId");
        m.requestId = r.optionalString("requestId");
        m.recipient = r.requiredString("recipient");
        m.body = r.requiredString("body");
        m.priority = r.optionalString("priority");
        m.isGroupChat = r.optionalBool("isGroupChat");
        m.groupId = r.optionalString("groupId");
        m.chatGuid = r.optionalString("chatGuid");
        m.groupDisplayName = r.optionalString("groupDisplayName");
        m.groupMembers = r.optionalStringList("groupMembers");
        m.chatStyle = r.optionalInteger("chatStyle");
        m.attachments = r.optionalObjectList<SendAttachment>("attachments", [](JsonReader& a, SendAttachment& attachment) {
            attachment.id = a.requiredString("id");
            attachment.fileName = a.requiredString("fileName");
            attachment.originalFileName = a.optionalString("originalFileName");
            attachment.fileSize = a.optionalInteger("fileSize");
            attachment.mimeType = a.optionalString("mimeType");
            attachment.downloadUrl = a.requiredString("downloadUrl");
        });
    });
}

QJsonObject OutboundMessageResult::toJson() const
{
    QJsonObject object{{typeKey, QStringLiteral("MESSAGE_RESULT")},
                       {QStringLiteral("messageId"), messageId},
                       {QStringLiteral("status"), success ? QStringLiteral("success") : QStringLiteral("failed")},
                       {QStringLiteral("timestamp"), timestamp}};
    if (recipient)
        object.insert(QStringLiteral("recipient"), *recipient);
    if (error)
        object.insert(QStringLiteral("error"), *error);
    if (guid)
        object.insert(QStringLiteral("guid"), *guid);
    return object;
}

QJsonObject OutboundSentMessageGuidUpdate::toJson() const
{
    QJsonObject object{{typeKey, QStringLiteral("SENT_MESSAGE_GUID_UPDATE")},
                       {QStringLiteral("messageId"), messageId},
                       {QStringLiteral("guid"), guid},
                       {QStringLiteral("timestamp"), timestamp}};
    if (isSent)
        object.insert(QStringLiteral("isSent"), *isSent);
    if (sendError)
        object.insert(QStringLiteral("sendError"), *sendError);
    return object;
}

QJsonObject OutboundPong::toJson() const
{
    return QJsonObject{{typeKey, QStringLiteral("PONG")}, {QStringLiteral("timestamp"), timestamp}};
}

QJsonObject OutboundStatusResponse::toJson() const
{
    QJsonObject payload;
    if (status.relayId)
        payload.insert(QStringLiteral("relayId"), *status.relayId);
    if (status.connected)
        payload.insert(QStringLiteral("connected"), *status.connected);
    if (status.relayStatus)
        payload.insert(QStringLiteral("relayStatus"), *status.relayStatus);
    if (status.messageQueue)
        payload.insert(QStringLiteral("messageQueue"),
                       QJsonObject{{QStringLiteral("queueLength"), status.messageQueue->queueLength},
                                   {QStringLiteral("isProcessing"), status.messageQueue->isProcessing}});
    return QJsonObject{{typeKey, QStringLiteral("STATUS_RESPONSE")},
                       {QStringLiteral("requestId"), requestId},
                       {QStringLiteral("timestamp"), timestamp},
                       {QStringLiteral("status"), payload}};
}

QJsonObject makeIdentify(const QString& relayId, const QJsonObject& systemInfo, double timestamp)
{
    return QJsonObject{{typeKey, QStringLiteral("IDENTIFY")},
                       {QStringLiteral("relayId"), relayId},
                       {QStringLiteral("systemInfo"), systemInfo},
                       {QStringLiteral("timestamp"), timestamp}};
}

QJsonObject makeHealthResponse(const QString& requestId, const QJsonObject& health, double timestamp)
{
    return QJsonObject{{typeKey, QStringLiteral("HEALTH_RESPONSE")},
                       {QStringLiteral("requestId"), requestId},
                       {QStringLiteral("timestamp"), timestamp},
                       {QStringLiteral("health"), health},
                       {QStringLiteral("status"), QStringLiteral("healthy")}};
}

} // namespace velto
