/*
 * Exercises AccountDetectorService, which finds the owner's own phone numbers and e-mail
 * addresses. It has three routes: the Messages database read with the sqlite3 shell, account
 * aliases, and a framework route that is absent here. Tests that need the shell skip when
 * AccountDetectorService::sqlite3Path does not exist. Each test gets a fresh TemporaryHome from
 * init and drops it in cleanup, and MessagesSimulator builds the database inside that home, where
 * detection finds it. Most tests block on the coroutine routes with await, while shellOutcomes
 * feeds interpretSqlite3Result a hand-built ProcessResult so every shell outcome is checked
 * without launching a process.
 */
#include "contacts/accountdetectorservice.h"
#include "awaittask.h"
#include "messagessimulator.h"
#include "platform/processrunner.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QSet>
#include <QTest>

#include <QCoroTask>

#include <sys/stat.h>
#include <unistd.h>

using namespace velto;

namespace {

using Accounts = AccountDetectorService::Accounts;

using velto::test::await;

// Turns each account into "type:value", e.g. an email account with value a@b becomes "email:a@b",
// and keeps the order so tests can compare whole sequences and not just sets.
QStringList described(const Accounts& accounts)
{
    QStringList out;
    for (const ManualAccount& account : accounts)
        out.append(toString(account.type) + u':' + account.value);
    return out;
}

using test::childProcesses;

} // namespace

class TestAccountDetector : public QObject {
    Q_OBJECT

private:
    // Held by pointer so init can build a new home and cleanup can destroy it before the next test
    // function or data row runs, leaving no database behind from a previous case.
    std::unique_ptr<test::TemporaryHome> m_home;

    // The simulator's database path for the current home; tests write to and check exactly this
    // file, so it must follow m_home.
    QString databasePath() const { return sim::MessagesSimulator::databasePath(m_home->path()); }

    // Runs SQL on the test database with the real shell.
    static bool runSql(const QString& database, const QString& sql)
    {
        // Blocks until the shell ends or the 30 second limit passes. The shell gets the database
        // and the SQL as its two arguments, without -readonly, because this helper creates tables
        // and inserts rows.
        const ProcessResult result = QCoro::waitFor(
            runProcess(AccountDetectorService::sqlite3Path, {database, sql}, {}, std::chrono::seconds(30)));
        // Failures are only logged here; the caller turns the false return into a test failure.
        if (!result.succeeded())
            qWarning() << result.errorText << result.standardError;
        return result.succeeded();
    }

    // One value read with the shell, read-only; empty when the query fails.
    static QString readOnlyQuery(const QString& database, const QString& sql)
    {
        // Same launch as runSql but with -readonly first, so the check reads the file without
        // writing to it.
        const ProcessResult result = QCoro::waitFor(runProcess(
            AccountDetectorService::sqlite3Path, {QStringLiteral("-readonly"), database, sql}, {}, std::chrono::seconds(30)));
        if (!result.succeeded()) {
            qWarning() << result.errorText << result.standardError;
            // An empty string is the failure signal, which is why callers check the result with
            // isEmpty before using it as a number.
            return QString();
        }
        // Trimmed because the shell ends its output with a line break, e.g. "51\n" becomes "51".
        return QString::fromUtf8(result.standardOutput).trimmed();
    }

private Q_SLOTS:
    void init() { m_home = std::make_unique<test::TemporaryHome>(); }
    void cleanup() { m_home.reset(); }

    void chatDatabaseRouteReportsTheOwnersAddresses()
    {
        if (!QFile::exists(AccountDetectorService::sqlite3Path))
            QSKIP("the sqlite3 shell is not installed");
        sim::MessagesSimulator simulator(m_home->path());
        QVERIFY(simulator.init().ok());
        sim::FillOptions options;
        options.messages = 300;
        QVERIFY(simulator.fill(options).ok());
        // The numbers and addresses given to addOutgoing are the other side of each message. Only
        // the two owner addresses below are expected, so a recipient in the result would show the
        // wrong column was read.
        QVERIFY(simulator.addOutgoing({QStringLiteral("+14155550123"), {}, QStringLiteral("by SMS"), {},
                                       QStringLiteral("SMS")}).ok());
        QVERIFY(simulator.addOutgoing({QStringLiteral("friend@example.net"), {}, QStringLiteral("by iMessage"), {},
                                       QStringLiteral("iMessage")}).ok());
        simulator.close();

        // detectAccounts is the top-level route, so this checks the whole chain down to the shell
        // against 300 generated messages plus the two added ones.
        const auto detected = await(AccountDetectorService::detectAccounts());
        QVERIFY2(detected.ok(), detected.ok() ? "" : qPrintable(detected.error().description()));
        const QStringList found = described(*detected);
        // Compared as a set first, so detection order does not matter, then by size, so a
        // duplicate cannot hide behind the set.
        QCOMPARE(QSet<QString>(found.cbegin(), found.cend()),
                 (QSet<QString>{QStringLiteral("phone:+14155550100"), QStringLiteral("email:owner@example.com")}));
        QCOMPARE(found.size(), 2);
        // Each detected account carries its own non-null id.
        QVERIFY(!detected->at(0).id.isNull());
        QVERIFY(detected->at(0).id != detected->at(1).id);
    }

