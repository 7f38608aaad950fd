// Syncs on request, end to end: the reference server asks, the relay runtime reads a simulated
// Messages database (and an address book of vCard files) and answers over the real connection.
#include "platform/dbconnection.h"
#include "platform/dbstatement.h"
#include "messagessimulator.h"
#include "common/preferencesmanager.h"
#include "relay/relayruntimehost.h"
#include "relayserverharness.h"
#include "runtimehostcontrol.h"
#include "testsupport.h"

#include "../protocol/rawwebsocketpeer.h"

#include "contacts/contactsyncresult.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <limits>

using namespace velto;
using namespace std::chrono_literals;

namespace {

// API key given to the server harness in init() and to the runtime's identity in startHost(), so
// both sides of every connection in these tests carry the same key.
const QString relayKey = QStringLiteral("sync-test-key");
// Phone handle of the known rows' friend. historicalRequestCases writes it as "+1 (415) 555-0177"
// in an allow-list and still expects exactly this friend's rows back.
const QString friendHandle = QStringLiteral("+14155550177");
// A second incoming sender. Its one known row is the row that an allow-list naming only
// friendHandle has to leave out.
const QString otherHandle = QStringLiteral("other@example.com");
// Used as an endDate that leaves the window open to the newest row. A request from
// m_known.windowStart to maxDate therefore covers every known row, however late it was written.
constexpr qint64 maxDate = std::numeric_limits<qint64>::max();
// Message rows only: reactions are left out of every query of the relay.
const QString notReaction = QStringLiteral(
    "(associated_message_type IS NULL OR associated_message_type = 0 OR associated_message_type < 2000 "
    "OR associated_message_type > 3006)");

// A missing or non-string member gives an empty string. A wrong type in a relay message then fails
// the comparison instead of stopping the test.
QString str(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString();
}

qint64 num(const QJsonObject& o, const char* key)
{
    // toInteger(-1) yields -1 for a missing member or one that is not a whole number. Such a
    // message shows up as -1 in a failed comparison rather than as a plausible 0.
    return o.value(QLatin1String(key)).toInteger(-1);
}

// Builds vCard i with UID person-i, the name Given i Family i and a cell number of +1415555
// followed by 1000 + i. For example, i = 1 gives +14155551001 and i = 26 gives +14155551026. The
// numbers stay distinct for every i used here (1 to 36), which lets contactsSyncRequests count 26
// different phones.
QByteArray vcard(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:person-" + n + "\r\nN:Family" + n + ";Given" + n + ";;;\r\nFN:Given" + n
           + " Family" + n + "\r\nTEL;TYPE=CELL:+1415555" + QByteArray::number(1000 + i) + "\r\nEND:VCARD\r\n";
}

// Succeeds only if the file opens for writing and every byte is written; a short write counts as
// failure. WriteOnly on a QFile truncates, so rewriting p27.vcf replaces its earlier card instead
// of appending to it.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Reads the simulated database the way a test checks it: straight SQL, no relay code.
struct Sql {
    // Opened once in initTestCase on the simulator's database and kept for the whole run. The
    // tests use it only to read expected values.
    db::Connection connection;

    // Gives nullopt when the read-only open fails. initTestCase then stops at QVERIFY(m_sql)
    // before any test queries the database.
    static std::optional<Sql> open(const QString& path)
    {
        auto opened = db::Connection::openReadOnly(path);
        if (!opened)
            return std::nullopt;
        return Sql{std::move(opened).value()};
    }

    // Binds values to the placeholders in order and returns every row as strings. Integer columns
    // go through QString::number, so a style of 43 comes back as "43"; any other type comes back
    // through text(). A failed prepare or bind returns an empty list, and a step error ends the
    // loop, so callers see only the rows read before it.
    template <typename... Values>
    QList<QStringList> rows(const QString& sql, const Values&... values)
    {
        QList<QStringList> out;
        auto statement = connection.prepare(sql);
        if (!statement || !statement->bindAll(values...))
            return out;
        while (true) {
            const auto stepped = statement->step();
            if (!stepped || !stepped.value())
                break;
            QStringList row;
            for (int c = 0; c < statement->columnCount(); ++c) {
                // An integer column whose read fails is written as "0", not skipped, so each row
                // keeps one entry per column.
                row << (statement->type(c) == db::Statement::Type::integer
                            ? QString::number(statement->int64(c).value_or(0))
                            : statement->text(c));
            }
            out << row;
        }
        return out;
    }

    // Keeps the first column of each row. Callers reading one aggregate take .value(0), which is
    // an empty string when the query returned no row; toLongLong() then yields 0.
    template <typename... Values>
    QStringList column(const QString& sql, const Values&... values)
    {
        QStringList out;
        for (const QStringList& row : rows(sql, values...))
            out << row.value(0);
        return out;
    }
};

// A loopback proxy in front of the server that passes everything through, except that while it
// holds, the server's answers to attachment uploads wait in it. It counts the upload requests
// that went through, so a test sees how many uploads the relay has under way at once.
class UploadGate : public QObject {
public:
    // Only the server's port is kept here. wsUrl() reports a usable port only after listen() has
    // succeeded, because until then the listener's port is 0.
    explicit UploadGate(quint16 serverPort)
        : m_serverPort(serverPort)
    {
        // Each accepted client gets its own Link and its own server connection, so one relay
        // connection maps to exactly one server connection.
        QObject::connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            // Drains all pending connections, since one newConnection signal can stand for more
            // than one waiting client.
            while (QTcpSocket* client = m_listener.nextPendingConnection())
                pair(client);
        });
    }

    // No port is given, so the system picks a free one; wsUrl() reads it back.
    bool listen() { return m_listener.listen(QHostAddress::LocalHost); }
    // Points at the gate's own port with the same /relay path. The path is never looked at by the
    // gate; it reaches the server inside the forwarded bytes.
    QUrl wsUrl() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/relay").arg(m_listener.serverPort())); }
    int uploadsSeen() const { return m_uploadsSeen; }
    // Counts connections that have at least one byte of server answer waiting, not individual
    // answers. historicalUploadsFiveAtATime reads a count of 5 as five upload connections blocked
    // at once.
    int answersHeld() const
    {
        int held = 0;
        for (const auto& link : m_links)
            held += !link->heldAnswer.isEmpty();
        return held;
    }
    // Turning holding on affects only answers that arrive afterwards. Turning it off flushes every
    // link's held bytes to its client at once.
    void hold(bool on)
    {
        m_holding = on;
        if (!on) {
            for (const auto& link : m_links)
                release(*link);
        }
    }
    // Lets one held answer through; later answers on its connection are not held.
    bool releaseOne()
    {
        // Walks the links in creation order and releases the first one holding anything. Marking
        // it exempt lets that connection's later answers through even though holding stays on for
        // the others.
        for (const auto& link : m_links) {
            if (!link->heldAnswer.isEmpty()) {
                link->exempt = true;
                release(*link);
                return true;
            }
        }
        return false;
    }

private:
    // Per-connection state, shared through a shared_ptr between m_links and the lambdas connected
    // in pair(). It stays alive as long as either still refers to it.
    struct Link {
        // The sockets are guarded with QPointer because they can be deleted while the Link lives
        // on. The client-side writes in pair() and release() check the client pointer first.
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        QByteArray request; // what the client sent, kept to count the upload requests in it
        // Server bytes kept back while holding; release() writes them to the client in one piece
        // and empties the buffer.
        QByteArray heldAnswer;
        QByteArray unsent; // what the client sent before the server end was connected
        // How many upload lines of this connection's request are already in m_uploadsSeen, so that
        // each line is counted once across reads.
        int countedUploads = 0;
        // Set once any upload line has passed on this connection. From then on every server answer
        // on it is subject to holding, not only the upload answers.
        bool upload = false;
        bool exempt = false;
    };

    // Matched as raw bytes anywhere in the accumulated request. The trailing space stops a longer
    // path that shares this prefix from being counted.
    static constexpr QByteArrayView uploadLine = "POST /api/v1/relay/attachments/upload ";

    // Connects the new client to a fresh server connection and forwards bytes both ways.
    // Client-to-server bytes are counted for uploads; server-to-client bytes may be held.
    void pair(QTcpSocket* client)
    {
        auto link = std::make_shared<Link>();
        link->client = client;
        // Parented to the client socket, so it is deleted together with the client.
        link->server = new QTcpSocket(client);
        m_links.push_back(link);
        QTcpSocket* server = link->server;
        server->connectToHost(QHostAddress::LocalHost, m_serverPort);
        QObject::connect(client, &QTcpSocket::readyRead, this, [this, link] {
            const QByteArray bytes = link->client->readAll();
            // The whole request stream is kept and recounted on every read. An upload line split
            // across two reads is therefore counted once, when it is complete.
            link->request += bytes;
            const int uploads = int(link->request.count(uploadLine));
            if (uploads > 0)
                link->upload = true;
            // Only the increase since the last count is added. For example, 2 lines counted before
            // and 3 found now adds 1. m_uploadsSeen thus stays the number of distinct upload lines
            // over all links.
            m_uploadsSeen += uploads - link->countedUploads;
            link->countedUploads = uploads;
            // Bytes that arrive before the server connection is up are queued in unsent. The
            // connected handler sends them first, which keeps the byte order intact.
            if (link->server->state() == QAbstractSocket::ConnectedState)
                link->server->write(bytes);
            else
                link->unsent += bytes;
        });
        QObject::connect(server, &QTcpSocket::connected, this, [link] {
            // std::exchange empties the queue in the same step that hands it to write, so queued
            // bytes go out exactly once.
            link->server->write(std::exchange(link->unsent, {}));
        });
        QObject::connect(server, &QTcpSocket::readyRead, this, [this, link] {
            const QByteArray bytes = link->server->readAll();
            // Held only when holding is on, this connection has carried an upload and releaseOne
            // has not exempted it. Held bytes are appended in arrival order.
            if (m_holding && link->upload && !link->exempt) {
                link->heldAnswer += bytes;
                return;
            }
            // A client that is already gone drops the answer.
            if (link->client)
                link->client->write(bytes);
        });
        // A close on either side closes the other. A relay disconnect thus reaches the server, and
        // a server close reaches the relay.
        QObject::connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
        QObject::connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    }

    // Does nothing if the client socket is gone or nothing is held. Otherwise it writes all held
    // bytes and clears them, so a later release sends only newer answers.
    void release(Link& link)
    {
        if (link.client && !link.heldAnswer.isEmpty())
            link.client->write(std::exchange(link.heldAnswer, {}));
    }

    QTcpServer m_listener;
    quint16 m_serverPort;
    // Closed connections stay listed for the gate's lifetime. answersHeld and releaseOne walk all
    // of them, including closed ones.
    std::vector<std::shared_ptr<Link>> m_links;
    bool m_holding = false;
    // Grows only in the client readyRead handler, by the per-link increase described there.
    int m_uploadsSeen = 0;
};

