// The relay server's HTTP side: attachment upload and download, the /connect page and
// registration, driven over loopback through the real executable.
#include "relayserverharness.h"
#include "relaytestclient.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QTest>
#include <QUuid>

namespace {

const QString uploadKey = QStringLiteral("upload-key");
// A random upper-case UUID, so the delimiter cannot turn up by chance inside the payloads;
// uploadIsStoredAndServed adds a "--not-the-boundary" line to its data to check that only this
// exact delimiter splits parts.
const QByteArray boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();

using Headers = QList<QPair<QByteArray, QByteArray>>;

// A body in the form the relay's uploader writes.
QByteArray uploadBody(const QByteArray& fileName, const QByteArray& mimeType, const QByteArray& data,
                      const QByteArray& messageId = "msg-1")
{
    // Builds a file part followed by a messageId part, each opened by "--" plus the boundary, and
    // ends with the closing delimiter (boundary followed by "--"). The data goes in raw, so NUL,
    // 0xff and CRLF bytes reach the server unchanged.
    return "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n"
           "Content-Type: " + mimeType + "\r\n\r\n" + data + "\r\n"
           "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"messageId\"\r\n\r\n" + messageId + "\r\n"
           "--" + boundary + "--\r\n";
}

// Only a null key leaves X-API-Key out, which is how the "no key" row sends no header. A non-null
// key such as "nope" is always sent, even an empty one.
Headers uploadHeaders(const QByteArray& key)
{
    Headers headers{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    if (!key.isNull())
        headers.append({"X-API-Key", key});
    return headers;
}

// The relay id is a parameter so each test can register under its own id. The other fields stay
// fixed, and registrationIssuesKeysThatWorkAndPersist checks that "name" comes back in the
// REGISTERED event.
QJsonObject registrationBody(const QString& token, const QString& relayId)
{
    return {{QStringLiteral("token"), token},
            {QStringLiteral("relayIdentity"), QJsonObject{{QStringLiteral("id"), relayId}}},
            {QStringLiteral("deviceInfo"), QJsonObject{{QStringLiteral("hostname"), QStringLiteral("test-mac")},
                                                       {QStringLiteral("os"), QStringLiteral("macOS")},
                                                       {QStringLiteral("version"), QStringLiteral("14.5")}}},
            {QStringLiteral("name"), QStringLiteral("Test Mac")},
            {QStringLiteral("ownerName"), QStringLiteral("Jane Appleseed")}};
}

// Walks the folder and its subfolders and collects file paths only. uploadRejected compares the
// lists before and after a refused upload to show that no file, not even a partial one, was left
// behind.
QStringList filesUnder(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

} // namespace

// QTest runs the slots in the order they are declared, and they all share one server started in
// initTestCase. Tokens, registrations and stored files therefore build up across tests, and the
// last two slots depend on coming after everything else. m_home is declared before m_server, so it
// is built first and destroyed last.
class TestRelayServerHttp : public QObject {
    Q_OBJECT
private:
    // Every registration in the shared server goes through here as compact JSON with an
    // application/json content type. The raw-body rows in registrationRefused bypass this helper.
    velto::RelayServerHarness::Reply registerRelay(const QJsonObject& body)
    {
        return m_server.request("POST", QStringLiteral("/api/v1/relay/register"),
                                QJsonDocument(body).toJson(QJsonDocument::Compact),
                                {{"Content-Type", "application/json"}});
    }

    // Whether the server accepts `key` on /relay.
    bool authenticates(const QString& key, const QString& relayId)
    {
        // Returns false at three points: the connection fails, no AUTH_RESULT arrives, or it
        // arrives with success not true. The key is passed as both credentials of connectTo.
        RelayTestClient client;
        if (!client.connectTo(m_server.wsUrl(), key, key))
            return false;
        client.identify(relayId);
        const auto result = client.waitFor(QStringLiteral("AUTH_RESULT"));
        return result && result->value(QLatin1String("success")).toBool();
    }

    // Uploads are expected under <workDir>/storage. A storage_path from the server is resolved
    // relative to this folder.
    QString storageDir() const { return QDir(m_server.workDir()).filePath(QStringLiteral("storage")); }

    velto::test::TemporaryHome m_home;
    velto::RelayServerHarness m_server;

private Q_SLOTS:
    void initTestCase()
    {
        // The 4096-byte cap is what the "file over the limit" row tests with 4097 bytes. It is
        // also why both 413 rows expect the text "File exceeds 4096 bytes limit". uploadKey is the
        // only upload key until registrationIssuesKeysThatWorkAndPersist adds one.
        QVERIFY2(m_server.start({QStringLiteral("--api-key"), uploadKey, QStringLiteral("--max-upload-bytes"),
                                 QStringLiteral("4096")}),
                 qPrintable(m_server.errorString()));
    }

    // Each row pairs the filename bytes sent in Content-Disposition with the name the file must be
    // stored and served under.
    void uploadIsStoredAndServed_data()
    {
        QTest::addColumn<QByteArray>("sentName");
        QTest::addColumn<QString>("storedName");
        QTest::newRow("plain") << QByteArray("IMG_0042.png") << QStringLiteral("IMG_0042.png");
        // The sent header holds backslash-escaped quotes, so the server must unescape them: my
        // \"best\" pic.png is stored as my "best" pic.png.
        QTest::newRow("escaped quote") << QByteArray("my \\\"best\\\" pic.png") << QStringLiteral("my \"best\" pic.png");
        // Every directory part must be dropped, leaving only the last component, evil.png.
        QTest::newRow("path traversal") << QByteArray("../../../../tmp/evil.png") << QStringLiteral("evil.png");
        // The filename goes out as raw UTF-8 bytes (0xC3 0xA9 for é) and must be decoded, not
        // mangled. The '#' and space also test URL encoding on download.
        QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9 #1.png") << QStringLiteral("café #1.png");
    }

    void uploadIsStoredAndServed()
    {
        QFETCH(QByteArray, sentName);
        QFETCH(QString, storedName);
        // The length is given explicitly because the literal contains bytes that would otherwise
        // cut it short.
        QByteArray data("\x89PNG\r\n\x1a\n", 8);
        // These 24 bytes are CRLF (2), the fake delimiter line (18), CRLF (2), NUL (1) and 0xff
        // (1), for 32 bytes of data in total. They check that the parser keeps part contents byte
        // for byte.
        data += QByteArray("\r\n--not-the-boundary\r\n\0\xff", 24);
        // Taken before the request and passed to waitForEventType, so the UPLOAD event checked
        // below is one that follows this upload.
        const qint64 since = m_server.lastSeq();

        const auto reply = m_server.request("POST", QStringLiteral("/api/v1/relay/attachments/upload"),
                                            uploadBody(sentName, "image/png", data, "msg-77"),
                                            uploadHeaders(uploadKey.toUtf8()));
        QCOMPARE(reply.status, 200);
        const QString storagePath = reply.json.value(QLatin1String("storage_path")).toString();
        const QString storageUrl = reply.json.value(QLatin1String("storage_url")).toString();
        // The stored name must come after a '/', so storage_path has at least one folder in front
        // of the cleaned name.
        QVERIFY(storagePath.endsWith(QLatin1Char('/') + storedName));
        QVERIFY(storageUrl.startsWith(m_server.httpBase().toString() + QStringLiteral("/storage/")));

        // The file sits inside the storage folder under its cleaned name, byte for byte.
        QFile stored(QDir(storageDir()).filePath(storagePath));
        QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(stored.fileName()));
        QCOMPARE(stored.readAll(), data);
        // Canonical paths resolve symlinks and "..". The stored file must therefore lie strictly
        // inside the storage folder, even for the path traversal row.
        QVERIFY(QFileInfo(stored).canonicalFilePath().startsWith(QFileInfo(storageDir()).canonicalFilePath() + QLatin1Char('/')));

        // Its URL serves it back.
        const auto download = m_server.request("GET", QUrl(storageUrl).toString(QUrl::RemoveScheme | QUrl::RemoveAuthority
                                                                                   | QUrl::FullyEncoded));
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, data);

        // The event must report the upload as HTTP-sourced, carrying the size, messageId and MIME
        // type that were sent. storedFile must equal the canonical path computed above.
        const auto event = m_server.waitForEventType(QStringLiteral("UPLOAD"), std::chrono::seconds(5), since);
        QVERIFY(event);
        QCOMPARE(event->value(QLatin1String("source")).toString(), QStringLiteral("http"));
        QCOMPARE(event->value(QLatin1String("size")).toInteger(), data.size());
        QCOMPARE(event->value(QLatin1String("messageId")).toString(), QStringLiteral("msg-77"));
        QCOMPARE(event->value(QLatin1String("mimeType")).toString(), QStringLiteral("image/png"));
        QCOMPARE(event->value(QLatin1String("storagePath")).toString(), storagePath);
        QCOMPARE(event->value(QLatin1String("storedFile")).toString(), QFileInfo(stored).canonicalFilePath());
    }

