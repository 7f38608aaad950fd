// The endpoints a relay uses over plain HTTP: attachment upload and download, registration, and
// the "/connect" page a user opens to get a registration token.
#include "relayserver.h"

#include "httpreply.h"
#include "multipartparser.h"
#include "webpages.h"

#include <QFile>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QUrlQuery>

namespace velto::relayserver {

namespace {

using HttpReply::Status;
using HttpReply::json;
using HttpReply::error;

// The registration body is a few hundred bytes; anything far bigger is not a relay.
constexpr qsizetype maxRegistrationBody = qsizetype(64) * 1024;
// Room for the multipart framing and the message id around the file itself.
constexpr qint64 multipartOverhead = qint64(64) * 1024;

// Finds a header by case-insensitive name and returns the first match decoded as UTF-8. The
// optional `present` flag tells a header that was absent from one sent with an empty value, which
// postUpload uses to choose between its "Missing" and "Invalid" API key messages.
QString headerValue(const QHttpServerRequest& request, QByteArrayView name, bool* present = nullptr)
{
    for (const auto& [key, value] : request.headers()) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            if (present)
                *present = true;
            return QString::fromUtf8(value);
        }
    }
    // No header matched: report it absent and return an empty string.
    if (present)
        *present = false;
    return {};
}

} // namespace

// Builds the public download URL for a stored path. Each '/'-separated segment is percent-encoded
// on its own, so the slashes stay separators, e.g. "ab/my file.txt" becomes httpBase() +
// "/storage/ab/my%20file.txt". getStorage reverses this by fully decoding the request path and
// stripping the "/storage/" prefix.
QString RelayServer::storageUrl(const QString& storagePath) const
{
    QString encoded;
    for (const QString& part : storagePath.split(QLatin1Char('/'))) {
        if (!encoded.isEmpty())
            encoded.append(QLatin1Char('/'));
        encoded.append(QString::fromLatin1(QUrl::toPercentEncoding(part)));
    }
    return httpBase() + QStringLiteral("/storage/") + encoded;
}

// Answers a plain HTTP request on the relay route that did not ask for a WebSocket upgrade with
// 426.
void RelayServer::getRelayWithoutUpgrade(const QHttpServerRequest&, QHttpServerResponder& responder)
{
    error(responder, Status::UpgradeRequired, QStringLiteral("WebSocket upgrade required"));
}