// Connects the host to url as relay SYNC-RELAY with the shared key and returns test::startHost's
// result.
bool startHost(RelayRuntimeHost& host, const QUrl& url)
{
    return test::startHost(host, {url.toString(), QStringLiteral("SYNC-RELAY"), relayKey});
}

// Without batchSize the member is left out entirely, so the relay's default applies. The
// start-line logs checked below show that default as 250. Explicit values, including 0, are sent
// as given.
QJsonObject historicalRequest(const QString& id, qint64 start, qint64 end, std::optional<int> batchSize = std::nullopt)
{
    QJsonObject request{{QStringLiteral("type"), QStringLiteral("HISTORICAL_SYNC_REQUEST")},
                        {QStringLiteral("timestamp"), 1},
                        {QStringLiteral("requestId"), id},
                        {QStringLiteral("startDate"), start},
                        {QStringLiteral("endDate"), end}};
    if (batchSize)
        request.insert(QStringLiteral("batchSize"), *batchSize);
    return request;
}

// The conversation-list tests expect a batch size of 50 to be logged whether the member is 50, 0
// or absent.
QJsonObject conversationsRequest(const QString& id, std::optional<int> batchSize)
{
    QJsonObject request{{QStringLiteral("type"), QStringLiteral("CONVERSATIONS_LIST_REQUEST")},
                        {QStringLiteral("timestamp"), 1},
                        {QStringLiteral("requestId"), id}};
    if (batchSize)
        request.insert(QStringLiteral("batchSize"), *batchSize);
    return request;
}

// Compact JSON text, the same form a server message has when passed to handleServerMessage or sent
// by the raw peer.
QByteArray bytesOf(const QJsonObject& message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

// The user's contacts sync, run on the relay thread; the result is handed to the test's thread.
QCoro::Task<> runUserContactsSync(RelayRuntime* runtime, std::optional<ContactSyncResult>* out)
{
    // The result is captured by value into the queued lambda, and out is dereferenced only when
    // that lambda runs in the application's event loop. The optional it points to must therefore
    // outlive the QTRY wait that polls it.
    const ContactSyncResult result = co_await runtime->syncContacts();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [out, result] { *out = result; }, Qt::QueuedConnection);
}

// The known rows appended after the filled history, and what the test expects of them.
struct KnownRows {
    // Date of the first known row. The history ends earlier, so a window starting here holds the
    // known rows and none of the history. historicalMessageContent checks this against allGuids.
    qint64 windowStart = 0;
    QString imageGuid;        // from friendHandle, one image, liked by friendHandle and loved by the owner
    QString missingFileGuid;  // from friendHandle, its file deleted after the write
    QString replyGuid;        // to friendHandle
    QString otherGuid;        // from otherHandle
    QString groupGuid;        // owner's message in a group chat
    QString groupChatGuid;
    QStringList moreImageGuids; // five more images from friendHandle
    // The bytes written to photo.png. They are compared with total_bytes and with the server's
    // stored copy of the upload.
    QByteArray imageBytes;
    // Ten guids: the five single known rows first, then the five more images, matching the order
    // the rows were written.
    QStringList allGuids;     // in row order
};

} // namespace

// Each test function gets its own server harness and runtime host through init() and cleanup().
// The simulated database, vCard book and known rows are built once in initTestCase and shared by
// all tests. Only accountDetection writes messages, and it does so to a database of its own.
class TestSyncRequests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before all tests; everything it builds is read by the tests that follow.
    void initTestCase();
    // Runs before each test function, and before each data row.
    void init();
    void cleanup();

    void conversationsList_data();
    void conversationsList();
    void conversationsListDuplicateIgnored();

    void historicalWholeHistory_data();
    void historicalWholeHistory();
    void historicalMessageContent_data();
    void historicalMessageContent();
    void historicalRequestCases_data();
    void historicalRequestCases();
    void secondHistoricalRequestRunsIndependently();
    void historicalUploadsFiveAtATime();
    void historicalSyncCutShort_data();
    void historicalSyncCutShort();
    void historicalSyncWithUnansweredPings();

    void contactsSyncRequests();
    void contactsChangeTriggersOneSync();

    void accountDetection();

private:
    // Server events since seq that the relay sent, reduced to the message body and kept in event
    // order.
    QList<QJsonObject> relayMessages(qint64 since);
    // The same list filtered to one requestId, still in arrival order.
    QList<QJsonObject> forRequest(qint64 since, const QString& requestId);
    // A null requestId matches any id. The search starts at since, so messages from earlier rows
    // or tests are never picked up.
    std::optional<QJsonObject> waitForRelayMessage(const QString& type, const QString& requestId, qint64 since,
                                                   int timeoutMs = 30000);
    void setBatchSync(bool enabled) { m_preferences->setBatchSyncEnabled(enabled); }
    // Replaces m_host and clears m_logs, so log counts always refer to the host just started.
    bool startRuntime(const QUrl& url);
    // Counts log lines equal to text as a whole, not lines merely containing it.
    int countLog(const QString& text) const { return int(m_logs.count(text)); }
    // Dispatches messages one after another inside one turn of the relay thread, so that none
    // can finish before the next arrives.
    void dispatchTogether(const QList<QJsonObject>& messages);

    // Holds the shared database, the vCard book, photo.png and preferences.json for the whole run.
    test::TemporaryHome m_home;
    // Owns the simulated Messages database filled in initTestCase.
    std::unique_ptr<sim::MessagesSimulator> m_sim;
    std::optional<Sql> m_sql;
    std::unique_ptr<PreferencesManager> m_preferences;
    std::unique_ptr<RelayServerHarness> m_server;
    std::unique_ptr<RelayRuntimeHost> m_host;
    // Every log line of the current host, in order.
    QStringList m_logs;
    // Directory of p01.vcf to p26.vcf. contactsChangeTriggersOneSync adds p27.vcf for a while and
    // removes it again.
    QString m_contactsDir;
    KnownRows m_known;
    // Read before the known rows are written, so it holds history only.
    QStringList m_historyGuids; // every message row of the filled history, in row order
    // Newest date of the filled history, tapbacks included. A window ending here leaves out every
    // known row.
    qint64 m_historyEnd = 0;
};

void TestSyncRequests::initTestCase()
{
    QVERIFY(m_home.isValid());
    m_contactsDir = QDir(m_home.path()).filePath(QStringLiteral("book"));
    QVERIFY(QDir().mkpath(m_contactsDir));
    // Writes 26 cards named p01.vcf to p26.vcf; arg(i, 2, 10, '0') pads 7 to 07.
    // contactsSyncRequests expects these 26 contacts to arrive in batches of 25 and 1.
    for (int i = 1; i <= 26; ++i)
        QVERIFY(writeFile(QDir(m_contactsDir).filePath(QStringLiteral("p%1.vcf").arg(i, 2, 10, QLatin1Char('0'))), vcard(i)));
    // Exported before any host is created, so every runtime started later in the process inherits
    // it.
    qputenv("VELTO_CONTACTS_DIR", QFile::encodeName(m_contactsDir));

    m_sim = std::make_unique<sim::MessagesSimulator>(m_home.path());
    QVERIFY(m_sim->init().ok());
    sim::FillOptions fill;
    // A fixed seed, so the filled history has the same shape on every run.
    fill.seed = 7;
    fill.messages = 1500;
    // 118 chats plus the two the known rows open make the 120 that the conversation tests expect.
    fill.chats = 118; // the known rows below open two more
    fill.handles = 150;
    auto filled = m_sim->fill(fill);
    QVERIFY2(filled.ok(), filled.ok() ? "" : qPrintable(filled.error().description()));
    m_sql = Sql::open(m_sim->databasePath());
    QVERIFY(m_sql);
    // Reference list of history guids in ROWID order, leaving out tapback rows as the relay does.
    // The whole-history tests compare the relay's output against it exactly.
    m_historyGuids = m_sql->column(QStringLiteral("SELECT guid FROM message WHERE ") + notReaction
                                   + QStringLiteral(" ORDER BY ROWID"));
    // Guards the paging tests: with over 1000 rows, pages of 50 or 100 always run to many batches.
    QVERIFY(m_historyGuids.size() > 1000);
    // MAX(date) over all rows, tapbacks included, taken before any known row exists.
    m_historyEnd = m_sql->column(QStringLiteral("SELECT MAX(date) FROM message")).value(0).toLongLong();

    // Known rows after the history, written now (the history ends in the past).
    const QString image = QDir(m_home.path()).filePath(QStringLiteral("photo.png"));
    // Eight header bytes followed by 3000 generated bytes, 3008 in all; char(i * 13) wraps into a
    // byte. historicalMessageContent expects total_bytes of 3008.
    m_known.imageBytes = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
    for (int i = 0; i < 3000; ++i)
        m_known.imageBytes += char(i * 13);
    QVERIFY(writeFile(image, m_known.imageBytes));

    // First known row: an incoming message from friendHandle carrying photo.png. Its date opens
    // the known window.
    auto first = m_sim->addIncoming({friendHandle, QStringLiteral("Look at this"), {}, image, {}, {}, {}});
    QVERIFY(first.ok());
    m_known.windowStart = first->date;
    m_known.imageGuid = first->guid;
    // Two tapbacks on the first row, one from friendHandle and one with no handle.
    // historicalMessageContent expects them back as "like" with friendHandle as sender and "love"
    // with includesMe set. Being tapbacks, they are not among the ten guids.
    QVERIFY(m_sim->addTapback({first->guid, 2001, {}, friendHandle}).ok());
    QVERIFY(m_sim->addTapback({first->guid, 2000, {}, {}}).ok());
    auto missing = m_sim->addIncoming({friendHandle, QStringLiteral("File gone"), {}, image, {}, {}, {}});
    QVERIFY(missing.ok());
    m_known.missingFileGuid = missing->guid;
    // The row's attachment filename may start with ~/. It is expanded against the temporary home
    // so that the file this row names is removed, while photo.png stays for the later rows.
    QString copied = missing->attachmentFilename;
    if (copied.startsWith(QLatin1String("~/")))
        copied = QDir(m_home.path()).filePath(copied.mid(2));
    QVERIFY2(QFile::remove(copied), qPrintable(copied));
    auto reply = m_sim->addOutgoing({friendHandle, {}, QStringLiteral("Nice one"), {}, {}});
    QVERIFY(reply.ok());
    m_known.replyGuid = reply->guid;
    auto other = m_sim->addIncoming({otherHandle, QStringLiteral("Not on the list"), {}, {}, {}, {}, {}});
    QVERIFY(other.ok());
    m_known.otherGuid = other->guid;
    // The first chat of style 43 with at least two participants. The owner's message is added to
    // it, and historicalRequestCases swaps its guid in for the "group-chat" placeholder.
    m_known.groupChatGuid = m_sql->column(QStringLiteral("SELECT c.guid FROM chat c JOIN chat_handle_join j ON j.chat_id = c.ROWID "
                                                         "WHERE c.style = 43 GROUP BY c.ROWID HAVING COUNT(*) >= 2 LIMIT 1"))
                                .value(0);
    QVERIFY(!m_known.groupChatGuid.isEmpty());
    auto group = m_sim->addOutgoing({{}, m_known.groupChatGuid, QStringLiteral("Hello group"), {}, {}});
    QVERIFY(group.ok());
    m_known.groupGuid = group->guid;
    // Five more image rows, giving the page six attachments with files present plus the one
    // missing.
    for (int i = 0; i < 5; ++i) {
        auto more = m_sim->addIncoming({friendHandle, QStringLiteral("Image %1").arg(i), {}, image, {}, {}, {}});
        QVERIFY(more.ok());
        m_known.moreImageGuids << more->guid;
    }
    // Every chat has messages, so the conversation list holds all 120.
    QCOMPARE(m_sql->column(QStringLiteral("SELECT COUNT(DISTINCT chat_id) FROM chat_message_join")).value(0),
             QStringLiteral("120"));
    // Same order as the rows were added, which is also their ROWID order; the request cases build
    // their expected lists from it.
    m_known.allGuids = QStringList{m_known.imageGuid, m_known.missingFileGuid, m_known.replyGuid, m_known.otherGuid,
                                   m_known.groupGuid}
                       + m_known.moreImageGuids;
}