    // Each row gives the headers, the body, the expected status and the exact error text from the
    // JSON reply.
    void uploadRejected_data()
    {
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QByteArray good = uploadBody("a.txt", "text/plain", "hello");
        const QByteArray key = uploadKey.toUtf8();

        QTest::newRow("no key") << uploadHeaders(QByteArray()) << good << 401 << QStringLiteral("Missing API key");
        QTest::newRow("wrong key") << uploadHeaders("nope") << good << 401 << QStringLiteral("Invalid API key");
        QTest::newRow("not multipart") << Headers{{"Content-Type", "application/json"}, {"X-API-Key", key}} << good << 400
                                       << QStringLiteral("Expected multipart/form-data");
        // Cutting the body in half drops the closing delimiter.
        QTest::newRow("truncated") << uploadHeaders(key) << good.left(good.size() / 2) << 400
                                   << QStringLiteral("Multipart body is truncated (no closing boundary)");
        QTest::newRow("no file part") << uploadHeaders(key)
                                      << QByteArray("--" + boundary + "\r\nContent-Disposition: form-data; name=\"messageId\""
                                                    "\r\n\r\nm\r\n--" + boundary + "--\r\n")
                                      << 400 << QStringLiteral("Missing file part");
        // The body up to the closing delimiter is followed by a whole second body, so the request
        // carries two file parts and two messageId parts.
        QTest::newRow("two file parts") << uploadHeaders(key) << good.left(good.lastIndexOf(QByteArray("--" + boundary + "--"))) + good
                                        << 400 << QStringLiteral("Expected exactly one file part");
        QTest::newRow("file over the limit") << uploadHeaders(key) << uploadBody("big.bin", "application/octet-stream",
                                                                                  QByteArray(4097, 'x'))
                                             << 413 << QStringLiteral("File exceeds 4096 bytes limit");
        // 200 KiB of dashes is not multipart at all. The expected 413 means the size limit must
        // win over any parse error.
        QTest::newRow("body far over the limit") << uploadHeaders(key) << QByteArray(qsizetype(200) * 1024, '-') << 413
                                                 << QStringLiteral("File exceeds 4096 bytes limit");
    }

