// The permissions service: the verdicts of each probe (on their outcomes, and end to end with the
// real sqlite3 shell, real files and folders and the Messages simulator's osascript stand-in),
// the snapshot cache, the permission cache file, and opening the settings pages.

#include "simulatedmessages.h"

#include "permissions/codablepermissionsnapshot.h"
#include "permissions/permissionsservice.h"

#include "platform/dbconnection.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace velto;
using velto::test::await;
using velto::test::SimulatedMessages;

namespace {

// Absolute path of the sqlite3 shell. initTestCase skips the whole case when it is not executable,
// and the fullDiskAccessProbe rows that use the real shell pass it as the program to run.
const QString sqlite3 = QStringLiteral("/usr/bin/sqlite3");
// The exact detail an Automation refusal must carry. The verdict rows, the real probe through the
// simulator and the persisted-cache check all compare against it.
const QString deniedAutomation = QStringLiteral(
    "Velto is not allowed to control Messages. Grant access in System Settings > Privacy & Security > Automation.");
// The detail expected for a Contacts denial, both when the stored status is denied and when the
// asked-for answer refuses or the folder cannot be read.
const QString deniedContacts = QStringLiteral("Contacts access denied. Grant access in System Settings.");

// A detail column: "-" stands for none.
std::optional<QString> detailOf(const QString& text)
{
    // Lets a data row use one string column for an optional detail. Only "-" maps to nullopt; any
    // other text, the empty string included, is a present value. So rows written with "" expect a
    // detail that is there but empty.
    return text == QLatin1String("-") ? std::nullopt : std::optional<QString>(text);
}

// Compares states as their raw text, so rows can name states as plain strings and a failing
// QCOMPARE prints a readable value.
QString stateOf(const PermissionDetail& detail)
{
    return permissionStateRawValue(detail.state);
}

bool writeFile(const QString& path, const QByteArray& data, QFile::Permissions permissions = {})
{
    // Creates any missing parent folders first, so callers can write straight into nested paths
    // such as contacts/a.vcf under a fresh temporary folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Fails on an open error or on a short write; Truncate makes a rewrite replace any earlier
    // content.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    // The default empty permission set means keep the mode the file was created with. Any other
    // set is applied after closing, and if it cannot be applied the whole write counts as failed.
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

// A program standing in for one that does not exist here, as a shell script.
// Children of this process still running, over all its threads.
int runningChildren()
{
    // Sums the pids listed in every thread's children file. On Linux a child is listed under the
    // thread that started it, so reading only the main thread's file could miss children started
    // from other threads.
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        // A thread may end between listing and opening; its file then fails to open and simply
        // adds nothing.
        if (children.open(QIODevice::ReadOnly))
            count += int(QString::fromLatin1(children.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts).size());
    }
    return count;
}

QString writeScript(const QString& path, const QByteArray& body)
{
    // The shebang is prepended and the file made owner-executable, so the script can be run by
    // name when its folder is on PATH.
    const bool written = writeFile(path, "#!/bin/sh\n" + body + "\n",
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // An empty string reports failure; openSystemPreferences checks isEmpty on the result.
    return written ? path : QString();
}

class ScopedEnv {
public:
    // Whether the variable was set at all is recorded apart from its value, so a variable that was
    // set but empty is put back as set and empty rather than removed.
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
        // Only a null QByteArray unsets. An empty but non-null array would set the variable to
        // empty. The desktop rows rely on QByteArray() to clear DISPLAY and WAYLAND_DISPLAY.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Restores on scope exit, including when a failed QVERIFY or QCOMPARE returns early. Later
    // test functions therefore see the environment unchanged.
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller passes a string
    // literal.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

class TestPermissions : public QObject {
    Q_OBJECT

private:
    // One scratch folder for the whole case, removed with the test object. scratch() only builds
    // paths inside it and creates nothing, which persistCacheWithoutConfigurationDirectory relies
    // on.
    QTemporaryDir m_scratch;

    QString scratch(const QString& name) const { return QDir(m_scratch.path()).filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_scratch.isValid());
        // Many rows and the snapshot tests run the real shell, so without it the case is skipped
        // rather than failed row by row.
        if (!QFileInfo(sqlite3).isExecutable())
            QSKIP("the sqlite3 shell is not installed (scripts/install-deps.sh installs it)");
    }

    // --- Full Disk Access -------------------------------------------------------------------

    void fullDiskVerdict_data()
    {
        // Each row is the outcome of one sqlite3 run, given as its exit code and standard error,
        // together with the verdict state and detail expected from it.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("standardError");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("detail");

        // Exit code 0 decides on its own: whatever the shell printed on standard error, the
        // verdict is granted with no detail.
        QTest::newRow("exit 0 whatever it printed") << 0 << "Warning: something odd" << "granted" << "-";
        // This text also contains the open failure; "Operation not permitted" is expected to win,
        // turning it into a denial rather than an error.
        QTest::newRow("operation not permitted beats the open failure")
            << 1 << "Error: unable to open database \"/Users/u/Library/Messages/chat.db\": Operation not permitted\n"
            << "denied" << "Operation not permitted. Grant Full Disk Access in System Settings.";
        QTest::newRow("open failure only")
            << 1 << "Error: unable to open database \"chat.db\": unable to open database file\n"
            << "error" << "Messages database not found or inaccessible.";
        // Unrecognised text is passed through as the detail exactly as it came, trailing newline
        // included.
        QTest::newRow("any other text, kept as it came")
            << 1 << "Error: in prepare, file is not a database (26)\n"
            << "error" << "Error: in prepare, file is not a database (26)\n";
        // Exit code -1 with nothing on standard error is how a run stopped at its time limit is
        // given. It yields an error whose detail is present but empty.
        QTest::newRow("stopped at the time limit, nothing said") << -1 << "" << "error" << "";
    }

    void fullDiskVerdict()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, standardError);
        QFETCH(QString, state);
        QFETCH(QString, detail);

        // The outcome is exit code, standard output, standard error. Standard output is the same
        // "1\n" in every row, so only the other two decide the verdict.
        const PermissionDetail verdict =
            PermissionsService::fullDiskVerdict({exitCode, QStringLiteral("1\n"), standardError});
        QCOMPARE(stateOf(verdict), state);
        QCOMPARE(verdict.detail, detailOf(detail));
        // The check time must be stamped at the verdict, in UTC, and within a minute of now.
        QVERIFY(qAbs(verdict.lastCheckedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    }

    // The whole check with real processes and files: the shell's own messages, the file check
    // it falls back to, and its time limit.
    void fullDiskAccessProbe_data()
    {
        QTest::addColumn<QString>("program");
        // "loop" is a symbolic link to itself and "fifo" a named pipe. "missing" creates nothing
        // at the path.
        QTest::addColumn<QString>("database"); // "present", "missing", "loop", "fifo"
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("detail");

        // The copied simulator database opens and the shell's query succeeds, so access is
        // granted.
        QTest::newRow("sqlite3, database present") << sqlite3 << "present" << "granted" << "-";
        QTest::newRow("sqlite3, database missing")
            << sqlite3 << "missing" << "error" << "Messages database not found or inaccessible.";
        // Opening a FIFO waits for a writer: the shell hangs until the time limit stops it.
        QTest::newRow("sqlite3 hangs") << sqlite3 << "fifo" << "error" << "";
        // A program path that cannot be started makes the probe fall back to checking the file
        // itself. That check's texts differ from the shell's, for example "Messages database not
        // found." without "or inaccessible".
        QTest::newRow("no sqlite3, database present") << "/nonexistent/sqlite3" << "present" << "granted" << "-";
        QTest::newRow("no sqlite3, database missing")
            << "/nonexistent/sqlite3" << "missing" << "error" << "Messages database not found.";
        // Opening a link that points at itself fails with the system's symbolic-link-loop error,
        // whose message text becomes the detail.
        QTest::newRow("no sqlite3, unopenable path")
            << "/nonexistent/sqlite3" << "loop" << "error" << "Too many levels of symbolic links";
        // The file check must not wait for a writer either.
        QTest::newRow("no sqlite3, FIFO") << "/nonexistent/sqlite3" << "fifo" << "granted" << "-";
    }

    void fullDiskAccessProbe()
    {
        QFETCH(QString, program);
        QFETCH(QString, database);
        QFETCH(QString, state);
        QFETCH(QString, detail);

        // Each row gets its own folder, so files left by one row never meet another.
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("chat.db"));
        if (database == QLatin1String("present")) {
            // The simulator's database is copied so the probe reads a real SQLite file. The
            // simulator goes away at the end of the block, but the copy stays.
            SimulatedMessages messages;
            QVERIFY2(messages.isReady(), qPrintable(messages.error()));
            QVERIFY(QFile::copy(messages.databasePath(), path));
        } else if (database == QLatin1String("loop")) {
            // QFile::link(path, path) makes a link named path whose target is path itself.
            QVERIFY(QFile::link(path, path));
        } else if (database == QLatin1String("fifo")) {
            // Mode 0600 is owner read-write; mkfifo returns 0 only when the pipe was created.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }

        PermissionsService::Options options;
        options.chatDatabasePath = path;
        options.sqlite3Program = program;
        // The 500 ms limit keeps the hanging row short. That row expects the same empty-detail
        // error as the -1 row of fullDiskVerdict.
        options.sqlite3TimeLimit = std::chrono::milliseconds(500);
        PermissionsService service(options);
        const PermissionDetail verdict = await(service.checkFullDiskAccess());
        QCOMPARE(stateOf(verdict), state);
        QCOMPARE(verdict.detail, detailOf(detail));
        // The probe only reads: a missing database is not created by it.
        if (database == QLatin1String("missing"))
            QVERIFY(!QFileInfo::exists(path));
    }

    // The file check runs inside the relay, beside its database readers. A reader's lock must
    // survive it: closing any descriptor of a file drops every POSIX lock the process holds on
    // that file, after which another process could write under a reader mid-query.
    void fileCheckKeepsReadersLock()
    {
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("chat.db"));
        {
            // The writable connection is scoped so it is closed before the reader opens. Only the
            // reader's lock is then held in this process.
            auto rw = db::Connection::openReadWrite(path);
            QVERIFY(rw);
            // A rollback journal: readers hold a shared lock on the database file itself.
            QVERIFY(rw->execute(QStringLiteral("PRAGMA journal_mode = DELETE; CREATE TABLE t (x);"
                                               "INSERT INTO t VALUES (1);")));
        }
        // Another process's write, refused ("database is locked") while the lock stands.
        const auto writeElsewhere = [&path] {
            // The write runs in a separate sqlite3 process because POSIX locks only hold back
            // other processes. A write from this process would not test the lock.
            QProcess shell;
            shell.start(sqlite3, {path, QStringLiteral("INSERT INTO t VALUES (2);")});
            // Success needs a normal exit with code 0. A refused "database is locked" write ends
            // with a nonzero code, so it returns false.
            return shell.waitForFinished(30000) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
        };

        auto reader = db::Connection::openReadOnly(path);
        QVERIFY(reader);
        // BEGIN plus a stepped SELECT keeps a read transaction open, so the shared lock stays held
        // across the checks that follow.
        QVERIFY(reader->execute(QStringLiteral("BEGIN")));
        auto statement = reader->prepare(QStringLiteral("SELECT x FROM t"));
        QVERIFY(statement);
        // The step must report a row, the single 1 inserted above, before the lock is relied on.
        QVERIFY(statement->step().value());
        // Baseline: while the reader's lock stands, the outside write is refused.
        QVERIFY(!writeElsewhere());

        // The static file check opens and closes the same database file from this process. The
        // write after it must still be refused for the lock to have survived.
        const PermissionDetail verdict = PermissionsService::checkFullDiskAccessFallback(path);
        QCOMPARE(stateOf(verdict), QStringLiteral("granted"));
        QVERIFY2(!writeElsewhere(), "the file check dropped the reader's lock");

        // Resetting the statement ends it, so that COMMIT can end the transaction and release the
        // lock.
        statement->reset();
        QVERIFY(reader->execute(QStringLiteral("COMMIT")));
        QVERIFY(writeElsewhere()); // the refusal above was the lock, not something else
    }

    // --- Automation -------------------------------------------------------------------------

    void automationVerdict_data()
    {
        // The failure column is the text of the error the send returned.
        QTest::addColumn<QString>("failure"); // "-": the send went through
        // Picks between the two error kinds: processLaunch means osascript never ran,
        // appleScriptFailure means it ran and the script failed.
        QTest::addColumn<bool>("launchFailure");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("detail");

        QTest::newRow("send went through") << "-" << false << "granted" << "-";
        QTest::newRow("refused, as macOS says it")
            << "execution error: Not authorized to send Apple events to Messages. (-1743)" << false << "denied"
            << deniedAutomation;
        // The refusal phrase is expected to match whatever its letter case.
        QTest::newRow("not authorized in capitals") << "NOT AUTHORIZED" << false << "denied" << deniedAutomation;
        QTest::newRow("British spelling") << "Not authorised to send Apple events" << false << "denied"
                                          << deniedAutomation;
        // The numeric code alone, without the phrase, is expected to be read as a refusal too.
        QTest::newRow("only the number") << "execution error: (-1743)" << false << "denied" << deniedAutomation;
        // Any other script failure shows Messages was reached and answered, so Automation counts
        // as granted.
        QTest::newRow("script ran and failed otherwise")
            << "execution error: Can’t get buddy id \"+15555555555\". (-1728)" << false << "granted" << "-";
        // A timeout likewise shows the script was running against Messages, so it is granted, not
        // an error.
        QTest::newRow("script timed out") << "osascript did not finish within 130 seconds" << false << "granted"
                                          << "-";
        // Only a launch failure gives error, with its text kept as the detail.
        QTest::newRow("osascript cannot be started")
            << "/usr/bin/osascript: execution failed" << true << "error" << "/usr/bin/osascript: execution failed";
    }

    void automationVerdict()
    {
        QFETCH(QString, failure);
        QFETCH(bool, launchFailure);
        QFETCH(QString, state);
        QFETCH(QString, detail);

        // Left default-constructed for the "-" rows, where the test expects it to count as a send
        // that went through.
        Result<void, TolkaError> sent;
        if (failure != QLatin1String("-"))
            sent = fail(launchFailure ? TolkaError::processLaunch(failure) : TolkaError::appleScriptFailure(failure));
        const PermissionDetail verdict = PermissionsService::automationVerdict(sent);
        QCOMPARE(stateOf(verdict), state);
        QCOMPARE(verdict.detail, detailOf(detail));
    }

    // Through the real sender and the simulator playing Messages: the probe reaches Messages
    // with the probe recipient and nothing to send.
    void automationProbe_data()
    {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("detail");

        QTest::newRow("Messages accepts") << false << "granted" << "-";
        QTest::newRow("Messages refuses") << true << "denied" << deniedAutomation;
    }

    void automationProbe()
    {
        QFETCH(bool, refuse);
        QFETCH(QString, state);
        QFETCH(QString, detail);

        // The simulator records each call the sender makes to it; refuseAutomation makes it answer
        // as a refusal.
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        if (refuse)
            messages.refuseAutomation();
        // A default service is used: the single recorded call below shows that the probe reached
        // the simulator.
        PermissionsService service;
        const PermissionDetail verdict = await(service.checkAutomationAccess());
        QCOMPARE(stateOf(verdict), state);
        QCOMPARE(verdict.detail, detailOf(detail));

        const QList<QJsonObject> calls = messages.calls();
        // Exactly one call per probe: the probe sends once and does not retry after a refusal.
        QCOMPARE(calls.size(), 1);
        QStringList arguments;
        // The recorded arguments are read back in order as strings.
        for (const auto& value : calls.first().value(QLatin1String("arguments")).toArray())
            arguments.append(value.toString());
        // Recipient, no text, iMessage, no file, not a chat send.
        QCOMPARE(arguments, (QStringList{QStringLiteral("+15555555555"), QString(), QStringLiteral("imessage"),
                                         QString(), QStringLiteral("0"), QString(), QStringLiteral("0")}));
        // The simulator's own record of how it answered must match the refusal switch.
        QCOMPARE(calls.first().value(QLatin1String("outcome")).toString(),
                 refuse ? QStringLiteral("failed") : QStringLiteral("accepted"));
    }

    void automationProbeWithoutOsascript()
    {
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        // VELTO_OSASCRIPT points at a scratch path that never exists, so the sender cannot start
        // its program. The verdict must then be an error naming that path, as in the
        // launch-failure verdict row.
        const ScopedEnv osascript("VELTO_OSASCRIPT", QFile::encodeName(scratch(QStringLiteral("no-such-osascript"))));
        PermissionsService service;
        const PermissionDetail verdict = await(service.checkAutomationAccess());
        QCOMPARE(stateOf(verdict), QStringLiteral("error"));
        QVERIFY(verdict.detail && verdict.detail->contains(QLatin1String("no-such-osascript")));
    }

    // --- Contacts ---------------------------------------------------------------------------

    void contactsVerdict_data()
    {
        // status is the stored authorization. answerGranted and answerError are what the request
        // callback returns, and asks says whether the callback must be called.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("answerGranted");
        QTest::addColumn<QString>("answerError");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("detail");

        const int notDetermined = int(ContactAuthorizationStatus::notDetermined);
        // An authorized status decides without asking.
        QTest::newRow("authorized") << int(ContactAuthorizationStatus::authorized) << false << "-" << false
                                    << "granted" << "-";
        // Only notDetermined leads to asking, and then the answer decides.
        QTest::newRow("undecided, then granted") << notDetermined << true << "-" << true << "granted" << "-";
        QTest::newRow("undecided, then refused") << notDetermined << false << "-" << true << "denied"
                                                 << deniedContacts;
        // A request that reports an error gives an error verdict carrying that text, although
        // granted is false.
        QTest::newRow("undecided, request fails")
            << notDetermined << false << "The address book is busy." << true << "error" << "The address book is busy.";
        // Restricted is a denial with its own policy detail, and it does not ask.
        QTest::newRow("restricted is denied, not an error")
            << int(ContactAuthorizationStatus::restricted) << false << "-" << false << "denied"
            << "Contacts access restricted by system policy.";
        QTest::newRow("denied") << int(ContactAuthorizationStatus::denied) << false << "-" << false << "denied"
                                << deniedContacts;
    }

    void contactsVerdict()
    {
        QFETCH(int, status);
        QFETCH(bool, answerGranted);
        QFETCH(QString, answerError);
        QFETCH(bool, asks);
        QFETCH(QString, state);
        QFETCH(QString, detail);

        bool asked = false;
        // The callback is the verdict's only way to request access. The asked flag records whether
        // it was used.
        const PermissionDetail verdict =
            PermissionsService::contactsVerdict(ContactAuthorizationStatus(status), [&] {
                asked = true;
                // answerError "-" means the answer carries no error.
                return ContactStore::AccessAnswer{answerGranted, detailOf(answerError)};
            });
        QCOMPARE(asked, asks);
        QCOMPARE(stateOf(verdict), state);
        QCOMPARE(verdict.detail, detailOf(detail));
    }

    void contactsProbe_data()
    {
        // "readable" holds one card, "absent" creates nothing, and "closed" is the same folder
        // with every permission removed.
        QTest::addColumn<QString>("folder"); // "readable", "absent", "closed"
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("detail");

        QTest::newRow("readable folder") << "readable" << "granted" << "-";
        // A missing folder is read as an empty address book, not as a denial.
        QTest::newRow("no folder: an empty address book") << "absent" << "granted" << "-";
        QTest::newRow("folder closed to everyone") << "closed" << "denied" << deniedContacts;
    }

    void contactsProbe()
    {
        QFETCH(QString, folder);
        QFETCH(QString, state);
        QFETCH(QString, detail);

        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("contacts"));
        // Writing the card also creates the folder, for both the readable and the closed rows.
        if (folder != QLatin1String("absent"))
            QVERIFY(writeFile(QDir(path).filePath(QStringLiteral("a.vcf")),
                              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n"));
        if (folder == QLatin1String("closed"))
            QVERIFY(QFile::setPermissions(path, QFile::Permissions()));

        PermissionsService::Options options;
        options.contactsDirectory = path;
        PermissionsService service(options);
        const PermissionDetail verdict = await(service.checkContactsAccess());
        // Permissions are restored before the comparisons, because a failed QCOMPARE returns at
        // once. A mode-000 folder could then keep QTemporaryDir from deleting its contents.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(stateOf(verdict), state);
        QCOMPARE(verdict.detail, detailOf(detail));
    }

    // --- Snapshot and its cache -------------------------------------------------------------

    void snapshotIsCachedForItsLifetime()
    {
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        PermissionsService::Options options;
        // A 2 s lifetime keeps the expiry wait below short.
        options.cacheTTL = std::chrono::seconds(2);
        PermissionsService service(options);

        // false lets a cached snapshot be used. Nothing is cached yet, so all three probes run.
        const PermissionSnapshot first = await(service.getSnapshot(false));
        // The simulated home's database, the absent address book, Messages accepting.
        QCOMPARE(stateOf(first.fullDisk), QStringLiteral("granted"));
        QCOMPARE(stateOf(first.contacts), QStringLiteral("granted"));
        QCOMPARE(stateOf(first.automation), QStringLiteral("granted"));
        // The test expects the automation check to be stamped no later than the full-disk check.
        QVERIFY(first.automation.lastCheckedAt <= first.fullDisk.lastCheckedAt);
        // Each snapshot's automation probe is one simulator call, so the call count tracks how
        // often probes actually ran.
        QCOMPARE(messages.calls().size(), 1);

        const PermissionSnapshot cached = await(service.getSnapshot(false));
        QCOMPARE(cached, first); // check times included
        QCOMPARE(messages.calls().size(), 1);

        // true forces fresh probes although the cached snapshot is still within its lifetime.
        const PermissionSnapshot forced = await(service.getSnapshot(true));
        QCOMPARE(messages.calls().size(), 2);
        QVERIFY(forced.automation.lastCheckedAt >= first.automation.lastCheckedAt);

        // What a probe finds is cached whatever it is.
        messages.refuseAutomation();
        // The forced refresh stores the refusal. The unforced read that follows returns it from
        // the cache, so the count only reaches 3.
        const PermissionSnapshot refused = await(service.getSnapshot(true));
        QCOMPARE(stateOf(refused.automation), QStringLiteral("denied"));
        QCOMPARE(await(service.getSnapshot(false)), refused);
        QCOMPARE(messages.calls().size(), 3);

        // 2100 ms passes the 2 s lifetime, so the next unforced read probes again (call 4) and
        // still sees the refusal.
        QTest::qWait(2100);
        const PermissionSnapshot expired = await(service.getSnapshot(false));
        QCOMPARE(messages.calls().size(), 4);
        QCOMPARE(stateOf(expired.automation), QStringLiteral("denied"));
    }

    // A screen may close while a snapshot is being taken.
    void serviceGoneDuringSnapshot()
    {
        SimulatedMessages messages;
        QVERIFY2(messages.isReady(), qPrintable(messages.error()));
        // Allocated on the heap so it can be deleted while its snapshot is still pending.
        auto* service = new PermissionsService();
        auto snapshotting = service->getSnapshot(true);
        delete service;
        // The pending snapshot must still complete. The test expects automation granted and full
        // disk left unknown.
        const PermissionSnapshot snapshot = await(std::move(snapshotting));
        QCOMPARE(stateOf(snapshot.automation), QStringLiteral("granted"));
        QCOMPARE(stateOf(snapshot.fullDisk), QStringLiteral("unknown"));
    }

    void cacheFileLoads_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("loads");
        // Three space-separated values each, in the order fullDisk, contacts, automation.
        QTest::addColumn<QString>("statesText");  // fullDisk, contacts, automation
        QTest::addColumn<QString>("detailsText"); // "-" for none

        // An unrecognised state text loads as unknown. Missing automation keys mean unknown with
        // no detail.
        QTest::newRow("unknown texts and no automation keys")
            << QByteArray(R"({"fullDiskState":"granted","contactsState":"sometimes"})") << true
            << "granted unknown unknown" << "- - -";
        QTest::newRow("every key")
            << QByteArray(R"({"fullDiskState":"denied","fullDiskDetail":"a","contactsState":"error",)"
                          R"("contactsDetail":"b","automationState":"granted","automationDetail":"c"})")
            << true << "denied error granted" << "a b c";
        // A JSON null in an optional member is treated as if the member were absent.
        QTest::newRow("null optional members count as missing")
            << QByteArray(R"({"fullDiskState":"error","contactsState":"denied","automationState":null})") << true
            << "error denied unknown" << "- - -";
        QTest::newRow("unknown members are ignored")
            << QByteArray(R"({"fullDiskState":"granted","contactsState":"granted","extra":1})") << true
            << "granted granted unknown" << "- - -";
        // contactsState is required; without it nothing loads.
        QTest::newRow("no contactsState") << QByteArray(R"({"fullDiskState":"granted"})") << false
                                          << "" << "";
        // A member of the wrong type rejects the whole file rather than being skipped.
        QTest::newRow("state not a text") << QByteArray(R"({"fullDiskState":1,"contactsState":"granted"})") << false
                                          << "" << "";
        QTest::newRow("detail not a text")
            << QByteArray(R"({"fullDiskState":"granted","contactsState":"granted","automationDetail":[]})") << false
            << "" << "";
        // Valid JSON that is not an object is rejected like broken JSON.
        QTest::newRow("not an object") << QByteArray("[]") << false << "" << "";
        QTest::newRow("not JSON") << QByteArray("{\"fullDiskState\":") << false << "" << "";
    }

    void cacheFileLoads()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, loads);
        QFETCH(QString, statesText);
        QFETCH(QString, detailsText);
        const QStringList states = statesText.split(QLatin1Char(' '));
        const QStringList details = detailsText.split(QLatin1Char(' '));

