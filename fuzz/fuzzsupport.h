#pragma once
// What the targets that run relay code on an event loop share: a private home for the relay's
// files, one application object for the whole run, and a bounded turn of the event loop after
// each input so that the work an input started ends before the next one.

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace velto::fuzz {

// A fresh home for the relay's files (VELTO_HOME), made before anything reads a configuration
// path. Removed when the process exits normally.
inline QString home()
{
    static QTemporaryDir* dir = nullptr; // kept for the whole run
    static const QString path = [] {
        // In memory where the system offers it: databases and files are rewritten on every input,
        // and a busy disk would set the pace.
        const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm")
                                                                                 : QDir::tempPath();
        dir = new QTemporaryDir(base + QStringLiteral("/velto-fuzz-XXXXXX"));
        qputenv("VELTO_HOME", dir->path().toUtf8());
        std::atexit([] {
            // Only the folder: the objects in it are left as they are at exit, on purpose.
            QDir(QString::fromUtf8(qgetenv("VELTO_HOME"))).removeRecursively();
        });
        return dir->path();
    }();
    return path;
}

// The application object, created once and never destroyed: objects still waiting for an event
// when the fuzzer ends must not be torn down under it (that would be the harness's fault, not the
// code's). Logging is off unless VELTO_FUZZ_VERBOSE is set: formatting lines costs most of a run.
inline QCoreApplication& application()
{
    static QCoreApplication* app = [] {
        home();
        static int argc = 1;
        static char name[] = "velto-fuzz";
        static char* argv[] = {name, nullptr};
        if (qEnvironmentVariableIsEmpty("VELTO_FUZZ_VERBOSE"))
            QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// Open descriptors of this process, a cheap measure of the sockets, pipes and files that the
// work an input started still holds.
inline int openDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1; // the directory stream itself
}

// Turns the event loop until the input's work has settled: no event for a few rounds in a row and
// no more descriptors open than before the input, or at most `limit`. Deferred deletions run too.
inline void drainEvents(int descriptorsBefore, std::chrono::milliseconds limit = std::chrono::milliseconds(1000))
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const QDeadlineTimer deadline(limit);
    int quietRounds = 0;
    while (!deadline.hasExpired()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (dispatcher->processEvents(QEventLoop::AllEvents)) {
            quietRounds = 0;
            continue;
        }
        if (++quietRounds >= 3 && openDescriptors() <= descriptorsBefore)
            return;
        QThread::usleep(200);
    }
}

// Reads a fuzz input piece by piece; past the end every read gives zeros or empty bytes.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool atEnd() const { return m_pos >= m_size; }
    uint8_t byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    qint64 integer()
    {
        qint64 value = 0;
        for (int i = 0; i < 8; ++i)
            value = (value << 8) | byte();
        return value;
    }
    // Bytes up to the next 0xFF separator (or the end); the separator is consumed.
    QByteArray field()
    {
        QByteArray out;
        while (!atEnd()) {
            const uint8_t b = m_data[m_pos++];
            if (b == 0xFF)
                break;
            out.append(char(b));
        }
        return out;
    }
    QByteArray rest()
    {
        QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), qsizetype(m_size - m_pos));
        m_pos = m_size;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace velto::fuzz
