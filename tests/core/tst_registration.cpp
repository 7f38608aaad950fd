// Registration against the real reference server over loopback: credentials stored on success,
// the server's refusals (unknown, expired, reused, malformed token, relay already registered)
// turned into advice. A scripted peer plays the answers the reference server never gives on
// purpose. Also the token format check, the advice table and the hardware identifier.
#include "common/configuration.h"
#include "GetLocalUserLib/getlocaluserlib.h"
#include "core/relayidentityservice.h"
#include "core/relayregistrationservice.h"
#include "relayserverharness.h"
#include "testsupport.h"
#include "contacts/validationservice.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

#include <QCoroTask>

#include <sys/stat.h>

using namespace velto;

// Drives the registration service against a shared reference server started once for the whole
// run, and against a one-shot local TCP peer that replays a fixed HTTP answer. Each call goes
// through registerWith, which blocks on the coroutine until the service has either stored
// credentials or returned an error. The test then checks the stored file, the request the server
// logged and the advice text mapped from the error. init wipes the configuration directory before
// every test, so no test sees credentials left behind by another. Pure checks of token format,
// advice mapping, registry output parsing and hardware identifier sources need no server.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Returns the permission bits, including setuid, setgid and sticky, so a private file compares as
// exactly 0600; returns -1 when stat fails, e.g. for a missing file.
int modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// An unopenable or missing file reads as an empty array, so "absent before and absent after"
// compares equal in refusedByTheServer.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fails on an open error or a short write; permissions are applied only when a non-empty set is
// given, otherwise the file keeps whatever mode it was created with.
bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

