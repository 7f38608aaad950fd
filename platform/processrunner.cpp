#include "processrunner.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QProcess>

namespace velto {

void ProcessCancellation::cancel()
{
    m_cancelled = true;
    Q_EMIT cancelled();
}

namespace {
ProcessResult cancelledResult()
{
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::crashed;
    result.cancelled = true;
    result.errorText = QStringLiteral("Cancelled");
    return result;
}
} // namespace

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QByteArray input,
                                      std::chrono::milliseconds timeLimit, QPointer<ProcessCancellation> cancellation)
{
    if (cancellation && cancellation->isCancelled())
        co_return cancelledResult();
    ProcessResult result;
    QProcess process;
    const QDeadlineTimer deadline(timeLimit);
    // The kill makes the process leave the running state, which wakes the wait below; the
    // connection ends with the process.
    if (cancellation)
        QObject::connect(cancellation.data(), &ProcessCancellation::cancelled, &process, [&process] { process.kill(); });
    process.start(program, arguments);

    // stateChanged(NotRunning) comes both after a failed launch (which never emits finished)
    // and just before finished, with the exit status already set.
    bool inputWritten = false;
    while (process.state() != QProcess::NotRunning) {
        if (process.state() == QProcess::Running && !inputWritten) {
            // Closing standard input even when there is none, so a reader sees end of file.
            process.write(input);
            process.closeWriteChannel();
            inputWritten = true;
        }
        const auto remaining = std::chrono::milliseconds(deadline.remainingTime());
        if (deadline.hasExpired()
            || !co_await qCoro(&process, &QProcess::stateChanged, remaining)) {
            process.kill();
            process.waitForFinished(1000); // the process was killed, reaping it is immediate
            result.outcome = ProcessResult::Outcome::timedOut;
            result.errorText = QStringLiteral("Timed out after %1 ms").arg(timeLimit.count());
            result.standardOutput = process.readAllStandardOutput();
            result.standardError = process.readAllStandardError();
            co_return result;
        }
    }

    if (cancellation && cancellation->isCancelled()) {
        ProcessResult stopped = cancelledResult();
        stopped.standardOutput = process.readAllStandardOutput();
        stopped.standardError = process.readAllStandardError();
        co_return stopped;
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    if (process.error() == QProcess::FailedToStart) {
        result.outcome = ProcessResult::Outcome::failedToStart;
        result.errorText = process.errorString();
    } else if (process.exitStatus() == QProcess::CrashExit) {
        result.outcome = ProcessResult::Outcome::crashed;
        result.errorText = process.errorString();
    } else {
        result.outcome = ProcessResult::Outcome::finished;
        result.exitCode = process.exitCode();
    }
    co_return result;
}

} // namespace velto