void TestSyncRequests::init()
{
    // A fresh server for each test, so event sequence numbers and relay connections never carry
    // over between tests.
    m_server = std::make_unique<RelayServerHarness>();
    // On failure the harness's errorString is printed with the check.
    QVERIFY2(m_server->start({QStringLiteral("--api-key"), relayKey, QStringLiteral("--ping-interval-ms"), QStringLiteral("0")}),
             qPrintable(m_server->errorString()));
    // Recreated for every test on the same file in the shared home. setBatchSync changes it before
    // a request is pushed.
    m_preferences = std::make_unique<PreferencesManager>(QDir(m_home.path()).filePath(QStringLiteral("preferences.json")));
    QVERIFY(startRuntime(m_server->wsUrl()));
    // Every test starts with the relay authenticated, so requests pushed at the start reach it.
    QVERIFY(m_server->waitForAuthenticatedRelay());
}

bool TestSyncRequests::startRuntime(const QUrl& url)
{
    m_host = std::make_unique<RelayRuntimeHost>();
    m_logs.clear();
    // The host is the connection's context object, so the handler is dropped together with the
    // host.
    QObject::connect(m_host.get(), &RelayEvents::logged, m_host.get(),
                     [this](LogLevel, const QString& text, const LogContext&) { m_logs << text; });
    PreferencesManager* preferences = m_preferences.get();
    // The lambda captures the raw preferences pointer. It stays valid because cleanup destroys the
    // host before m_preferences.
    m_host->configure([preferences](RelayRuntime& r) {
        // Short reconnect delays let the tests that drop a connection see a second authentication
        // well within their waits.
        r.setReconnectDelays(100ms, 400ms);
        r.setPreferencesManager(preferences);
        // contactsChangeTriggersOneSync expects the first value in the log line "Account detection
        // will run every 300s".
        r.setSyncTiming(300s, 500ms);
    });
    return startHost(*m_host, url);
}

void TestSyncRequests::cleanup()
{
    // Tests that stop and reset the host themselves leave m_host empty, so they are not stopped
    // twice. The host is always torn down before the server and the preferences it points to.
    if (m_host)
        QVERIFY(test::stopHost(*m_host));
    m_host.reset();
    m_server.reset();
    m_preferences.reset();
}

QList<QJsonObject> TestSyncRequests::relayMessages(qint64 since)
{
    QList<QJsonObject> out;
    // Only events with source "relay" are kept, and each contributes its message member.
    for (const QJsonObject& e : m_server->events(since)) {
        if (str(e, "source") == QLatin1String("relay"))
            out << e.value(QLatin1String("message")).toObject();
    }
    return out;
}

QList<QJsonObject> TestSyncRequests::forRequest(qint64 since, const QString& requestId)
{
    QList<QJsonObject> out;
    for (const QJsonObject& m : relayMessages(since)) {
        if (str(m, "requestId") == requestId)
            out << m;
    }
    return out;
}

std::optional<QJsonObject> TestSyncRequests::waitForRelayMessage(const QString& type, const QString& requestId,
                                                                 qint64 since, int timeoutMs)
{
    // The predicate reads the message body out of each event, so type and requestId are matched
    // against what the relay sent.
    const auto found = m_server->waitForEvent(
        [&](const QJsonObject& e) {
            const QJsonObject m = e.value(QLatin1String("message")).toObject();
            return str(e, "source") == QLatin1String("relay") && str(m, "type") == type
                   && (requestId.isNull() || str(m, "requestId") == requestId);
        },
        std::chrono::milliseconds(timeoutMs), since);
    if (!found)
        return std::nullopt;
    return found->value(QLatin1String("message")).toObject();
}

void TestSyncRequests::dispatchTogether(const QList<QJsonObject>& messages)
{
    // All messages are handled in list order inside a single configure call.
    // conversationsListDuplicateIgnored and contactsSyncRequests depend on the second message
    // arriving while the first is still running.
    m_host->configure([messages](RelayRuntime& r) {
        for (const QJsonObject& m : messages)
            r.handleServerMessage(str(m, "type"), bytesOf(m));
    });
}

// ---- Conversation list ----

void TestSyncRequests::conversationsList_data()
{
    QTest::addColumn<bool>("syncStart"); // SYNC_START_CONVERSATIONS instead of a request
    QTest::addColumn<bool>("batchSync");
    QTest::addColumn<int>("requestedBatchSize"); // -1: not in the request
    QTest::addColumn<QString>("dataType");
    QTest::addColumn<QString>("completeType");
    const QString data = QStringLiteral("CONVERSATIONS_LIST_DATA");
    const QString complete = QStringLiteral("CONVERSATIONS_LIST_COMPLETE");
    // In both request paths, 50 is asked for, and the batch path answers with BATCH message types.
    QTest::newRow("request, legacy path") << false << false << 50 << data << complete;
    QTest::newRow("request, batch path") << false << true << 50 << QStringLiteral("CONVERSATIONS_LIST_BATCH")
                                         << QStringLiteral("CONVERSATIONS_LIST_BATCH_COMPLETE");
    // No batch size and a batch size of 0 both run in legacy mode and are expected to fall back to
    // 50.
    QTest::newRow("request without a batch size") << false << false << -1 << data << complete;
    QTest::newRow("request with batch size 0") << false << false << 0 << data << complete;
    QTest::newRow("SYNC_START_CONVERSATIONS") << true << false << -1 << data << complete;
}

