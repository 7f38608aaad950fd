/*
 * Reads a process's figures from /proc: CPU time from `stat`, and resident and peak memory from
 * `status`. It also resets the peak through `clear_refs`. A file that cannot be read gives empty
 * text and, in turn, zero figures.
 */
#include "procstats.h"

#include <QFile>
#include <QList>

#include <cstring>
#include <unistd.h>

namespace velto::bench {

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 statusValue(const QByteArray& status, const char* key)
{
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

ProcessFigures readProcess(qint64 pid)
{
    const QString folder = pid == 0 ? QStringLiteral("/proc/self") : QStringLiteral("/proc/%1").arg(pid);
    ProcessFigures figures;
    const QByteArray stat = readWholeFile(folder + QStringLiteral("/stat"));
    // Fields after the parenthesised command name; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 12)
        figures.cpuSeconds = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    const QByteArray status = readWholeFile(folder + QStringLiteral("/status"));
    figures.rssKiB = statusValue(status, "VmRSS:");
    figures.peakKiB = statusValue(status, "VmHWM:");
    return figures;
}

bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" to clear_refs resets the peak resident size; true only when the whole byte was
    // written.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace velto::bench
