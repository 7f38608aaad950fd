// bench_chatdb: how fast the relay's chat database reader pages through a large Messages
// database, against the sqlite3 shell running the same statements over the same rows in the
// same run, and how fast the two body decoders go over the database's bodies. Prints figures;
// asserts nothing.
//
//   bench_chatdb [--home DIR] [--messages N] [--batch B] [--rounds R]
//   bench_chatdb --crafted
//
// --crafted times only the body scanner on hostile bodies (a text repeating U+0001 "+", which
// once made the scan quadratic), 100 KB to 2 MB, against the archive decoder on the same bytes.
//
// DIR (default: a temporary folder, removed afterwards) holds Library/Messages/chat.db; a
// database already there is reused as it is, otherwise the simulator fills one with N messages
// (default 1,000,000, the "large" preset) first. Each of the R rounds (default 3) runs the reader
// and then the shell, so that load from elsewhere on the machine shows as spread between rounds.

#include "benchcli.h"
#include "awaittask.h"
#include "shellbaseline.h"
#include "chatdb/chatdbqueries.h"
#include "chatdb/chatdbreader.h"
#include "attributedbody.h"
#include "messagessimulator.h"

#include "AttributedStringDecoderLib/attributedstringdecoder.h"
#include "platform/dbconnection.h"
#include "TolkaCore/typedstreamparser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <sys/resource.h>
#include <cstdio>
#include <limits>
#include <optional>

using namespace velto;
using namespace velto::bench;

