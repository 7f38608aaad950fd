// Frames from the server, end to end: a loopback WebSocket server accepts the relay's IDENTIFY,
// then sends each input as a frame (text or binary) to a runtime that is identified and has a
// simulated Messages database, through the client's framing into dispatch. A PING after each
// input, answered once the input's frame was handled, marks where the input's work began.
#include "fuzzsupport.h"
#include "messagessimulator.h"
#include "relay/relayruntime.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstddef>
#include <cstdint>

namespace {

class FrameServer : public QObject {
public:
    FrameServer()
        : m_server(QStringLiteral("fuzz"), QWebSocketServer::NonSecureMode)
    {
        if (!m_server.listen(QHostAddress::LocalHost))
            qFatal("no loopback port for the WebSocket server");
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                if (m_socket)
                    m_socket->deleteLater();
                m_socket = socket;
                connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QWebSocket::textMessageReceived, this,
                        [this, socket](const QString& text) { received(socket, text); });
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/relay").arg(m_server.serverPort())); }
    bool connected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }
    QWebSocket* socket() const { return m_socket; }
    int pongs = 0;

private:
    void received(QWebSocket* socket, const QString& text)
    {
        const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QLatin1String("type")).toString();
        if (type == QLatin1String("IDENTIFY")) {
            socket->sendTextMessage(QStringLiteral(R"({"type":"AUTH_RESULT","success":true,"timestamp":1700000000000,)"
                                                   R"("tenant":{"id":"tenant-1","name":"Fuzz"}})"));
        } else if (type == QLatin1String("PONG")) {
            ++pongs;
        }
    }

    QWebSocketServer m_server;
    QPointer<QWebSocket> m_socket;
};

FrameServer* server = nullptr;
velto::RelayRuntime* runtime = nullptr;

// Turns the event loop until `ready` holds, for at most `limit`.
template <typename Predicate>
bool waitFor(Predicate ready, std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    while (!ready() && !deadline.hasExpired())
        velto::fuzz::drainEvents(-1, std::chrono::milliseconds(2));
    return ready();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velto::fuzz::application();
    {
        velto::sim::MessagesSimulator simulator(velto::fuzz::home());
        velto::sim::FillOptions fill;
        fill.messages = 200;
        fill.chats = 6;
        fill.handles = 8;
        fill.writeAttachmentFiles = false;
        if (!simulator.init() || !simulator.fill(fill))
            qFatal("the simulator could not make its database");
    }
    server = new FrameServer;
    runtime = new velto::RelayRuntime;
    runtime->setReconnectDelays(0.01, 0.05);
    auto start = runtime->start({server->url().toString(), QStringLiteral("relay-1"), QStringLiteral("key")});
    if (!waitFor([] { return runtime->isIdentified(); }, std::chrono::seconds(20)))
        qFatal("the relay did not identify itself");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A frame may end the connection (the client closes on frames it cannot take): the relay
    // reconnects by itself and must be identified again before the next input means anything.
    if (!waitFor([] { return runtime->isIdentified() && server->connected(); }, std::chrono::seconds(10)))
        __builtin_trap();

    const int descriptorsBefore = velto::fuzz::openDescriptors();
    const int pongsBefore = server->pongs;
    velto::fuzz::InputReader in(data, size);
    const bool binary = in.byte() & 1;
    const QByteArray frame = in.rest();
    if (binary)
        server->socket()->sendBinaryMessage(frame);
    else
        server->socket()->sendTextMessage(QString::fromUtf8(frame));
    server->socket()->sendTextMessage(QStringLiteral(R"({"type":"PING","timestamp":1})"));
    // The PONG comes back unless the frame cost the connection or the identification.
    waitFor([pongsBefore] { return server->pongs > pongsBefore || !server->connected(); }, std::chrono::seconds(5));
    velto::fuzz::drainEvents(descriptorsBefore);
    return 0;
}