    void uploadRejected()
    {
        QFETCH(Headers, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        // Taken before the request, so that after a refusal the file lists must match exactly.
        const QStringList filesBefore = filesUnder(storageDir());
        const auto reply = m_server.request("POST", QStringLiteral("/api/v1/relay/attachments/upload"), body, headers);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json.value(QLatin1String("error")).toString(), error);
        QCOMPARE(filesUnder(storageDir()), filesBefore);
    }

    // Each path must give 404: an id that was never issued, a percent-encoded "..", an encoded
    // slash, and the bare folder, which must not be listed.
    void storageServesOnlyStoredFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown") << QStringLiteral("/storage/00000000-0000-0000-0000-000000000000/x.png");
        QTest::newRow("encoded parent") << QStringLiteral("/storage/%2E%2E/data/registrations.json");
        QTest::newRow("encoded slash") << QStringLiteral("/storage/..%2F..%2Fevents.jsonl");
        QTest::newRow("folder") << QStringLiteral("/storage/");
    }

    void storageServesOnlyStoredFiles()
    {
        QFETCH(QString, path);
        // Something worth stealing next to the storage folder.
        QVERIFY(!m_server.issueRegistrationToken().isEmpty());
        QCOMPARE(m_server.request("GET", path).status, 404);
    }

    void storedFileIsADownloadSource()
    {
        // storeFile's URL must end in the given name. Fetching its encoded path must return the
        // stored bytes unchanged.
        const QUrl url = m_server.storeFile(QStringLiteral("report.pdf"), "%PDF-1.4 body");
        QVERIFY(url.isValid());
        QVERIFY(url.path().endsWith(QLatin1String("/report.pdf")));
        const auto download = m_server.request("GET", url.path(QUrl::FullyEncoded));
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, QByteArray("%PDF-1.4 body"));
    }

    // Each row gives a method, a path, the expected status and a substring the body must contain.
    void routes_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("bodyPart");
        QTest::newRow("live page") << QByteArray("GET") << QStringLiteral("/live") << 200 << QByteArray("/control/events");
        QTest::newRow("relay without upgrade") << QByteArray("GET") << QStringLiteral("/relay") << 426
                                               << QByteArray("WebSocket upgrade required");
        // No control token is sent, yet 405 is expected, so the method check must come before any
        // token check on this route.
        QTest::newRow("wrong method") << QByteArray("GET") << QStringLiteral("/control/send") << 405
                                      << QByteArray("Method not allowed");
        QTest::newRow("unknown path") << QByteArray("GET") << QStringLiteral("/nothing") << 404 << QByteArray("Not found");
    }

    void routes()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, bodyPart);
        const auto reply = m_server.request(method, path);
        QCOMPARE(reply.status, status);
        // The body is printed when it fails, to show which page actually came back.
        QVERIFY2(reply.body.contains(bodyPart), reply.body.constData());
    }

    // The control API can make a relay send messages: only a caller holding the printed token,
    // sending a content type no cross-site form can, from no foreign page, reaches it.
    void controlApiAccess_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        // "PORT" is replaced too, with the server's port, so the "own origin" row matches the
        // server's real address.
        QTest::addColumn<Headers>("headers"); // "TOKEN" stands for the server's token
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray message = R"({"type":"GET_STATUS","timestamp":1,"requestId":"c1"})";
        const QByteArray json = "application/json";
        QTest::newRow("token and json") << QByteArray("POST") << QStringLiteral("/control/send")
                                        << Headers{{"X-Control-Token", "TOKEN"}, {"Content-Type", json}} << message << 200;
        QTest::newRow("json with charset") << QByteArray("POST") << QStringLiteral("/control/send")
                                           << Headers{{"X-Control-Token", "TOKEN"},
                                                      {"Content-Type", "application/json; charset=utf-8"}}
                                           << message << 200;
        // An empty header value stands for a missing token and must be refused like a wrong one.
        QTest::newRow("no token") << QByteArray("POST") << QStringLiteral("/control/send")
                                  << Headers{{"X-Control-Token", ""}, {"Content-Type", json}} << message << 401;
        QTest::newRow("wrong token") << QByteArray("POST") << QStringLiteral("/control/send")
                                     << Headers{{"X-Control-Token", "guess"}, {"Content-Type", json}} << message << 401;
        QTest::newRow("events without token") << QByteArray("GET") << QStringLiteral("/control/events")
                                              << Headers{{"X-Control-Token", ""}} << QByteArray() << 401;
        // text/plain and form-urlencoded are both refused with 415, even with the right token.
        // Only JSON is accepted, plus octet-stream on /control/send-raw.
        QTest::newRow("form post") << QByteArray("POST") << QStringLiteral("/control/send")
                                   << Headers{{"X-Control-Token", "TOKEN"}, {"Content-Type", "text/plain"}} << message << 415;
        QTest::newRow("urlencoded") << QByteArray("POST") << QStringLiteral("/control/auth")
                                    << Headers{{"X-Control-Token", "TOKEN"},
                                               {"Content-Type", "application/x-www-form-urlencoded"}}
                                    << QByteArray("accept=false") << 415;
        QTest::newRow("foreign origin") << QByteArray("POST") << QStringLiteral("/control/send")
                                        << Headers{{"X-Control-Token", "TOKEN"}, {"Content-Type", json},
                                                   {"Origin", "http://evil.example"}}
                                        << message << 403;
        // The literal Origin "null" must be refused with 403, just like a foreign site.
        QTest::newRow("opaque origin") << QByteArray("GET") << QStringLiteral("/control/relays")
                                       << Headers{{"X-Control-Token", "TOKEN"}, {"Origin", "null"}} << QByteArray() << 403;
        QTest::newRow("own origin") << QByteArray("POST") << QStringLiteral("/control/send")
                                    << Headers{{"X-Control-Token", "TOKEN"}, {"Content-Type", json},
                                               {"Origin", "http://127.0.0.1:PORT"}}
                                    << message << 200;
        // send-raw takes an octet-stream body that is not JSON and still answers 200.
        QTest::newRow("raw bytes") << QByteArray("POST") << QStringLiteral("/control/send-raw")
                                   << Headers{{"X-Control-Token", "TOKEN"}, {"Content-Type", "application/octet-stream"}}
                                   << QByteArray("not json") << 200;
    }

    void controlApiAccess()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(Headers, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // The token must exist before it is substituted; an empty token would make every TOKEN row
        // meaningless.
        QVERIFY(!m_server.controlToken().isEmpty());
        // The structured binding is by reference, so the replacements change the headers that are
        // actually sent, not a copy.
        for (auto& [name, value] : headers) {
            value.replace("TOKEN", m_server.controlToken().toUtf8());
            value.replace("PORT", QByteArray::number(m_server.port()));
        }
        // Compared after the request: for every refused row, lastSeq must not have moved.
        const qint64 since = m_server.lastSeq();
        const auto reply = m_server.request(method, path, body, headers);
        QVERIFY2(reply.status == status, reply.body.constData());
        if (status != 200) {
            // Refusals must still answer with a JSON error string, not an empty or HTML body.
            QVERIFY(reply.json.value(QLatin1String("error")).isString());
            // A refused call changes nothing: no switch flipped, nothing pushed.
            QCOMPARE(m_server.lastSeq(), since);
            QVERIFY(m_server.setAuth(true));
        }
    }

    void connectIssuesSingleUseTokens()
    {
        // Read before the request, so the expiry window below can be bounded on both sides.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const auto json = m_server.request("GET", QStringLiteral("/connect"), {}, {{"Accept", "application/json"}});
        QCOMPARE(json.status, 200);
        const QString token = json.json.value(QLatin1String("token")).toString();
        // The shape the relay's format check demands.
        QVERIFY2(token.startsWith(QLatin1String("velt_")), qPrintable(token));
        const QString rest = token.mid(5);
        QVERIFY(rest.indexOf(QLatin1Char('_')) >= 8);
        QVERIFY(!rest.section(QLatin1Char('_'), 1).isEmpty());
        QCOMPARE(json.json.value(QLatin1String("link")).toString(), QStringLiteral("velto://register?token=") + token);
        const qint64 expires = json.json.value(QLatin1String("expiresAtMs")).toInteger();
        const qint64 tenMinutesMs = qint64(600) * 1000;
        // The token must expire ten minutes after it was issued. If before is 1000 and now is
        // 1050, expires must fall within 601000 to 601050.
        QVERIFY(expires >= before + tenMinutesMs && expires <= QDateTime::currentMSecsSinceEpoch() + tenMinutesMs);

        const auto html = m_server.request("GET", QStringLiteral("/connect"));
        QCOMPARE(html.status, 200);
        const QString page = QString::fromUtf8(html.body);
        // The HTML token is the text between <code id="token"> and the next '<'.
        const QString htmlToken = page.section(QStringLiteral("<code id=\"token\">"), 1).section(QLatin1Char('<'), 0, 0);
        QVERIFY(htmlToken.startsWith(QLatin1String("velt_")));
        // Two /connect calls must issue different tokens, and the page's link must carry its own
        // token.
        QVERIFY(htmlToken != token);
        QVERIFY(page.contains(QStringLiteral("href=\"velto://register?token=") + htmlToken + QLatin1Char('"')));
    }

    void registrationRefused_data()
    {
        // "expired" and "used" are keywords turned into real tokens in the test. Any other value
        // is sent as the token itself.
        QTest::addColumn<QString>("tokenKind"); // issued, expired, used, or the literal token
        // A null QByteArray() means "use the normal registration body"; see the isNull check
        // below.
        QTest::addColumn<QByteArray>("rawBody"); // sent instead of a registration body when set
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("unknown token") << QStringLiteral("velt_ABCDEFGHJK_secretpart") << QByteArray() << 404
                                       << QStringLiteral("token_not_found");
        QTest::newRow("malformed token") << QStringLiteral("velt_short") << QByteArray() << 400
                                         << QStringLiteral("invalid_token_format");
        QTest::newRow("expired token") << QStringLiteral("expired") << QByteArray() << 410
                                       << QStringLiteral("token_expired");
        QTest::newRow("reused token") << QStringLiteral("used") << QByteArray() << 410
                                      << QStringLiteral("token_exhausted");
        // Here the token column is unused, since the raw body replaces the whole request.
        // "token=velt_x" is not JSON at all, while {"name":"x"} is JSON without a token field.
        QTest::newRow("not json") << QString() << QByteArray("token=velt_x") << 400 << QStringLiteral("invalid_request");
        QTest::newRow("no token") << QString() << QByteArray("{\"name\":\"x\"}") << 400
                                  << QStringLiteral("invalid_request");
    }

    void registrationRefused()
    {
        QFETCH(QString, tokenKind);
        QFETCH(QByteArray, rawBody);
        QFETCH(int, status);
        QFETCH(QString, code);
        QString token = tokenKind;
        if (tokenKind == QLatin1String("expired")) {
            // A zero-second lifetime gives a token that has already expired when it is used.
            token = m_server.issueRegistrationToken(std::chrono::seconds(0));
        } else if (tokenKind == QLatin1String("used")) {
            token = m_server.issueRegistrationToken();
            // The first use must succeed (201), so the second use below hits token_exhausted
            // rather than some other error.
            QCOMPARE(registerRelay(registrationBody(token, QStringLiteral("relay-first-use"))).status, 201);
        }
        // isNull, not isEmpty, tells the rows apart: only rows with a non-null raw body skip
        // registrationBody.
        const auto reply = rawBody.isNull()
            ? registerRelay(registrationBody(token, QStringLiteral("relay-refused")))
            : m_server.request("POST", QStringLiteral("/api/v1/relay/register"), rawBody,
                               {{"Content-Type", "application/json"}});
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json.value(QLatin1String("error")).toString(), code);
        // No refused registration may hand out a key.
        QVERIFY(!reply.json.contains(QLatin1String("apiKey")));
    }

    void reregistrationReplacesTheKey()
    {
        // Two fresh tokens for the same relay id: both registrations succeed, but only the second
        // key may still authenticate afterwards.
        const auto first = registerRelay(registrationBody(m_server.issueRegistrationToken(), QStringLiteral("relay-twice")));
        const auto second = registerRelay(registrationBody(m_server.issueRegistrationToken(), QStringLiteral("relay-twice")));
        QCOMPARE(first.status, 201);
        QCOMPARE(second.status, 201);
        QVERIFY(authenticates(second.json.value(QLatin1String("apiKey")).toString(), QStringLiteral("relay-twice")));
        QVERIFY(!authenticates(first.json.value(QLatin1String("apiKey")).toString(), QStringLiteral("relay-twice")));

        // A separate server, so its --reject-reregistration setting and its registrations do not
        // touch the shared m_server.
        velto::RelayServerHarness strict;
        QVERIFY2(strict.start({QStringLiteral("--reject-reregistration")}), qPrintable(strict.errorString()));
        const auto post = [&strict](const QString& token) {
            return strict.request("POST", QStringLiteral("/api/v1/relay/register"),
                                  QJsonDocument(registrationBody(token, QStringLiteral("relay-once")))
                                      .toJson(QJsonDocument::Compact),
                                  {{"Content-Type", "application/json"}});
        };
        // The first registration under "relay-once" succeeds. The second, with a new valid token,
        // must get 409 relay_already_registered.
        QCOMPARE(post(strict.issueRegistrationToken()).status, 201);
        const auto refused = post(strict.issueRegistrationToken());
        QCOMPARE(refused.status, 409);
        QCOMPARE(refused.json.value(QLatin1String("error")).toString(), QStringLiteral("relay_already_registered"));
    }

    // Last: it restarts the server.
    void registrationIssuesKeysThatWorkAndPersist()
    {
        // since is taken after the token is issued but before registering. The REGISTERED and
        // UPLOAD waits both start from it.
        const QString token = m_server.issueRegistrationToken();
        const qint64 since = m_server.lastSeq();
        const auto reply = registerRelay(registrationBody(token, QStringLiteral("HW-UUID-1")));
        QCOMPARE(reply.status, 201);
        QCOMPARE(reply.json.value(QLatin1String("relayId")).toString(), QStringLiteral("HW-UUID-1"));
        // The default tenant "tenant-dev" is expected. The issued key must be at least 32
        // characters long.
        QCOMPARE(reply.json.value(QLatin1String("tenantId")).toString(), QStringLiteral("tenant-dev"));
        QVERIFY(reply.json.value(QLatin1String("tenantName")).isString());
        const QString apiKey = reply.json.value(QLatin1String("apiKey")).toString();
        QVERIFY(apiKey.size() >= 32);

        const auto event = m_server.waitForEventType(QStringLiteral("REGISTERED"), std::chrono::seconds(5), since);
        QVERIFY(event);
        QCOMPARE(event->value(QLatin1String("request")).toObject().value(QLatin1String("name")).toString(),
                 QStringLiteral("Test Mac"));

        // The issued key opens /relay and the upload endpoint.
        QVERIFY(authenticates(apiKey, QStringLiteral("HW-UUID-1")));
        // The registered key replaces uploadKey here, and the UPLOAD event must name the relay it
        // belongs to.
        const auto upload = m_server.request("POST", QStringLiteral("/api/v1/relay/attachments/upload"),
                                             uploadBody("x.txt", "text/plain", "x"), uploadHeaders(apiKey.toUtf8()));
        QCOMPARE(upload.status, 200);
        const auto uploaded = m_server.waitForEventType(QStringLiteral("UPLOAD"), std::chrono::seconds(5), since);
        QVERIFY(uploaded);
        QCOMPARE(uploaded->value(QLatin1String("relayId")).toString(), QStringLiteral("HW-UUID-1"));

        // Only hashes reach the disk, in a file only the owner can read.
        QFile store(QDir(m_server.workDir()).filePath(QStringLiteral("data/registrations.json")));
        QVERIFY(store.open(QIODevice::ReadOnly));
        const QByteArray saved = store.readAll();
        // The check only proves that neither the plain key nor the plain token appears in the
        // file.
        QVERIFY(!saved.contains(apiKey.toUtf8()));
        QVERIFY(!saved.contains(token.toUtf8()));
        // Every group and other read/write bit must be clear, leaving access to the owner alone.
        QCOMPARE(store.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());

        // After the restart, the old key must still open /relay and the used token must stay
        // exhausted. Both facts have to be restored from disk.
        QVERIFY2(m_server.restart(), qPrintable(m_server.errorString()));
        QVERIFY(authenticates(apiKey, QStringLiteral("HW-UUID-1")));
        const auto reused = registerRelay(registrationBody(token, QStringLiteral("HW-UUID-1")));
        QCOMPARE(reused.status, 410);
        QCOMPARE(reused.json.value(QLatin1String("error")).toString(), QStringLiteral("token_exhausted"));
    }

    // After the restart above: the token lives in the data folder, private to the owner, and a
    // restarted server keeps it, so a demo's or a script's token stays valid.
    void controlTokenKeptInDataFolder()
    {
        // The file content is trimmed before comparing, so a trailing newline in the file does not
        // matter.
        const QString before = m_server.controlToken();
        QFile file(QDir(m_server.workDir()).filePath(QStringLiteral("data/control-token")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()).trimmed(), before);
        QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        // The restart must reload this same file rather than create a new token.
        QVERIFY2(m_server.restart(), qPrintable(m_server.errorString()));
        QCOMPARE(m_server.controlToken(), before);

        // Without a data folder every run has its own.
        velto::RelayServerHarness other;
        // An empty --data-dir value gives a server with no data folder. Its token must be
        // non-empty and different from the persisted one, and a plain GET of /control/relays on it
        // is expected to answer 200.
        QVERIFY2(other.start({QStringLiteral("--data-dir"), QString()}), qPrintable(other.errorString()));
        QVERIFY(!other.controlToken().isEmpty());
        QVERIFY(other.controlToken() != before);
        QCOMPARE(other.request("GET", QStringLiteral("/control/relays")).status, 200);
    }
};

// Runs the test object under a QCoreApplication with no GUI, as a loopback-only server test needs.
QTEST_GUILESS_MAIN(TestRelayServerHttp)
#include "tst_relayserverhttp.moc"
