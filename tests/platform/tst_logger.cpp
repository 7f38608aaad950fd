// The system-log handle: one category per component name for the whole process, and debug text
// that is built only when that category's debug level is on.
#include "platform/logger.h"

#include <QLoggingCategory>
#include <QTest>

#include <memory>

using namespace velto;

namespace {

struct Captured {
    QtMsgType type;
    QString category;
    QString text;
};
QList<Captured> captured;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    captured.append({type, QString::fromLatin1(context.category), text});
}

} // namespace

class TestLogger : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        captured.clear();
        qInstallMessageHandler(capture);
    }
    void cleanup()
    {
        qInstallMessageHandler(nullptr);
        QLoggingCategory::setFilterRules(QString());
    }

    // Every Logger of a name is the same category, so one rule reaches all of them.
    void oneCategoryPerName()
    {
        const Logger first("LoggerTest");
        const auto second = std::make_unique<Logger>("LoggerTest");
        const Logger other("LoggerTestOther");
        QCOMPARE(&first.category(), &second->category());
        QVERIFY(&first.category() != &other.category());
        QCOMPARE(QLatin1String(first.category().categoryName()), QLatin1String("com.velto.relay.LoggerTest"));

        QLoggingCategory::setFilterRules(QStringLiteral("com.velto.relay.LoggerTest.info=false"));
        QVERIFY(!second->category().isInfoEnabled());
        QVERIFY(other.category().isInfoEnabled());
        // A category outlives the Loggers that named it: a later one sees the same rules.
        const Logger later("LoggerTest");
        QCOMPARE(&later.category(), &first.category());
    }

    void debugTextOnlyWhenOn_data()
    {
        QTest::addColumn<bool>("on");
        QTest::newRow("debug on") << true;
        QTest::newRow("debug off") << false;
    }
    void debugTextOnlyWhenOn()
    {
        QFETCH(bool, on);
        QLoggingCategory::setFilterRules(QStringLiteral("com.velto.relay.LoggerDebug.debug=%1").arg(on ? u"true" : u"false"));
        const Logger log("LoggerDebug");
        int built = 0;
        log.debug([&] {
            ++built;
            return QStringLiteral("Saved last processed ROWID: %1").arg(42);
        });
        QCOMPARE(log.debugEnabled(), on);
        QCOMPARE(built, on ? 1 : 0);
        QCOMPARE(captured.size(), on ? 1 : 0);
        if (on) {
            QCOMPARE(captured.first().type, QtDebugMsg);
            QCOMPARE(captured.first().category, QStringLiteral("com.velto.relay.LoggerDebug"));
            QCOMPARE(captured.first().text, QStringLiteral("Saved last processed ROWID: 42"));
        }
    }

    // The levels keep their mapping and their texts.
    void levels()
    {
        const Logger log("LoggerLevels");
        log.info(QStringLiteral("an info"));
        log.error(QStringLiteral("an error"));
        log.debug(QStringLiteral("a debug"));
        QCOMPARE(captured.size(), 3);
        QCOMPARE(captured.at(0).type, QtInfoMsg);
        QCOMPARE(captured.at(0).text, QStringLiteral("an info"));
        QCOMPARE(captured.at(1).type, QtCriticalMsg);
        QCOMPARE(captured.at(1).text, QStringLiteral("an error"));
        QCOMPARE(captured.at(2).type, QtDebugMsg);
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
