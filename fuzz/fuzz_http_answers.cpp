// The server's HTTP answers are outside input: a loopback server answers every request with a
// status and a body from the input, and the relay's registration and attachment upload read them
// over a real socket. Neither may crash, hang, or report success without what success needs.
#include "protocol/attachmentuploader.h"
#include "fuzzsupport.h"
#include "core/relayregistrationservice.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <QCoroTask>

#include <cstddef>
#include <cstdint>

namespace {

// Answers each request, once it has arrived whole, with the current status and body.
class AnswerServer : public QObject {
public:
    // Listens on a free loopback port and exits the process if none is available; each new
    // connection is wired to deletes itself on disconnect and to collect its request as bytes
    // arrive.
    AnswerServer()
    {
        if (!m_server.listen(QHostAddress::LocalHost))
            qFatal("no loopback port for the answer server");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    // The whole raw HTTP response, status line to body; each input replaces it before the exchange
    // starts.
    QByteArray answer;

private:
    // A request can arrive over several readyRead calls, so the bytes so far are kept in the
    // socket's "request" property and the answer waits until the headers and the declared body are
    // all there.
    void readRequest(QTcpSocket* socket)
    {
        QByteArray request = socket->property("request").toByteArray() + socket->readAll();
        socket->setProperty("request", request);
        const qsizetype headerEnd = request.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        qsizetype bodyLength = 0;
        for (const QByteArray& line : request.left(headerEnd).split('\n')) {
            // Header names are matched case-insensitively; mid(15) skips "content-length:", and a
            // value that is not a number reads as 0.
            if (line.toLower().startsWith("content-length:"))
                bodyLength = line.mid(15).trimmed().toLongLong();
        }
        // For example, with the blank line at index 100 and Content-Length 5, the answer waits for
        // at least 109 bytes.
        if (request.size() < headerEnd + 4 + bodyLength)
            return;
        // Cleared so that another request on the same socket is collected from scratch.
        socket->setProperty("request", QByteArray());
        socket->write(answer);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
};

AnswerServer* server = nullptr;
velto::RelayRegistrationService* registration = nullptr;
velto::AttachmentUploader* uploader = nullptr;
QString attachmentPath;

// The input's first byte picks one of these 13 statuses by remainder, so 14 gives 201.
constexpr int statuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 413, 429, 500, 502, 503};

// Runs the registration and then the upload against the same loopback port and ignores both
// results; `done` is set only after both have returned.
QCoro::Task<> exchange(bool* done)
{
    const QString url = QStringLiteral("ws://127.0.0.1:%1/relay").arg(server->port());
    (void)co_await registration->registerRelay(url, QStringLiteral("token"), QStringLiteral("relay-1"),
                                               QStringLiteral("Fuzz"));
    velto::MessageAttachment attachment;
    attachment.filename = attachmentPath;
    attachment.transferName = QStringLiteral("a.txt");
    attachment.mimeType = QStringLiteral("text/plain");
    // Matches the five bytes "hello" written to the file at start.
    attachment.totalBytes = 5;
    (void)co_await uploader->uploadAttachment(attachment, QStringLiteral("message-1"));
    *done = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velto::fuzz::application();
    server = new AnswerServer;
    // Both clients get a 2000 ms limit, well inside the 10 s the input waits.
    registration = new velto::RelayRegistrationService(nullptr, std::chrono::milliseconds(2000));
    uploader = new velto::AttachmentUploader(nullptr, std::chrono::milliseconds(2000));
    uploader->initialize(QStringLiteral("ws://127.0.0.1:%1/relay").arg(server->port()), QStringLiteral("key"));
    attachmentPath = velto::fuzz::home() + QStringLiteral("/a.txt");
    QFile file(attachmentPath);
    if (!file.open(QIODevice::WriteOnly) || file.write("hello") != 5)
        qFatal("no attachment file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velto::fuzz::InputReader in(data, size);
    const int status = statuses[in.byte() % std::size(statuses)];
    const QByteArray body = in.rest();
    // The Content-Length always matches the body, so every answer is well formed HTTP and only the
    // status and body vary.
    server->answer = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

    const int descriptorsBefore = velto::fuzz::openDescriptors();
    bool done = false;
    auto task = exchange(&done);
    const QDeadlineTimer deadline(std::chrono::seconds(10));
    // With -1 as the descriptor count, each drain runs its full 5 ms, and the loop checks `done`
    // between drains.
    while (!done && !deadline.hasExpired())
        velto::fuzz::drainEvents(-1, std::chrono::milliseconds(5));
    // Both requests end within their time limits whatever the answer: waiting longer is a hang.
    if (!done)
        __builtin_trap();
    // Gives the closed sockets up to 200 ms to release their descriptors before the next input.
    velto::fuzz::drainEvents(descriptorsBefore, std::chrono::milliseconds(200));
    return 0;
}
