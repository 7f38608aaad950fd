#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace velto {

// A conversation in the list of chats, with the time of its newest message.
struct Chat {
    qint64 id = 0;
    QString identifier;
    QString name;
    QString service;
    QDateTime lastMessageAt;
};

// One chat's identity; each text is empty when the database holds NULL.
struct ChatInfo {
    qint64 id = 0;
    QString identifier;
    QString guid;
    QString name;
    QString service;
    std::optional<qint64> style; // chat.style; absent when NULL or on schemas without the column

    static constexpr qint64 groupStyle = 43;

    // A group by its style where the chat has one, so a named group with one other member is
    // still a group; by its participant count only where the style is unknown.
    bool isGroup(qsizetype participantCount) const
    {
        return style ? *style == groupStyle : participantCount >= 2;
    }
};

} // namespace velto
