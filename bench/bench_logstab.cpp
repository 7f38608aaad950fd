// The Logs tab under load: a full buffer (500 entries) receiving 20 entries a second while a
// person types into the search field and flips the level chips. Prints the time per keystroke
// for the filtering alone and with the list view rebuilding its rows (wall time, and the main
// thread's processor time, which other processes on a shared machine do not inflate), and counts
// the row delegates the real screen creates while scrolling from top to bottom.
//
//   bench_logstab [--seconds N]
#include "core/appstate.h"
#include "core/logbufferservice.h"
#include "ui/logstabmodel.h"
#include "testsupport.h"
#include "ui/uicontext.h"
#include "ui/uiengine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace velto;

namespace {

const char* const words[] = {"Connection established", "Heartbeat", "Uploaded attachment", "Sent message to chat",
                              "Historical sync page", "Contacts sync finished", "Reconnecting in 4s",
                              "Failed to read row", "Watcher poll", "Account detection"};

LogEntry entry(int i)
{
    static const LogLevel levels[] = {LogLevel::info, LogLevel::debug, LogLevel::info, LogLevel::warn,
                                      LogLevel::info, LogLevel::error, LogLevel::debug, LogLevel::trace};
    LogContext context;
    if (i % 5 == 0)
        context = {{QStringLiteral("rowId"), QString::number(1000 + i)}, {QStringLiteral("chat"), QStringLiteral("iMessage;-;+15551234567")}};
    return LogEntry::make(levels[i % 8], QStringLiteral("%1 #%2").arg(QLatin1String(words[i % 10])).arg(i),
                          i % 3 ? QStringLiteral("mac-relay") : QStringLiteral("main"), context);
}

struct Figures {
    QList<double> ms;
    void add(qint64 ns) { ms.append(double(ns) / 1e6); }
    double at(double q) const
    {
        if (ms.isEmpty())
            return 0;
        QList<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(qMin<qsizetype>(sorted.size() - 1, qsizetype(q * double(sorted.size()))));
    }
    void print(const char* what) const
    {
        std::printf("%-44s n=%-4lld median %.3f ms   p95 %.3f ms   max %.3f ms\n", what, (long long)ms.size(), at(0.5),
                    at(0.95), at(1.0));
    }
};

// The main thread's own processor time: on a shared machine the wall time of a keystroke also
// counts the time other processes held the processor.
qint64 threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void pump(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms - int(timer.elapsed()));
}

