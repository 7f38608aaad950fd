// The Logs tab's list: level chips and their counts, search, following the buffer as it appends
// and drops entries, the confirmed clear, auto-scroll and the export file.
#include "core/logbufferservice.h"
#include "ui/logstabmodel.h"
#include "core/appstate.h"
#include "ui/logstabstates.h"
#include "tabstateshots.h"
#include "testsupport.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSet>
#include <QTest>

using namespace velto;
using Filter = LogsTabModel::LogLevelFilter;

namespace {

// A small mixed log: every level once, two sources, one context.
void fillMixed(LogBufferService& buffer)
{
    // Added without a source. The search cases expect such an entry to match "MAIN", and the
    // export shows it as "[main]". The trace entry below passes std::nullopt explicitly and has no
    // source at all, so "MAIN" does not find it.
    buffer.append(LogLevel::info, QStringLiteral("Velto starting up"));
    // Chip counts for this log are Info 2, Warn 1, Error 2 (error plus fatal), Debug 1 (trace not
    // counted), and 7 in total.
    buffer.append(LogLevel::warn, QStringLiteral("Heartbeat late"), QStringLiteral("mac-relay"));
    // This context is used in three places: the "context is not searched" case, the "a=1
    // b=2"-style row text, and the JSON tail of the export line.
    buffer.append(LogLevel::error, QStringLiteral("Upload failed"), QStringLiteral("mac-relay"),
                  {{QStringLiteral("file"), QStringLiteral("a.jpg")}, {QStringLiteral("status"), QStringLiteral("500")}});
    buffer.append(LogLevel::fatal, QStringLiteral("Runtime crashed"), QStringLiteral("mac-relay"));
    buffer.append(LogLevel::debug, QStringLiteral("Poll done"), QStringLiteral("mac-relay"));
    buffer.append(LogLevel::trace, QStringLiteral("Frame bytes"), std::nullopt);
    buffer.append(LogLevel::info, QStringLiteral("Connected"), QStringLiteral("mac-relay"));
}

// Reads the message of each row in the model's current order, so a comparison also checks the
// order, not just which rows are present.
QStringList shownMessages(const LogsTabModel& model)
{
    QStringList messages;
    for (int row = 0; row < model.rowCount(); ++row)
        messages.append(model.data(model.index(row), LogsTabModel::MessageRole).toString());
    return messages;
}

// What the filter and search should show, computed straight from the buffer.
QStringList expectedMessages(const LogBufferService& buffer, Filter filter, const QString& query)
{
    QStringList messages;
    for (const LogEntry& entry : buffer.entries()) {
        // The query is lowered before it reaches passes. That gives mixed-case queries such as
        // "MAIN" or "fAiLeD" the same rows the model shows after setSearchQuery.
        if (LogsTabModel::passes(entry, filter, query.toLower()))
            messages.append(entry.message);
    }
    return messages;
}

// Whether every shown row's background follows its position: odd rows tinted, even rows clear.
bool stripedByPosition(QQuickItem* list)
{
    int rows = 0;
    QSet<QRgb> oddColours;
    // Walks the ListView's content item. Children without a "model" object, or hidden ones, are
    // not delegate rows and are skipped.
    for (QQuickItem* row : list->property("contentItem").value<QQuickItem*>()->childItems()) {
        const auto* item = row->property("model").value<QObject*>();
        if (!row->isVisible() || !item)
            continue;
        const QColor colour = row->property("color").value<QColor>();
        // Parity comes from the row's model index, not from its place among the children, since
        // delegates are reused and kept out of order.
        const bool odd = item->property("index").toInt() % 2 == 1;
        // For example, index 0 must be clear (alpha 0) and index 1 tinted. Any row breaking that
        // fails at once.
        if (odd != (colour.alpha() > 0))
            return false;
        if (odd)
            oddColours.insert(colour.rgba());
        ++rows;
    }
    // More than three rows are needed so that several odd rows are compared, and all tinted rows
    // must share one colour.
    return rows > 3 && oddColours.size() == 1;
}

} // namespace

class TestLogsTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void filterAndSearch_data()
    {
        QTest::addColumn<Filter>("filter");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("shown");
        // All seven messages in buffer order; the filtered cases are subsets in the same order.
        const QStringList all{QStringLiteral("Velto starting up"), QStringLiteral("Heartbeat late"),
                              QStringLiteral("Upload failed"),      QStringLiteral("Runtime crashed"),
                              QStringLiteral("Poll done"),          QStringLiteral("Frame bytes"),
                              QStringLiteral("Connected")};
        QTest::newRow("all, trace and fatal included") << Filter::all << QString() << all;
        QTest::newRow("info") << Filter::info << QString()
                              << QStringList{QStringLiteral("Velto starting up"), QStringLiteral("Connected")};
        QTest::newRow("warn") << Filter::warn << QString() << QStringList{QStringLiteral("Heartbeat late")};
        // The Error filter shows only the error entry, even though the Error chip's count (see
        // chipCounts) includes the fatal one.
        QTest::newRow("error leaves fatal out") << Filter::error << QString() << QStringList{QStringLiteral("Upload failed")};
        QTest::newRow("debug leaves trace out") << Filter::debug << QString() << QStringList{QStringLiteral("Poll done")};
        // No message contains "main"; the match comes from the source given to entries appended
        // without one.
        QTest::newRow("source typed in capitals") << Filter::all << QStringLiteral("MAIN")
                                                  << QStringList{QStringLiteral("Velto starting up")};
        QTest::newRow("message, any case") << Filter::all << QStringLiteral("fAiLeD")
                                           << QStringList{QStringLiteral("Upload failed")};
        QTest::newRow("search within a level") << Filter::info << QStringLiteral("relay")
                                               << QStringList{QStringLiteral("Connected")};
        // "a.jpg" exists only as a context value, so nothing may match.
        QTest::newRow("context is not searched") << Filter::all << QStringLiteral("a.jpg") << QStringList();
        QTest::newRow("no source, message matches") << Filter::all << QStringLiteral("frame")
                                               << QStringList{QStringLiteral("Frame bytes")};
    }

    void filterAndSearch()
    {
        QFETCH(Filter, filter);
        QFETCH(QString, query);
        QFETCH(QStringList, shown);
        LogBufferService buffer;
        fillMixed(buffer);
        LogsTabModel model(&buffer);
        // Checks the model's structural signals and indexes for consistency during every change,
        // reporting breaches as QtTest failures.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setLevelFilter(filter);
        model.setSearchQuery(query);
        QCOMPARE(shownMessages(model), shown);
        QCOMPARE(model.showingCount(), shown.size());
        // The total ignores the filter and search: it is always the buffer's size.
        QCOMPARE(model.totalCount(), 7);
    }

    // The chips count by level from the buffer's statistics, whatever is selected.
    void chipCounts()
    {
        LogBufferService buffer;
        fillMixed(buffer);
        LogsTabModel model(&buffer);
        // An Error filter plus a search that matches nothing shows zero rows. The chip counts must
        // still come from the whole buffer.
        model.setLevelFilter(Filter::error);
        model.setSearchQuery(QStringLiteral("nothing matches this"));
        QStringList texts;
        QList<int> counts;
        QList<bool> selected;
        for (const QVariant& chip : model.chips()) {
            const QVariantMap map = chip.toMap();
            texts.append(map.value(QStringLiteral("text")).toString());
            counts.append(map.value(QStringLiteral("count")).toInt());
            selected.append(map.value(QStringLiteral("selected")).toBool());
        }
        QCOMPARE(texts, (QStringList{QStringLiteral("All"), QStringLiteral("Info"), QStringLiteral("Warn"),
                                     QStringLiteral("Error"), QStringLiteral("Debug")}));
        // "Error" counts the fatal entry too; "All" shows no count.
        QCOMPARE(counts, (QList<int>{-1, 2, 1, 2, 1}));
        // Only the fourth chip, Error, is marked selected; "All" is not selected once a level is
        // chosen.
        QCOMPARE(selected, (QList<bool>{false, false, false, true, false}));
        QCOMPARE(model.countForFilter(Filter::all), 7);
        QCOMPARE(model.countForFilter(Filter::error), 2);
        QCOMPARE(model.showingCount(), 0);
    }

    // Appends past the buffer's limit: the shown rows follow by single inserts and removals (no
    // reset, so the view keeps its rows), and always equal a fresh filtering of the buffer.
    void followsAppendsAndDrops()
    {
        LogBufferService buffer;
        LogsTabModel model(&buffer);
        // Set before the appends, so every insert and removal the model makes while following the
        // buffer is checked.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setLevelFilter(Filter::warn);
        model.setSearchQuery(QStringLiteral("7"));
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // Line i gets levels[i % 4], so the warn lines are those where i % 4 == 1.
        const LogLevel levels[] = {LogLevel::info, LogLevel::warn, LogLevel::error, LogLevel::debug};
        // Going 237 past the limit makes the buffer drop its oldest entries while the model holds
        // a filtered view of them.
        for (int i = 0; i < LogBufferService::maxSize + 237; ++i)
            buffer.append(levels[i % 4], QStringLiteral("line %1").arg(i));
        QCOMPARE(resets.count(), 0);
        QCOMPARE(model.totalCount(), LogBufferService::maxSize);
        // Compared with a fresh filtering of what the buffer still holds, so dropped rows must be
        // gone and new ones in place.
        QCOMPARE(shownMessages(model), expectedMessages(buffer, Filter::warn, QStringLiteral("7")));
        QVERIFY(model.showingCount() > 0);
        // The oldest kept entry is line 237; nothing older may linger in the list.
        QVERIFY(!shownMessages(model).contains(QStringLiteral("line 17")));
    }

    // Typing and deleting a search and flipping chips changes the rows in place (no reset, so the
    // view keeps the rows that stay) and always leaves exactly the rows a fresh filtering gives.
    void refiltersInPlace()
    {
        LogBufferService buffer;
        // Eighty fills of seven entries each make 560 appends.
        for (int i = 0; i < 80; ++i) // past the limit, so the buffer has dropped its oldest
            fillMixed(buffer);
        LogsTabModel model(&buffer);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // The steps narrow the search, widen it back, clear it, switch chips, combine a chip with
        // a search, and end on an empty search that matches nothing at debug.
        const QList<QPair<Filter, QString>> steps{
            {Filter::all, QStringLiteral("u")},   {Filter::all, QStringLiteral("up")}, {Filter::all, QStringLiteral("u")},
            {Filter::all, QString()},             {Filter::error, QString()},          {Filter::info, QString()},
            {Filter::info, QStringLiteral("main")}, {Filter::all, QStringLiteral("main")}, {Filter::debug, QStringLiteral("x")},
            {Filter::all, QString()}};
        for (const auto& [filter, query] : steps) {
            model.setLevelFilter(filter);
            model.setSearchQuery(query);
            // Checked after every step, not just at the end, so a wrong intermediate set of rows
            // cannot hide.
            QCOMPARE(shownMessages(model), expectedMessages(buffer, filter, query));
        }
        QCOMPARE(resets.count(), 0);
        // The last step shows everything, and since the buffer was filled past its limit that is
        // maxSize rows.
        QCOMPARE(model.showingCount(), LogBufferService::maxSize);
    }

    void clearNeedsConfirmation_data()
    {
        QTest::addColumn<Filter>("filter");
        QTest::addColumn<QStringList>("shownAfter");
        // After a clear the buffer holds a single info entry, "Logs cleared". The All and Info
        // filters show it; Error and Warn show nothing.
        QTest::newRow("all") << Filter::all << QStringList{QStringLiteral("Logs cleared")};
        QTest::newRow("info") << Filter::info << QStringList{QStringLiteral("Logs cleared")};
        QTest::newRow("error") << Filter::error << QStringList();
        QTest::newRow("warn") << Filter::warn << QStringList();
    }

    void clearNeedsConfirmation()
    {
        QFETCH(Filter, filter);
        QFETCH(QStringList, shownAfter);
        LogBufferService buffer;
        fillMixed(buffer);
        LogsTabModel model(&buffer);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setLevelFilter(filter);

        // Asking to clear only raises the confirmation; the buffer is untouched until
        // confirmClear.
        model.requestClear();
        QVERIFY(model.showClearConfirm());
        model.cancelClear();
        QVERIFY(!model.showClearConfirm());
        // Cancelling leaves all seven entries.
        QCOMPARE(model.totalCount(), 7);

        model.requestClear();
        model.confirmClear();
        QVERIFY(!model.showClearConfirm());
        // The clear leaves one entry behind, which the Info count below confirms as info level.
        QCOMPARE(model.totalCount(), 1);
        QCOMPARE(shownMessages(model), shownAfter);
        QCOMPARE(model.countForFilter(Filter::info), 1);
    }

    // An empty buffer (as after shutdown) offers nothing to clear.
    void emptyBufferCannotBeCleared()
    {
        LogBufferService buffer;
        LogsTabModel model(&buffer);
        QCOMPARE(model.totalCount(), 0);
        // With no entries there is nothing to clear, so requestClear must not show a confirmation.
        QVERIFY(!model.canClear());
        model.requestClear();
        QVERIFY(!model.showClearConfirm());
        buffer.append(LogLevel::info, QStringLiteral("x"));
        QVERIFY(model.canClear());
        // Destroying the buffer empties it. The model drops its rows and canClear turns false
        // again.
        buffer.destroy();
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.canClear());
    }

    // Auto-scroll asks the view to follow new rows, also once the full buffer keeps its count,
    // never while off, and not for entries the filter hides.
    void autoScroll()
    {
        LogBufferService buffer;
        LogsTabModel model(&buffer);
        model.setLevelFilter(Filter::info);
        QSignalSpy scrolls(&model, &LogsTabModel::scrollToEndRequested);
        // The entry passes the Info filter, so one scroll request is made.
        buffer.append(LogLevel::info, QStringLiteral("a"));
        QCOMPARE(scrolls.count(), 1);
        // A warn entry is hidden by the Info filter and asks for no scroll.
        buffer.append(LogLevel::warn, QStringLiteral("hidden"));
        QCOMPARE(scrolls.count(), 1);

        // The first toggle turns auto-scroll off, as it starts on.
        model.toggleAutoScroll();
        QVERIFY(!model.autoScroll());
        buffer.append(LogLevel::info, QStringLiteral("b"));
        QCOMPARE(scrolls.count(), 1);
        model.toggleAutoScroll();
        // Turning it back on makes no request by itself; only the next shown entry does.
        QCOMPARE(scrolls.count(), 1); // takes effect at the next change
        buffer.append(LogLevel::info, QStringLiteral("c"));
        QCOMPARE(scrolls.count(), 2);

        // Switching to All and appending maxSize entries fills the buffer, so from here each
        // append also drops one.
        model.setLevelFilter(Filter::all);
        for (int i = 0; i < LogBufferService::maxSize; ++i)
            buffer.append(LogLevel::info, QStringLiteral("fill"));
        // Requests made while filling are discarded, so only the next append is counted.
        scrolls.clear();
        QCOMPARE(model.showingCount(), LogBufferService::maxSize);
        buffer.append(LogLevel::info, QStringLiteral("newest"));
        // The row count stays at maxSize (one added, one dropped), yet the view must still be
        // asked to scroll.
        QCOMPARE(model.showingCount(), LogBufferService::maxSize);
        QCOMPARE(scrolls.count(), 1);
    }

    void rowTexts()
    {
        LogBufferService buffer;
        LogEntry entry = LogEntry::make(LogLevel::fatal, QStringLiteral("boom"), std::nullopt,
                                        {{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("a"), QStringLiteral("1")}});
        // 65 ms is padded to three digits in the time text, giving "09:08:07.065".
        entry.timestamp = QDateTime(QDate(2026, 5, 4), QTime(9, 8, 7, 65));
        buffer.append(entry);
        LogsTabModel model(&buffer);
        const QModelIndex row = model.index(0);
        QCOMPARE(model.data(row, LogsTabModel::TimeRole).toString(), QStringLiteral("09:08:07.065"));
        QCOMPARE(model.data(row, LogsTabModel::LevelRole).toString(), QStringLiteral("FATAL"));
        QCOMPARE(model.data(row, LogsTabModel::LevelColorRole).toString(), QStringLiteral("red"));
        // A std::nullopt source gives an empty Source role, not "main".
        QCOMPARE(model.data(row, LogsTabModel::SourceRole).toString(), QString());
        // The context was given as b then a; the row text lists keys sorted, "a=1 b=2".
        QCOMPARE(model.data(row, LogsTabModel::ContextRole).toString(), QStringLiteral("a=1 b=2"));
        QCOMPARE(model.data(row, LogsTabModel::IdRole).toString(), entry.id.toString(QUuid::WithoutBraces));
    }

    // The export holds the shown entries only, one line each, UTF-8, in the headless form.
    void exportShownEntries()
    {
        LogBufferService buffer;
        fillMixed(buffer);
        // A line break and non-ASCII text check the export's escaping and UTF-8 encoding.
        LogEntry multiLine = LogEntry::make(LogLevel::error, QStringLiteral("two\nlines — ünïcode"));
        buffer.append(multiLine);
        LogsTabModel model(&buffer);
        // Exports only what is shown: the Error filter keeps "Upload failed" and this entry,
        // leaving the fatal entry out.
        model.setLevelFilter(Filter::error);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        // Takes a file URL string, as a file dialog would give.
        QVERIFY(model.exportShown(QUrl::fromLocalFile(path).toString()));
        QCOMPARE(model.exportError(), QString());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // Splitting on '\n' gives three parts: two entry lines, plus an empty string after the
        // final line break.
        QCOMPARE(lines.size(), 3); // two entries and the final line break
        const LogEntry upload = model.entryAt(0);
        // Each line is an ISO timestamp with milliseconds, the upper-case level, the source in
        // brackets, the message, and the context as a JSON object.
        QCOMPARE(lines.at(0), upload.timestamp.toString(Qt::ISODateWithMs)
                                  + QStringLiteral(" ERROR [mac-relay] Upload failed {\"file\":\"a.jpg\",\"status\":\"500\"}"));
        QVERIFY2(lines.at(1).endsWith(QStringLiteral(" ERROR [main] two\\nlines — ünïcode")), qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QString());
    }

    void exportFailureIsReported()
    {
        LogBufferService buffer;
        fillMixed(buffer);
        LogsTabModel model(&buffer);
        QTemporaryDir dir;
        // A plain path whose folder does not exist: the export fails, and the error text starts
        // with a fixed prefix.
        QVERIFY(!model.exportShown(dir.filePath(QStringLiteral("missing-folder/log.txt"))));
        QVERIFY2(model.exportError().startsWith(QStringLiteral("Could not save the log: ")), qPrintable(model.exportError()));
        // An empty path fails with its own message rather than a file error.
        QVERIFY(!model.exportShown(QString()));
        QCOMPARE(model.exportError(), QStringLiteral("No file chosen"));
    }

    // A new entry changes the chips' counts in place: the five chips are made once, not again
    // for every entry (which would also drop their focus and hover state).
    void chipsStayAsEntriesArrive()
    {
        // Uses the real application state, so the tab's model follows app.logBuffer().
        AppState app;
        test::TabScreen ui(app);
        // Appended before loading, so the Warn chip starts at "(1)".
        app.logBuffer().append(LogLevel::warn, QStringLiteral("Heartbeat late"));
        QVERIFY2(ui.load(QStringLiteral("LogsTab")), qPrintable(ui.errors()));
        // QPointer turns null if a chip is destroyed, so a rebuilt chip fails the checks below
        // even if a new one has the same name.
        QList<QPointer<QQuickItem>> chips;
        for (const char* name : {"All", "Info", "Warn", "Error", "Debug"}) {
            chips.append(ui.find(QStringLiteral("chip_") + QLatin1String(name)));
            QVERIFY2(chips.last(), name);
        }
        QCOMPARE(ui.text(QStringLiteral("chipCount_Warn")), QStringLiteral("(1)"));

        app.logBuffer().append(LogLevel::warn, QStringLiteral("Heartbeat late again"));
        app.logBuffer().append(LogLevel::error, QStringLiteral("Upload failed"));
        // The view updates after the append rather than within it, so this waits for the text
        // instead of reading it once.
        QTRY_COMPARE(ui.text(QStringLiteral("chipCount_Warn")), QStringLiteral("(2)"));
        QCOMPARE(ui.text(QStringLiteral("chipCount_Error")), QStringLiteral("(1)"));
        // Each saved chip must still exist and be the very item found by its name now.
        for (const QPointer<QQuickItem>& chip : chips)
            QVERIFY2(chip && chip == ui.find(chip->objectName()), "a chip was made again");

        // Choosing a chip filters the list and keeps the chips too.
        ui.click(chips.at(3));
        QTRY_COMPARE(ui.text(QStringLiteral("showingText")), QStringLiteral("Showing: 1"));
        for (const QPointer<QQuickItem>& chip : chips)
            QVERIFY2(chip && chip == ui.find(chip->objectName()), "a chip was made again");
    }

    // The screen: a chip, typing into the search field, and the confirmed clear, by clicks and keys.
    void screenFilterSearchClear()
    {
        AppState app;
        test::TabScreen ui(app);
        // Fills the buffer with 500 entries, as the totals below expect.
        fillLogBuffer(app);
        QVERIFY2(ui.load(QStringLiteral("LogsTab")), qPrintable(ui.errors()));
        QCOMPARE(ui.text(QStringLiteral("totalText")), QStringLiteral("Total: 500"));
        QCOMPARE(ui.text(QStringLiteral("showingText")), QStringLiteral("Showing: 500"));
        const LogBufferService& buffer = app.logBuffer();
        QQuickItem* list = ui.find(QStringLiteral("logList"));
        QVERIFY(list);
        // Only the rows in view exist.
        const int live = int(list->property("contentItem").value<QQuickItem*>()->childItems().size());
        QVERIFY2(live > 5 && live < 100, qPrintable(QString::number(live)));

        ui.click(ui.find(QStringLiteral("chip_Error")));
        // The expected count comes from the buffer itself, so the test does not depend on what
        // fillLogBuffer writes.
        const int errors = int(expectedMessages(buffer, Filter::error, {}).size());
        QTRY_COMPARE(ui.text(QStringLiteral("showingText")), QStringLiteral("Showing: %1").arg(errors));
        QCOMPARE(list->property("count").toInt(), errors);

        ui.click(ui.find(QStringLiteral("chip_All")));
        ui.click(ui.find(QStringLiteral("searchField")));
        // Typed in capitals, while the expectation uses "contacts"; the counts agree only because
        // the search ignores case.
        for (const QChar c : QStringLiteral("CONTACTS"))
            QTest::keyClick(ui.window(), c.toLatin1());
        const int matches = int(expectedMessages(buffer, Filter::all, QStringLiteral("contacts")).size());
        QVERIFY(matches > 0 && matches < 500);
        QTRY_COMPARE(ui.text(QStringLiteral("showingText")), QStringLiteral("Showing: %1").arg(matches));
        // Rows are striped by their new positions, also rows kept from before the search.
        QMetaObject::invokeMethod(list, "forceLayout");
        QTRY_VERIFY2(stripedByPosition(list), "rows not striped by position after a search");

        QQuickItem* bar = ui.find(QStringLiteral("clearConfirmBar"));
        // isShown checks the bar and each of its ancestors, since hiding a parent hides the bar.
        QVERIFY(!test::TabScreen::isShown(bar));
        ui.click(ui.find(QStringLiteral("clearButton")));
        QTRY_VERIFY(test::TabScreen::isShown(bar));
        ui.click(ui.find(QStringLiteral("cancelClearButton")));
        QTRY_VERIFY(!test::TabScreen::isShown(bar));
        // Cancelling through the screen must leave all 500 entries.
        QCOMPARE(buffer.entries().size(), 500);
        ui.click(ui.find(QStringLiteral("clearButton")));
        QTRY_VERIFY(test::TabScreen::isShown(bar));
        // The bar's row is laid out at the next polish; on a loaded machine a click sent before
        // it would land where the button is not yet.
        QQuickItem* confirm = ui.find(QStringLiteral("confirmClearButton"));
        // The button must have a size, lie inside the bar, and sit in its right half.
        const auto laidOut = [bar, confirm] {
            const QRectF barRect = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
            const QRectF buttonRect = confirm->mapRectToScene(QRectF(0, 0, confirm->width(), confirm->height()));
            return !buttonRect.isEmpty() && barRect.contains(buttonRect) && buttonRect.left() > barRect.center().x();
        };
        QTRY_VERIFY(laidOut());
        ui.click(confirm);
        // Only the "Logs cleared" entry remains.
        QTRY_COMPARE(ui.text(QStringLiteral("totalText")), QStringLiteral("Total: 1"));
        QVERIFY(!test::TabScreen::isShown(bar));
        // The search still holds "CONTACTS"; "Logs cleared" does not match it.
        QCOMPARE(ui.text(QStringLiteral("showingText")), QStringLiteral("Showing: 0"));

        // Walks the Tab chain from the tab's root; every focusable item reached must have an
        // accessible name.
        int reached = 0;
        QCOMPARE(test::unnamedInTabChain(ui.root(), &reached), QStringList());
        // At least six items must be reached, so an almost empty chain cannot pass.
        QVERIFY(reached >= 6);
    }

    void renders()
    {
        // Renders each of the Logs tab's named states, light and dark, and checks each shows
        // something.
        test::renderStates(logsTabStates());
    }

private:
    // A member of the test object, so it lasts through every slot; each AppState the tests create
    // works in this temporary home.
    test::TemporaryHome m_home;
};

// Creates the application and runs each private slot in turn, calling a _data slot before its test
// for each row.
QTEST_MAIN(TestLogsTab)
#include "tst_logstab.moc"
