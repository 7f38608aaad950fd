#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace velto {

// The outcomes of recent sends made on the server's request, kept so that a result the server
// did not get is sent after the next authentication, and a request repeated with the same
// message id is answered from here instead of sending the message twice. Held in memory and in
// a small file (written whole, mode 0600); bounded in age and in number.
class SendResultStore {
public:
    struct Entry {
        QString messageId;
        QJsonObject result; // the MESSAGE_RESULT as it was first built
        qint64 completedAtMs = 0;
        bool delivered = false; // handed to an identified connection
    };

    static constexpr std::chrono::hours defaultRetention{24};
    static constexpr int defaultCapacity = 200;

    explicit SendResultStore(QString path, std::chrono::milliseconds retention = defaultRetention,
                             int capacity = defaultCapacity);

    // Reads the file (a missing one is an empty store). On an unreadable or corrupt file the
    // store starts empty and the text says why.
    std::optional<QString> load();
    QString path() const { return m_path; }

    // The result of a send carried out within the retention time.
    std::optional<Entry> find(const QString& messageId);
    // Records a finished send (replacing an earlier result of the same id) and saves.
    std::optional<QString> record(const QString& messageId, const QJsonObject& result, bool delivered);
    std::optional<QString> markDelivered(const QStringList& messageIds);
    // Results not yet handed to an identified connection, oldest first.
    QList<Entry> undelivered();
    int size() const { return int(m_entries.size()); }

private:
    void prune(qint64 nowMs);
    std::optional<QString> save() const;

    QString m_path;
    std::chrono::milliseconds m_retention;
    int m_capacity;
    QList<Entry> m_entries; // oldest first
};

} // namespace velto
