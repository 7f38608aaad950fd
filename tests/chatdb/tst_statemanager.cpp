/*
 * Tests StateManager, which keeps the last processed ROWID as a compact JSON object in the
 * configuration directory and writes it through a temporary twin file. Every test starts from an
 * empty configuration directory under a temporary home. writeFile plants raw bytes and readFile
 * returns what is on disk, so tests check exact file contents, not only the values that come back.
 * Load cases pair each kind of file content with the value returned and the one message logged.
 * Save cases cover the exact JSON written, rejected negative IDs, a leftover twin, and failed
 * saves that leave the earlier value readable.
 */
#include "common/configuration.h"
#include "chatdb/statemanager.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace velto;

class TestStateManager : public QObject {
    Q_OBJECT

private:
    // Before anything asks for the configuration directory, which is fixed at first use.
    test::TemporaryHome m_home;

    static QString configDir() { return Configuration::configDir(); }

    // Makes the parent directories first, then truncates any existing file. A failed check returns
    // from this helper only, so the calling test is marked failed but keeps running.
    static void writeFile(const QString& path, const QByteArray& content)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
    }

    // Gives a marker instead of an empty array when the file cannot be opened, so a missing file
    // shows up distinctly in a failed comparison.
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

private Q_SLOTS:
    // Runs before each test function. Removing the whole configuration directory leaves no state
    // file and no leftover twin, and pathsAreFixedInTheConfigDirectory relies on this to check
    // that the directory does not exist.
    void init()
    {
        QVERIFY(m_home.isValid());
        QDir(configDir()).removeRecursively();
    }

    void pathsAreFixedInTheConfigDirectory()
    {
        StateManager state;
        // The state file sits directly in the configuration directory, and the twin has the same
        // name plus ".tmp".
        QCOMPARE(state.stateFilePath(), QDir(configDir()).filePath(QStringLiteral("last-row-id.json")));
        QCOMPARE(state.tempFilePath(), QDir(configDir()).filePath(QStringLiteral("last-row-id.json.tmp")));
        QVERIFY(!QFileInfo::exists(configDir())); // construction touches no file
    }

    // Each row gives whether a state file is written, its raw bytes, the value loadLastRowId must
    // return, and the level and regular expression of the message it must log. Every bad value
    // falls back to 0.
    void load_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("log");

        const QString invalid = QStringLiteral("^Invalid lastRowId in state file\\. Starting from ROWID 0\\.$");
        const QString error = QStringLiteral("^Error loading state file: .+");
        QTest::newRow("no file") << false << QByteArray() << qint64(0) << int(QtInfoMsg)
                                 << QStringLiteral("^State file does not exist\\. Starting from ROWID 0\\.$");
        QTest::newRow("saved value") << true << QByteArray(R"({"lastRowId":48213})") << qint64(48213)
                                     << int(QtInfoMsg) << QStringLiteral("^Loaded last processed ROWID: 48213$");
        QTest::newRow("zero") << true << QByteArray(R"({"lastRowId":0})") << qint64(0) << int(QtInfoMsg)
                              << QStringLiteral("^Loaded last processed ROWID: 0$");
        // 5000000000 does not fit in 32 bits, so it must be read as a 64-bit integer. Blanks
        // around the colon are still valid JSON.
        QTest::newRow("beyond 32 bits") << true << QByteArray(R"({ "lastRowId" : 5000000000 })")
                                        << qint64(5000000000) << int(QtInfoMsg)
                                        << QStringLiteral("^Loaded last processed ROWID: 5000000000$");
        // Negative, string, fractional, array and missing values all parse as JSON but are refused
        // with the same critical "Invalid" message. For example, 12.5 is not cut down to 12.
        QTest::newRow("negative") << true << QByteArray(R"({"lastRowId":-5})") << qint64(0) << int(QtCriticalMsg) << invalid;
        QTest::newRow("string") << true << QByteArray(R"({"lastRowId":"12"})") << qint64(0) << int(QtCriticalMsg) << invalid;
        QTest::newRow("fraction") << true << QByteArray(R"({"lastRowId":12.5})") << qint64(0) << int(QtCriticalMsg) << invalid;
        QTest::newRow("array") << true << QByteArray("[]") << qint64(0) << int(QtCriticalMsg) << invalid;
        QTest::newRow("empty object") << true << QByteArray("{}") << qint64(0) << int(QtCriticalMsg) << invalid;
        // Bytes that do not parse at all take the "Error loading" path instead. That includes an
        // empty file, which is kept apart from the "no file" row.
        QTest::newRow("not JSON") << true << QByteArray("lastRowId=12") << qint64(0) << int(QtCriticalMsg) << error;
        QTest::newRow("empty file") << true << QByteArray() << qint64(0) << int(QtCriticalMsg) << error;
    }

    void load()
    {
        QFETCH(bool, present);
        QFETCH(QByteArray, content);
        QFETCH(qint64, expected);
        QFETCH(int, level);
        QFETCH(QString, log);
        StateManager state;
        if (present)
            writeFile(state.stateFilePath(), content);
        // ignoreMessage both hides the message and requires it: if loadLastRowId logs nothing
        // matching, the test fails.
        QTest::ignoreMessage(QtMsgType(level), QRegularExpression(log));
        QCOMPARE(state.loadLastRowId(), expected);
    }

    void saveWritesCompactJsonAndRoundTrips()
    {
        StateManager state;
        // The first save starts from a missing configuration directory.
        QVERIFY(state.saveLastRowId(0).ok()); // creates the configuration directory too
        QCOMPARE(readFile(state.stateFilePath()), QByteArray(R"({"lastRowId":0})"));

        QVERIFY(state.saveLastRowId(48213).ok());
        QVERIFY(state.saveLastRowId(9000000000).ok());
        // Only the last of the three saves is on disk. 9000000000 is written as a plain integer
        // with no blanks.
        QCOMPARE(readFile(state.stateFilePath()), QByteArray(R"({"lastRowId":9000000000})"));
        // Only the state file is left: the temporary twin was renamed into place.
        QCOMPARE(QDir(configDir()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("last-row-id.json")});
        QTest::ignoreMessage(QtInfoMsg, "Loaded last processed ROWID: 9000000000");
        // A new StateManager has to read the value back from the file written above.
        QCOMPARE(StateManager().loadLastRowId(), qint64(9000000000));
    }

    void saveRejectsNegativeRowIds()
    {
        StateManager state;
        QVERIFY(state.saveLastRowId(7).ok());
        // A refused save returns an invalidRowId error that carries the bad value, and it leaves
        // the earlier 7 on disk.
        const auto saved = state.saveLastRowId(-1);
        QVERIFY(!saved.ok());
        QCOMPARE(saved.error(), StateManagerError::invalidRowId(-1));
        QCOMPARE(saved.error().description(), QStringLiteral("Invalid ROWID: -1. Must be non-negative."));
        QCOMPARE(readFile(state.stateFilePath()), QByteArray(R"({"lastRowId":7})"));
    }

    void saveReplacesALeftoverTemporaryFile()
    {
        // A crash between writing the twin and renaming it leaves the twin behind.
        StateManager state;
        // The leftover twin holds a larger value and an extra member. The save must replace it
        // completely, and afterwards the twin must be gone.
        writeFile(state.tempFilePath(), QByteArray(R"({"lastRowId":99999, "junk": true})"));
        QVERIFY(state.saveLastRowId(12).ok());
        QCOMPARE(readFile(state.stateFilePath()), QByteArray(R"({"lastRowId":12})"));
        QVERIFY(!QFileInfo::exists(state.tempFilePath()));
    }

    void failedSaveKeepsThePreviousPosition_data()
    {
        QTest::addColumn<bool>("blockTemporary");
        QTest::newRow("temporary file cannot be written") << true;
        QTest::newRow("state file cannot be replaced") << false;
    }

    void failedSaveKeepsThePreviousPosition()
    {
        QFETCH(bool, blockTemporary);
        StateManager state;
        // Two ways to force a file-system failure: a folder in place of the twin, or a folder in
        // place of the state file.
        if (blockTemporary) {
            QVERIFY(state.saveLastRowId(31).ok());
            // A folder where the temporary file goes: opening it for writing fails.
            QVERIFY(QDir().mkpath(state.tempFilePath()));
        } else {
            // A non-empty folder where the state file goes: renaming over it fails.
            QVERIFY(QDir().mkpath(QDir(state.stateFilePath()).filePath(QStringLiteral("inner"))));
        }
        const auto saved = state.saveLastRowId(32);
        QVERIFY(!saved.ok());
        // Unlike the negative-ROWID case, these failures are of the fileSystem kind and must carry
        // some description.
        QCOMPARE(saved.error().kind(), StateManagerError::Kind::fileSystem);
        QVERIFY(!saved.error().description().isEmpty());
        if (blockTemporary) {
            QCOMPARE(readFile(state.stateFilePath()), QByteArray(R"({"lastRowId":31})"));
            QTest::ignoreMessage(QtInfoMsg, "Loaded last processed ROWID: 31");
            QCOMPARE(state.loadLastRowId(), qint64(31));
        } else {
            // The folder still stands where the state file goes, so the rename did not replace it.
            QVERIFY(QFileInfo(state.stateFilePath()).isDir());
            QVERIFY(!QFileInfo::exists(state.tempFilePath())); // the failed twin is cleaned up
        }
    }
};

// Builds a main that runs this test class under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestStateManager)
#include "tst_statemanager.moc"
