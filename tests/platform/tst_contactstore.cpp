/*
 * Tests the folder-backed contact store and its change observer against real files inside a
 * temporary home. Each slot builds a small address book with the shared helpers, which create
 * parent folders and write vCard 3.0 cards, then reads it back through ContactStore and checks the
 * default location, permissions, file order, key filtering, the size limit and how labels are
 * shown. The observer slot drives one ContactChangeObserver through a fixed sequence of folder and
 * file changes. Before each step it waits briefly and clears the spy, so late signals from the
 * previous step cannot satisfy the next check.
 */
#include "platform/contactchangeobserver.h"
#include "platform/contactstore.h"
#include "contacttestutil.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace velto;

class TestContactStore : public QObject {
    Q_OBJECT

private:
    // Every path the tests use lies under this home, and the default-folder test expects the
    // store's default location beneath it too.
    test::TemporaryHome m_home;

    QString folder(const QString& name) const { return QDir(m_home.path()).filePath(name); }

private Q_SLOTS:
    // A trailing slash in the variable is expected to be dropped, so "book/" compares equal to
    // "book". The variable is unset again at the end so later slots see the default.
    void defaultFolderFollowsTheEnvironment()
    {
        qunsetenv("VELTO_CONTACTS_DIR");
        QCOMPARE(ContactStore::defaultDirectory(), folder(QStringLiteral(".local/share/contacts")));
        qputenv("VELTO_CONTACTS_DIR", QFile::encodeName(folder(QStringLiteral("book/"))));
        QCOMPARE(ContactStore::defaultDirectory(), folder(QStringLiteral("book")));
        qunsetenv("VELTO_CONTACTS_DIR");
    }

    void absentFolderIsAnEmptyAuthorisedBook()
    {
        // The folder is never created. A missing folder counts as an authorised, empty book, not
        // as an error.
        const ContactStore store(folder(QStringLiteral("absent")));
        QCOMPARE(store.authorizationStatus(), ContactAuthorizationStatus::authorized);
        QVERIFY(store.requestAccess().granted);
        const auto contacts = store.enumerateContacts(allContactKeys);
        QVERIFY(contacts.ok());
        QVERIFY(contacts->isEmpty());
    }

    void closedFolderIsDenied()
    {
        const QString path = folder(QStringLiteral("closed"));
        QVERIFY(test::writeFile(path + QStringLiteral("/a.vcf"), test::card30("a", "A;;;;")));
        // With every permission removed the folder can't be listed. All three results are taken
        // before permissions are restored, and the restore comes before the checks because a
        // failing QCOMPARE returns at once and would leave the folder unreadable.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        const ContactStore store(path);
        const auto status = store.authorizationStatus();
        const auto access = store.requestAccess();
        const auto contacts = store.enumerateContacts(allContactKeys);
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QCOMPARE(status, ContactAuthorizationStatus::denied);
        // Denial shows as not granted with no error attached, whereas the enumeration itself fails
        // with accessDenied.
        QVERIFY(!access.granted);
        QVERIFY(!access.error);
        QVERIFY(!contacts.ok());
        QCOMPARE(contacts.error().kind(), ContactStoreError::Kind::accessDenied);
    }

    void fileInPlaceOfTheFolderFailsToEnumerate()
    {
        const QString path = folder(QStringLiteral("plain-file"));
        QVERIFY(test::writeFile(path, "not a folder"));
        const auto contacts = ContactStore(path).enumerateContacts(allContactKeys);
        QVERIFY(!contacts.ok());
        // The description carries the full path of the offending file.
        QCOMPARE(contacts.error().description(), QStringLiteral("The address book is not a folder: ") + path);
    }

