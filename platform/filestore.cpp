/*
 * Writes directories and files through POSIX calls and reports each failure as a FileError
 * carrying the errno read right after the failing call. createDirectory recurses up to the first
 * existing ancestor and makes each missing level on the way back down. replaceFile writes a fresh
 * temporary sibling, syncs it and renames it over the target, while writeDurably writes the target
 * in place and syncs it. Both write paths go through writeAll, which loops until every byte is
 * out.
 */
#include "filestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::FileStore {

namespace {

using Step = FileError::Step;

// Writes all of `data` to `fd`, resuming after signals; false with errno set when a write fails.
bool writeAll(int fd, const QByteArray& data)
{
    qsizetype written = 0;
    // write() may take fewer bytes than asked, so the loop resumes at the offset; for 10 bytes
    // with a first short write of 6, the remaining 4 go next.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += n;
    }
    return true;
}

} // namespace

Result<void, FileError> createDirectory(const QString& path)
{
    QFileInfo info(path);
    if (info.isDir())
        return {};
    if (info.exists())
        return fail(FileError::notADirectory(path));
    const QString parent = info.absolutePath();
    // At the filesystem root the parent's absolute path equals the path itself, which ends the
    // recursion.
    if (parent != info.absoluteFilePath()) {
        if (auto made = createDirectory(parent); !made)
            return made;
    }
    // EEXIST is accepted because the directory can appear between the isDir() check above and this
    // call.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        return fail(FileError::failed(Step::createDirectory, path, errno));
    return {};
}

Result<void, FileError> replaceFile(const QString& path, const QByteArray& data, int mode)
{
    // The random hex suffix together with O_EXCL means an existing file is never reused; a name
    // collision fails as Step::create instead of writing into someone else's file.
    const QString temp = path + QStringLiteral(".tmp-")
                         + QString::number(QRandomGenerator::global()->generate(), 16);
    const QByteArray tempName = QFile::encodeName(temp);
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(FileError::failed(Step::create, temp, errno));
    // The umask may have narrowed the mode; a secret file must still be exactly `mode`.
    ::fchmod(fd, mode);

    if (!writeAll(fd, data)) {
        // The error is captured before close() and unlink(), either of which may overwrite errno.
        const FileError error = FileError::failed(Step::write, temp, errno);
        ::close(fd);
        ::unlink(tempName.constData());
        return fail(error);
    }
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        const FileError error = FileError::failed(Step::flush, temp, errno);
        ::unlink(tempName.constData());
        return fail(error);
    }
    if (::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0) {
        const FileError error = FileError::failed(Step::replace, path, errno);
        ::unlink(tempName.constData());
        return fail(error);
    }
    return {};
}

Result<void, FileError> writeDurably(const QString& path, const QByteArray& data, int mode)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(FileError::failed(Step::create, path, errno));
    if (!writeAll(fd, data)) {
        const FileError error = FileError::failed(Step::write, path, errno);
        ::close(fd);
        return fail(error);
    }
    if (::fdatasync(fd) != 0) {
        const FileError error = FileError::failed(Step::flush, path, errno);
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0)
        return fail(FileError::failed(Step::close, path, errno));
    return {};
}

} // namespace velto::FileStore