// Upload flow: authenticate with the x-api-key header, reject an oversized body before parsing it,
// parse the multipart body, require exactly one "file" part, store it, record an UPLOAD event and
// reply with the storage path, URL and size.
void RelayServer::postUpload(const QHttpServerRequest& request, QHttpServerResponder& responder)
{
    bool keyPresent = false;
    const QString key = headerValue(request, "x-api-key", &keyPresent);
    // Any key that the credential store maps to no owner is refused with 401, whether or not the
    // header was sent.
    const std::optional<KeyOwner> owner = m_credentials.ownerOf(key);
    if (!owner)
        return error(responder, Status::Unauthorized,
                          keyPresent ? QStringLiteral("Invalid API key") : QStringLiteral("Missing API key"));

    const QByteArray body = request.body();
    const QString limitText = QStringLiteral("File exceeds %1 bytes limit").arg(m_options.maxUploadBytes);
    // Coarse check before parsing: the body may exceed maxUploadBytes by the 64 KiB framing
    // allowance, so with a 1,000,000 byte limit a body of up to 1,065,536 bytes gets parsed. The
    // exact limit on the file itself is checked below.
    if (body.size() > m_options.maxUploadBytes + multipartOverhead)
        return error(responder, Status::PayloadTooLarge, limitText);

    // The multipart boundary comes from the Content-Type header; a parse failure becomes a 400
    // carrying the parser's description.
    const auto parts = MultipartParser::parse(headerValue(request, "content-type").toUtf8(), body);
    if (!parts)
        return error(responder, Status::BadRequest, parts.error().description());

    const MultipartPart* file = nullptr;
    QString messageId;
    // A second "file" part is rejected. If there are several "messageId" parts, the last one wins,
    // and parts with any other name are ignored.
    for (const MultipartPart& part : *parts) {
        if (part.name == QLatin1String("file")) {
            if (file)
                return error(responder, Status::BadRequest, QStringLiteral("Expected exactly one file part"));
            file = &part;
        } else if (part.name == QLatin1String("messageId")) {
            messageId = QString::fromUtf8(part.data);
        }
    }
    if (!file)
        return error(responder, Status::BadRequest, QStringLiteral("Missing file part"));
    // Exact limit on the file content, which the framing allowance above could otherwise let
    // slightly exceed maxUploadBytes.
    if (file->data.size() > m_options.maxUploadBytes)
        return error(responder, Status::PayloadTooLarge, limitText);

    // The client's file name is optional; without one, an empty name is passed to the store.
    const QString sentName = file->fileName.value_or(QString());
    const auto stored = m_uploads.store(sentName, file->data);
    if (!stored)
        return error(responder, Status::InternalServerError, stored.error().description());

    const QString url = storageUrl(stored->storagePath);
    // The event carries both the relative storage path and the on-disk file it resolves to, so a
    // test can inspect the stored bytes directly.
    record({{QStringLiteral("source"), QStringLiteral("http")},
            {QStringLiteral("type"), QStringLiteral("UPLOAD")},
            {QStringLiteral("relayId"), owner->relayId},
            {QStringLiteral("messageId"), messageId},
            {QStringLiteral("fileName"), sentName},
            {QStringLiteral("mimeType"), QString::fromUtf8(file->contentType)},
            {QStringLiteral("size"), stored->size},
            {QStringLiteral("storagePath"), stored->storagePath},
            {QStringLiteral("storedFile"), m_uploads.resolve(stored->storagePath)},
            {QStringLiteral("storageUrl"), url}});
    // The reply uses snake_case keys, unlike the camelCase fields of the recorded event.
    json(responder, {{QStringLiteral("storage_path"), stored->storagePath},
                          {QStringLiteral("storage_url"), url},
                          {QStringLiteral("size"), stored->size}});
}

void RelayServer::getStorage(const QHttpServerRequest& request, QHttpServerResponder& responder)
{
    // Strips the "/storage/" prefix from the decoded path. The upload store resolves the rest, and
    // an empty result means it maps to no file.
    const QString path = request.url().path(QUrl::FullyDecoded).mid(QLatin1String("/storage/").size());
    const QString file = m_uploads.resolve(path);
    QFile input(file);
    // An unresolvable path and a file that cannot be opened both answer 404.
    if (file.isEmpty() || !input.open(QIODevice::ReadOnly))
        return error(responder, Status::NotFound, QStringLiteral("No such file"));
    // The MIME type is guessed from the file name's extension only, not from its content.
    const QByteArray mime = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchExtension).name().toUtf8();
    responder.write(input.readAll(), mime);
}

// Issues a registration token. The lifetime defaults to the configured tokenTtl, and an explicit
// ttlSeconds must be an integer from 0 to ten years (315,360,000 seconds).
void RelayServer::getConnect(const QHttpServerRequest& request, QHttpServerResponder& responder)
{
    const QUrlQuery query = request.query();
    qint64 ttl = m_options.tokenTtl.count();
    if (query.hasQueryItem(QStringLiteral("ttlSeconds"))) {
        bool ok = false;
        ttl = query.queryItemValue(QStringLiteral("ttlSeconds")).toLongLong(&ok);
        // For example, ttlSeconds=abc, -5 or 400000000 is answered with 400 before any token is
        // issued.
        if (!ok || ttl < 0 || ttl > 10LL * 365 * 86400)
            return error(responder, Status::BadRequest, QStringLiteral("ttlSeconds must be a whole number"));
    }
    const IssuedToken issued = m_credentials.issueToken(std::chrono::seconds(ttl));
    QUrl link;
    link.setScheme(QStringLiteral("velto"));
    link.setHost(QStringLiteral("register"));
    link.setQuery(QUrlQuery{{QStringLiteral("token"), issued.token}});
    const QString linkText = link.toString(QUrl::FullyEncoded);
    // The event records only the expiry in milliseconds since the epoch, not the token itself.
    record({{QStringLiteral("source"), QStringLiteral("http")},
            {QStringLiteral("type"), QStringLiteral("TOKEN_ISSUED")},
            {QStringLiteral("expiresAt"), issued.expiresAt.toMSecsSinceEpoch()}});

    // JSON is chosen by ?format=json or by an Accept header that mentions application/json;
    // anything else gets the HTML page. In both cases the token has already been issued and
    // recorded.
    const bool wantsJson = query.queryItemValue(QStringLiteral("format")) == QLatin1String("json")
        || headerValue(request, "accept").contains(QLatin1String("application/json"));
    if (wantsJson) {
        return json(responder, {{QStringLiteral("token"), issued.token},
                                {QStringLiteral("link"), linkText},
                                {QStringLiteral("expiresAt"), issued.expiresAt.toString(Qt::ISODateWithMs)},
                                {QStringLiteral("expiresAtMs"), issued.expiresAt.toMSecsSinceEpoch()}});
    }
    responder.write(WebPages::connect(issued.token, linkText, issued.expiresAt), "text/html; charset=utf-8");
}

