#pragma once

#include "platform/result.h"

#include <QString>

#include <optional>

namespace velto {

// A server address given by the user (`velto register --server`), turned into the WebSocket form
// the relay stores and connects to. Anything the relay could never connect to is refused here,
// before the server is called, instead of being stored and retried for ever.
struct ServerUrl {
    QString url;                 // ws:// or wss://, with a host and a path
    std::optional<QString> note; // what was changed from the text given, for the user

    // Accepts ws and wss as they are, maps http to ws and https to wss, and adds the path
    // "/relay" when none is given. The error is a sentence for the user.
    static Result<ServerUrl, QString> parse(const QString& text);
};

} // namespace velto
