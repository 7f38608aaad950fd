#include "attachmentuploadresult.h"

namespace velto {

QJsonObject ReceivedAttachment::toJson() const
{
    QJsonObject object{{QStringLiteral("mime_type"), mimeType},
                       {QStringLiteral("uti"), uti},
                       {QStringLiteral("filename"), filename},
                       {QStringLiteral("original_path"), originalPath},
                       {QStringLiteral("transfer_name"), transferName},
                       {QStringLiteral("total_bytes"), double(totalBytes)},
                       {QStringLiteral("is_sticker"), isSticker},
                       {QStringLiteral("missing"), missing}};
    if (storagePath)
        object.insert(QStringLiteral("storage_path"), *storagePath);
    if (storageUrl)
        object.insert(QStringLiteral("storage_url"), *storageUrl);
    return object;
}

} // namespace velto
