// The window's costs on the real `velto` executable, on a virtual X display (Xvfb) with a small
// tray host (trayer), a simulated Messages database, the osascript stand-in and the reference
// server, registered as a user would with `velto register`:
//   - time from starting `velto` to the window's first frame (several starts; the first one is
//     reported apart, it pays for cold caches), and to the relay authenticated at the server;
//   - RSS with the window open, right at the first frame and once the relay is connected;
//   - idle with the window open and then closed (a WM_DELETE_WINDOW, as a window manager sends
//     it): CPU time and RSS from /proc, and the wake-ups of each thread, which show whether any
//     timer runs while nothing happens.
//
//   bench_ui [--starts N] [--idle-open S] [--idle-closed S] [--opengl]
//
// Without Xvfb it says so and measures nothing; without a tray host it skips the window-closed
// part (closing the window quits when there is no tray, by design).
#include "benchcli.h"
#include "messagessimulator.h"
#include "procstats.h"
#include "relayserverharness.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>

using namespace velto;
using bench::readWholeFile;
using bench::statusValue;

namespace {

// Launches the real velto executable on its own Xvfb display, with a trayer tray host when one is
// found, after filling a small simulated Messages database and registering velto with the
// reference server harness, then times several starts and measures idle cost. Each start is timed
// from QProcess::start until velto's first-frame line appears in its log, and then until the
// server sees an authenticated relay; ProcessSample readings taken at the frame and after a
// settling pause give RSS. The last start keeps running for the idle phases, where samples before
// and after a quiet period give CPU, RSS and per-thread wake-ups, and the server's events give the
// frames sent meanwhile. The window-closed phase needs a tray host and a mapped window found
// through Display. Children are stopped in the reverse order of their start.
struct ProcessSample : bench::ProcessFigures {
    // Per thread (by id): its name and its context switches so far. A thread that sleeps on a
    // timer or a socket wakes once per event, so the difference over a quiet period counts them.
    QMap<QString, QPair<QString, qint64>> threads;
};

ProcessSample sample(qint64 pid)
{
    ProcessSample s;
    // Assigning through the base reference fills the inherited figures and leaves threads empty
    // for the loop below.
    static_cast<bench::ProcessFigures&>(s) = bench::readProcess(pid);
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // Each directory under /proc/<pid>/task is one thread. Its id stays the map key, so the same
    // thread pairs up across two samples.
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray taskStatus = readWholeFile(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
        const QString name = QString::fromUtf8(readWholeFile(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"))).trimmed();
        s.threads.insert(tid, {name, statusValue(taskStatus, "voluntary_ctxt_switches:")
                                         + statusValue(taskStatus, "nonvoluntary_ctxt_switches:")});
    }
    return s;
}

void printIdle(const char* what, int seconds, const ProcessSample& before, const ProcessSample& after,
               const QString& frames)
{
    // The share is taken over the quiet period; for example, 0.3 s of CPU over 30 s prints 1.00%
    // of one core. main calls this only with seconds above 0, and the RSS shown is the after
    // figure.
    const double cpu = after.cpuSeconds - before.cpuSeconds;
    std::printf("%s, %d s: CPU %.2f s (%.2f%% of one core), RSS %.1f MiB\n    frames the relay sent meanwhile: %s\n",
                what, seconds, cpu, 100.0 * cpu / seconds, double(after.rssKiB) / 1024.0,
                frames.isEmpty() ? "none" : qPrintable(frames));
    qint64 total = 0;
    for (auto it = after.threads.cbegin(); it != after.threads.cend(); ++it) {
        // A thread missing from the earlier sample counts from 0, so its whole count is taken as
        // wake-ups of this period. Threads that have ended are absent from after and are not
        // counted.
        const qint64 was = before.threads.value(it.key(), {QString(), 0}).second;
        const qint64 woke = it.value().second - was;
        total += woke;
        if (woke > 0)
            std::printf("    thread %-16s woke %5lld times (%.2f/s)\n", qPrintable(it.value().first), qlonglong(woke),
                        double(woke) / seconds);
    }
    std::printf("    all %lld threads: %lld wake-ups\n", qlonglong(after.threads.size()), qlonglong(total));
}

// Returns the value at size/2 of a sorted copy, which is the upper middle for an even count; for
// example, {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives 3. An empty list gives 0, which is what
// prints when no warm start connected.
double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// The few X requests the bench makes itself: whether a tray host owns the tray selection, and
// closing the window the way a window manager asks a client to.
class Display {
public:
    // Connects to the named display, moves the root iterator forward to the screen number
    // xcb_connect reported, and keeps that screen's root. On a connection error the root stays 0,
    // so ok() is false; the destructor disconnects in both cases.
    explicit Display(const QByteArray& name)
    {
        int screen = 0;
        m_connection = xcb_connect(name.constData(), &screen);
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screen; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
        m_screen = screen;
    }
    ~Display() { xcb_disconnect(m_connection); }
    bool ok() const { return m_root != 0; }

    bool trayHostRunning()
    {
        // A tray host owns the selection _NET_SYSTEM_TRAY_S<n> for screen n, for example
        // _NET_SYSTEM_TRAY_S0. A missing reply and an owner of None both mean no host.
        const xcb_atom_t tray = atom(QStringLiteral("_NET_SYSTEM_TRAY_S%1").arg(m_screen).toLatin1());
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, tray), nullptr);
        const bool owned = reply && reply->owner != XCB_NONE;
        free(reply);
        return owned;
    }

    // A mapped top-level window whose title contains `title`; 0 when none.
    xcb_window_t findMapped(const QByteArray& title)
    {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        // Only direct children of the root are searched, and the loop stops at the first match.
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            // The title is read from WM_NAME, up to 256 four-byte units, and matched as a byte
            // substring.
            if (mapped && property(children[i], XCB_ATOM_WM_NAME).contains(title))
                found = children[i];
        }
        free(tree);
        return found;
    }