void TestSyncRequests::conversationsList()
{
    QFETCH(bool, syncStart);
    QFETCH(bool, batchSync);
    QFETCH(int, requestedBatchSize);
    QFETCH(QString, dataType);
    QFETCH(QString, completeType);
    setBatchSync(batchSync);
    // Taken before the push, so only this row's messages are inspected.
    const qint64 since = m_server->lastSeq();

    // Built from the data tag, so each row waits for its own id.
    QString requestId = QStringLiteral("conv-%1").arg(QString::fromUtf8(QTest::currentDataTag()));
    QString trigger = QStringLiteral("CONVERSATIONS_LIST_REQUEST");
    if (syncStart) {
        // push's result is compared with 1, the single relay connected in init().
        QCOMPARE(m_server->push({{QStringLiteral("type"), QStringLiteral("SYNC_START_CONVERSATIONS")},
                                 {QStringLiteral("timestamp"), 1}}),
                 1);
        // A SYNC_START notice carries no id, so the relay makes one up. The first data message,
        // matched with any id, reveals it.
        const auto first = waitForRelayMessage(dataType, QString(), since);
        QVERIFY(first);
        requestId = str(*first, "requestId");
        // The generated id is conv-list- followed by exactly thirteen digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^conv-list-\\d{13}$")).match(requestId).hasMatch(), qPrintable(requestId));
        // A notice without a reason is expected to log "(unspecified)" as its trigger.
        trigger = QStringLiteral("SYNC_START_CONVERSATIONS(unspecified)");
    } else {
        QCOMPARE(m_server->push(conversationsRequest(
                     requestId, requestedBatchSize < 0 ? std::nullopt : std::optional<int>(requestedBatchSize))),
                 1);
    }
    const auto complete = waitForRelayMessage(completeType, requestId, since);
    QVERIFY(complete);
    // 120 chats at 50 per batch give batches of 50, 50 and 20, hence 3.
    QCOMPARE(num(*complete, "totalChats"), 120);
    QCOMPARE(num(*complete, "totalBatches"), 3);
    QVERIFY(num(*complete, "durationMs") >= 0);
    // The logged batch size is 50 in every row, including the rows sending 0 or no size.
    QCOMPARE(countLog(QStringLiteral("Starting conversation list sync (trigger=%1, batchSize=50, mode=%2)")
                          .arg(trigger, batchSync ? QStringLiteral("batch") : QStringLiteral("legacy"))),
             1);

    // Batches of 50, 50 and 20, in order, then the completion.
    const QList<QJsonObject> messages = forRequest(since, requestId);
    // Exactly three data messages and one completion carry this id; anything extra fails here.
    QCOMPARE(messages.size(), 4);
    QCOMPARE(str(messages.last(), "type"), completeType);
    QList<QJsonObject> chats;
    const QList<int> sizes{50, 50, 20};
    for (int b = 0; b < 3; ++b) {
        const QJsonObject& m = messages.at(b);
        QCOMPARE(str(m, "type"), dataType);
        QCOMPARE(num(m, "batch"), b + 1);
        QCOMPARE(num(m, "totalBatches"), 3);
        const QJsonArray batch = m.value(QLatin1String("chats")).toArray();
        QCOMPARE(batch.size(), sizes.at(b));
        for (const auto& c : batch)
            chats << c.toObject();
    }

    // Every chat once, newest activity first, each as the database has it.
    QSet<qint64> ids;
    // Starts at the largest double so the first chat always passes. Each later chat may equal its
    // predecessor but not exceed it.
    double previous = std::numeric_limits<double>::max();
    for (const QJsonObject& c : std::as_const(chats)) {
        ids.insert(num(c, "chatId"));
        const double at = c.value(QLatin1String("lastMessageAt")).toDouble();
        QVERIFY(at <= previous);
        previous = at;
    }
    // 120 distinct ids among the 120 entries mean no chat was sent twice.
    QCOMPARE(ids.size(), 120);
    // Only the first and last chats are checked field by field against the chat table.
    for (const QJsonObject& c : {chats.first(), chats.last()}) {
        const QStringList row = m_sql->rows(QStringLiteral("SELECT guid, chat_identifier, style, COALESCE(service_name, 'iMessage') "
                                                           "FROM chat WHERE ROWID = ?"),
                                            num(c, "chatId"))
                                    .value(0);
        QCOMPARE(str(c, "guid"), row.value(0));
        QCOMPARE(str(c, "identifier"), row.value(1));
        // isGroup must be true exactly when the style column reads 43.
        QCOMPARE(c.value(QLatin1String("isGroup")).toBool(), row.value(2) == QLatin1String("43"));
        QCOMPARE(num(c, "chatStyle"), row.value(2).toLongLong());
        // A NULL service_name in the table is expected to come out as "iMessage".
        QCOMPARE(str(c, "service"), row.value(3));
        QStringList participants;
        for (const auto& p : c.value(QLatin1String("participants")).toArray())
            participants << p.toString();
        QStringList handles = m_sql->column(QStringLiteral("SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id "
                                                           "WHERE j.chat_id = ?"),
                                            num(c, "chatId"));
        // Sorting both lists makes the comparison independent of participant order.
        participants.sort();
        handles.sort();
        QCOMPARE(participants, handles);
    }
}

void TestSyncRequests::conversationsListDuplicateIgnored()
{
    const qint64 since = m_server->lastSeq();
    // Both requests are dispatched in one turn, so "second" arrives while "first" is still
    // running.
    dispatchTogether({conversationsRequest(QStringLiteral("first"), 50), conversationsRequest(QStringLiteral("second"), 50)});
    QVERIFY(waitForRelayMessage(QStringLiteral("CONVERSATIONS_LIST_COMPLETE"), QStringLiteral("first"), since));
    // The duplicate is logged once, naming the trigger type rather than the request id.
    QCOMPARE(countLog(QStringLiteral("Ignoring duplicate conversation list trigger: CONVERSATIONS_LIST_REQUEST")), 1);

    // Once the first is done, a new request is served again; the ignored one never was.
    QCOMPARE(m_server->push(conversationsRequest(QStringLiteral("third"), 50)), 1);
    QVERIFY(waitForRelayMessage(QStringLiteral("CONVERSATIONS_LIST_COMPLETE"), QStringLiteral("third"), since));
    // since predates all three requests, so any answer to "second" would be found here.
    QVERIFY(forRequest(since, QStringLiteral("second")).isEmpty());
}

// ---- Historical sync ----

void TestSyncRequests::historicalWholeHistory_data()
{
    QTest::addColumn<bool>("batchSync");
    QTest::newRow("individual mode") << false;
    QTest::newRow("batch mode") << true;
}

void TestSyncRequests::historicalWholeHistory()
{
    QFETCH(bool, batchSync);
    setBatchSync(batchSync);
    const qint64 since = m_server->lastSeq();
    const QString id = QStringLiteral("history");
    // The window 0 to m_historyEnd with batch size 100 covers the history only; the known rows are
    // dated later.
    QCOMPARE(m_server->push(historicalRequest(id, 0, m_historyEnd, 100)), 1);
    // Allows 120 s for about 1500 messages plus their attachment uploads.
    const auto complete = waitForRelayMessage(QStringLiteral("HISTORICAL_SYNC_COMPLETE"), id, since, 120000);
    QVERIFY(complete);
    QCOMPARE(countLog(QStringLiteral("Historical sync starting (mode=%1, batchSize=100, requestId=history)")
                          .arg(batchSync ? QStringLiteral("batch") : QStringLiteral("individual"))),
             1);

    const qint64 total = m_historyGuids.size();
    // Rounds up. For example, 1450 rows give (1450 + 99) / 100 = 15 pages, the last holding 50.
    const qint64 pages = (total + 99) / 100;
    QCOMPARE(num(*complete, "totalProcessed"), total);
    QCOMPARE(num(*complete, "totalEstimate"), total);
    QCOMPARE(num(*complete, "totalBatches"), pages);
    QVERIFY(num(*complete, "durationMs") >= 0);

    // Every message once and in row order, each page followed by its progress message.
    QStringList guids;
    qint64 progressSeen = 0;
    qint64 sentSoFar = 0;
    int batches = 0;
    // Events are walked in arrival order, so the guid list also checks ordering across pages.
    for (const QJsonObject& m : relayMessages(since)) {
        const QString type = str(m, "type");
        if (type == QLatin1String("HISTORICAL_MESSAGES_BATCH")) {
            QVERIFY(batchSync);
            QCOMPARE(str(m, "requestId"), id);
            // batchId must be an uppercase UUID in 8-4-4-4-12 form.
            QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(str(m, "batchId")).hasMatch());
            const QJsonArray page = m.value(QLatin1String("messages")).toArray();
            // Every page is full except possibly the last: min(100, rows not yet sent).
            QCOMPARE(page.size(), qMin<qint64>(100, total - sentSoFar));
            for (const auto& v : page)
                guids << str(v.toObject(), "guid");
            const QJsonObject cursor = m.value(QLatin1String("cursor")).toObject();
            // The test expects each page's cursor to run from a lower to a higher row id.
            QVERIFY(num(cursor, "startRowId") < num(cursor, "endRowId"));
            sentSoFar += page.size();
            ++batches;
        } else if (type.startsWith(QLatin1String("HISTORICAL_MESSAGE_"))) {
            QVERIFY(!batchSync);
            guids << str(m, "guid");
            ++sentSoFar;
        } else if (type == QLatin1String("HISTORICAL_SYNC_PROGRESS")) {
            ++progressSeen;
            // Progress numbers must match what was sent so far: currentBatch counts 1, 2, … and
            // processed equals the messages already seen. Each progress message must therefore
            // follow its page.
            QCOMPARE(num(m, "currentBatch"), progressSeen);
            QCOMPARE(num(m, "processed"), sentSoFar);
            QCOMPARE(num(m, "total"), total);
            QCOMPARE(num(m, "totalBatches"), pages);
            QVERIFY(num(m, "lastRowId") > 0);
        }
    }
    QCOMPARE(guids, m_historyGuids);
    QCOMPARE(progressSeen, pages);

    // Every attachment of the history went to the server; batches were acknowledged.
    const qint64 attachments = m_sql->column(QStringLiteral("SELECT COUNT(*) FROM message_attachment_join j JOIN message m ON m.ROWID = j.message_id "
                                                            "WHERE m.date <= ? AND ") + notReaction,
                                             m_historyEnd)
                                   .value(0)
                                   .toLongLong();
    // Makes sure the upload comparison is about more than a handful of files.
    QVERIFY(attachments > 5);
    qint64 uploads = 0;
    qint64 inserted = 0;
    int acks = 0;
    for (const QJsonObject& e : m_server->events(since)) {
        // Each UPLOAD event on the server is one attachment received; the count must equal the
        // attachments exactly, with no retries.
        uploads += str(e, "type") == QLatin1String("UPLOAD");
        if (str(e, "type") == QLatin1String("BATCH_ACK")) {
            ++acks;
            inserted += num(e.value(QLatin1String("message")).toObject(), "insertedCount");
        }
    }
    QCOMPARE(uploads, attachments);
    // In batch mode each page gets one BATCH_ACK, and the insertedCount values add up to every
    // row.
    if (batchSync) {
        QCOMPARE(batches, int(pages));
        QCOMPARE(acks, int(pages));
        QCOMPARE(inserted, total);
        const auto acknowledged = [this] {
            return std::count_if(m_logs.begin(), m_logs.end(), [](const QString& l) {
                return l.startsWith(QLatin1String("Batch ")) && l.contains(QLatin1String(" acknowledged: "));
            });
        };
        // QTRY, because the relay logs an acknowledgement only after it has received it, which can
        // be after the completion arrived.
        QTRY_COMPARE(acknowledged(), pages);
    }
}

void TestSyncRequests::historicalMessageContent_data()
{
    QTest::addColumn<bool>("batchSync");
    QTest::newRow("individual mode") << false;
    QTest::newRow("batch mode") << true;
}

