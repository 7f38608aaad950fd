/*
 * Exercises the Configuration helpers and RelayCredentials storage with Qt Test, inside a
 * temporary home that the m_home member provides for the whole run. Data-driven pairs (a _data
 * slot feeding the slot of the same name) check URL derivation, the API server fallback, the
 * auto-start environment switch and strict credential decoding. The last two slots touch disk:
 * credentialsFile expects an empty store, then saves, inspects and reloads the auth file.
 * pathsFollowHome deletes the first config directory. Qt Test runs slots in declaration order,
 * which keeps credentialsFile ahead of that deletion.
 */
#include "common/configuration.h"
#include "common/relaycredentials.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <sys/stat.h>

using namespace velto;

// m_home is built with the test object, so configDir already points into the temporary home before
// any slot runs.
class TestConfiguration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // If initTestCase fails, Qt Test runs no other slot, so nothing writes through an unusable
        // home.
        QVERIFY(m_home.isValid());
        QCOMPARE(Configuration::configDir(), m_home.path() + QStringLiteral("/.imessage-relay"));
    }

    void httpBase_data()
    {
        QTest::addColumn<QString>("ws");
        QTest::addColumn<QString>("http");
        QTest::newRow("wss with /relay") << "wss://api.example.com/relay" << "https://api.example.com";
        QTest::newRow("ws with port") << "ws://127.0.0.1:8080/relay" << "http://127.0.0.1:8080";
        QTest::newRow("no /relay keeps path") << "wss://api.example.com/socket" << "https://api.example.com/socket";
        QTest::newRow("host starting with relay kept") << "wss://relayhost.example.com/relay" << "https://relayhost.example.com";
        QTest::newRow("every /relay removed") << "ws://h/relay/x/relay" << "http://h/x";
    }
    void httpBase()
    {
        QFETCH(QString, ws);
        QFETCH(QString, http);
        QCOMPARE(Configuration::httpBaseUrl(ws), http);
    }

    void dashboard_data()
    {
        QTest::addColumn<QString>("ws");
        QTest::addColumn<QString>("dashboard");
        QTest::newRow("api. dropped") << "wss://api.velto.example/relay" << "https://velto.example";
        QTest::newRow("other host kept") << "wss://app.velto.example/relay" << "https://app.velto.example";
        QTest::newRow("port kept") << "ws://api.local:9000/relay" << "http://local:9000";
        // With no parsable host, the expected value is the first step's output. That output is
        // unchanged here because the input has no scheme and no "/relay" segment.
        QTest::newRow("no host: step one result") << "relay-not-a-url" << "relay-not-a-url";
    }
    void dashboard()
    {
        QFETCH(QString, ws);
        QFETCH(QString, dashboard);
        QCOMPARE(Configuration::dashboardUrlFor(ws), dashboard);
    }

    void apiServerUrl_data()
    {
        // The setting arrives as a QVariant, and only a non-empty string overrides the default.
        // Absent, empty and the integer 42 all fall back.
        QTest::addColumn<QVariant>("info");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absent") << QVariant() << Configuration::defaultApiServerUrl();
        QTest::newRow("empty") << QVariant(QString()) << Configuration::defaultApiServerUrl();
        QTest::newRow("not a string") << QVariant(42) << Configuration::defaultApiServerUrl();
        QTest::newRow("set") << QVariant(QStringLiteral("ws://h:1/relay")) << QStringLiteral("ws://h:1/relay");
    }
    void apiServerUrl()
    {
        QFETCH(QVariant, info);
        QFETCH(QString, expected);
        QCOMPARE(Configuration::resolveApiServerUrl(info), expected);
        // Checked on every row: the default must be a wss URL ending in /relay, the same shape as
        // the explicit row.
        QVERIFY(Configuration::defaultApiServerUrl().startsWith(QLatin1String("wss://")));
        QVERIFY(Configuration::defaultApiServerUrl().endsWith(QLatin1String("/relay")));
    }

    void autoStartSwitch_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("set");
        QTest::addColumn<bool>("disabled");
        // Only the exact lowercase "true" disables auto-start. Other case, "1", a trailing blank
        // or an unset variable all leave it enabled.
        QTest::newRow("true") << QByteArray("true") << true << true;
        QTest::newRow("TRUE") << QByteArray("TRUE") << true << false;
        QTest::newRow("1") << QByteArray("1") << true << false;
        QTest::newRow("trailing blank") << QByteArray("true ") << true << false;
        QTest::newRow("unset") << QByteArray() << false << false;
    }
    void autoStartSwitch()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, set);
        QFETCH(bool, disabled);
        // Each row sets or removes the variable itself, so no row depends on the previous one.
        if (set)
            qputenv("DISABLE_AUTO_START", value);
        else
            qunsetenv("DISABLE_AUTO_START");
        QCOMPARE(Configuration::isAutoStartDisabled(), disabled);
        // Removed again so later rows and slots do not see this row's value.
        qunsetenv("DISABLE_AUTO_START");
    }

    void credentialsDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        // The three string members every readable file must carry. The other rows add optional
        // members or extras to this core.
        const QByteArray required = R"("relayId":"r","tenantId":"t","apiKey":"k")";
        QTest::newRow("required only") << "{" + required + "}" << true;
        QTest::newRow("all six") << "{" + required + R"(,"tenantName":"n","backendUrl":"ws://h/relay","registeredAt":1700000000000})" << true;
        QTest::newRow("extra keys ignored") << "{" + required + R"(,"other":[1,2]})" << true;
        QTest::newRow("null optional") << "{" + required + R"(,"tenantName":null})" << true;
        QTest::newRow("no apiKey") << QByteArray(R"({"relayId":"r","tenantId":"t"})") << false;
        QTest::newRow("no relayId") << QByteArray(R"({"tenantId":"t","apiKey":"k"})") << false;
        // Types are checked, not coerced: a numeric tenantId rejects the whole file.
        QTest::newRow("numeric tenantId") << QByteArray(R"({"relayId":"r","tenantId":5,"apiKey":"k"})") << false;
        QTest::newRow("string registeredAt") << "{" + required + R"(,"registeredAt":"now"})" << false;
        // registeredAt must be a whole number, so 1.5 and the string "now" both make the file
        // unreadable.
        QTest::newRow("fractional registeredAt") << "{" + required + R"(,"registeredAt":1.5})" << false;
        // Out of the integer's range: a corrupt file, not an undefined conversion.
        QTest::newRow("huge registeredAt") << "{" + required + R"(,"registeredAt":1e300})" << false;
        // 2^63 is about 9.22e18, so 1e19 is rejected even though it would fit below the unsigned
        // 64-bit maximum of about 1.84e19.
        QTest::newRow("registeredAt past 2^63") << "{" + required + R"(,"registeredAt":1e19})" << false;
        QTest::newRow("not json") << QByteArray("relayId=r") << false;
        // Valid JSON whose top level is not an object is rejected like text that is not JSON.
        QTest::newRow("array") << QByteArray("[]") << false;
    }
    void credentialsDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        // Only whether decoding produced a value is compared here. Field contents are checked by
        // the round trip in credentialsFile.
        QCOMPARE(RelayCredentials::decode(json).has_value(), readable);
    }

    void credentialsFile()
    {
        // Holds only because no earlier slot saved credentials into this home.
        QVERIFY(!RelayCredentials::load()); // nothing stored yet

        RelayCredentials c;
        c.relayId = QStringLiteral("relay-1");
        c.tenantId = QStringLiteral("tenant-1");
        // Slash and plus must come back unchanged through save and load.
        c.apiKey = QStringLiteral("key/with+chars");
        c.tenantName = QStringLiteral("Acme");
        c.backendUrl = QStringLiteral("ws://127.0.0.1:1/relay");
        c.registeredAt = 1700000000123ULL;
        const auto saved = c.save();
        // error() is only read when save failed, because the ternary gives an empty message on
        // success.
        QVERIFY2(saved.ok(), qPrintable(saved.ok() ? QString() : saved.error().description()));

        struct stat st {};
        // Masking with 0777 keeps only the permission bits. The file must be readable and writable
        // by its owner alone, and the directory owner-only with search.
        QCOMPARE(::stat(QFile::encodeName(Configuration::relayAuthFile()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QCOMPARE(::stat(QFile::encodeName(Configuration::configDir()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);

        QFile file(Configuration::relayAuthFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Takes the text between the first two quotes of each line, which assumes one member per
        // line. Compact output would yield a single key and fail the order check.
        const QStringList keyOrder = [&] {
            QStringList keys;
            for (const QByteArray& line : bytes.split('\n'))
                if (const int q = line.indexOf('"'); q >= 0)
                    keys << QString::fromUtf8(line.mid(q + 1, line.indexOf('"', q + 1) - q - 1));
            return keys;
        }();
        // The six members must appear in alphabetical order, one per line.
        QCOMPARE(keyOrder, (QStringList{QStringLiteral("apiKey"), QStringLiteral("backendUrl"), QStringLiteral("registeredAt"),
                                        QStringLiteral("relayId"), QStringLiteral("tenantId"), QStringLiteral("tenantName")}));

        const auto loaded = RelayCredentials::load();
        QVERIFY(loaded);
        // Full equality after the round trip, including the 64-bit registeredAt.
        QCOMPARE(*loaded, c);

        // Without a tenant name the key is left out.
        c.tenantName.reset();
        // Saving again replaces the file in place.
        QVERIFY(c.save().ok());
        QVERIFY(!QJsonDocument::fromJson(c.encode()).object().contains(QLatin1String("tenantName")));
        // A missing tenantName loads back as an empty optional, so the objects still compare
        // equal.
        QCOMPARE(*RelayCredentials::load(), c);
        // No temporary files are left behind by the replacing writes.
        QCOMPARE(QDir(Configuration::configDir()).entryList(QDir::Files), QStringList{QStringLiteral("relay-auth.json")});
    }

    // A process that moves to another home (the gallery, a test) keeps every file together there:
    // credentials saved after the move must not land in the first home.
    void pathsFollowHome()
    {
        // Deleting the first directory lets the later existence check catch any file written there
        // after the move.
        const QString firstDir = Configuration::configDir();
        QVERIFY(QDir(firstDir).removeRecursively());
        {
            // The nested home is active only inside this block. Its destructor restores the first
            // home at the closing brace.
            test::TemporaryHome second;
            const QString dir = second.path() + QStringLiteral("/.imessage-relay");
            QCOMPARE(Configuration::configDir(), dir);
            // Every per-user file path must sit directly in the second home's config directory.
            const QStringList paths{Configuration::relayAuthFile(), Configuration::pendingRegistrationFile(),
                                    Configuration::wizardStateFile(), Configuration::preferencesFile(),
                                    Configuration::permissionCacheFile()};
            for (const QString& path : paths)
                QVERIFY2(QFileInfo(path).absolutePath() == dir, qPrintable(path));

            RelayCredentials c;
            c.relayId = QStringLiteral("r");
            c.tenantId = QStringLiteral("t");
            c.apiKey = QStringLiteral("k");
            QVERIFY(c.save().ok());
            QVERIFY(QFileInfo::exists(dir + QStringLiteral("/relay-auth.json")));
            // The save went only to the second home and did not re-create the first directory.
            QVERIFY(!QFileInfo::exists(firstDir));
            QVERIFY(RelayCredentials::load());
        }
        // Back in the first home, which holds no credentials.
        QCOMPARE(Configuration::configDir(), firstDir);
        // The first directory was deleted and nothing was written there since, so no credentials
        // load.
        QVERIFY(!RelayCredentials::load());
    }

private:
    test::TemporaryHome m_home;
};

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
