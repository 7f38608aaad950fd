#pragma once
// What the kernel says about a process under /proc: CPU time, resident memory and its peak, and
// the per-thread wake-ups. Shared by the benchmarks that watch the relay or themselves.

#include <QByteArray>
#include <QString>

namespace velto::bench {

struct ProcessFigures {
    double cpuSeconds = 0; // user + system, all threads
    qint64 rssKiB = 0;
    qint64 peakKiB = 0; // the kernel's high-water mark since the start or the last resetPeak()
};

// A whole file (under /proc or anywhere); empty when it cannot be read.
QByteArray readWholeFile(const QString& path);
// The number after `key` (e.g. "VmRSS:") in a /proc status text; 0 when absent.
qint64 statusValue(const QByteArray& status, const char* key);
// The figures of process `pid`; 0 for this process.
ProcessFigures readProcess(qint64 pid = 0);
// Resets this process's VmHWM to its current RSS, so a later peak belongs to what ran since.
bool resetPeak();

} // namespace velto::bench
