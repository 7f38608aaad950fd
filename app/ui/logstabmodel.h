#pragma once

#include "core/logbufferentry.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <deque>

namespace velto {

class LogBufferService;

// The Logs tab: the log buffer's entries passed through the level chip and the search text, as a
// list model so the list view builds only the rows it shows. Appends and the buffer dropping its
// oldest entry are applied row by row; a new filter or search as runs of removed and inserted rows.
class LogsTabModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // The log buffer shown (a LogBufferService); set once by the screen.
    Q_PROPERTY(QObject* logBuffer READ logBufferObject WRITE setLogBuffer NOTIFY logBufferChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
    Q_PROPERTY(LogLevelFilter levelFilter READ levelFilter WRITE setLevelFilter NOTIFY levelFilterChanged)
    Q_PROPERTY(bool showClearConfirm READ showClearConfirm NOTIFY showClearConfirmChanged)
    Q_PROPERTY(bool autoScroll READ autoScroll WRITE setAutoScroll NOTIFY autoScrollChanged)
    Q_PROPERTY(int totalCount READ totalCount NOTIFY countsChanged)
    Q_PROPERTY(int showingCount READ showingCount NOTIFY showingCountChanged)
    Q_PROPERTY(bool canClear READ canClear NOTIFY countsChanged)
    // One map per chip, in chip order: filter, text, count (-1 for "All", which shows none), selected.
    Q_PROPERTY(QVariantList chips READ chips NOTIFY chipsChanged)
    // The chips' filters in chip order: a fixed list, so a view makes its chips once.
    Q_PROPERTY(QVariantList chipFilters READ chipFilters CONSTANT)
    Q_PROPERTY(QString exportError READ exportError NOTIFY exportErrorChanged)

public:
    enum class LogLevelFilter { all, info, warn, error, debug };
    Q_ENUM(LogLevelFilter)

    enum Role {
        IdRole = Qt::UserRole + 1,
        TimeRole,
        LevelRole,      // the level's raw value in capitals
        LevelColorRole, // a role colour name
        SourceRole,     // empty when the entry has none
        MessageRole,
        ContextRole,    // "key=value key=value", empty when none
    };

    explicit LogsTabModel(QObject* parent = nullptr);
    explicit LogsTabModel(LogBufferService* buffer, QObject* parent = nullptr);

    QObject* logBufferObject() const;
    void setLogBuffer(QObject* buffer);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const QString& query);
    LogLevelFilter levelFilter() const { return m_levelFilter; }
    void setLevelFilter(LogLevelFilter filter);
    bool showClearConfirm() const { return m_showClearConfirm; }
    bool autoScroll() const { return m_autoScroll; }
    void setAutoScroll(bool on);
    int totalCount() const;
    int showingCount() const { return int(m_rows.size()); }
    bool canClear() const { return totalCount() > 0; }
    QVariantList chips() const;
    static QVariantList chipFilters();
    QString exportError() const { return m_exportError; }

    // The count a chip shows: the total for "All", else the buffer's count for that level
    // ("Error" also counts fatal entries, which its list leaves out).
    Q_INVOKABLE int countForFilter(LogLevelFilter filter) const;
    const LogEntry& entryAt(int row) const { return m_rows.at(row); }

    Q_INVOKABLE void requestClear();
    Q_INVOKABLE void cancelClear();
    // Clears the buffer (which then records that it was cleared) and closes the confirmation.
    Q_INVOKABLE void confirmClear();
    Q_INVOKABLE void toggleAutoScroll() { setAutoScroll(!m_autoScroll); }

    // Writes the shown entries, one line each, to `path` as UTF-8 (replacing the file whole).
    // Accepts a local path or a file URL. On failure exportError says why.
    Q_INVOKABLE bool exportShown(const QString& pathOrUrl);

    static QString chipText(LogLevelFilter filter);
    static bool passes(const LogEntry& entry, LogLevelFilter filter, const QString& loweredQuery);
    // "time LEVEL [source] message", the line the headless relay prints, with the context appended
    // as compact JSON; line breaks inside the message are written as \n so one entry stays one line.
    static QString exportLine(const LogEntry& entry);
    // The context as the row shows it: key=value pairs separated by single blanks, in key order.
    static QString contextText(const LogContext& context);
    static QString levelColor(LogLevel level);

Q_SIGNALS:
    void logBufferChanged();
    void searchQueryChanged();
    void levelFilterChanged();
    void showClearConfirmChanged();
    void autoScrollChanged();
    void countsChanged();
    void showingCountChanged();
    void chipsChanged();
    void exportErrorChanged();
    // The shown entries changed in number or gained a newest row while auto-scroll is on and the
    // list is not empty: the view scrolls its last row into place.
    void scrollToEndRequested();
    // A change of the shown rows is complete (a reset, one append, or every run of removals and
    // insertions of a new filter): rows may have new positions. Emitted once per change, so a
    // view can restyle by position once instead of once per run.
    void rowsSettled();

private:
    void rebuild();
    // Applies a new filter or search to the current buffer row by row.
    void refilter();
    void onEntryAppended(const LogEntry& entry);
    void onEntriesChanged();
    void setShowClearConfirm(bool show);
    void shownCountMayHaveChanged(int before, bool appended = false);

    QPointer<LogBufferService> m_buffer;
    QString m_searchQuery;
    QString m_loweredQuery;
    LogLevelFilter m_levelFilter = LogLevelFilter::all;
    bool m_showClearConfirm = false;
    bool m_autoScroll = true;
    QString m_exportError;
    // The shown entries, oldest first (values share their strings with the buffer's).
    QList<LogEntry> m_rows;
    // The whole buffer, oldest first, as last seen: tells which entries the buffer dropped from
    // its front when it appended past its limit, and keeps each entry's texts lower-cased once,
    // so a keystroke compares without lower-casing 500 messages again.
    struct Seen {
        QUuid id;
        LogLevel level;
        QString message; // lower-cased
        QString source;  // lower-cased, empty when none
    };
    static Seen seen(const LogEntry& entry);
    bool shows(const Seen& entry) const;
    std::deque<Seen> m_bufferIds;
};

} // namespace velto
