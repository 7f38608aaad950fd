// The reference server's command line: what it sets, and the texts an operator reads for a
// command line it refuses.
#include "serveroptions.h"

#include <QTest>

using namespace velto::relayserver;
using namespace std::chrono_literals;

// ServerOptions::parse yields either options or an error; error() gives a code and the text an
// operator reads.
class TestServerOptions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void intervalsAndLifetime()
    {
        // A heartbeat interval of 0 is accepted, while the negative ping interval in the refusals
        // rows is not.
        const auto options = ServerOptions::parse({QStringLiteral("--ping-interval-ms"), QStringLiteral("250"),
                                                   QStringLiteral("--heartbeat-interval-ms"), QStringLiteral("0"),
                                                   QStringLiteral("--token-ttl-seconds"), QStringLiteral("90")});
        QVERIFY2(options, options ? "" : qPrintable(options.error().description()));
        QCOMPARE(options->pingInterval, 250ms);
        QCOMPARE(options->heartbeatInterval, 0ms);
        QCOMPARE(options->tokenTtl, 90s);
        // With no arguments the ping interval defaults to 30 s.
        QCOMPARE(ServerOptions::parse({})->pingInterval, 30s);
    }

    // The help row's text is the usage alone; missing-value and unknown-option texts put usage
    // after their own first line, and a bad value is reported without usage.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        const QString usage = ServerOptions::usage();
        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << int(ServerError::Code::usage) << usage;
        // --port is last, so it has no value and is refused as missing one.
        QTest::newRow("no value") << QStringList{QStringLiteral("--port")} << int(ServerError::Code::missingValue)
                                  << QStringLiteral("--port needs a value or is unknown\n") + usage;
        QTest::newRow("bad value") << QStringList{QStringLiteral("--ping-interval-ms"), QStringLiteral("-5")}
                                   << int(ServerError::Code::badValue) << QStringLiteral("bad value for --ping-interval-ms: -5");
        QTest::newRow("unknown") << QStringList{QStringLiteral("--colour"), QStringLiteral("blue")}
                                 << int(ServerError::Code::unknownOption) << QStringLiteral("unknown option --colour\n") + usage;
    }
    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, text);
        const auto options = ServerOptions::parse(arguments);
        QVERIFY(!options);
        // Codes are compared as int because the data column holds int.
        QCOMPARE(int(options.error().code()), code);
        QCOMPARE(options.error().description(), text);
    }
};

QTEST_GUILESS_MAIN(TestServerOptions)
#include "tst_serveroptions.moc"
