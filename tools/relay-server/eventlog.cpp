/*
 * Numbers incoming events, keeps the newest in a bounded deque and appends each one as a JSON line
 * to an optional file. openFile() must come before the first append() so that numbering resumes
 * from the file's last "seq". since() then serves a poller from memory only.
 */
#include "eventlog.h"

#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>

namespace velto::relayserver {

// A limit below 1 is raised to 1, so the newest event is always held.
EventLog::EventLog(int maxInMemory)
    : m_maxInMemory(std::max(1, maxInMemory))
{
}

Result<void, ServerError> EventLog::openFile(const QString& path)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Append))
        return fail(ServerError(ServerError::Code::eventsFile, path, m_file.errorString()));
    m_lastSeq = std::max(m_lastSeq, lastSeqInFile(m_file));
    return {};
}

qint64 EventLog::lastSeqInFile(QFile& file)
{
    // Only the last complete line matters; lines are short compared with this window, and a
    // longer one (a huge historical batch) just means looking further back.
    const qint64 size = file.size();
    // The window grows from 64 KiB to 256 KiB, then 1 MiB and so on, until a line with a numeric
    // "seq" is found. If the whole file has been read without one, the result is 0.
    for (qint64 window = 65536; ; window *= 4) {
        const qint64 start = std::max<qint64>(0, size - window);
        if (!file.seek(start))
            return 0;
        const QByteArray tail = file.read(size - start);
        QList<QByteArray> lines = tail.split('\n');
        if (start > 0)
            lines.removeFirst(); // may be cut in the middle
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            const QJsonObject event = QJsonDocument::fromJson(*it).object();
            if (event.value(QLatin1String("seq")).isDouble())
                return qint64(event.value(QLatin1String("seq")).toDouble());
        }
        if (start == 0)
            return 0;
    }
}

qint64 EventLog::append(QJsonObject event)
{
    event.insert(QStringLiteral("seq"), ++m_lastSeq);
    event.insert(QStringLiteral("receivedAt"), QDateTime::currentMSecsSinceEpoch());
    if (m_file.isOpen()) {
        m_file.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
        // Flushed after each event so the line leaves QFile's buffer at once instead of waiting
        // for later writes.
        m_file.flush();
    }
    m_events.push_back(std::move(event));
    while (m_events.size() > size_t(m_maxInMemory))
        m_events.pop_front();
    return m_lastSeq;
}

QList<QJsonObject> EventLog::since(qint64 since, int limit) const
{
    QList<QJsonObject> result;
    const qint64 first = firstRetainedSeq();
    // Example: lastSeq 10 with 4 events held gives first = 7. since = 3 returns 7 to 10, skipping
    // events already dropped from memory; since = 8 returns 9 and 10.
    const qint64 from = std::max(since + 1, first);
    for (qint64 seq = from; seq <= m_lastSeq && result.size() < limit; ++seq)
        result.append(m_events[size_t(seq - first)]);
    return result;
}

} // namespace velto::relayserver
