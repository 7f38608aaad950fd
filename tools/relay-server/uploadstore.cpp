/*
 * Keeps uploaded files on disk under one root folder, each in a subfolder named by a fresh UUID.
 * open must run before store or resolve, because it settles m_directory: either a temporary folder
 * owned by the store, or the given folder made absolute and created. store cleans the sender's
 * name with safeFileName and writes the bytes atomically. resolve maps the "<id>/<name>" path that
 * store returned back to a real file and refuses anything outside the root.
 */
#include "uploadstore.h"

#include "platform/filestore.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

namespace velto::relayserver {

UploadStore::UploadStore(const QString& directory)
    : m_directory(directory)
{
}

Result<void, ServerError> UploadStore::open()
{
    if (m_directory.isEmpty()) {
        // The folder lives as long as m_temporary does, so the store object owns the temporary
        // storage.
        m_temporary = std::make_unique<QTemporaryDir>();
        if (!m_temporary->isValid())
            return fail(ServerError(ServerError::Code::storageFolder, {}, m_temporary->errorString()));
        m_directory = m_temporary->path();
        return {};
    }
    // Made absolute once, so later joined paths and the prefix check in resolve do not depend on
    // the working directory.
    m_directory = QDir(m_directory).absolutePath();
    if (auto made = FileStore::createDirectory(m_directory); !made)
        return fail(ServerError::file(made.error()));
    return {};
}

QString UploadStore::safeFileName(const QString& name)
{
    QString last = name;
    // Both separators count, so "..\\..\\a.txt" and "../../etc/passwd" both reduce to their last
    // component, "a.txt" and "passwd".
    const qsizetype slash = std::max(last.lastIndexOf(QLatin1Char('/')), last.lastIndexOf(QLatin1Char('\\')));
    if (slash >= 0)
        last = last.mid(slash + 1);

    QString cleaned;
    for (const QChar c : std::as_const(last)) {
        const auto category = c.category();
        const bool control = category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Other_NotAssigned || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph;
        cleaned.append(control || c == QChar::Null ? QLatin1Char('_') : c);
    }
    // Removing leading dots means a name can never be "." or "..". For example, "..." becomes
    // empty and is later replaced by "file".
    while (cleaned.startsWith(QLatin1Char('.')) || cleaned.startsWith(QLatin1Char(' ')))
        cleaned.remove(0, 1);
    cleaned = cleaned.trimmed();

    // Keep well under NAME_MAX (255 bytes) without cutting a character in two.
    while (cleaned.toUtf8().size() > 200)
        cleaned.chop(cleaned.size() >= 2 && cleaned.at(cleaned.size() - 1).isLowSurrogate() ? 2 : 1);
    return cleaned.isEmpty() ? QStringLiteral("file") : cleaned;
}

Result<StoredFile, ServerError> UploadStore::store(const QString& requestedName, const QByteArray& data)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString name = safeFileName(requestedName);
    const QString folder = QDir(m_directory).filePath(id);
    if (auto made = FileStore::createDirectory(folder); !made)
        return fail(ServerError::file(made.error()));
    QSaveFile file(QDir(folder).filePath(name));
    // QSaveFile writes to a temporary file and renames it only on commit, so a short write or a
    // failed commit leaves no partial upload under the final name.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return fail(ServerError(ServerError::Code::storeUpload, {}, file.errorString()));
    return StoredFile{id + QLatin1Char('/') + name, name, data.size()};
}

QString UploadStore::resolve(const QString& storagePath) const
{
    const QStringList parts = storagePath.split(QLatin1Char('/'));
    // Exactly the two components that store produces. For example, "a/b/c" or "a" resolves to
    // empty.
    if (parts.size() != 2)
        return {};
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")
            || part.contains(QLatin1Char('\\')) || part.contains(QChar::Null))
            return {};
    }
    const QFileInfo file(QDir(m_directory).filePath(storagePath));
    if (!file.isFile())
        return {};
    // A symbolic link planted in the folder must not lead outside it either.
    const QString root = QFileInfo(m_directory).canonicalFilePath() + QLatin1Char('/');
    const QString real = file.canonicalFilePath();
    // The trailing '/' on the root stops a sibling folder such as "<root>2" from passing the
    // prefix test.
    return real.startsWith(root) ? real : QString();
}

} // namespace velto::relayserver
