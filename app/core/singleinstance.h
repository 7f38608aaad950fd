#pragma once

#include "platform/result.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLockFile;

namespace velto {

// Why this process cannot be the running instance; description() is the text for the user.
class InstanceError {
public:
    enum class Reason {
        alreadyRunning,  // another process answers on the name
        alreadyStarting, // another process holds the lock and is not answering yet
        cannotListen,    // the local socket could not be opened
    };

    InstanceError(Reason reason, QString configDir, QString detail = {})
        : m_reason(reason)
        , m_configDir(std::move(configDir))
        , m_detail(std::move(detail))
    {
    }

    Reason reason() const { return m_reason; }
    QString description() const;

    bool operator==(const InstanceError&) const = default;

private:
    Reason m_reason;
    QString m_configDir;
    QString m_detail; // alreadyRunning: the socket's name; cannotListen: the socket's text
};

// One running velto per configuration directory: the first one listens on a local socket, and a
// later process hands it its message (a registration link, or an answer to a pending switch)
// instead of starting a second relay.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* confirmSwitch = "confirm-switch";
    static constexpr const char* cancelSwitch = "cancel-switch";
    // The longest message a running instance accepts (one line).
    static constexpr qint64 maxMessageBytes = qint64(64) * 1024;

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the instance for this configuration directory. Fails when another process already
    // is (it answers on the name, or is starting and holds the lock) or when the socket cannot be
    // opened. Only a name nobody answers on is taken over.
    Result<void, InstanceError> listen();
    // Called on the owner's thread for every message another process hands over.
    std::function<void(const QString& message)> onMessage;

    enum class Delivery {
        delivered,  // the running instance took the message
        noInstance, // nobody answers on the name
        refused,    // an instance answers but did not take the message
    };
    // Hands `message` to the running instance.
    static Delivery sendToRunning(const QString& message,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(2));
    static QString linkMessage(const QString& url) { return QStringLiteral("link ") + url; }
    static std::optional<QString> linkFromMessage(const QString& message);
    // The socket's name, derived from the configuration directory so that separate homes
    // (tests, the demo) never meet.
    static QString serverName();

private:
    static bool someoneAnswers(std::chrono::milliseconds timeout);

    QLocalServer* m_server;
    // Held for the life of the instance: two processes that both found the name dead cannot
    // both take it over.
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace velto