void TestSyncRequests::historicalMessageContent()
{
    QFETCH(bool, batchSync);
    setBatchSync(batchSync);
    const qint64 since = m_server->lastSeq();
    // No batch size is sent, so the default of 250 applies, as the log check below confirms. All
    // ten known rows fit one page.
    QCOMPARE(m_server->push(historicalRequest(QStringLiteral("known"), m_known.windowStart, maxDate)), 1);
    const auto complete = waitForRelayMessage(QStringLiteral("HISTORICAL_SYNC_COMPLETE"), QStringLiteral("known"), since);
    QVERIFY(complete);
    QCOMPARE(countLog(QStringLiteral("Historical sync starting (mode=%1, batchSize=250, requestId=known)")
                          .arg(batchSync ? QStringLiteral("batch") : QStringLiteral("individual"))),
             1);
    // Ten processed rows: the five single rows and the five more images.
    QCOMPARE(num(*complete, "totalProcessed"), m_known.allGuids.size());
    QCOMPARE(num(*complete, "totalBatches"), 1);

    QHash<QString, QJsonObject> byGuid;
    QStringList order;
    QList<double> pageTimestamps;
    for (const QJsonObject& m : relayMessages(since)) {
        const QString type = str(m, "type");
        if (type == QLatin1String("HISTORICAL_MESSAGES_BATCH")) {
            for (const auto& v : m.value(QLatin1String("messages")).toArray()) {
                byGuid.insert(str(v.toObject(), "guid"), v.toObject());
                order << str(v.toObject(), "guid");
            }
            const QJsonObject cursor = m.value(QLatin1String("cursor")).toObject();
            // The page's cursor spans exactly the ROWIDs of the first and last known rows.
            QCOMPARE(num(cursor, "startRowId"),
                     m_sql->column(QStringLiteral("SELECT ROWID FROM message WHERE guid = ?"), m_known.allGuids.first()).value(0).toLongLong());
            QCOMPARE(num(cursor, "endRowId"),
                     m_sql->column(QStringLiteral("SELECT ROWID FROM message WHERE guid = ?"), m_known.allGuids.last()).value(0).toLongLong());
        } else if (type.startsWith(QLatin1String("HISTORICAL_MESSAGE_"))) {
            // The message type follows from the direction: "sent" goes with
            // HISTORICAL_MESSAGE_SENT, anything else with _RECEIVED.
            const bool fromMe = str(m, "direction") == QLatin1String("sent");
            QCOMPARE(type, fromMe ? QStringLiteral("HISTORICAL_MESSAGE_SENT") : QStringLiteral("HISTORICAL_MESSAGE_RECEIVED"));
            pageTimestamps << m.value(QLatin1String("timestamp")).toDouble();
            byGuid.insert(str(m, "guid"), m);
            order << str(m, "guid");
        }
    }
    QCOMPARE(order, m_known.allGuids);
    if (!batchSync) {
        // One page: one start time for all of its messages.
        QCOMPARE(QSet<double>(pageTimestamps.begin(), pageTimestamps.end()).size(), 1);
    }

    // sent_at: whole seconds of the row's date, as Unix milliseconds.
    for (const QString& guid : std::as_const(m_known.allGuids)) {
        const qint64 date = m_sql->column(QStringLiteral("SELECT date FROM message WHERE guid = ?"), guid).value(0).toLongLong();
        // Integer division drops any fraction of a second before conversion. For example, a date
        // of 700000000123456789 gives 700000000 s, 700000000000 ms, plus 978307200000, which makes
        // 1678307200000.
        const qint64 wholeSecondsMs = (date / 1000000000) * 1000 + 978307200000;
        QCOMPARE(byGuid.value(guid).value(QLatin1String("sent_at")).toDouble(), double(wholeSecondsMs));
    }

    // The image: sender resolved, no chat identification, the upload's record, both reactions.
    const QJsonObject image = byGuid.value(m_known.imageGuid);
    QCOMPARE(str(image, "direction"), QStringLiteral("received"));
    QCOMPARE(str(image, "sender"), friendHandle);
    QCOMPARE(str(image, "recipient"), QStringLiteral("owner@example.com"));
    // The body keeps the attachment's placeholder character before the text.
    QCOMPARE(str(image, "text"), QString(QChar(0xFFFC)) + QStringLiteral("Look at this"));
    QCOMPARE(str(image, "service"), QStringLiteral("iMessage"));
    // A one-to-one message carries none of the group members.
    for (const char* key : {"isGroupChat", "groupId", "chatGuid", "groupDisplayName", "groupMembers"})
        QVERIFY2(!image.contains(QLatin1String(key)), key);
    const QJsonArray imageAttachments = image.value(QLatin1String("attachments")).toArray();
    QCOMPARE(imageAttachments.size(), 1);
    const QJsonObject a = imageAttachments.first().toObject();
    QCOMPARE(a.value(QLatin1String("missing")).toBool(), false);
    // Compared with the 3008 bytes written to photo.png.
    QCOMPARE(num(a, "total_bytes"), m_known.imageBytes.size());
    QCOMPARE(str(a, "transfer_name"), QStringLiteral("photo.png"));
    QCOMPARE(str(a, "mime_type"), QStringLiteral("image/png"));
    QCOMPARE(a.value(QLatin1String("is_sticker")).toBool(), false);
    QVERIFY(!str(a, "storage_url").isEmpty());
    // The matching upload event is found through storage_path, waiting up to 5 s in case it is
    // logged after the page.
    const auto upload = m_server->waitForEvent(
        [&](const QJsonObject& e) {
            return str(e, "type") == QLatin1String("UPLOAD") && str(e, "storagePath") == str(a, "storage_path");
        },
        5s, since);
    QVERIFY(upload);
    // The upload is tagged "historical-" plus the row's ROWID, for example historical-1523.
    QCOMPARE(str(*upload, "messageId"), QStringLiteral("historical-")
                                            + m_sql->column(QStringLiteral("SELECT ROWID FROM message WHERE guid = ?"), m_known.imageGuid).value(0));
    // The server's stored copy must be byte-identical to photo.png.
    QFile stored(str(*upload, "storedFile"));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), m_known.imageBytes);
    QHash<QString, QJsonObject> reactions;
    for (const auto& r : image.value(QLatin1String("reactions")).toArray())
        reactions.insert(str(r.toObject(), "emoji"), r.toObject());
    QCOMPARE(reactions.size(), 2);
    // The like is compared as a whole object, so any extra or missing member fails.
    QCOMPARE(reactions.value(QStringLiteral("like")),
             (QJsonObject{{QStringLiteral("emoji"), QStringLiteral("like")},
                          {QStringLiteral("displayEmoji"), QStringLiteral("👍")},
                          {QStringLiteral("count"), 1},
                          {QStringLiteral("senders"), QJsonArray{friendHandle}},
                          {QStringLiteral("includesMe"), false}}));
    // love comes from the tapback without a handle, which is expected to count as the owner's.
    QCOMPARE(reactions.value(QStringLiteral("love")).value(QLatin1String("includesMe")).toBool(), true);

    // An attachment whose file is gone is still described, marked missing, without storage.
    const QJsonArray gone = byGuid.value(m_known.missingFileGuid).value(QLatin1String("attachments")).toArray();
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.first().toObject().value(QLatin1String("missing")).toBool(), true);
    QVERIFY(!gone.first().toObject().contains(QLatin1String("storage_path")));
    // A message without tapbacks has no reactions member at all, not an empty one.
    QVERIFY(!byGuid.value(m_known.missingFileGuid).contains(QLatin1String("reactions")));

    // Seven attachments on the page; the six whose files exist were uploaded, each exactly once.
    int uploads = 0;
    for (const QJsonObject& e : m_server->events(since))
        uploads += str(e, "type") == QLatin1String("UPLOAD");
    // The image plus the five more images give 6 uploads; the row with the missing file adds none.
    QCOMPARE(uploads, 6);
    for (const QString& guid : std::as_const(m_known.moreImageGuids)) {
        const QJsonArray more = byGuid.value(guid).value(QLatin1String("attachments")).toArray();
        QCOMPARE(more.size(), 1);
        // Each of the five more images has a storage_path of its own.
        QVERIFY(!str(more.first().toObject(), "storage_path").isEmpty());
    }

    // Sent messages name their recipient; the group message carries the chat and its members.
    const QJsonObject reply = byGuid.value(m_known.replyGuid);
    QCOMPARE(str(reply, "direction"), QStringLiteral("sent"));
    QCOMPARE(str(reply, "recipient"), friendHandle);
    // A sent message names only its recipient, never a sender.
    QVERIFY(!reply.contains(QLatin1String("sender")));
    const QJsonObject group = byGuid.value(m_known.groupGuid);
    QCOMPARE(group.value(QLatin1String("isGroupChat")).toBool(), true);
    QCOMPARE(str(group, "chatGuid"), m_known.groupChatGuid);
    const QStringList chatRow =
        m_sql->rows(QStringLiteral("SELECT chat_identifier, display_name FROM chat WHERE guid = ?"), m_known.groupChatGuid).value(0);
    // groupId is the chat's chat_identifier, while chatGuid is its guid.
    QCOMPARE(str(group, "groupId"), chatRow.value(0));
    QCOMPARE(group.value(QLatin1String("groupDisplayName")).toString(), chatRow.value(1));
    QStringList members;
    for (const auto& v : group.value(QLatin1String("groupMembers")).toArray())
        members << v.toString();
    QStringList handles = m_sql->column(QStringLiteral("SELECT h.id FROM chat c JOIN chat_handle_join j ON j.chat_id = c.ROWID "
                                                       "JOIN handle h ON h.ROWID = j.handle_id WHERE c.guid = ?"),
                                        m_known.groupChatGuid);
    members.sort();
    handles.sort();
    // Sorted on both sides, so member order does not matter.
    QCOMPARE(members, handles);
}

