#pragma once

#include "fileerror.h"
#include "result.h"

#include <QByteArray>
#include <QString>

namespace velto::FileStore {

// Creates a directory (and its parents) with mode 0700; succeeds when it already exists.
Result<void, FileError> createDirectory(const QString& path);

// Writes `data` whole to a temporary file in the same folder, created with `mode` from the
// first byte, flushes it and renames it over `path`: a reader sees the old or the new file,
// never a part, and a secret is never readable by others even for a moment.
Result<void, FileError> replaceFile(const QString& path, const QByteArray& data, int mode = 0600);

// Writes the whole of `data` into `path` (created with `mode`, or truncated) and has it on
// disk before returning, for callers that install the file with a rename of their own.
Result<void, FileError> writeDurably(const QString& path, const QByteArray& data, int mode);

} // namespace velto::FileStore
