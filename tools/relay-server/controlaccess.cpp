/*
 * Decides whether an HTTP request may reach the control routes. load() fixes the token once at
 * start: a given token, one kept in the data folder, or a freshly made one. setOwnOrigins() lists
 * the origins of the server's own pages once the bound port is known. check() then tests each
 * request against both, in order: Origin first, then the token header, then the content type of a
 * POST.
 */
#include "controlaccess.h"

#include "platform/filestore.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>

namespace velto::relayserver {

namespace {

QString freshToken()
{
    // 24 is a multiple of 3, so the Base64 text is exactly 32 characters and there is no padding
    // left to omit.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Compares without stopping at the first difference, so timing does not reveal a prefix.
bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    // A length mismatch returns at once; only inputs of equal length get the full pass over every
    // byte.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

// Returns the first header whose name matches without regard to case, trimmed. When the header is
// absent it returns an empty value, which check() then treats as a wrong token or an unaccepted
// content type.
QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value.trimmed();
    }
    return {};
}

// Needed beside headerValue() because an Origin header that is present but empty must still be
// checked, not skipped.
bool hasHeader(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

Result<void, ServerError> ControlAccess::load(const QString& given, const QString& dataDir)
{
    if (!given.isEmpty()) {
        m_token = given;
        return {};
    }
    // Without a data folder the token lives only in memory and changes on every run.
    if (dataDir.isEmpty()) {
        m_token = freshToken();
        return {};
    }
    const QString path = QDir(dataDir).filePath(QLatin1String(tokenFileName));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // Surrounding whitespace, such as the newline written below, is trimmed. An empty or
        // unreadable file falls through to making a new token.
        m_token = QString::fromUtf8(file.readAll()).trimmed();
        if (!m_token.isEmpty())
            return {};
    }
    m_token = freshToken();
    // The new token is already in m_token if creating the folder or writing the file fails, but
    // the error is returned and start() stops.
    if (!QDir().mkpath(dataDir))
        return fail(ServerError(ServerError::Code::dataFolder, dataDir));
    if (auto written = FileStore::replaceFile(path, m_token.toUtf8() + '\n', 0600); !written)
        return fail(ServerError(ServerError::Code::controlToken, path, written.error().description()));
    return {};
}

void ControlAccess::setOwnOrigins(const QString& host, quint16 port)
{
    const QString suffix = QLatin1Char(':') + QString::number(port);
    m_ownOrigins = {QStringLiteral("http://127.0.0.1") + suffix, QStringLiteral("http://localhost") + suffix,
                    QStringLiteral("http://[::1]") + suffix};
    const QHostAddress address(host);
    const bool any = address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
    if (!any && !address.isNull()) {
        const QString name = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
        m_ownOrigins.append(QStringLiteral("http://") + name + suffix);
    }
}

std::optional<ControlAccess::Refusal> ControlAccess::check(const QHttpServerRequest& request, bool binaryAllowed) const
{
    using Status = QHttpServerResponder::StatusCode;
    // A browser names the page a request comes from; only the server's own pages may call.
    if (hasHeader(request, "origin")) {
        const QString origin = QString::fromUtf8(headerValue(request, "origin"));
        if (!m_ownOrigins.contains(origin, Qt::CaseInsensitive))
            return Refusal{Status::Forbidden, QStringLiteral("Requests from another origin are refused")};
    }
    if (!sameSecret(headerValue(request, tokenHeader), m_token.toUtf8()))
        return Refusal{Status::Unauthorized,
                       QStringLiteral("Missing or wrong control token (header %1)").arg(QLatin1String(tokenHeader))};
    if (request.method() == QHttpServerRequest::Method::Post) {
        // Parameters after ';' are dropped and the case is folded, so "Application/JSON;
        // charset=utf-8" becomes "application/json". A missing header gives an empty type, which
        // is refused with 415.
        const QByteArray type = headerValue(request, "content-type").split(';').first().trimmed().toLower();
        const bool accepted = type == "application/json" || (binaryAllowed && type == "application/octet-stream");
        if (!accepted)
            return Refusal{Status::UnsupportedMediaType,
                           binaryAllowed ? QStringLiteral("Content-Type must be application/json or application/octet-stream")
                                         : QStringLiteral("Content-Type must be application/json")};
    }
    return std::nullopt;
}

} // namespace velto::relayserver
