/*
 * Builds a registration request, posts it and turns the reply into stored credentials.
 * registerRelay checks the HTTP address built from the server URL, posts the compact JSON from
 * requestBody with a transfer time-out, and awaits the HttpExchange outcome. It passes that
 * outcome to answer only if the service still exists. answer maps transport errors, rejected
 * statuses and malformed bodies to RegistrationError codes, and otherwise fills RelayCredentials.
 * registerRelay saves those credentials before returning them, and a failed save turns the whole
 * call into a storage error even after an accepted reply.
 */
#include "relayregistrationservice.h"

#include "common/configuration.h"
#include "GetLocalUserLib/getlocaluserlib.h"
#include "platform/task.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QSysInfo>
#include <QUrl>


#include <memory>

namespace velto {

namespace {
using Code = RegistrationError::Code;

// Gives a value only when the member is a JSON string, so a missing key, a null and a number all
// come back as nullopt and are handled alike.
std::optional<QString> stringMember(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}
} // namespace

RelayRegistrationService::RelayRegistrationService(QObject* parent, std::chrono::milliseconds timeout)
    : QObject(parent)
    , m_timeout(timeout)
    , m_http(new HttpExchange(this))
{
}

RelayRegistrationService::~RelayRegistrationService() = default;

QJsonObject RelayRegistrationService::requestBody(const QString& token, const QString& relayId, const QString& name,
                                                  const std::optional<QString>& ownerName)
{
    // The hostname and product name are read from the running system on each call, while the OS
    // field is fixed text.
    QJsonObject body{
        {QStringLiteral("token"), token},
        {QStringLiteral("relayIdentity"), QJsonObject{{QStringLiteral("id"), relayId}}},
        {QStringLiteral("deviceInfo"),
         QJsonObject{{QStringLiteral("hostname"), QSysInfo::machineHostName()},
                     {QStringLiteral("os"), QStringLiteral("macOS")},
                     {QStringLiteral("version"), QSysInfo::prettyProductName()}}},
    };
    // An empty name or owner name is left out of the body rather than sent as an empty string.
    if (!name.isEmpty())
        body.insert(QStringLiteral("name"), name);
    if (ownerName && !ownerName->isEmpty())
        body.insert(QStringLiteral("ownerName"), *ownerName);
    return body;
}


QCoro::Task<Result<RelayCredentials, RegistrationError>>
RelayRegistrationService::registerRelay(QString apiServerUrl, QString token, QString relayId, QString name)
{
    const QString address = Configuration::httpBaseUrl(apiServerUrl) + registerPath;
    // In StrictMode a malformed address becomes invalid instead of being quietly corrected, so the
    // check below catches it.
    const QUrl url(address, QUrl::StrictMode);
    // Only an absolute HTTP address can be sent to; anything else would fail later with a less
    // helpful text.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        co_return fail(RegistrationError(Code::invalidUrl));

    // The owner name is the local user's display name, which requestBody drops when it is empty.
    const QByteArray payload = QJsonDocument(requestBody(token, relayId, name, GetLocalUserLib::getLocalUserDisplayName()))
                                   .toJson(QJsonDocument::Compact);
    QNetworkRequest request(url);
    // The time-out limits time without progress, not the total duration. The default of 60000 ms
    // fits the int the request takes.
    request.setTransferTimeout(int(m_timeout.count()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    m_logger.info(QStringLiteral("Registering relay '%1' at %2").arg(name, url.toString()));

    // The guard is taken before the await. If the service is destroyed while the reply is pending,
    // the code below touches no member and reports a cancellation without calling answer.
    const Guard guard(this);
    QNetworkReply* reply = m_http->network()->post(request, payload);
    QCoro::Task<HttpReplyOutcome> finishing = m_http->finish(reply);
    const HttpReplyOutcome outcome = co_await finishing;
    if (!guard.alive())
        co_return fail(RegistrationError(Code::networkFailed, QStringLiteral("Registration cancelled")));

    auto result = answer(outcome, apiServerUrl);
    if (!result)
        co_return result;
    // Credentials are saved only after answer has accepted them. A failed save is reported with
    // the save error's own text.
    if (auto saved = result->save(); !saved)
        co_return fail(RegistrationError(Code::storageFailed, saved.error().description()));
    m_logger.info(QStringLiteral("Registration successful, relayId: %1").arg(result->relayId));
    co_return result;
}

Result<RelayCredentials, RegistrationError> RelayRegistrationService::answer(const HttpReplyOutcome& outcome,
                                                                             const QString& apiServerUrl) const
{
    // Only 200 and 201 count as success. A missing status means no HTTP reply arrived at all.
    const bool accepted = outcome.status == 200 || outcome.status == 201;
    // Examples: a refused connection has no status and gives networkFailed with "(ECONNREFUSED)"
    // appended. No status together with NoError gives invalidResponse. A 200 that still carries a
    // network error also lands in this branch.
    if (!outcome.status || (accepted && outcome.error != QNetworkReply::NoError)) {
        switch (outcome.error) {
        case QNetworkReply::NoError:
            return fail(RegistrationError(Code::invalidResponse));
        case QNetworkReply::ConnectionRefusedError:
            // The errno name lets the advice recognise an unreachable server.
            return fail(RegistrationError(Code::networkFailed, outcome.errorString + QStringLiteral(" (ECONNREFUSED)")));
        // With the default 60000 ms, the text reads "no answer within 60 s".
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
            // Qt reports its own transfer time-out as a cancellation; only the time-out cancels here.
            return fail(RegistrationError(Code::networkFailed,
                                          QStringLiteral("Registration request timeout: no answer within %1 s")
                                              .arg(double(m_timeout.count()) / 1000.0)));
        default:
            return fail(RegistrationError(Code::networkFailed, outcome.errorString));
        }
    }

    if (!accepted) {
        // The stateless decoder flags invalid UTF-8 through hasError, so the log and the fallback
        // message say "Unknown error" instead of showing replacement characters.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(outcome.body);
        if (decoder.hasError())
            text = QStringLiteral("Unknown error");
        m_logger.error(QStringLiteral("Registration failed (%1): %2").arg(*outcome.status).arg(text));
        // The server's "error" string is preferred, then "code", then the whole body. For example,
        // a 401 with body {"code":"x"} gives serverError(401, "x").
        const QJsonDocument document = QJsonDocument::fromJson(outcome.body);
        if (document.isObject()) {
            const QJsonObject object = document.object();
            if (const auto error = stringMember(object, "error"))
                return fail(RegistrationError::serverError(*outcome.status, *error));
            if (const auto code = stringMember(object, "code"))
                return fail(RegistrationError::serverError(*outcome.status, *code));
        }
        return fail(RegistrationError::serverError(*outcome.status, text));
    }

    // An unparsable or non-object body yields an empty object, which then fails the member check
    // as invalidResponseFormat.
    const QJsonObject object = QJsonDocument::fromJson(outcome.body).object();
    const auto relayId = stringMember(object, "relayId");
    const auto tenantId = stringMember(object, "tenantId");
    const auto apiKey = stringMember(object, "apiKey");
    if (!relayId || !tenantId || !apiKey)
        return fail(RegistrationError(Code::invalidResponseFormat));

    RelayCredentials credentials;
    credentials.relayId = *relayId;
    credentials.tenantId = *tenantId;
    credentials.apiKey = *apiKey;
    // tenantName may be absent. registeredAt is the local time in milliseconds since the epoch,
    // taken when the answer is processed.
    credentials.tenantName = stringMember(object, "tenantName");
    credentials.backendUrl = apiServerUrl;
    credentials.registeredAt = quint64(QDateTime::currentMSecsSinceEpoch());
    return credentials;
}

} // namespace velto