    // Builds a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW in its first data word. With
    // an empty event mask, it goes to the client that created the window. The flush sends it
    // before the caller starts waiting for the window to unmap.
    void requestClose(xcb_window_t window)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(m_connection);
    }

private:
    // Interns the name, creating the atom when it is absent, since only-if-exists is false; a
    // failed request gives XCB_NONE.
    xcb_atom_t atom(const QByteArray& name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, false, uint16_t(name.size()), name.constData()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        free(reply);
        return value;
    }
    QByteArray property(xcb_window_t window, xcb_atom_t name)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, false, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    xcb_connection_t* m_connection = nullptr;
    // Stays 0 until the constructor reaches a screen, which is what ok() tests.
    xcb_window_t m_root = 0;
    int m_screen = 0;
};

// Stops a child with SIGTERM, then SIGKILL.
void stop(QProcess& process)
{
    // A child that has already ended is left alone. Otherwise it gets 5 s to end after SIGTERM,
    // then a SIGKILL and 2 s more.
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption startsOption = bench::valueOption("starts", "Starts of velto to time (6).", "n", "6");
    const QCommandLineOption openOption =
        bench::valueOption("idle-open", "Quiet seconds measured with the window open (30).", "s", "30");
    const QCommandLineOption closedOption =
        bench::valueOption("idle-closed", "Quiet seconds measured with the window closed (60).", "s", "60");
    const QCommandLineOption openglOption(QStringLiteral("opengl"),
                                          QStringLiteral("Draw with OpenGL even without a GPU (velto's own choice "
                                                         "then is Qt Quick's software renderer)."));
    QCommandLineParser parser;
    bench::parseArguments(parser, app, "Start-up time, memory and idle cost of the velto window.",
                          {startsOption, openOption, closedOption, openglOption});
    // At least one start, and quiet periods of at least zero seconds. A value that is not a number
    // reads as 0, which means one start or a skipped period.
    const int starts = qMax(1, parser.value(startsOption).toInt());
    const int idleOpen = qMax(0, parser.value(openOption).toInt());
    const int idleClosed = qMax(0, parser.value(closedOption).toInt());

    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    // Exits with 0, so a machine without Xvfb counts as having nothing to measure rather than as a
    // failure.
    if (xvfb.isEmpty()) {
        std::printf("bench_ui needs Xvfb (Debian: xvfb) and a tray host (trayer); Xvfb not found, nothing measured\n");
        return 0;
    }
    const QString binDir = QCoreApplication::applicationDirPath();
    const QString velto = QDir(binDir).filePath(QStringLiteral("velto"));

    // A display of our own, its number chosen by the server.
    QProcess display;
    // With -displayfd 1, Xvfb picks a free display number and writes it to its standard output,
    // which the wait below reads; -nolisten tcp keeps the display local.
    display.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!display.waitForReadyRead(10000)) {
        std::fprintf(stderr, "Xvfb did not start: %s\n", display.readAllStandardError().constData());
        return 1;
    }
    // For example, an output of "7\n" becomes ":7".
    const QByteArray displayName = ':' + display.readAllStandardOutput().trimmed();
    Display x(displayName);
    if (!x.ok()) {
        std::fprintf(stderr, "cannot open display %s\n", displayName.constData());
        stop(display);
        return 1;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(displayName));
    // QT_QPA_PLATFORM and WAYLAND_DISPLAY are removed so that Qt in the children uses DISPLAY, the
    // X server started above.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the XEmbed tray of the display, not a desktop's
    if (parser.isSet(openglOption))
        env.insert(QStringLiteral("QSG_RHI_BACKEND"), QStringLiteral("opengl"));

    QProcess tray;
    bool haveTray = false;
    if (!trayer.isEmpty()) {
        tray.setProcessEnvironment(env);
        tray.setStandardOutputFile(QProcess::nullDevice());
        tray.setStandardErrorFile(QProcess::nullDevice());
        tray.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                            QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                            QStringLiteral("24")});
        // The tray counts only once the tray selection has an owner, not merely once trayer has
        // started.
        haveTray = tray.waitForStarted(5000) && bench::waitFor([&] { return x.trayHostRunning(); }, std::chrono::seconds(10));
    }
    if (!haveTray)
        std::printf("no tray host (Debian: trayer): the window-closed figures are skipped\n");

    // A set-up Mac: a Messages database, Messages answering automation, a registered relay.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Set both on this process and in env, so the simulator here and the velto children use the
    // same home.
    qputenv("VELTO_HOME", home.path().toUtf8());
    env.insert(QStringLiteral("VELTO_HOME"), home.path());
    env.insert(QStringLiteral("VELTO_OSASCRIPT"), QDir(binDir).filePath(QStringLiteral("osascript")));
    env.remove(QStringLiteral("DISABLE_AUTO_START"));
    // Makes velto log the "velto: first frame" line that the start loop searches for.
    env.insert(QStringLiteral("VELTO_REPORT_FIRST_FRAME"), QStringLiteral("1"));
    {
        // The simulator is destroyed at the end of this block, before any velto process starts.
        sim::MessagesSimulator simulator(home.path());
        sim::FillOptions fill = sim::FillOptions::preset(QStringLiteral("small")).value();
        fill.writeAttachmentFiles = false;
        if (!simulator.init().ok() || !simulator.fill(fill).ok()) {
            std::fprintf(stderr, "cannot fill the Messages database\n");
            return 1;
        }
    }
    RelayServerHarness server;
    if (!server.start()) { // the default PING schedule (30 s), as a real server has it
        std::fprintf(stderr, "server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QProcess registration;
    registration.setProcessEnvironment(env);
    // Runs the same executable with the same environment and must exit with 0 within 30 s, so
    // every later start finds a registered relay in this home.
    registration.start(velto, {QStringLiteral("register"), QStringLiteral("--token"), server.issueRegistrationToken(),
                               QStringLiteral("--server"), server.wsUrl().toString()});
    if (!registration.waitForFinished(30000) || registration.exitCode() != 0) {
        std::fprintf(stderr, "registration failed: %s\n", registration.readAllStandardError().constData());
        return 1;
    }

    std::printf("display %s (%s), tray host: %s, renderer: %s\n\n", displayName.constData(), qPrintable(xvfb),
                haveTray ? "trayer" : "none", parser.isSet(openglOption) ? "OpenGL (forced)" : "velto's choice");

    QList<double> firstFrameMs, inProcessMs, connectedMs, rssFirstFrame, rssConnected;
    QProcess relay;
    relay.setProcessEnvironment(env);
    const QString logPath = QDir(home.path()).filePath(QStringLiteral("velto.log"));
    for (int run = 1; run <= starts; ++run) {
        // The files are set again before every start because QProcess applies redirection per
        // start. The default truncation empties velto.log, so the marker search sees only this
        // run.
        relay.setStandardOutputFile(logPath);
        relay.setStandardErrorFile(QDir(home.path()).filePath(QStringLiteral("velto.err")));
        QElapsedTimer clock;
        clock.start();
        relay.start(velto, {});
        QByteArray marker;
        const bool framed = bench::waitFor(
            [&] {
                const QByteArray log = readWholeFile(logPath);
                const qsizetype at = log.indexOf("velto: first frame ");
                if (at < 0)
                    return false;
                // 19 is the length of "velto: first frame ", so marker is the text after it up to
                // the next space, which is velto's own millisecond count.
                marker = log.mid(at + 19, log.indexOf(' ', at + 19) - at - 19);
                return true;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(2)); // fine steps: the wait is timed
        // Taken after the wait returns, so it includes up to one 2 ms poll step and the file read.
        const double frameMs = double(clock.nsecsElapsed()) / 1e6;
        if (!framed) {
            std::fprintf(stderr, "start %d: no first frame within 60 s; velto said:\n%s%s\n", run,
                         readWholeFile(logPath).constData(), readWholeFile(QDir(home.path()).filePath(QStringLiteral("velto.err"))).constData());
            stop(relay);
            return 1;
        }
        const ProcessSample atFrame = sample(relay.processId());
        // Waits up to 30 s after the frame. toConnected is counted from the same start as frameMs.
        const bool connected = server.waitForAuthenticatedRelay({}, std::chrono::seconds(30));
        const double toConnected = double(clock.nsecsElapsed()) / 1e6;
        QThread::sleep(3); // the dashboard settles: permission probe, account detection, first syncs
        const ProcessSample settled = sample(relay.processId());
        std::printf("start %d: first frame after %.0f ms (velto's own count from main: %s ms); relay authenticated "
                    "after %s; RSS at first frame %.1f MiB, connected and settled %.1f MiB (peak %.1f MiB)\n",
                    run, frameMs, marker.constData(),
                    connected ? qPrintable(QStringLiteral("%1 ms").arg(toConnected, 0, 'f', 0)) : "never (30 s)",
                    double(atFrame.rssKiB) / 1024.0, double(settled.rssKiB) / 1024.0, double(settled.peakKiB) / 1024.0);
        // The first start is left out of the medians as the cold one, unless it is the only start.
        if (run > 1 || starts == 1) {
            firstFrameMs << frameMs;
            inProcessMs << marker.toDouble();
            if (connected)
                connectedMs << toConnected;
            rssFirstFrame << double(atFrame.rssKiB) / 1024.0;
            rssConnected << double(settled.rssKiB) / 1024.0;
        }
        // Every start but the last is stopped, and the loop then waits until the server lists no
        // relay, so the next start's wait does not match the old connection. The last start stays
        // up for the idle phases.
        if (run < starts) {
            stop(relay);
            bench::waitFor([&] { return server.relays(std::chrono::seconds(2)).isEmpty(); }, std::chrono::seconds(10),
                           std::chrono::milliseconds(50)); // the server saw the close
        }
    }
    std::printf("\nmedian over %lld warm starts: first frame %.0f ms (in-process %.0f ms), relay authenticated %.0f ms, "
                "RSS at first frame %.1f MiB, with the window open and connected %.1f MiB\n\n",
                qlonglong(firstFrameMs.size()), median(firstFrameMs), median(inProcessMs), median(connectedMs),
                median(rssFirstFrame), median(rssConnected));

    // The process of the last start, which is still running.
    const qint64 pid = relay.processId();
    // What the relay sent in a quiet period, by type: the answers to the server's PINGs, and
    // anything else that woke it.
    const auto framesSince = [&](qint64 since) {
        // Counts the events after `since` whose source is the relay, by type, in QMap's sorted
        // order. For example, two events of type A and one of type B give "2 A, 1 B".
        QMap<QString, int> counts;
        for (const QJsonObject& e : server.events(since)) {
            if (e.value(QLatin1String("source")).toString() == QLatin1String("relay"))
                ++counts[e.value(QLatin1String("type")).toString()];
        }
        QStringList parts;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            parts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
        return parts.join(QStringLiteral(", "));
    };
    if (idleOpen > 0) {
        // Taken before the first sample, so any frame sent during the period comes after it.
        const qint64 since = server.lastSeq();
        const ProcessSample before = sample(pid);
        QThread::sleep(idleOpen);
        const ProcessSample after = sample(pid);
        printIdle("idle, window open on the Status tab, relay connected", idleOpen, before, after, framesSince(since));
    }
    if (haveTray && idleClosed > 0) {
        // Looks for a mapped window whose title contains "Velto"; if none is found, the bench ends
        // with an error.
        const xcb_window_t window = x.findMapped("Velto");
        if (!window) {
            std::fprintf(stderr, "the Velto window is not on the display\n");
            stop(relay);
            return 1;
        }
        x.requestClose(window);
        if (!bench::waitFor([&] { return !x.findMapped("Velto"); }, std::chrono::seconds(5))) {
            std::fprintf(stderr, "the window did not close\n");
            stop(relay);
            return 1;
        }
        // Two seconds let velto act on the close before the check that it is still running.
        QThread::sleep(2);
        if (relay.state() != QProcess::Running) {
            std::fprintf(stderr, "velto ended when its window closed\n");
            return 1;
        }
        const qint64 since = server.lastSeq();
        const ProcessSample before = sample(pid);
        QThread::sleep(idleClosed);
        const ProcessSample after = sample(pid);
        printIdle("idle, window closed (tray only), relay connected", idleClosed, before, after, framesSince(since));
        // Asked with a 2 s limit after the quiet period, to show whether the connection outlived
        // the closed window.
        std::printf("    relay still authenticated at the server: %s\n",
                    server.waitForAuthenticatedRelay({}, std::chrono::seconds(2)) ? "yes" : "no");
    }
    // Stopped in the reverse order of their start: velto, then the tray host, then the display
    // they use.
    stop(relay);
    stop(tray);
    stop(display);
    return 0;
}
