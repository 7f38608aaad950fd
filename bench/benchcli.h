#pragma once
// The command-line pieces the benchmark programs share.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>

namespace velto::bench {

// An option that takes a value, written in one line: valueOption("rate", "Rows per second (20).", "n", "20").
inline QCommandLineOption valueOption(const char* name, const char* description, const char* valueName,
                                      const char* defaultValue = nullptr)
{
    QCommandLineOption option(QString::fromLatin1(name), QString::fromUtf8(description), QString::fromLatin1(valueName));
    if (defaultValue)
        option.setDefaultValue(QString::fromLatin1(defaultValue));
    return option;
}

// A parser with the program's one-line description, --help and `options`, run over the arguments.
inline void parseArguments(QCommandLineParser& parser, const QCoreApplication& app, const char* description,
                           const QList<QCommandLineOption>& options)
{
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addHelpOption();
    parser.addOptions(options);
    parser.process(app);
}

// printf to standard output, flushed at once so that a long run shows its progress; the compiler
// checks the arguments against the format.
[[gnu::format(printf, 1, 2)]] inline void say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

// Processes events and sleeps `poll` at a time until `condition` holds; false when `timeout`
// passes first.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(20))
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, int(poll.count()));
        QThread::msleep(static_cast<unsigned long>(poll.count()));
    }
    return true;
}

// What the figures were measured on: an optimised build or one with assertions.
inline const char* buildType()
{
#ifdef NDEBUG
    return "optimised (NDEBUG)";
#else
    return "debug (assertions on, unoptimised)";
#endif
}

// --home: the folder of a database benchmark's generated data, reused when present.
inline QCommandLineOption homeOption(const char* description)
{
    return valueOption("home", description, "dir");
}

// --messages: how many messages a database benchmark generates.
inline QCommandLineOption messagesOption()
{
    return valueOption("messages", "Messages to generate (default 1000000).", "n", "1000000");
}

} // namespace velto::bench
