// The edit history of message_summary_info, read from real cells written by Messages.

#include "TolkaCore/messageedits.h"
#include <testsupport.h>

#include <QDir>
#include <QFile>
#include <QTest>

using namespace velto;

namespace {

// Reads a list from the fixtures' plists folder. It returns an empty array when the file is
// unreadable, which realHistories rejects with its isEmpty check.
QByteArray plistFixture(const QString& name)
{
    QFile file(QDir(velto::test::fixturesDir()).filePath(QStringLiteral("plists/") + name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestMessageEdits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the fixture file, the body text the test supplies if any, the expected latest
    // text, the parts expected as retracted, and the expected time of the last edit.
    void realHistories_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<std::optional<QString>>("body");
        QTest::addColumn<std::optional<QString>>("latest");
        QTest::addColumn<QList<int>>("retracted");
        QTest::addColumn<double>("editedAt");

        const std::optional<QString> none;
        // Four versions of one part: the newest is the text, whatever the body says.
        QTest::newRow("edited three times") << QStringLiteral("imx_edited_Edited.plist") << std::optional<QString>(QStringLiteral("stale"))
                                            << std::optional<QString>(QStringLiteral("Edited message")) << QList<int>{} << 690513494.0120859;
        // Stored as an XML list; read the same way.
        QTest::newRow("xml, with formatting") << QStringLiteral("imx_edited_EditedWithFormatting.plist") << none
                                              << std::optional<QString>(QStringLiteral("Test")) << QList<int>{} << 758573166.176796;
        // Four parts, part 2 edited, part 3 unsent: the other parts come from the body's ranges.
        QTest::newRow("parts, body fits") << QStringLiteral("imx_edited_EditedAndUnsent.plist")
                                          << std::optional<QString>(QStringLiteral("First part here!!\uFFFCSecond test\uFFFC"))
                                          << std::optional<QString>(QStringLiteral("First part here!!\uFFFCSecond test was edited!"))
                                          << QList<int>{3} << 743907448.889677;
        // Same cell with no body: with nothing to take the untouched parts from, only the edited
        // part's text is expected.
        QTest::newRow("parts, no body") << QStringLiteral("imx_edited_EditedAndUnsent.plist") << none
                                        << std::optional<QString>(QStringLiteral("Second test was edited!")) << QList<int>{3}
                                        << 743907448.889677;
        // Part 0 was retracted and nothing was edited, so there is neither a latest text nor an
        // edit time.
        QTest::newRow("unsent, never edited") << QStringLiteral("imx_edited_Deleted.plist") << none << none << QList<int>{0} << 0.0;
    }

    void realHistories()
    {
        if (velto::test::fixturesDir().isEmpty())
            QSKIP("../shared/fixtures is absent: the edit histories are real cells kept there");
        QFETCH(QString, file);
        QFETCH(std::optional<QString>, body);
        QFETCH(std::optional<QString>, latest);
        QFETCH(QList<int>, retracted);
        QFETCH(double, editedAt);

        // An empty cell here means the file is missing, not an unedited message, so the row fails
        // instead of passing vacuously.
        const QByteArray cell = plistFixture(file);
        QVERIFY(!cell.isEmpty());
        const auto history = MessageEdits::readSummaryInfo(cell);
        QVERIFY(history.ok());
        QCOMPARE(history->retractedParts, retracted);
        QCOMPARE(MessageEdits::latestText(*history, body), latest);
        // value_or(-1) turns a missing time into a mismatch rather than an empty dereference.
        // QCOMPARE on doubles compares fuzzily.
        if (latest)
            QCOMPARE(history->lastEditedAt().value_or(-1), editedAt);
        else
            QVERIFY(!history->lastEditedAt());
    }

    // An empty cell and a dictionary without an edit history both read successfully as unedited.
    // Only bytes that fail to parse are an error.
    void cellsThatAreNoHistory()
    {
        // Empty: nothing was edited. The macOS 15 fixture's cell ({amc: 0, ust: true}) likewise.
        auto empty = MessageEdits::readSummaryInfo(QByteArray());
        QVERIFY(empty.ok());
        QVERIFY(!empty->isEdited());
        const QByteArray plain = QByteArray::fromHex("62706C6973743030D20102030453616D6353757374100009080D1115170000000000000101000000000000000500000000000000000000000000000018");
        auto unedited = MessageEdits::readSummaryInfo(plain);
        QVERIFY(unedited.ok());
        QVERIFY(!unedited->isEdited());
        QVERIFY(unedited->retractedParts.isEmpty());

        // The binary-list header alone is not enough: the rest must parse, or the reader reports
        // unreadable.
        auto garbage = MessageEdits::readSummaryInfo(QByteArrayLiteral("bplist00 not really"));
        QVERIFY(!garbage.ok());
        QCOMPARE(garbage.error(), PropertyList::ReadError::unreadable);
    }
};

// Runs the suite under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMessageEdits)
#include "tst_messageedits.moc"
