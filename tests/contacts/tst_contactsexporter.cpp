/*
 * Tests ContactsExporter, which reads vCard files from a folder given to ContactStore and turns
 * them into ContactPayload records. Each case writes cards into a new folder under the shared
 * TemporaryHome and exports them. The result is compared as compact JSON built with
 * ContactsSyncService::contactObject, so the check covers exactly the fields that object holds.
 * The last two cases check that a folder without access and a path that is a plain file give two
 * different error kinds.
 */
#include "ContactsExporterLib/contactsexporter.h"
#include "contacts/contactssyncservice.h"
#include "tests/platform/contacttestutil.h"
#include "testsupport.h"

#include <QTest>

using namespace velto;

class TestContactsExporter : public QObject {
    Q_OBJECT

private:
    // One home for the whole test object rather than per test, so m_folders numbers each new
    // folder to keep cases apart.
    test::TemporaryHome m_home;
    int m_folders = 0;

    // A fresh address-book folder holding one file with `cards`.
    QString bookWith(const QByteArray& cards)
    {
        // E.g. the third call makes the folder "book3".
        QString path = QDir(m_home.path()).filePath(QStringLiteral("book%1").arg(++m_folders));
        // An empty return means the write failed; callers check for it.
        if (!test::writeFile(path + QStringLiteral("/cards.vcf"), cards))
            return {};
        return path;
    }

    static QByteArray json(const QList<ContactPayload>& payloads)
    {
        QJsonArray array;
        for (const ContactPayload& payload : payloads)
            array.append(ContactsSyncService::contactObject(payload));
        // Compact output, so two payloads match only when their fields and values are identical.
        return QJsonDocument(array).toJson(QJsonDocument::Compact);
    }

private Q_SLOTS:
    // 26 contacts over several files, both vCard versions: every record as defined, in order.
    void exportsEveryContactOfAGeneratedBook()
    {
        const QString path = QDir(m_home.path()).filePath(QStringLiteral("generated"));
        // Ten files of version 3.0 cards, numbered with two digits, so p01 to p10 and then zz-many
        // sort by name in the same order as i, which is the order the loop below expects.
        for (int i = 1; i <= 10; ++i) {
            const QByteArray n = QByteArray::number(i);
            // Each phone is written with punctuation and each e-mail with blanks and capitals, to
            // check how both are normalised.
            QVERIFY(test::writeFile(path + QStringLiteral("/p%1.vcf").arg(i, 2, 10, QLatin1Char('0')),
                                    test::card30("id-" + n, "Family" + n + ";Given" + n + ";;;",
                                                 "TEL;TYPE=CELL:+1 (415) 555-01" + n.rightJustified(2, '0')
                                                     + "\r\nEMAIL: Person" + n + "@Example.COM \r\n")));
        }
        QByteArray many;
        for (int i = 11; i <= 26; ++i) {
            const QByteArray n = QByteArray::number(i);
            // Sixteen version 4.0 cards in one file, each with a tel: URI phone, an ORG with
            // blanks, an empty TITLE, a work URL and a NOTE ending in an escaped line break.
            many += "BEGIN:VCARD\nVERSION:4.0\nUID:id-" + n + "\nN:Family" + n + ";Given" + n + ";Middle;;\nORG: Org" + n
                + " \nTITLE:\nTEL;VALUE=uri:tel:+44-7700-900-" + n + "\nURL;TYPE=work:https://example.com/" + n
                + "\nNOTE: note " + n + "\\n\nEND:VCARD\n";
        }
        QVERIFY(test::writeFile(path + QStringLiteral("/zz-many.vcf"), many));

        const auto exported = ContactsExporter(ContactStore(path)).exportContacts();
        QVERIFY(exported.ok());
        QCOMPARE(exported->size(), 26);
        for (int i = 1; i <= 26; ++i) {
            const ContactPayload& payload = (*exported)[i - 1];
            ContactPayload expected;
            expected.apple_contact_id = QStringLiteral("id-%1").arg(i);
            if (i <= 10) {
                expected.name = QStringLiteral("Given%1 Family%1").arg(i);
                // E.g. for i = 7, "+1 (415) 555-0107" is expected as "+1415555" followed by 107
                // padded to "0107".
                expected.phone_numbers = QStringList{QStringLiteral("+1415555%1").arg(100 + i, 4, 10, QLatin1Char('0'))};
                expected.email_addresses = QStringList{QStringLiteral("person%1@example.com").arg(i)};
            } else {
                expected.name = QStringLiteral("Given%1 Middle Family%1").arg(i);
                expected.organization = QStringLiteral("Org%1").arg(i);
                // E.g. for i = 11, "tel:+44-7700-900-11" becomes "+44770090011", and the empty
                // TITLE leaves no job title.
                expected.phone_numbers = QStringList{QStringLiteral("+447700900%1").arg(i)};
                expected.urls = QList<ContactURL>{{QStringLiteral("work"), QStringLiteral("https://example.com/%1").arg(i)}};
                // The escaped line break and the spaces are trimmed away, giving "note 11".
                expected.notes = QStringLiteral("note %1").arg(i);
            }
            // Each record is compared on its own, so a failure points at one contact number.
            QCOMPARE(json({payload}), json({expected}));
        }
    }