    void linesThatAreNoAddressesAreDropped()
    {
        if (!QFile::exists(AccountDetectorService::sqlite3Path))
            QSKIP("the sqlite3 shell is not installed");
        sim::MessagesSimulator simulator(m_home->path());
        QVERIFY(simulator.init().ok());
        // Closed before the raw rows are inserted, so the shell is the only writer.
        simulator.close();
        // Newest first: the query orders by date.
        const QString rows = QStringLiteral(
            "INSERT INTO message (guid, is_from_me, date, destination_caller_id) VALUES "
            "('g1', 1, 9, '(555) 010-0100'), "
            "('g2', 1, 8, '0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0'), "
            "('g3', 1, 7, '  Lower@Example.org  '), "
            "('g4', 1, 6, '+1 (555) 010-0100'), "
            "('g5', 1, 5, '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@x'), "
            "('g6', 0, 4, '+15550000000'), "
            "('g7', 1, 3, ''), "
            "('g8', 1, 2, 'e:someone'), "
            "('g9', 1, 1, NULL);");
        // Only g3, g4 and g5 are expected back, in that date order: g3 trimmed but with its case
        // kept, g4 kept as written with spaces and brackets, and g5, which differs from g2 by its
        // @ part. The number without a plus (g1), g2, the incoming g6, the empty g7, the prefixed
        // g8 and the NULL g9 must all be dropped.
        QVERIFY(runSql(databasePath(), rows));

        // Calls the database route directly, so no other route's accounts are mixed into the
        // result.
        const auto detected = await(AccountDetectorService::detectViaChatDb());
        QVERIFY(detected.ok());
        QCOMPARE(described(*detected),
                 (QStringList{QStringLiteral("email:Lower@Example.org"), QStringLiteral("phone:+1 (555) 010-0100"),
                              QStringLiteral("email:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@x")}));
    }

    // Detection only reads the user's database: with no other process holding it open, a shell
    // that may write would checkpoint it on closing and delete its "-wal" and "-shm" files under
    // the connections still using them; rows written after that go into a deleted log, and a new
    // reader fails with "disk I/O error" or misses them.
    void detectionLeavesTheDatabaseFilesAlone()
    {
        if (!QFile::exists(AccountDetectorService::sqlite3Path))
            QSKIP("the sqlite3 shell is not installed");
        sim::MessagesSimulator simulator(m_home->path());
        QVERIFY(simulator.init().ok());
        sim::FillOptions options;
        options.messages = 50;
        QVERIFY(simulator.fill(options).ok());
        QVERIFY(simulator.addOutgoing({QStringLiteral("+14155550123"), {}, QStringLiteral("before"), {},
                                       QStringLiteral("iMessage")}).ok());
        const QString wal = databasePath() + QStringLiteral("-wal");
        const QString shm = databasePath() + QStringLiteral("-shm");
        // The simulator keeps its connection open, so the log and shared-memory files exist before
        // detection; the test only means something if they do.
        QVERIFY(QFile::exists(wal) && QFile::exists(shm));
        // The inode shows whether the file at the path was deleted and recreated, which existence
        // alone would not show; -1 marks a failed stat.
        const auto inode = [](const QString& path) {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_ino) : qint64(-1);
        };
        const qint64 walInode = inode(wal);
        const QString countSql = QStringLiteral("SELECT count(*) FROM message;");
        // Row count before detection, read through the read-only shell so the reading itself
        // changes nothing.
        const QString before = readOnlyQuery(databasePath(), countSql);
        QVERIFY(!before.isEmpty());
        // Any open and close of the file in this process (a copy, a probe) drops the process's
        // locks on it, so the simulator's open connection keeps no other process from taking it over.
        {
            QFile file(databasePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
        }

        // Detection runs while the simulator's connection is still open.
        const auto detected = await(AccountDetectorService::detectViaChatDb());
        QVERIFY2(detected.ok(), detected.ok() ? "" : qPrintable(detected.error().description()));
        QVERIFY(QFile::exists(wal) && QFile::exists(shm));
        // The same inode as before, so the "-wal" file the simulator writes into is still the one
        // on disk.
        QCOMPARE(inode(wal), walInode);

        // The simulator goes on writing into the same log, and a new reader sees every row.
        QVERIFY(simulator.addOutgoing({QStringLiteral("+14155550123"), {}, QStringLiteral("after"), {},
                                       QStringLiteral("iMessage")}).ok());
        // Exactly one row more than before, e.g. "51" before gives "52" now, so the row written
        // after detection is visible to a new reader.
        QCOMPARE(readOnlyQuery(databasePath(), countSql), QString::number(before.toLongLong() + 1));
    }