// A fresh identifier per call keeps registrations against the shared server apart, because it
// refuses a second registration of the same relay.
QString newRelayId()
{
    return QStringLiteral("relay-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

using Registration = Result<RelayCredentials, RegistrationError>;

// QCoro::waitFor needs a default-constructible result.
QCoro::Task<std::optional<Registration>> registration(RelayRegistrationService* service, QString serverUrl,
                                                      QString token, QString relayId, QString name)
{
    // Wraps the result in an optional only so waitFor can hold it; the optional always carries a
    // value once the coroutine finishes.
    co_return co_await service->registerRelay(serverUrl, token, relayId, name);
}

// Builds a parentless service per call and spins the event loop until the coroutine completes, so
// callers get a plain result; the dereference is sound because registration always returns a
// value.
Registration registerWith(const QString& serverUrl, const QString& token, const QString& relayId,
                          const QString& name = QStringLiteral("Front desk Mac"),
                          std::chrono::milliseconds timeout = RelayRegistrationService::defaultTimeout)
{
    RelayRegistrationService service(nullptr, timeout);
    return *QCoro::waitFor(registration(&service, serverUrl, token, relayId, name));
}

// Answers the first complete request with `answer` (or never, when it is empty) and keeps it.
class ScriptedPeer : public QObject {
public:
    // Listens on a system-chosen loopback port; the answer is fixed at construction and sent
    // unchanged to every complete request.
    explicit ScriptedPeer(QByteArray answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, because one newConnection signal can stand for
            // several sockets.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Each connection collects its own bytes; the first complete request is kept
                // (Qt sends a request again after some broken answers).
                auto* bytes = new QByteArray;
                // The per-socket buffer lives on the heap and is freed when its socket is
                // destroyed, at the latest together with the server that owns the socket.
                connect(socket, &QObject::destroyed, this, [bytes] { delete bytes; });
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, bytes] {
                    bytes->append(socket->readAll());
                    // Until the blank line ending the headers has arrived, the request length is
                    // unknown, so the handler waits for more data.
                    const qsizetype headerEnd = bytes->indexOf("\r\n\r\n");
                    if (headerEnd < 0)
                        return;
                    // Case-insensitive and multi-line so the header matches at any line start.
                    // Example: headers ending at index 100 with Content-Length 20 need 100 + 4 +
                    // 20 = 124 bytes; with no such header the body counts as 0 bytes.
                    static const QRegularExpression length(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
                    const auto match = length.match(QString::fromLatin1(bytes->left(headerEnd)));
                    if (bytes->size() < headerEnd + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0))
                        return;
                    // Later complete requests, such as a retry after a broken answer, never
                    // overwrite the first one.
                    if (received.isEmpty())
                        received = *bytes;
                    // With an empty answer the peer stays silent and keeps the connection open,
                    // which is how serverNeverAnswers forces a time-out.
                    if (!m_answer.isEmpty()) {
                        socket->write(m_answer);
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }
    // Hands out a WebSocket-style address, the same shape the real server's URL has, so the
    // service has to derive the HTTP endpoint from it exactly as in production.
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/relay").arg(m_server.serverPort()); }

    QByteArray received; // the first complete request

private:
    QTcpServer m_server;
    QByteArray m_answer;
};

// Closes after an exact Content-Length so the client reads exactly the body and nothing waits for
// more bytes.
QByteArray httpAnswer(int status, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\nContent-Type: application/json\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Shared by the advice table and the refusal table, which expect the same text for expiry whether
// it arrives as 401, 400 or 410.
const QString expiredAdvice = QStringLiteral("This token has expired. Please generate a new one from the dashboard.");

} // namespace

// Members are constructed in declaration order, so the temporary home exists before the harness or
// any configuration path is touched; the harness then lives for every test in the class.
class TestRegistration : public QObject {
    Q_OBJECT
private:
    test::TemporaryHome m_home; // before any path is computed: paths are fixed at first use
    RelayServerHarness m_server;

private Q_SLOTS:
    // The re-registration flag makes the server refuse a second registration of a known relay id,
    // which the "relay already registered" row depends on.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY2(m_server.start({QStringLiteral("--reject-reregistration")}), qPrintable(m_server.errorString()));
    }

    // Runs before each test, so tests that check for a missing or unchanged credentials file start
    // from an empty configuration.
    void init() { QDir(Configuration::configDir()).removeRecursively(); }

    // The rows show the checks and their order: input is trimmed, then the case-sensitive "velt_"
    // prefix, then more than 8 characters after it, then an underscore, then a first segment of at
    // least 8, then a non-empty remainder.
    void tokenFormat_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error"); // empty: valid
        const QString prefix = QStringLiteral("Token must start with 'velt_' prefix.");
        const QString tooShort = QStringLiteral("Token is too short. Check that you copied the full token.");
        const QString shape = QStringLiteral("Invalid token format. Expected format: velt_XXXXXXXX_XXXX...");
        const QString segment = QStringLiteral("Invalid token format. First segment too short.");
        const QString secret = QStringLiteral("Invalid token format. Missing secret portion.");
        QTest::newRow("as the server issues it") << QStringLiteral("velt_AbCdEfGhIjKl_0123456789abcdef0123456789abcdef")
                                                 << QString();
        // First segment "abcdefgh" is 8 characters and the secret "x" is one, the least each rule
        // allows.
        QTest::newRow("smallest valid") << QStringLiteral("velt_abcdefgh_x") << QString();
        QTest::newRow("blanks and line breaks trimmed") << QStringLiteral(" \t\r\nvelt_abcdefgh_x\r\n ") << QString();
        QTest::newRow("any characters after the prefix") << QStringLiteral("velt_ab!d e#g\u00e9_\u00fc?") << QString();
        // The secret is everything after the first underscore, so "velt_abcdefgh__" has the secret
        // "_".
        QTest::newRow("second underscore as the secret") << QStringLiteral("velt_abcdefgh__") << QString();
        QTest::newRow("empty") << QString() << prefix;
        QTest::newRow("prefix in upper case") << QStringLiteral("VELT_abcdefgh_secret") << prefix;
        QTest::newRow("blank inside the prefix") << QStringLiteral("velt _abcdefgh_secret") << prefix;
        QTest::newRow("exactly 8 after the prefix") << QStringLiteral("velt_abcdefgh") << tooShort;
        // "abcdef_h" is 8 characters including the underscore, so the length rule fires before the
        // underscore is looked for.
        QTest::newRow("8 after the prefix with an underscore") << QStringLiteral("velt_abcdef_h") << tooShort;
        // Each emoji is two UTF-16 units, so 8 of them still being too short shows length is
        // counted in characters, not code units.
        QTest::newRow("8 emoji are 8 characters") << QStringLiteral("velt_\U0001F600\U0001F600\U0001F600\U0001F600"
                                                                    "\U0001F600\U0001F600\U0001F600\U0001F600")
                                                  << tooShort;
        QTest::newRow("no underscore") << QStringLiteral("velt_abcdefghijkl") << shape;
        QTest::newRow("first segment of 7") << QStringLiteral("velt_abcdefg_secret") << segment;
        // The first segment before the underscore is empty here, so the segment rule fires even
        // though 10 characters follow the prefix.
        QTest::newRow("leading underscore") << QStringLiteral("velt__abcdefghij") << segment;
        QTest::newRow("nothing after the underscore") << QStringLiteral("velt_abcdefgh_") << secret;
        // Trimming happens before the split, so "velt_abcdefghij_ " becomes "velt_abcdefghij_"
        // with nothing after the underscore.
        QTest::newRow("trailing blank trimmed off the secret") << QStringLiteral("velt_abcdefghij_ ") << secret;
    }

    // A valid result also carries fixed organization and relay names. Comparing the error first
    // makes a failing row print the differing text before the whole-struct comparison.
    void tokenFormat()
    {
        QFETCH(QString, token);
        QFETCH(QString, error);
        const TokenValidationResult result = ValidationService::validateTokenFormat(token);
        TokenValidationResult expected;
        expected.isValid = error.isEmpty();
        if (expected.isValid) {
            expected.organizationName = QStringLiteral("Your Organization");
            expected.relayName = QStringLiteral("Mac Relay");
        } else {
            expected.error = error;
        }
        QCOMPARE(result.error, expected.error);
        QVERIFY(result == expected);
    }

    // The rows show the mapping: token codes match regardless of case, a named code wins over the
    // status number, network texts map to reachability advice, and unknown text comes back
    // unchanged.
    void advice_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("advice");
        const auto row = [](const char* name, const char* message, const QString& advice) {
            QTest::newRow(name) << QString::fromUtf8(message) << advice;
        };
        const QString notFound = QStringLiteral("Token not found or already used. Try connecting again from the dashboard.");
        const QString authFailed = QStringLiteral("Invalid or expired token. Try connecting again from the dashboard.");
        const QString unreachable = QStringLiteral("Cannot reach the backend server. Check that it's running and accessible.");
        row("format", "Server error (400): invalid_token_format", QStringLiteral("Invalid token format. Please check and try again."));
        row("format in upper case", "Server error (400): INVALID_TOKEN_FORMAT", QStringLiteral("Invalid token format. Please check and try again."));
        // "token_expired" is chosen over the generic 401 advice, so specific codes must be tested
        // before status numbers.
        row("expired beats 401", "Server error (401): token_expired", expiredAdvice);
        row("expired in a 400", "Server error (400): token_expired", expiredAdvice);
        row("already registered beats 409", "Server error (409): relay_already_registered",
            QStringLiteral("This relay is already registered. Reset the wizard to re-register."));
        row("not found", "Server error (404): token_not_found", notFound);
        row("401", "Server error (401): unauthorized", authFailed);
        row("403", "Server error (403): forbidden", authFailed);
        // A bare 409 gets different wording from relay_already_registered, so the two rules cannot
        // be merged.
        row("409", "Server error (409): conflict", QStringLiteral("This relay is already registered. Reset the wizard to start over."));
        row("refused", "Connection refused (ECONNREFUSED)", unreachable);
        // A connect-level ETIMEDOUT counts as unreachable, unlike the request time-out row below,
        // which gets the retry advice.
        row("errno time-out", "connect ETIMEDOUT 10.0.0.1:443", unreachable);
        row("exhausted", "Server error (410): token_exhausted", QStringLiteral("This token has been fully used. Generate a new one."));
        row("fetch", "TypeError: Failed to fetch", QStringLiteral("Network error connecting to server. Check your connection."));
        row("time-out", "Registration request timeout: no answer within 60 s", QStringLiteral("Request timed out. Try again."));
        row("500 with HTML stays as it is", "Server error (500): <html>Internal Failure</html>",
            QStringLiteral("Server error (500): <html>Internal Failure</html>"));
        row("unknown text keeps its case", "Something Else Went Wrong", QStringLiteral("Something Else Went Wrong"));
        // An empty message maps to a null string, not to any advice.
        row("empty", "", QString());
    }

    void advice()
    {
        QFETCH(QString, message);
        QFETCH(QString, advice);
        QCOMPARE(ValidationService::mapRegistrationError(message), advice);
    }

    // Uses a token issued by the harness, so the whole path from request to stored file is
    // exercised against the reference server's real answer.
    void registersAndStoresCredentials()
    {
        const QString token = m_server.issueRegistrationToken();
        QVERIFY(ValidationService::validateTokenFormat(token).isValid);
        const QString relayId = newRelayId();
        // Only server events after this sequence number count, so a REGISTERED event from an
        // earlier test cannot satisfy the wait below.
        const qint64 since = m_server.lastSeq();
        const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch());
        const Registration registered = registerWith(m_server.wsUrl().toString(), token, relayId);
        const quint64 after = quint64(QDateTime::currentMSecsSinceEpoch());
        QVERIFY2(registered, qPrintable(registered ? QString() : registered.error().description()));

        QCOMPARE(registered->relayId, relayId);
        QCOMPARE(registered->tenantId, QStringLiteral("tenant-dev"));
        QCOMPARE(registered->tenantName, std::optional<QString>(QStringLiteral("Velto Dev Tenant")));
        QVERIFY(!registered->apiKey.isEmpty());
        QCOMPARE(registered->backendUrl, std::optional<QString>(m_server.wsUrl().toString()));
        // The registration time is epoch milliseconds and must fall inside the wall-clock window
        // taken around the call.
        QVERIFY(registered->registeredAt && *registered->registeredAt >= before && *registered->registeredAt <= after);

        // Already on disk, private, and the same credentials.
        QCOMPARE(modeOf(Configuration::relayAuthFile()), 0600);
        // Loading back gives exactly the returned credentials, so the service has already written
        // them by the time it returns.
        QCOMPARE(RelayCredentials::load(), std::optional<RelayCredentials>(*registered));

        // What the server received.
        const auto event = m_server.waitForEventType(QStringLiteral("REGISTERED"), std::chrono::seconds(5), since);
        QVERIFY(event);
        const QJsonObject request = event->value(QLatin1String("request")).toObject();
        QCOMPARE(request.value(QLatin1String("token")).toString(), token);
        QCOMPARE(request.value(QLatin1String("relayIdentity")).toObject(), QJsonObject({{QStringLiteral("id"), relayId}}));
        QCOMPARE(request.value(QLatin1String("name")).toString(), QStringLiteral("Front desk Mac"));
        const QJsonObject device = request.value(QLatin1String("deviceInfo")).toObject();
        // The device is reported as "macOS" on whatever machine runs the test, while the host name
        // is the real one.
        QCOMPARE(device.value(QLatin1String("os")).toString(), QStringLiteral("macOS"));
        QCOMPARE(device.value(QLatin1String("hostname")).toString(), QSysInfo::machineHostName());
        QVERIFY(!device.value(QLatin1String("version")).toString().isEmpty());
        // ownerName is sent only when a non-empty local display name is found; otherwise the key
        // is absent, not empty.
        const auto owner = GetLocalUserLib::getLocalUserDisplayName();
        if (owner && !owner->isEmpty())
            QCOMPARE(request.value(QLatin1String("ownerName")).toString(), *owner);
        else
            QVERIFY(!request.contains(QLatin1String("ownerName")));
    }

    // An empty relay name is dropped from the request body rather than sent as an empty string.
    void emptyNameIsLeftOut()
    {
        const qint64 since = m_server.lastSeq();
        QVERIFY(registerWith(m_server.wsUrl().toString(), m_server.issueRegistrationToken(), newRelayId(), QString()));
        const auto event = m_server.waitForEventType(QStringLiteral("REGISTERED"), std::chrono::seconds(5), since);
        QVERIFY(event);
        const QJsonObject request = event->value(QLatin1String("request")).toObject();
        QVERIFY(request.contains(QLatin1String("token")));
        QVERIFY(!request.contains(QLatin1String("name")));
    }

    // Each kind picks how the token and relay id are prepared; "reused" and "again" both register
    // once first and fall into the final branch.
    void refusedByTheServer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("advice");
        QTest::newRow("unknown token") << "unknown" << "Server error (404): token_not_found"
                                       << "Token not found or already used. Try connecting again from the dashboard.";
        QTest::newRow("expired token") << "expired" << "Server error (410): token_expired" << expiredAdvice;
        QTest::newRow("reused token") << "reused" << "Server error (410): token_exhausted"
                                      << "This token has been fully used. Generate a new one.";
        QTest::newRow("malformed token") << "malformed" << "Server error (400): invalid_token_format"
                                         << "Invalid token format. Please check and try again.";
        QTest::newRow("relay already registered") << "again" << "Server error (409): relay_already_registered"
                                                  << "This relay is already registered. Reset the wizard to re-register.";
    }

    void refusedByTheServer()
    {
        QFETCH(QString, kind);
        QFETCH(QString, description);
        QFETCH(QString, advice);
        const QString url = m_server.wsUrl().toString();
        QString relayId = newRelayId();
        QString token;
        if (kind == QLatin1String("unknown")) {
            // A well-formed token the server never issued: 12 letters then a 32-letter secret pass
            // the local format check, so only the server can refuse it.
            token = QStringLiteral("velt_AAAAAAAAAAAA_") + QString(32, u'B');
        } else if (kind == QLatin1String("expired")) {
            // A zero lifetime makes the token expired by the time it is used.
            token = m_server.issueRegistrationToken(std::chrono::seconds(0));
        } else if (kind == QLatin1String("malformed")) {
            // Only five characters after the prefix, yet the expected error is the server's 400,
            // so the service sends it without checking the format first.
            token = QStringLiteral("velt_short");
        } else {
            // A first registration succeeds; its credentials must survive the refusal.
            token = m_server.issueRegistrationToken();
            QVERIFY(registerWith(url, token, relayId));
            if (kind == QLatin1String("again"))
                token = m_server.issueRegistrationToken();
            else
                relayId = newRelayId();
        }
        // Empty for kinds that never registered, otherwise the first registration's file; the
        // refusal must leave either unchanged.
        const QByteArray stored = readFile(Configuration::relayAuthFile());

        const Registration refused = registerWith(url, token, relayId);
        QVERIFY(!refused);
        // Every server refusal has the same code; the kinds differ only in the description, which
        // the advice is mapped from.
        QCOMPARE(refused.error().code(), RegistrationError::Code::serverError);
        QCOMPARE(refused.error().description(), description);
        QCOMPARE(ValidationService::mapRegistrationError(refused.error().description()), advice);
        QCOMPARE(readFile(Configuration::relayAuthFile()), stored);
    }

    // The rows show what counts as success: a 200 or 201 with string relayId, tenantId and apiKey,
    // extra fields ignored. Error descriptions take "error" if it is a string, else "code", else
    // the raw body.
    void answersTheServerNeverGives_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("description"); // empty: success
        const QByteArray complete = R"({"relayId":"r-1","tenantId":"t-1","apiKey":"k-1","extra":[1]})";
        QTest::newRow("200 is as good as 201, no tenant name") << httpAnswer(200, complete) << QString();
        QTest::newRow("200 without apiKey") << httpAnswer(200, R"({"relayId":"r-1","tenantId":"t-1"})")
                                            << "Server response missing required fields";
        QTest::newRow("201 with a numeric tenantId") << httpAnswer(201, R"({"relayId":"r-1","tenantId":7,"apiKey":"k"})")
                                                     << "Server response missing required fields";
        // A success status with a body that is not JSON is treated as missing fields, not as a
        // server error.
        QTest::newRow("200 that is not JSON") << httpAnswer(200, "OK") << "Server response missing required fields";
        QTest::newRow("500 with a page") << httpAnswer(500, "<html>Internal Failure</html>")
                                         << "Server error (500): <html>Internal Failure</html>";
        QTest::newRow("401 naming the expiry") << httpAnswer(401, R"({"error":"token_expired"})")
                                               << "Server error (401): token_expired";
        QTest::newRow("code when there is no error") << httpAnswer(403, R"({"error":5,"code":"relay_disabled"})")
                                                     << "Server error (403): relay_disabled";
        // JSON with neither field is kept verbatim in the description.
        QTest::newRow("JSON without error or code") << httpAnswer(422, R"({"message":"nope"})")
                                                    << R"(Server error (422): {"message":"nope"})";
        // A body that does not decode as UTF-8 falls back to "Unknown error".
        QTest::newRow("body that is not UTF-8") << httpAnswer(502, "\xff\xfe\xfd") << "Server error (502): Unknown error";
        // The description is unused for this row; the test checks it in a separate branch.
        QTest::newRow("not HTTP at all") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << "";
    }

    void answersTheServerNeverGives()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, description);
        // A new peer per row, so received holds only this row's request.
        ScriptedPeer peer(answer);
        const Registration result = registerWith(peer.url(), QStringLiteral("velt_abcdefgh_secret"), QStringLiteral("id-1"));

        const QByteArray request = peer.received;
        // The request line shows the service posts JSON to the API path rather than the WebSocket
        // path in the URL.
        QVERIFY(request.startsWith("POST /api/v1/relay/register HTTP/1.1\r\n"));
        QVERIFY(request.contains("\r\nContent-Type: application/json\r\n"));
        const QJsonObject body = QJsonDocument::fromJson(request.mid(request.indexOf("\r\n\r\n") + 4)).object();
        QCOMPARE(body.value(QLatin1String("token")).toString(), QStringLiteral("velt_abcdefgh_secret"));

        if (QTest::currentDataTag() == QByteArrayLiteral("not HTTP at all")) {
            // No HTTP answer: a network failure with Qt's own text, nothing stored.
            QVERIFY(!result);
            QCOMPARE(result.error().code(), RegistrationError::Code::networkFailed);
            QVERIFY(!result.error().description().isEmpty());
        } else if (description.isEmpty()) {
            QVERIFY2(result, qPrintable(result ? QString() : result.error().description()));
            QCOMPARE(result->apiKey, QStringLiteral("k-1"));
            QCOMPARE(result->tenantName, std::optional<QString>());
            // An absent tenant name is left out of the stored file, not written as null.
            QVERIFY(!readFile(Configuration::relayAuthFile()).contains("tenantName"));
            QCOMPARE(RelayCredentials::load(), std::optional<RelayCredentials>(*result));
            // Returns early because the success row is the one case where the credentials file
            // must exist.
            return;
        } else {
            QVERIFY(!result);
            QCOMPARE(result.error().description(), description);
        }
        // Every failing row, including the non-HTTP one, must leave no credentials file.
        QVERIFY(!QFileInfo::exists(Configuration::relayAuthFile()));
    }

    void invalidServerUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("empty") << QString();
        QTest::newRow("no scheme") << "not a url";
        QTest::newRow("no host") << "ws:///relay";
        // The WebSocket scheme is converted to an HTTP one before use; ftp has no such conversion,
        // so it is refused as invalid.
        QTest::newRow("not HTTP once converted") << "ftp://127.0.0.1/relay";
    }

    void invalidServerUrl()
    {
        QFETCH(QString, url);
        // The token comes from the real server, so only the URL can make the call fail.
        const Registration result = registerWith(url, m_server.issueRegistrationToken(), newRelayId());
        QVERIFY(!result);
        QCOMPARE(result.error().description(), QStringLiteral("Invalid API server URL"));
    }

    // Binds a free port and releases it when the probe leaves scope, so the port is very likely
    // unused and the connect gets refused.
    void serverNotListening()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        const Registration result = registerWith(QStringLiteral("ws://127.0.0.1:%1/relay").arg(port),
                                                 QStringLiteral("velt_abcdefgh_secret"), newRelayId());
        QVERIFY(!result);
        QCOMPARE(result.error().code(), RegistrationError::Code::networkFailed);
        QCOMPARE(ValidationService::mapRegistrationError(result.error().description()),
                 QStringLiteral("Cannot reach the backend server. Check that it's running and accessible."));
    }

    // A silent peer with a 300 ms timeout; the 30 s bound shows the given timeout, not the default
    // one, ended the call.
    void serverNeverAnswers()
    {
        ScriptedPeer silent({});
        QElapsedTimer clock;
        clock.start();
        const Registration result = registerWith(silent.url(), QStringLiteral("velt_abcdefgh_secret"), newRelayId(),
                                                 QStringLiteral("Mac"), std::chrono::milliseconds(300));
        QVERIFY(clock.elapsed() < 30000);
        QVERIFY(!result);
        QCOMPARE(result.error().code(), RegistrationError::Code::networkFailed);
        // The time-out description must contain text the advice mapping recognises as a request
        // time-out.
        QCOMPARE(ValidationService::mapRegistrationError(result.error().description()),
                 QStringLiteral("Request timed out. Try again."));
    }

    void storingFails()
    {
        // A file where the configuration directory belongs: the server registers, storing fails.
        QVERIFY(writeFile(Configuration::configDir(), "in the way"));
        // The server accepts the registration, but the directory cannot be created where a file
        // stands, so only storing fails.
        const Registration result = registerWith(m_server.wsUrl().toString(), m_server.issueRegistrationToken(), newRelayId());
        // Removed before the checks, because a failing check returns from the test and would leave
        // the file for later tests.
        QVERIFY(QFile::remove(Configuration::configDir()));
        QVERIFY(!result);
        QCOMPARE(result.error().code(), RegistrationError::Code::storageFailed);
        // The description names the directory, so the user can see which path could not be
        // written.
        QVERIFY(result.error().description().contains(Configuration::configDir()));
    }

    // The rows show the parser's rules: the key, a single space, "=", a single space and a quoted
    // value, with the first match kept in its original case and nothing returned when any part is
    // missing.
    void ioregOutput_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<std::optional<QString>>("uuid");
        const QByteArray typical = "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000221>\n"
                                   "  {\n"
                                   "    \"IOPlatformSerialNumber\" = \"C02XXXXXXX\"\n"
                                   "    \"IOPlatformUUID\" = \"4C4C4544-0042-3510-8052-B4C04F4E4E32\"\n"
                                   "  }\n";
        QTest::newRow("typical") << typical << std::optional<QString>(QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E4E32"));
        QTest::newRow("value kept unchanged") << QByteArray(R"("IOPlatformUUID" = "abc-lower case")")
                                              << std::optional<QString>(QStringLiteral("abc-lower case"));
        QTest::newRow("first of two") << QByteArray(R"("IOPlatformUUID" = "one" "IOPlatformUUID" = "two")")
                                      << std::optional<QString>(QStringLiteral("one"));
        QTest::newRow("no closing quote") << QByteArray("\"IOPlatformUUID\" = \"4C4C4544-0042") << std::optional<QString>();
        QTest::newRow("other spacing") << QByteArray(R"("IOPlatformUUID"="4C4C4544")") << std::optional<QString>();
        QTest::newRow("no key") << QByteArray("nothing here") << std::optional<QString>();
        // A byte that is not valid UTF-8 makes the whole output unusable, even though the key
        // follows it.
        QTest::newRow("not UTF-8") << QByteArray("\xff\"IOPlatformUUID\" = \"X\"") << std::optional<QString>();
    }

    void ioregOutput()
    {
        QFETCH(QByteArray, output);
        QFETCH(std::optional<QString>, uuid);
        QCOMPARE(RelayIdentityService::platformUuidFromIoreg(output), uuid);
    }

    // Runs only where the registry tool is absent, so the machine-id file is the source; skipped
    // when that file is missing too.
    void hardwareUuidOnThisMachine()
    {
        if (QFileInfo::exists(QStringLiteral("/usr/sbin/ioreg")))
            QSKIP("This machine has the I/O registry tool; the machine-id route is not taken");
        const auto first = QCoro::waitFor(RelayIdentityService::getHardwareUUID());
        if (!first && !QFileInfo::exists(QStringLiteral("/etc/machine-id")))
            QSKIP("This machine has no /etc/machine-id");
        QVERIFY(first);
        static const QRegularExpression upperUuid(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        QVERIFY2(upperUuid.match(*first).hasMatch(), qPrintable(*first));
        // Removing the dashes must give back the trimmed, upper-cased machine-id contents, so the
        // identifier is only reformatted.
        QCOMPARE(QString(*first).remove(u'-'), QString::fromLatin1(readFile(QStringLiteral("/etc/machine-id")).trimmed()).toUpper());
        // A second call gives the same value, so the identifier is stable across calls.
        QCOMPARE(QCoro::waitFor(RelayIdentityService::getHardwareUUID()), first);
    }

    // Machine-id paths are tried in order; missing files and contents that are not 32 hex digits
    // are skipped, and the first good one is formatted 8-4-4-4-12 in upper case.
    void hardwareUuidSources()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("missing"));
        const QString broken = dir.filePath(QStringLiteral("broken"));
        const QString good = dir.filePath(QStringLiteral("good"));
        QVERIFY(writeFile(broken, "not a machine id\n"));
        QVERIFY(writeFile(good, "0123456789abcdef0123456789ABCDEF\n"));

        RelayIdentityService::Sources sources;
        sources.ioregPath = missing;
        sources.machineIdPaths = {missing, broken, good};
        QCOMPARE(QCoro::waitFor(RelayIdentityService::getHardwareUUID(sources)),
                 std::optional<QString>(QStringLiteral("01234567-89AB-CDEF-0123-456789ABCDEF")));
        sources.machineIdPaths = {missing, broken};
        QCOMPARE(QCoro::waitFor(RelayIdentityService::getHardwareUUID(sources)), std::optional<QString>());

        // Where the tool exists it alone decides, even when it cannot be started.
        const QString notExecutable = dir.filePath(QStringLiteral("ioreg-not-executable"));
        // Written without permissions, so the file exists but is not executable; the result is
        // empty and the good machine-id path is never consulted.
        QVERIFY(writeFile(notExecutable, "#!/bin/sh\n"));
        sources.ioregPath = notExecutable;
        sources.machineIdPaths = {good};
        QCOMPARE(QCoro::waitFor(RelayIdentityService::getHardwareUUID(sources)), std::optional<QString>());

        // A stand-in tool that answers only to the registry arguments.
        const QString tool = dir.filePath(QStringLiteral("ioreg"));
        // The script exits with 1 unless its arguments are exactly "-rd1 -c
        // IOPlatformExpertDevice", so a result proves the service passes those arguments; owner
        // read, write and execute make it runnable.
        QVERIFY(writeFile(tool,
                          "#!/bin/sh\n"
                          "[ \"$*\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 1\n"
                          "printf '  {\\n    \"IOPlatformUUID\" = \"4C4C4544-0042-3510-8052-B4C04F4E4E32\"\\n  }\\n'\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        sources.ioregPath = tool;
        QCOMPARE(QCoro::waitFor(RelayIdentityService::getHardwareUUID(sources)),
                 std::optional<QString>(QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E4E32")));
    }

    // Stops the shared server once, after the last test.
    void cleanupTestCase() { m_server.stop(); }
};

// A console application is enough; waitFor only needs the core event loop.
QTEST_GUILESS_MAIN(TestRegistration)
#include "tst_registration.moc"
