/*
 * Every accepted socket is appended to a list of connections, and the lambdas capture its position
 * in that list. No entry is ever removed, so the index stays valid for the peer's whole life. Each
 * readyRead runs read(), which first finishes the HTTP upgrade from the buffered bytes and then
 * peels off every complete frame, leaving a partial frame buffered for the next call. handleFrame
 * records text frames and pings, answers pings only while answerPings is set, and echoes a close.
 * Tests push frames with sendText and sendPong, and inspect state with connections(), current()
 * and upgradedCount().
 */
#pragma once
// A WebSocket server on loopback written on a bare TCP socket, for peers that Qt's own server
// cannot play: one that never answers pings, sends pongs nobody asked for, or goes silent.
// It speaks just enough of RFC 6455 for the relay's client: the upgrade, masked client frames
// of any length, unmasked server frames.

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

namespace velto::test {

class RawWebSocketPeer : public QObject {
public:
    // buffer holds received bytes not yet consumed as handshake or frames. openedAtMs is taken
    // from the peer's clock when the socket is accepted. closed is set by the disconnected signal.
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        bool upgraded = false;
        qint64 openedAtMs = 0;
        QStringList texts;
        QList<QByteArray> pings;
        bool closed = false;
    };

    // Whether pings are answered as the protocol demands.
    bool answerPings = true;
    // Called for every text frame the client sends (connection index, text).
    std::function<void(int, const QString&)> onText;

    // The clock starts before listening, so every openedAtMs counts from the peer's construction.
    RawWebSocketPeer()
    {
        m_clock.start();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Each socket is parented to the peer and lives until the peer goes. The QPointer
                // in the Connection becomes null only if the socket is deleted.
                socket->setParent(this);
                const int index = int(m_connections.size());
                m_connections.append(Connection{socket, {}, false, m_clock.elapsed(), {}, {}, false});
                connect(socket, &QTcpSocket::readyRead, this, [this, index] { read(index); });
                connect(socket, &QTcpSocket::disconnected, this, [this, index] { m_connections[index].closed = true; });
            }
        });
        // Listening on port 0 picks a free port, which url() then reports.
        m_server.listen(QHostAddress::LocalHost);
    }

    // The path is fixed. The peer never looks at the request path.
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/relay").arg(m_server.serverPort())); }
    const QList<Connection>& connections() const { return m_connections; }
    int upgradedCount() const
    {
        // Closed connections still count if they once completed the upgrade.
        return int(std::count_if(m_connections.begin(), m_connections.end(), [](const Connection& c) { return c.upgraded; }));
    }
    // The last connection that completed the upgrade, or -1.
    int current() const
    {
        // The scan runs from newest to oldest and skips upgraded connections that have since
        // disconnected.
        for (int i = int(m_connections.size()) - 1; i >= 0; --i) {
            if (m_connections.at(i).upgraded && !m_connections.at(i).closed)
                return i;
        }
        return -1;
    }

    // Opcode 0x1 is a text frame and 0xA is a pong. sendPong lets a test send a pong the client
    // never asked for.
    void sendText(int index, const QByteArray& utf8) { write(index, 0x1, utf8); }
    void sendPong(int index, const QByteArray& payload) { write(index, 0xA, payload); }

