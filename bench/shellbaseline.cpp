/*
 * Runs SQL scripts through an external `sqlite3` process as a comparison baseline, measuring wall
 * time, the child's CPU time, the bytes printed and the rows printed. It also turns parameterised
 * statements into literal SQL for that shell.
 */
#include "shellbaseline.h"

#include <QElapsedTimer>
#include <QProcess>

#include <sys/resource.h>

namespace velto::bench {

double cpuSeconds(int who)
{
    rusage usage{};
    // Adds the seconds and microseconds parts of user and system time separately.
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the script through `sqlite3 -json -readonly`, counting the row objects it prints.
ShellRun runShell(const QString& sqlite3, const QString& database, const QByteArray& script)
{
    ShellRun run;
    QProcess process;
    process.setProgram(sqlite3);
    process.setArguments({QStringLiteral("-json"), QStringLiteral("-readonly"), database});
    const QByteArray marker("{\"ROWID\":");
    QByteArray tail;
    auto drain = [&] {
        QByteArray chunk = tail + process.readAllStandardOutput();
        // Counts only newly read bytes, since `tail` was already counted in the previous call.
        run.bytes += chunk.size() - tail.size();
        qsizetype at = 0;
        while ((at = chunk.indexOf(marker, at)) >= 0) {
            ++run.rows;
            at += marker.size();
        }
        // Keep enough of the end for a marker split across two reads.
        tail = chunk.right(marker.size() - 1);
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, drain);
    // RUSAGE_CHILDREN includes only children that have been waited for, so the difference is taken
    // after the shell has finished.
    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    process.start();
    if (!process.waitForStarted(10000)) {
        run.error = process.errorString();
        return run;
    }
    process.write(script);
    process.closeWriteChannel();
    while (process.state() != QProcess::NotRunning)
        process.waitForFinished(100);
    // Picks up any output still buffered when the process exited.
    drain();
    run.nanoseconds = timer.nsecsElapsed();
    run.cpu = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    run.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!run.ok)
        run.error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return run;
}

QString literalSql(QString sql, const QList<qint64>& values)
{
    qsizetype from = 0;
    for (qint64 value : values) {
        const qsizetype at = sql.indexOf(QLatin1Char('?'), from);
        if (at < 0)
            break;
        const QString literal = QString::number(value);
        sql.replace(at, 1, literal);
        // Searching continues after the inserted digits: "a=? AND b=?" with {7, 42} gives "a=7 AND
        // b=42"; extra values are ignored, and any `?` left without a value stays as it is.
        from = at + literal.size();
    }
    return sql;
}

} // namespace velto::bench
