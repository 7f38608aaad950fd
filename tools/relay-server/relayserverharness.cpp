/*
 * Starts the relay server as a child process and drives it over loopback HTTP, blocking the caller
 * on local event loops. start() fills in the working paths, and launch() runs the process and
 * waits for its LISTENING line, which sets m_port and m_controlToken. Every later helper builds on
 * request(), which uses that port and token. restart() reuses the stored arguments and port, so it
 * needs a prior successful start. The temporary folder is created once and kept across restarts
 * until the harness goes away, and failures set m_error and return a failure value.
 */
#include "relayserverharness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace velto {

namespace {

const QLatin1String executableName("velto-relay-server");

// Builds one "name=value" query item; only the value is percent-encoded, so names must already be
// URL-safe.
QString query(const QString& name, const QString& value)
{
    return name + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

RelayServerHarness::RelayServerHarness(QObject* parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    // The server is on loopback; a proxy from the environment must not get in between.
    m_network->setProxy(QNetworkProxy::NoProxy);
}

RelayServerHarness::~RelayServerHarness()
{
    stop();
}

void RelayServerHarness::setExecutable(const QString& path)
{
    m_executable = path;
}

// An explicit path wins, then the environment's bin folder, then the path compiled in at build
// time.
QString RelayServerHarness::executable() const
{
    if (!m_executable.isEmpty())
        return m_executable;
    const QString binDir = qEnvironmentVariable("VELTO_BIN_DIR");
    if (!binDir.isEmpty())
        return QDir(binDir).filePath(executableName);
    return QStringLiteral(VELTO_RELAY_SERVER_BUILD_PATH);
}

QString RelayServerHarness::workDir() const
{
    return m_workDir ? m_workDir->path() : QString();
}

QUrl RelayServerHarness::wsUrl() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/relay").arg(m_port));
}

QUrl RelayServerHarness::httpBase() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

bool RelayServerHarness::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

// Any running server is stopped first. The temporary folder is created only on the first call, so
// files written by an earlier run stay available.
bool RelayServerHarness::start(const QStringList& arguments, quint16 port, std::chrono::milliseconds timeout)
{
    stop();
    if (!m_workDir) {
        m_workDir = std::make_unique<QTemporaryDir>();
        if (!m_workDir->isValid()) {
            m_error = QStringLiteral("cannot create a temporary folder");
            return false;
        }
    }
    m_arguments = arguments;
    // An option the caller already passed keeps its value; otherwise it is pointed into the
    // temporary folder, e.g. --events-file becomes <workDir>/events.jsonl.
    const auto addUnlessGiven = [this](const QString& option, const QString& name) {
        if (!m_arguments.contains(option))
            m_arguments << option << QDir(m_workDir->path()).filePath(name);
    };
    addUnlessGiven(QStringLiteral("--events-file"), QStringLiteral("events.jsonl"));
    addUnlessGiven(QStringLiteral("--storage-dir"), QStringLiteral("storage"));
    addUnlessGiven(QStringLiteral("--data-dir"), QStringLiteral("data"));
    m_port = port;
    return launch(timeout);
}

// Reuses m_arguments and m_port; because launch() stored the reported port, a server first started
// on port 0 comes back on that same concrete port.
bool RelayServerHarness::restart(std::chrono::milliseconds timeout)
{
    if (m_port == 0) {
        m_error = QStringLiteral("restart before a successful start");
        return false;
    }
    stop();
    // The old socket may linger briefly; try again until the time-out.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Each attempt gets the remaining time but at least 1000 ms, so a late attempt still has
        // time to see LISTENING; between failed attempts the loop sleeps 100 ms.
        if (launch(std::max(std::chrono::milliseconds(1000), timeout - std::chrono::milliseconds(clock.elapsed()))))
            return true;
        if (clock.elapsed() >= timeout.count())
            return false;
        QThread::msleep(100);
    }
}

