/*
 * Keeps a single running process per user and configuration directory. listen() probes a local
 * socket name, takes a lock file, probes again, and only then starts listening. sendToRunning()
 * lets a later process deliver one line and read back 'ok' or a refusal. The listener answers and
 * closes each connection before onMessage runs, so the sender gets its answer even when the
 * handler is slow. m_lock keeps the lock file held for as long as the instance exists.
 */
#include "singleinstance.h"

#include "common/configuration.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <unistd.h>

namespace velto {

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    // UserAccessOption limits connections to the same user.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // Takes every pending connection in one pass. Each socket deletes itself once its peer
        // disconnects.
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Waits until a whole line has arrived. Buffered data that is already longer than
                // maxMessageBytes and still has no newline is refused rather than left to grow.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > maxMessageBytes) {
                        // Said before closing, so the sender can tell a refusal from no instance.
                        socket->write("refused: message too long\n");
                        socket->flush();
                        socket->disconnectFromServer();
                    }
                    return;
                }
                // readLine reads at most one byte less than its limit, so at most maxMessageBytes
                // + 1 bytes here. A line whose newline does not fit within that is refused below.
                const QByteArray line = socket->readLine(maxMessageBytes + 2);
                if (!line.endsWith('\n')) {
                    socket->write("refused: message too long\n");
                    socket->flush();
                    socket->disconnectFromServer();
                    return;
                }
                const QString message = QString::fromUtf8(line).trimmed();
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                if (onMessage)
                    onMessage(message);
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverName()
{
    const QByteArray hash =
        QCryptographicHash::hash(Configuration::configDir().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("velto-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

bool SingleInstance::someoneAnswers(std::chrono::milliseconds timeout)
{
    QLocalSocket probe;
    probe.connectToServer(serverName());
    const bool answered = probe.waitForConnected(int(timeout.count()));
    // Only whether a connection was made matters. abort() drops it without sending anything.
    probe.abort();
    return answered;
}

QString InstanceError::description() const
{
    const QString dir = QDir::toNativeSeparators(m_configDir);
    switch (m_reason) {
    case Reason::alreadyRunning:
        return QStringLiteral("velto is already running for %1 (another process answers on %2)").arg(dir, m_detail);
    case Reason::alreadyStarting:
        return QStringLiteral("velto is already starting for %1 (lock held by another process)").arg(dir);
    case Reason::cannotListen:
        break;
    }
    return m_detail;
}

Result<void, InstanceError> SingleInstance::listen()
{
    const QString name = serverName();
    const QString configDir = Configuration::configDir();
    const InstanceError alreadyRunning(InstanceError::Reason::alreadyRunning, configDir, name);
    // A quick probe comes first, so an instance that is already running is reported without
    // touching the lock.
    if (someoneAnswers(std::chrono::seconds(1)))
        return fail(alreadyRunning);

    m_lock = std::make_unique<QLockFile>(QDir(QDir::tempPath()).filePath(name + QStringLiteral(".lock")));
    // Stale only when its holder is gone (QLockFile checks the process), never by age: the
    // instance holds it for as long as it runs.
    m_lock->setStaleLockTime(0);
    // Waits up to 500 ms. Failing means another process holds the lock and is somewhere between
    // its own probe and listen().
    if (!m_lock->tryLock(500)) {
        m_lock.reset();
        return fail(InstanceError(InstanceError::Reason::alreadyStarting, configDir));
    }
    // The lock holder may have begun listening between the probe and the lock.
    if (someoneAnswers(std::chrono::seconds(1))) {
        m_lock.reset();
        return fail(alreadyRunning);
    }
    // listen() fails when a socket with this name was left behind. The leftover is removed only
    // after the lock is held and the second probe got no answer.
    if (!m_server->listen(name)) {
        // Nobody answered and we hold the lock: what is there was left by an instance that died.
        QLocalServer::removeServer(name);
        if (!m_server->listen(name)) {
            m_lock.reset();
            return fail(InstanceError(InstanceError::Reason::cannotListen, configDir, m_server->errorString()));
        }
    }
    return {};
}

SingleInstance::Delivery SingleInstance::sendToRunning(const QString& message, std::chrono::milliseconds timeout)
{
    const int waitMs = int(timeout.count());
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(waitMs))
        return Delivery::noInstance;
    // From here on an instance exists: whatever goes wrong is a refusal, never a reason to start
    // a second one.
    socket.write(message.toUtf8() + '\n');
    // A write wait that times out just stops the loop; the reply loop below decides the outcome.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(waitMs))
            break;
    }
    // Getting no complete reply line within a wait counts as refused, since an instance did accept
    // the connection.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(waitMs))
            return Delivery::refused;
    }
    // Anything other than exactly 'ok', including 'refused: message too long', counts as refused.
    return socket.readLine().trimmed() == "ok" ? Delivery::delivered : Delivery::refused;
}

std::optional<QString> SingleInstance::linkFromMessage(const QString& message)
{
    if (!message.startsWith(QLatin1String("link ")))
        return std::nullopt;
    return message.mid(5);
}

} // namespace velto