private:
    void write(int index, quint8 opcode, const QByteArray& payload)
    {
        // QList::value gives a default Connection, with a null socket, for an index out of range,
        // so a bad index writes nothing.
        QTcpSocket* socket = m_connections.value(index).socket;
        if (!socket)
            return;
        QByteArray frame;
        // The FIN bit (0x80) is always set, so every payload goes out as one unfragmented frame.
        // Server frames carry no mask.
        frame.append(char(0x80 | opcode));
        // For a 300-byte payload, the length byte is 126, followed by 0x01 and 0x2C (300
        // big-endian). Payloads of 65536 bytes or more use 127 and eight bytes of length.
        if (payload.size() < 126) {
            frame.append(char(payload.size()));
        } else if (payload.size() < 65536) {
            frame.append(char(126));
            frame.append(char((payload.size() >> 8) & 0xFF));
            frame.append(char(payload.size() & 0xFF));
        } else {
            frame.append(char(127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((quint64(payload.size()) >> shift) & 0xFF));
        }
        frame.append(payload);
        socket->write(frame);
    }

    void read(int index)
    {
        Connection& c = m_connections[index];
        if (!c.socket)
            return;
        c.buffer.append(c.socket->readAll());
        if (!c.upgraded) {
            // The handshake waits until the whole header block up to the blank line has arrived,
            // since it may come in pieces.
            const qsizetype end = c.buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = c.buffer.left(end);
            // Bytes after the header block stay in the buffer and fall through to the frame loop
            // in the same call.
            c.buffer.remove(0, end + 4);
            QByteArray key;
            // Header names are matched in lowercase. trimmed() strips the '\r' left over from
            // splitting on '\n'.
            for (const QByteArray& line : head.split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(line.indexOf(':') + 1).trimmed();
            }
            if (key.isEmpty()) {
                // Plain HTTP (an attachment upload, say): not this peer's business.
                c.socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                c.socket->disconnectFromHost();
                c.buffer.clear();
                return;
            }
            // The accept value follows RFC 6455: the base64 of the SHA-1 of the client key with
            // the protocol's fixed GUID appended.
            const QByteArray salted = key + QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
            const QByteArray accept = QCryptographicHash::hash(salted, QCryptographicHash::Sha1).toBase64();
            const QByteArray answer = QByteArrayLiteral("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                        "Connection: Upgrade\r\nSec-WebSocket-Accept: ")
                + accept + QByteArrayLiteral("\r\n\r\n");
            c.socket->write(answer);
            c.upgraded = true;
        }
        while (true) {
            // b is bound again on each pass, so it always sees the buffer after the previous frame
            // was removed.
            const QByteArray& b = c.buffer;
            if (b.size() < 2)
                return;
            // Only the opcode is read from the first byte. FIN and RSV bits are ignored.
            const quint8 opcode = quint8(b.at(0)) & 0x0F;
            const bool masked = quint8(b.at(1)) & 0x80;
            // A 7-bit length of 126 or 127 means the real length follows in 2 or 8 big-endian
            // bytes. Each of those cases returns early until enough header bytes are there.
            quint64 length = quint8(b.at(1)) & 0x7F;
            qsizetype offset = 2;
            if (length == 126) {
                if (b.size() < 4)
                    return;
                length = (quint64(quint8(b.at(2))) << 8) | quint8(b.at(3));
                offset = 4;
            } else if (length == 127) {
                if (b.size() < 10)
                    return;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | quint8(b.at(2 + i));
                offset = 10;
            }
            // The 4-byte masking key sits right after the length field, and the payload follows
            // it.
            const qsizetype maskAt = offset;
            if (masked)
                offset += 4;
            // An incomplete frame stays buffered and is handled when more bytes arrive.
            if (quint64(b.size()) < quint64(offset) + length)
                return;
            QByteArray payload = b.mid(offset, qsizetype(length));
            if (masked) {
                for (qsizetype i = 0; i < payload.size(); ++i)
                    payload[i] = char(payload.at(i) ^ b.at(maskAt + (i % 4)));
            }
            c.buffer.remove(0, offset + qsizetype(length));
            handleFrame(index, opcode, payload);
            // If the socket has been deleted, the loop stops rather than touching a connection
            // with no socket.
            if (!m_connections[index].socket)
                return;
        }
    }

    void handleFrame(int index, quint8 opcode, const QByteArray& payload)
    {
        Connection& c = m_connections[index];
        switch (opcode) {
        case 0x1:
            c.texts.append(QString::fromUtf8(payload));
            if (onText)
                onText(index, QString::fromUtf8(payload));
            break;
        case 0x8:
            // The close is echoed with at most the first two payload bytes, the status code,
            // before the TCP connection is closed.
            write(index, 0x8, payload.left(2));
            c.socket->disconnectFromHost();
            break;
        case 0x9:
            // Pings are recorded even when answerPings is off, so tests can see what the client
            // sent.
            c.pings.append(payload);
            if (answerPings)
                write(index, 0xA, payload);
            break;
        // Pongs, binary frames and continuation frames are consumed and ignored.
        default:
            break;
        }
    }

    QTcpServer m_server;
    QList<Connection> m_connections;
    QElapsedTimer m_clock;
};

} // namespace velto::test
