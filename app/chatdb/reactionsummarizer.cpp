/*
 * Reduces the tapback rows of one message to the reactions still standing by replaying adds and
 * removals in order, one entry per reactor. The local user is kept under a key of its own, apart
 * from any handle. fixedKind maps the six fixed codes to a name and a display string. summarize
 * groups reactors by display string. standingRows keeps the newest row per reactor for one kind.
 * customEmojiFromText extracts the emoji from a custom tapback's text.
 */
#include "reactionsummarizer.h"

#include "TolkaCore/emoji.h"

#include <QHash>
#include <QSet>

namespace velto::ReactionSummarizer {

std::optional<FixedKind> fixedKind(int baseCode)
{
    switch (baseCode) {
    case 2000:
        return FixedKind{QStringLiteral("love"), QStringLiteral("\u2764\uFE0F")};
    case 2001:
        return FixedKind{QStringLiteral("like"), QStringLiteral("\U0001F44D")};
    case 2002:
        return FixedKind{QStringLiteral("dislike"), QStringLiteral("\U0001F44E")};
    case 2003:
        return FixedKind{QStringLiteral("laugh"), QStringLiteral("\U0001F602")};
    case 2004:
        return FixedKind{QStringLiteral("emphasis"), QStringLiteral("\u203C\uFE0F")};
    case 2005:
        return FixedKind{QStringLiteral("question"), QStringLiteral("\u2753")};
    default:
        return std::nullopt;
    }
}

QList<ReactionSummary> summarize(const QList<ReactionRecord>& records)
{
    static const QString meKey = QStringLiteral("__me__");
    QStringList displays; // first-seen order
    QHash<QString, QString> names;
    QHash<QString, QStringList> reactors; // an ordered set: keys appear at most once
    QSet<QString> mine;
    for (const ReactionRecord& record : records) {
        const QString key = record.isFromMe ? meKey : record.sender;
        // Displays keep their first-seen order, while names is overwritten each time, so the name
        // of the latest record for a display wins.
        if (!names.contains(record.displayEmoji))
            displays << record.displayEmoji;
        names.insert(record.displayEmoji, record.emoji);
        QStringList& set = reactors[record.displayEmoji];
        if (record.isAdd) {
            if (!set.contains(key))
                set << key;
            if (record.isFromMe)
                mine.insert(record.displayEmoji);
        } else {
            // Removing an absent key does nothing. A removal with no earlier add leaves an empty
            // entry behind, which the loop below skips.
            set.removeAll(key);
            if (record.isFromMe)
                mine.remove(record.displayEmoji);
        }
    }
    QList<ReactionSummary> summaries;
    for (const QString& display : displays) {
        const QStringList& set = reactors.value(display);
        // Example: alice adds love, then removes it, so love has no reactors and yields no
        // summary.
        if (set.isEmpty())
            continue;
        ReactionSummary summary;
        summary.emoji = names.value(display, QStringLiteral("custom"));
        summary.displayEmoji = display;
        summary.count = int(set.size());
        for (const QString& key : set)
            summary.senders << (key == meKey ? QStringLiteral("me") : key);
        summary.includesMe = mine.contains(display);
        summaries << summary;
    }
    return summaries;
}

QList<qint64> standingRows(const QList<ReactionRecord>& records, const QString& name)
{
    QStringList order;
    QHash<QString, qint64> rows;
    for (const ReactionRecord& record : records) {
        if (record.emoji != name)
            continue;
        const QString key = record.isFromMe ? QStringLiteral("\n") : record.sender; // no handle holds a line feed
        // Removing before appending moves a re-adding reactor to the end, and rows keeps its
        // newest row. Example: A adds (10), B adds (11), A removes (12), A adds (13) gives [11,
        // 13].
        order.removeAll(key);
        if (record.isAdd) {
            order << key;
            rows.insert(key, record.rowid);
        } else {
            rows.remove(key);
        }
    }
    QList<qint64> standing;
    for (const QString& key : std::as_const(order))
        standing << rows.value(key);
    return standing;
}

std::optional<QString> customEmojiFromText(QStringView source)
{
    if (source.isEmpty())
        return std::nullopt;
    const QLatin1String reacted("Reacted ");
    const QLatin1String to(" to ");
    if (const qsizetype reactedAt = source.indexOf(reacted); reactedAt >= 0) {
        const qsizetype start = reactedAt + reacted.size();
        // The check toAt > start requires at least one character between the two markers. "Reacted
        // to" has nothing between them, so it falls through to the scan below.
        if (const qsizetype toAt = source.indexOf(to, start); toAt > start)
            return source.sliced(start, toAt - start).toString();
    }
    for (qsizetype i = 0; i < source.size(); ++i) {
        char32_t scalar = source[i].unicode();
        qsizetype length = 1;
        // A valid surrogate pair is combined into one scalar. A lone high surrogate is tested as
        // it stands.
        if (QChar::isHighSurrogate(scalar) && i + 1 < source.size() && source[i + 1].isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(source[i], source[i + 1]);
            length = 2;
        }
        // Emoji_Presentation, or Emoji above U+023F. No Emoji_Presentation scalar lies at or below
        // U+023F, so this is "Emoji and above U+023F": it leaves out the keycap bases and © ®.
        if (scalar > 0x23F && Emoji::isEmojiScalar(scalar))
            return source.sliced(i, length).toString();
        // Skips the low half of a pair that was just combined.
        i += length - 1;
    }
    return std::nullopt;
}

} // namespace velto::ReactionSummarizer
