#pragma once

#include <QString>

namespace velto {

// Why a step on a file or directory failed: what was attempted, on which path, and the
// system's errno. description() is the text shown and logged, "<step> <path>: <system text>".
class FileError {
public:
    enum class Step { createDirectory, create, write, flush, close, replace, remove };

    // `systemError` is the errno of the failed call; read it before anything else can change it.
    static FileError failed(Step step, QString path, int systemError)
    {
        return FileError(step, std::move(path), systemError);
    }
    // A file stands where a directory is wanted.
    static FileError notADirectory(QString path) { return FileError(Step::createDirectory, std::move(path), 0); }

    Step step() const { return m_step; }
    QString path() const { return m_path; }
    int systemError() const { return m_systemError; }
    QString description() const;
    // The system's own words for systemError() alone ("Permission denied"), for a caller that
    // names the file itself.
    QString systemText() const;

    bool operator==(const FileError&) const = default;

private:
    FileError(Step step, QString path, int systemError)
        : m_step(step)
        , m_path(std::move(path))
        , m_systemError(systemError)
    {
    }

    Step m_step;
    QString m_path;
    int m_systemError;
};

} // namespace velto
