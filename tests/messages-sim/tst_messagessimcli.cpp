// The velto-messages-sim program as the integration tests and the demo run it.

#include "readonlydb.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

using velto::test::ReadOnlyDb;

namespace {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;

    // The single JSON line a command prints.
    QJsonObject json() const
    {
        const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.size() == 1 ? QJsonDocument::fromJson(lines.first().toUtf8()).object() : QJsonObject();
    }
};

Run simulator(const QStringList &arguments, const QString &veltoHome = QString())
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (veltoHome.isEmpty())
        environment.remove(QStringLiteral("VELTO_HOME"));
    else
        environment.insert(QStringLiteral("VELTO_HOME"), veltoHome);
    process.setProcessEnvironment(environment);
    process.start(velto::test::binDir() + QStringLiteral("/velto-messages-sim"), arguments);
    Run run;
    if (!process.waitForFinished(60000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

class TestMessagesSimCli : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void commandsPrintOneJsonLine()
    {
        const QString home = m_home.path() + QStringLiteral("/flow");
        const QString homeArg = QStringLiteral("--home=") + home;
        Run run = simulator({QStringLiteral("init"), homeArg});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.json().value(QStringLiteral("schema")).toString(), QStringLiteral("macos15"));

        run = simulator({QStringLiteral("fill"), homeArg, QStringLiteral("--messages=300"), QStringLiteral("--chats=5"),
                         QStringLiteral("--handles=8"), QStringLiteral("--seed=3")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.json().value(QStringLiteral("messages")).toInt(), 300);
        QCOMPARE(run.json().value(QStringLiteral("chats")).toInt(), 5);

        run = simulator({QStringLiteral("add-incoming"), homeArg, QStringLiteral("--from=+12025550199"),
                         QStringLiteral("--text=Hello from the CLI")});
        QCOMPARE(run.exitCode, 0);
        const QJsonObject incoming = run.json();
        QCOMPARE(incoming.value(QStringLiteral("rowid")).toInteger(), 301);
        const QString guid = incoming.value(QStringLiteral("guid")).toString();
        QVERIFY(QUuid::fromString(guid).isNull() == false);

        run = simulator({QStringLiteral("add-tapback"), homeArg, QStringLiteral("--target=") + guid,
                         QStringLiteral("--type=2006"), QStringLiteral("--emoji=🔥"),
                         QStringLiteral("--from=+12025550199")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.json().value(QStringLiteral("rowid")).toInteger(), 302);

        run = simulator({QStringLiteral("add-outgoing"), homeArg,
                         QStringLiteral("--chat=") + incoming.value(QStringLiteral("chatGuid")).toString(),
                         QStringLiteral("--text=Back at you")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.json().value(QStringLiteral("chatId")), incoming.value(QStringLiteral("chatId")));

        // The home comes from VELTO_HOME when --home is not given.
        run = simulator({QStringLiteral("stream"), QStringLiteral("--rate=20"), QStringLiteral("--duration=0.25")}, home);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.json().value(QStringLiteral("rows")).toInt(), 5);
        QCOMPARE(run.json().value(QStringLiteral("lastRowid")).toInteger(), 308);

        ReadOnlyDb db(home + QStringLiteral("/Library/Messages/chat.db"));
        QCOMPARE(db.value(QStringLiteral("SELECT MAX(ROWID) FROM message")).toLongLong(), 308);
        QCOMPARE(db.value(QStringLiteral("SELECT associated_message_emoji FROM message WHERE ROWID = 302")).toString(),
                 QStringLiteral("🔥"));
        QCOMPARE(db.value(QStringLiteral("SELECT is_from_me FROM message WHERE ROWID = 303")).toInt(), 1);
    }

    // What Messages writes onto an existing row: an edit (new body, date, history), an unsend
    // (body gone), delivered and read receipts; and a row whose links and file come later.
    void changesToExistingRows()
    {
        const QString home = m_home.path() + QStringLiteral("/changes");
        const QString homeArg = QStringLiteral("--home=") + home;
        QCOMPARE(simulator({QStringLiteral("init"), homeArg}).exitCode, 0);
        Run run = simulator({QStringLiteral("add-incoming"), homeArg, QStringLiteral("--from=+12025550199"),
                             QStringLiteral("--text=first words")});
        QCOMPARE(run.exitCode, 0);
        const QString incoming = run.json().value(QStringLiteral("guid")).toString();
        run = simulator({QStringLiteral("add-outgoing"), homeArg, QStringLiteral("--to=+12025550199"),
                         QStringLiteral("--text=mine")});
        QCOMPARE(run.exitCode, 0);
        const QString outgoing = run.json().value(QStringLiteral("guid")).toString();

        run = simulator({QStringLiteral("edit"), homeArg, QStringLiteral("--guid=p:0/") + incoming,
                         QStringLiteral("--text=better words 🙂")});
        QCOMPARE(run.exitCode, 0);
        const qint64 edited = run.json().value(QStringLiteral("date")).toInteger();
        QVERIFY(edited > 0);
        QCOMPARE(simulator({QStringLiteral("unsend"), homeArg, QStringLiteral("--guid=") + outgoing}).exitCode, 0);
        QCOMPARE(simulator({QStringLiteral("mark-read"), homeArg, QStringLiteral("--guid=") + incoming}).exitCode, 0);

        ReadOnlyDb db(home + QStringLiteral("/Library/Messages/chat.db"));
        const QList<QVariantList> rows = db.rows(
            QStringLiteral("SELECT date_edited, date_retracted, attributedBody IS NULL, length(message_summary_info) > 0, "
                           "is_read, date_read > 0, is_delivered FROM message ORDER BY ROWID"));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).at(0).toLongLong(), edited);
        QCOMPARE(rows.at(0).at(1).toLongLong(), 0);
        QCOMPARE(rows.at(0).at(3).toLongLong(), 1);
        QCOMPARE(rows.at(0).at(4).toLongLong(), 1);
        QCOMPARE(rows.at(0).at(5).toLongLong(), 1);
        QVERIFY(rows.at(1).at(1).toLongLong() > 0);
        QCOMPARE(rows.at(1).at(2).toLongLong(), 1);
        QCOMPARE(rows.at(1).at(3).toLongLong(), 1);

        // A row written alone, its links 300 ms later and its file 600 ms later.
        const QString file = home + QStringLiteral("/note.txt");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("late");
        }
        run = simulator({QStringLiteral("add-incoming"), homeArg, QStringLiteral("--from=+12025550199"),
                         QStringLiteral("--attachment=") + file, QStringLiteral("--links-after-ms=300"),
                         QStringLiteral("--file-after-ms=600")});
        QCOMPARE(run.exitCode, 0);
        const qint64 rowid = run.json().value(QStringLiteral("rowid")).toInteger();
        QCOMPARE(db.value(QStringLiteral("SELECT COUNT(*) FROM chat_message_join WHERE message_id = ?"), {rowid}).toLongLong(), 1);
        QCOMPARE(db.value(QStringLiteral("SELECT a.transfer_state FROM attachment a JOIN message_attachment_join j "
                                         "ON j.attachment_id = a.ROWID WHERE j.message_id = ?"), {rowid}).toLongLong(), 5);
        QVERIFY(QFile::exists(home + QLatin1Char('/') + run.json().value(QStringLiteral("attachmentFilename")).toString().mid(2)));

        run = simulator({QStringLiteral("mark-delivered"), homeArg, QStringLiteral("--guid=NO-SUCH-GUID")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("NO-SUCH-GUID")), qPrintable(run.err));
        // The older layout has no column for edits.
        const QString legacy = QStringLiteral("--home=") + m_home.path() + QStringLiteral("/legacy-changes");
        QCOMPARE(simulator({QStringLiteral("init"), legacy, QStringLiteral("--schema=legacy")}).exitCode, 0);
        run = simulator({QStringLiteral("add-incoming"), legacy, QStringLiteral("--from=+12025550199"), QStringLiteral("--text=x")});
        QCOMPARE(run.exitCode, 0);
        run = simulator({QStringLiteral("edit"), legacy, QStringLiteral("--guid=") + run.json().value(QStringLiteral("guid")).toString(),
                         QStringLiteral("--text=y")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("date_edited")), qPrintable(run.err));
    }

    void errorsExitNonZero_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString missingHome = QStringLiteral("--home=/nonexistent/velto-sim-test");
        QTest::newRow("no command") << QStringList() << 2 << QString();
        QTest::newRow("unknown command") << QStringList{QStringLiteral("bogus")} << 2 << QStringLiteral("unknown command");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("init"), QStringLiteral("--bogus")} << 2
                                        << QStringLiteral("bogus");
        QTest::newRow("unknown schema") << QStringList{QStringLiteral("init"), QStringLiteral("--schema=old")} << 2
                                        << QStringLiteral("unknown schema");
        QTest::newRow("unknown preset") << QStringList{QStringLiteral("fill"), QStringLiteral("--preset=huge")} << 2
                                        << QStringLiteral("unknown preset");
        QTest::newRow("count not a number") << QStringList{QStringLiteral("fill"), QStringLiteral("--messages=lots")} << 2
                                            << QStringLiteral("--messages");
        QTest::newRow("tapback type not a number")
            << QStringList{QStringLiteral("add-tapback"), QStringLiteral("--target=X"), QStringLiteral("--type=like")} << 2
            << QStringLiteral("--type");
        QTest::newRow("edit without text") << QStringList{QStringLiteral("edit"), QStringLiteral("--guid=X")} << 2
                                           << QStringLiteral("--text");
        QTest::newRow("no home anywhere") << QStringList{QStringLiteral("init")} << 2 << QStringLiteral("VELTO_HOME");
        QTest::newRow("no database")
            << QStringList{QStringLiteral("add-incoming"), missingHome, QStringLiteral("--from=a@example.com"),
                           QStringLiteral("--text=x")}
            << 1 << QStringLiteral("No Messages database");
    }

    void errorsExitNonZero()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const bool noHome = QByteArray(QTest::currentDataTag()) == "no home anywhere";
        const Run run = simulator(arguments, noHome ? QString() : m_home.path() + QStringLiteral("/errors"));
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    }

    // As osascript, the stand-in compiles nothing but the relay's send script (whose runs the
    // sender's tests drive): any other script is refused before it could touch the database.
    void standInRefusesOtherScripts()
    {
        QProcess process;
        process.start(velto::test::binDir() + QStringLiteral("/velto-messages-sim"),
                      {QStringLiteral("osascript"), QStringLiteral("-l"), QStringLiteral("AppleScript"), QStringLiteral("-"),
                       QStringLiteral("+12025550100"), QStringLiteral("hi"), QStringLiteral("imessage"), QString(),
                       QStringLiteral("0"), QString(), QStringLiteral("0")});
        QVERIFY(process.waitForStarted());
        process.write("on run argv\n    tell application \"Messages\" to quit\nend run");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(process.readAllStandardError().contains("(-2740)"), "not refused as a differing script");
    }

    void usageSetsEveryNameApartFromItsSummary()
    {
        const Run run = simulator({QStringLiteral("--help")});
        const QStringList lines = run.out.split(QLatin1Char('\n'));
        // Every command line is the name, at least two spaces, then its summary.
        const QRegularExpression commandLine(QStringLiteral("^  ([a-z-]+)(\\s*)(\\S.*)$"));
        int commands = 0;
        bool markDelivered = false;
        for (const QString &line : lines) {
            const QRegularExpressionMatch match = commandLine.match(line);
            if (!match.hasMatch())
                continue;
            ++commands;
            QVERIFY2(match.capturedLength(2) >= 2, qPrintable(line));
            markDelivered = markDelivered || match.captured(1) == QLatin1String("mark-delivered");
        }
        QVERIFY2(commands >= 10, qPrintable(run.out));
        QVERIFY2(markDelivered, qPrintable(run.out));
    }

private:
    velto::test::TemporaryHome m_home;
};

QTEST_GUILESS_MAIN(TestMessagesSimCli)
#include "tst_messagessimcli.moc"
