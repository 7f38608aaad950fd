// Writing files whole and creating folders, on real files: what lands on disk, the modes, and the
// error texts shown and logged when a step fails.

#include "platform/filestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>

using namespace velto;

class TestFileStore : public QObject {
    Q_OBJECT

private:
    // Returns the permission bits of path, including the setuid, setgid and sticky bits kept by
    // the 07777 mask, or -1 when stat fails; the tests compare the result with plain octal modes
    // such as 0600.
    static int modeOf(const QString& path)
    {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }

private Q_SLOTS:
    // Each row gives the mode requested from replaceFile and whether an older file already sits at
    // the path.
    void replaceFileWritesWholeWithMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("existing");
        QTest::newRow("secret, new file") << 0600 << false;
        QTest::newRow("secret over a world-readable file") << 0600 << true;
        QTest::newRow("readable by others") << 0644 << false;
    }

    void replaceFileWritesWholeWithMode()
    {
        QFETCH(int, mode);
        QFETCH(bool, existing);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("state.json"));
        // The older content is longer than the new one, so an exact read-back later proves no tail
        // of it survives the replacement.
        if (existing) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("an older and longer content");
            old.close();
            // The old file is made 0666, so a result of 0600 shows that the new file takes its
            // mode from the argument and not from the file it replaces.
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
        }
        // The umask is pinned to 022 only around the call and restored right after, so the outcome
        // does not depend on the umask of the process running the test.
        const mode_t before = ::umask(022);
        const auto written = FileStore::replaceFile(path, QByteArray("{\"a\":1}"), mode);
        ::umask(before);
        // The error is read only when the result is not ok, so the failure message is built only
        // on failure.
        QVERIFY2(written, qPrintable(written.ok() ? QString() : written.error().description()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("{\"a\":1}"));
        QCOMPARE(modeOf(path), mode);
        // No temporary file is left beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("state.json")});
    }

    // Each failing step names itself, the path and the system's reason, and leaves no
    // temporary file behind.
    void failuresSayWhichStep()
    {
        QTemporaryDir dir;
        const QString blocker = QDir(dir.path()).filePath(QStringLiteral("plain-file"));
        {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The folder "absent" is never created, so any file created inside it fails with ENOENT.
        const QString missingFolder = QDir(dir.path()).filePath(QStringLiteral("absent/out.json"));

        auto inTheWay = FileStore::createDirectory(blocker);
        QVERIFY(!inTheWay);
        QCOMPARE(inTheWay.error().description(), QStringLiteral("Cannot create directory %1: a file is in the way").arg(blocker));
        // A parent that is a file stops the walk up at that parent.
        auto below = FileStore::createDirectory(blocker + QStringLiteral("/sub/dir"));
        QVERIFY(!below);
        // The error names blocker, the first parent that is a plain file, rather than the deeper
        // path that was asked for.
        QCOMPARE(below.error().path(), blocker);

        // No mode is passed here, so replaceFile uses its default mode.
        auto noFolder = FileStore::replaceFile(missingFolder, "x");
        QVERIFY(!noFolder);
        QCOMPARE(noFolder.error().step(), FileError::Step::create);
        QCOMPARE(noFolder.error().systemError(), ENOENT);
        // The temporary name is the target path plus ".tmp-" and a suffix the test does not pin,
        // so only the start and end of the text are checked.
        QVERIFY(noFolder.error().description().startsWith(QStringLiteral("Cannot create ") + missingFolder + QStringLiteral(".tmp-")));
        QVERIFY(noFolder.error().description().endsWith(QStringLiteral(": No such file or directory")));

        // A folder where the file goes: the rename is what fails.
        const QString folder = QDir(dir.path()).filePath(QStringLiteral("folder"));
        // The entry "inside" keeps the directory non-empty, so the target path holds a directory
        // with content that cannot simply be replaced.
        QVERIFY(QDir().mkpath(QDir(folder).filePath(QStringLiteral("inside"))));
        auto replaced = FileStore::replaceFile(folder, "x");
        QVERIFY(!replaced);
        QCOMPARE(replaced.error().step(), FileError::Step::replace);
        QVERIFY2(replaced.error().description().startsWith(QStringLiteral("Cannot replace ") + folder + QStringLiteral(": ")),
                 qPrintable(replaced.error().description()));
        // QDir::Files lists no directories, so after both failed replaceFile calls only the
        // blocker file remains and no temporary file is left.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("plain-file")});

        // writeDurably writes straight to the given path with no temporary name, so its message
        // names missingFolder itself.
        auto durable = FileStore::writeDurably(missingFolder, "x", 0644);
        QVERIFY(!durable);
        QCOMPARE(durable.error().description(),
                 QStringLiteral("Cannot create %1: No such file or directory").arg(missingFolder));
    }

    void createDirectoryMakesParentsPrivate()
    {
        QTemporaryDir dir;
        const QString deep = QDir(dir.path()).filePath(QStringLiteral("a/b/c"));
        QVERIFY(FileStore::createDirectory(deep));
        QVERIFY(QFileInfo(deep).isDir());
        // The mask 0077 keeps only the group and other bits; both the leaf folder and the
        // intermediate folder "a" must have all of them cleared.
        QCOMPARE(modeOf(deep) & 0077, 0);
        QCOMPARE(modeOf(QDir(dir.path()).filePath(QStringLiteral("a"))) & 0077, 0);
        // Creating a folder that already exists still succeeds.
        QVERIFY(FileStore::createDirectory(deep)); // already there
    }

    void writeDurablyTruncates()
    {
        QTemporaryDir dir;
        // The ".tmp" ending belongs to the name only; writeDurably writes to exactly this path.
        const QString path = QDir(dir.path()).filePath(QStringLiteral("position.json.tmp"));
        QVERIFY(FileStore::writeDurably(path, "a much longer first content", 0644));
        // The second write is shorter than the first, so the read-back proves the file was
        // truncated before writing.
        QVERIFY(FileStore::writeDurably(path, "short", 0644));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("short"));
    }
};

QTEST_GUILESS_MAIN(TestFileStore)
#include "tst_filestore.moc"