// Starts the process with the stored arguments plus --port and blocks until it prints LISTENING,
// ends, fails to start, or the time-out fires.
bool RelayServerHarness::launch(std::chrono::milliseconds timeout)
{
    const QString program = executable();
    if (!QFileInfo(program).isExecutable()) {
        m_error = QStringLiteral("relay server executable not found: %1").arg(program);
        return false;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    // --port is appended here rather than stored, so m_arguments never carries it and a restart
    // can put in the current port.
    m_process->setArguments(QStringList(m_arguments) << QStringLiteral("--port") << QString::number(m_port));
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel); // its log shows in the test's output
    // Killed by the kernel when the test process ends in any way (an abort runs no destructor).
    const pid_t parent = ::getpid();
    m_process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the test ended before the line above took effect
            ::_exit(1);
    });

    QEventLoop loop;
    // Standard output is collected across reads because a line may arrive split over several
    // chunks.
    QByteArray output;
    std::optional<quint16> listening;
    static const QRegularExpression line(QStringLiteral("^LISTENING (\\d+)$"), QRegularExpression::MultilineOption);
    static const QRegularExpression tokenLine(QStringLiteral("^CONTROL-TOKEN (\\S+)$"),
                                              QRegularExpression::MultilineOption);
    connect(m_process.get(), &QProcess::readyReadStandardOutput, &loop, [&] {
        output += m_process->readAllStandardOutput();
        const auto match = line.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            listening = quint16(match.captured(1).toUInt());
            // The token is taken from the output gathered when LISTENING first matches, so it is
            // found only if the server printed it before or together with that line; otherwise it
            // is empty.
            m_controlToken = tokenLine.match(QString::fromUtf8(output)).captured(1);
            loop.quit();
        }
    });
    connect(m_process.get(), &QProcess::errorOccurred, &loop, [&] { loop.quit(); });
    connect(m_process.get(), &QProcess::finished, &loop, [&] { loop.quit(); });
    // All four outcomes quit the same loop; the code below tells them apart by whether a port was
    // captured and whether the process still runs.
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    m_process->start();
    loop.exec();

    // The message is built before stop() resets m_process, since it reads the process state, error
    // string and exit code.
    if (!listening) {
        m_error = m_process->state() == QProcess::Running
            ? QStringLiteral("relay server did not report LISTENING within %1 ms").arg(timeout.count())
            : QStringLiteral("relay server ended before listening (%1, exit code %2)")
                  .arg(m_process->errorString())
                  .arg(m_process->exitCode());
        stop();
        return false;
    }
    // With port 0 the server picks a free port, e.g. LISTENING 43121 makes m_port 43121, which
    // wsUrl(), httpBase() and restart() then use.
    m_port = *listening;
    m_error.clear();
    return true;
}

