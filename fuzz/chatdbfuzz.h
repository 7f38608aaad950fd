#pragma once
// A real Messages database (the simulator's schema, in a file under the fuzz home) that a target
// fills with rows made from its input, and the relay's message store reading them back through
// every query that decodes rows.

#include "fuzzsupport.h"
#include "messagessimulator.h"
#include "TolkaCore/messagestore.h"

#include "platform/dbconnection.h"

#include <cstdlib>
#include <memory>

namespace velto::fuzz {

class ChatDb {
public:
    static ChatDb& instance()
    {
        static ChatDb* db = new ChatDb; // never destroyed, like the application (fuzzsupport.h)
        return *db;
    }

    db::Connection& writer() { return m_writer; }
    MessageStore& store() { return *m_store; }

    // Opens the input's write transaction and empties every table an input writes to; commit()
    // makes the input's rows visible to the store in one step.
    void clear()
    {
        (void)m_writer.execute(QStringLiteral(
            "BEGIN; DELETE FROM message_attachment_join; DELETE FROM chat_message_join; DELETE FROM chat_handle_join;"
            "DELETE FROM attachment; DELETE FROM message; DELETE FROM chat; DELETE FROM handle;"));
    }

    void commit() { (void)m_writer.execute(QStringLiteral("COMMIT")); }

    // One row: named columns, bound in order. False when SQLite refused it (a constraint).
    template <typename... Values>
    bool insert(const char* sql, const Values&... values)
    {
        auto statement = m_writer.prepare(QString::fromLatin1(sql));
        if (!statement || !statement->bindAll(values...))
            return false;
        const auto stepped = statement->step();
        return stepped.ok();
    }

    // Every query of the store that decodes message, reaction, chat or attachment rows.
    void readBack(qint64 chatID, qint64 messageID)
    {
        MessageStore& store = *m_store;
        (void)store.messagesAfter(0, std::nullopt, 50, true);
        (void)store.messagesAfter(0, chatID, 50, false);
        (void)store.reactionEventsAfter(0, std::nullopt, 50);
        (void)store.messages(chatID, 50);
        (void)store.listChats(20);
        (void)store.chatInfo(chatID);
        (void)store.participants(chatID);
        (void)store.attachments(messageID);
        (void)store.reactions(messageID);
        (void)store.maxRowID();
    }

private:
    ChatDb()
    {
        const QString folder = home();
        sim::MessagesSimulator simulator(folder);
        if (!simulator.init(sim::SchemaVersion::MacOS15, true)) {
            qFatal("the simulator could not create its database");
        }
        const QString path = simulator.databasePath();
        simulator.close();
        auto writer = db::Connection::openReadWrite(path, false);
        if (!writer)
            qFatal("the database could not be opened for writing");
        m_writer = std::move(*writer);
        // Fuzz rows need not survive a crash: no waiting for the disk on every input.
        (void)m_writer.execute(QStringLiteral("PRAGMA synchronous=OFF"));
        auto store = MessageStore::open(path);
        if (!store)
            qFatal("the message store could not open the database");
        m_store = std::move(*store);
    }

    db::Connection m_writer;
    std::shared_ptr<MessageStore> m_store;
};

} // namespace velto::fuzz
