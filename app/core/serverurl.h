#pragma once

#include "platform/result.h"

#include <QString>

#include <optional>

namespace velto {

// Why a server address was refused; description() is the sentence shown to the user.
class ServerUrlError {
public:
    enum class Reason { notAUrl, unsupportedScheme, noHost, extraParts };

    ServerUrlError(Reason reason, QString given, QString scheme = {})
        : m_reason(reason)
        , m_given(std::move(given))
        , m_scheme(std::move(scheme))
    {
    }

    Reason reason() const { return m_reason; }
    QString description() const;

    bool operator==(const ServerUrlError&) const = default;

private:
    Reason m_reason;
    QString m_given;  // the text as given, trimmed
    QString m_scheme; // for unsupportedScheme: the scheme as written
};

// A server address given by the user (`velto register --server`), turned into the WebSocket form
// the relay stores and connects to. Anything the relay could never connect to is refused here,
// before the server is called, instead of being stored and retried for ever.
struct ServerUrl {
    QString url;                 // ws:// or wss://, with a host and a path
    std::optional<QString> note; // what was changed from the text given, for the user

    // Accepts ws and wss as they are, maps http to ws and https to wss, and adds the path
    // "/relay" when none is given.
    static Result<ServerUrl, ServerUrlError> parse(const QString& text);
};

} // namespace velto
