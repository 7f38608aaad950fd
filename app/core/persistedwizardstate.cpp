/*
 * Converts the setup record to and from compact JSON and stores it in the wizard-state file.
 * Decoding checks each member separately through small readers that return a Member: ok with no
 * value when the key is missing or null, ok with a value when the type fits, and not ok on a wrong
 * type; decode succeeds only if every member is ok. encode writes only the fields that hold a
 * value, so a round trip keeps absent fields absent. load reads the file and decodes it; save
 * makes sure the configuration directory exists before replacing the file.
 */
#include "persistedwizardstate.h"

#include "common/configuration.h"
#include "platform/filestore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velto {

namespace {

constexpr qint64 referenceDateUnixSeconds = 978307200; // 2001-01-01T00:00:00Z

// A decoded member: absent, present with a value, or present with the wrong type.
template <typename T>
struct Member {
    // Defaults to ok with no value, so a reader returning {} means the key was absent.
    bool ok = true;
    std::optional<T> value;
};

bool absent(const QJsonValue& v)
{
    // A JSON null is treated exactly like a missing key.
    return v.isUndefined() || v.isNull();
}

Member<QString> stringAt(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return {};
    // A present key of another type, such as a number, makes the whole decode fail rather than
    // being dropped.
    if (!v.isString())
        return {false, {}};
    return {true, v.toString()};
}

// Unlike the other readers this has no absent case: a missing, null or non-Boolean value all give
// none, which the caller treats as failure.
std::optional<bool> requiredBool(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

Member<PersistedPermissionStates> permissionStatesAt(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return {};
    // toObject on a non-object yields an empty object, so both lookups below miss and the combined
    // check fails either way.
    const QJsonObject states = v.toObject();
    const QJsonValue fullDisk = states.value(QLatin1String("fullDisk"));
    const QJsonValue contacts = states.value(QLatin1String("contacts"));
    // Both states must be strings; an object missing either one fails.
    if (!v.isObject() || !fullDisk.isString() || !contacts.isString())
        return {false, {}};
    return {true, PersistedPermissionStates{fullDisk.toString(), contacts.toString()}};
}

Member<PermissionsAcknowledged> acknowledgementsAt(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return {};
    if (!v.isObject())
        return {false, {}};
    const QJsonObject a = v.toObject();
    const auto fullDisk = requiredBool(a, "fullDisk");
    const auto contacts = requiredBool(a, "contacts");
    const auto override = requiredBool(a, "override");
    if (!fullDisk || !contacts || !override)
        return {false, {}};

    // The three required flags are set now; the three optional members start empty and are filled
    // only when present.
    PermissionsAcknowledged acknowledged{*fullDisk, *contacts, *override, {}, {}, {}};
    const QJsonValue timestamp = a.value(QLatin1String("overrideTimestamp"));
    if (!absent(timestamp)) {
        if (!timestamp.isDouble())
            return {false, {}};
        // Any JSON number passes isDouble, since QJsonValue reports every number as Double, so a
        // whole number in the file is read as a double.
        acknowledged.overrideTimestamp = timestamp.toDouble();
    }
    const QJsonValue overridden = a.value(QLatin1String("overriddenPermissions"));
    if (!absent(overridden)) {
        if (!overridden.isArray())
            return {false, {}};
        QStringList names;
        for (const auto& name : overridden.toArray()) {
            // One non-string element rejects the whole list, and with it the whole record.
            if (!name.isString())
                return {false, {}};
            names.append(name.toString());
        }
        acknowledged.overriddenPermissions = names;
    }
    // Reuses the outer member reader, so a missing or null lastCheckedStates is allowed but a
    // malformed one fails.
    const auto states = permissionStatesAt(a, "lastCheckedStates");
    if (!states.ok)
        return {false, {}};
    acknowledged.lastCheckedStates = states.value;
    return {true, acknowledged};
}

Member<QList<ManualAccount>> accountsAt(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return {};
    if (!v.isArray())
        return {false, {}};
    QList<ManualAccount> accounts;
    for (const auto& entry : v.toArray()) {
        // A non-object entry or one that ManualAccount::fromJson rejects fails the list; no
        // partial list is kept.
        const auto account = entry.isObject() ? ManualAccount::fromJson(entry.toObject()) : std::nullopt;
        if (!account)
            return {false, {}};
        accounts.append(*account);
    }
    return {true, accounts};
}

QJsonObject encodeAcknowledged(const PermissionsAcknowledged& a)
{
    // The three flags are always written, matching requiredBool in decoding, which rejects
    // acknowledgements without them.
    QJsonObject o{{QStringLiteral("fullDisk"), a.fullDisk},
                  {QStringLiteral("contacts"), a.contacts},
                  {QStringLiteral("override"), a.override}};
    if (a.overrideTimestamp)
        o.insert(QStringLiteral("overrideTimestamp"), *a.overrideTimestamp);
    if (a.overriddenPermissions)
        o.insert(QStringLiteral("overriddenPermissions"), QJsonArray::fromStringList(*a.overriddenPermissions));
    if (a.lastCheckedStates)
        o.insert(QStringLiteral("lastCheckedStates"),
                 QJsonObject{{QStringLiteral("fullDisk"), a.lastCheckedStates->fullDisk},
                             {QStringLiteral("contacts"), a.lastCheckedStates->contacts}});
    return o;
}

} // namespace

QByteArray PersistedWizardState::encode() const
{
    QJsonObject o;
    if (token)
        o.insert(QStringLiteral("token"), *token);
    if (relayName)
        o.insert(QStringLiteral("relayName"), *relayName);
    if (permissionsAcknowledged)
        o.insert(QStringLiteral("permissionsAcknowledged"), encodeAcknowledged(*permissionsAcknowledged));
    if (manualAccounts) {
        QJsonArray accounts;
        for (const ManualAccount& account : *manualAccounts)
            accounts.append(account.toJson());
        o.insert(QStringLiteral("manualAccounts"), accounts);
    }
    if (completedAt)
        o.insert(QStringLiteral("completedAt"), *completedAt);
    // An all-absent state encodes as "{}", which decodes back to the same all-absent state.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<PersistedWizardState> PersistedWizardState::decode(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Malformed JSON and a top-level array or scalar both give none.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();

    const auto token = stringAt(o, "token");
    const auto relayName = stringAt(o, "relayName");
    const auto acknowledged = acknowledgementsAt(o, "permissionsAcknowledged");
    const auto accounts = accountsAt(o, "manualAccounts");
    const auto completedAt = stringAt(o, "completedAt");
    if (!token.ok || !relayName.ok || !acknowledged.ok || !accounts.ok || !completedAt.ok)
        return std::nullopt;
    // Absent keys stay nullopt; no defaults are filled in.
    return PersistedWizardState{token.value, relayName.value, acknowledged.value, accounts.value, completedAt.value};
}

bool PersistedWizardState::exists()
{
    // Only the path is checked, so an empty or undecodable file still counts as present.
    return QFile::exists(Configuration::wizardStateFile());
}

std::optional<PersistedWizardState> PersistedWizardState::load()
{
    QFile file(Configuration::wizardStateFile());
    // A missing file and one that cannot be opened both give none, the same result as a file that
    // fails to decode.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return decode(file.readAll());
}

Result<void, FileError> PersistedWizardState::save() const
{
    // The directory error is returned as it is, and the file is then not written.
    if (auto dir = Configuration::ensureConfigDir(); !dir)
        return dir;
    return FileStore::replaceFile(Configuration::wizardStateFile(), encode(), 0600);
}

QString PersistedWizardState::timestamp(const QDateTime& moment)
{
    // Converted to UTC first, so 14:00 local time at UTC+2 is written as 12:00 with "Z";
    // milliseconds are dropped.
    return moment.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

double PersistedWizardState::secondsSinceReferenceDate(const QDateTime& moment)
{
    // Milliseconds survive as a fraction: a moment 1500 ms after the reference instant gives 1.5.
    return double(moment.toMSecsSinceEpoch()) / 1000.0 - double(referenceDateUnixSeconds);
}

} // namespace velto