        // The result is empty exactly when the row says the file does not load.
        const auto codable = CodablePermissionSnapshot::fromJson(json);
        QCOMPARE(codable.has_value(), loads);
        if (!loads)
            return;
        const QDateTime loadedAt = QDateTime::currentDateTimeUtc();
        // The file holds no check times, so toSnapshot stamps every detail with the time it is
        // given.
        const PermissionSnapshot snapshot = codable->toSnapshot(loadedAt);
        const QList<PermissionDetail> all{snapshot.fullDisk, snapshot.contacts, snapshot.automation};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(stateOf(all[i]), states[i]);
            QCOMPARE(all[i].detail, detailOf(details[i]));
            QCOMPARE(all[i].lastCheckedAt, loadedAt);
        }
    }

    void persistCache()
    {
        // The folder is created first; the next test shows persistCache does not create it.
        const QString path = scratch(QStringLiteral("config/permission-cache.json"));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        PermissionsService::Options options;
        options.cacheFile = path;
        // const: persistCache is callable on a const service.
        const PermissionsService service(options);

        // Without details only the three states are written.
        PermissionSnapshot snapshot = PermissionSnapshot::empty();
        snapshot.fullDisk.state = PermissionState::granted;
        snapshot.contacts.state = PermissionState::denied;
        service.persistCache(snapshot);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        // Exactly three keys come out. Detail keys are left out when there is no detail, and
        // automation, untouched in the empty snapshot, is written as unknown.
        QCOMPARE(written, (QJsonObject{{QStringLiteral("fullDiskState"), QStringLiteral("granted")},
                                       {QStringLiteral("contactsState"), QStringLiteral("denied")},
                                       {QStringLiteral("automationState"), QStringLiteral("unknown")}}));

        // Details go in and come back; the check times are the time of loading.
        snapshot.fullDisk = {PermissionState::error, QStringLiteral("Messages database not found."), {}};
        // Rewrites over the first file at the same path; the entry-list check below sees only that
        // one file.
        snapshot.automation = {PermissionState::denied, deniedAutomation, {}};
        service.persistCache(snapshot);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto reread = CodablePermissionSnapshot::fromJson(file.readAll());
        QVERIFY(reread);
        const QDateTime loadedAt = QDateTime::currentDateTimeUtc();
        PermissionSnapshot expected = snapshot;
        // Chained assignment gives all three details the loading time, which toSnapshot is
        // expected to stamp.
        expected.fullDisk.lastCheckedAt = expected.contacts.lastCheckedAt = expected.automation.lastCheckedAt = loadedAt;
        QCOMPARE(reread->toSnapshot(loadedAt), expected);
        // Replaced whole: no temporary files left beside it.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList{QStringLiteral("permission-cache.json")});
    }

    void persistCacheWithoutConfigurationDirectory()
    {
        PermissionsService::Options options;
        options.cacheFile = scratch(QStringLiteral("never-created/permission-cache.json"));
        const PermissionsService service(options);
        // ignoreMessage both expects the critical log and silences it. The test fails if the
        // message is never emitted.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Failed to persist permission cache: .+")));
        service.persistCache(PermissionSnapshot::empty());
        // The failed write leaves the missing folder uncreated.
        QVERIFY(!QFileInfo::exists(QFileInfo(options.cacheFile).absolutePath()));
    }

    // --- Settings pages ---------------------------------------------------------------------

    void settingsAddresses_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("address"); // "-": none
        QTest::addColumn<QString>("section");

        QTest::newRow("fullDisk") << "fullDisk"
                                  << "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"
                                  << "full-disk-access";
        QTest::newRow("contacts") << "contacts"
                                  << "x-apple.systempreferences:com.apple.preference.security?Privacy_Contacts"
                                  << "contacts";
        QTest::newRow("automation") << "automation"
                                    << "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"
                                    << "automation";
        // Targets are matched with exact letter case; an unknown target gets neither a settings
        // address nor a help address.
        QTest::newRow("letter case differs") << "FullDisk" << "-" << "-";
        QTest::newRow("empty") << "" << "-" << "-";
    }

    void settingsAddresses()
    {
        QFETCH(QString, target);
        QFETCH(QString, address);
        QFETCH(QString, section);

        // The two lookups are separate; each row checks that they know the same targets.
        const auto settings = PermissionsService::systemSettingsUrl(target);
        const auto help = PermissionsService::helpUrl(target);
        QCOMPARE(settings.has_value(), address != QLatin1String("-"));
        QCOMPARE(help.has_value(), section != QLatin1String("-"));
        if (!settings)
            return;
        // FullyEncoded makes the address compare character for character with the row.
        QCOMPARE(settings->toString(QUrl::FullyEncoded), address);
        QCOMPARE(help->fragment(), section);
        // The section the address points to is in the README.
        QFile readme(help->toLocalFile());
        QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(help->toLocalFile()));
        const QString text = QString::fromUtf8(readme.readAll());
        // Maps each fragment back to the heading text it is expected to come from.
        const QString heading = section == QLatin1String("full-disk-access") ? QStringLiteral("### Full Disk Access")
                                : section == QLatin1String("contacts")       ? QStringLiteral("### Contacts")
                                                                             : QStringLiteral("### Automation");
        // The heading must stand on a line of its own, and a Permissions section must exist.
        QVERIFY2(text.contains(QLatin1String("\n## Permissions\n")) && text.contains(QLatin1Char('\n') + heading + QLatin1Char('\n')),
                 qPrintable(heading));
    }

    void openSystemPreferences_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("desktop");
        // "exit N" ends the fake opener with code N, "hang" keeps it running past the time limit,
        // and "absent" writes no opener at all.
        QTest::addColumn<QString>("opener"); // "exit N", "hang" or "absent"
        QTest::addColumn<int>("failure");    // -1: shown

        const int noDesktop = int(SettingsOpenError::Kind::noDesktop);
        QTest::newRow("shown") << "automation" << true << "exit 0" << -1;
        // An opener still running when the 500 ms limit passes counts as shown, not failed.
        QTest::newRow("opener still running counts as shown") << "fullDisk" << true << "hang" << -1;
        QTest::newRow("opener fails") << "contacts" << true << "exit 3" << int(SettingsOpenError::Kind::openerFailed);
        QTest::newRow("no opener") << "fullDisk" << true << "absent" << int(SettingsOpenError::Kind::launchFailed);
        // With neither DISPLAY nor WAYLAND_DISPLAY set, the opener is never run.
        QTest::newRow("no desktop") << "fullDisk" << false << "exit 0" << noDesktop;
        // "Automation" differs from the known target only in case, so it is rejected as unknown.
        QTest::newRow("unknown target") << "Automation" << true << "exit 0"
                                        << int(SettingsOpenError::Kind::unknownTarget);
    }

    void openSystemPreferences()
    {
        QFETCH(QString, target);
        QFETCH(bool, desktop);
        QFETCH(QString, opener);
        QFETCH(int, failure);

        QTemporaryDir bin;
        // The fake opener writes its first argument to this file, so the test can see whether it
        // ran and what it was given.
        const QString record = QDir(bin.path()).filePath(QStringLiteral("opened"));
        if (opener != QLatin1String("absent")) {
            // printf '%s' adds no newline, so the record compares exactly with the address. The
            // record path is wrapped in single quotes for the shell.
            QByteArray body = "printf '%s' \"$1\" > '" + QFile::encodeName(record) + "'\n";
            // "hang" replaces the shell with a 3 s sleep that outlives the limit; other rows end
            // the script with their "exit N" line.
            body += opener == QLatin1String("hang") ? QByteArray("exec /bin/sleep 3") : opener.toUtf8();
            QVERIFY(!writeScript(QDir(bin.path()).filePath(QStringLiteral("xdg-open")), body).isEmpty());
        }
        // Only the test's own opener can be found.
        const ScopedEnv path("PATH", QFile::encodeName(bin.path()));
        // The null array unsets DISPLAY in the no-desktop row. WAYLAND_DISPLAY is always unset, so
        // DISPLAY alone decides.
        const ScopedEnv display("DISPLAY", desktop ? QByteArray(":99") : QByteArray());
        const ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());

        // Every failure except unknownTarget is expected to log a critical message; an unknown
        // target is expected to log nothing.
        if (failure >= 0 && failure != int(SettingsOpenError::Kind::unknownTarget))
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^(Could not open|No desktop session to show) ")));
        const auto opened = await(PermissionsService::openSystemPreferences(target, std::chrono::milliseconds(500)));
        // Encodes the outcome as -1 for shown or as the error kind, matching the failure column.
        QCOMPARE(opened ? -1 : int(opened.error().kind()), failure);
        if (!opened)
            QVERIFY(!opened.error().description().isEmpty());

        // What the opener was given: the README's section for the target.
        const auto help = PermissionsService::helpUrl(target);
        // The opener runs only with a desktop, a known target and a script present.
        const bool ran = desktop && help && opener != QLatin1String("absent");
        // The hanging opener may not have written its record by the time the call returns, so the
        // test waits for the file first.
        if (opener == QLatin1String("hang"))
            QTRY_VERIFY(QFileInfo::exists(record));
        QCOMPARE(QFileInfo::exists(record), ran);
        if (ran) {
            QFile recorded(record);
            QVERIFY(recorded.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(recorded.readAll()), help->toString(QUrl::FullyEncoded));
        }
        // Without a desktop, the description must point to a README section so the page can still
        // be found.
        if (failure == int(SettingsOpenError::Kind::noDesktop))
            QVERIFY(opened.error().description().contains(QLatin1String("README.md#")));

        // An opener left running is let go of when it ends: wait for that, so that it does not
        // outlive the test (and its process object is freed, not left behind at exit).
        QTRY_COMPARE_WITH_TIMEOUT(runningChildren(), 0, 10000);
        // A brief pause after the children list empties, letting the event loop handle the
        // opener's end before the next row.
        QTest::qWait(50);
    }
};

// Runs the case under a QCoreApplication without a GUI; the event loop is still there for await,
// qWait and the QTRY macros.
QTEST_GUILESS_MAIN(TestPermissions)
#include "tst_permissions.moc"
