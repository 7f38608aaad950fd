/*
 * Persists one number, the last forwarded row id, as a small JSON object in the configuration
 * directory and reads it back at start. Loading never fails and falls back to 0 on any problem.
 * Saving writes a temporary file durably and renames it over the state file.
 */
#include "statemanager.h"

#include "common/configuration.h"
#include "platform/filestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>

namespace velto {

StateManager::StateManager()
    : m_stateFilePath(QDir(Configuration::configDir()).filePath(QStringLiteral("last-row-id.json")))
    , m_tempFilePath(QDir(Configuration::configDir()).filePath(QStringLiteral("last-row-id.json.tmp")))
{
}

qint64 StateManager::loadLastRowId() const
{
    if (!QFileInfo::exists(m_stateFilePath)) {
        m_log.info(QStringLiteral("State file does not exist. Starting from ROWID 0."));
        return 0;
    }
    QFile file(m_stateFilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        m_log.error(QStringLiteral("Error loading state file: ") + file.errorString());
        return 0;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A truncated or corrupt file is logged and treated as having no state, so forwarding restarts
    // from row 0.
    if (parseError.error != QJsonParseError::NoError) {
        m_log.error(QStringLiteral("Error loading state file: ") + parseError.errorString());
        return 0;
    }
    // A number that is not whole (12.5) or a string ("12") is as invalid as a missing member.
    const qint64 rowId = document.isObject() ? document.object().value(QLatin1String("lastRowId")).toInteger(-1) : -1;
    // A stored negative number is refused the same way as a malformed one, so every invalid value
    // restarts from row 0.
    if (rowId < 0) {
        m_log.error(QStringLiteral("Invalid lastRowId in state file. Starting from ROWID 0."));
        return 0;
    }
    m_log.info(QStringLiteral("Loaded last processed ROWID: %1").arg(rowId));
    return rowId;
}

Result<void, StateManagerError> StateManager::saveLastRowId(qint64 rowId)
{
    // A negative id is refused before any file is touched; loadLastRowId would reject it on the
    // next start anyway.
    if (rowId < 0)
        return fail(StateManagerError::invalidRowId(rowId));
    if (auto made = Configuration::ensureConfigDir(); !made)
        return fail(StateManagerError::fileSystem(made.error()));

    QJsonObject object;
    object.insert(QLatin1String("lastRowId"), rowId);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The mode is set on the temporary file, and the rename carries it over to the state file.
    if (auto written = FileStore::writeDurably(m_tempFilePath, bytes, 0644); !written)
        return fail(StateManagerError::fileSystem(written.error()));
    // rename() replaces the state file in one step: a crash leaves either the old or the new
    // position, never a moment without a state file (which would replay from row 0).
    if (::rename(QFile::encodeName(m_tempFilePath).constData(), QFile::encodeName(m_stateFilePath).constData()) != 0) {
        // errno is read before QFile::remove, which could overwrite it. Removing the temporary
        // file leaves no stale copy behind, and the old state file stays in place.
        const FileError error = FileError::failed(FileError::Step::replace, m_stateFilePath, errno);
        QFile::remove(m_tempFilePath);
        return fail(StateManagerError::fileSystem(error));
    }
    m_log.debug([&] { return QStringLiteral("Saved last processed ROWID: %1").arg(rowId); });
    return {};
}

} // namespace velto