// The keystrokes of typing a word and deleting it again, with a chip flip now and then.
QStringList keystrokes()
{
    QStringList queries;
    for (const QString& word : {QStringLiteral("connection"), QStringLiteral("MAC-RELAY"), QStringLiteral("row 12")}) {
        for (int n = 1; n <= word.size(); ++n)
            queries.append(word.left(n));
        for (int n = word.size() - 1; n >= 0; --n)
            queries.append(word.left(n));
    }
    return queries;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QT_LOGGING_RULES", "com.velto.*=false");
    test::TemporaryHome home;
    QApplication app(argc, argv);
    int seconds = 6;
    const QStringList args = app.arguments();
    if (const qsizetype i = args.indexOf(QStringLiteral("--seconds")); i >= 0 && i + 1 < args.size())
        seconds = qMax(1, args.at(i + 1).toInt());

    AppState state;
    UiContext context(&state, nullptr);
    LogBufferService& buffer = state.logBuffer();
    int next = 0;
    while (buffer.entries().size() < LogBufferService::maxSize)
        buffer.append(entry(next++));
    // 20 entries a second, as a busy relay writes them.
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, &app, [&] { buffer.append(entry(next++)); });
    feeder.start(50);

    std::printf("buffer: %lld entries, +20 entries/s while measuring\n\n", (long long)buffer.entries().size());

    // 1. The filtering alone: the model the screen binds to, no view.
    {
        LogsTabModel model(&buffer);
        Figures search, chips;
        const QStringList queries = keystrokes();
        QElapsedTimer clock;
        clock.start();
        int i = 0;
        while (clock.elapsed() < qint64(seconds) * 1000) {
            QElapsedTimer t;
            t.start();
            model.setSearchQuery(queries.at(i % queries.size()));
            search.add(t.nsecsElapsed());
            if (i % 10 == 9) {
                t.restart();
                model.setLevelFilter(LogsTabModel::LogLevelFilter((i / 10) % 5));
                chips.add(t.nsecsElapsed());
            }
            ++i;
            pump(60); // a fast typist's pace; the feeder keeps appending meanwhile
        }
        search.print("search keystroke, model only");
        chips.print("chip change, model only");
    }

    // 2. The real screen: keystrokes until the list has rebuilt its rows, and lazy rows.
    QQmlEngine engine;
    configureUiEngine(engine);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Velto/Ui/LogsTab.qml")));
    auto* tab = qobject_cast<QQuickItem*>(component.create());
    if (!tab) {
        std::fprintf(stderr, "LogsTab did not load: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    QQuickWindow window;
    window.resize(1000, 700);
    tab->setParentItem(window.contentItem());
    tab->setSize(QSizeF(1000, 700));
    window.show();
    pump(200);
    auto* model = qobject_cast<LogsTabModel*>(tab->property("model").value<QObject*>());
    QQuickItem* list = nullptr;
    const QList<QQuickItem*> items = tab->findChildren<QQuickItem*>(QStringLiteral("logList"));
    if (!items.isEmpty())
        list = items.first();
    if (!model || !list) {
        std::fprintf(stderr, "LogsTab has no model or no logList\n");
        return 1;
    }
    {
        Figures search, searchCpu;
        const QStringList queries = keystrokes();
        QElapsedTimer clock;
        clock.start();
        int i = 0;
        while (clock.elapsed() < qint64(seconds) * 1000) {
            QElapsedTimer t;
            t.start();
            const qint64 cpu0 = threadCpuNs();
            model->setSearchQuery(queries.at(i % queries.size()));
            QMetaObject::invokeMethod(list, "forceLayout");
            search.add(t.nsecsElapsed());
            searchCpu.add(threadCpuNs() - cpu0);
            ++i;
            pump(60);
        }
        search.print("search keystroke, model + list rows rebuilt");
        searchCpu.print("  the same, thread CPU time");
    }

    // Scroll the whole list with every entry shown and count the row delegates that exist.
    model->setSearchQuery(QString());
    model->setLevelFilter(LogsTabModel::LogLevelFilter::all);
    model->setAutoScroll(false);
    feeder.stop();
    pump(400); // lets a running follow-the-end animation finish
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    QMetaObject::invokeMethod(list, "forceLayout");
    auto* contentItem = list->property("contentItem").value<QQuickItem*>();
    QSet<QQuickItem*> seen;
    int created = 0;
    int maxLive = 0;
    auto census = [&] {
        const QList<QQuickItem*> live = contentItem->childItems();
        maxLive = qMax(maxLive, int(live.size()));
        for (QQuickItem* item : live) {
            if (!seen.contains(item)) {
                seen.insert(item);
                ++created;
                QObject::connect(item, &QObject::destroyed, &app, [&seen, item] { seen.remove(item); });
            }
        }
    };
    QCoreApplication::processEvents();
    int firstIndex = -1;
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, firstIndex), Q_ARG(qreal, 20.0),
                              Q_ARG(qreal, list->property("contentY").toDouble() + 2));
    std::printf("\nfirst row in view before scrolling: %d\n", firstIndex);
    census();
    const int firstScreen = int(contentItem->childItems().size());
    const double viewHeight = list->height();
    int steps = 0;
    const auto lastRowInView = [&] {
        int index = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, 20.0),
                                  Q_ARG(qreal, list->property("contentY").toDouble() + viewHeight - 2));
        return index == model->rowCount() - 1;
    };
    while (!lastRowInView() && steps < 2000) {
        list->setProperty("contentY", list->property("contentY").toDouble() + viewHeight / 3);
        QMetaObject::invokeMethod(list, "forceLayout");
        QCoreApplication::processEvents();
        census();
        ++steps;
    }
    std::printf("rows in the model: %d; list view %.0f px high\n", model->rowCount(), viewHeight);
    // Row items are the rows in view and the cache around them, plus those the view keeps for reuse.
    std::printf("row items existing on the first screen: %d\n", firstScreen);
    std::printf("row items existing at most while scrolling: %d (in %d scroll steps of a third of the view)\n", maxLive,
                steps);
    std::printf("row items that existed over the whole scroll: %d for %d rows\n", created, model->rowCount());
    delete tab;
    return 0;
}
