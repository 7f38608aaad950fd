#pragma once

#include "tolkaerror.h"

#include "platform/dbconnection.h"
#include "platform/result.h"

#include <QDateTime>
#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

namespace velto {

// A change Messages made to a row it had already written.
struct RowChange {
    enum class Kind { edited, unsent, status };
    Kind kind = Kind::edited;
    qint64 rowID = 0;
    QString guid;
    QString chatGuid;
    QString text;       // edited: the latest text
    QDateTime changedAt; // edited / unsent: when
    // status (messages from this Mac): the row's flags and their times
    bool delivered = false;
    bool read = false;
    std::optional<QDateTime> deliveredAt;
    std::optional<QDateTime> readAt;
};

// What of the tracking the database's layout allows; older layouts lack the columns.
struct RowChangeSupport {
    bool edits = false;   // date_edited
    bool unsends = false; // date_retracted
    bool status = false;  // is_delivered, date_delivered, is_read, date_read
};

// Finds edits, unsends and delivered/read changes of recent rows: the last `windowRows` rows up
// to the newest row forwarded. Messages writes these onto the existing row, so a reader of new
// row ids never sees them. A change counts when it is dated after the row the tracking started
// from (so a restart reports what changed while the relay was away) and differs from what was
// acknowledged for that row. Keeps its own read-only connection. Blocking; call on the pool, one
// call at a time.
class RowChangeTracker {
public:
    static constexpr int defaultWindowRows = 10000;

    RowChangeTracker(QString databasePath, qint64 startAfterRowID, int windowRows = defaultWindowRows);

    // The changes of rows up to `upToRowID` not yet acknowledged, in row order. The first call
    // probes the layout (support()).
    Result<QList<RowChange>, TolkaError> check(qint64 upToRowID);
    // The change was handed on: it is not reported again.
    void acknowledge(const RowChange& change);

    RowChangeSupport support() const;

private:
    struct Seen {
        qint64 edited = 0;
        qint64 retracted = 0;
        qint64 delivered = 0;
        qint64 read = 0;
    };
    Result<void, TolkaError> prepare();
    QString editedText(qint64 rowID, const QString& text, const std::optional<QByteArray>& body,
                       const std::optional<QByteArray>& summaryInfo);

    const QString m_path;
    const int m_windowRows;
    const qint64 m_startAfterRowID;
    db::Connection m_connection;
    RowChangeSupport m_support;
    bool m_hasBody = false;
    bool m_hasSummaryInfo = false;
    bool m_hasReactionColumn = false;
    qint64 m_since = 0;     // changes dated before this are not news
    qint64 m_newest = 0;    // the newest change date met, to narrow the next look
    QHash<qint64, Seen> m_seen;
    QHash<qint64, Seen> m_pending; // found by the last check, not yet acknowledged
    QSet<qint64> m_unreadableHistories; // warned about once each
    mutable std::mutex m_mutex;
};

} // namespace velto