void TestSyncRequests::historicalRequestCases_data()
{
    QTest::addColumn<QJsonObject>("extra"); // members added to a request over the known rows
    QTest::addColumn<bool>("batchSync");
    QTest::addColumn<QString>("finalType");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("expectedRows"); // names of known rows, resolved by the test
    QTest::addColumn<int>("progressMessages");
    QTest::addColumn<QString>("startLine");

    const QString complete = QStringLiteral("HISTORICAL_SYNC_COMPLETE");
    const QString failed = QStringLiteral("HISTORICAL_SYNC_FAILED");
    // Start line expected for individual mode when no batch size is sent.
    const QString start = QStringLiteral("Historical sync starting (mode=individual, batchSize=250, requestId=case)");
    // Names of known rows, resolved in the test.
    QTest::newRow("allow-list of one contact, written loosely")
        << QJsonObject{{QStringLiteral("allowedContacts"), QJsonArray{QStringLiteral("+1 (415) 555-0177")}}} << false << complete
        << QString() << QStringList{QStringLiteral("friend"), QStringLiteral("group")} << 1 << start;
    QTest::newRow("empty allow-list, individual mode")
        << QJsonObject{{QStringLiteral("allowedContacts"), QJsonArray{}}} << false << complete << QString() << QStringList{} << 1
        << start;
    // An empty allow-list in batch mode still sends one progress message but no
    // HISTORICAL_MESSAGES_BATCH.
    QTest::newRow("empty allow-list, batch mode: progress but no batch")
        << QJsonObject{{QStringLiteral("allowedContacts"), QJsonArray{}}} << true << complete << QString() << QStringList{} << 1
        << QStringLiteral("Historical sync starting (mode=batch, batchSize=250, requestId=case)");
    // "group-chat" is a placeholder that the test swaps for the real group chat guid.
    QTest::newRow("one chat") << QJsonObject{{QStringLiteral("chatGuid"), QStringLiteral("group-chat")}} << false << complete
                              << QString() << QStringList{QStringLiteral("group")} << 1 << start;
    // A window from 1 to 2 holds no rows, so no progress message is sent at all.
    QTest::newRow("window with no messages")
        << QJsonObject{{QStringLiteral("startDate"), 1}, {QStringLiteral("endDate"), 2}} << false << complete << QString()
        << QStringList{} << 0 << start;
    // 0 falls back to the default of 250, as the start line shows.
    QTest::newRow("batch size 0 reads pages of 250")
        << QJsonObject{{QStringLiteral("batchSize"), 0}} << false << complete << QString()
        << QStringList{QStringLiteral("all")} << 1 << start;
    // Ten rows in pages of 3 go out as 3, 3, 3 and 1, which means 4 progress messages.
    QTest::newRow("batch size 3") << QJsonObject{{QStringLiteral("batchSize"), 3}} << false << complete << QString()
                                  << QStringList{QStringLiteral("all")} << 4
                                  << QStringLiteral("Historical sync starting (mode=individual, batchSize=3, requestId=case)");
    // A negative start date fails with "Invalid date window" and sends no progress.
    QTest::newRow("negative start date") << QJsonObject{{QStringLiteral("startDate"), -1}} << false << failed
                                         << QStringLiteral("Invalid date window") << QStringList{} << 0 << start;
}

void TestSyncRequests::historicalRequestCases()
{
    QFETCH(QJsonObject, extra);
    QFETCH(bool, batchSync);
    QFETCH(QString, finalType);
    QFETCH(QString, error);
    QFETCH(QStringList, expectedRows);
    QFETCH(int, progressMessages);
    QFETCH(QString, startLine);
    setBatchSync(batchSync);

    QSet<QString> wanted;
    // Turns the row names into guids: "all" is the ten rows, "friend" the eight rows to or from
    // friendHandle, "group" the owner's group message.
    for (const QString& name : std::as_const(expectedRows)) {
        if (name == QLatin1String("all"))
            wanted += QSet<QString>(m_known.allGuids.begin(), m_known.allGuids.end());
        else if (name == QLatin1String("group"))
            wanted << m_known.groupGuid;
        else if (name == QLatin1String("friend"))
            wanted += QSet<QString>{m_known.imageGuid, m_known.missingFileGuid, m_known.replyGuid}
                      + QSet<QString>(m_known.moreImageGuids.begin(), m_known.moreImageGuids.end());
    }
    // Filtering allGuids rather than walking the names keeps row order however the names are
    // listed.
    QStringList expected; // in row order
    for (const QString& guid : std::as_const(m_known.allGuids)) {
        if (wanted.contains(guid))
            expected << guid;
    }
    if (extra.value(QLatin1String("chatGuid")).toString() == QLatin1String("group-chat"))
        extra.insert(QStringLiteral("chatGuid"), m_known.groupChatGuid);

    QJsonObject request = historicalRequest(QStringLiteral("case"), m_known.windowStart, maxDate);
    // insert replaces a member already present, so, for example, startDate -1 overrides
    // windowStart.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        request.insert(it.key(), it.value());
    const qint64 since = m_server->lastSeq();
    QCOMPARE(m_server->push(request), 1);
    const auto last = waitForRelayMessage(finalType, QStringLiteral("case"), since);
    QVERIFY(last);
    QCOMPARE(countLog(startLine), 1);
    if (!error.isEmpty())
        QCOMPARE(str(*last, "error"), error);

    QStringList guids;
    int progress = 0;
    int batches = 0;
    for (const QJsonObject& m : relayMessages(since)) {
        const QString type = str(m, "type");
        if (type.startsWith(QLatin1String("HISTORICAL_MESSAGE_")))
            guids << str(m, "guid");
        if (type == QLatin1String("HISTORICAL_MESSAGES_BATCH")) {
            ++batches;
            for (const auto& v : m.value(QLatin1String("messages")).toArray())
                guids << str(v.toObject(), "guid");
        }
        if (type == QLatin1String("HISTORICAL_SYNC_PROGRESS")) {
            ++progress;
            // processed is cumulative, so it must equal every guid collected up to that point.
            QCOMPARE(num(m, "processed"), guids.size());
        }
        // A failure message is allowed only in the row that expects one; otherwise its error text
        // is printed with the check.
        QVERIFY2(type != QLatin1String("HISTORICAL_SYNC_FAILED") || finalType == type, qPrintable(str(m, "error")));
    }
    QCOMPARE(guids, expected);
    QCOMPARE(progress, progressMessages);
    // With nothing to send in batch mode, no batch message may appear.
    if (batchSync && expected.isEmpty())
        QCOMPARE(batches, 0);
    if (finalType == QLatin1String("HISTORICAL_SYNC_COMPLETE")) {
        QCOMPARE(num(*last, "totalProcessed"), expected.size());
        // totalBatches equals the number of progress messages, so an empty window reports 0
        // batches.
        QCOMPARE(num(*last, "totalBatches"), progressMessages);
    }
}

void TestSyncRequests::secondHistoricalRequestRunsIndependently()
{
    setBatchSync(true);
    const qint64 since = m_server->lastSeq();
    // Two requests for the whole history, both with pages of 50, handled in the same turn so they
    // overlap.
    dispatchTogether({historicalRequest(QStringLiteral("one"), 0, m_historyEnd, 50),
                      historicalRequest(QStringLiteral("two"), 0, m_historyEnd, 50)});
    const auto firstDone = waitForRelayMessage(QStringLiteral("HISTORICAL_SYNC_COMPLETE"), QStringLiteral("one"), since, 120000);
    const auto secondDone = waitForRelayMessage(QStringLiteral("HISTORICAL_SYNC_COMPLETE"), QStringLiteral("two"), since, 120000);
    QVERIFY(firstDone && secondDone);

    // Both ran at once: the second had sent pages before the first completed.
    int secondPagesBeforeFirstDone = -1;
    QHash<QString, QStringList> guids;
    for (const QJsonObject& m : relayMessages(since)) {
        const QString type = str(m, "type");
        if (type == QLatin1String("HISTORICAL_MESSAGES_BATCH")) {
            for (const auto& v : m.value(QLatin1String("messages")).toArray())
                guids[str(m, "requestId")] << str(v.toObject(), "guid");
        }
        // Takes how many guids "two" had sent when "one" completed, in arrival order.
        if (type == QLatin1String("HISTORICAL_SYNC_COMPLETE") && str(m, "requestId") == QLatin1String("one"))
            secondPagesBeforeFirstDone = int(guids.value(QStringLiteral("two")).size());
    }
    QVERIFY2(secondPagesBeforeFirstDone > 0, "the second sync waited for the first");
    // Each request gets the full history in order, so neither shares nor skips the other's pages.
    QCOMPARE(guids.value(QStringLiteral("one")), m_historyGuids);
    QCOMPARE(guids.value(QStringLiteral("two")), m_historyGuids);
    QCOMPARE(num(*firstDone, "totalProcessed"), m_historyGuids.size());
    QCOMPARE(num(*secondDone, "totalProcessed"), m_historyGuids.size());
}

