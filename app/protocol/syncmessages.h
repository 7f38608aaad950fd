#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velto {

// Records of the syncs the server asks for (message history, conversation list) and of the
// accounts the relay reports. Incoming records decode strictly (nullopt when a member is
// missing or of the wrong type); outgoing ones give the object the typed encoder writes.

// HISTORICAL_SYNC_REQUEST. The dates are Messages-database times as the server sends them.
struct ServerHistoricalSyncRequest {
    QString requestId;
    qint64 startDate = 0;
    qint64 endDate = 0;
    std::optional<qint64> batchSize;
    std::optional<QString> chatGuid;
    std::optional<QStringList> allowedContacts;

    static std::optional<ServerHistoricalSyncRequest> decode(const QJsonObject& object);
};

// CONVERSATIONS_LIST_REQUEST.
struct ServerConversationsListRequest {
    QString requestId;
    std::optional<qint64> batchSize;

    static std::optional<ServerConversationsListRequest> decode(const QJsonObject& object);
};

// HISTORICAL_SYNC_PROGRESS, after every page.
struct OutboundHistoricalSyncProgress {
    QString requestId;
    qint64 processed = 0;
    qint64 total = 0;
    qint64 currentBatch = 0;
    qint64 lastRowId = 0;
    std::optional<qint64> totalBatches;
    double timestamp = 0;
    QJsonObject toJson() const;
};

// HISTORICAL_SYNC_COMPLETE: every page has reached the server.
struct OutboundHistoricalSyncComplete {
    QString requestId;
    qint64 totalProcessed = 0;
    qint64 totalEstimate = 0;
    qint64 totalBatches = 0;
    qint64 durationMs = 0; // from the request's arrival
    double timestamp = 0;
    QJsonObject toJson() const;
};

// A sync that did not complete, and why: HISTORICAL_SYNC_FAILED, or CONVERSATIONS_LIST_FAILED
// (CONVERSATIONS_LIST_BATCH_FAILED on the batch path).
struct OutboundSyncFailed {
    enum class Sync { history, conversationsList, conversationsListBatch };
    Sync sync = Sync::history;
    QString requestId;
    QString error;
    double timestamp = 0;
    QJsonObject toJson() const;
};

// HISTORICAL_MESSAGES_BATCH, written straight in the bytes the typed encoder gives the
// equivalent object (members sorted by name): building that object first costs more than the
// rest of the relay's work on a page. `appendMessages` writes the messages, comma-separated.
struct OutboundHistoricalMessagesBatch {
    QString batchId;
    qint64 startRowId = 0;
    qint64 endRowId = 0;
    QString requestId;
    double timestamp = 0;
    QByteArray encode(qsizetype sizeHint, const std::function<void(QByteArray& out)>& appendMessages) const;
};

// One chat of the conversation list.
struct OutboundConversation {
    qint64 chatId = 0;
    QString identifier;
    QString guid;
    QString name;
    QString service;
    quint64 lastMessageAt = 0; // Unix milliseconds
    std::optional<QString> lastMessageBody;
    QStringList participants;
    bool isGroup = false;
    std::optional<qint64> chatStyle;
    QJsonObject toJson() const;
};

// The conversation list goes out on one of two paths: "batch" (the experimental one) or the
// legacy one; each has its own message types.
// CONVERSATIONS_LIST_BATCH or CONVERSATIONS_LIST_DATA: one page of chats.
struct OutboundConversationsListPage {
    bool batchPath = false;
    QString requestId;
    qint64 batch = 0; // 1-based
    qint64 totalBatches = 0;
    QJsonArray chats;
    double timestamp = 0;
    QJsonObject toJson() const;
};

// CONVERSATIONS_LIST_BATCH_COMPLETE or CONVERSATIONS_LIST_COMPLETE.
struct OutboundConversationsListComplete {
    bool batchPath = false;
    QString requestId;
    qint64 totalChats = 0;
    qint64 totalBatches = 0;
    qint64 durationMs = 0;
    double timestamp = 0;
    QJsonObject toJson() const;
};

// RELAY_ACCOUNTS_DETECTED: the accounts found in the Messages database.
struct OutboundAccountsDetected {
    QStringList accounts;
    double detectedAt = 0;
    double timestamp = 0;
    QJsonObject toJson() const;
};

} // namespace velto
