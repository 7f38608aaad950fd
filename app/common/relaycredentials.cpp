/*
 * Converts relay credentials between the struct and the JSON of relay-auth.json, and loads and
 * saves that file. decode requires relayId, tenantId and apiKey as strings. It accepts tenantName,
 * backendUrl and registeredAt when absent or null, but rejects the whole document if a present
 * value has the wrong type. encode writes only the optional keys that are set. load and save take
 * the file path at call time, and save creates the config directory before writing.
 */
#include "relaycredentials.h"

#include "configuration.h"
#include "platform/filestore.h"
#include "platform/logger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace velto {

namespace {
const Logger& log()
{
    static const Logger logger("Configuration");
    return logger;
}

// A present key of the wrong type makes the file unreadable; null counts as absent.
bool readOptionalString(const QJsonObject& o, const char* key, std::optional<QString>& out)
{
    // value() returns an undefined value for a missing key, so a missing key and an explicit null
    // both leave `out` untouched.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}
} // namespace

std::optional<RelayCredentials> RelayCredentials::decode(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // A parse error or a top level that is not an object, such as an array or a bare string, gives
    // no credentials.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue relayId = o.value(QLatin1String("relayId"));
    const QJsonValue tenantId = o.value(QLatin1String("tenantId"));
    const QJsonValue apiKey = o.value(QLatin1String("apiKey"));
    // Only the type is checked: empty strings pass.
    if (!relayId.isString() || !tenantId.isString() || !apiKey.isString())
        return std::nullopt;

    RelayCredentials c;
    c.relayId = relayId.toString();
    c.tenantId = tenantId.toString();
    c.apiKey = apiKey.toString();
    if (!readOptionalString(o, "tenantName", c.tenantName) || !readOptionalString(o, "backendUrl", c.backendUrl))
        return std::nullopt;
    const QJsonValue registeredAt = o.value(QLatin1String("registeredAt"));
    if (!registeredAt.isUndefined() && !registeredAt.isNull()) {
        // A non-number gives -1 here, but the isDouble test below rejects it first. 1.5 fails the
        // floor test, -3 fails the range test, and 1700000000000 passes and is stored exactly.
        const double ms = registeredAt.toDouble(-1);
        // Range first: converting a double beyond the integer's range is undefined. The upper
        // bound is what the file can hold again (it is written as a signed 64-bit number).
        constexpr double limit = 9223372036854775808.0; // 2^63
        if (!registeredAt.isDouble() || !(ms >= 0 && ms < limit) || ms != std::floor(ms))
            return std::nullopt;
        c.registeredAt = quint64(ms);
    }
    return c;
}

QByteArray RelayCredentials::encode() const
{
    // QJsonObject keeps its keys sorted, which gives the sorted file layout.
    QJsonObject o{{QStringLiteral("relayId"), relayId},
                  {QStringLiteral("tenantId"), tenantId},
                  {QStringLiteral("apiKey"), apiKey}};
    if (tenantName)
        o.insert(QStringLiteral("tenantName"), *tenantName);
    if (backendUrl)
        o.insert(QStringLiteral("backendUrl"), *backendUrl);
    if (registeredAt)
        o.insert(QStringLiteral("registeredAt"), qint64(*registeredAt));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

std::optional<RelayCredentials> RelayCredentials::load()
{
    const QString path = Configuration::relayAuthFile();
    QFile file(path);
    std::optional<RelayCredentials> credentials;
    if (file.open(QIODevice::ReadOnly))
        credentials = decode(file.readAll());
    // A missing file, an unreadable file and malformed content all log this same message, and the
    // caller sees only an empty result.
    if (!credentials)
        log().error(QStringLiteral("No relay credentials found at %1").arg(path));
    return credentials;
}

Result<void, FileError> RelayCredentials::save() const
{
    // The directory must exist before replaceFile writes into it. Its FileError is returned
    // unchanged, and nothing is written.
    if (auto dir = Configuration::ensureConfigDir(); !dir)
        return dir;
    return FileStore::replaceFile(Configuration::relayAuthFile(), encode(), 0600);
}

} // namespace velto