namespace {

using velto::test::await;

// User plus system time of this process (RUSAGE_SELF) or of its waited-for children.
double perSecond(qint64 count, qint64 nanoseconds)
{
    // Zero or negative elapsed time gives 0 instead of dividing by zero; for example 500,000 rows
    // in 2e9 ns gives 250,000 rows/s.
    return nanoseconds > 0 ? double(count) * 1e9 / double(nanoseconds) : 0.0;
}


// Keeps the best of five timings per decoder and size, so that one run slowed by outside load does
// not count.
int runCrafted()
{
    say("hostile bodies: text repeating U+0001 \"+\"; best of 5 runs each\n");
    say("%10s %16s %16s %8s\n", "size", "scanner ms", "decoder ms", "ratio");
    for (int kilobytes : {100, 400, 2000, 8000}) {
        QByteArray text;
        // Two bytes are added per pass until the size reaches kilobytes × 1000; the target is
        // even, so 100 KB is exactly 50,000 pairs.
        while (text.size() < qsizetype(kilobytes) * 1000)
            text += QByteArray("\x01+", 2);
        // Written as Messages writes a plain text, so that both readers take it.
        const QByteArray body = sim::AttributedBody::plainText(QString::fromLatin1(text)).encode();
        // Starting at the largest value lets the first run always replace the minimum.
        qint64 scanBest = std::numeric_limits<qint64>::max();
        qint64 decodeBest = std::numeric_limits<qint64>::max();
        qsizetype scanned = 0;
        // -1 is printed when the archive decoder returned nothing; both counts come from the last
        // of the five runs.
        qsizetype decodedSize = -1;
        for (int run = 0; run < 5; ++run) {
            QElapsedTimer timer;
            timer.start();
            scanned = TypedStreamParser::parseAttributedBody(body).size();
            scanBest = std::min(scanBest, timer.nsecsElapsed());
            timer.restart();
            auto decoded = decodeAttributedString(body);
            decodeBest = std::min(decodeBest, timer.nsecsElapsed());
            decodedSize = decoded ? decoded->text.size() : -1;
        }
        // The ratio is scanner time over decoder time, with the divisor clamped to 1 ns; above 1
        // means the scanner was slower.
        say("%7d KB %16.3f %16.3f %8.2f   (scanner %lld chars, decoder %lld)\n", kilobytes, double(scanBest) / 1e6,
            double(decodeBest) / 1e6, double(scanBest) / double(std::max<qint64>(decodeBest, 1)), qint64(scanned),
            qint64(decodedSize));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption homeOption = bench::homeOption("Folder holding Library/Messages/chat.db (reused when present).");
    const QCommandLineOption messagesOption = bench::messagesOption();
    const QCommandLineOption batchOption = bench::valueOption("batch", "Rows per page (default 250).", "n", "250");
    const QCommandLineOption roundsOption = bench::valueOption("rounds", "Reader/shell rounds (default 3).", "n", "3");
    const QCommandLineOption craftedOption(QStringLiteral("crafted"),
                                           QStringLiteral("Time only the body scanner on hostile bodies, then stop."));
    QCommandLineParser parser;
    bench::parseArguments(parser, app, "Chat database reader throughput against the sqlite3 shell.",
                          {homeOption, messagesOption, batchOption, roundsOption, craftedOption});
    // --crafted returns before the other options are read or any database is touched.
    if (parser.isSet(craftedOption))
        return runCrafted();
    // toInt gives 0 for text that is not a number, which the check below rejects with exit code 2.
    const int batch = parser.value(batchOption).toInt();
    const int messages = parser.value(messagesOption).toInt();
    const int rounds = parser.value(roundsOption).toInt();
    if (batch <= 0 || messages <= 0 || rounds <= 0) {
        std::fprintf(stderr, "bench_chatdb: --batch, --messages and --rounds take positive numbers\n");
        return 2;
    }

    // Created even when --home is given, in which case only --home's path is used; the temporary
    // folder is removed when main returns.
    QTemporaryDir temporary(QDir::temp().filePath(QStringLiteral("bench_chatdb-XXXXXX")));
    const QString home = parser.isSet(homeOption) ? QDir(parser.value(homeOption)).absolutePath() : temporary.path();
    const QString database = sim::MessagesSimulator::databasePath(home);

    say("bench_chatdb: %s build, %d cores, batch %d\n", bench::buildType(), QThread::idealThreadCount(), batch);

    if (QFileInfo::exists(database)) {
        say("reusing %s\n", qPrintable(database));
    } else {
        say("filling %s with %d messages (simulator, no attachment files)...\n", qPrintable(database), messages);
        sim::MessagesSimulator simulator(home);
        auto options = *sim::FillOptions::preset(u"large");
        options.messages = messages;
        // Below one million messages the chat and handle counts shrink with it: 100,000 messages
        // gives 200 chats and 300 handles, and the floors of 2 and 3 hold for tiny runs.
        if (messages < 1000000) {
            // Keep the shape of the large preset: about a thousand messages per chat.
            options.chats = std::max(2, messages / 500);
            options.handles = std::max(3, messages / 333);
        }
        // Only database rows are written; no attachment files go to disk.
        options.writeAttachmentFiles = false;
        QElapsedTimer fillTimer;
        fillTimer.start();
        if (auto made = simulator.init(); !made) {
            std::fprintf(stderr, "bench_chatdb: %s\n", qPrintable(made.error().description()));
            return 1;
        }
        auto filled = simulator.fill(options);
        if (!filled) {
            std::fprintf(stderr, "bench_chatdb: %s\n", qPrintable(filled.error().description()));
            return 1;
        }
        simulator.close();
        say("filled in %.1f s\n", double(fillTimer.elapsed()) / 1000.0);
    }
    say("database: %.1f MB\n", double(QFileInfo(database).size()) / 1e6);

    ChatDBReader reader(database);
    if (!await(reader.init())) {
        std::fprintf(stderr, "bench_chatdb: cannot open %s\n", qPrintable(database));
        return 1;
    }
    // A failure here only disables the shell comparison; the reader part of each round still runs.
    auto queries = ChatDBQueries::open(database);
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    const quint64 start = 0;
    // The range runs from 0 to the largest signed 64-bit value, so every message's date falls
    // inside it.
    const quint64 end = quint64(std::numeric_limits<qint64>::max());
    QList<double> ratios;
    QList<double> cpuRatios;
    for (int round = 1; round <= rounds; ++round) {
        // 1. The reader, page by page, as historical sync does it.
        QList<std::optional<qint64>> pageStarts; // what each page was keyed on
        qint64 readerRows = 0;
        qint64 textRows = 0;
        std::optional<qint64> after;
        // The reader's stats are cumulative, so each round prints the difference from this
        // snapshot.
        const DecoderStats before = reader.stats();
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer timer;
        timer.start();
        // Keyset paging: each page asks for rows after the previous page's last rowid, until a
        // page comes back empty.
        for (;;) {
            auto page = await(reader.getMessagesByDateRange(start, end, batch, after));
            if (!page) {
                std::fprintf(stderr, "bench_chatdb: query failed: %s\n", qPrintable(page.error().description()));
                return 1;
            }
            // Recorded before the empty check, so the final empty page is kept too and the shell
            // replays the very same statements. At batch 250, 1,000 rows give five keys: none,
            // then the rowids ending the four full pages.
            pageStarts << after;
            if (page->isEmpty())
                break;
            readerRows += page->size();
            for (const ChatMessage& message : std::as_const(*page))
                textRows += message.text && !message.text->isEmpty() ? 1 : 0;
            after = page->last().rowid;
        }
        const qint64 readerNs = timer.nsecsElapsed();
        // The CPU figure is the change in this process's own usage across the paging loop.
        const double readerCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
        const DecoderStats stats = reader.stats();
        const double readerRate = perSecond(readerRows, readerNs);
        say("round %d\n  reader:  %lld rows in %lld pages, %.2f s, %.0f rows/s; CPU %.2f s, %.0f rows per CPU-s (%lld with "
            "text: %lld from the text column, %lld decoded, %lld bodies without text)\n",
            round, readerRows, qint64(pageStarts.size()), double(readerNs) / 1e9, readerRate, readerCpu,
            readerCpu > 0 ? double(readerRows) / readerCpu : 0.0, textRows,
            stats.textFieldUsed - before.textFieldUsed, stats.decoderSuccess - before.decoderSuccess,
            stats.decoderFailed - before.decoderFailed);

        // 2. The same statements over the same pages through the sqlite3 shell.
        if (!queries || sqlite3.isEmpty()) {
            // Without the query set or a sqlite3 on the PATH, the round reports the reader alone
            // and adds no ratio.
            say("  sqlite3 shell: not available, no ratio\n");
            continue;
        }
        QByteArray script;
        for (const std::optional<qint64>& key : std::as_const(pageStarts)) {
            // Values follow the statement's placeholders: start, end, the after key only for pages
            // that have one, then the limit. has_value picks the matching statement variant.
            QList<qint64> values{qint64(start), qint64(end)};
            if (key)
                values << *key;
            values << batch;
            script += literalSql((*queries)->messageQuery(false, key.has_value()), values).toUtf8() + ";\n";
        }
        const ShellRun shell = runShell(sqlite3, database, script);
        if (!shell.ok) {
            say("  sqlite3 shell failed: %s\n", qPrintable(shell.error));
            continue;
        }
        const double shellRate = perSecond(shell.rows, shell.nanoseconds);
        // "ROW COUNTS DIFFER" is printed when the shell returned a different number of rows than
        // the reader.
        say("  sqlite3: %lld rows (%.0f MB of JSON), %.2f s, %.0f rows/s; CPU %.2f s, %.0f rows per CPU-s%s\n", shell.rows,
            double(shell.bytes) / 1e6, double(shell.nanoseconds) / 1e9, shellRate, shell.cpu,
            shell.cpu > 0 ? double(shell.rows) / shell.cpu : 0.0, shell.rows == readerRows ? "" : "  ROW COUNTS DIFFER");
        // Above 1 the reader is faster; 200,000 rows/s against 400,000 gives 0.5. A shell rate of
        // 0 gives 0.
        const double ratio = shellRate > 0 ? readerRate / shellRate : 0.0;
        // Compares rows per CPU-second on each side; it is 0 when either side used no measured
        // CPU.
        const double cpuRatio = readerCpu > 0 && shell.cpu > 0 ? (double(readerRows) / readerCpu) / (double(shell.rows) / shell.cpu) : 0.0;
        ratios << ratio;
        cpuRatios << cpuRatio;
        say("  ratio reader/sqlite3: %.2f by wall time, %.2f by CPU time\n", ratio, cpuRatio);
    }
    // Medians are read at index size/2 of the sorted lists, which is the middle round for 3 rounds
    // and the upper middle for an even count. The two lists are sorted separately, so the
    // wall-time and CPU medians may come from different rounds.
    if (!ratios.isEmpty()) {
        std::sort(ratios.begin(), ratios.end());
        std::sort(cpuRatios.begin(), cpuRatios.end());
        say("ratio reader/sqlite3 over %lld rounds: by wall time median %.2f (%.2f to %.2f), by CPU time median %.2f "
            "(%.2f to %.2f)\n",
            qint64(ratios.size()), ratios.at(ratios.size() / 2), ratios.first(), ratios.last(),
            cpuRatios.at(cpuRatios.size() / 2), cpuRatios.first(), cpuRatios.last());
    }

    // 3. Both decoders over every body of the database.
    QList<QByteArray> bodies;
    qint64 bodyBytes = 0;
    {
        // All bodies are loaded into memory through a separate read-only connection first, so the
        // decoder timings below leave out database reads.
        auto connection = db::Connection::openReadOnly(database);
        if (!connection) {
            std::fprintf(stderr, "bench_chatdb: %s\n", qPrintable(connection.error().description()));
            return 1;
        }
        auto statement = connection->prepare(
            QStringLiteral("SELECT attributedBody FROM message WHERE attributedBody IS NOT NULL AND length(attributedBody) > 0"));
        // Reading stops at the first step that returns false, or at once if the statement could
        // not be prepared; a missing blob is stored as an empty array.
        while (statement && statement->step().value()) {
            bodies << statement->blob(0).value_or(QByteArray());
            bodyBytes += bodies.last().size();
        }
    }
    say("bodies:  %lld, %.1f MB, %.0f bytes on average\n", qint64(bodies.size()), double(bodyBytes) / 1e6,
        bodies.isEmpty() ? 0.0 : double(bodyBytes) / double(bodies.size()));
    if (!bodies.isEmpty()) {
        qint64 nonEmpty = 0;
        QElapsedTimer timer;
        timer.start();
        for (const QByteArray& body : std::as_const(bodies))
            nonEmpty += TypedStreamParser::parseAttributedBody(body).isEmpty() ? 0 : 1;
        const qint64 scanNs = timer.nsecsElapsed();
        say("TypedStreamParser::parseAttributedBody: %.2f s, %.0f bodies/s, %.1f MB/s (%lld non-empty)\n",
            double(scanNs) / 1e9, perSecond(bodies.size(), scanNs), perSecond(bodyBytes, scanNs) / 1e6, nonEmpty);

        qint64 decoded = 0;
        qint64 failed = 0;
        timer.restart();
        for (const QByteArray& body : std::as_const(bodies)) {
            auto output = decodeAttributedBody(body);
            // Bodies that decode without text count as neither success nor error, so the two
            // totals can add up to less than the body count.
            if (output && output->plainText && !output->plainText->isEmpty())
                ++decoded;
            else if (!output)
                ++failed;
        }
        const qint64 decodeNs = timer.nsecsElapsed();
        say("decodeAttributedBody:                   %.2f s, %.0f bodies/s, %.1f MB/s (%lld with text, %lld errors)\n",
            double(decodeNs) / 1e9, perSecond(bodies.size(), decodeNs), perSecond(bodyBytes, decodeNs) / 1e6, decoded,
            failed);

        // The reader's own path: the raw bytes straight to the decoder, no Base64 round trip.
        decoded = 0;
        failed = 0;
        timer.restart();
        for (const QByteArray& body : std::as_const(bodies)) {
            // Counted the same way as above, so the two decoders' text and error totals can be
            // compared line by line.
            auto string = decodeAttributedString(body);
            if (string && !string->text.isEmpty())
                ++decoded;
            else if (!string)
                ++failed;
        }
        const qint64 rawNs = timer.nsecsElapsed();
        say("decodeAttributedString:                 %.2f s, %.0f bodies/s, %.1f MB/s (%lld with text, %lld errors)\n",
            double(rawNs) / 1e9, perSecond(bodies.size(), rawNs), perSecond(bodyBytes, rawNs) / 1e6, decoded, failed);
    }
    return 0;
}
