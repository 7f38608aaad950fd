// Rows of the Messages database are outside input (other programs, other system versions and
// senders write them): a chat, a handle, a message, a second message reacting to it and an
// attachment, built from the input's fields, are written into a real database file and read back
// through the message store's row decoding.
#include "chatdbfuzz.h"

#include <cstddef>
#include <cstdint>

namespace {

std::optional<QString> textOrNull(velto::fuzz::InputReader& in, uint8_t flags, int bit)
{
    const QByteArray field = in.field();
    if (flags & (1 << bit))
        return std::nullopt;
    return QString::fromUtf8(field);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velto::fuzz::application();
    velto::fuzz::ChatDb::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velto::fuzz::InputReader in(data, size);
    velto::fuzz::ChatDb& db = velto::fuzz::ChatDb::instance();
    db.clear();

    const uint8_t flags = in.byte();
    const uint8_t nulls = in.byte();

    const QString handleId = QString::fromUtf8(in.field());
    db.insert("INSERT INTO handle (id, service) VALUES (?, ?)", handleId, QString::fromUtf8(in.field()));
    const qint64 handleRow = db.writer().lastInsertRowId();

    db.insert("INSERT INTO chat (guid, style, chat_identifier, service_name, display_name) VALUES (?, ?, ?, ?, ?)",
              QString::fromUtf8(in.field()), qint64(in.byte()), textOrNull(in, nulls, 0), textOrNull(in, nulls, 1),
              textOrNull(in, nulls, 2));
    const qint64 chatRow = db.writer().lastInsertRowId();
    db.insert("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)", chatRow, handleRow);

    // The text column as stored bytes: databases hold invalid UTF-8 too.
    const QByteArray text = in.field();
    const QByteArray body = in.field();
    const QString guid = QString::fromUtf8(in.field());
    db.insert("INSERT INTO message (guid, text, attributedBody, handle_id, date, is_from_me, service, is_audio_message,"
              " associated_message_guid, associated_message_type, thread_originator_guid, destination_caller_id,"
              " balloon_bundle_id, associated_message_emoji, is_sent, error)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              guid, (nulls & 0x08) ? std::optional<QByteArray>() : std::optional<QByteArray>(text),
              (nulls & 0x10) ? std::optional<QByteArray>() : std::optional<QByteArray>(body),
              (flags & 0x01) ? handleRow : in.integer(), in.integer(), bool(flags & 0x02),
              textOrNull(in, nulls, 5), bool(flags & 0x04), textOrNull(in, nulls, 6), qint64(qint16(in.integer())),
              textOrNull(in, nulls, 7), QString::fromUtf8(in.field()), QString::fromUtf8(in.field()),
              QString::fromUtf8(in.field()), bool(flags & 0x08), qint64(in.byte()));
    const qint64 messageRow = db.writer().lastInsertRowId();
    db.insert("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, 0)", chatRow, messageRow);

    // A second message that reacts to (or replies to) the first, with its own type and text.
    db.insert("INSERT INTO message (guid, text, attributedBody, handle_id, date, associated_message_guid,"
              " associated_message_type, associated_message_emoji, is_from_me) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              QString::fromUtf8(in.field()), QString::fromUtf8(in.field()), in.field(), handleRow, in.integer(),
              QString::fromUtf8(in.field()) + guid, qint64(qint16(in.integer())), QString::fromUtf8(in.field()),
              bool(flags & 0x10));
    const qint64 reactionRow = db.writer().lastInsertRowId();
    if (flags & 0x20)
        db.insert("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, 0)", chatRow, reactionRow);

    if (flags & 0x40) {
        db.insert("INSERT INTO attachment (guid, original_guid, filename, uti, mime_type, transfer_name, total_bytes,"
                  " is_sticker, user_info) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  QString::fromUtf8(in.field()), QStringLiteral("original"), textOrNull(in, nulls, 3),
                  textOrNull(in, nulls, 4), QString::fromUtf8(in.field()), QString::fromUtf8(in.field()), in.integer(),
                  bool(flags & 0x80), in.rest());
        db.insert("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)", messageRow,
                  db.writer().lastInsertRowId());
    }

    db.commit();
    db.readBack(chatRow, messageRow);
    return 0;
}
