// MessageWatcher on real SQLite files written through WAL by the Messages simulator: rows in
// order and in batches, catch-up, reads at once with bursts coalesced, rows held until whole,
// companions created and databases replaced after start, lost file events, stop, failures,
// and a watcher on its own thread.

#include "platform/dbconnection.h"
#include "messagessimulator.h"
#include "TolkaCore/messagesdate.h"
#include "TolkaCore/messagestore.h"
#include "TolkaCore/messagewatcher.h"
#include "TolkaCore/rowchangetracker.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <filesystem>
#include <vector>

using namespace velto;
using namespace std::chrono_literals;

namespace {

const QString alice = QStringLiteral("+14155550123");
const QString bob = QStringLiteral("+14155550124");

// Short delays, so that the tests wait for behaviour rather than for the relay's values.
MessageWatcherConfiguration quick(std::chrono::milliseconds safetyCheck = 0ms, int batchLimit = 100)
{
    MessageWatcherConfiguration configuration;
    configuration.minReadInterval = 20ms;
    configuration.batchLimit = batchLimit;
    configuration.safetyCheckInterval = safetyCheck;
    return configuration;
}

// Writes one incoming row the way Messages does; a failure gives row id 0 and a warning.
sim::AppendResult write(sim::MessagesSimulator& simulator, const QString& text, const QString& from = alice)
{
    auto row = simulator.addIncoming({from, text});
    if (!row) {
        qWarning() << "simulator write failed:" << row.error().description();
        return {};
    }
    return row.value();
}

// Everything a watcher reported, in order.
struct Received {
    QList<QList<Message>> batches;
    int polls = 0;
    int reopened = 0;
    std::vector<TolkaError> failures;

    explicit Received(MessageWatcher& watcher)
    {
        QObject::connect(&watcher, &MessageWatcher::messagesArrived, &watcher,
                         [this](const QList<Message>& batch) { batches << batch; });
        QObject::connect(&watcher, &MessageWatcher::pollFinished, &watcher, [this](int) { ++polls; });
        QObject::connect(&watcher, &MessageWatcher::storeReopened, &watcher, [this] { ++reopened; });
        QObject::connect(&watcher, &MessageWatcher::failed, &watcher,
                         [this](const TolkaError& error) { failures.push_back(error); });
    }

    QList<qint64> rowIDs() const
    {
        QList<qint64> ids;
        for (const auto& batch : batches) {
            for (const Message& message : batch)
                ids << message.rowID;
        }
        return ids;
    }
};

// Holds every thread of the global pool, so that store queries started meanwhile wait in its queue.
class PoolBlocker {
public:
    PoolBlocker()
        : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        QSemaphore started;
        for (int i = 0; i < m_threads; ++i) {
            m_futures << QtConcurrent::run([&started, this] {
                started.release();
                m_gate.acquire();
            });
        }
        started.acquire(m_threads);
    }
    ~PoolBlocker() { release(); }

    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_gate.release(m_threads);
        for (auto& future : m_futures)
            future.waitForFinished();
    }

private:
    int m_threads;
    QSemaphore m_gate;
    QList<QFuture<void>> m_futures;
    bool m_released = false;
};

} // namespace

class TestMessageWatcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A relay that is behind reads on after each full batch until one comes back short, with no
    // further write and no safety check to wake it.
    void catchesUpAfterBurst()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        qint64 start = 0;
        for (int i = 0; i < 3; ++i)
            start = write(simulator, QStringLiteral("history %1").arg(i)).rowId;
        QList<qint64> expected;
        QStringList texts;
        for (int i = 0; i < 25; ++i) {
            texts << QStringLiteral("row %1 \U0001F600").arg(i);
            expected << write(simulator, texts.last()).rowId;
        }
        QVERIFY(!expected.contains(0));

        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcher watcher(store, quick(0ms, 10));
        Received received(watcher);
        watcher.start(start);
        QTRY_COMPARE(received.rowIDs(), expected);
        QCOMPARE(received.batches.size(), 3);
        QCOMPARE(received.batches.at(0).size(), 10);
        QCOMPARE(received.batches.at(2).size(), 5);
        for (int i = 0; i < texts.size(); ++i)
            QCOMPARE(received.batches.at(i / 10).at(i % 10).text, texts.at(i));
        QCOMPARE(watcher.cursor(), expected.last());
        // Caught up, it reads no more until something changes.
        QTest::qWait(300);
        QCOMPARE(received.polls, 3);
        expected << write(simulator, QStringLiteral("next")).rowId;
        QTRY_COMPARE(received.rowIDs(), expected);
        QVERIFY(received.failures.empty());
    }

    // An owner with rows still to hand on pauses the watch: no read while paused, neither the
    // follow-up of a full batch nor one for a new write; resumed, it reads on where it stopped.
    void pausedWatchReadsOnWhenResumed()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        const qint64 start = write(simulator, QStringLiteral("history")).rowId;
        QList<qint64> expected;
        for (int i = 0; i < 25; ++i)
            expected << write(simulator, QStringLiteral("row %1").arg(i)).rowId;

        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcher watcher(store, quick(0ms, 10));
        Received received(watcher);
        QObject::connect(&watcher, &MessageWatcher::messagesArrived, &watcher,
                         [&watcher](const QList<Message>&) { watcher.setPaused(true); });
        watcher.start(start);
        QTRY_COMPARE(received.batches.size(), 1);
        expected << write(simulator, QStringLiteral("while paused")).rowId;
        QVERIFY(!expected.contains(0));
        QTest::qWait(300);
        QCOMPARE(received.batches.size(), 1);
        QCOMPARE(received.polls, 1);

        QObject::disconnect(&watcher, &MessageWatcher::messagesArrived, &watcher, nullptr);
        QObject::connect(&watcher, &MessageWatcher::messagesArrived, &watcher,
                         [&received](const QList<Message>& batch) { received.batches << batch; });
        watcher.setPaused(false);
        QTRY_COMPARE(received.rowIDs(), expected);
        QVERIFY(received.failures.empty());
    }

    // The first change of a quiet database is read at once, not after a delay; the writes of a
    // burst that follows within the spacing between reads are taken by one read.
    void readsAtOnceAndCoalescesBurst()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        const qint64 history = write(simulator, QStringLiteral("before start")).rowId;

        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcherConfiguration configuration = quick();
        configuration.minReadInterval = 3000ms; // long, so that "at once" and "spaced" differ plainly
        MessageWatcher watcher(store, configuration);
        Received received(watcher);
        // Without a row id only rows written after the start arrive.
        watcher.start();
        QTRY_COMPARE(received.polls, 1);
        QVERIFY(received.batches.isEmpty());
        QCOMPARE(watcher.cursor(), history);
        QTest::qWait(3100);

        QElapsedTimer clock;
        clock.start();
        QList<qint64> expected{write(simulator, QStringLiteral("first after a quiet spell")).rowId};
        QTRY_COMPARE_WITH_TIMEOUT(received.rowIDs(), expected, 1500);
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        const int polls = received.polls;

        clock.restart();
        for (int i = 0; i < 10; ++i)
            expected << write(simulator, QStringLiteral("burst %1").arg(i)).rowId;
        if (clock.elapsed() > 2000)
            QSKIP("The ten writes took longer than the spacing between reads on this machine");
        QTRY_COMPARE_WITH_TIMEOUT(received.rowIDs(), expected, 5000);
        QCOMPARE(received.batches.size(), 2); // the first row, then the whole burst
        QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(received.polls, polls + 1);
    }

    // Messages may commit a row before its chat link and attachment link, or before an incoming
    // attachment's file. Such a row waits (rows after it wait behind it, and the cursor stays
    // before it) until it is whole, or until its hold runs out; then it goes as it is.
    // A read that found nothing (a change seen while its write was still under way) does not
    // make the row that follows wait out the spacing between reads.
    void rowAfterEmptyReadIsReadAtOnce()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        write(simulator, QStringLiteral("before start"));

        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcherConfiguration configuration = quick();
        configuration.minReadInterval = 3000ms;
        MessageWatcher watcher(store, configuration);
        Received received(watcher);
        watcher.start();
        QTRY_COMPARE(received.polls, 1);
        QVERIFY(received.batches.isEmpty());

        QElapsedTimer clock;
        clock.start();
        const qint64 row = write(simulator, QStringLiteral("right after an empty read")).rowId;
        QTRY_COMPARE_WITH_TIMEOUT(received.rowIDs(), QList<qint64>{row}, 1500);
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    }

    void holdsRowUntilWhole_data()
    {
        QTest::addColumn<bool>("file");         // the attachment's file comes late, else the links
        QTest::addColumn<int>("completeAfterMs"); // -1: never
        QTest::addColumn<int>("holdMs");
        QTest::newRow("links after 100 ms") << false << 100 << 250;
        QTest::newRow("links never come") << false << -1 << 250;
        QTest::newRow("file after 2 s") << true << 2000 << 20000;
        QTest::newRow("file never comes") << true << -1 << 1500;
    }

    void holdsRowUntilWhole()
    {
        QFETCH(bool, file);
        QFETCH(int, completeAfterMs);
        QFETCH(int, holdMs);
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        const qint64 chat = write(simulator, QStringLiteral("history")).chatId;
        const QString image = home.path() + QStringLiteral("/photo.png");
        {
            QFile f(image);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArrayLiteral("\x89PNG\r\n\x1a\n") + QByteArray(2000, 'x'));
        }

        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcherConfiguration configuration = quick();
        (file ? configuration.attachmentFileHold : configuration.incompleteRowHold) = std::chrono::milliseconds(holdMs);
        configuration.attachmentRecheckInterval = 200ms;
        MessageWatcher watcher(store, configuration);
        Received received(watcher);
        QString attachmentPath;
        bool fileThereOnArrival = false;
        connect(&watcher, &MessageWatcher::messagesArrived, this, [&](const QList<Message>& batch) {
            if (!attachmentPath.isEmpty() && batch.first().attachmentsCount > 0)
                fileThereOnArrival = QFile::exists(attachmentPath);
        });
        watcher.start();
        QTRY_COMPARE(received.polls, 1);

        sim::IncomingMessage incoming{alice, QStringLiteral("look at this"), {}, image};
        (file ? incoming.fileLater : incoming.linksLater) = true;
        auto held = simulator.addIncoming(incoming);
        QVERIFY(held);
        attachmentPath = home.path() + QLatin1Char('/') + held->attachmentFilename.mid(2);
        QElapsedTimer clock;
        clock.start();
        const qint64 behind = write(simulator, QStringLiteral("written after it")).rowId;

        // Held, with the row after it, and the cursor not past it.
        QTRY_VERIFY(watcher.heldRowID() == held->rowId);
        QTest::qWait(50);
        QVERIFY(received.batches.isEmpty());
        QVERIFY(watcher.cursor() < held->rowId);

        if (completeAfterMs >= 0) {
            QTest::qWait(std::max<qint64>(0, completeAfterMs - clock.elapsed()));
            QVERIFY(received.batches.isEmpty());
            QVERIFY(simulator.completeIncoming(held.value()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(received.rowIDs(), (QList<qint64>{held->rowId, behind}), holdMs + 5000);
        const Message& first = received.batches.first().first();
        if (completeAfterMs >= 0) {
            // Whole: linked to its chat, with its attachment, and the file in place.
            QCOMPARE(first.chatID, chat);
            QCOMPARE(first.attachmentsCount, 1);
            QVERIFY(fileThereOnArrival);
            QVERIFY2(clock.elapsed() < completeAfterMs + holdMs, qPrintable(QString::number(clock.elapsed())));
        } else {
            // Gone as it is once the hold ran out.
            QVERIFY2(clock.elapsed() >= holdMs, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(first.chatID, file ? chat : 0);
            QCOMPARE(QFile::exists(attachmentPath), !file);
        }
        QCOMPARE(watcher.heldRowID(), 0);
        QCOMPARE(watcher.cursor(), behind);
        QVERIFY(received.failures.empty());
    }

    // Changed rows are found once each, also after a row whose read time lies in the future
    // (imported rows, another device's clock); the older layout has no columns for edits.
    void changedRowsFoundOnce_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("macOS 15 layout") << false;
        QTest::newRow("legacy layout") << true;
    }

    void changedRowsFoundOnce()
    {
        QFETCH(bool, legacy);
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init(legacy ? sim::SchemaVersion::Legacy : sim::SchemaVersion::MacOS15));
        const auto start = simulator.addOutgoing({alice, {}, QStringLiteral("before the start"), {}, {}});
        QVERIFY(start);
        const auto future = simulator.addOutgoing({alice, {}, QStringLiteral("read in the future"), {}, {}});
        const auto mine = simulator.addOutgoing({alice, {}, QStringLiteral("read now"), {}, {}});
        QVERIFY(future && mine);
        // The owner's tapback is written as delivered too, but it is no message of its own
        // (the legacy layout has no tapbacks).
        qint64 newest = mine->rowId;
        if (!legacy) {
            const auto liked = simulator.addTapback({mine->guid, 2000, {}, {}, {}});
            QVERIFY(liked);
            newest = liked->rowId;
        }
        simulator.close();
        {
            auto writer = db::Connection::openReadWrite(simulator.databasePath(), false);
            QVERIFY(writer);
            QVERIFY(writer->execute(QStringLiteral("UPDATE message SET is_read = 1, date_read = date + 86400000000000 "
                                                   "WHERE ROWID = %1").arg(future->rowId)));
        }
        RowChangeTracker tracker(simulator.databasePath(), start->rowId);
        const auto first = tracker.check(newest);
        QVERIFY2(first, first ? "" : qPrintable(first.error().description()));
        QCOMPARE(tracker.support().edits, !legacy);
        QCOMPARE(tracker.support().unsends, !legacy);
        QVERIFY(tracker.support().status);
        QList<qint64> reported;
        for (const RowChange& change : first.value()) {
            QCOMPARE(change.kind, RowChange::Kind::status);
            reported << change.rowID;
            tracker.acknowledge(change);
        }
        // Both were delivered as they were written; the first one was also read, a day ahead.
        QCOMPARE(reported, (QList<qint64>{future->rowId, mine->rowId}));
        QCOMPARE(tracker.check(mine->rowId).value().size(), 0);

        const auto read = simulator.markRead(mine->guid);
        QVERIFY(read);
        const auto second = tracker.check(mine->rowId);
        QVERIFY(second);
        QCOMPARE(second->size(), 1);
        QCOMPARE(second->first().rowID, mine->rowId);
        QVERIFY(second->first().read);
        // Milliseconds, through a real-valued conversion.
        QVERIFY(qAbs(MessagesDate::fromDateTime(*second->first().readAt) / 1000000 - read->date / 1000000) <= 1);
        // Not acknowledged (not handed on): offered again; acknowledged: not again.
        QCOMPARE(tracker.check(mine->rowId).value().size(), 1);
        tracker.acknowledge(second->first());
        QCOMPARE(tracker.check(mine->rowId).value().size(), 0);
    }

    // An edited row reads as its edit history says, as on the history path: a message of
    // several parts (one edited, one unsent) is not the stale body that still holds them all.
    void editedRowsReadTheirHistory_data()
    {
        QTest::addColumn<QString>("plist"); // a real cell; empty: the simulator's own edit
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("simulator edit") << QString() << QString() << QStringLiteral("edited once, then twice");
        QTest::newRow("parts, one edited, one unsent")
            << QStringLiteral("imx_edited_EditedAndUnsent.plist") << QStringLiteral("First part here!!\uFFFCSecond test\uFFFC")
            << QStringLiteral("First part here!!\uFFFCSecond test was edited!");
        QTest::newRow("no body") << QStringLiteral("imx_edited_Edited.plist") << QString() << QStringLiteral("Edited message");
    }

    void editedRowsReadTheirHistory()
    {
        QFETCH(QString, plist);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        const auto start = simulator.addOutgoing({alice, {}, QStringLiteral("before the start"), {}, {}});
        const auto row = simulator.addOutgoing({alice, {}, QStringLiteral("said first"), {}, {}});
        QVERIFY(start && row);
        if (plist.isEmpty()) {
            QVERIFY(simulator.editMessage(row->guid, QStringLiteral("edited once")));
            QVERIFY(simulator.editMessage(row->guid, expected));
            simulator.close();
        } else {
            if (velto::test::fixturesDir().isEmpty())
                QSKIP("../shared/fixtures is absent: the edit histories are real cells kept there");
            QFile cell(QDir(velto::test::fixturesDir()).filePath(QStringLiteral("plists/") + plist));
            QVERIFY(cell.open(QIODevice::ReadOnly));
            simulator.close();
            auto writer = db::Connection::openReadWrite(simulator.databasePath(), false);
            QVERIFY(writer);
            auto update = writer->prepare(QStringLiteral("UPDATE message SET text = ?, attributedBody = NULL, "
                                                         "message_summary_info = ?, date_edited = ? WHERE ROWID = ?"));
            QVERIFY(update);
            QVERIFY(update->bindAll(body.isEmpty() ? std::nullopt : std::optional<QString>(body), cell.readAll(),
                                    MessagesDate::fromDateTime(QDateTime::currentDateTimeUtc()), row->rowId));
            QVERIFY(update->step());
        }
        RowChangeTracker tracker(simulator.databasePath(), start->rowId);
        const auto changes = tracker.check(row->rowId);
        QVERIFY2(changes, changes ? "" : qPrintable(changes.error().description()));
        QList<RowChange> edits;
        for (const RowChange& change : changes.value()) {
            if (change.kind == RowChange::Kind::edited)
                edits << change;
        }
        QCOMPARE(edits.size(), 1);
        QCOMPARE(edits.first().rowID, row->rowId);
        QCOMPARE(edits.first().text, expected);
    }

    void followsWalCreatedAfterStart()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        QVERIFY(write(simulator, QStringLiteral("history")).rowId);
        simulator.close();
        const QString path = simulator.databasePath();
        const QString wal = path + QStringLiteral("-wal");
        // No one has the database open in WAL mode yet: it has no companions, and a reader does
        // not create them. The simulator, like Messages, turns WAL on when it next opens the file.
        {
            auto writer = db::Connection::openReadWrite(path, false);
            QVERIFY(writer);
            QVERIFY(writer->execute(QStringLiteral("PRAGMA journal_mode=DELETE")));
        }
        QFile::remove(wal);
        QFile::remove(path + QStringLiteral("-shm"));
        auto store = MessageStore::open(path).value();
        QVERIFY(!QFile::exists(wal));

        MessageWatcher watcher(store, quick());
        Received received(watcher);
        watcher.start();
        QVERIFY(!watcher.watchedPaths().contains(wal));
        QTRY_COMPARE(received.polls, 1);

        // The first write may be read because the folder changed (WAL turned on). Once that has
        // settled, the second can only be seen through a watch on the new "-wal" file.
        QList<qint64> expected{write(simulator, QStringLiteral("turns WAL on")).rowId};
        QTRY_COMPARE(received.rowIDs(), expected);
        QTest::qWait(300);
        expected << write(simulator, QStringLiteral("through the new WAL")).rowId;
        QTRY_COMPARE(received.rowIDs(), expected);
        QVERIFY(watcher.watchedPaths().contains(wal));
        QVERIFY(received.failures.empty());
    }

    void followsReplacedDatabase_data()
    {
        QTest::addColumn<bool>("renameOver");
        QTest::newRow("rename over it") << true;
        QTest::newRow("delete and create") << false;
    }

    void followsReplacedDatabase()
    {
        QFETCH(bool, renameOver);
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        const QString path = simulator.databasePath();
        auto store = MessageStore::open(path).value();
        MessageWatcher watcher(store, quick());
        store.reset();
        Received received(watcher);
        watcher.start();
        QTRY_COMPARE(received.polls, 1);
        QList<qint64> expected{write(simulator, QStringLiteral("before the replacement")).rowId};
        QTRY_COMPARE(received.rowIDs(), expected);

        // The replacement, made elsewhere, holds one row more than the original.
        QTemporaryDir elsewhere;
        sim::MessagesSimulator other(elsewhere.path());
        QVERIFY(other.init());
        write(other, QStringLiteral("replacement 1"));
        expected << write(other, QStringLiteral("replacement 2")).rowId;
        other.close();
        QCOMPARE(expected.last(), expected.first() + 1);

        // A new database never comes with the old one's companions: SQLite would replay the
        // old log into the new file.
        simulator.close();
        QVERIFY(QFile::remove(path + QStringLiteral("-wal")));
        QVERIFY(QFile::remove(path + QStringLiteral("-shm")));
        if (renameOver) {
            std::error_code error;
            std::filesystem::rename(QFile::encodeName(other.databasePath()).toStdString(),
                                    QFile::encodeName(path).toStdString(), error);
            QVERIFY2(!error, error.message().c_str());
        } else {
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::copy(other.databasePath(), path));
        }
        QTRY_COMPARE(received.rowIDs(), expected);
        QCOMPARE(received.batches.last().last().text, QStringLiteral("replacement 2"));
        QCOMPARE(received.reopened, 1);

        // Writes to the new file and its new companions keep arriving, also once the folder is quiet.
        for (int i = 0; i < 2; ++i) {
            QTest::qWait(300);
            expected << write(simulator, QStringLiteral("after the replacement %1").arg(i)).rowId;
            QTRY_COMPARE(received.rowIDs(), expected);
        }
        QVERIFY(received.failures.empty());
    }

    void safetyCheckFindsRowsWithoutEvents_data()
    {
        QTest::addColumn<int>("safetyCheckMs");
        QTest::newRow("safety check on") << 300;
        QTest::newRow("safety check off") << 0;
    }

    void safetyCheckFindsRowsWithoutEvents()
    {
        QFETCH(int, safetyCheckMs);
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        write(simulator, QStringLiteral("history"));
        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcher watcher(store, quick(std::chrono::milliseconds(safetyCheckMs)));
        Received received(watcher);
        watcher.start();
        QTRY_COMPARE(received.polls, 1);

        watcher.setFileEventsIgnored(true);
        QList<qint64> expected{write(simulator, QStringLiteral("its events were lost")).rowId};
        if (safetyCheckMs > 0) {
            QTRY_COMPARE_WITH_TIMEOUT(received.rowIDs(), expected, 3 * safetyCheckMs);
            // With nothing waiting, the check reads no more.
            QTest::qWait(4 * safetyCheckMs);
            QCOMPARE(received.polls, 2);
        } else {
            QTest::qWait(1500);
            QVERIFY(received.batches.isEmpty());
            watcher.setFileEventsIgnored(false);
            expected << write(simulator, QStringLiteral("seen")).rowId;
            QTRY_COMPARE(received.rowIDs(), expected);
        }
    }

    // A change is read at once, which can be before its commit is visible: the "-wal" file is
    // written (a file event) before the index that publishes it, and that index raises no event.
    // Played here as a change with no row, then a row whose events are lost.
    void emptyReadAfterChangeLooksAgain_data()
    {
        QTest::addColumn<bool>("lookAgain");
        QTest::newRow("looks again") << true;
        QTest::newRow("look turned off") << false;
    }

    void emptyReadAfterChangeLooksAgain()
    {
        QFETCH(bool, lookAgain);
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        write(simulator, QStringLiteral("history"));
        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcherConfiguration configuration = quick(); // no safety check
        configuration.lookAgainAfterEmpty = lookAgain ? 1000ms : 0ms;
        MessageWatcher watcher(store, configuration);
        Received received(watcher);
        watcher.start();
        QTRY_COMPARE(received.polls, 1);
        QTest::qWait(1500); // the start's own file events and their looks are over

        QSignalSpy read(&watcher, &MessageWatcher::pollFinished);
        QFile other(QFileInfo(simulator.databasePath()).dir().filePath(QStringLiteral("other")));
        QVERIFY(other.open(QIODevice::WriteOnly)); // a change in the folder that adds no row
        other.close();
        QVERIFY(read.wait(5000));
        QCOMPARE(read.first().first().toInt(), 0);
        // Written before the event loop runs again, so before any look can start.
        watcher.setFileEventsIgnored(true);
        const QList<qint64> expected{write(simulator, QStringLiteral("committed after the read")).rowId};
        if (lookAgain) {
            QTRY_COMPARE(received.rowIDs(), expected);
        } else {
            QTest::qWait(1500);
            QVERIFY(received.batches.isEmpty());
        }
    }

    void stopSilencesReadInFlight_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::newRow("left running") << false;
        QTest::newRow("stopped") << true;
    }

    void stopSilencesReadInFlight()
    {
        QFETCH(bool, stop);
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        const qint64 start = write(simulator, QStringLiteral("history")).rowId;
        QList<qint64> expected;
        for (int i = 0; i < 3; ++i)
            expected << write(simulator, QStringLiteral("waiting %1").arg(i)).rowId;
        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcher watcher(store, quick(200ms));
        Received received(watcher);

        PoolBlocker blocker;
        watcher.start(start);
        // Runs the queued first read, whose query now waits for a pool thread.
        QCoreApplication::processEvents();
        if (stop) {
            watcher.stop();
            QVERIFY(!watcher.isRunning());
            QVERIFY(watcher.watchedPaths().isEmpty());
        }
        blocker.release();

        if (!stop) {
            QTRY_COMPARE(received.rowIDs(), expected);
            return;
        }
        QTest::qWait(600);
        expected << write(simulator, QStringLiteral("written while stopped")).rowId;
        QTest::qWait(400);
        QVERIFY(received.batches.isEmpty());
        QCOMPARE(received.polls, 0);
        QVERIFY(received.failures.empty());

        // Restarted from the same row, it delivers everything after it.
        watcher.start(start);
        QTRY_COMPARE(received.rowIDs(), expected);
    }

    void storeFailureStopsAndIsReported()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init(sim::SchemaVersion::Legacy));
        write(simulator, QStringLiteral("history"));
        // A schema flag that does not match the file makes every read of new rows fail.
        auto connection = db::Connection::openReadOnly(simulator.databasePath(), 5000ms);
        QVERIFY(connection);
        MessageStoreSchemaOverrides schema;
        schema.hasAttributedBody = true;
        auto store = MessageStore::open(std::move(connection).value(), simulator.databasePath(), schema);
        MessageWatcher watcher(store, quick(200ms));
        Received received(watcher);
        watcher.start();

        QTRY_COMPARE(received.failures.size(), size_t(1));
        const TolkaError& error = received.failures.front();
        QCOMPARE(error.kind(), TolkaError::Kind::database);
        QVERIFY2(error.description().contains(QStringLiteral("attributedBody")), qPrintable(error.description()));
        QVERIFY(!watcher.isRunning());
        QVERIFY(watcher.watchedPaths().isEmpty());

        write(simulator, QStringLiteral("after the failure"));
        QTest::qWait(500);
        QCOMPARE(received.failures.size(), size_t(1));
        QCOMPARE(received.polls, 0);
        QVERIFY(received.batches.isEmpty());
    }

    void chatRestrictedWatch()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        const qint64 chat = write(simulator, QStringLiteral("hello"), alice).chatId;
        QVERIFY(write(simulator, QStringLiteral("hi"), bob).chatId != chat);
        auto store = MessageStore::open(simulator.databasePath()).value();
        MessageWatcher watcher(store, quick(250ms));
        Received received(watcher);
        watcher.start(std::nullopt, chat);
        QTRY_COMPARE(received.polls, 1);

        write(simulator, QStringLiteral("other chat"), bob);
        const qint64 mine = write(simulator, QStringLiteral("this chat"), alice).rowId;
        write(simulator, QStringLiteral("other chat again"), bob);
        QTRY_COMPARE(received.rowIDs(), QList<qint64>{mine});
        QCOMPARE(received.batches.first().first().chatID, chat);
        QCOMPARE(watcher.cursor(), mine);

        // Rows of other chats stay above the cursor; the safety check reads them once, not at every
        // check. Once the reads of the writes and that one have settled, nothing more is read.
        QTest::qWait(700);
        const int polls = received.polls;
        QTest::qWait(1500);
        QCOMPARE(received.polls, polls);
        QCOMPARE(received.rowIDs(), QList<qint64>{mine});
    }

    void runsOnItsOwnThread()
    {
        velto::test::TemporaryHome home;
        sim::MessagesSimulator simulator(home.path());
        QVERIFY(simulator.init());
        auto store = MessageStore::open(simulator.databasePath()).value();

        QThread thread;
        thread.start();
        auto* watcher = new MessageWatcher(store, quick());
        watcher->moveToThread(&thread);
        connect(&thread, &QThread::finished, watcher, &QObject::deleteLater);
        std::atomic<QThread*> emittedOn{nullptr};
        QList<qint64> delivered;
        int polls = 0;
        connect(watcher, &MessageWatcher::messagesArrived, watcher,
                [&emittedOn](const QList<Message>&) { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);
        connect(watcher, &MessageWatcher::messagesArrived, this, [&delivered](const QList<Message>& batch) {
            for (const Message& message : batch)
                delivered << message.rowID;
        });
        connect(watcher, &MessageWatcher::pollFinished, this, [&polls](int) { ++polls; });

        QMetaObject::invokeMethod(watcher, [watcher] { watcher->start(); }, Qt::BlockingQueuedConnection);
        QTRY_COMPARE(polls, 1);
        QList<qint64> expected;
        for (int i = 0; i < 2; ++i) {
            expected << write(simulator, QStringLiteral("to another thread %1").arg(i)).rowId;
            QTRY_COMPARE(delivered, expected);
        }
        QCOMPARE(emittedOn.load(), &thread);

        QMetaObject::invokeMethod(watcher, [watcher] { watcher->stop(); }, Qt::BlockingQueuedConnection);
        thread.quit();
        QVERIFY(thread.wait(5000));
    }
};

QTEST_GUILESS_MAIN(TestMessageWatcher)
#include "tst_messagewatcher.moc"
