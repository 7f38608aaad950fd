// An attachment's user_info property list comes from the Messages database: an audio message
// whose attachment carries the input as its user_info is written into a real database file and
// read back through the message store, which looks for the transcription in it.
#include "chatdbfuzz.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velto::fuzz::application();
    velto::fuzz::ChatDb::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray userInfo(reinterpret_cast<const char*>(data), qsizetype(size));
    velto::fuzz::ChatDb& db = velto::fuzz::ChatDb::instance();
    db.clear();
    (void)db.writer().execute(
        QStringLiteral("INSERT INTO chat (guid, style, chat_identifier, service_name) VALUES ('chat', 45, '+15550001', 'iMessage')"));
    const qint64 chatRow = db.writer().lastInsertRowId();
    (void)db.writer().execute(
        QStringLiteral("INSERT INTO message (guid, text, date, is_audio_message, service) VALUES ('audio', '', 1, 1, 'iMessage')"));
    const qint64 messageRow = db.writer().lastInsertRowId();
    db.insert("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, 1)", chatRow, messageRow);
    db.insert("INSERT INTO attachment (guid, original_guid, filename, mime_type, transfer_name, user_info)"
              " VALUES ('att', 'att', '~/Library/Messages/Attachments/a.caf', 'audio/x-caf', 'a.caf', ?)",
              userInfo);
    db.insert("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)", messageRow,
              db.writer().lastInsertRowId());

    db.commit();
    const auto messages = db.store().messagesAfter(0, std::nullopt, 10, false);
    // The row is there whatever its attachment holds: a bad property list costs only the transcription.
    if (messages && messages->size() != 1)
        __builtin_trap();
    return 0;
}