void RelayServerHarness::stop()
{
    if (!m_process)
        return;
    // terminate() sends SIGTERM; only if the process has not finished after 5 s is it killed and
    // waited on for another 5 s. Resetting m_process makes isRunning() false.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

// Blocks on a local event loop until the reply finishes or the time-out passes. m_error is set on
// a time-out or when no HTTP status arrived, and left as it was otherwise.
RelayServerHarness::Reply RelayServerHarness::request(const QByteArray& method, const QString& pathAndQuery,
                                                      const QByteArray& body,
                                                      const QList<QPair<QByteArray, QByteArray>>& headers,
                                                      std::chrono::milliseconds timeout)
{
    Reply result;
    QNetworkRequest request(QUrl(httpBase().toString() + pathAndQuery));
    const auto given = [&headers](const QByteArray& name) {
        return std::any_of(headers.begin(), headers.end(),
                           [&name](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
    };
    if (pathAndQuery.startsWith(QLatin1String("/control/"))) {
        if (!given("X-Control-Token"))
            request.setRawHeader("X-Control-Token", m_controlToken.toUtf8());
        if (method == "POST" && !given("Content-Type"))
            request.setRawHeader("Content-Type", "application/json");
    }
    // Caller headers are set after the defaults, so the same name given here overrides them.
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = m_network->sendCustomRequest(request, method, body);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    // Still unfinished means the timer ended the loop; the request is aborted and the result keeps
    // status 0.
    if (!reply->isFinished()) {
        reply->abort();
        m_error = QStringLiteral("%1 %2 timed out").arg(QString::fromLatin1(method), pathAndQuery);
    } else {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        // A body that is not a JSON object leaves json empty, so helpers reading its members get
        // undefined values whose toInt() or toString() give 0 or an empty string.
        result.json = QJsonDocument::fromJson(result.body).object();
        if (result.status == 0)
            m_error = reply->errorString();
    }
    reply->deleteLater();
    return result;
}

RelayServerHarness::Reply RelayServerHarness::postJson(const QString& pathAndQuery, const QJsonObject& body)
{
    return request("POST", pathAndQuery, QJsonDocument(body).toJson(QJsonDocument::Compact),
                   {{"Content-Type", "application/json"}});
}

// Pages through the event list: each page moves since to its last event's seq, and another request
// follows while the server reports more. Any non-200 page drops what was gathered and returns an
// empty list. Example: since 0, a page with seq 1..100 and more true leads to a request with
// since=100.
QList<QJsonObject> RelayServerHarness::events(qint64 since, std::chrono::milliseconds timeout)
{
    QList<QJsonObject> all;
    for (;;) {
        const Reply reply = request("GET", QStringLiteral("/control/events?since=%1").arg(since), {}, {}, timeout);
        if (reply.status != 200)
            return {};
        for (const auto& event : reply.json.value(QLatin1String("events")).toArray()) {
            all.append(event.toObject());
            since = event.toObject().value(QLatin1String("seq")).toInteger();
        }
        if (!reply.json.value(QLatin1String("more")).toBool())
            return all;
    }
}

qint64 RelayServerHarness::lastSeq(std::chrono::milliseconds timeout)
{
    // since is set to half of qint64's maximum and limit to 1 so the page stays small; only
    // lastSeq is read from it.
    const Reply reply = request("GET", QStringLiteral("/control/events?since=%1&limit=1").arg(
                                           std::numeric_limits<qint64>::max() / 2),
                                {}, {}, timeout);
    return reply.status == 200 ? reply.json.value(QLatin1String("lastSeq")).toInteger() : -1;
}

// Polls /control/events, advancing since past every event it inspects so no event is tested twice;
// the first event the predicate accepts is returned at once, even if later ones were on the same
// page. A page with more set is fetched again immediately, otherwise the wait is 20 ms. On
// time-out m_error is set and nullopt returned.
std::optional<QJsonObject> RelayServerHarness::waitForEvent(const std::function<bool(const QJsonObject&)>& predicate,
                                                            std::chrono::milliseconds timeout, qint64 since)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Each request gets the remaining time but no less than 500 ms, so a poll near the
        // deadline is not cut off at once.
        const Reply reply = request("GET", QStringLiteral("/control/events?since=%1").arg(since), {}, {},
                                    std::max(std::chrono::milliseconds(500),
                                             timeout - std::chrono::milliseconds(clock.elapsed())));
        if (reply.status == 200) {
            for (const auto& value : reply.json.value(QLatin1String("events")).toArray()) {
                const QJsonObject event = value.toObject();
                since = event.value(QLatin1String("seq")).toInteger();
                if (predicate(event))
                    return event;
            }
            if (reply.json.value(QLatin1String("more")).toBool())
                continue;
        }
        if (clock.elapsed() >= timeout.count()) {
            m_error = QStringLiteral("no matching event within %1 ms").arg(timeout.count());
            return std::nullopt;
        }
        // The pause runs an event loop rather than sleeping, so queued Qt events keep being
        // delivered while waiting.
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

std::optional<QJsonObject> RelayServerHarness::waitForEventType(const QString& type, std::chrono::milliseconds timeout, qint64 since)
{
    return waitForEvent([&type](const QJsonObject& event) { return event.value(QLatin1String("type")).toString() == type; },
                        timeout, since);
}

// A failed request yields an empty list, since the reply's json is then empty.
QList<QJsonObject> RelayServerHarness::relays(std::chrono::milliseconds timeout)
{
    QList<QJsonObject> list;
    const Reply reply = request("GET", QStringLiteral("/control/relays"), {}, {}, timeout);
    for (const auto& relay : reply.json.value(QLatin1String("relays")).toArray())
        list.append(relay.toObject());
    return list;
}

// An empty relayId accepts any authenticated connection; relays are polled every 20 ms until the
// time-out. Each relays() call is given the full time-out, not the remaining time.
bool RelayServerHarness::waitForAuthenticatedRelay(const QString& relayId, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        for (const QJsonObject& relay : relays(timeout)) {
            if (relay.value(QLatin1String("authenticated")).toBool()
                && (relayId.isEmpty() || relay.value(QLatin1String("relayId")).toString() == relayId))
                return true;
        }
        if (clock.elapsed() >= timeout.count()) {
            m_error = QStringLiteral("no authenticated relay within %1 ms").arg(timeout.count());
            return false;
        }
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

// Without a relay id the path has no query, e.g. "/control/send"; with "r1" it becomes
// "/control/send?relayId=r1". A non-200 answer gives -1.
int RelayServerHarness::push(const QJsonObject& message, const QString& relayId)
{
    const QString path = QStringLiteral("/control/send")
        + (relayId.isEmpty() ? QString() : QLatin1Char('?') + query(QStringLiteral("relayId"), relayId));
    const Reply reply = postJson(path, message);
    return reply.status == 200 ? reply.json.value(QLatin1String("sent")).toInt() : -1;
}

int RelayServerHarness::pushRaw(const QByteArray& frame, const QString& relayId)
{
    const QString path = QStringLiteral("/control/send-raw")
        + (relayId.isEmpty() ? QString() : QLatin1Char('?') + query(QStringLiteral("relayId"), relayId));
    const Reply reply = request("POST", path, frame, {{"Content-Type", "application/octet-stream"}});
    return reply.status == 200 ? reply.json.value(QLatin1String("sent")).toInt() : -1;
}

int RelayServerHarness::closeRelays(const QString& relayId, bool abort)
{
    const QString path = QStringLiteral("/control/close")
        + (relayId.isEmpty() ? QString() : QLatin1Char('?') + query(QStringLiteral("relayId"), relayId));
    const Reply reply = postJson(path, {{QStringLiteral("abort"), abort}});
    return reply.status == 200 ? reply.json.value(QLatin1String("closed")).toInt() : -1;
}

bool RelayServerHarness::setRefuseHandshake(bool refuse, int status)
{
    return postJson(QStringLiteral("/control/refuse-handshake"),
                    {{QStringLiteral("refuse"), refuse}, {QStringLiteral("status"), status}})
               .status
        == 200;
}

bool RelayServerHarness::setAuth(bool accept, const QString& message)
{
    // A null message becomes a JSON null value for "message", not an empty string.
    return postJson(QStringLiteral("/control/auth"),
                    {{QStringLiteral("accept"), accept},
                     {QStringLiteral("message"), message.isNull() ? QJsonValue() : QJsonValue(message)}})
               .status
        == 200;
}

// /connect is not under /control/, so no control token is added; the token, or an empty string on
// any failure, comes from the "token" member.
QString RelayServerHarness::issueRegistrationToken(std::optional<std::chrono::seconds> ttl)
{
    QString path = QStringLiteral("/connect?format=json");
    if (ttl)
        path += QStringLiteral("&ttlSeconds=%1").arg(ttl->count());
    return request("GET", path).json.value(QLatin1String("token")).toString();
}

// The name goes into the query percent-encoded and the bytes as the raw body; the URL is the
// "storage_url" member of the answer.
QUrl RelayServerHarness::storeFile(const QString& name, const QByteArray& data)
{
    const Reply reply = request("POST", QStringLiteral("/control/files?") + query(QStringLiteral("name"), name), data,
                                {{"Content-Type", "application/octet-stream"}});
    return reply.status == 200 ? QUrl(reply.json.value(QLatin1String("storage_url")).toString()) : QUrl();
}

} // namespace velto