    void convert_data()
    {
        QTest::addColumn<QByteArray>("cards");
        QTest::addColumn<QByteArray>("expected"); // JSON array of contact objects

        // Without given or family name, the middle name alone becomes the name; with no name part
        // at all, the name is "Unknown Contact".
        QTest::newRow("only a middle name") << test::card30("m", ";;Middle;;")
                                            << QByteArray(R"([{"apple_contact_id":"m","name":"Middle"}])");
        QTest::newRow("no name parts, nothing else")
            << test::card30("u", ";;;;") << QByteArray(R"([{"apple_contact_id":"u","name":"Unknown Contact"}])");
        QTest::newRow("name parts as stored, not trimmed")
            << test::card30("t", " Fam ; Giv ;;;") << QByteArray(R"([{"apple_contact_id":"t","name":" Giv   Fam "}])");
        // "0049+30 ext. 12" keeps only plus signs and digits. "CALLME" keeps nothing yet still
        // leaves an entry, while a blank value leaves none.
        QTest::newRow("phone numbers: plus and digits only; letters leave an empty string; blank skipped")
            << test::card30("p", "P;;;;",
                            "TEL:+1 (415) 555-0100\r\nTEL:415.555.0100\r\nTEL:CALLME\r\nTEL:   \r\nTEL:0049+30 ext. 12\r\n")
            << QByteArray(R"([{"apple_contact_id":"p","name":"P",
                "phone_numbers":["+14155550100","4155550100","","0049+3012"]}])");
        QTest::newRow("e-mail addresses trimmed and lower-cased, empty ones left out")
            << test::card30("e", "E;;;;", "EMAIL:  Jane.Doe@Example.COM \r\nEMAIL:   \r\nEMAIL:\r\n")
            << QByteArray(R"([{"apple_contact_id":"e","name":"E","email_addresses":["jane.doe@example.com"]}])");
        // When every e-mail is empty the key is absent, not an empty list.
        QTest::newRow("only empty e-mail addresses: no list at all")
            << test::card30("e2", "E;;;;", "EMAIL: \r\n") << QByteArray(R"([{"apple_contact_id":"e2","name":"E"}])");
        // A URL with no TYPE is labelled "website", and a TYPE is lower-cased. The wrapped
        // HomePage label shows as "homepage", a custom label like "Blog" stays, the escaped colon
        // is unescaped, and a blank URL is dropped.
        QTest::newRow("URLs: labels shown by name, website without one, empty ones left out")
            << test::card30("w", "W;;;;",
                            "URL: https://a.example \r\nURL;TYPE=HOME:http\\://b.example\r\n"
                            "item1.URL:c.example\r\nitem1.X-ABLabel:_$!<HomePage>!$_\r\nURL: \r\n"
                            "item2.URL:d.example\r\nitem2.X-ABLabel:Blog\r\n")
            << QByteArray(R"([{"apple_contact_id":"w","name":"W","urls":[{"label":"website","value":"https:\/\/a.example"},
                {"label":"home","value":"http:\/\/b.example"},{"label":"homepage","value":"c.example"},
                {"label":"Blog","value":"d.example"}]}])");
        // Only the first ORG component is kept, the escaped line breaks around the title are
        // trimmed, and a note holding only blanks and a line break is absent.
        QTest::newRow("organisation, title and note trimmed; blank ones absent")
            << test::card30("o", "O;;;;", "ORG:  Acme  ;Dept\r\nTITLE:\\n Boss \\n\r\nNOTE:  \\n  \r\n")
            << QByteArray(R"([{"apple_contact_id":"o","name":"O","organization":"Acme","job_title":"Boss"}])");
    }

    void convert()
    {
        QFETCH(QByteArray, cards);
        QFETCH(QByteArray, expected);
        const QString path = bookWith(cards);
        QVERIFY(!path.isEmpty());
        const auto exported = ContactsExporter(ContactStore(path)).exportContacts();
        QVERIFY(exported.ok());
        // normalisedJson puts the hand-written expected text into the same compact form.
        QCOMPARE(json(*exported), test::normalisedJson(expected));
    }

    void deniedAccessFailsWithoutContacts()
    {
        const QString path = bookWith(test::card30("a", "A;;;;"));
        // Removing every permission makes the folder unreadable.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        const auto exported = ContactsExporter(ContactStore(path)).exportContacts();
        // Restored before any check, because a failing QVERIFY returns at once and would skip this
        // line, leaving the folder unreadable.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(!exported.ok());
        QCOMPARE(exported.error().kind(), ContactsExporterError::Kind::permissionDenied);
        QCOMPARE(exported.error().description(),
                 QStringLiteral("Contacts access permission was denied. Please grant permission in System Preferences > "
                                "Privacy & Security > Contacts."));
    }

    void storeFailureIsAFetchFailure()
    {
        // A plain file where the folder should be is a store failure, reported as fetchFailed with
        // the path in the description.
        const QString path = QDir(m_home.path()).filePath(QStringLiteral("a-file"));
        QVERIFY(test::writeFile(path, "x"));
        const auto exported = ContactsExporter(ContactStore(path)).exportContacts();
        QVERIFY(!exported.ok());
        QCOMPARE(exported.error().kind(), ContactsExporterError::Kind::fetchFailed);
        QCOMPARE(exported.error().description(),
                 QStringLiteral("Failed to fetch contacts: The address book is not a folder: ") + path);
    }
};

QTEST_GUILESS_MAIN(TestContactsExporter)
#include "tst_contactsexporter.moc"
