/*
 * Keeps the visible rows of the Logs tab in step with a LogBufferService. It also keeps
 * m_bufferIds, a lower-cased copy of every buffered entry in buffer order, and tests filters
 * against it. A new buffer or a clear rebuilds everything with a model reset. A single append
 * inserts one row and drops rows the buffer has pushed out of its front. A new chip or search goes
 * through refilter, which walks the buffer once and emits runs of removals and insertions. Every
 * path ends in shownCountMayHaveChanged, which emits rowsSettled and, when it applies, a scroll
 * request.
 */
#include "logstabmodel.h"

#include "levelcolor.h"

#include "core/logbufferservice.h"
#include "platform/filestore.h"

#include <QUrl>
#include <QVariantMap>

namespace velto {

namespace {
// Shared by chips() and chipFilters(), so the chip maps and the plain filter list are always in
// the same order.
constexpr LogsTabModel::LogLevelFilter chipOrder[] = {
    LogsTabModel::LogLevelFilter::all,  LogsTabModel::LogLevelFilter::info,  LogsTabModel::LogLevelFilter::warn,
    LogsTabModel::LogLevelFilter::error, LogsTabModel::LogLevelFilter::debug,
};

// "All" maps to no level, which callers read as "skip the level test".
std::optional<LogLevel> levelOf(LogsTabModel::LogLevelFilter filter)
{
    switch (filter) {
    case LogsTabModel::LogLevelFilter::all:
        return std::nullopt;
    case LogsTabModel::LogLevelFilter::info:
        return LogLevel::info;
    case LogsTabModel::LogLevelFilter::warn:
        return LogLevel::warn;
    case LogsTabModel::LogLevelFilter::error:
        return LogLevel::error;
    case LogsTabModel::LogLevelFilter::debug:
        return LogLevel::debug;
    }
    return std::nullopt;
}
} // namespace

LogsTabModel::LogsTabModel(QObject* parent)
    : LogsTabModel(nullptr, parent)
{
}

LogsTabModel::LogsTabModel(LogBufferService* buffer, QObject* parent)
    : QAbstractListModel(parent)
{
    setLogBuffer(buffer);
}

QObject* LogsTabModel::logBufferObject() const
{
    return m_buffer.data();
}

void LogsTabModel::setLogBuffer(QObject* object)
{
    auto* buffer = qobject_cast<LogBufferService*>(object);
    // Setting the same non-null buffer does nothing. Setting null always disconnects, emits and
    // rebuilds to an empty list. An object that is not a LogBufferService also counts as null.
    if (buffer && buffer == m_buffer)
        return;
    // Drops every connection from the old buffer to this model, so its appends no longer reach
    // rows built from the new one.
    if (m_buffer)
        disconnect(m_buffer, nullptr, this, nullptr);
    m_buffer = buffer;
    if (m_buffer) {
        connect(m_buffer, &LogBufferService::entryAppended, this, &LogsTabModel::onEntryAppended);
        connect(m_buffer, &LogBufferService::entriesChanged, this, &LogsTabModel::onEntriesChanged);
    }
    Q_EMIT logBufferChanged();
    // The rows are rebuilt before the count and chip signals, so anything that reads the counts in
    // response already sees the new buffer.
    rebuild();
    Q_EMIT countsChanged();
    Q_EMIT chipsChanged();
}

int LogsTabModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant LogsTabModel::data(const QModelIndex& index, int role) const
{
    // An index past the rows yields an empty QVariant.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const LogEntry& entry = m_rows.at(index.row());
    switch (role) {
    case IdRole:
        return entry.id.toString(QUuid::WithoutBraces);
    case TimeRole:
        // Shown in local time to the millisecond, for example 14:03:07.215.
        return entry.timestamp.toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz"));
    case LevelRole:
        return rawValue(entry.level).toUpper();
    case LevelColorRole:
        return levelColor(entry.level);
    case SourceRole:
        return entry.source.value_or(QString());
    case Qt::DisplayRole:
    case MessageRole:
        return entry.message;
    case ContextRole:
        return contextText(entry.context);
    default:
        return {};
    }
}

QHash<int, QByteArray> LogsTabModel::roleNames() const
{
    return {
        {IdRole, "entryId"},   {TimeRole, "time"},       {LevelRole, "level"},     {LevelColorRole, "levelColor"},
        {SourceRole, "source"}, {MessageRole, "message"}, {ContextRole, "context"},
    };
}

void LogsTabModel::setSearchQuery(const QString& query)
{
    if (m_searchQuery == query)
        return;
    m_searchQuery = query;
    m_loweredQuery = query.toLower();
    Q_EMIT searchQueryChanged();
    refilter();
}

void LogsTabModel::setLevelFilter(LogLevelFilter filter)
{
    if (m_levelFilter == filter)
        return;
    m_levelFilter = filter;
    Q_EMIT levelFilterChanged();
    Q_EMIT chipsChanged();
    refilter();
}

void LogsTabModel::setAutoScroll(bool on)
{
    if (m_autoScroll == on)
        return;
    m_autoScroll = on;
    Q_EMIT autoScrollChanged();
}

int LogsTabModel::totalCount() const
{
    // Counts the whole buffer, not the filtered rows; with no buffer it is 0.
    return m_buffer ? int(m_buffer->entries().size()) : 0;
}

QVariantList LogsTabModel::chips() const
{
    // With no buffer, a default-constructed Stats supplies the counts.
    const LogBufferService::Stats stats = m_buffer ? m_buffer->getStats() : LogBufferService::Stats{};
    QVariantList chips;
    for (const LogLevelFilter filter : chipOrder) {
        int count = -1;
        switch (filter) {
        case LogLevelFilter::all:
            break;
        case LogLevelFilter::info:
            count = stats.info;
            break;
        case LogLevelFilter::warn:
            count = stats.warnings;
            break;
        case LogLevelFilter::error:
            count = stats.errors;
            break;
        case LogLevelFilter::debug:
            count = stats.debug;
            break;
        }
        chips.append(QVariantMap{{QStringLiteral("filter"), int(filter)},
                                 {QStringLiteral("text"), chipText(filter)},
                                 {QStringLiteral("count"), count},
                                 {QStringLiteral("selected"), filter == m_levelFilter}});
    }
    return chips;
}

QVariantList LogsTabModel::chipFilters()
{
    QVariantList filters;
    for (const LogLevelFilter filter : chipOrder)
        filters.append(int(filter));
    return filters;
}

// Without a buffer every chip counts 0.
int LogsTabModel::countForFilter(LogLevelFilter filter) const
{
    if (!m_buffer)
        return 0;
    const LogBufferService::Stats stats = m_buffer->getStats();
    switch (filter) {
    case LogLevelFilter::all:
        return stats.total;
    case LogLevelFilter::info:
        return stats.info;
    case LogLevelFilter::warn:
        return stats.warnings;
    case LogLevelFilter::error:
        return stats.errors;
    case LogLevelFilter::debug:
        return stats.debug;
    }
    return 0;
}

void LogsTabModel::requestClear()
{
    if (canClear())
        setShowClearConfirm(true);
}

void LogsTabModel::cancelClear()
{
    setShowClearConfirm(false);
}

void LogsTabModel::confirmClear()
{
    if (m_buffer)
        m_buffer->clear();
    setShowClearConfirm(false);
}

void LogsTabModel::setShowClearConfirm(bool show)
{
    if (m_showClearConfirm == show)
        return;
    m_showClearConfirm = show;
    Q_EMIT showClearConfirmChanged();
}

bool LogsTabModel::exportShown(const QString& pathOrUrl)
{
    // A file: URL becomes its local path. A plain path does not parse as a local-file URL, so it
    // is used as given.
    const QUrl url(pathOrUrl);
    const QString path = url.isLocalFile() ? url.toLocalFile() : pathOrUrl;
    QString error;
    // An empty path, from a cancelled dialog for example, is reported as an error without touching
    // any file.
    if (path.isEmpty()) {
        error = QStringLiteral("No file chosen");
    } else {
        QByteArray text;
        for (const LogEntry& entry : std::as_const(m_rows))
            text += exportLine(entry).toUtf8() + '\n';
        // The whole text is built first and handed over in one call with Unix mode 0644 (owner
        // read-write, everyone else read).
        const auto written = FileStore::replaceFile(path, text, 0644);
        if (!written.ok())
            error = QStringLiteral("Could not save the log: ") + written.error().description();
    }
    // The error is stored and signalled only when it differs. A success after a failure clears it
    // to empty.
    if (error != m_exportError) {
        m_exportError = error;
        Q_EMIT exportErrorChanged();
    }
    return error.isEmpty();
}

QString LogsTabModel::chipText(LogLevelFilter filter)
{
    switch (filter) {
    case LogLevelFilter::all:
        return QStringLiteral("All");
    case LogLevelFilter::info:
        return QStringLiteral("Info");
    case LogLevelFilter::warn:
        return QStringLiteral("Warn");
    case LogLevelFilter::error:
        return QStringLiteral("Error");
    case LogLevelFilter::debug:
        return QStringLiteral("Debug");
    }
    return {};
}

bool LogsTabModel::passes(const LogEntry& entry, LogLevelFilter filter, const QString& loweredQuery)
{
    // Levels are compared exactly, so the Error filter never matches a fatal entry.
    if (const auto level = levelOf(filter); level && entry.level != *level)
        return false;
    if (loweredQuery.isEmpty())
        return true;
    // Matches on a lower-cased substring of the message or the source. An entry with no source can
    // only match on its message.
    return entry.message.toLower().contains(loweredQuery)
           || (entry.source && entry.source->toLower().contains(loweredQuery));
}

QString LogsTabModel::exportLine(const LogEntry& entry)
{
    QString message = entry.message;
    // "\r\n" is replaced first, so a CRLF pair becomes one \n escape instead of two.
    message.replace(QLatin1String("\r\n"), QLatin1String("\\n"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\r'), QLatin1String("\\n"));
    // The timestamp is ISO with milliseconds. A missing source is written as "main".
    return entry.timestamp.toString(Qt::ISODateWithMs) + QLatin1Char(' ') + rawValue(entry.level).toUpper()
           + QLatin1String(" [") + entry.source.value_or(QStringLiteral("main")) + QLatin1String("] ") + message
           + LogBufferService::contextSuffix(entry.context);
}

QString LogsTabModel::contextText(const LogContext& context)
{
    QStringList pairs;
    pairs.reserve(context.size());
    for (auto it = context.cbegin(); it != context.cend(); ++it)
        pairs.append(it.key() + QLatin1Char('=') + it.value());
    return pairs.join(QLatin1Char(' '));
}

QString LogsTabModel::levelColor(LogLevel level)
{
    return levelColorName(level, QStringLiteral("secondary"));
}

// A full reset: it rebuilds the lower-cased cache from every buffer entry and picks the shown rows
// from it. It is also the fallback whenever the cache and the buffer may have drifted apart.
void LogsTabModel::rebuild()
{
    const int before = int(m_rows.size());
    beginResetModel();
    m_rows.clear();
    m_bufferIds.clear();
    if (m_buffer) {
        for (const LogEntry& entry : m_buffer->entries()) {
            // Each entry is lower-cased once here, so later filter and search changes compare
            // without lower-casing again.
            m_bufferIds.push_back(seen(entry));
            if (shows(m_bufferIds.back()))
                m_rows.append(entry);
        }
    }
    endResetModel();
    shownCountMayHaveChanged(before);
}

LogsTabModel::Seen LogsTabModel::seen(const LogEntry& entry)
{
    return {entry.id, entry.level, entry.message.toLower(), entry.source.value_or(QString()).toLower()};
}

// passes() on the texts lower-cased when the entry arrived.
bool LogsTabModel::shows(const Seen& entry) const
{
    if (const auto level = levelOf(m_levelFilter); level && entry.level != *level)
        return false;
    return m_loweredQuery.isEmpty() || entry.message.contains(m_loweredQuery) || entry.source.contains(m_loweredQuery);
}

void LogsTabModel::refilter()
{
    // Refiltering row by row needs the cache to match the buffer one-to-one. A missing buffer or a
    // length mismatch falls back to a reset.
    if (!m_buffer || m_bufferIds.size() != size_t(m_buffer->entries().size())) {
        rebuild();
        return;
    }
    // The old and the new rows are both the buffer's entries in its order, so one walk over the
    // buffer turns one into the other with removals and insertions of runs. The view then keeps
    // the rows that stay instead of building every visible row again, as a reset would make it.
    const int before = int(m_rows.size());
    const QList<LogEntry>& all = m_buffer->entries();
    const qsizetype size = all.size();
    // Every entry's new verdict is computed before any row changes, so the walk below can look
    // ahead within a run.
    std::vector<bool> shown(size_t(size), false);
    for (qsizetype i = 0; i < size; ++i)
        shown[size_t(i)] = shows(m_bufferIds[size_t(i)]);
    // This works only because m_rows is always a subsequence of the buffer in buffer order. It is
    // true when position `row` already holds entry `i`.
    const auto isOld = [&](int row, qsizetype i) {
        return row < m_rows.size() && m_rows.at(row).id == all.at(i).id;
    };
    int row = 0;
    qsizetype i = 0;
    while (i < size) {
        const bool old = isOld(row, i);
        // Trace with buffer A B C D, old rows A C, and a new filter that shows B and C. A is old
        // but hidden, so row 0 is removed. B is new and shown, so it is inserted at row 0. C is
        // old and shown, so row advances. D is neither, so only i advances. The result is B C.
        if (old == shown[size_t(i)]) {
            row += old ? 1 : 0;
            ++i;
        } else if (old) {
            int count = 0;
            // The removal is counted before any row goes, so the run is tested at row + count;
            // rows already counted are still in m_rows.
            while (i < size && isOld(row + count, i) && !shown[size_t(i)]) {
                ++count;
                ++i;
            }
            beginRemoveRows({}, row, row + count - 1);
            m_rows.remove(row, count);
            endRemoveRows();
        } else {
            const qsizetype first = i;
            // The insertion run ends at the first entry that is already a row, or at the first
            // entry that is hidden.
            while (i < size && !isOld(row, i) && shown[size_t(i)])
                ++i;
            const int count = int(i - first);
            beginInsertRows({}, row, row + count - 1);
            // Default entries open the gap first; then the buffer run [first, i) is copied into
            // rows row to row + count - 1.
            m_rows.insert(row, count, LogEntry());
            std::copy(all.begin() + first, all.begin() + i, m_rows.begin() + row);
            endInsertRows();
            row += count;
        }
    }
    shownCountMayHaveChanged(before);
}

void LogsTabModel::onEntryAppended(const LogEntry& entry)
{
    if (!m_buffer)
        return;
    const int before = int(m_rows.size());
    m_bufferIds.push_back(seen(entry));
    // The buffer drops from its front only, so whatever it no longer holds is our oldest.
    while (m_bufferIds.size() > size_t(m_buffer->entries().size())) {
        const QUuid dropped = m_bufferIds.front().id;
        m_bufferIds.pop_front();
        if (!m_rows.isEmpty() && m_rows.constFirst().id == dropped) {
            beginRemoveRows({}, 0, 0);
            m_rows.removeFirst();
            endRemoveRows();
        }
    }
    // The new entry is tested against the current filter through its cached lower-cased texts,
    // like every other row.
    const bool shown = shows(m_bufferIds.back());
    if (shown) {
        beginInsertRows({}, int(m_rows.size()), int(m_rows.size()));
        m_rows.append(entry);
        endInsertRows();
    }
    Q_EMIT countsChanged();
    Q_EMIT chipsChanged();
    // It passes `shown`, so a full buffer that drops one row and gains one still asks to scroll
    // although the count is unchanged.
    shownCountMayHaveChanged(before, shown);
}

void LogsTabModel::onEntriesChanged()
{
    // After an append our ids already match the buffer; anything else (a clear) is a new list.
    const QList<LogEntry>& entries = m_buffer ? m_buffer->entries() : QList<LogEntry>();
    // Compares only the length and the first and last ids. For example, a clear leaves the buffer
    // empty while the cache still holds entries, so the lengths differ and the list is rebuilt.
    const bool inStep = size_t(entries.size()) == m_bufferIds.size()
                        && (entries.isEmpty() || (entries.constFirst().id == m_bufferIds.front().id
                                                  && entries.constLast().id == m_bufferIds.back().id));
    if (inStep)
        return;
    rebuild();
    Q_EMIT countsChanged();
    Q_EMIT chipsChanged();
}

void LogsTabModel::shownCountMayHaveChanged(int before, bool appended)
{
    // Emitted even when nothing visible changed, such as an append the filter hides.
    Q_EMIT rowsSettled();
    const bool countChanged = int(m_rows.size()) != before;
    if (countChanged)
        Q_EMIT showingCountChanged();
    // A full buffer keeps the count at its limit while rows still arrive, so a new last row
    // scrolls too; following the count alone would stop following at 500 entries.
    if ((countChanged || appended) && m_autoScroll && !m_rows.isEmpty())
        Q_EMIT scrollToEndRequested();
}

} // namespace velto
