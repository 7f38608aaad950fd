#pragma once

#include "platform/result.h"
#include "servererror.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QString>

#include <optional>

namespace velto::relayserver {

// Who may use the control API. It can make a connected relay send messages, and it shares its
// port with the relay endpoints, so a web page open in a browser must not reach it: a request
// needs the control token in a header (which a cross-site form cannot set), a content type a
// form cannot send, and no Origin but the server's own.
class ControlAccess {
public:
    static constexpr const char* tokenHeader = "X-Control-Token";
    static constexpr const char* tokenFileName = "control-token";

    // The token: `given` when not empty, else the one kept in `dataDir` (created there, 0600, on
    // first use), else a fresh one for this run only.
    Result<void, ServerError> load(const QString& given, const QString& dataDir);
    const QString& token() const { return m_token; }
    void setOwnOrigins(const QString& host, quint16 port);

    struct Refusal {
        QHttpServerResponder::StatusCode status;
        QString message;
    };
    // None when the request may go on. `binaryAllowed`: the route takes raw bytes, so
    // application/octet-stream is accepted beside JSON.
    std::optional<Refusal> check(const QHttpServerRequest& request, bool binaryAllowed) const;

private:
    QString m_token;
    QStringList m_ownOrigins;
};

} // namespace velto::relayserver
