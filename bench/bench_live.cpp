// Live forwarding latency: the real `velto --headless` process follows a simulated Messages
// database while the simulator writes incoming rows at a steady rate; each row's text carries the
// moment its write started, and the reference server stamps the moment it read the event. Prints
// the delay's percentiles and the relay process's CPU time and peak memory. With --idle it also
// measures the connected relay's CPU time over a quiet period; with --late-links K it writes K
// rows whose chat link comes 100 ms after the row and checks each arrives whole; with
// --catch-up N it stops the relay, writes N rows, starts it again and measures how fast it
// forwards the backlog; with --encode-cost N it times building and writing N live events.
#include "benchcli.h"
#include "protocol/envelope.h"
#include "messagessimulator.h"
#include "procstats.h"
#include "relayserverharness.h"
#include "TolkaCore/rowchangetracker.h"
#include "TolkaCore/rowcompleteness.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <csignal>
#include <unistd.h>

using namespace velto;
using bench::ProcessFigures;
using bench::readProcess;
using bench::waitFor;

namespace {

// Takes the vector by value and expects it already sorted ascending; an empty vector gives 0.
double percentile(std::vector<qint64> sorted, double p)
{
    if (sorted.empty())
        return 0;
    // Rounds p across the positions 0 to size-1 to the nearest index, capped at the last one. With
    // 200 samples, p 0.5 gives lround(99.5) = 100 and p 0.99 gives lround(197.01) = 197.
    const size_t index = std::min(sorted.size() - 1, size_t(std::lround(p * double(sorted.size() - 1))));
    return double(sorted[index]);
}

// The cost, on each change of the database, of looking for changed rows in the last 10,000 and
// of checking a 100-row read for rows not yet whole, on a database of `preset` size.
int measureChangeCost(const QString& preset, int rounds)
{
    // Each run works in its own temporary directory, which is removed when `home` goes out of
    // scope.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("VELTO_HOME", home.path().toUtf8());
    sim::MessagesSimulator simulator(home.path());
    // Attachment files are not written, so the fill only creates database rows, and those rows end
    // at the current time.
    sim::FillOptions fill = sim::FillOptions::preset(preset).value();
    fill.untilUnixMs = QDateTime::currentMSecsSinceEpoch();
    fill.writeAttachmentFiles = false;
    if (!simulator.init().ok() || !simulator.fill(fill).ok()) {
        std::fprintf(stderr, "cannot fill the Messages database\n");
        return 1;
    }
    QStringList recent;
    qint64 maxRow = 0;
    // Appends `rounds` outgoing probe rows at the top of the database. Their guids are kept so
    // that round i can mark exactly one of them read, and `maxRow` ends as the rowId of the last
    // probe.
    for (int i = 0; i < rounds; ++i) {
        auto row = simulator.addOutgoing({QStringLiteral("+14155550123"), {}, QStringLiteral("probe %1").arg(i), {}, {}});
        if (!row)
            return 1;
        recent << row->guid;
        maxRow = row->rowId;
    }
    // The tracker's first check runs outside the timing, so the timed rounds do not include
    // opening the database.
    RowChangeTracker tracker(simulator.databasePath(), maxRow);
    (void)tracker.check(maxRow); // opens and probes
    std::vector<qint64> quiet;
    std::vector<qint64> changed;
    qint64 found = 0;
    QElapsedTimer clock;
    for (int i = 0; i < rounds; ++i) {
        clock.start();
        // The first check of each round comes before any new change, so it times the case where
        // nothing changed. Every change a check reports is passed back to acknowledge before the
        // next check.
        auto none = tracker.check(maxRow);
        // Samples are kept in microseconds and divided by 1000 when printed, which gives
        // milliseconds with two decimals.
        quiet.push_back(clock.nsecsElapsed() / 1000);
        if (!none)
            return 1;
        for (const RowChange& c : none.value())
            tracker.acknowledge(c);
        // Marking probe i read alters one recent row, so the next check should report at least one
        // change. `found` adds these up for the pass condition at the end.
        if (!simulator.markRead(recent.at(i)))
            return 1;
        clock.start();
        auto some = tracker.check(maxRow);
        changed.push_back(clock.nsecsElapsed() / 1000);
        if (!some)
            return 1;
        found += some->size();
        for (const RowChange& c : some.value())
            tracker.acknowledge(c);
    }
    // Checks the 100 rows from maxRow-99 to maxRow. The first call is also untimed, for the same
    // reason as the tracker's.
    RowCompleteness completeness(simulator.databasePath());
    (void)completeness.check(maxRow - 99, maxRow);
    std::vector<qint64> batch;
    for (int i = 0; i < rounds; ++i) {
        clock.start();
        if (!completeness.check(maxRow - 99, maxRow))
            return 1;
        batch.push_back(clock.nsecsElapsed() / 1000);
    }
    std::sort(quiet.begin(), quiet.end());
    std::sort(changed.begin(), changed.end());
    std::sort(batch.begin(), batch.end());
    std::printf("database: %lld message rows (preset %s)\n", qlonglong(maxRow), qPrintable(preset));
    std::printf("changed-row check, last 10,000 rows, nothing changed: p50 %.2f ms  p99 %.2f ms\n",
                percentile(quiet, 0.5) / 1000.0, percentile(quiet, 0.99) / 1000.0);
    std::printf("changed-row check after one read receipt: p50 %.2f ms  p99 %.2f ms  (%lld changes found in %d rounds)\n",
                percentile(changed, 0.5) / 1000.0, percentile(changed, 0.99) / 1000.0, qlonglong(found), rounds);
    std::printf("whole-row check of a 100-row read: p50 %.2f ms  p99 %.2f ms\n", percentile(batch, 0.5) / 1000.0,
                percentile(batch, 0.99) / 1000.0);
    // Exit 0 needs at least one change found per round on average, and exit 2 means the read
    // receipts were under-reported. Setup or check failures already returned 1.
    return found >= rounds ? 0 : 2;
}

// The cost of one live event on the relay thread, apart from reading: building the event as the
// bridge does (a group message with two members) and writing its frame, the direct writer next
// to the general serialiser it replaced (the baseline, same run, same bytes checked).
int measureEncodeCost(int events)
{
    // Each event carries its index in the guid (zero-padded to 12 digits), in the text and in
    // sent_at, so no two events in a round are the same. The text holds quotes and slashes, which
    // both writers have to escape.
    const auto build = [](int i) {
        QJsonObject event{{QStringLiteral("timestamp"), Envelope::nowMilliseconds()},
                          {QStringLiteral("guid"), QStringLiteral("5F3C1A2B-0D4E-4F60-8A7B-%1").arg(i, 12, 10, QLatin1Char('0'))},
                          {QStringLiteral("text"), QStringLiteral("backlog %1 \"quoted\" https://a.example/p").arg(i)},
                          {QStringLiteral("recipient"), QStringLiteral("chat123456789012345678")},
                          {QStringLiteral("service"), QStringLiteral("iMessage")},
                          {QStringLiteral("sent_at"), 1765600000000.0 + i}};
        event.insert(QStringLiteral("type"), QStringLiteral("MESSAGE_RECEIVED"));
        event.insert(QStringLiteral("sender"), QStringLiteral("+14155550123"));
        event.insert(QStringLiteral("isGroupChat"), true);
        event.insert(QStringLiteral("groupId"), QStringLiteral("chat123456789012345678"));
        event.insert(QStringLiteral("chatGuid"), QStringLiteral("iMessage;+;chat123456789012345678"));
        event.insert(QStringLiteral("groupDisplayName"), QStringLiteral("Weekend"));
        event.insert(QStringLiteral("groupMembers"),
                     QJsonArray{QStringLiteral("+14155550123"), QStringLiteral("friend@example.com")});
        return event;
    };
    QList<QJsonObject> built;
    built.reserve(events);
    QElapsedTimer clock;
    qint64 buildNs = 0;
    qint64 documentNs = 0;
    qint64 directNs = 0;
    qint64 bytes = 0;
    // Five rounds, each rebuilding the events, spread the timing over five passes. `built` keeps
    // only the last round's events for the check after the loop.
    constexpr int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        built.clear();
        clock.start();
        for (int i = 0; i < events; ++i)
            built.append(build(i));
        buildNs += clock.nsecsElapsed();
        // Alternated, so both writers see the same state of the machine.
        clock.start();
        for (const QJsonObject& event : built)
            bytes += Envelope::escapeSlashes(QJsonDocument(event).toJson(QJsonDocument::Compact)).size();
        documentNs += clock.nsecsElapsed();
        clock.start();
        for (const QJsonObject& event : built)
            bytes -= Envelope::encodeDictionary(event).size();
        directNs += clock.nsecsElapsed();
    }
    // The running byte total can balance even when frames differ, so each event of the last round
    // is also compared byte for byte.
    for (const QJsonObject& event : built) {
        if (Envelope::encodeDictionary(event) != Envelope::escapeSlashes(QJsonDocument(event).toJson(QJsonDocument::Compact))) {
            std::fprintf(stderr, "the two writers differ\n");
            return 2;
        }
    }
    // Converts total nanoseconds into microseconds per event. With 1000 events over 5 rounds,
    // perEvent is 5,000,000, so a 10,000,000 ns total prints as 2.00 us.
    const double perEvent = 1000.0 * rounds * events;
    // built.first() is always present, because main passes at least 1 event. The ratio divides by
    // at least 1 ns so a zero direct time cannot divide by zero.
    std::printf("per event (%d events x %d rounds, %lld bytes each): build %.2f us, general serialiser %.2f us, "
                "direct writer %.2f us (%.2fx)\n",
                events, rounds, qlonglong(Envelope::encodeDictionary(built.first()).size()), double(buildNs) / perEvent,
                double(documentNs) / perEvent, double(directNs) / perEvent, double(documentNs) / double(std::max<qint64>(1, directNs)));
    // A balanced byte count means the totals of the two writers agreed over all rounds.
    return bytes == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    using bench::valueOption;
    // rate, seconds, idle, late-links and catch-up have defaults. change-cost and encode-cost have
    // none and each selects a separate, exclusive measurement.
    const QCommandLineOption rateOption = valueOption("rate", "Rows per second (20).", "n", "20");
    const QCommandLineOption secondsOption = valueOption("seconds", "Length of the stream (60).", "n", "60");
    const QCommandLineOption idleOption =
        valueOption("idle", "Also measure CPU over this many quiet seconds first (0).", "n", "0");
    const QCommandLineOption lateOption =
        valueOption("late-links", "Rows whose chat link comes 100 ms after the row (0).", "k", "0");
    const QCommandLineOption catchUpOption =
        valueOption("catch-up", "Rows written while the relay is stopped (0).", "n", "0");
    const QCommandLineOption costOption =
        valueOption("change-cost", "Only measure the per-change checks on a database of this preset.", "preset");
    const QCommandLineOption encodeOption =
        valueOption("encode-cost", "Only measure building and writing this many live events.", "n");
    QCommandLineParser parser;
    bench::parseArguments(parser, app, "Latency of live forwarding through the velto process.",
                          {rateOption, secondsOption, idleOption, lateOption, catchUpOption, costOption, encodeOption});
    // encode-cost is tested first, so when both exclusive options are given only the encoding cost
    // runs. Neither path starts a server or a relay.
    if (parser.isSet(encodeOption))
        return measureEncodeCost(std::max(1, parser.value(encodeOption).toInt()));
    if (parser.isSet(costOption))
        return measureChangeCost(parser.value(costOption), 200);
    // Text that does not parse becomes 0 here, as QString's conversions do.
    const double rate = parser.value(rateOption).toDouble();
    const double seconds = parser.value(secondsOption).toDouble();
    const int idleSeconds = parser.value(idleOption).toInt();
    const int lateLinks = parser.value(lateOption).toInt();
    const int catchUp = parser.value(catchUpOption).toInt();

    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Set before any QProcess is started, so the `velto register` and `velto --headless` children
    // inherit this home directory through the default process environment.
    qputenv("VELTO_HOME", home.path().toUtf8());
    sim::MessagesSimulator simulator(home.path());
    if (!simulator.init().ok()) {
        std::fprintf(stderr, "cannot create the Messages database\n");
        return 1;
    }
    // The live run uses the "small" preset as existing history before the relay starts following.
    sim::FillOptions fill = sim::FillOptions::preset(QStringLiteral("small")).value();
    if (!simulator.fill(fill).ok()) {
        std::fprintf(stderr, "cannot fill the Messages database\n");
        return 1;
    }