// Registration: check the body's size and shape, build a RegistrationRequest and redeem its token
// through the credential store. Shape errors and redeem failures alike go through `refuse`, which
// logs a REGISTRATION_FAILED event and replies with the failure's own code, message and HTTP
// status.
void RelayServer::postRegister(const QHttpServerRequest& request, QHttpServerResponder& responder)
{
    const auto refuse = [&](const RegistrationFailure& failure) {
        record({{QStringLiteral("source"), QStringLiteral("http")},
                {QStringLiteral("type"), QStringLiteral("REGISTRATION_FAILED")},
                {QStringLiteral("error"), failure.code()},
                {QStringLiteral("status"), failure.httpStatus()}});
        json(responder, {{QStringLiteral("error"), failure.code()}, {QStringLiteral("message"), failure.description()}},
                  Status(failure.httpStatus()));
    };
    using Code = RegistrationFailure::Code;

    // Oversized bodies are answered with a plain error instead of `refuse`, so they leave no event
    // behind.
    if (request.body().size() > maxRegistrationBody)
        return error(responder, Status::PayloadTooLarge, QStringLiteral("Request too large"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(RegistrationFailure(Code::invalidRequest, QStringLiteral("body is not a JSON object")));
    const QJsonObject body = document.object();
    if (!body.value(QLatin1String("token")).isString())
        return refuse(RegistrationFailure(Code::invalidRequest, QStringLiteral("token is required")));
    const QJsonValue identity = body.value(QLatin1String("relayIdentity"));
    // relayIdentity may be left out. If it is present, it must be an object with a string "id": a
    // non-object turns into an empty object here, so its id is undefined and the request is
    // refused.
    if (!identity.isUndefined() && !identity.toObject().value(QLatin1String("id")).isString())
        return refuse(RegistrationFailure(Code::invalidRequest, QStringLiteral("relayIdentity.id must be a string")));

    RegistrationRequest registration;
    registration.token = body.value(QLatin1String("token")).toString();
    registration.relayId = identity.toObject().value(QLatin1String("id")).toString();
    // Missing or non-string name fields become empty strings, and a missing or non-object
    // deviceInfo becomes an empty object; only the token and relayIdentity shapes are enforced.
    registration.name = body.value(QLatin1String("name")).toString();
    registration.ownerName = body.value(QLatin1String("ownerName")).toString();
    registration.deviceInfo = body.value(QLatin1String("deviceInfo")).toObject();
    const auto registered = m_credentials.redeem(registration);
    if (!registered)
        return refuse(registered.error());

    // The REGISTERED event keeps the whole request body for tests to inspect.
    record({{QStringLiteral("source"), QStringLiteral("http")},
            {QStringLiteral("type"), QStringLiteral("REGISTERED")},
            {QStringLiteral("relayId"), registered->relayId},
            {QStringLiteral("request"), body}});
    // Success answers 201 with the relay id, tenant and the newly issued API key.
    json(responder, {{QStringLiteral("relayId"), registered->relayId},
                          {QStringLiteral("tenantId"), registered->tenant.id},
                          {QStringLiteral("tenantName"), registered->tenant.name},
                          {QStringLiteral("apiKey"), registered->apiKey}},
              Status::Created);
}

} // namespace velto::relayserver