// A page with six attachments to upload: five go at once, the sixth once one of them is answered.
void TestSyncRequests::historicalUploadsFiveAtATime()
{
    // The default host is stopped so that a new one can connect through the gate instead.
    QVERIFY(test::stopHost(*m_host));
    // The gate forwards to the harness's own port.
    UploadGate gate(quint16(m_server->wsUrl().port()));
    QVERIFY(gate.listen());
    // Holding is on from the start. Only connections that carried an upload line are held, so
    // authentication passes freely.
    gate.hold(true);
    const qint64 connectedSince = m_server->lastSeq();
    QVERIFY(startRuntime(gate.wsUrl()));
    // A successful AUTH_RESULT after connectedSince shows the relay is authenticated through the
    // gate.
    QVERIFY(m_server->waitForEvent(
        [](const QJsonObject& e) {
            return str(e, "type") == QLatin1String("AUTH_RESULT")
                   && e.value(QLatin1String("message")).toObject().value(QLatin1String("success")).toBool();
        },
        10s, connectedSince));
    // Batch mode, so the page goes out as a single HISTORICAL_MESSAGES_BATCH.
    setBatchSync(true);

    const qint64 since = m_server->lastSeq();
    QCOMPARE(m_server->push(historicalRequest(QStringLiteral("gated"), m_known.windowStart, maxDate)), 1);
    // Waits until five upload connections have answers waiting.
    QTRY_COMPARE_WITH_TIMEOUT(gate.answersHeld(), 5, 10000);
    // Answers held, nothing else finishes: no sixth upload starts however long it waits.
    QTest::qWait(700);
    QCOMPARE(gate.uploadsSeen(), 5);
    // With a timeout of 0 this looks only at what has already arrived: the page is not yet sent
    // while its uploads wait.
    QVERIFY(!waitForRelayMessage(QStringLiteral("HISTORICAL_MESSAGES_BATCH"), QStringLiteral("gated"), since, 0));

    // One finished upload frees a slot, and the sixth upload must start within 10 s.
    QVERIFY(gate.releaseOne());
    QTRY_COMPARE_WITH_TIMEOUT(gate.uploadsSeen(), 6, 10000);
    // Flushes every held answer, so the remaining uploads and the page can finish.
    gate.hold(false);
    const auto complete = waitForRelayMessage(QStringLiteral("HISTORICAL_SYNC_COMPLETE"), QStringLiteral("gated"), since);
    QVERIFY(complete);
    QCOMPARE(num(*complete, "totalProcessed"), m_known.allGuids.size());
    int uploads = 0;
    for (const QJsonObject& e : m_server->events(since))
        uploads += str(e, "type") == QLatin1String("UPLOAD");
    // Six uploads on the server and six upload lines through the gate, so no upload was sent
    // twice.
    QCOMPARE(uploads, 6);
    QCOMPARE(gate.uploadsSeen(), 6);
    // Stopped while the gate still stands, so the connection ends as a stop and not as a loss.
    QVERIFY(test::stopHost(*m_host));
    // Reset here so cleanup does not stop the host a second time.
    m_host.reset();
}

void TestSyncRequests::historicalSyncCutShort_data()
{
    QTest::addColumn<bool>("stopRelay"); // else the server drops the connection
    QTest::addColumn<QString>("error");
    QTest::newRow("connection lost") << false << QStringLiteral("Connection lost during sync");
    QTest::newRow("relay stopped") << true << QStringLiteral("Relay stopped");
}

void TestSyncRequests::historicalSyncCutShort()
{
    QFETCH(bool, stopRelay);
    QFETCH(QString, error);
    const qint64 since = m_server->lastSeq();
    // Pages of 5 leave many pages still to go after the first progress message, so the cut always
    // lands mid-sync.
    QCOMPARE(m_server->push(historicalRequest(QStringLiteral("cut"), 0, m_historyEnd, 5)), 1);
    QVERIFY(waitForRelayMessage(QStringLiteral("HISTORICAL_SYNC_PROGRESS"), QStringLiteral("cut"), since));
    if (stopRelay)
        QVERIFY(test::stopHost(*m_host));
    else
        QCOMPARE(m_server->closeRelays(), 1);

    // The sync does not claim to be complete; after a lost connection it says so on the next one.
    const auto failed = waitForRelayMessage(QStringLiteral("HISTORICAL_SYNC_FAILED"), QStringLiteral("cut"), since, 10000);
    QVERIFY(failed);
    QCOMPARE(str(*failed, "error"), error);
    if (!stopRelay) {
        // After a lost connection the relay reconnects, and the host logs its second
        // "Authentication successful".
        QVERIFY(m_server->waitForAuthenticatedRelay());
        QVERIFY(QTest::qWaitFor([&] { return m_logs.count(QStringLiteral("Authentication successful")) == 2; }, 5000));
    }
    // Gives any late completion time to arrive before the checks below.
    QTest::qWait(300);
    int completes = 0;
    qint64 processed = 0;
    for (const QJsonObject& m : forRequest(since, QStringLiteral("cut"))) {
        completes += str(m, "type") == QLatin1String("HISTORICAL_SYNC_COMPLETE");
        if (str(m, "type") == QLatin1String("HISTORICAL_SYNC_PROGRESS"))
            processed = num(m, "processed");
    }
    QCOMPARE(completes, 0);
    // The last progress reported fewer rows than the history holds.
    QVERIFY(processed < m_historyGuids.size());
}

// A server that sends pongs of its own and never answers the relay's pings: the pages are
// never confirmed, so the connection is given up on within the confirmation time, and on the
// next one the sync says it did not complete (instead of stalling with neither answer).
void TestSyncRequests::historicalSyncWithUnansweredPings()
{
    // This test talks to a raw WebSocket peer instead of the harness.
    QVERIFY(test::stopHost(*m_host));
    test::RawWebSocketPeer peer;
    // The first connection leaves the relay's pings unanswered.
    peer.answerPings = false;
    // Every IDENTIFY is answered with a successful AUTH_RESULT. Only connection 0 also receives
    // the request, with pages of 5.
    peer.onText = [&peer](int connection, const QString& text) {
        if (!text.contains(QLatin1String("\"type\":\"IDENTIFY\"")))
            return;
        peer.sendText(connection, R"({"type":"AUTH_RESULT","success":true,"timestamp":1})");
        if (connection == 0)
            peer.sendText(connection, bytesOf(historicalRequest(QStringLiteral("unconfirmed"), 0, maxDate, 5)));
    };
    QTimer pongs;
    // Sends unsolicited pongs every 50 ms on connection 0 while it is the current one. These are
    // expected not to count as answers to the relay's pings.
    connect(&pongs, &QTimer::timeout, this, [&peer] {
        if (peer.current() == 0)
            peer.sendPong(0, QByteArrayLiteral("pong of its own"));
    });
    pongs.start(50);

    m_host = std::make_unique<RelayRuntimeHost>();
    m_logs.clear();
    QObject::connect(m_host.get(), &RelayEvents::logged, m_host.get(),
                     [this](LogLevel, const QString& text, const LogContext&) { m_logs << text; });
    // The confirmation timeout of 500 ms is what the log line reports as "0.5 s".
    m_host->configure([](RelayRuntime& r) {
        r.setReconnectDelays(100ms, 400ms);
        WebSocketLiveness liveness;
        liveness.confirmationTimeout = 500ms;
        r.setSessionTiming(5000ms, liveness);
    });
    QVERIFY(startHost(*m_host, peer.url()));
    // Waits until connection 0 has seen a ping before letting later connections answer.
    QTRY_VERIFY_WITH_TIMEOUT(!peer.connections().isEmpty() && !peer.connections().at(0).pings.isEmpty(), 10000);
    peer.answerPings = true; // the next connection is a healthy one

    QTRY_VERIFY_WITH_TIMEOUT(m_logs.contains(QStringLiteral(
                                 "Disconnected: No answer to ping within 0.5 s; connection considered dead")),
                             10000);
    // A second upgrade and a second authentication show that the relay reconnected.
    QTRY_VERIFY_WITH_TIMEOUT(peer.upgradedCount() >= 2, 10000);
    QTRY_COMPARE(m_logs.count(QStringLiteral("Authentication successful")), 2);
    // The error of the sync's HISTORICAL_SYNC_FAILED on connection `connection`, or on any
    // later one when it is -1.
    auto failedOn = [&](int connection) {
        QStringList texts;
        for (int i = 0; i < peer.connections().size(); ++i) {
            // connection -1 collects connections 1 onwards; any other value collects just that
            // one.
            if (i == connection || (connection < 0 && i > 0))
                texts += peer.connections().at(i).texts;
        }
        for (const QString& text : std::as_const(texts)) {
            const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
            if (str(m, "type") == QLatin1String("HISTORICAL_SYNC_FAILED") && str(m, "requestId") == QLatin1String("unconfirmed"))
                return str(m, "error");
        }
        return QString();
    };
    // Told on a later connection, not the one that went quiet.
    QTRY_COMPARE_WITH_TIMEOUT(failedOn(-1), QStringLiteral("Connection lost during sync"), 10000);
    // The connection that went quiet never received the failure.
    QCOMPARE(failedOn(0), QString());
    QVERIFY(m_logs.contains(QStringLiteral("Historical sync unconfirmed did not complete: Connection lost during sync")));
    // No connection ever received a completion for the sync.
    for (const auto& connection : peer.connections()) {
        for (const QString& text : connection.texts)
            QVERIFY(!text.contains(QLatin1String("HISTORICAL_SYNC_COMPLETE")));
    }
    QVERIFY(test::stopHost(*m_host));
    m_host.reset();
}

// ---- Contacts ----

