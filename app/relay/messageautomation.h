#pragma once

#include "tolkacliwrapper.h"

#include "platform/logger.h"
#include "platform/result.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace velto {

// One file of a send request, fetched from the server before it is sent.
struct OutboundAttachment {
    QString id;
    QString fileName;
    QString originalFileName;
    qint64 fileSize = 0;
    QString mimeType;
    QString downloadUrl;
};

// The group part of a send request.
struct GroupMetadata {
    bool isGroupChat = false;
    std::optional<QString> groupId;
    std::optional<QString> chatGuid;
    std::optional<QString> groupDisplayName;
    std::optional<QStringList> groupMembers;
    std::optional<int> chatStyle;
};

// One message being sent.
struct QueuedMessage {
    QString id;
    QString recipient;
    QString body;
    int attempts = 0;
    int maxAttempts = 0;
    quint64 createdAt = 0; // milliseconds since 1970
    bool isGroupChat = false;
    std::optional<QString> chatGuid;
    std::optional<QList<OutboundAttachment>> attachments;
};

// The outcome of one send request.
struct SendResult {
    bool success = false;
    QString messageId;
    quint64 timestamp = 0; // milliseconds since 1970, at completion
    std::optional<QString> error;
};

class MessageAutomationError {
public:
    enum class Kind {
        invalidRecipient, // the value: the recipient
        sendFailed,       // the value: the sender's reason
        senderError,      // the value: the sender library's own description
        stopped,          // the automation went away during the attempt
        stagingFailed,    // the value: the staging folder that could not be made
        downloadFailed,   // the value: the transport's reason
        writeFailed,      // the value: the file or folder; the detail: the file system's reason
    };

    static MessageAutomationError invalidRecipient(const QString& text) { return {Kind::invalidRecipient, text}; }
    static MessageAutomationError sendFailed(const QString& text) { return {Kind::sendFailed, text}; }
    static MessageAutomationError senderError(const QString& text) { return {Kind::senderError, text}; }
    static MessageAutomationError stopped() { return {Kind::stopped, {}}; }
    static MessageAutomationError stagingFailed(const QString& folder) { return {Kind::stagingFailed, folder}; }
    static MessageAutomationError downloadFailed(const QString& text) { return {Kind::downloadFailed, text}; }
    // A folder that could not be made has no detail.
    static MessageAutomationError writeFailed(const QString& path, std::optional<QString> detail = std::nullopt)
    {
        return {Kind::writeFailed, path, std::move(detail)};
    }

    Kind kind() const { return m_kind; }
    const QString& value() const { return m_value; }
    QString description() const;

private:
    MessageAutomationError(Kind kind, QString value, std::optional<QString> detail = std::nullopt)
        : m_kind(kind), m_value(std::move(value)), m_detail(std::move(detail)) {}
    Kind m_kind;
    QString m_value;
    std::optional<QString> m_detail;
};

// Carries out the server's send requests: validates the recipient, downloads the attachments
// into a staging folder, sends the text and then each file through the library's sender, and
// retries a failed attempt with growing waits. Lives on the relay thread.
class MessageAutomation : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultRetryBaseDelay{1000};
    // A download that stalls this long (no bytes moving) ends the attempt.
    static constexpr std::chrono::milliseconds defaultDownloadTimeout{60000};

    // maxRetries is the number of attempts per message. The wait before a retry is
    // retryBaseDelay × 2^(failed attempts − 1): 1 s, 2 s, 4 s … with the default.
    explicit MessageAutomation(int maxRetries, std::chrono::milliseconds retryBaseDelay = defaultRetryBaseDelay,
                               std::chrono::milliseconds downloadTimeout = defaultDownloadTimeout,
                               QObject* parent = nullptr);
    ~MessageAutomation() override;

    // Logs readiness and creates the staging folder (a failure is ignored: downloads report it).
    void initialize();

    // Sends one request; never fails, the result says how it went. Concurrent calls run
    // concurrently. The automation may be destroyed while a send is under way; the send then
    // ends with success false at its next step.
    QCoro::Task<SendResult> sendMessage(QString recipient, QString body, std::optional<GroupMetadata> groupMetadata,
                                        std::optional<QList<OutboundAttachment>> attachments);

    // The messages being sent right now, oldest first.
    const QList<QueuedMessage>& messageQueue() const { return m_messageQueue; }
    int queueLength() const { return int(m_messageQueue.size()); }
    bool isProcessing() const { return !m_messageQueue.isEmpty(); }

    int maxRetries() const { return m_maxRetries; }
    QString stagingDir() const { return m_stagingDir; }

    // Home + "Library/Messages/Attachments/tolka-relay".
    static QString defaultStagingDirectory();
    // The recipient forms a direct send accepts: a phone number, an e-mail address or a UUID.
    static bool isValidRecipient(const QString& recipient);
    // The name a download is stored under: the last path component of the server's file name;
    // nothing for an empty, "." or ".." name, which is skipped.
    static std::optional<QString> safeFileName(const QString& fileName);

Q_SIGNALS:
    // The queue (and with it isProcessing) changed.
    void queueChanged();

private:
    using AttemptResult = Result<void, MessageAutomationError>;

    QCoro::Task<AttemptResult> executeMessageSend(QueuedMessage message);
    // One script run: the text or one file; `unknownError` when a failure gives no reason.
    QCoro::Task<AttemptResult> sendPart(TolkaCliWrapper::SendOptions options, QString unknownError);
    QCoro::Task<Result<QStringList, MessageAutomationError>> downloadAttachments(QString messageId,
                                                                  QList<OutboundAttachment> attachments);
    void updateQueued(const QueuedMessage& message);
    void removeQueued(const QString& id);

    Logger m_logger{"MessageAutomation"};
    TolkaCliWrapper m_tolkaCli;
    QList<QueuedMessage> m_messageQueue;
    int m_maxRetries;
    QString m_stagingDir;
    std::chrono::milliseconds m_retryBaseDelay;
    std::chrono::milliseconds m_downloadTimeout;
    // Shared with running downloads, so that a reply outlives the automation and its coroutine
    // can resume (and see that the automation is gone) instead of waiting forever.
    std::shared_ptr<QNetworkAccessManager> m_network;
};

} // namespace velto
