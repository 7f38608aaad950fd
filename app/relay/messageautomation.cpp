/*
 * Sends outgoing messages through the command-line sender wrapper and retries failed attempts
 * after a doubling delay. sendMessage records the message in m_messageQueue and loops over
 * executeMessageSend. Each attempt checks the target, downloads the attachments into a staging
 * folder named after the message id, then sends the body and each staged file as separate parts
 * through sendPart. Staged files are deleted only when every part has gone; a retry empties the
 * folder before downloading again. Each coroutine checks its Guard after every await and ends with
 * the "stopped" error once it is no longer alive.
 */
#include "messageautomation.h"

#include "platform/platform.h"
#include "platform/task.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent>

#include <algorithm>

namespace velto {

namespace {

quint64 nowMs()
{
    return quint64(QDateTime::currentMSecsSinceEpoch());
}

// "msg_" + Unix seconds + "_" + the first 9 characters of a UUID (8 hex digits and a hyphen).
QString newMessageId()
{
    return QStringLiteral("msg_") + QString::number(QDateTime::currentSecsSinceEpoch()) + QLatin1Char('_')
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(9);
}

// Replies and the access manager go through the event loop: a coroutine may drop them while
// one of their own signals is being delivered.
struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

// Writes a download into `folder` under `name`, never over an existing file: a second
// attachment of the same name goes into a numbered sub-folder, keeping its name. Blocking.
Result<QString, MessageAutomationError> writeDownload(const QString& folder, const QString& name, qsizetype index,
                                       const QByteArray& body)
{
    QString destination = QDir(folder).filePath(name);
    // QFileInfo::exists follows links and is false for a dangling one, so isSymLink is checked as
    // well: a link at the name sends the write to the sub-folder instead of making the NewOnly
    // open below fail.
    if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) {
        // The sub-folder is named by the attachment's position: if "a.jpg" at index 0 is already
        // written, a second "a.jpg" at index 3 goes to folder/3/a.jpg.
        const QString subfolder = QDir(folder).filePath(QString::number(index));
        if (!QDir().mkpath(subfolder))
            return fail(MessageAutomationError::writeFailed(subfolder));
        destination = QDir(subfolder).filePath(name);
    }
    QFile file(destination);
    // NewOnly refuses an existing file, so a name already present in the numbered sub-folder fails
    // the write rather than replacing it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail(MessageAutomationError::writeFailed(destination, file.errorString()));
    // A short write or failed flush removes the partial file, so no truncated attachment is
    // staged. The error is built before close so its text describes the failed write.
    if (file.write(body) != body.size() || !file.flush()) {
        MessageAutomationError error = MessageAutomationError::writeFailed(destination, file.errorString());
        file.close();
        QFile::remove(destination);
        return fail(std::move(error));
    }
    return destination;
}

// After a successful send: the staged files go, and with them the folders they leave empty.
void removeStagedFiles(const QStringList& paths, const QString& messageFolder)
{
    // rmdir removes only empty folders: a numbered sub-folder goes with its last file, and the
    // message folder is tried last and stays if anything else is still in it.
    for (const QString& path : paths) {
        QFile::remove(path);
        const QString folder = QFileInfo(path).path();
        if (folder != messageFolder)
            QDir().rmdir(folder);
    }
    QDir().rmdir(messageFolder);
}

} // namespace

QString MessageAutomationError::description() const
{
    switch (m_kind) {
    case Kind::invalidRecipient:
        return QStringLiteral("Invalid recipient format: ") + m_value;
    case Kind::sendFailed:
        return QStringLiteral("Send failed: ") + m_value;
    case Kind::senderError:
    case Kind::downloadFailed:
        return m_value;
    case Kind::stopped:
        return QStringLiteral("Message automation stopped");
    case Kind::stagingFailed:
        return QStringLiteral("Could not create the staging folder ") + m_value;
    // Two forms share this kind: with a detail it reports a file that could not be written,
    // without one a folder that mkpath could not create.
    case Kind::writeFailed:
        if (m_detail)
            return QStringLiteral("Could not write ") + m_value + QStringLiteral(": ") + *m_detail;
        return QStringLiteral("Could not create the folder ") + m_value;
    }
    return QString();
}

