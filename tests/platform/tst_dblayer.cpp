// The database-access layer on real SQLite files: read-only URIs, value conversions, statement
// reuse and errors, and the read pool under concurrent use.

#include "platform/dbconnection.h"
#include "platform/dbreadpool.h"
#include <testsupport.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace velto;
using namespace std::chrono_literals;

// Runs the database layer against SQLite files in one temporary folder. initTestCase builds the
// shared values database, and the slots open their own connections or pools on it, or on files
// they create themselves.
class TestDbLayer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // values.db, created once and then only opened read-only, so the rows stay as inserted.
    QString m_path;

    // One table whose cells cover every storage class, including edge values.
    void createValuesDatabase(const QString& path)
    {
        auto rw = db::Connection::openReadWrite(path);
        QVERIFY2(rw, qPrintable(rw.ok() ? QString() : rw.error().description()));
        // Thirteen rows, the count later slots expect. They cover the int64 maximum, 1e300 (beyond
        // int64), numeric-looking text, empty text, empty blob and NULL.
        QVERIFY(rw->execute(QStringLiteral(
            "CREATE TABLE cells (name TEXT PRIMARY KEY, value);"
            "INSERT INTO cells VALUES ('int', 42), ('negative', -7), ('big', 9223372036854775807),"
            " ('zero', 0), ('real', 3.9), ('negativeReal', -3.9), ('hugeReal', 1e300), ('text', '12'),"
            " ('emptyText', ''), ('unicode', 'caf\u00e9 \U0001F600'), ('blob', x'00FF10'), ('emptyBlob', x''),"
            " ('null', NULL);")));
    }

    // A view whose "SELECT max(x) FROM slow" runs for minutes.
    void createSlowDatabase(const QString& path)
    {
        auto rw = db::Connection::openReadWrite(path);
        QVERIFY(rw);
        // The recursive CTE yields up to a billion rows, and max(x) has to see all of them, so a
        // single step runs long enough to be interrupted.
        QVERIFY(rw->execute(QStringLiteral("CREATE VIEW slow AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                           "SELECT x + 1 FROM c LIMIT 1000000000) SELECT x FROM c;")));
    }

private Q_SLOTS:
    // Runs once before every other slot.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("values.db"));
        createValuesDatabase(m_path);
    }

    void valueConversion_data()
    {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<int>("type");
        // An empty optional means the cell does not read as an integer. The boolean column is
        // false for zero and for every cell that is not an integer.
        QTest::addColumn<std::optional<qint64>>("integer");
        QTest::addColumn<bool>("boolean");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hasBlob");
        using T = db::Statement::Type;
        const auto none = std::optional<qint64>();
        QTest::newRow("integer") << "int" << int(T::integer) << std::optional<qint64>(42) << true << QString() << false;
        QTest::newRow("negative") << "negative" << int(T::integer) << std::optional<qint64>(-7) << true << QString() << false;
        QTest::newRow("largest int64") << "big" << int(T::integer)
                                       << std::optional<qint64>(std::numeric_limits<qint64>::max()) << true << QString() << false;
        QTest::newRow("zero is false") << "zero" << int(T::integer) << std::optional<qint64>(0) << false << QString() << false;
        // 3.9 reads as 3 and -3.9 as -3: reals are truncated toward zero, not floored.
        QTest::newRow("real truncates") << "real" << int(T::real) << std::optional<qint64>(3) << true << QString() << false;
        QTest::newRow("negative real truncates toward zero")
            << "negativeReal" << int(T::real) << std::optional<qint64>(-3) << true << QString() << false;
        // 1e300 does not fit in int64, so it gives no integer, and its boolean is false.
        QTest::newRow("real out of range") << "hugeReal" << int(T::real) << none << false << QString() << false;
        // Text is never coerced: '12' gives no integer even though SQLite could convert it.
        QTest::newRow("numeric text is no integer") << "text" << int(T::text) << none << false << QStringLiteral("12") << false;
        QTest::newRow("empty text") << "emptyText" << int(T::text) << none << false << QString() << false;
        QTest::newRow("unicode text") << "unicode" << int(T::text) << none << false
                                      << QStringLiteral("caf\u00e9 \U0001F600") << false;
        QTest::newRow("blob") << "blob" << int(T::blob) << none << false << QString() << true;
        // x'' is a zero-length blob, yet blob() still returns a value.
        QTest::newRow("empty blob is still data") << "emptyBlob" << int(T::blob) << none << false << QString() << true;
        QTest::newRow("null") << "null" << int(T::null) << none << false << QString() << false;
    }

    void valueConversion()
    {
        QFETCH(QString, cell);
        QFETCH(int, type);
        QFETCH(std::optional<qint64>, integer);
        QFETCH(bool, boolean);
        QFETCH(QString, text);
        QFETCH(bool, hasBlob);

        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        // The alias "Value" lets the by-name reads below try three different casings.
        auto statement = connection->prepare(QStringLiteral("SELECT value AS Value FROM cells WHERE name = ?"));
        QVERIFY(statement);
        QVERIFY(statement->bind(1, cell));
        auto step = statement->step();
        // step() is a Result holding true when a row is ready. Both the success and the row are
        // required.
        QVERIFY(step && *step);

        QCOMPARE(int(statement->type(0)), type);
        QCOMPARE(statement->int64(0), integer);
        QCOMPARE(statement->boolean(0), boolean);
        QCOMPARE(statement->text(0), text);
        // optionalText has a value only for text cells. This keeps empty text apart from NULL or
        // numbers, which text() reads as an empty string in both cases.
        QCOMPARE(statement->optionalText(0).has_value(), type == int(db::Statement::Type::text));
        QCOMPARE(statement->blob(0).has_value(), hasBlob);
        QCOMPARE(statement->isNull(0), type == int(db::Statement::Type::null));
        // By name, ignoring case, gives the same readings.
        QCOMPARE(statement->int64("value"), integer);
        QCOMPARE(statement->text("VALUE"), text);
        QCOMPARE(statement->blob("Value").has_value(), hasBlob);
    }

    void blobBytesAndUnknownColumns()
    {
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        auto statement = connection->prepare(QStringLiteral("SELECT value, 2.5 AS half FROM cells WHERE name = 'blob'"));
        QVERIFY(statement);
        QVERIFY(statement->step().value());
        QCOMPARE(statement->blob(0).value(), QByteArray::fromHex("00FF10"));
        // real() by name reads the literal column. columnIndex and columnName map between "half"
        // and position 1.
        QCOMPARE(statement->real("half"), std::optional<double>(2.5));
        QCOMPARE(statement->columnIndex("half"), 1);
        QCOMPARE(statement->columnName(1), QStringLiteral("half"));
        // A column the statement does not select reads as absent, never as another column.
        QCOMPARE(statement->columnIndex("missing"), -1);
        QCOMPARE(statement->int64("missing"), std::optional<qint64>());
        QVERIFY(statement->text("missing").isEmpty());
        // Index 7 is past the two selected columns and reads as false, not as an error.
        QVERIFY(!statement->boolean(7));
        // Only one row is named 'blob', so the second step reports no row.
        QVERIFY(!statement->step().value());
    }

    void readOnlyConnectionRefusesWrites()
    {
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        QVERIFY(connection->isReadOnly());
        auto written = connection->execute(QStringLiteral("INSERT INTO cells VALUES ('new', 1)"));
        QVERIFY(!written);
        // Error codes may be extended, and the low byte is the primary SQLite code.
        QCOMPARE(written.error().code & 0xFF, 8); // SQLITE_READONLY
        QVERIFY2(written.error().message.contains(QLatin1String("readonly")), qPrintable(written.error().message));
    }

    void uriEscapesAwkwardFileNames()
    {
        // '?', '#', '%' and blanks would be URI syntax if pasted into "file:" unescaped.
        const QString path = m_dir.filePath(QStringLiteral("odd name?x=1#frag%20.db"));
        createValuesDatabase(path);
        // If the name were cut at the blank or at '?', SQLite would have created "odd name"
        // instead.
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("odd name"))));
        const QByteArray uri = db::Connection::readOnlyUri(path);
        QVERIFY2(uri.startsWith("file://") && uri.endsWith("?mode=ro"), uri.constData());
        auto connection = db::Connection::openReadOnly(path);
        QVERIFY2(connection, qPrintable(connection.ok() ? QString() : connection.error().description()));
        auto statement = connection->prepare(QStringLiteral("SELECT COUNT(*) FROM cells"));
        QVERIFY(statement && statement->step().value());
        // The count matches the thirteen rows inserted, so the escaped URI opened the right file.
        QCOMPARE(statement->int64(0), std::optional<qint64>(13));
    }

    void openFailuresCarrySqliteText()
    {
        auto missing = db::Connection::openReadOnly(m_dir.filePath(QStringLiteral("absent.db")));
        QVERIFY(!missing);
        QCOMPARE(missing.error().code & 0xFF, 14); // SQLITE_CANTOPEN
        // The description takes the form "message (code)".
        QCOMPARE(missing.error().description(), QStringLiteral("unable to open database file (14)"));
        // Read-only never creates the file.
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("absent.db"))));

        // The pool fails at open with the same code instead of deferring the error to the first
        // read.
        auto pool = db::ReadPool::open(m_dir.filePath(QStringLiteral("absent.db")));
        QVERIFY(!pool);
        QCOMPARE(pool.error().code & 0xFF, 14);
    }

    void statementErrors()
    {
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        auto bad = connection->prepare(QStringLiteral("SELEC value FROM cells"));
        QVERIFY(!bad);
        QVERIFY2(bad.error().message.contains(QLatin1String("syntax error")), qPrintable(bad.error().message));
        auto noTable = connection->prepare(QStringLiteral("SELECT * FROM message_attachment_join"));
        QVERIFY(!noTable);
        // The message names the missing table exactly.
        QCOMPARE(noTable.error().message, QStringLiteral("no such table: message_attachment_join"));

        auto statement = connection->prepare(QStringLiteral("SELECT ?"));
        QVERIFY(statement);
        // "SELECT ?" has one parameter, and positions are 1-based, so position 2 is out of range
        // (SQLITE_RANGE, 25).
        auto outOfRange = statement->bind(2, qint64(1));
        QVERIFY(!outOfRange);
        QCOMPARE(outOfRange.error().code & 0xFF, 25); // SQLITE_RANGE

        // A failure while stepping is reported by step(), and the statement can run again.
        auto overflow = connection->prepare(QStringLiteral("SELECT abs(?)"));
        QVERIFY(overflow);
        QVERIFY(overflow->bind(1, std::numeric_limits<qint64>::min()));
        auto step = overflow->step();
        QVERIFY(!step);
        QVERIFY2(step.error().message.contains(QLatin1String("integer overflow")), qPrintable(step.error().message));
        // No explicit reset comes before this rebind; after a failed step the statement is
        // expected to accept new values and run.
        QVERIFY(overflow->bind(1, qint64(-5)));
        QVERIFY(overflow->step().value());
        QCOMPARE(overflow->int64(0), std::optional<qint64>(5));
    }

    void bindAllBindsInOrder()
    {
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        auto statement = connection->prepare(QStringLiteral("SELECT ?, ?, ?, ?, ?, typeof(?)"));
        QVERIFY(statement);
        // The bool binds as integer 1, and an empty optional binds as NULL, which typeof reports
        // as "null".
        QVERIFY(statement->bindAll(qint64(1), QStringLiteral("two"), 3.5, QByteArray("4"), true,
                                   std::optional<QString>()));
        QVERIFY(statement->step().value());
        QCOMPARE(statement->int64(0), std::optional<qint64>(1));
        QCOMPARE(statement->text(1), QStringLiteral("two"));
        QCOMPARE(statement->real(2), std::optional<double>(3.5));
        QCOMPARE(statement->blob(3), std::optional<QByteArray>(QByteArray("4")));
        QCOMPARE(statement->int64(4), std::optional<qint64>(1));
        QCOMPARE(statement->text(5), QStringLiteral("null"));
    }

    // Parameters that depend on the request are bound in order; the first failure is the one
    // reported and nothing after it is bound.
    void binderKeepsFirstFailure()
    {
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        auto statement = connection->prepare(QStringLiteral("SELECT ?, ?"));
        QVERIFY(statement);
        // Each << binds the next position in turn, and result() keeps the first failure.
        db::Statement::Binder bind(*statement);
        bind << qint64(7) << QStringLiteral("x");
        QVERIFY(bind.result());
        // The statement has two parameters, so 3 and 4 land on positions 3 and 4 and fail. The
        // earlier 7 and "x" stay bound, as the step below shows.
        bind << qint64(3) << qint64(4);
        QVERIFY(!bind.result());
        QCOMPARE(bind.result().error().code & 0xFF, 25); // SQLITE_RANGE at position 3
        QVERIFY(statement->step().value());
        QCOMPARE(statement->int64(0), std::optional<qint64>(7));
        QCOMPARE(statement->text(1), QStringLiteral("x"));

        // prepare with values binds them the same way, and reports a binding that fails.
        auto bound = connection->prepare(QStringLiteral("SELECT ? + ?"), qint64(2), qint64(3));
        QVERIFY(bound);
        QVERIFY(bound->step().value());
        QCOMPARE(bound->int64(0), std::optional<qint64>(5));
        // A surplus value fails the binding, and prepare then returns the error instead of a
        // statement.
        auto tooMany = connection->prepare(QStringLiteral("SELECT ?"), qint64(1), qint64(2));
        QVERIFY(!tooMany);
        QCOMPARE(tooMany.error().code & 0xFF, 25);
    }

    // Every row reaches the callback until a step fails; the failure is returned, not swallowed
    // as the end of the rows.
    void forEachRowStopsAtStepFailure()
    {
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        // -9223372036854775807 - 1 produces the int64 minimum as an integer; the literal
        // 9223372036854775808 would parse as a real. Its abs overflows on the third row, so the
        // fourth is never reached.
        auto statement = connection->prepare(
            QStringLiteral("SELECT abs(v) AS magnitude FROM (SELECT 1 AS v UNION ALL SELECT 2 UNION ALL "
                           "SELECT -9223372036854775807 - 1 UNION ALL SELECT 4)"));
        QVERIFY(statement);
        // The name is matched ignoring case and looked up once, outside the callback.
        const int magnitude = statement->columnIndex("MAGNITUDE");
        QCOMPARE(magnitude, 0);
        QList<qint64> seen;
        // value_or(-1) would mark a row that gave no integer.
        auto done = statement->forEachRow([&](const db::Statement& row) { seen << row.int64(magnitude).value_or(-1); });
        QVERIFY(!done);
        QVERIFY2(done.error().message.contains(QLatin1String("integer overflow")), qPrintable(done.error().message));
        QCOMPARE(seen, (QList<qint64>{1, 2}));

        // In name order, "big" and "blob" come first among the thirteen names. forEachRow returns
        // success once the rows run out.
        auto names = connection->prepare(QStringLiteral("SELECT name FROM cells ORDER BY name LIMIT 2"));
        QVERIFY(names);
        QStringList read;
        QVERIFY(names->forEachRow([&](const db::Statement& row) { read << row.text("name"); }));
        QCOMPARE(read, (QStringList{QStringLiteral("big"), QStringLiteral("blob")}));
    }

    void columnNamesOfTables()
    {
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        auto cells = connection->columnNames(QStringLiteral("cells"));
        QVERIFY(cells);
        // Only the two columns, with no types or key flags mixed in.
        QCOMPARE(*cells, (QSet<QString>{QStringLiteral("name"), QStringLiteral("value")}));
        // No such table: no columns, not an error (older schemas lack whole tables).
        auto absent = connection->columnNames(QStringLiteral("attachment"));
        QVERIFY(absent);
        QVERIFY(absent->isEmpty());
        // A name is a value, never SQL.
        auto odd = connection->columnNames(QStringLiteral("cells); DROP TABLE cells; --"));
        QVERIFY(odd);
        QVERIFY(odd->isEmpty());
    }

    void cachedStatementsAreIndependentWhileInUse()
    {
        // The same text prepared again while the first is mid-way must not disturb it: nested
        // queries (a lookup made while decoding a row) rely on that.
        auto connection = db::Connection::openReadOnly(m_path);
        QVERIFY(connection);
        const QString sql = QStringLiteral("SELECT name FROM cells WHERE name > ? ORDER BY name LIMIT 3");
        QStringList outer;
        {
            auto first = connection->prepare(sql);
            QVERIFY(first);
            // A default QString must bind as empty text, not NULL: the loop does collect rows,
            // while an unbound parameter below matches nothing.
            QVERIFY(first->bind(1, QString()));
            while (first->step().value()) {
                outer << first->text(0);
                auto inner = connection->prepare(sql);
                QVERIFY(inner);
                QVERIFY(inner->bind(1, QStringLiteral("zzz")));
                // Nothing sorts above "zzz", so the inner query ends at once while the outer one
                // is still positioned on its row.
                QVERIFY(!inner->step().value());
            }
        }
        // LIMIT 3 over names above the empty string in order: big, blob, emptyBlob.
        QCOMPARE(outer, (QStringList{QStringLiteral("big"), QStringLiteral("blob"), QStringLiteral("emptyBlob")}));

        // Taken again from the cache: reset and unbound, so a forgotten bind reads as NULL.
        auto again = connection->prepare(sql);
        QVERIFY(again);
        QVERIFY(!again->step().value()); // name > NULL matches nothing
        // The statement already ran to its end, so it is reset before the rebind.
        again->reset();
        QVERIFY(again->bind(1, QStringLiteral("t")));
        QVERIFY(again->step().value());
        // "text" is the smallest name above "t".
        QCOMPARE(again->text(0), QStringLiteral("text"));
    }

    void statementKeepsConnectionAlive()
    {
        db::Statement statement;
        {
            auto connection = db::Connection::openReadOnly(m_path);
            QVERIFY(connection);
            auto prepared = connection->prepare(QStringLiteral("SELECT value FROM cells WHERE name = 'int'"));
            QVERIFY(prepared);
            // The statement is moved out of the Result. Once the connection Result leaves scope,
            // the statement is still expected to step and read.
            statement = std::move(prepared).value();
        }
        QVERIFY(statement.step().value());
        QCOMPARE(statement.int64(0), std::optional<qint64>(42));
    }

    void busyTimeoutWaitsForWriter()
    {
        const QString path = m_dir.filePath(QStringLiteral("locked.db"));
        auto writer = db::Connection::openReadWrite(path);
        QVERIFY(writer);
        QVERIFY(writer->execute(QStringLiteral("CREATE TABLE t (x); INSERT INTO t VALUES (1);")));
        // The exclusive transaction stays open with an uncommitted insert, so readers can't get a
        // lock.
        QVERIFY(writer->execute(QStringLiteral("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);")));

        auto impatient = db::Connection::openReadOnly(path);
        QVERIFY(impatient);
        auto busy = impatient->prepare(QStringLiteral("SELECT COUNT(*) FROM t"));
        // The failure may surface at prepare or at step; either counts.
        QVERIFY(!busy || !busy->step());

        // 5000 ms busy timeout. The other thread commits after 100 ms, and the step waits for it,
        // then counts both rows.
        auto patient = db::Connection::openReadOnly(path, 5000ms);
        QVERIFY(patient);
        std::thread releaser([&writer] {
            std::this_thread::sleep_for(100ms);
            (void)writer->execute(QStringLiteral("COMMIT"));
        });
        auto statement = patient->prepare(QStringLiteral("SELECT COUNT(*) FROM t"));
        const bool stepped = statement && statement->step().ok();
        releaser.join();
        QVERIFY(stepped);
        QCOMPARE(statement->int64(0), std::optional<qint64>(2));
    }

    void poolLendsAtMostItsSize()
    {
        // A pool named "test" with at most two connections. Opening it makes one connection at
        // once.
        auto opened = db::ReadPool::open(m_path, {QStringLiteral("test"), 2, 0ms});
        QVERIFY(opened);
        std::shared_ptr<db::ReadPool> pool = opened.value();
        QCOMPARE(pool->openConnections(), 1);
        {
            // A second borrower while the first holds its lease gets a connection of its own.
            auto first = pool->acquire();
            // The first lease is still held, so the pool opens a second connection rather than
            // sharing one.
            auto second = pool->acquire();
            QVERIFY(first && second);
            QVERIFY(&first->connection() != &second->connection());
            QCOMPARE(pool->openConnections(), 2);
        }

        std::atomic<int> inUse{0};
        std::atomic<int> mostInUse{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        threads.reserve(6);
        // Six threads times forty reads is 240 reads competing for two connections.
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 40; ++i) {
                    auto counted = pool->read([&](db::Connection& connection) -> Result<qint64, db::Error> {
                        const int now = ++inUse;
                        int seen = mostInUse.load();
                        // compare_exchange_weak reloads `seen` when it fails. The loop stops once
                        // mostInUse holds `now` or a higher value recorded by another thread.
                        while (now > seen && !mostInUse.compare_exchange_weak(seen, now)) {
                        }
                        auto statement = connection.prepare(QStringLiteral("SELECT COUNT(*) FROM cells"));
                        if (!statement) {
                            --inUse;
                            return fail(statement.error());
                        }
                        auto step = statement->step();
                        // Decremented on every path before returning, so inUse counts only reads
                        // that are still running.
                        --inUse;
                        if (!step)
                            return fail(step.error());
                        return statement->int64(0).value_or(-1);
                    });
                    // Either an error or a count other than thirteen counts as a failure.
                    if (!counted || counted.value() != 13)
                        ++failures;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        QVERIFY(mostInUse.load() <= 2);
        QCOMPARE(pool->openConnections(), 2); // idle connections are kept, never opened twice
    }

    // The cache size is a property of each connection: the ones opened later get it too.
    void poolSizesEveryConnectionsCache()
    {
        db::ReadPool::Options options;
        options.cacheKiB = 8192;
        auto opened = db::ReadPool::open(m_path, options);
        QVERIFY(opened);
        std::shared_ptr<db::ReadPool> pool = opened.value();
        auto first = pool->acquire();
        auto second = pool->acquire();
        QVERIFY(first && second);
        for (db::Connection* connection : {&first->connection(), &second->connection()}) {
            auto statement = connection->prepare(QStringLiteral("PRAGMA cache_size"));
            QVERIFY(statement);
            auto step = statement->step();
            QVERIFY(step && *step);
            QCOMPARE(statement->int64(0).value_or(0), qint64(-8192));
        }
    }

    void poolAcquireBlocksUntilReturned()
    {
        auto pool = db::ReadPool::open(m_path, {QStringLiteral("test"), 1, 0ms}).value();
        // Held in an optional so that reset() can return the lease partway through the test.
        std::optional<db::ReadPool::Lease> held(pool->acquire().value());
        std::atomic<bool> acquired{false};
        std::thread waiter([&] {
            auto lease = pool->acquire();
            acquired = lease.ok();
        });
        // 50 ms gives the waiter time to reach acquire and block on the single connection.
        std::this_thread::sleep_for(50ms);
        QVERIFY(!acquired.load());
        held.reset();
        waiter.join();
        QVERIFY(acquired.load());
    }

    // A query that would run for minutes ends soon after the pool is interrupted, a caller
    // waiting for a connection is let go, and nothing is lent afterwards.
    void poolInterruptEndsRunningQueries()
    {
        const QString path = m_dir.filePath(QStringLiteral("slow.db"));
        createSlowDatabase(path);
        // One connection only: the query thread holds it, so the waiter has to block.
        auto pool = db::ReadPool::open(path, {QStringLiteral("test"), 1, 0ms}).value();
        std::atomic<int> queryCode{-1};
        std::atomic<int> waiterCode{-1};
        std::thread query([&] {
            auto result = pool->read([](db::Connection& connection) -> Result<qint64, db::Error> {
                auto statement = connection.prepare(QStringLiteral("SELECT max(x) FROM slow"));
                if (!statement)
                    return fail(statement.error());
                auto stepped = statement->step();
                if (!stepped)
                    return fail(stepped.error());
                return statement->int64(0).value_or(0);
            });
            // 0 means success. The -1 the atomics start with means the thread has not finished.
            queryCode = result ? 0 : result.error().code;
        });
        // 100 ms so the query is already stepping when the waiter starts.
        std::this_thread::sleep_for(100ms);
        std::thread waiter([&] {
            auto lease = pool->acquire();
            waiterCode = lease ? 0 : lease.error().code;
        });
        std::this_thread::sleep_for(50ms);
        QCOMPARE(queryCode.load(), -1); // still running

        const auto interruptedAt = std::chrono::steady_clock::now();
        pool->interrupt();
        query.join();
        waiter.join();
        // Both threads must end well before the query would finish on its own.
        QVERIFY(std::chrono::steady_clock::now() - interruptedAt < 10s);
        QCOMPARE(queryCode.load(), 9); // SQLITE_INTERRUPT
        QCOMPARE(waiterCode.load(), 9);
        // The pool stays stopped: later acquires fail with the interrupt code instead of lending.
        auto later = pool->acquire();
        QVERIFY(!later);
        QCOMPARE(later.error().description(), QStringLiteral("interrupted (9)"));
    }

    // A stop that comes after a connection was lent but before its query began stepping (SQLite
    // ignores an interrupt while nothing runs on the connection) still ends that query at once,
    // rather than after the minutes it would take.
    void poolInterruptBeforeQueryStarts()
    {
        const QString path = m_dir.filePath(QStringLiteral("slow-unstarted.db"));
        createSlowDatabase(path);
        auto pool = db::ReadPool::open(path, {QStringLiteral("test"), 2, 0ms}).value();
        auto lease = pool->acquire();
        QVERIFY(lease);
        // Prepared but not yet stepped, so nothing runs on the connection when the pool is
        // interrupted.
        auto prepared = lease->connection().prepare(QStringLiteral("SELECT max(x) FROM slow"));
        QVERIFY(prepared);
        // A quick statement done before the stop leaves nothing running on the connection.
        auto quick = lease->connection().prepare(QStringLiteral("SELECT 1"));
        QVERIFY(quick && quick->step().value());
        quick->reset();

        pool->interrupt();
        const auto startedAt = std::chrono::steady_clock::now();
        // The step begins after the interrupt and still fails at once with code 9, not after
        // minutes.
        auto stepped = prepared->step();
        QVERIFY(std::chrono::steady_clock::now() - startedAt < 10s);
        QVERIFY(!stepped);
        QCOMPARE(stepped.error().description(), QStringLiteral("interrupted (9)"));
        // So does a statement prepared after the stop, also a short one.
        auto after = lease->connection().prepare(QStringLiteral("SELECT 1"));
        QVERIFY(after);
        // The interrupt stays in force for that lease's connection, even for a statement prepared
        // after it.
        auto tiny = after->step();
        QVERIFY(!tiny);
        QCOMPARE(tiny.error().code, 9);
    }
};

QTEST_GUILESS_MAIN(TestDbLayer)
#include "tst_dblayer.moc"
