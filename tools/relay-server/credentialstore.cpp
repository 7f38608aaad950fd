/*
 * Issues single-use registration tokens and exchanges them for relay API keys, keeping only
 * SHA-256 hashes of both. issueToken() adds a hashed token record. redeem() validates a presented
 * token, marks it used and stores a new relay under the hash of its key. ownerOf() maps a
 * presented key back to its tenant and relay. Every change is written in full to one JSON file by
 * save(), which load() reads back at start; with no data folder the state lives only in memory.
 */
#include "credentialstore.h"

#include "platform/filestore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace velto::relayserver {

const QLatin1String CredentialStore::tokenPrefix("velt_");

namespace {
const QLatin1String storeFileName("registrations.json");
// 24 hours in milliseconds, 86,400,000. An expired token record is purged only once it is this far
// past its expiry.
constexpr qint64 forgetExpiredAfterMs = std::chrono::milliseconds(std::chrono::hours(24)).count();
} // namespace

int RegistrationFailure::httpStatus() const
{
    // 400 for a malformed request or token, 404 for an unknown token, 410 for one that can no
    // longer be used, 409 for a refused re-registration and 500 for storage.
    switch (m_code) {
    case Code::invalidRequest:
    case Code::invalidTokenFormat:
        return 400;
    case Code::tokenNotFound:
        return 404;
    case Code::tokenExpired:
    case Code::tokenUsed:
        return 410;
    case Code::relayAlreadyRegistered:
        return 409;
    case Code::storageFailed:
        return 500;
    }
    return 500;
}

QString RegistrationFailure::code() const
{
    switch (m_code) {
    case Code::invalidRequest:
        return QStringLiteral("invalid_request");
    case Code::invalidTokenFormat:
        return QStringLiteral("invalid_token_format");
    case Code::tokenNotFound:
        return QStringLiteral("token_not_found");
    case Code::tokenExpired:
        return QStringLiteral("token_expired");
    case Code::tokenUsed:
        // tokenUsed goes out as "token_exhausted"; the client sees this string, not the enum name.
        return QStringLiteral("token_exhausted");
    case Code::relayAlreadyRegistered:
        return QStringLiteral("relay_already_registered");
    case Code::storageFailed:
        return QStringLiteral("storage_failed");
    }
    return {};
}

QString RegistrationFailure::description() const
{
    switch (m_code) {
    case Code::invalidRequest:
        return QStringLiteral("Invalid registration request: %1").arg(m_detail);
    case Code::invalidTokenFormat:
        return QStringLiteral("The registration token is malformed");
    case Code::tokenNotFound:
        return QStringLiteral("Unknown registration token");
    case Code::tokenExpired:
        return QStringLiteral("The registration token has expired");
    case Code::tokenUsed:
        return QStringLiteral("The registration token has already been used");
    case Code::relayAlreadyRegistered:
        return QStringLiteral("This relay is already registered");
    case Code::storageFailed:
        return QStringLiteral("Cannot store the registration: %1").arg(m_detail);
    }
    return {};
}

QJsonObject RegisteredRelay::toJson() const
{
    // apiKey is left out here; save() adds the key hash under "keyHash" separately.
    return {{QStringLiteral("relayId"), relayId},
            {QStringLiteral("tenantId"), tenant.id},
            {QStringLiteral("tenantName"), tenant.name},
            {QStringLiteral("name"), name},
            {QStringLiteral("ownerName"), ownerName},
            {QStringLiteral("deviceInfo"), deviceInfo},
            {QStringLiteral("registeredAt"), registeredAt}};
}

CredentialStore::CredentialStore(QString dataDir, Tenant tenant, QStringList staticKeys, bool rejectReregistration)
    : m_dataDir(std::move(dataDir))
    , m_tenant(std::move(tenant))
    , m_staticKeys(std::move(staticKeys))
    , m_rejectReregistration(rejectReregistration)
{
}

bool CredentialStore::hasTokenFormat(const QString& token)
{
    // Checks shape only: "velt_", at least eight characters, an underscore, then at least one
    // more. Example: "velt_abcdefgh_x" has rest "abcdefgh_x" of size 10 with its first underscore
    // at index 8, so it passes. Issued tokens put the underscore at 12.
    if (!token.startsWith(tokenPrefix))
        return false;
    const QString rest = token.mid(tokenPrefix.size());
    const qsizetype underscore = rest.indexOf(QLatin1Char('_'));
    return rest.size() > 8 && underscore >= 8 && underscore + 1 < rest.size();
}

