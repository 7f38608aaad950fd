#pragma once

#include "common/messageattachment.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace velto {

// The current state of one kind of reaction on one message.
struct ReactionSummary {
    QString emoji; // "love", "like", "dislike", "laugh", "emphasis", "question", "custom" or "sticker"
    QString displayEmoji;
    int count = 0; // distinct reactors
    QStringList senders; // reactor handles; the local user is "me"
    bool includesMe = false;
    QList<MessageAttachment> stickers; // "sticker": the images of the standing sticker tapbacks

    friend bool operator==(const ReactionSummary&, const ReactionSummary&) = default;
};

} // namespace velto