// The staging folder always starts at the default; the network manager is created on the first
// download.
MessageAutomation::MessageAutomation(int maxRetries, std::chrono::milliseconds retryBaseDelay,
                                     std::chrono::milliseconds downloadTimeout, QObject* parent)
    : QObject(parent)
    , m_maxRetries(maxRetries)
    , m_stagingDir(defaultStagingDirectory())
    , m_retryBaseDelay(retryBaseDelay)
    , m_downloadTimeout(downloadTimeout)
{
}

MessageAutomation::~MessageAutomation()
{
    // Running downloads share the access manager; end them so their sends finish promptly.
    if (m_network) {
        // The replies are looked up as children of the shared manager. abort is queued, so it runs
        // from the event loop after this object is gone; running downloads hold their own copy of
        // m_network, which keeps the manager alive until then.
        const auto replies = m_network->findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

QString MessageAutomation::defaultStagingDirectory()
{
    return QDir(Platform::homeDirectory()).filePath(QStringLiteral("Library/Messages/Attachments/tolka-relay"));
}

bool MessageAutomation::isValidRecipient(const QString& recipient)
{
    // Digits, spaces, hyphens and parentheses with an optional leading plus: "+1 (555) 123-4567"
    // matches.
    static const QRegularExpression phone(QStringLiteral("^\\+?[\\d\\s\\-()]+$"));
    static const QRegularExpression email(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"),
        QRegularExpression::CaseInsensitiveOption);
    return phone.match(recipient).hasMatch() || email.match(recipient).hasMatch() || uuid.match(recipient).hasMatch();
}

std::optional<QString> MessageAutomation::safeFileName(const QString& fileName)
{
    // The name comes from the server: only its last component is used, so that nothing can be
    // written outside the message's staging folder.
    const QString name = fileName.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    return name;
}

void MessageAutomation::initialize()
{
    m_logger.info(QStringLiteral("Initializing message automation system..."));
    m_tolkaCli.initialize();
    // mkpath's result is not checked here; downloadAttachments creates the message folder again
    // and fails on its own if it cannot.
    QDir().mkpath(m_stagingDir);
    m_logger.info(QStringLiteral("Message automation ready"));
}

void MessageAutomation::updateQueued(const QueuedMessage& message)
{
    // Every entry with the id is replaced. No queueChanged is emitted, unlike removeQueued, which
    // signals only when something was actually removed.
    for (QueuedMessage& queued : m_messageQueue) {
        if (queued.id == message.id)
            queued = message;
    }
}

void MessageAutomation::removeQueued(const QString& id)
{
    if (m_messageQueue.removeIf([&id](const QueuedMessage& queued) { return queued.id == id; }) > 0)
        Q_EMIT queueChanged();
}

QCoro::Task<SendResult> MessageAutomation::sendMessage(QString recipient, QString body,
                                                       std::optional<GroupMetadata> groupMetadata,
                                                       std::optional<QList<OutboundAttachment>> attachments)
{
    const Guard<MessageAutomation> guard(this);
    const QString id = newMessageId();
    const bool isGroup = groupMetadata && groupMetadata->isGroupChat;
    QString target = Logger::priv(recipient);
    if (isGroup) {
        // The group is named by its display name, else its group id, else the recipient. It is
        // passed through Logger::priv like a single recipient.
        const QString name = groupMetadata->groupDisplayName.value_or(groupMetadata->groupId.value_or(recipient));
        target = QStringLiteral("group \"") + Logger::priv(name) + QLatin1Char('"');
    }
    m_logger.info(QStringLiteral("Sending message %1 to %2").arg(id, target));

    QueuedMessage message;
    message.id = id;
    message.recipient = recipient;
    message.body = body;
    message.maxAttempts = m_maxRetries;
    message.createdAt = nowMs();
    message.isGroupChat = isGroup;
    message.chatGuid = groupMetadata ? groupMetadata->chatGuid : std::nullopt;
    message.attachments = std::move(attachments);
    // With no attempts allowed, the send is answered as failed at once, without being queued.
    if (message.maxAttempts <= 0)
        co_return SendResult{false, id, nowMs(), QStringLiteral("Max retries exceeded")};

    m_messageQueue.append(message);
    Q_EMIT queueChanged();
    for (;;) {
        auto attempt = executeMessageSend(message);
        const AttemptResult outcome = co_await std::move(attempt);
        // A failed guard ends the send with the stopped error whatever the attempt returned, and
        // the queue is not touched.
        if (!guard.alive())
            co_return SendResult{false, id, nowMs(), MessageAutomationError::stopped().description()};
        if (outcome) {
            m_logger.info(QStringLiteral("Message %1 sent successfully").arg(id));
            removeQueued(id);
            co_return SendResult{true, id, nowMs(), std::nullopt};
        }
        // attempts counts failed attempts. With maxAttempts 3, failures 1 and 2 retry and the
        // third ends the send.
        ++message.attempts;
        updateQueued(message);
        if (message.attempts >= message.maxAttempts) {
            m_logger.error(QStringLiteral("Message %1 failed permanently after %2 attempts: %3")
                               .arg(id)
                               .arg(message.attempts)
                               .arg(outcome.error().description()));
            removeQueued(id);
            co_return SendResult{false, id, nowMs(), outcome.error().description()};
        }
        m_logger.error(QStringLiteral("Message %1 failed, retrying (attempt %2)...").arg(id).arg(message.attempts));
        // The wait is base × 2^(attempts−1), with the exponent capped at 16 so the shift stays
        // bounded. With a 500 ms base: 500 ms after the first failure, 1000 ms after the second.
        const int doublings = std::min(message.attempts - 1, 16);
        // A precise timer: a coarse one may end the wait up to 5 % early, and the back-off
        // promises at least this long between attempts.
        QTimer wait;
        wait.setTimerType(Qt::PreciseTimer);
        wait.setSingleShot(true);
        wait.start(m_retryBaseDelay * (qint64(1) << doublings));
        co_await qCoro(&wait, &QTimer::timeout);
        if (!guard.alive())
            co_return SendResult{false, id, nowMs(), MessageAutomationError::stopped().description()};
    }
}

QCoro::Task<MessageAutomation::AttemptResult> MessageAutomation::sendPart(TolkaCliWrapper::SendOptions options,
                                                                          QString unknownError)
{
    // The wrapper's own failure becomes senderError carrying its description. A reply without
    // success becomes sendFailed, with the sender's error text or the caller's fallback.
    auto send = m_tolkaCli.send(options);
    const auto sent = co_await std::move(send);
    if (!sent)
        co_return fail(MessageAutomationError::senderError(sent.error().description()));
    if (!sent->success)
        co_return fail(MessageAutomationError::sendFailed(sent->error.value_or(unknownError)));
    co_return AttemptResult();
}

QCoro::Task<MessageAutomation::AttemptResult> MessageAutomation::executeMessageSend(QueuedMessage message)
{
    const Guard<MessageAutomation> guard(this);
    TolkaCliWrapper::SendOptions base;
    // A group is addressed only by its chat guid and needs no recipient check. A single chat is
    // addressed by the recipient, which must match isValidRecipient.
    if (message.isGroupChat) {
        if (!message.chatGuid)
            co_return fail(MessageAutomationError::sendFailed(QStringLiteral("Group chat send requires chatGuid")));
        base.chatGuid = *message.chatGuid;
    } else {
        if (!isValidRecipient(message.recipient))
            co_return fail(MessageAutomationError::invalidRecipient(message.recipient));
        base.to = message.recipient;
    }
    base.service = QStringLiteral("imessage");

    QStringList staged;
    // Attachments are fetched before anything is sent, so a failed download sends no part of the
    // message.
    if (message.attachments && !message.attachments->isEmpty()) {
        auto download = downloadAttachments(message.id, *message.attachments);
        Result<QStringList, MessageAutomationError> downloaded = co_await std::move(download);
        if (!guard.alive())
            co_return fail(MessageAutomationError::stopped());
        if (!downloaded)
            co_return fail(downloaded.error());
        staged = downloaded.value();
    }

    // The body goes first, then each file as its own send. A failure part-way returns at once, and
    // the retry starts over: a body that was already sent is sent again if a later file fails.
    if (!message.body.isEmpty()) {
        TolkaCliWrapper::SendOptions options = base;
        options.text = message.body;
        auto send = sendPart(options, QStringLiteral("Unknown error"));
        const AttemptResult sent = co_await std::move(send);
        if (!guard.alive())
            co_return fail(MessageAutomationError::stopped());
        if (!sent)
            co_return sent;
    }
    for (const QString& path : std::as_const(staged)) {
        TolkaCliWrapper::SendOptions options = base;
        options.file = path;
        auto send = sendPart(options, QStringLiteral("Attachment send failed"));
        const AttemptResult sent = co_await std::move(send);
        if (!guard.alive())
            co_return fail(MessageAutomationError::stopped());
        if (!sent)
            co_return sent;
    }
    // On failure the staged files stay until the next attempt's download clears the folder.
    if (!staged.isEmpty())
        removeStagedFiles(staged, QDir(m_stagingDir).filePath(message.id));
    co_return AttemptResult();
}

QCoro::Task<Result<QStringList, MessageAutomationError>> MessageAutomation::downloadAttachments(QString messageId,
                                                                                 QList<OutboundAttachment> attachments)
{
    const Guard<MessageAutomation> guard(this);
    const QString folder = QDir(m_stagingDir).filePath(messageId);
    // A retry starts from an empty folder: the message's files from a failed attempt go.
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        co_return fail(MessageAutomationError::stagingFailed(folder));
    // The manager is released through deleteLater by the custom deleter.
    if (!m_network)
        m_network = std::shared_ptr<QNetworkAccessManager>(new QNetworkAccessManager, DeleteLater());
    // This local copy keeps the manager alive across the awaits below, even once this object is
    // gone.
    const std::shared_ptr<QNetworkAccessManager> network = m_network;
    const std::chrono::milliseconds timeout = m_downloadTimeout;

    QStringList staged;
    for (qsizetype index = 0; index < attachments.size(); ++index) {
        const OutboundAttachment& attachment = attachments.at(index);
        const std::optional<QString> name = safeFileName(attachment.fileName);
        // An attachment that cannot be used is skipped without failing the message. index still
        // advances, so sub-folder numbers follow each attachment's position in the list.
        if (!name) {
            m_logger.error(QStringLiteral("Skipping attachment %1 of message %2: unusable file name")
                               .arg(attachment.id, messageId));
            continue;
        }
        // Only web addresses: a file: address would copy a local file of the relay's choosing.
        const QUrl url(attachment.downloadUrl, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // The host must be non-empty as well as the scheme http or https.
        if (!url.isValid() || url.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            m_logger.error(QStringLiteral("Skipping attachment %1 of message %2: invalid download URL")
                               .arg(attachment.id, messageId));
            continue;
        }
        QNetworkRequest request(url);
        // The transfer timeout is set in milliseconds, so the configured duration is narrowed to
        // int.
        request.setTransferTimeout(int(timeout.count()));
        const std::unique_ptr<QNetworkReply, DeleteLater> reply(network->get(request));
        co_await reply.get();
        if (!guard.alive())
            co_return fail(MessageAutomationError::stopped());
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            co_return fail(MessageAutomationError::downloadFailed(reply->errorString())); // no HTTP answer at all
        // A non-200 answer, such as 404, skips that attachment only. A missing status or a broken
        // body fails the whole attempt.
        if (status.toInt() != 200) {
            m_logger.error(QStringLiteral("Skipping attachment %1 of message %2: HTTP status %3")
                               .arg(attachment.id, messageId)
                               .arg(status.toInt()));
            continue;
        }
        if (reply->error() != QNetworkReply::NoError)
            co_return fail(MessageAutomationError::downloadFailed(reply->errorString())); // the body broke off
        // The whole body is read into memory before being written.
        const QByteArray body = reply->readAll();
        const QString fileName = *name;
        // The write runs on a pool thread with copies of its inputs. The coroutine resumes here
        // when it ends and checks the guard before using the result.
        auto write = QtConcurrent::run([folder, fileName, index, body] { return writeDownload(folder, fileName, index, body); });
        const Result<QString, MessageAutomationError> written = co_await write;
        if (!guard.alive())
            co_return fail(MessageAutomationError::stopped());
        if (!written)
            co_return fail(written.error());
        // The staged path may lie in a numbered sub-folder, which removeStagedFiles later removes
        // along with its file.
        staged.append(written.value());
    }
    co_return staged;
}

} // namespace velto