QString CredentialStore::hash(const QString& secret)
{
    // Hex digest of the UTF-8 bytes, always 64 characters. It is the map key for both tokens and
    // API keys.
    return QString::fromLatin1(QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString CredentialStore::randomText(int length)
{
    static const QLatin1String alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString text;
    text.reserve(length);
    for (int i = 0; i < length; ++i)
        text.append(alphabet.at(QRandomGenerator::system()->bounded(int(alphabet.size()))));
    return text;
}

Result<void, ServerError> CredentialStore::load()
{
    // No data folder means nothing to read; the store starts empty.
    if (m_dataDir.isEmpty())
        return {};
    if (auto made = FileStore::createDirectory(m_dataDir); !made)
        return fail(ServerError::file(made.error()));
    QFile file(QDir(m_dataDir).filePath(storeFileName));
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return fail(ServerError(ServerError::Code::readFile, file.fileName(), file.errorString()));
    // A file that is not a JSON object parses to an empty object and loads nothing, without an
    // error. Records are added to whatever the maps already hold.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    for (const auto& value : root.value(QLatin1String("tokens")).toArray()) {
        const QJsonObject token = value.toObject();
        // Times are read as doubles, which hold millisecond timestamps exactly. A missing "usedAt"
        // gives 0, which means unused.
        m_tokens.insert(token.value(QLatin1String("hash")).toString(),
                        TokenRecord{qint64(token.value(QLatin1String("expiresAt")).toDouble()),
                                    qint64(token.value(QLatin1String("usedAt")).toDouble())});
    }
    for (const auto& value : root.value(QLatin1String("relays")).toArray()) {
        const QJsonObject relay = value.toObject();
        RegisteredRelay record;
        record.relayId = relay.value(QLatin1String("relayId")).toString();
        record.tenant = {relay.value(QLatin1String("tenantId")).toString(),
                         relay.value(QLatin1String("tenantName")).toString()};
        record.name = relay.value(QLatin1String("name")).toString();
        record.ownerName = relay.value(QLatin1String("ownerName")).toString();
        record.deviceInfo = relay.value(QLatin1String("deviceInfo")).toObject();
        record.registeredAt = qint64(relay.value(QLatin1String("registeredAt")).toDouble());
        m_relays.insert(relay.value(QLatin1String("keyHash")).toString(), record);
    }
    return {};
}

Result<void, ServerError> CredentialStore::save() const
{
    if (m_dataDir.isEmpty())
        return {};
    QJsonArray tokens;
    for (auto it = m_tokens.cbegin(); it != m_tokens.cend(); ++it)
        tokens.append(QJsonObject{{QStringLiteral("hash"), it.key()},
                                  {QStringLiteral("expiresAt"), it->expiresAt},
                                  {QStringLiteral("usedAt"), it->usedAt}});
    QJsonArray relays;
    for (auto it = m_relays.cbegin(); it != m_relays.cend(); ++it) {
        QJsonObject relay = it->toJson();
        relay.insert(QStringLiteral("keyHash"), it.key());
        relays.append(relay);
    }
    const QJsonObject root{{QStringLiteral("tokens"), tokens}, {QStringLiteral("relays"), relays}};
    // The whole state is rewritten each time, with mode 0600. Each relay object gains "keyHash"
    // because the hash is its map key, not one of its fields.
    if (auto written = FileStore::replaceFile(QDir(m_dataDir).filePath(storeFileName),
                                               QJsonDocument(root).toJson(QJsonDocument::Indented), 0600);
        !written)
        return fail(ServerError::file(written.error()));
    return {};
}

IssuedToken CredentialStore::issueToken(std::chrono::seconds ttl)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Expired tokens are kept a while so a late attempt hears "expired" rather than "unknown".
    m_tokens.removeIf([now](const auto& entry) { return entry.value().expiresAt + forgetExpiredAfterMs < now; });

    // Shape "velt_" + 12 + "_" + 32 random characters, 50 in all, which hasTokenFormat() accepts.
    const QString token = tokenPrefix + randomText(12) + QLatin1Char('_') + randomText(32);
    // A ttl of 3600 s gives an expiry 3,600,000 ms after now.
    const qint64 expiresAt = now + std::chrono::milliseconds(ttl).count();
    m_tokens.insert(hash(token), TokenRecord{expiresAt, 0});
    // A token that is not persisted still works until a restart; the log says it will not survive one.
    if (auto saved = save(); !saved)
        qWarning("registration token not persisted: %s", qPrintable(saved.error().description()));
    // The plain token is returned only here; the store keeps only its hash.
    return {token, QDateTime::fromMSecsSinceEpoch(expiresAt, Qt::UTC)};
}

