#include "serverurl.h"

#include <QUrl>

namespace velto {

Result<ServerUrl, QString> ServerUrl::parse(const QString& text)
{
    const QString given = text.trimmed();
    const auto refuse = [&given](const QString& why) {
        return fail(QStringLiteral("Invalid server URL '%1': %2. Expected ws://HOST[:PORT]/relay or wss://…").arg(given, why));
    };
    const QUrl url(given, QUrl::StrictMode);
    if (given.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return refuse(QStringLiteral("not a URL"));
    const QString scheme = url.scheme().toLower();
    QString mapped;
    if (scheme == QLatin1String("ws") || scheme == QLatin1String("wss"))
        mapped = scheme;
    else if (scheme == QLatin1String("http"))
        mapped = QStringLiteral("ws");
    else if (scheme == QLatin1String("https"))
        mapped = QStringLiteral("wss");
    else
        return refuse(QStringLiteral("the scheme %1 is not supported").arg(url.scheme()));
    if (url.host().isEmpty())
        return refuse(QStringLiteral("no host"));
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return refuse(QStringLiteral("user names, queries and fragments are not used"));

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
