// bench_sync: historical sync end to end — a large simulated Messages database read by the relay
// runtime (in this process, on its relay thread) and sent to the reference server over loopback —
// in batch and in individual mode, against the sqlite3 shell running the reader's statement over
// the same pages in the same run; the relay's peak memory while it syncs; and the time of a
// conversation list of many chats. Prints figures; asserts nothing.
//
//   bench_sync [--home DIR] [--messages N] [--chats-home DIR] [--chats N] [--modes batch,individual]
//
// DIR (default: a temporary folder) holds Library/Messages/chat.db; a database already there is
// reused, otherwise the simulator fills one with N messages (default 1,000,000) and no attachment
// rows. The conversation list runs on a second database of N chats (default 5,000).

#include "benchcli.h"
#include "shellbaseline.h"
#include "tests/support/awaittask.h"
#include "chatdb/chatdbqueries.h"
#include "messagessimulator.h"
#include "common/preferencesmanager.h"
#include "relay/relayruntimehost.h"
#include "relayserverharness.h"

#include "platform/dbconnection.h"
#include "platform/dbstatement.h"
#include "TolkaCore/reactiontype.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <thread>

using namespace velto;
using namespace velto::bench;
using namespace std::chrono_literals;

namespace {

// Measures the relay in three stages that share one reference server. First the sqlite3 shell runs
// the reader's paged message statement over the database to give a baseline rate. Then a Relay (a
// runtime host plus its preferences) is started on that database and sent one
// HISTORICAL_SYNC_REQUEST per mode, while an RssSampler records memory. Last, a second Relay on a
// separate many-chat database answers three CONVERSATIONS_LIST_REQUESTs. Completion is found by
// polling only the server's newest event. The key below is given both to the server and to the
// runtime, so the two must stay equal.
const QString relayKey = QStringLiteral("bench-key");

// Runs a local event loop instead of sleeping, so that queued signals and timers for this thread
// keep being delivered while the bench waits; a plain sleep would hold them back.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Polls `done` every 20 ms through spin until it holds or `timeoutMs` has passed. The predicate is
// checked before the first wait, so a condition that is already true returns at once. A timeout
// returns false.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        spin(20);
    }
    return true;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon is part of the prefix, so a field name does not match a longer field that starts
    // with the same letters.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For "VmRSS:    123456 kB", the text after the prefix is trimmed to "123456 kB", split at
        // the space and its first part parsed, giving 123456. A missing field or an unreadable
        // file gives -1.
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Asks the kernel through clear_refs to reset this process's VmHWM, so the high-water mark read
// after a sync covers that sync and not the fill or an earlier mode. If the file cannot be opened,
// nothing is reset and VmHWM stays the peak of the whole process life.
void resetHighWaterMark()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

double mib(qint64 kib)
{
    return double(kib) / 1024.0;
}

