/*
 * Checks three small parts of the account model with table-driven QTest cases.
 * ValidationService::getAccountType sorts a value into phone or email. ManualAccount makes a JSON
 * round trip and rejects incomplete objects. GetLocalUserLib::displayName picks the owner's name
 * from given name, family name and nickname. Each _data function supplies rows that its matching
 * slot reads back with QFETCH.
 */
#include "GetLocalUserLib/getlocaluserlib.h"
#include "contacts/manualaccount.h"
#include "contacts/validationservice.h"

#include <QTest>

using namespace velto;

class TestAccountTypes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Only two outcomes appear: phone for the rows described below, email for everything else. A
    // leading plus alone makes a phone, and white space around the value is ignored. Any decimal
    // digit counts, including Arabic-Indic digits and digits outside the basic plane. An empty or
    // blank value is a phone.
    void getAccountType_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("type");
        const QString phone = QStringLiteral("phone");
        const QString email = QStringLiteral("email");
        QTest::newRow("E.164") << QStringLiteral("+14155550100") << phone;
        QTest::newRow("plus, then anything") << QStringLiteral("+not a number") << phone;
        QTest::newRow("digits and punctuation") << QStringLiteral("(555) 010-0100") << phone;
        QTest::newRow("dotted") << QStringLiteral("555.010.0100") << phone;
        QTest::newRow("surrounding white space and line breaks") << QStringLiteral("\n\t 5550100 \r\n") << phone;
        QTest::newRow("Arabic-Indic digits") << QStringLiteral("\u0665\u0665\u0665") << phone;
        QTest::newRow("digits outside the basic plane") << QStringLiteral("\U0001D7D9\U0001D7DA") << phone;
        QTest::newRow("empty") << QString() << phone;
        QTest::newRow("only blanks") << QStringLiteral("   ") << phone;
        QTest::newRow("e-mail address") << QStringLiteral("owner@example.com") << email;
        // A tab between digits is not an allowed phone character, so the value falls to email.
        QTest::newRow("inner tab is no phone character") << QStringLiteral("555\t0100") << email;
        QTest::newRow("letters") << QStringLiteral("CALLME") << email;
        // Superscript two looks like a digit but is not a decimal digit, so this one character
        // turns the value into email.
        QTest::newRow("superscript two is no decimal digit") << QStringLiteral("55\u00b2") << email;
    }

    void getAccountType()
    {
        QFETCH(QString, value);
        QFETCH(QString, type);
        QCOMPARE(toString(ValidationService::getAccountType(value)), type);
    }

    void manualAccountJson()
    {
        const ManualAccount account = ManualAccount::create(AccountType::email, QStringLiteral("owner@example.com"));
        const QJsonObject json = account.toJson();
        QCOMPARE(json.value(QLatin1String("type")).toString(), QStringLiteral("email"));
        QCOMPARE(json.value(QLatin1String("value")).toString(), QStringLiteral("owner@example.com"));
        const QString id = json.value(QLatin1String("id")).toString();
        // The id is 36 characters in upper case, the text length of a UUID with its hyphens.
        QCOMPARE(id.size(), 36);
        QCOMPARE(id, id.toUpper());
        // Reading the JSON back gives an account equal to the original, id included.
        QCOMPARE(ManualAccount::fromJson(json), std::optional<ManualAccount>(account));
        // create draws a new id on each call, so two accounts with the same type and value still
        // differ.
        QVERIFY(ManualAccount::create(AccountType::email, account.value).id != account.id);

        // Removing any one of the three keys makes fromJson return no value.
        for (const char* key : {"id", "type", "value"}) {
            QJsonObject missing = json;
            missing.remove(QLatin1String(key));
            QVERIFY2(!ManualAccount::fromJson(missing), key);
        }
        QJsonObject badType = json;
        // A type name outside the known set is rejected, and so is an id that is not a UUID.
        badType.insert(QStringLiteral("type"), QStringLiteral("fax"));
        QVERIFY(!ManualAccount::fromJson(badType));
        QJsonObject badId = json;
        badId.insert(QStringLiteral("id"), QStringLiteral("not-a-uuid"));
        QVERIFY(!ManualAccount::fromJson(badId));
    }

    void ownersDisplayName_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<std::optional<QString>>("expected");
        // The nickname wins whenever present and is returned untrimmed, so " JD " stays " JD ".
        // Otherwise given and family names are joined by one space, either one alone is used as
        // is, and no name or only blanks gives no value.
        QTest::newRow("nickname wins") << QStringLiteral("Jane") << QStringLiteral("Doe") << QStringLiteral(" JD ")
                                       << std::optional<QString>(QStringLiteral(" JD "));
        QTest::newRow("given and family") << QStringLiteral("Jane") << QStringLiteral("Doe") << QString()
                                          << std::optional<QString>(QStringLiteral("Jane Doe"));
        QTest::newRow("given only") << QStringLiteral("Jane") << QString() << QString()
                                    << std::optional<QString>(QStringLiteral("Jane"));
        QTest::newRow("family only") << QString() << QStringLiteral("Doe") << QString()
                                     << std::optional<QString>(QStringLiteral("Doe"));
        QTest::newRow("nothing") << QString() << QString() << QString() << std::optional<QString>();
        QTest::newRow("blanks only are no name") << QStringLiteral("  ") << QString() << QString()
                                                 << std::optional<QString>();
    }

    void ownersDisplayName()
    {
        QFETCH(QString, given);
        QFETCH(QString, family);
        QFETCH(QString, nickname);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(GetLocalUserLib::displayName({given, family, nickname}), expected);
    }
};

QTEST_GUILESS_MAIN(TestAccountTypes)
#include "tst_accounttypes.moc"
