/*
 * Wraps one accepted WebSocket: both frame kinds are forwarded through frameReceived as bytes, and
 * closed is emitted when the socket disconnects. setAuthenticated() switches the two timers that
 * send timestamped PING and SERVER_HEARTBEAT messages, and a disconnect stops them. HandshakeKeys
 * decides which API key, if any, counts.
 */
#include "relaysession.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

namespace velto::relayserver {

QString HandshakeKeys::source() const
{
    // The same key in both places counts as "both"; different keys, e.g. query "a" and header "b",
    // count as "conflict".
    if (hasQuery && hasHeader)
        return queryKey == headerKey ? QStringLiteral("both") : QStringLiteral("conflict");
    if (hasQuery)
        return QStringLiteral("query");
    if (hasHeader)
        return QStringLiteral("header");
    return QStringLiteral("none");
}

QString HandshakeKeys::effectiveKey() const
{
    // A conflict yields an empty key, so neither of the two keys is preferred over the other.
    if (hasQuery && hasHeader && queryKey != headerKey)
        return {};
    return hasQuery ? queryKey : headerKey;
}

RelaySession::RelaySession(int connectionId, std::unique_ptr<QWebSocket> socket, HandshakeKeys keys,
                           QObject* parent)
    : QObject(parent)
    , m_connectionId(connectionId)
    , m_socket(std::move(socket))
    , m_keys(std::move(keys))
    , m_connectedAt(QDateTime::currentMSecsSinceEpoch())
    , m_pingTimer(new QTimer(this))
    , m_heartbeatTimer(new QTimer(this))
{
    // Historical batches can be large; anything beyond this is not a relay talking.
    m_socket->setMaxAllowedIncomingMessageSize(quint64(64) * 1024 * 1024);
    // Text frames are turned back into UTF-8 bytes so listeners handle text and binary frames the
    // same way.
    connect(m_socket.get(), &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { Q_EMIT frameReceived(this, text.toUtf8()); });
    connect(m_socket.get(), &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& data) { Q_EMIT frameReceived(this, data); });
    connect(m_socket.get(), &QWebSocket::disconnected, this, [this] {
        m_pingTimer->stop();
        m_heartbeatTimer->stop();
        Q_EMIT closed(this, int(m_socket->closeCode()), m_socket->closeReason());
    });
    connect(m_pingTimer, &QTimer::timeout, this, [this] { sendTimed(QStringLiteral("PING")); });
    connect(m_heartbeatTimer, &QTimer::timeout, this, [this] { sendTimed(QStringLiteral("SERVER_HEARTBEAT")); });
}

RelaySession::~RelaySession()
{
    // Cutting the socket's connections to this session keeps its signals, such as disconnected,
    // from reaching this half-destroyed object when the socket member is destroyed after this
    // body.
    if (m_socket)
        m_socket->disconnect(this);
}

QString RelaySession::peer() const
{
    return m_socket->peerAddress().toString() + QLatin1Char(':') + QString::number(m_socket->peerPort());
}

void RelaySession::setAuthenticated(bool authenticated, std::chrono::milliseconds pingInterval,
                                    std::chrono::milliseconds heartbeatInterval)
{
    m_authenticated = authenticated;
    // Both timers are stopped first, so a call with authenticated false or a zero interval leaves
    // that timer off.
    m_pingTimer->stop();
    m_heartbeatTimer->stop();
    if (!authenticated)
        return;
    if (pingInterval.count() > 0)
        m_pingTimer->start(pingInterval);
    if (heartbeatInterval.count() > 0)
        m_heartbeatTimer->start(heartbeatInterval);
}

void RelaySession::send(const QJsonObject& message)
{
    sendFrame(QJsonDocument(message).toJson(QJsonDocument::Compact), false);
}

void RelaySession::sendFrame(const QByteArray& frame, bool binary)
{
    if (binary)
        m_socket->sendBinaryMessage(frame);
    else
        m_socket->sendTextMessage(QString::fromUtf8(frame));
}

void RelaySession::sendTimed(const QString& type)
{
    // The timestamp is milliseconds since the epoch, stored as a double because JSON numbers are
    // doubles.
    send({{QStringLiteral("type"), type}, {QStringLiteral("timestamp"), double(QDateTime::currentMSecsSinceEpoch())}});
}

void RelaySession::close(int code, const QString& reason)
{
    m_socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void RelaySession::abort()
{
    m_socket->abort();
}

} // namespace velto::relayserver
