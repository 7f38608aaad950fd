/*
 * Keeps a bounded, time-limited list of send results, keyed by message id, in a JSON file and
 * tracks which ones the server already has. load replaces the in-memory list with the file's
 * entries, skipping damaged ones and sorting them oldest first. record and markDelivered change
 * that list and write all of it back through save. find, record and undelivered prune first, so
 * expired entries drop out and the list stays within capacity. Failures come back as text rather
 * than stopping the caller.
 */
#include "sendresultstore.h"

#include "platform/filestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace velto {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A kept result is a few hundred bytes; anything far larger is not a file this store wrote.
constexpr qint64 maxFileBytes = qint64(4) * 1024 * 1024;

} // namespace

// Capacity is kept at one or more, so a zero or negative value still leaves room for the newest
// entry.
SendResultStore::SendResultStore(QString path, std::chrono::milliseconds retention, int capacity)
    : m_path(std::move(path))
    , m_retention(retention)
    , m_capacity(std::max(1, capacity))
{
}

std::optional<QString> SendResultStore::load()
{
    // The list is cleared first, so a missing, oversized or unreadable file leaves the store empty
    // rather than stale. A missing file is not an error.
    m_entries.clear();
    QFile file(m_path);
    if (!file.exists())
        return std::nullopt;
    if (file.size() > maxFileBytes)
        return QStringLiteral("%1 is too large (%2 bytes); starting without stored send results")
            .arg(m_path)
            .arg(file.size());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Could not read %1: %2").arg(m_path, file.errorString());
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    const QJsonValue results = document.object().value(QLatin1String("results"));
    // A parse failure and a document whose "results" is not an array are both rejected.
    if (error.error != QJsonParseError::NoError || !results.isArray())
        return QStringLiteral("%1 is not a send-result file; starting without stored send results").arg(m_path);
    for (const auto& value : results.toArray()) {
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.messageId = object.value(QLatin1String("messageId")).toString();
        entry.result = object.value(QLatin1String("result")).toObject();
        entry.completedAtMs = qint64(object.value(QLatin1String("completedAt")).toDouble());
        entry.delivered = object.value(QLatin1String("delivered")).toBool();
        // A damaged entry is skipped, not the whole file.
        if (entry.messageId.isEmpty() || entry.result.isEmpty() || entry.completedAtMs <= 0)
            continue;
        m_entries.append(entry);
    }
    // The stable sort by completion time puts the oldest entry at the front, which prune relies on
    // when it removes from the front. Entries with equal times keep their file order.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const Entry& a, const Entry& b) { return a.completedAtMs < b.completedAtMs; });
    prune(nowMs());
    return std::nullopt;
}

void SendResultStore::prune(qint64 now)
{
    // For example, with a retention of 60000 ms at now = 1000000, entries completed before 940000
    // are dropped.
    const qint64 oldest = now - m_retention.count();
    m_entries.removeIf([oldest](const Entry& e) { return e.completedAtMs < oldest; });
    // Over capacity, results the server already has go first, oldest first.
    while (m_entries.size() > m_capacity) {
        // For example, at capacity 2 with [A undelivered, B delivered, C undelivered], B goes as
        // the oldest delivered entry. With none delivered, A goes as the oldest.
        const auto delivered = std::find_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.delivered; });
        m_entries.erase(delivered != m_entries.end() ? delivered : m_entries.begin());
    }
}

std::optional<SendResultStore::Entry> SendResultStore::find(const QString& messageId)
{
    prune(nowMs());
    for (const Entry& entry : std::as_const(m_entries)) {
        if (entry.messageId == messageId)
            return entry;
    }
    return std::nullopt;
}

std::optional<QString> SendResultStore::record(const QString& messageId, const QJsonObject& result, bool delivered)
{
    // Recording an id again replaces its earlier entry, so each id appears at most once and its
    // new result moves to the back as the newest.
    m_entries.removeIf([&](const Entry& e) { return e.messageId == messageId; });
    m_entries.append(Entry{messageId, result, nowMs(), delivered});
    prune(nowMs());
    return save();
}

std::optional<QString> SendResultStore::markDelivered(const QStringList& messageIds)
{
    bool changed = false;
    for (Entry& entry : m_entries) {
        // Only a change from undelivered to delivered counts, so unknown ids or ids already
        // delivered do not rewrite the file.
        if (!entry.delivered && messageIds.contains(entry.messageId)) {
            entry.delivered = true;
            changed = true;
        }
    }
    return changed ? save() : std::nullopt;
}

QList<SendResultStore::Entry> SendResultStore::undelivered()
{
    prune(nowMs());
    QList<Entry> pending;
    for (const Entry& entry : std::as_const(m_entries)) {
        if (!entry.delivered)
            pending.append(entry);
    }
    return pending;
}

std::optional<QString> SendResultStore::save() const
{
    QJsonArray results;
    for (const Entry& entry : m_entries) {
        results.append(QJsonObject{{QStringLiteral("messageId"), entry.messageId},
                                   {QStringLiteral("completedAt"), double(entry.completedAtMs)},
                                   {QStringLiteral("delivered"), entry.delivered},
                                   {QStringLiteral("result"), entry.result}});
    }
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("results"), results}})
            .toJson(QJsonDocument::Compact);
    // The directory is created before the whole file is replaced with owner-only permissions 0600.
    // On failure the description is returned, while the in-memory list keeps its changes.
    if (const auto dir = FileStore::createDirectory(QFileInfo(m_path).absolutePath()); !dir)
        return dir.error().description();
    if (const auto written = FileStore::replaceFile(m_path, bytes, 0600); !written)
        return written.error().description();
    return std::nullopt;
}

} // namespace velto
