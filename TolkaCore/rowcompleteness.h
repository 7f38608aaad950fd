#pragma once

#include "tolkaerror.h"

#include "platform/dbconnection.h"
#include "platform/result.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>

namespace velto {

// What a message row still lacks. Messages commits a row before its chat link, its attachment
// links or (for an incoming attachment) the file itself, so a reader that reads at once can
// see a half-written message.
struct RowGaps {
    bool noChat = false;              // no chat_message_join row yet
    bool attachmentsUnlinked = false; // cache_has_attachments set, no message_attachment_join row
    QStringList missingFiles;         // incoming attachments whose transfer has not finished

    bool any() const { return noChat || attachmentsUnlinked || !missingFiles.isEmpty(); }
    bool waitsForFile() const { return !missingFiles.isEmpty(); }
    // For log lines: "no chat link, attachment file ~/…/a.jpg".
    QString describe() const;
};

// A row as the links stand now; with its gaps.
struct RowState {
    qint64 chatID = 0; // the first linked chat, 0 when none
    int attachments = 0;
    RowGaps gaps;
};

// Tells which rows of a range are not yet whole. Keeps its own read-only connection, so it never
// waits behind the store's serial use of its connection. Blocking; call on the thread pool.
class RowCompleteness {
public:
    explicit RowCompleteness(QString databasePath);

    // The rows with firstRowID <= ROWID <= lastRowID.
    Result<QHash<qint64, RowState>, TolkaError> check(qint64 firstRowID, qint64 lastRowID);

private:
    Result<void, TolkaError> ensureOpen();

    const QString m_path;
    db::Connection m_connection;
    bool m_hasCacheHasAttachments = false;
    bool m_hasTransferState = false;
    std::mutex m_mutex;
};

} // namespace velto
