/*
 * Tests PreferencesManager, which holds two boolean preferences. It reads them from a JSON file
 * when constructed and writes the file again when a setter changes a value. Slots that touch disk
 * get a numbered folder of their own under the temporary home from freshDir, so one slot's or data
 * row's file never feeds another. The checks cover strict decoding, where any bad member gives the
 * defaults. They also cover change-only notification, compact whole-file writes, and a failed
 * write that still keeps the new value in memory.
 */
#include "common/configuration.h"
#include "common/preferencesmanager.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace velto;
using Preferences = PreferencesManager::Preferences;

namespace {

// A file that cannot be opened reads as an empty array.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only if the open succeeded and every byte was written. Truncate drops any earlier content.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

class TestPreferencesManager : public QObject {
    Q_OBJECT

private:
    test::TemporaryHome m_home;
    // Incremented before use, so folders are named config-1, config-2 and so on, never repeating
    // within a run.
    int m_files = 0;

    // A fresh folder standing in for the configuration directory.
    QString freshDir()
    {
        QString dir = QDir(m_home.path()).filePath(QStringLiteral("config-%1").arg(++m_files));
        // mkpath creates the folder under the temporary home so the manager can write into it.
        QDir().mkpath(dir);
        return dir;
    }

private Q_SLOTS:
    void defaultFileIsInConfigDir()
    {
        // The default constructor must resolve to the same path that
        // Configuration::preferencesFile reports.
        PreferencesManager manager;
        QCOMPARE(manager.fileURL(), Configuration::configDir() + QStringLiteral("/preferences.json"));
        QCOMPARE(manager.fileURL(), Configuration::preferencesFile());
        // Nothing on disk yet: the defaults.
        QCOMPARE(manager.current(), (Preferences{false, false}));
    }