Result<RegisteredRelay, RegistrationFailure> CredentialStore::redeem(const RegistrationRequest& request)
{
    using Code = RegistrationFailure::Code;
    // Checks run in a fixed order: shape, known hash, already used, then expiry. So a used token
    // reports tokenUsed even after it has expired.
    const QString token = request.token.trimmed();
    if (!hasTokenFormat(token))
        return fail(RegistrationFailure(Code::invalidTokenFormat));
    const QString tokenHash = hash(token);
    if (!m_tokens.contains(tokenHash))
        return fail(RegistrationFailure(Code::tokenNotFound));
    const TokenRecord record = m_tokens.value(tokenHash);
    if (record.usedAt != 0)
        return fail(RegistrationFailure(Code::tokenUsed));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // At exactly expiresAt the token is already refused.
    if (now >= record.expiresAt)
        return fail(RegistrationFailure(Code::tokenExpired));

    // A relay that sends no id gets a random 24-character one.
    const QString relayId = request.relayId.isEmpty() ? randomText(24) : request.relayId;
    const auto sameRelay = [&relayId](const auto& entry) { return entry.value().relayId == relayId; };
    const bool known = std::any_of(m_relays.keyValueBegin(), m_relays.keyValueEnd(),
                                   [&relayId](const auto& entry) { return entry.second.relayId == relayId; });
    // When re-registration is allowed, a known relay id goes ahead and its old key is removed
    // below.
    if (known && m_rejectReregistration)
        return fail(RegistrationFailure(Code::relayAlreadyRegistered));

    RegisteredRelay relay;
    relay.relayId = relayId;
    relay.apiKey = QStringLiteral("vrk_") + randomText(40);
    relay.tenant = m_tenant;
    relay.name = request.name;
    relay.ownerName = request.ownerName;
    relay.deviceInfo = request.deviceInfo;
    relay.registeredAt = now;

    // Copies of both maps let a failed save leave memory matching what the file still holds.
    const QHash<QString, TokenRecord> previousTokens = m_tokens;
    const QHash<QString, RegisteredRelay> previousRelays = m_relays;
    // Keeps the expiry but sets usedAt to now, so later attempts with this token fail with
    // tokenUsed.
    m_tokens.insert(tokenHash, TokenRecord{record.expiresAt, now});
    // One key per relay: registering again replaces the earlier key.
    m_relays.removeIf(sameRelay);
    m_relays.insert(hash(relay.apiKey), relay);
    if (auto saved = save(); !saved) {
        // Nothing was handed out, so the token stays usable.
        m_tokens = previousTokens;
        m_relays = previousRelays;
        return fail(RegistrationFailure(Code::storageFailed, saved.error().description()));
    }
    return relay;
}

std::optional<KeyOwner> CredentialStore::ownerOf(const QString& apiKey) const
{
    // An empty key is refused before the static keys are compared, so an empty entry in the static
    // list never matches.
    if (apiKey.isEmpty())
        return std::nullopt;
    // Keys given at startup compare as plain text and belong to the configured tenant with no
    // relay id. Registered keys are looked up by their hash.
    if (m_staticKeys.contains(apiKey))
        return KeyOwner{m_tenant, {}};
    const auto found = m_relays.constFind(hash(apiKey));
    if (found == m_relays.cend())
        return std::nullopt;
    return KeyOwner{found->tenant, found->relayId};
}

QList<RegisteredRelay> CredentialStore::registrations() const
{
    QList<RegisteredRelay> list = m_relays.values();
    // Oldest registration first. std::sort fixes no order among equal timestamps.
    std::sort(list.begin(), list.end(),
              [](const RegisteredRelay& a, const RegisteredRelay& b) { return a.registeredAt < b.registeredAt; });
    return list;
}

} // namespace velto::relayserver
