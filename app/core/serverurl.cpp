/*
 * Checks a server address the user typed and rewrites it into the WebSocket form the relay
 * connects to, and turns a refusal into a sentence for the user. parse() applies its rules in a
 * fixed order: shape, then scheme, then host, then extra parts. The first rule that fails decides
 * which reason is reported. On success it records each rewrite it made, so the caller can tell the
 * user what changed.
 */
#include "serverurl.h"

#include <QUrl>

namespace velto {

QString ServerUrlError::description() const
{
    QString why;
    switch (m_reason) {
    case Reason::notAUrl:
        why = QStringLiteral("not a URL");
        break;
    case Reason::unsupportedScheme:
        why = QStringLiteral("the scheme %1 is not supported").arg(m_scheme);
        break;
    case Reason::noHost:
        why = QStringLiteral("no host");
        break;
    case Reason::extraParts:
        why = QStringLiteral("user names, queries and fragments are not used");
        break;
    }
    return QStringLiteral("Invalid server URL '%1': %2. Expected ws://HOST[:PORT]/relay or wss://…").arg(m_given, why);
}

Result<ServerUrl, ServerUrlError> ServerUrl::parse(const QString& text)
{
    using Reason = ServerUrlError::Reason;
    const QString given = text.trimmed();
    const QUrl url(given, QUrl::StrictMode);
    // Empty input, anything QUrl rejects in strict mode, and text with no scheme are all reported
    // as notAUrl.
    if (given.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return fail(ServerUrlError(Reason::notAUrl, given));
    const QString scheme = url.scheme().toLower();
    QString mapped;
    if (scheme == QLatin1String("ws") || scheme == QLatin1String("wss"))
        mapped = scheme;
    else if (scheme == QLatin1String("http"))
        mapped = QStringLiteral("ws");
    else if (scheme == QLatin1String("https"))
        mapped = QStringLiteral("wss");
    else
        return fail(ServerUrlError(Reason::unsupportedScheme, given, url.scheme()));
    if (url.host().isEmpty())
        return fail(ServerUrlError(Reason::noHost, given));
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return fail(ServerUrlError(Reason::extraParts, given));

    QUrl result(url);
    result.setScheme(mapped);
    QStringList changes;
    if (mapped != scheme)
        changes << QStringLiteral("%1:// becomes %2://").arg(scheme, mapped);
    if (url.path().isEmpty() || url.path() == QLatin1String("/")) {
        result.setPath(QStringLiteral("/relay"));
        changes << QStringLiteral("the path /relay is added");
    }
    ServerUrl chosen{result.toString(QUrl::FullyEncoded), std::nullopt};
    if (!changes.isEmpty())
        chosen.note = QStringLiteral("Note: using %1 (%2)").arg(chosen.url, changes.join(QStringLiteral(", ")));
    return chosen;
}

} // namespace velto