    void load_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("batch");
        QTest::addColumn<bool>("launch");
        // Whitespace, line breaks and member order do not matter. Both members must be present and
        // boolean.
        QTest::newRow("both true") << QByteArray(R"({"batchSyncEnabled":true,"launchAtLogin":true})") << true << true;
        QTest::newRow("mixed, spaced, any order")
            << QByteArray("{ \"launchAtLogin\" : true,\n \"batchSyncEnabled\": false }") << false << true;
        QTest::newRow("unknown keys ignored")
            << QByteArray(R"({"batchSyncEnabled":true,"launchAtLogin":false,"theme":"dark"})") << true << false;
        // Strict decoding: one bad member makes the whole file unreadable.
        QTest::newRow("only one key") << QByteArray(R"({"batchSyncEnabled":true})") << false << false;
        QTest::newRow("string instead of bool")
            << QByteArray(R"({"batchSyncEnabled":"true","launchAtLogin":true})") << false << false;
        QTest::newRow("number instead of bool")
            << QByteArray(R"({"batchSyncEnabled":1,"launchAtLogin":true})") << false << false;
        QTest::newRow("null member") << QByteArray(R"({"batchSyncEnabled":true,"launchAtLogin":null})") << false << false;
        QTest::newRow("array") << QByteArray(R"([true,true])") << false << false;
        QTest::newRow("not JSON") << QByteArray("batchSyncEnabled=true") << false << false;
        QTest::newRow("truncated") << QByteArray(R"({"batchSyncEnabled":true,"launchAtLogin":tr)") << false << false;
        // A zero-byte file is unreadable too and gives the defaults.
        QTest::newRow("empty file") << QByteArray() << false << false;
    }

    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, batch);
        QFETCH(bool, launch);
        // Each data row gets its own folder, so one row's file is never read by the next.
        const QString path = QDir(freshDir()).filePath(QStringLiteral("preferences.json"));
        QVERIFY(writeFile(path, content));

        PreferencesManager manager(path);
        QCOMPARE(manager.batchSyncEnabled(), batch);
        QCOMPARE(manager.launchAtLogin(), launch);
        // Reading through the property system must match the getter.
        QCOMPARE(manager.property("batchSyncEnabled").toBool(), batch);
        // Loading never rewrites the file, readable or not.
        QCOMPARE(readAll(path), content);
    }

    void settersNotifyAndPersist()
    {
        const QString dir = freshDir();
        const QString path = QDir(dir).filePath(QStringLiteral("preferences.json"));
        PreferencesManager manager(path);
        QSignalSpy batchSpy(&manager, &PreferencesManager::batchSyncEnabledChanged);
        QSignalSpy launchSpy(&manager, &PreferencesManager::launchAtLoginChanged);
        QSignalSpy currentSpy(&manager, &PreferencesManager::currentChanged);

        // A change fires its own signal with the new value plus currentChanged. The other field's
        // signal stays silent.
        manager.setBatchSyncEnabled(true);
        QCOMPARE(batchSpy.count(), 1);
        QCOMPARE(batchSpy.at(0).at(0).toBool(), true);
        QCOMPARE(launchSpy.count(), 0);
        QCOMPARE(currentSpy.count(), 1);
        // Compact, both keys, Booleans.
        const QByteArray written = readAll(path);
        QVERIFY2(!written.contains(' ') && !written.contains('\n'), written.constData());
        const QJsonObject object = QJsonDocument::fromJson(written).object();
        // Both members are written even though only one was set, with launchAtLogin at its default
        // false.
        QCOMPARE(object.size(), 2);
        QCOMPARE(object.value(QStringLiteral("batchSyncEnabled")), QJsonValue(true));
        QCOMPARE(object.value(QStringLiteral("launchAtLogin")), QJsonValue(false));

        // Through the property system, as a screen would.
        QVERIFY(manager.setProperty("launchAtLogin", true));
        QCOMPARE(launchSpy.count(), 1);
        // currentChanged fires for a change to either field.
        QCOMPARE(currentSpy.count(), 2);

        // The same value again notifies nobody.
        manager.setBatchSyncEnabled(true);
        QCOMPARE(batchSpy.count(), 1);
        QCOMPARE(currentSpy.count(), 2);

        // Written whole and renamed into place: no temporary file is left behind.
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{QStringLiteral("preferences.json")});

        // A new manager (the next launch) reads what was written.
        PreferencesManager next(path);
        QCOMPARE(next.current(), (Preferences{true, true}));
        next.setBatchSyncEnabled(false);
        // A third manager rereads the file: the second manager persisted batch sync off and kept
        // launchAtLogin on.
        QCOMPARE(PreferencesManager(path).current(), (Preferences{false, true}));
    }

    void writeFailureKeepsValueInMemory()
    {
        // The configuration directory does not exist yet: nothing is written and nothing created.
        const QString dir = QDir(m_home.path()).filePath(QStringLiteral("not-yet-set-up"));
        const QString path = QDir(dir).filePath(QStringLiteral("preferences.json"));
        PreferencesManager manager(path);
        QSignalSpy spy(&manager, &PreferencesManager::batchSyncEnabledChanged);
        // The setter does not create the missing directory. The signal still fires and the getter
        // returns the new value.
        manager.setBatchSyncEnabled(true);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(manager.batchSyncEnabled(), true);
        QVERIFY(!QFileInfo::exists(dir));
    }

    void unreadableFileIsReplacedOnlyByASetter()
    {
        const QString path = QDir(freshDir()).filePath(QStringLiteral("preferences.json"));
        // Missing launchAtLogin makes this file unreadable, so construction falls back to {false,
        // false}.
        const QByteArray partial(R"({"batchSyncEnabled":true})");
        QVERIFY(writeFile(path, partial));
        PreferencesManager manager(path);
        QCOMPARE(manager.current(), (Preferences{false, false}));
        // The first write is the only thing that replaces the unreadable file. Construction left
        // it untouched.
        manager.setLaunchAtLogin(true);
        // The defaults, not the unreadable file's half, are what the setter writes back.
        QCOMPARE(Preferences::fromJson(readAll(path)), std::optional<Preferences>(Preferences{false, true}));
    }
};

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestPreferencesManager)
#include "tst_preferencesmanager.moc"
