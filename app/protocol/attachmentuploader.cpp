/*
 * Uploads one attachment per multipart POST: uploadAttachment expands the path, opens the body on
 * the thread pool, checks the target URL, posts the streamed body through HttpExchange, and turns
 * the outcome into an UploadResult in answer(). guard.alive() is checked after each await, and a
 * false answer yields the cancelled failure without touching the uploader further.
 * uploadAttachments runs the uploads in sequence and turns each result into a ReceivedAttachment,
 * so the output has one entry per input.
 */
#include "attachmentuploader.h"

#include "attachmentuploadbody.h"
#include "common/configuration.h"
#include "platform/platform.h"
#include "platform/result.h"
#include "platform/task.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QThread>
#include <QUuid>
#include <QtConcurrent>

#include <QCoroFuture>
#include <QCoroNetworkReply>

namespace velto {

namespace {

const QString uploadPath = QStringLiteral("/api/v1/relay/attachments/upload");

// The result carries only the error's description as its text.
UploadResult failure(const AttachmentUploadError& error)
{
    UploadResult result;
    result.error = error.description();
    return result;
}

// Runs on the thread pool: checks the file and opens it, so that no file-system call that may
// block runs on the relay thread. The body is handed to `home`, the thread that will send it.
Result<AttachmentUploadBody*, AttachmentUploadError> openBody(const QString& path, const QByteArray& boundary,
                                                              const QString& fileName, const QString& mimeType,
                                                              const QString& messageId, quint64 maxFileSize,
                                                              QThread* home)
{
    using Code = AttachmentUploadError::Code;
    // Checked before opening, so a missing file reports fileNotFound with its path rather than the
    // open's error text.
    if (!QFileInfo::exists(path))
        return fail(AttachmentUploadError(Code::fileNotFound, path));
    auto body = std::make_unique<AttachmentUploadBody>(path, boundary, fileName, mimeType, messageId);
    if (!body->open())
        return fail(AttachmentUploadError(Code::fileUnreadable, body->errorString()));
    // Compared after open(), which records the length; a file exactly at the limit passes.
    if (quint64(body->fileSize()) > maxFileSize)
        return fail(AttachmentUploadError(Code::fileTooLarge));
    // Moved to the requesting thread so the reply created there can own and read it; on any
    // earlier return the unique_ptr deletes the body here on the pool.
    body->moveToThread(home);
    return body.release();
}

std::optional<QString> textMember(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    // A missing or non-string member becomes nullopt, not an empty string.
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

} // namespace


AttachmentUploader::AttachmentUploader(QObject* parent, std::chrono::milliseconds timeout)
    : QObject(parent)
    , m_timeout(timeout)
    , m_http(new HttpExchange(this))
{
}

AttachmentUploader::~AttachmentUploader() = default;

void AttachmentUploader::initialize(const QString& apiServerUrl, const std::optional<QString>& apiKey)
{
    // The WebSocket URL is converted to its HTTP base once, here, and reused for every upload.
    m_apiServerUrl = Configuration::httpBaseUrl(apiServerUrl);
    m_apiKey = apiKey;
    m_logger.info(QStringLiteral("Initialized with API server: %1").arg(*m_apiServerUrl));
}

QString AttachmentUploader::expandedPath(const QString& filename)
{
    // Only "~" alone or "~/..." expands; "~user/x" stays as is. Example: "~/Pictures/a.png" with
    // home /Users/x becomes /Users/x/Pictures/a.png.
    if (filename == QLatin1String("~") || filename.startsWith(QLatin1String("~/")))
        return Platform::homeDirectory() + filename.mid(1);
    return filename;
}

ReceivedAttachment AttachmentUploader::receivedAttachment(const MessageAttachment& attachment,
                                                          const UploadResult& result)
{
    ReceivedAttachment received;
    // A failed upload is recorded as missing; the storage fields stay as the result left them.
    received.missing = !result.success;
    received.mimeType = attachment.mimeType;
    received.uti = attachment.uti;
    received.filename = attachment.filename;
    received.originalPath = expandedPath(attachment.filename);
    received.totalBytes = attachment.totalBytes;
    received.isSticker = attachment.isSticker;
    received.transferName = attachment.transferName;
    received.storagePath = result.storagePath;
    received.storageUrl = result.storageUrl;
    return received;
}

QCoro::Task<UploadResult> AttachmentUploader::uploadAttachment(MessageAttachment attachment,
                                                               QString receivedMessageId)
{
    using Code = AttachmentUploadError::Code;
    // Before initialize() there is no URL, so no file is opened.
    if (!m_apiServerUrl)
        co_return failure(Code::notInitialized);

    const QString path = expandedPath(attachment.filename);
    const QString fileName = attachment.transferName.isEmpty() ? QFileInfo(path).fileName() : attachment.transferName;
    // A new uppercased UUID for each upload serves as the boundary in both the body and the
    // Content-Type header.
    const QByteArray boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();

    const Guard guard(this);
    // The uploader's thread is passed so the body arrives already belonging to the thread that
    // sends it.
    auto opening = QtConcurrent::run(openBody, path, boundary, fileName, attachment.mimeType, receivedMessageId,
                                     m_maxFileSize, thread());
    Result<AttachmentUploadBody*, AttachmentUploadError> opened = co_await opening;
    if (!opened)
        co_return failure(opened.error());
    // Owned before the guard check, so a cancelled upload still deletes the opened body.
    std::unique_ptr<AttachmentUploadBody> body(*opened);
    if (!guard.alive())
        co_return failure(Code::cancelled);

    const QString address = *m_apiServerUrl + uploadPath;
    const QUrl url(address, QUrl::StrictMode);
    // Rejects a URL without a host or with a scheme other than http or https before any request
    // goes out.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        co_return failure(AttachmentUploadError(Code::invalidUrl, address));

    QNetworkRequest request(url);
    request.setTransferTimeout(int(m_timeout.count()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + boundary));
    // Content-Length comes from size(), fixed when the body opened; a file that shrinks mid-send
    // makes readData fail rather than send a short body.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    if (m_apiKey)
        request.setRawHeader("X-API-Key", m_apiKey->toUtf8());
    // The body comes from the file as it is sent, never copied whole into memory.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    // A redirect would carry the API key and the file to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply* reply = m_http->network()->post(request, body.get());
    body.release()->setParent(reply); // read until the reply finishes, deleted with it
    QCoro::Task<HttpReplyOutcome> finishing = m_http->finish(reply);
    const HttpReplyOutcome outcome = co_await finishing;
    // Checked again, since the uploader may have been destroyed while the reply was pending.
    if (!guard.alive())
        co_return failure(Code::cancelled);
    co_return answer(outcome);
}

UploadResult AttachmentUploader::answer(const HttpReplyOutcome& outcome)
{
    using Code = AttachmentUploadError::Code;
    // No status means no HTTP answer arrived; a 200 with a network error also counts as a failed
    // transfer.
    if (!outcome.status || (*outcome.status == 200 && outcome.error != QNetworkReply::NoError))
        return failure(AttachmentUploadError(Code::transferFailed, outcome.errorString));

    if (*outcome.status != 200) {
        // The whole body is decoded at once; invalid UTF-8 gives rejectedUnreadable instead of
        // garbled text.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(outcome.body);
        if (decoder.hasError())
            return failure(Code::rejectedUnreadable);
        return failure(AttachmentUploadError(Code::rejected, text));
    }

    UploadResult result;
    result.success = true;
    // A 200 whose body is not a JSON object is still a success, just without a storage path or
    // URL.
    const QJsonDocument document = QJsonDocument::fromJson(outcome.body);
    if (document.isObject()) {
        const QJsonObject object = document.object();
        result.storagePath = textMember(object, QLatin1String("storage_path"));
        result.storageUrl = textMember(object, QLatin1String("storage_url"));
    }
    return result;
}

QCoro::Task<QList<ReceivedAttachment>> AttachmentUploader::uploadAttachments(QList<MessageAttachment> attachments,
                                                                             QString receivedMessageId)
{
    const Guard guard(this);
    QList<ReceivedAttachment> received;
    received.reserve(attachments.size());
    for (const MessageAttachment& attachment : attachments) {
        // Starts as cancelled; once the guard reports the uploader gone, each remaining attachment
        // keeps that failure and still gets its entry.
        UploadResult result = failure(AttachmentUploadError::Code::cancelled);
        if (guard.alive()) {
            auto upload = uploadAttachment(attachment, receivedMessageId);
            result = co_await upload;
        }
        received.append(receivedAttachment(attachment, result));
    }
    co_return received;
}

} // namespace velto
