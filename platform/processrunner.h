#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>

namespace velto {

struct ProcessResult {
    enum class Outcome { finished, failedToStart, timedOut, crashed };
    Outcome outcome = Outcome::failedToStart;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString errorText; // QProcess's description when it did not finish normally
    bool cancelled = false; // ended (outcome crashed) because its cancellation was raised

    bool succeeded() const { return outcome == Outcome::finished && exitCode == 0; }
};

// Lets an owner end the programs it started before their time limit (a stop that must leave
// no child behind). Lives on the thread that runs the programs.
class ProcessCancellation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Kills every program run with this cancellation, now and from now on.
    void cancel();
    bool isCancelled() const { return m_cancelled; }

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

// Runs a program with a time limit, feeding `input` on standard input. Never blocks the
// calling thread; a program that cannot be launched is reported at once, not at the time-out.
// A raised `cancellation` kills the program; the task then ends at once (cancelled set).
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QByteArray input,
                                      std::chrono::milliseconds timeLimit,
                                      QPointer<ProcessCancellation> cancellation = nullptr);

} // namespace velto