// Samples this process's resident memory from a thread of its own while a sync runs.
class RssSampler {
public:
    // Clears earlier samples and starts a thread that reads VmRSS every 5 ms, stamping each
    // reading with the milliseconds since start. It must be paired with stop before the object is
    // destroyed or started again, because destroying or reassigning a joinable std::thread
    // terminates the program.
    void start()
    {
        m_stop = false;
        m_samples.clear();
        m_thread = std::thread([this] {
            QElapsedTimer clock;
            clock.start();
            while (!m_stop) {
                const qint64 rss = statusKiB("VmRSS");
                {
                    // The lock guards the list while the sampling thread appends; peak and
                    // quarterPeaks are read in main only after stop has joined the thread.
                    std::lock_guard lock(m_mutex);
                    m_samples.append({clock.elapsed(), rss});
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void stop()
    {
        // Setting the flag ends the loop after the sample in progress and at most one 5 ms sleep;
        // joining then leaves the samples fixed for reading.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Returns the largest sample in KiB, or 0 when nothing was sampled; failed reads (-1) never
    // win.
    qint64 peak() const
    {
        qint64 peak = 0;
        for (const auto& s : m_samples)
            peak = std::max(peak, s.second);
        return peak;
    }
    // The peak within each quarter of the run, to show whether memory grows with the sync.
    QList<qint64> quarterPeaks() const
    {
        QList<qint64> peaks(4, 0);
        if (m_samples.isEmpty())
            return peaks;
        // The span is one past the last sample's time, so every sample maps below 4. For example,
        // a last sample at 999 ms gives a span of 1000; a sample at 750 ms goes to quarter
        // 750*4/1000 = 3, and one at 749 ms to quarter 2.
        const qint64 span = std::max<qint64>(1, m_samples.last().first + 1);
        for (const auto& s : m_samples) {
            // The clamp to 3 keeps the index in range. A run with a single sample at 0 ms puts it
            // in quarter 0 and leaves the other three at 0.
            const int quarter = int(std::min<qint64>(3, s.first * 4 / span));
            peaks[quarter] = std::max(peaks[quarter], s.second);
        }
        return peaks;
    }

private:
    std::thread m_thread;
    // Atomic because the sampling thread reads it while stop writes it from the main thread.
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QList<QPair<qint64, qint64>> m_samples; // (ms, KiB)
};

// Starts the host with the server URL, a fixed relay name and the shared key. It counts as started
// only if the task finishes within 10 s and its result is ok; a timeout counts as a failure.
bool startHost(RelayRuntimeHost& host, const QUrl& url)
{
    const RelayRuntimeOptions options{url.toString(), QStringLiteral("BENCH-RELAY"), relayKey};
    const auto outcome = velto::test::start([&host, options] { return host.start(options); });
    return outcome.wait(std::chrono::seconds(10)) && outcome.value().ok();
}

// Waits up to 10 s for the host to stop and ignores the result, so a stop that hangs only delays
// the bench.
void stopHost(RelayRuntimeHost& host)
{
    velto::test::start([&host] { return host.stop(); }).wait(std::chrono::seconds(10));
}

// The newest event the server holds: cheap to poll, unlike the whole stream of a large sync.
std::optional<QJsonObject> newestEvent(RelayServerHarness& server)
{
    // A lastSeq of 0 or less means the server holds no events yet. The request asks for events
    // after last - 1 with a limit of one, which aims at the event numbered `last`; for example,
    // since=41 when last is 42.
    const qint64 last = server.lastSeq();
    if (last <= 0)
        return std::nullopt;
    const auto reply = server.request("GET", QStringLiteral("/control/events?since=%1&limit=1").arg(last - 1));
    const QJsonArray events = reply.json.value(QLatin1String("events")).toArray();
    if (events.isEmpty())
        return std::nullopt;
    return events.first().toObject();
}

// Waits for the final message of `requestId` (it is the last frame the relay sends for it).
std::optional<QJsonObject> waitForFinal(RelayServerHarness& server, const QString& requestId, const QStringList& types,
                                        int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Every 100 ms it looks only at the newest event. A match needs both the request id and one of
    // the given types, so progress frames of the same request are passed over. When the time runs
    // out it returns nullopt.
    while (clock.elapsed() < timeoutMs) {
        if (const auto event = newestEvent(server)) {
            const QJsonObject message = event->value(QLatin1String("message")).toObject();
            if (message.value(QLatin1String("requestId")).toString() == requestId
                && types.contains(message.value(QLatin1String("type")).toString()))
                return *event;
        }
        spin(100);
    }
    return std::nullopt;
}

// Creates a Messages database under `home` from the "large" preset, with the message and chat
// counts overridden. Handles are set to one and a half per chat, at least 3; for example, 2,000
// chats give 3,000 handles. No attachment files are written. Errors from init or fill are printed
// and return false, and the printed time covers init, fill and close.
bool fill(const QString& home, int messages, int chats)
{
    sim::MessagesSimulator simulator(home);
    auto options = *sim::FillOptions::preset(u"large");
    options.messages = messages;
    options.chats = chats;
    options.handles = std::max(3, chats * 3 / 2);
    options.writeAttachmentFiles = false;
    QElapsedTimer timer;
    timer.start();
    if (auto made = simulator.init(); !made) {
        std::fprintf(stderr, "bench_sync: %s\n", qPrintable(made.error().description()));
        return false;
    }
    auto filled = simulator.fill(options);
    if (!filled) {
        std::fprintf(stderr, "bench_sync: %s\n", qPrintable(filled.error().description()));
        return false;
    }
    // The simulator's database is closed before the connections in main open it.
    simulator.close();
    say("filled %s: %d messages, %d chats in %.1f s\n", qPrintable(simulator.databasePath()), messages, chats,
        double(timer.elapsed()) / 1000.0);
    return true;
}

// The bench measures messages without attachments: their rows go, the messages stay.
bool dropAttachments(const QString& database)
{
    auto connection = db::Connection::openReadWrite(database, false);
    if (!connection)
        return false;
    // The join rows are deleted first, then the attachment rows. A DELETE yields no row, so each
    // step is checked only for success, and any failure returns false.
    for (const char* sql : {"DELETE FROM message_attachment_join", "DELETE FROM attachment"}) {
        auto statement = connection->prepare(QString::fromLatin1(sql));
        if (!statement || !statement->step())
            return false;
    }
    return true;
}

// True only when a step succeeded and produced a row. An error and the end of the rows both read
// as false, so loops built on it simply stop.
bool nextRow(db::Statement& statement)
{
    const auto stepped = statement.step();
    return stepped.ok() && stepped.value();
}

// Opens its own read-only connection and returns the first column of the first row. It returns -1
// when opening, preparing, stepping or reading fails, or when there is no row, so a COUNT of -1
// means a failure, not a count.
qint64 scalar(const QString& database, const QString& sql)
{
    auto connection = db::Connection::openReadOnly(database);
    if (!connection)
        return -1;
    auto statement = connection->prepare(sql);
    if (!statement || !nextRow(*statement))
        return -1;
    return statement->int64(0).value_or(-1);
}

// A runtime on its own relay thread, started against the server with VELTO_HOME at `home`.
struct Relay {
    // Declared before host, so the host is destroyed first; the runtime receives a raw pointer to
    // this object.
    std::unique_ptr<PreferencesManager> preferences;
    std::unique_ptr<RelayRuntimeHost> host;
    // Every line the runtime logs, in order; start searches it for the outcome of account
    // detection.
    QStringList logs;

    bool start(const QString& home, const QUrl& url)
    {
        // Both variables are set on this process before the host is created, so the runtime made
        // next sees this home. The second Relay in main overwrites them with its own home.
        qputenv("VELTO_HOME", QFile::encodeName(home));
        qputenv("VELTO_CONTACTS_DIR", QFile::encodeName(QDir(home).filePath(QStringLiteral("no-contacts"))));
        preferences = std::make_unique<PreferencesManager>(QDir(home).filePath(QStringLiteral("preferences.json")));
        host = std::make_unique<RelayRuntimeHost>();
        // With the host as context, each log line is delivered on the thread that created the
        // host, this one, and only while an event loop runs, which waitUntil provides.
        QObject::connect(host.get(), &RelayEvents::logged, host.get(),
                         [this](LogLevel, const QString& text, const LogContext&) { logs << text; });
        PreferencesManager* p = preferences.get();
        // The callback hands the runtime this object's preferences, through which main later
        // switches batch mode on and off.
        host->configure([p](RelayRuntime& r) { r.setPreferencesManager(p); });
        if (!startHost(*host, url))
            return false;
        // Account detection runs once after authentication (a sqlite3 child over the whole
        // database); let it finish before anything is measured.
        return waitUntil(
            [this] {
                // Any of the three prefixes ends the wait, a failed detection included, so the
                // bench goes on either way. It returns false only after 120 s with none of them.
                return std::any_of(logs.begin(), logs.end(), [](const QString& l) {
                    return l.startsWith(QLatin1String("Reported ")) || l.startsWith(QLatin1String("No accounts"))
                           || l.startsWith(QLatin1String("Account detection failed"));
                });
            },
            120000);
    }
    void stop()
    {
        // The host is stopped before it is destroyed. A second call does nothing, because host is
        // null by then.
        if (host)
            stopHost(*host);
        host.reset();
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Historical sync and conversation list, end to end."));
    parser.addHelpOption();
    const QCommandLineOption homeOption(QStringLiteral("home"), QStringLiteral("Folder for the message database (reused when present)."),
                                        QStringLiteral("dir"));
    const QCommandLineOption messagesOption(QStringLiteral("messages"), QStringLiteral("Messages to generate (default 1000000)."),
                                            QStringLiteral("n"), QStringLiteral("1000000"));
    const QCommandLineOption chatsHomeOption(QStringLiteral("chats-home"), QStringLiteral("Folder for the chat-list database (reused when present)."),
                                             QStringLiteral("dir"));
    const QCommandLineOption chatsOption(QStringLiteral("chats"), QStringLiteral("Chats for the conversation list (default 5000)."),
                                         QStringLiteral("n"), QStringLiteral("5000"));
    const QCommandLineOption modesOption(QStringLiteral("modes"), QStringLiteral("Sync modes to run (default batch,individual)."),
                                         QStringLiteral("list"), QStringLiteral("batch,individual"));
    parser.addOptions({homeOption, messagesOption, chatsHomeOption, chatsOption, modesOption});
    parser.process(app);
    // toInt gives 0 for text that is not a number, which the check below turns into exit code 2.
    const int messages = parser.value(messagesOption).toInt();
    const int chats = parser.value(chatsOption).toInt();
    // SkipEmptyParts drops stray commas. Any mode name other than "batch" runs with batch sync
    // off, so it behaves as individual.
    const QStringList modes = parser.value(modesOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (messages <= 0 || chats <= 0) {
        std::fprintf(stderr, "bench_sync: --messages and --chats take positive numbers\n");
        return 2;
    }

    // Created even when both folders are given, and removed with its contents when main returns. A
    // --home or --chats-home folder lies outside it, so a database there is kept.
    QTemporaryDir temporary(QDir::temp().filePath(QStringLiteral("bench_sync-XXXXXX")));
    const QString home = parser.isSet(homeOption) ? QDir(parser.value(homeOption)).absolutePath()
                                                  : QDir(temporary.path()).filePath(QStringLiteral("history"));
    const QString chatsHome = parser.isSet(chatsHomeOption) ? QDir(parser.value(chatsHomeOption)).absolutePath()
                                                            : QDir(temporary.path()).filePath(QStringLiteral("chats"));
    const QString database = sim::MessagesSimulator::databasePath(home);
#ifdef NDEBUG
    const char* buildType = "optimised (NDEBUG)";
#else
    const char* buildType = "debug (assertions on, unoptimised)";
#endif
    say("bench_sync: %s build, %d cores\n", buildType, QThread::idealThreadCount());

    // Reusing a database skips both the fill and dropAttachments. A new database gets one chat per
    // 500 messages, at least 2; for example, 1,000,000 messages give 2,000 chats.
    if (QFileInfo::exists(database)) {
        say("reusing %s\n", qPrintable(database));
    } else if (!fill(home, messages, std::max(2, messages / 500)) || !dropAttachments(database)) {
        return 1;
    } else {
        say("note: the fill ran in this process, so the RSS figures below include what it left behind; "
            "a second run with --home on a kept database gives the relay's own\n");
    }
    // The same rows the reader takes for messages: tapback codes come from one place.
    const QString notReaction = ReactionType::sqlIsMessage(u"associated_message_type");
    // Both counts are only printed; -1 in either means the count itself failed.
    const qint64 rows = scalar(database, QStringLiteral("SELECT COUNT(*) FROM message WHERE ") + notReaction);
    const qint64 attachmentRows = scalar(database, QStringLiteral("SELECT COUNT(*) FROM message_attachment_join"));
    say("database: %.1f MB, %lld message rows (reactions left out), %lld attachment rows\n",
        double(QFileInfo(database).size()) / 1e6, rows, attachmentRows);

    // The server keeps its recent events in memory only: its file of every frame, written out
    // again as JSON, is a test facility that would be timed here as if it were the relay's work.
    RelayServerHarness server;
    // --max-events bounds the events the server holds in memory; this is enough because
    // waitForFinal only ever needs the newest one.
    if (!server.start({QStringLiteral("--api-key"), relayKey, QStringLiteral("--ping-interval-ms"), QStringLiteral("0"),
                       QStringLiteral("--events-file"), QString(), QStringLiteral("--max-events"),
                       QStringLiteral("1000")})) {
        std::fprintf(stderr, "bench_sync: server: %s\n", qPrintable(server.errorString()));
        return 1;
    }

    // 1. The sqlite3 shell over the same pages: the reader's own statement, keyed on the row id
    //    of each page's last row, 250 rows a page.
    constexpr int batch = 250;
    // The open upper date bound used both in the shell pages and in the sync request, so the two
    // cover the same messages.
    const qint64 maxDate = std::numeric_limits<qint64>::max();
    double shellRate = 0;
    {
        // Needs the reader's queries, a sqlite3 executable on PATH and a read-only connection. If
        // any is missing, shellRate stays 0 and no ratio is printed later.
        auto queries = ChatDBQueries::open(database);
        const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        auto connection = db::Connection::openReadOnly(database);
        if (queries && !sqlite3.isEmpty() && connection) {
            QByteArray script;
            auto ids = connection->prepare(QStringLiteral("SELECT ROWID FROM message WHERE ") + notReaction
                                           + QStringLiteral(" ORDER BY ROWID"));
            qint64 n = 0;
            std::optional<qint64> key;
            // A page's values are start date 0, end date maxDate, the keyset row id when there is
            // one, and then the page size. literalSql writes them into the reader's statement,
            // which uses its keyed form once key is set.
            auto addPage = [&] {
                QList<qint64> values{0, maxDate};
                if (key)
                    values << *key;
                values << batch;
                script += literalSql((*queries)->messageQuery(false, key.has_value()), values).toUtf8() + ";\n";
            };
            // The first page has no key; after that, every 250th row id becomes the key of a new
            // page. For example, 600 ids give three statements for 250, 250 and 100 rows. With
            // exactly 500 ids, the third page is empty but still runs.
            addPage();
            while (ids && nextRow(*ids)) {
                if (++n % batch == 0) {
                    key = ids->int64(0);
                    addPage();
                }
            }
            const ShellRun shell = runShell(sqlite3, database, script);
            if (shell.ok) {
                // Rows per second over the shell's wall time in nanoseconds; for example,
                // 1,000,000 rows in 4e9 ns give 250,000 rows/s.
                shellRate = double(shell.rows) * 1e9 / double(shell.nanoseconds);
                say("sqlite3 -json: %lld rows, %.2f s, %.0f rows/s (CPU %.2f s)\n", shell.rows,
                    double(shell.nanoseconds) / 1e9, shellRate, shell.cpu);
            } else {
                say("sqlite3 -json failed: %s\n", qPrintable(shell.error));
            }
        } else {
            say("sqlite3 shell not available: no ratio\n");
        }
    }

    // 2. Historical sync of the whole database, end to end, in each mode.
    Relay relay;
    // The relay is authenticated and has finished account detection before any mode is timed.
    if (!relay.start(home, server.wsUrl())) {
        std::fprintf(stderr, "bench_sync: the relay did not start\n");
        return 1;
    }
    for (const QString& mode : modes) {
        // The preference is switched on the running relay. The half-second spin lets the change
        // settle before the idle RSS is read.
        relay.preferences->setBatchSyncEnabled(mode == QLatin1String("batch"));
        spin(500);
        const qint64 idle = statusKiB("VmRSS");
        // Reset just before the sampler starts, so the VmHWM read after the run covers only this
        // mode.
        resetHighWaterMark();
        RssSampler sampler;
        sampler.start();
        // RUSAGE_SELF counts every thread of this process, the sampler's included, so the figure
        // is printed as the CPU of the whole relay process.
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        // A separate id for each mode keeps a final frame from one mode from being taken for the
        // next.
        const QString requestId = QStringLiteral("bench-") + mode;
        // Epoch milliseconds, compared later with the server's receivedAt, so the reported time
        // does not include the 100 ms polling delay; the wall timer gives only the polled time.
        const double pushedAt = double(QDateTime::currentMSecsSinceEpoch());
        QElapsedTimer wall;
        wall.start();
        // Dates 0 to maxDate ask for the whole database, in pages of 250 like the shell baseline.
        server.push({{QStringLiteral("type"), QStringLiteral("HISTORICAL_SYNC_REQUEST")},
                     {QStringLiteral("timestamp"), pushedAt},
                     {QStringLiteral("requestId"), requestId},
                     {QStringLiteral("startDate"), 0},
                     {QStringLiteral("endDate"), maxDate},
                     {QStringLiteral("batchSize"), batch}});
        // One hour at most. A FAILED frame also ends the wait, and its type is printed in place of
        // COMPLETE.
        const auto final = waitForFinal(server, requestId,
                                        {QStringLiteral("HISTORICAL_SYNC_COMPLETE"), QStringLiteral("HISTORICAL_SYNC_FAILED")},
                                        3600000);
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
        sampler.stop();
        // Read after stop so that it includes a peak that fell between two 5 ms samples; the
        // larger of this and the sampled peak is printed.
        const qint64 hwm = statusKiB("VmHWM");
        if (!final) {
            say("%s mode: no final message within the hour\n", qPrintable(mode));
            // A mode without a final message prints no figures, and the next mode still runs on
            // the same relay.
            continue;
        }
        const QJsonObject message = final->value(QLatin1String("message")).toObject();
        // For example, receivedAt 20,500 ms after pushedAt gives 20.5 s, and 1,000,000 processed
        // messages then give about 48,780 messages/s. A span that is not positive gives a rate of
        // 0.
        const double seconds = (final->value(QLatin1String("receivedAt")).toDouble() - pushedAt) / 1000.0;
        const qint64 processed = message.value(QLatin1String("totalProcessed")).toInteger();
        const double rate = seconds > 0 ? double(processed) / seconds : 0;
        say("%s mode: %s, %lld messages in %lld batches, %.2f s to the server's last message (%.1f s polled), "
            "%.0f messages/s; relay process CPU %.1f s\n",
            qPrintable(mode), qPrintable(message.value(QLatin1String("type")).toString()), processed,
            message.value(QLatin1String("totalBatches")).toInteger(), seconds, double(wall.elapsed()) / 1000.0, rate, cpu);
        // A ratio above 1 means the relay delivered messages to the server faster than the shell
        // produced rows.
        if (shellRate > 0)
            say("  ratio to sqlite3 -json: %.2f\n", rate / shellRate);
        // Quarters are taken over the sampled times, so peaks that rise from one quarter to the
        // next show memory growing with the sync.
        const QList<qint64> quarters = sampler.quarterPeaks();
        const qint64 peak = std::max(sampler.peak(), hwm);
        say("  RSS: idle %.1f MiB, peak %.1f MiB (%.1f above idle); peak by quarter of the run %.1f / %.1f / %.1f / %.1f MiB\n",
            mib(idle), mib(peak), mib(peak - idle), mib(quarters.value(0)), mib(quarters.value(1)), mib(quarters.value(2)),
            mib(quarters.value(3)));
    }
    // Stopped before the chat-list relay starts, because Relay::start sets the process environment
    // again for the other home.
    relay.stop();

    // 3. The conversation list of many chats.
    const QString chatsDatabase = sim::MessagesSimulator::databasePath(chatsHome);
    // A new chat-list database gets ten messages per chat; for example, 5,000 chats give 50,000
    // messages. Unlike the sync database, it keeps its attachment rows.
    if (QFileInfo::exists(chatsDatabase))
        say("reusing %s\n", qPrintable(chatsDatabase));
    else if (!fill(chatsHome, chats * 10, chats))
        return 1;
    say("chat-list database: %lld chats with messages\n",
        scalar(chatsDatabase, QStringLiteral("SELECT COUNT(DISTINCT chat_id) FROM chat_message_join")));
    Relay lister;
    if (!lister.start(chatsHome, server.wsUrl())) {
        std::fprintf(stderr, "bench_sync: the relay did not start\n");
        return 1;
    }
    // Three rounds on the same relay, so later rounds can be compared with the first.
    for (int round = 1; round <= 3; ++round) {
        const QString requestId = QStringLiteral("list-%1").arg(round);
        const double pushedAt = double(QDateTime::currentMSecsSinceEpoch());
        server.push({{QStringLiteral("type"), QStringLiteral("CONVERSATIONS_LIST_REQUEST")},
                     {QStringLiteral("timestamp"), pushedAt},
                     {QStringLiteral("requestId"), requestId}});
        // Only a COMPLETE frame ends the wait. A round without one within ten minutes stops all
        // further rounds.
        const auto final = waitForFinal(server, requestId, {QStringLiteral("CONVERSATIONS_LIST_COMPLETE")}, 600000);
        if (!final) {
            say("conversation list: no completion\n");
            break;
        }
        const QJsonObject message = final->value(QLatin1String("message")).toObject();
        // Prints both the time seen at the server and the relay's own durationMs, so time spent
        // outside the relay's count shows as the gap between them.
        say("conversation list round %d: %lld chats in %lld batches, %.0f ms to the server's completion (relay's durationMs %lld)\n",
            round, message.value(QLatin1String("totalChats")).toInteger(), message.value(QLatin1String("totalBatches")).toInteger(),
            final->value(QLatin1String("receivedAt")).toDouble() - pushedAt, message.value(QLatin1String("durationMs")).toInteger());
    }
    lister.stop();
    return 0;
}
