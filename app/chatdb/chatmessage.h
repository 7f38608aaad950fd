#pragma once

#include "common/messageattachment.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velto {

// One message row as the historical and list paths see it. Dates are Messages-database times
// (nanoseconds since 2001-01-01 UTC), passed through unchanged.
struct ChatMessage {
    qint64 rowid = 0;
    QString guid;
    // The text column, else the text decoded from attributedBody; a voice memo's transcription;
    // an edited message's latest text.
    std::optional<QString> text;
    std::optional<QByteArray> attributedBody;
    qint64 handleId = 0;
    qint64 date = 0;
    qint64 dateRead = 0;
    bool isFromMe = false;
    QString service;
    std::optional<QString> recipient;
    std::optional<QString> destinationCallerId; // the same value as recipient
    std::optional<qint64> chatId;
    std::optional<QString> chatIdentifier;
    std::optional<QString> chatGuid;
    std::optional<QString> chatParticipantId; // the sender's normalised address
    std::optional<qint64> chatStyle;
    std::optional<bool> isGroupChat; // always set by the reader
    std::optional<QString> groupDisplayName;
    std::optional<QString> groupId; // chat_identifier again
    std::optional<QStringList> allParticipants; // group chats with a known chat only
    std::optional<QList<MessageAttachment>> attachments; // the reader leaves it absent
    bool isAudioMessage = false;
    qint64 dateEdited = 0; // Messages-database time of the latest edit; 0 when never edited
    qint64 dateRetracted = 0; // when the sender unsent it; 0 when not unsent
};

} // namespace velto
