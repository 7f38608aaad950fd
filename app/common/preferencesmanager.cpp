/*
 * Keeps two boolean preferences in memory behind a mutex and mirrors them to a JSON file. The
 * constructor reads the file once and keeps the default-initialised values when it is missing,
 * unparsable or incomplete. Each setter changes the in-memory copy under the lock and emits that
 * field's signal plus currentChanged only when the value really changed. It then rewrites the
 * whole file from a snapshot taken under the lock. Readers get a copy through current().
 */
#include "preferencesmanager.h"

#include "configuration.h"
#include "platform/filestore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace velto {

namespace {

// toJson and fromJson share these names, so a file whose key is spelled differently loads as
// defaults.
const QLatin1String batchSyncKey("batchSyncEnabled");
const QLatin1String launchAtLoginKey("launchAtLogin");

// Not a secret: readable by the owner's other tools, like any settings file.
constexpr int fileMode = 0644;

} // namespace

QByteArray PreferencesManager::Preferences::toJson() const
{
    QJsonObject object;
    object.insert(batchSyncKey, batchSyncEnabled);
    object.insert(launchAtLoginKey, launchAtLogin);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<PreferencesManager::Preferences> PreferencesManager::Preferences::fromJson(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue batch = object.value(batchSyncKey);
    const QJsonValue launch = object.value(launchAtLoginKey);
    // Both keys must be booleans. One missing or of another type rejects the whole file, so file
    // values and defaults are never mixed.
    if (!batch.isBool() || !launch.isBool())
        return std::nullopt;
    return Preferences{batch.toBool(), launch.toBool()};
}

PreferencesManager::PreferencesManager(QString filePath, QObject* parent)
    : QObject(parent)
    , m_filePath(std::move(filePath))
{
    // A file that cannot be opened or decoded leaves m_current as default-initialised, with
    // nothing reported.
    QFile file(m_filePath);
    if (file.open(QIODevice::ReadOnly)) {
        if (auto loaded = Preferences::fromJson(file.readAll()))
            m_current = *loaded;
    }
}

QString PreferencesManager::defaultFilePath()
{
    return Configuration::preferencesFile();
}

PreferencesManager::Preferences PreferencesManager::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

void PreferencesManager::setBatchSyncEnabled(bool enabled)
{
    update(&Preferences::batchSyncEnabled, enabled, &PreferencesManager::batchSyncEnabledChanged);
}

void PreferencesManager::setLaunchAtLogin(bool enabled)
{
    update(&Preferences::launchAtLogin, enabled, &PreferencesManager::launchAtLoginChanged);
}

// Both setters use this helper: `field` picks the member and `changed` its signal. For example,
// setLaunchAtLogin(true) while launchAtLogin is false sets differs, emits
// launchAtLoginChanged(true) and then currentChanged().
void PreferencesManager::update(bool Preferences::*field, bool value, void (PreferencesManager::*changed)(bool))
{
    Preferences updated;
    bool differs = false;
    {
        std::lock_guard lock(m_mutex);
        differs = m_current.*field != value;
        m_current.*field = value;
        // The snapshot is taken inside the lock, so the signals and persist run without holding
        // the mutex but still write a consistent pair of values.
        updated = m_current;
    }
    if (differs) {
        Q_EMIT(this->*changed)(value);
        Q_EMIT currentChanged();
    }
    // The file is rewritten even when nothing differs, so any setter call also recreates a missing
    // file.
    persist(updated);
}

void PreferencesManager::persist(const Preferences& preferences) const
{
    // Ignored on failure: nothing to tell the user that the switch itself does not show.
    (void)FileStore::replaceFile(m_filePath, preferences.toJson(), fileMode);
}

} // namespace velto