void TestSyncRequests::contactsSyncRequests()
{
    const qint64 since = m_server->lastSeq();
    // Set when the user's sync returns, which happens while the request's sync is still running.
    std::optional<ContactSyncResult> refused;
    // A request, a notice and the user's sync, all while the first one runs.
    m_host->configure([&refused](RelayRuntime& r) {
        const QJsonObject request{{QStringLiteral("type"), QStringLiteral("CONTACTS_SYNC_REQUEST")}};
        const QJsonObject notice{{QStringLiteral("type"), QStringLiteral("SYNC_START_CONTACTS")}, {QStringLiteral("timestamp"), 1}};
        r.handleServerMessage(str(request, "type"), bytesOf(request));
        r.handleServerMessage(str(notice, "type"), bytesOf(notice));
        runUserContactsSync(&r, &refused);
    });
    QTRY_VERIFY(refused.has_value());
    // The user's sync is refused with this exact message rather than queued.
    QCOMPARE(*refused, (ContactSyncResult{false, QStringLiteral("Contacts sync already running")}));
    QTRY_COMPARE(countLog(QStringLiteral("Starting contacts sync (trigger=CONTACTS_SYNC_REQUEST)")), 1);
    QTRY_COMPARE(countLog(QStringLiteral("Ignoring duplicate contacts sync trigger: SYNC_START_CONTACTS(unspecified)")), 1);
    // A null requestId matches a complete message of any id.
    QVERIFY(waitForRelayMessage(QStringLiteral("contacts:sync:complete"), QString(), since, 10000));
    QTRY_COMPARE(countLog(QStringLiteral("Contacts sync: Contacts synced successfully")), 1);

    // One sync: status, status, two batches (25 + 1), complete.
    QStringList types;
    QList<QJsonObject> payloads;
    for (const QJsonObject& m : relayMessages(since)) {
        if (str(m, "type").startsWith(QLatin1String("contacts:"))) {
            types << str(m, "type");
            payloads << m.value(QLatin1String("payload")).toObject();
        }
    }
    // The five messages must arrive in exactly this order.
    QCOMPARE(types, (QStringList{QStringLiteral("contacts:sync:status"), QStringLiteral("contacts:sync:status"),
                                 QStringLiteral("contacts:sync:data"), QStringLiteral("contacts:sync:data"),
                                 QStringLiteral("contacts:sync:complete")}));
    // totalContacts appears in the second status payload.
    QCOMPARE(num(payloads.at(1), "totalContacts"), 26);
    QCOMPARE(payloads.at(2).value(QLatin1String("contacts")).toArray().size(), 25);
    QCOMPARE(num(payloads.at(3), "batch"), 2);
    QCOMPARE(payloads.at(3).value(QLatin1String("contacts")).toArray().size(), 1);
    QSet<QString> phones;
    // Collects the first phone of each contact in both data batches. 26 distinct numbers mean no
    // card was lost or repeated.
    for (int b : {2, 3}) {
        for (const auto& c : payloads.at(b).value(QLatin1String("contacts")).toArray())
            phones.insert(c.toObject().value(QLatin1String("phone_numbers")).toArray().first().toString());
    }
    QCOMPARE(phones.size(), 26);
    // The completion message states the count.
    QCOMPARE(str(payloads.at(4), "message"), QStringLiteral("Synced 26 contacts"));

    // Once it is over the user's sync runs, and a later request runs again.
    std::optional<ContactSyncResult> user;
    // With the first sync over, the user's sync is no longer refused.
    m_host->configure([&user](RelayRuntime& r) { runUserContactsSync(&r, &user); });
    QTRY_VERIFY(user.has_value());
    QCOMPARE(*user, (ContactSyncResult{true, QStringLiteral("Contacts synced successfully")}));
    // Pushed with reason "manual", which is expected to appear in the trigger as
    // SYNC_START_CONTACTS(manual).
    QCOMPARE(m_server->push({{QStringLiteral("type"), QStringLiteral("SYNC_START_CONTACTS")},
                             {QStringLiteral("timestamp"), 1},
                             {QStringLiteral("reason"), QStringLiteral("manual")}}),
             1);
    // A contacts sync starts the contacts tool and reads its whole output: slow under a sanitizer.
    QTRY_COMPARE_WITH_TIMEOUT(countLog(QStringLiteral("Contacts sync: Contacts synced successfully")), 2, 30000);
    // Exactly one start line with that trigger.
    QCOMPARE(countLog(QStringLiteral("Starting contacts sync (trigger=SYNC_START_CONTACTS(manual))")), 1);
}

void TestSyncRequests::contactsChangeTriggersOneSync()
{
    // Waits for the observer and the detection schedule first, so the writes below land after the
    // observer is in place.
    QTRY_COMPARE(countLog(QStringLiteral("Registered Contacts change observer")), 1);
    QTRY_COMPARE(countLog(QStringLiteral("Account detection will run every 300s")), 1);
    const qint64 since = m_server->lastSeq();
    // p27.vcf does not exist yet; the first write creates it.
    const QString changing = QDir(m_contactsDir).filePath(QStringLiteral("p27.vcf"));
    // Ten changes, each within the quiet time of the one before.
    for (int i = 0; i < 10; ++i) {
        // vcard(27 + i) differs on each write, so every write changes the file's content.
        QVERIFY(writeFile(changing, vcard(27 + i)));
        QTest::qWait(100);
    }
    const QString line = QStringLiteral("macOS Contacts changed — syncing");
    // Right after the last write the sync has not started, so the quiet time is still running.
    QCOMPARE(countLog(line), 0);
    QTRY_COMPARE(countLog(line), 1);
    QVERIFY(waitForRelayMessage(QStringLiteral("contacts:sync:complete"), QString(), since, 10000));
    // 800 ms more with no second trigger, so the ten changes collapse into a single sync.
    QTest::qWait(800);
    QCOMPARE(countLog(line), 1);
    int completes = 0;
    for (const QJsonObject& m : relayMessages(since))
        completes += str(m, "type") == QLatin1String("contacts:sync:complete");
    QCOMPARE(completes, 1);
    // Removed so the book is back to 26 cards.
    QVERIFY(QFile::remove(changing));
}

// ---- Accounts ----

void TestSyncRequests::accountDetection()
{
    // A Messages database of its own, starting with no sent message at all.
    QVERIFY(test::stopHost(*m_host));
    // The shared host is reset so only the host created below runs.
    m_host.reset();
    test::TemporaryHome home;
    sim::MessagesSimulator sim(home.path());
    QVERIFY(sim.init().ok());

    m_logs.clear();
    QList<QStringList> callbacks;
    m_host = std::make_unique<RelayRuntimeHost>();
    QObject::connect(m_host.get(), &RelayEvents::logged, m_host.get(),
                     [this](LogLevel, const QString& text, const LogContext&) { m_logs << text; });
    // Records every list the host emits, in order, so repeated reports would show up as extra
    // entries.
    QObject::connect(m_host.get(), &RelayEvents::accountsDetected, m_host.get(),
                     [&callbacks](const QStringList& accounts) { callbacks << accounts; });
    m_host->configure([](RelayRuntime& r) {
        r.setReconnectDelays(100ms, 400ms);
        // A 400 ms detection interval gives several detection rounds within the waits below.
        r.setSyncTiming(400ms, 300ms);
    });
    const qint64 since = m_server->lastSeq();
    QVERIFY(startHost(*m_host, m_server->wsUrl()));
    // The database has no sent message yet, so the first round finds no account.
    QTRY_VERIFY(countLog(QStringLiteral("No accounts detected. Relay may not have sent messages yet.")) >= 1);

    auto detectedEvents = [&] {
        QList<QJsonObject> out;
        for (const QJsonObject& m : relayMessages(since)) {
            if (str(m, "type") == QLatin1String("RELAY_ACCOUNTS_DETECTED"))
                out << m;
        }
        return out;
    };
    auto accountsOf = [](const QJsonObject& m) {
        QStringList out;
        for (const auto& v : m.value(QLatin1String("accounts")).toArray())
            out << v.toString();
        return out;
    };

    // A first sent message: its address is reported once, then found unchanged.
    QVERIFY(sim.addOutgoing({QStringLiteral("pal@example.com"), {}, QStringLiteral("hi"), {}, {}}).ok());
    QVERIFY(waitForRelayMessage(QStringLiteral("RELAY_ACCOUNTS_DETECTED"), QString(), since, 5000));
    // At least two rounds after the report found the same set.
    QTRY_VERIFY(countLog(QStringLiteral("Accounts unchanged, skipping report")) >= 2);
    QList<QJsonObject> events = detectedEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(accountsOf(events.first()), QStringList{QStringLiteral("owner@example.com")});
    QCOMPARE(str(events.first(), "source"), QStringLiteral("chat_db"));
    // detectedAt is expected to equal the message's own timestamp.
    QCOMPARE(events.first().value(QLatin1String("detectedAt")).toDouble(), events.first().value(QLatin1String("timestamp")).toDouble());
    QCOMPARE(countLog(QStringLiteral("Reported 1 detected account(s) to server")), 1);
    // The callback fired once with the same list that was sent to the server.
    QCOMPARE(callbacks, (QList<QStringList>{{QStringLiteral("owner@example.com")}}));

    // After a reconnect the same set is not reported again.
    QCOMPARE(m_server->closeRelays(), 1);
    QTRY_COMPARE(countLog(QStringLiteral("Authentication successful")), 2);
    // Baseline count, so the next wait needs at least one round after the reconnect.
    const int unchanged = countLog(QStringLiteral("Accounts unchanged, skipping report"));
    QTRY_VERIFY(countLog(QStringLiteral("Accounts unchanged, skipping report")) > unchanged);
    // Still one report in total after the reconnect.
    QCOMPARE(detectedEvents().size(), 1);

    // A new address found while the server is away is reported once the relay is back.
    const qint64 beforeStop = m_server->lastSeq();
    // beforeStop is taken before the stop, so the report after the restart falls after it.
    m_server->stop();
    QVERIFY(sim.addOutgoing({QStringLiteral("+14155550199"), {}, QStringLiteral("by sms"), {}, QStringLiteral("SMS")}).ok());
    // The new address is found, but the count is logged without a report while no connection is
    // up.
    QTRY_VERIFY(countLog(QStringLiteral("Detected 2 account(s); not reported, no connection")) >= 1);
    QVERIFY2(m_server->restart(), qPrintable(m_server->errorString()));
    const auto reported = waitForRelayMessage(QStringLiteral("RELAY_ACCOUNTS_DETECTED"), QString(), beforeStop, 10000);
    QVERIFY(reported);
    QCOMPARE(accountsOf(*reported), (QStringList{QStringLiteral("+14155550100"), QStringLiteral("owner@example.com")}));

    // The same two in the other order (the newest sent message decides) are the same set.
    QVERIFY(sim.addOutgoing({QStringLiteral("pal@example.com"), {}, QStringLiteral("again"), {}, {}}).ok());
    const int before = countLog(QStringLiteral("Accounts unchanged, skipping report"));
    // Two more rounds after the new message, each expected to find the set unchanged.
    QTRY_VERIFY(countLog(QStringLiteral("Accounts unchanged, skipping report")) >= before + 2);
    int after = 0;
    for (const QJsonObject& m : relayMessages(beforeStop))
        after += str(m, "type") == QLatin1String("RELAY_ACCOUNTS_DETECTED");
    // One report since beforeStop: the reordered set was not sent again.
    QCOMPARE(after, 1);
    // The last callback still holds the order of the reported list.
    QCOMPARE(callbacks.last(), (QStringList{QStringLiteral("+14155550100"), QStringLiteral("owner@example.com")}));

    QVERIFY(test::stopHost(*m_host));
    m_host.reset();
}

// Runs the tests with a core application and no GUI, giving the event loop that the QTRY waits and
// queued calls use.
QTEST_GUILESS_MAIN(TestSyncRequests)
#include "tst_syncrequests.moc"