    RelayServerHarness server;
    // The default PING schedule stays on, as a real server has it. Received events are kept in
    // memory only: the server's file of every frame is a test facility whose writes would be
    // timed here as if they were the relay's work (bench_sync runs its server the same way).
    if (!server.start({QStringLiteral("--max-events"), QStringLiteral("100000"), QStringLiteral("--events-file"),
                       QString()})) {
        std::fprintf(stderr, "server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // Registered as a user would: a token from the server, exchanged by `velto register`.
    const QString velto = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velto"));
    QProcess registration;
    registration.start(velto, {QStringLiteral("register"), QStringLiteral("--token"), server.issueRegistrationToken(),
                               QStringLiteral("--server"), server.wsUrl().toString()});
    // Fails on a timeout after 30 s or on any nonzero exit, and prints the child's stderr.
    if (!registration.waitForFinished(30000) || registration.exitCode() != 0) {
        std::fprintf(stderr, "registration failed: %s\n", registration.readAllStandardError().constData());
        return 1;
    }

    QProcess relay;
    relay.setProgram(velto);
    relay.setArguments({QStringLiteral("--headless")});
    // Standard error is discarded. Standard output goes to a log file per start, and startRelay
    // reads that file to tell when the watcher is running.
    relay.setStandardErrorFile(QProcess::nullDevice());
    int runs = 0;
    // `runs` is incremented before the path is taken, so the first start logs to relay-1.log and a
    // restart logs to relay-2.log. relayLog therefore reads only the current run's log, and gives
    // an empty array until the file exists.
    const auto logPath = [&] { return QDir(home.path()).filePath(QStringLiteral("relay-%1.log").arg(runs)); };
    auto relayLog = [&] {
        QFile log(logPath());
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    };
    const auto startRelay = [&] {
        ++runs;
        relay.setStandardOutputFile(logPath());
        relay.start();
        if (!relay.waitForStarted(5000)) {
            std::fprintf(stderr, "cannot start %s\n", qPrintable(relay.program()));
            return false;
        }
        // Polls the log for up to 15 s for the watcher's start line. A process that is running but
        // not yet watching counts as not started.
        if (!waitFor([&] { return relayLog().contains("Message watcher started from ROWID"); }, std::chrono::seconds(15))) {
            std::fprintf(stderr, "the relay did not connect\n");
            return false;
        }
        return true;
    };
    // Both the relay's own log line and the server's view of an authenticated relay must be seen
    // before any measurement.
    if (!startRelay() || !server.waitForAuthenticatedRelay({}, std::chrono::seconds(15)))
        return 1;
    QThread::msleep(500);

    if (catchUp > 0) {
        // The relay is stopped (its read position saved), the backlog written, the relay started
        // again: from its start to the last row's receipt at the server.
        const qint64 before = server.lastSeq();
        ::kill(pid_t(relay.processId()), SIGTERM);
        relay.waitForFinished(10000);
        QElapsedTimer writing;
        writing.start();
        QStringList guids;
        for (int i = 0; i < catchUp; ++i) {
            // The sender suffix is 100 + i % 50 padded to four digits, so the backlog cycles
            // through 50 senders. Row 57, for example, has the same sender as row 7.
            auto row = simulator.addIncoming({QStringLiteral("+1415555%1").arg(100 + i % 50, 4, 10, QLatin1Char('0')),
                                              QStringLiteral("backlog %1").arg(i)});
            if (!row) {
                std::fprintf(stderr, "write: %s\n", qPrintable(row.error().description()));
                return 1;
            }
        }
        std::printf("catch-up: %d rows written in %.1f s while the relay was stopped\n", catchUp,
                    double(writing.elapsed()) / 1000.0);
        // Taken just before the restart. The server's receivedAt values are compared against it to
        // measure from the relay's start.
        const qint64 startedAt = QDateTime::currentMSecsSinceEpoch();
        if (!startRelay())
            return 1;
        // Only the newest event is polled while the backlog goes through: reading the whole
        // stream as it grows would load the server and this machine's two cores as much as the relay.
        const QString lastText = QStringLiteral("backlog %1").arg(catchUp - 1);
        const bool all = waitFor(
            [&] {
                // Nothing newer than `before` means no backlog event has arrived yet.
                const qint64 newest = server.lastSeq();
                if (newest <= before)
                    return false;
                const auto reply = server.request("GET", QStringLiteral("/control/events?since=%1&limit=1").arg(newest - 1));
                const QJsonArray events = reply.json.value(QLatin1String("events")).toArray();
                return !events.isEmpty()
                    && events.first().toObject().value(QLatin1String("message")).toObject().value(QLatin1String("text"))
                           .toString() == lastText;
            },
            std::chrono::minutes(5));
        qint64 count = 0;
        double first = 0;
        double last = 0;
        // Pages through every event after `before` until the server returns an empty page,
        // advancing `seen` to the highest seq seen. Only MESSAGE_RECEIVED events whose text starts
        // "backlog " are counted.
        for (qint64 seen = before;;) {
            const QList<QJsonObject> page = server.events(seen, std::chrono::seconds(20));
            if (page.isEmpty())
                break;
            for (const QJsonObject& e : page) {
                seen = std::max<qint64>(seen, e.value(QLatin1String("seq")).toInteger());
                const QJsonObject m = e.value(QLatin1String("message")).toObject();
                if (m.value(QLatin1String("type")).toString() != QLatin1String("MESSAGE_RECEIVED")
                    || !m.value(QLatin1String("text")).toString().startsWith(QLatin1String("backlog ")))
                    continue;
                last = std::max(last, e.value(QLatin1String("receivedAt")).toDouble());
                // `first` is set from the first counted event; `last` keeps the greatest
                // receivedAt.
                if (first == 0)
                    first = last;
                ++count;
            }
        }
        // Read from the restarted process, so the CPU time counts only from the restart, backlog
        // included.
        const ProcessFigures spent = readProcess(relay.processId());
        ::kill(pid_t(relay.processId()), SIGTERM);
        relay.waitForFinished(10000);
        // Per-row CPU divides by at least 1, so 0.5 s over 1000 rows prints 500.0 us, and no rows
        // still divides safely.
        std::printf("catch-up: relay CPU %.2f s from its start (%.1f us a row), peak RSS %.1f MiB\n",
                    spent.cpuSeconds, spent.cpuSeconds * 1e6 / double(std::max<qint64>(1, count)),
                    double(spent.peakKiB) / 1024.0);
        // The first-to-last rate is printed as 0 when fewer than two distinct receipt times exist.
        // The catch-up run ends here without the stream phase.
        std::printf("catch-up: %lld of %d rows at the server; relay start -> last row %.2f s, first -> last row "
                    "%.2f s: %.0f rows/s (%.0f rows/s counting from the relay's start)\n",
                    qlonglong(count), catchUp, (last - double(startedAt)) / 1000.0, (last - first) / 1000.0,
                    last > first ? double(count) / ((last - first) / 1000.0) : 0.0,
                    double(count) / ((last - double(startedAt)) / 1000.0));
        // Passes only if the last row was seen within five minutes and at least catchUp backlog
        // rows were counted.
        return all && count >= catchUp ? 0 : 2;
    }
    const qint64 pid = relay.processId();
    // The figures read after the half-second pause following the connection.
    const ProcessFigures connected = readProcess(pid);
    std::printf("relay connected: RSS %.1f MiB\n", double(connected.rssKiB) / 1024.0);

    // The idle CPU is the difference of two readings around the sleep, so time spent before the
    // sleep is left out.
    if (idleSeconds > 0) {
        const ProcessFigures before = readProcess(pid);
        QThread::sleep(idleSeconds);
        const ProcessFigures after = readProcess(pid);
        std::printf("idle %d s, connected, no traffic: CPU %.2f s, RSS %.1f MiB\n", idleSeconds,
                    after.cpuSeconds - before.cpuSeconds, double(after.rssKiB) / 1024.0);
    }

    // Events up to this seq belong to the connection or idle phase and are left out of the
    // stream's delays.
    const qint64 since = server.lastSeq();
    const ProcessFigures beforeStream = readProcess(pid);
    sim::StreamOptions stream;
    stream.rate = rate;
    stream.duration = std::chrono::duration<double>(seconds);
    // Returns the stream summary, or an error, once the simulator has finished writing rows.
    const auto summary = simulator.stream(stream);
    if (!summary) {
        std::fprintf(stderr, "stream: %s\n", qPrintable(summary.error().description()));
        return 1;
    }
    // Let the last rows arrive.
    std::vector<qint64> delays;
    // Each poll rebuilds `delays` from every event since `since`, so no event is counted twice.
    // Events whose text has no stream marker are skipped. The wait ends when every streamed row
    // has a delay, or after 30 s. Its result is not checked here because the final count decides
    // the exit code.
    waitFor(
        [&] {
            delays.clear();
            for (const QJsonObject& e : server.events(since, std::chrono::seconds(20))) {
                const QJsonObject m = e.value(QLatin1String("message")).toObject();
                if (m.value(QLatin1String("type")).toString() != QLatin1String("MESSAGE_RECEIVED"))
                    continue;
                const auto marker = sim::MessagesSimulator::parseStreamMarker(m.value(QLatin1String("text")).toString());
                if (marker)
                    delays.push_back(qint64(e.value(QLatin1String("receivedAt")).toDouble()) - marker->second);
            }
            return qint64(delays.size()) >= summary->rows;
        },
        std::chrono::seconds(30));
    const ProcessFigures afterStream = readProcess(pid);

    // Rows whose chat link is committed 100 ms after the row, as Messages sometimes writes them:
    // each must arrive linked to its chat (a "recipient"), and its delay counts from the first commit.
    std::vector<qint64> lateDelays;
    int lateWhole = 0;
    int lateArrived = 0;
    // One row at a time: each row has its own starting seq, and the next row is written only after
    // this one has arrived or its 5 s wait has run out.
    for (int i = 0; i < lateLinks; ++i) {
        const qint64 lateSince = server.lastSeq();
        sim::IncomingMessage message{QStringLiteral("+14155550142"), QStringLiteral("late link %1").arg(i)};
        message.linksLater = true;
        // Taken before the first commit, so the 100 ms before the link is committed counts in the
        // delay.
        const qint64 written = QDateTime::currentMSecsSinceEpoch();
        auto row = simulator.addIncoming(message);
        if (!row) {
            std::fprintf(stderr, "write: %s\n", qPrintable(row.error().description()));
            return 1;
        }
        QThread::msleep(100);
        if (!simulator.completeIncoming(*row)) {
            std::fprintf(stderr, "cannot complete row %lld\n", qlonglong(row->rowId));
            return 1;
        }
        const auto got = server.waitForEvent(
            [&](const QJsonObject& e) {
                return e.value(QLatin1String("message")).toObject().value(QLatin1String("guid")).toString() == row->guid;
            },
            std::chrono::seconds(5), lateSince);
        if (!got)
            continue;
        ++lateArrived;
        lateDelays.push_back(qint64(got->value(QLatin1String("receivedAt")).toDouble()) - written);
        // A row is whole when its event has the sender as recipient, which shows it was sent
        // linked to its chat.
        if (got->value(QLatin1String("message")).toObject().value(QLatin1String("recipient")).toString()
            == QLatin1String("+14155550142"))
            ++lateWhole;
        // The 200 ms gap follows only rows that arrived, because `continue` skips it for a missed
        // row.
        QThread::msleep(200);
    }
    ::kill(pid_t(pid), SIGTERM);
    relay.waitForFinished(10000);

    // Sorted once, so percentile() can index directly, back() is the maximum and front() the
    // minimum.
    std::sort(delays.begin(), delays.end());
    std::printf("stream: %lld rows written in %.1f s (%.1f rows/s requested, %.1f achieved; %lld late writes, "
                "max write %.1f ms)\n",
                qlonglong(summary->rows), double(summary->elapsedMs) / 1000.0, summary->requestedRate,
                summary->achievedRate, qlonglong(summary->lateRows), summary->maxWriteMs);
    std::printf("received at the server: %zu of %lld\n", delays.size(), qlonglong(summary->rows));
    std::printf("latency commit -> server, ms: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f  min %.0f\n",
                percentile(delays, 0.5), percentile(delays, 0.9), percentile(delays, 0.99),
                delays.empty() ? 0.0 : double(delays.back()), delays.empty() ? 0.0 : double(delays.front()));
    std::printf("relay during the stream: CPU %.2f s over %.1f s; RSS %.1f MiB at the end, peak %.1f MiB\n",
                afterStream.cpuSeconds - beforeStream.cpuSeconds, double(summary->elapsedMs) / 1000.0,
                double(afterStream.rssKiB) / 1024.0, double(afterStream.peakKiB) / 1024.0);
    if (lateLinks > 0) {
        std::sort(lateDelays.begin(), lateDelays.end());
        std::printf("rows linked to their chat 100 ms after the row: %d written, %d arrived, %d whole; "
                    "first commit -> server, ms: p50 %.0f  max %.0f\n",
                    lateLinks, lateArrived, lateWhole, percentile(lateDelays, 0.5),
                    lateDelays.empty() ? 0.0 : double(lateDelays.back()));
    }
    // Exit 0 needs every streamed row received and every late-link row whole, and a shortfall in
    // either gives 2. Exit 1 is kept for setup and write failures.
    return qint64(delays.size()) >= summary->rows && lateWhole == lateLinks ? 0 : 2;
}