    void filesInNameOrderSubfoldersAfterIdentifiersOnce()
    {
        const QString path = folder(QStringLiteral("ordered"));
        // b.vcf also holds a second card with uid "a". Because a.VCF sorts first, that duplicate
        // is expected to be dropped.
        QVERIFY(test::writeFile(path + QStringLiteral("/b.vcf"), test::card30("b", "B;;;;") + test::card30("a", "Dup;;;;")));
        QVERIFY(test::writeFile(path + QStringLiteral("/a.VCF"), test::card30("a", "A;;;;")));
        QVERIFY(test::writeFile(path + QStringLiteral("/c.vcard"), test::card30("c", "C;;;;")));
        QVERIFY(test::writeFile(path + QStringLiteral("/notes.txt"), test::card30("txt", "Txt;;;;")));
        QVERIFY(test::writeFile(path + QStringLiteral("/.hidden.vcf"), test::card30("h", "Hidden;;;;")));
        QVERIFY(test::writeFile(path + QStringLiteral("/work/d.vcf"), test::card30("d", "D;;;;")));
        QVERIFY(test::writeFile(path + QStringLiteral("/work/deeper/e.vcf"), test::card30("e", "E;;;;")));

        const auto contacts = ContactStore(path).enumerateContacts(allContactKeys);
        QVERIFY(contacts.ok());
        QStringList families;
        for (const StoredContact& contact : *contacts)
            families.append(contact.familyName);
        // Expected A, B, C, D. ".VCF" and ".vcard" count as cards; notes.txt and the hidden file
        // are skipped. The subfolder card comes after the top-level files, and work/deeper/e.vcf,
        // two levels down, is not read.
        QCOMPARE(families, (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")}));
    }

    void keysNotAskedForAreEmptyAndUnavailable()
    {
        const QString path = folder(QStringLiteral("keys"));
        QVERIFY(test::writeFile(path + QStringLiteral("/k.vcf"),
                                test::card30("k", "Family;Given;;;", "NOTE:secret\r\nTEL:+1 555\r\n")));
        // Only the identifier and given name are requested. The family name, note and phone in the
        // card must come back empty, and isKeyAvailable separates "not requested" from "requested
        // but empty".
        const auto contacts = ContactStore(path).enumerateContacts(ContactKey::identifier | ContactKey::givenName);
        QVERIFY(contacts.ok());
        QCOMPARE(contacts->size(), 1);
        const StoredContact& contact = contacts->first();
        QCOMPARE(contact.givenName, QStringLiteral("Given"));
        QVERIFY(contact.familyName.isEmpty());
        QVERIFY(contact.note.isEmpty());
        QVERIFY(contact.phoneNumbers.isEmpty());
        QVERIFY(contact.isKeyAvailable(ContactKey::givenName));
        QVERIFY(!contact.isKeyAvailable(ContactKey::note));
    }

    void oversizeFileFailsTheEnumeration()
    {
        const QString path = folder(QStringLiteral("large"));
        // The card plus maxFileBytes newlines exceeds the limit by the card's own length. The
        // whole enumeration fails rather than skipping that file.
        QVERIFY(test::writeFile(path + QStringLiteral("/big.vcf"),
                                test::card30("x", "X;;;;") + QByteArray(ContactStore::maxFileBytes, '\n')));
        const auto contacts = ContactStore(path).enumerateContacts(allContactKeys);
        QVERIFY(!contacts.ok());
        QCOMPARE(contacts.error().kind(), ContactStoreError::Kind::tooLarge);
    }

    // Wrapped constants are lowercased: "WorkFAX" gains a space while "HomePage" does not. Plain
    // labels, and a wrapper with nothing inside, are shown unchanged.
    void labelsAreShownByName_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shown");
        QTest::newRow("home") << QStringLiteral("_$!<Home>!$_") << QStringLiteral("home");
        QTest::newRow("home page") << QStringLiteral("_$!<HomePage>!$_") << QStringLiteral("homepage");
        QTest::newRow("work fax") << QStringLiteral("_$!<WorkFAX>!$_") << QStringLiteral("work fax");
        QTest::newRow("other constant") << QStringLiteral("_$!<Anniversary>!$_") << QStringLiteral("anniversary");
        QTest::newRow("user's own") << QStringLiteral("Gaming") << QStringLiteral("Gaming");
        QTest::newRow("website") << QStringLiteral("website") << QStringLiteral("website");
        QTest::newRow("bare marker") << QStringLiteral("_$!<>!$_") << QStringLiteral("_$!<>!$_");
    }

    void labelsAreShownByName()
    {
        QFETCH(QString, label);
        QFETCH(QString, shown);
        QCOMPARE(ContactStore::localizedStringForLabel(label), shown);
    }

    void observerSeesTheFolderAppearAndItsFilesChange()
    {
        const QString parent = folder(QStringLiteral("watched"));
        QVERIFY(QDir().mkpath(parent));
        const QString path = parent + QStringLiteral("/book");
        // The book folder does not exist yet, so the observer must notice it being created under
        // an existing parent.
        ContactChangeObserver observer(path);
        QSignalSpy changes(&observer, &ContactChangeObserver::contactStoreDidChange);
        QVERIFY(observer.start());
        QVERIFY(observer.start()); // a second start changes nothing

        // While the folder is missing, other things changing beside it are not its business.
        QVERIFY(test::writeFile(parent + QStringLiteral("/unrelated.txt"), "x"));
        // A fixed 300 ms wait, since a zero count can't be polled for. Within that time the
        // unrelated file must raise nothing.
        QTest::qWait(300);
        QCOMPARE(changes.count(), 0);

        QVERIFY(QDir().mkpath(path));
        // QTRY_VERIFY polls until the condition holds or its timeout passes. Creating the watched
        // folder must signal at least once.
        QTRY_VERIFY(changes.count() >= 1);

        changes.clear();
        QVERIFY(test::writeFile(path + QStringLiteral("/a.vcf"), test::card30("a", "A;;;;")));
        QTRY_VERIFY(changes.count() >= 1);

        // Written in place (no rename): seen through the file's own watch.
        QTest::qWait(100);
        changes.clear();
        {
            QFile file(path + QStringLiteral("/a.vcf"));
            // Appending changes the file's content without touching the folder's entries.
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.write(test::card30("b", "B;;;;")) > 0);
        }
        QTRY_VERIFY(changes.count() >= 1);

        QTest::qWait(100);
        changes.clear();
        // A new subfolder signals, and so does a card written inside it.
        QVERIFY(QDir().mkpath(path + QStringLiteral("/sub")));
        QTRY_VERIFY(changes.count() >= 1);
        QTest::qWait(100);
        changes.clear();
        QVERIFY(test::writeFile(path + QStringLiteral("/sub/c.vcf"), test::card30("c", "C;;;;")));
        QTRY_VERIFY(changes.count() >= 1);

        QTest::qWait(100);
        changes.clear();
        // Removing the whole folder, with its files and subfolder, must still signal.
        QVERIFY(QDir(path).removeRecursively());
        QTRY_VERIFY(changes.count() >= 1);

        // After stop, recreating the folder must produce no signal within 300 ms.
        observer.stop();
        QVERIFY(!observer.isObserving());
        QTest::qWait(100);
        changes.clear();
        QVERIFY(QDir().mkpath(path));
        QTest::qWait(300);
        QCOMPARE(changes.count(), 0);
    }
};

// The test class is declared in this .cpp, so its moc output is included at the end.
QTEST_GUILESS_MAIN(TestContactStore)
#include "tst_contactstore.moc"