    void missingDatabaseIsNotFound()
    {
        // No simulator is set up, so the fresh home has no database; there is no skip guard
        // because this failure is expected without running the shell.
        const auto detected = await(AccountDetectorService::detectAccounts());
        QVERIFY(!detected.ok());
        QCOMPARE(detected.error(), AccountDetectorError::databaseNotFound());
        QCOMPARE(detected.error().description(), QStringLiteral("Messages database not found"));
    }

    void shellFailuresAreQueryFailures_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: a database without the column
        QTest::addColumn<QString>("errorPart");
        // 4096 bytes of 'x' are written as the database file, and the shell rejects them when it
        // opens the file.
        QTest::newRow("not a database") << QByteArray(4096, 'x') << QStringLiteral("file is not a database");
        // Empty content selects the simulator's Legacy schema, whose message table lacks
        // destination_caller_id, so the shell's error names that column.
        QTest::newRow("layout without the column") << QByteArray() << QStringLiteral("destination_caller_id");
    }

    void shellFailuresAreQueryFailures()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, errorPart);
        if (!QFile::exists(AccountDetectorService::sqlite3Path))
            QSKIP("the sqlite3 shell is not installed");
        if (content.isEmpty()) {
            sim::MessagesSimulator simulator(m_home->path());
            // The simulator is destroyed at the end of this block, before detection runs.
            QVERIFY(simulator.init(sim::SchemaVersion::Legacy).ok());
        } else {
            // A fresh home has no folder for the database yet, so it is created before the file is
            // written.
            QVERIFY(QDir().mkpath(QFileInfo(databasePath()).absolutePath()));
            QFile file(databasePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        }
        const auto detected = await(AccountDetectorService::detectAccounts());
        QVERIFY(!detected.ok());
        // Both rows must come back as queryFailed, with the shell's message after the "Database
        // query failed: " prefix.
        QCOMPARE(detected.error().kind(), AccountDetectorError::Kind::queryFailed);
        QVERIFY2(detected.error().description().startsWith(QStringLiteral("Database query failed: ")),
                 qPrintable(detected.error().description()));
        QVERIFY2(detected.error().description().contains(errorPart), qPrintable(detected.error().description()));
    }

    void shellOutcomes_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("standardOutput");
        QTest::addColumn<QByteArray>("standardError");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QString>("expected"); // "ok:" + output, or the error's description

        using O = ProcessResult::Outcome;
        // A zero exit is success with standard output as given, e.g. "a\nb\n", whatever standard
        // error holds.
        QTest::newRow("output") << int(O::finished) << 0 << QByteArray("a\nb\n") << QByteArray("ignored") << QString()
                                << QStringLiteral("ok:a\nb\n");
        // Output that does not decode as UTF-8 still succeeds, but the value is empty and not
        // partial text.
        QTest::newRow("output that is no UTF-8 counts as empty")
            << int(O::finished) << 0 << QByteArray("+1\xff\xfe") << QByteArray() << QString() << QStringLiteral("ok:");
        // A failing exit whose standard error says operation not permitted, in any letter case,
        // becomes the Full Disk Access message instead of a query failure.
        QTest::newRow("operation not permitted, any capitalisation")
            << int(O::finished) << 1 << QByteArray()
            << QByteArray("Error: unable to open database \"chat.db\": Operation NOT Permitted\n") << QString()
            << QStringLiteral("Full Disk Access required to read Messages database. Grant access in System Settings > "
                              "Privacy & Security > Full Disk Access.");
        // Any other failing exit reports standard error after the prefix; the partial standard
        // output is not used.
        QTest::newRow("other failing exit") << int(O::finished) << 1 << QByteArray("partial")
                                            << QByteArray("Error: in prepare, no such table: message\n") << QString()
                                            << QStringLiteral("Database query failed: Error: in prepare, no such table: message");
        // A shell that never started reports its errorText unchanged, with no query-failed prefix.
        QTest::newRow("could not launch") << int(O::failedToStart) << -1 << QByteArray() << QByteArray()
                                          << QStringLiteral("execve: No such file or directory")
                                          << QStringLiteral("execve: No such file or directory");
        // Timeouts and crashes get the prefix before errorText, unlike a failed start.
        QTest::newRow("never finished") << int(O::timedOut) << -1 << QByteArray() << QByteArray()
                                        << QStringLiteral("Timed out after 30000 ms")
                                        << QStringLiteral("Database query failed: Timed out after 30000 ms");
        QTest::newRow("crashed without a word") << int(O::crashed) << 0 << QByteArray() << QByteArray()
                                                << QStringLiteral("Process crashed")
                                                << QStringLiteral("Database query failed: Process crashed");
    }

    void shellOutcomes()
    {
        QFETCH(int, outcome);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, standardOutput);
        QFETCH(QByteArray, standardError);
        QFETCH(QString, errorText);
        QFETCH(QString, expected);
        // Built by hand so each outcome is tested without launching a process.
        ProcessResult result;
        result.outcome = ProcessResult::Outcome(outcome);
        result.exitCode = exitCode;
        result.standardOutput = standardOutput;
        result.standardError = standardError;
        result.errorText = errorText;
        const auto interpreted = AccountDetectorService::interpretSqlite3Result(result);
        // Folds both branches into one string, so one expected column covers both success and
        // failure.
        QCOMPARE(interpreted.ok() ? QStringLiteral("ok:") + interpreted.value() : interpreted.error().description(),
                 expected);
    }

    void aliases_data()
    {
        QTest::addColumn<QStringList>("aliases");
        QTest::addColumn<QStringList>("expected");
        // "e:" maps to email and "tel:" to phone, and the rest of the string becomes the value.
        QTest::newRow("both prefixes") << QStringList{QStringLiteral("e:me@example.com"), QStringLiteral("tel:+14155550100")}
                                       << QStringList{QStringLiteral("email:me@example.com"),
                                                      QStringLiteral("phone:+14155550100")};
        // All five are skipped: prefixes with nothing after them, other schemes, values with no
        // prefix, and "E:", which shows the prefix match is case-sensitive.
        QTest::newRow("bare prefixes and unknown forms skipped")
            << QStringList{QStringLiteral("tel:"), QStringLiteral("e:"), QStringLiteral("mailto:a@b"),
                           QStringLiteral("+14155550100"), QStringLiteral("E:upper@example.com")}
            << QStringList();
    }

    void aliases()
    {
        QFETCH(QStringList, aliases);
        QFETCH(QStringList, expected);
        // described keeps the order, so the expected list also fixes the order of the accounts.
        QCOMPARE(described(AccountDetectorService::accountsFromAliases(aliases)), expected);
    }

    // A stop must not leave the shell behind: cancelling kills it and ends the detection at
    // once, long before its time limit, and a cancelled owner starts no shell at all.
    void cancellationKillsTheShell()
    {
        if (!QFile::exists(AccountDetectorService::sqlite3Path))
            QSKIP("the sqlite3 shell is not installed");
        // Created with a table, so the shell opens a valid database and spends its time in the
        // query rather than failing to open it.
        const QString database = QDir(m_home->path()).filePath(QStringLiteral("endless.db"));
        QVERIFY(runSql(database, QStringLiteral("CREATE TABLE t(x);")));
        ProcessCancellation cancellation;
        // Fires after 300 ms, while the shell is running the query.
        QTimer::singleShot(300, &cancellation, &ProcessCancellation::cancel);
        QElapsedTimer clock;
        clock.start();
        // A query that never ends on its own.
        const auto result = test::await(AccountDetectorService::spawnSqlite3(
            database, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;"),
            &cancellation));
        QVERIFY(!result);
        // Cancellation surfaces as queryFailed with the description "Cancelled".
        QCOMPARE(result.error(), AccountDetectorError::queryFailed(QStringLiteral("Cancelled")));
        // Well under 5 seconds and far below the 30 second limit, so the detection ended because
        // of the kill and not a timeout.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        // No sqlite3 child is left, so cancelling killed the shell and did not just stop waiting
        // for it.
        QVERIFY2(!childProcesses().contains(QStringLiteral("sqlite3")), qPrintable(childProcesses().join(u' ')));

        // Once cancelled, nothing more is started.
        const auto late = test::await(AccountDetectorService::spawnSqlite3(database, QStringLiteral("SELECT 1;"), &cancellation));
        // The cancellation object stays cancelled, so the second call fails the same way before
        // any shell starts.
        QVERIFY(!late);
        QCOMPARE(late.error(), AccountDetectorError::queryFailed(QStringLiteral("Cancelled")));
    }

    void frameworkRouteIsUnavailableHere()
    {
        // Called without await, because this route returns its result directly.
        const auto viaFramework = AccountDetectorService::detectViaIMCore();
        QVERIFY(!viaFramework.ok());
        // Here the route fails with a fixed description.
        QCOMPARE(viaFramework.error().description(), QStringLiteral("IMCore framework not available"));
    }
};

QTEST_GUILESS_MAIN(TestAccountDetector)
#include "tst_accountdetector.moc"
