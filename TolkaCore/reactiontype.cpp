/*
 * Turns associated_message_type codes into tapback kinds and builds SQL range conditions from the
 * same constants. It also reads a kind from user text or a custom emoji from a tapback row's text.
 * Names and emoji come from the kind, and the hash agrees with operator== so ReactionType can key
 * a QHash.
 */
#include "reactiontype.h"

#include "emoji.h"

#include <QHashFunctions>

namespace velto {

std::optional<ReactionType> ReactionType::fromCode(int code, const std::optional<QString>& customEmoji)
{
    // The cast relies on love through question being enum values 0 to 5: 2000 gives love and 2005
    // gives question. An emoji passed with any code but 2006 is ignored.
    if (code >= ReactionCode::firstAdd && code < ReactionCode::custom)
        return ReactionType(Kind(code - ReactionCode::firstAdd));
    if (code == ReactionCode::custom && customEmoji && !customEmoji->isEmpty())
        return custom(*customEmoji);
    if (code == ReactionCode::sticker)
        return sticker();
    return std::nullopt;
}

std::optional<ReactionType> ReactionType::fromRemoval(int code, const std::optional<QString>& customEmoji)
{
    // Codes outside 3000–3007 land outside 2000–2007 after the subtraction and give nothing; 3007
    // gives sticker.
    return fromCode(code - ReactionCode::removalOffset, customEmoji);
}

QString ReactionType::sqlIsMessage(QStringView column)
{
    const QString c = column.toString();
    // The complement of sqlIsReaction: NULL, below 2000, above 3007, or strictly between 2007 and
    // 3000, so 2500 is a message while 2003 and 3003 are not. Each arg() fills the lowest-numbered
    // placeholder left, so %5 takes lastRemoval even though it appears before %3.
    return QStringLiteral("(%1 IS NULL OR %1 < %2 OR %1 > %5 OR (%1 > %3 AND %1 < %4))")
        .arg(c)
        .arg(ReactionCode::firstAdd)
        .arg(ReactionCode::lastAdd)
        .arg(ReactionCode::firstRemoval)
        .arg(ReactionCode::lastRemoval);
}

QString ReactionType::sqlIsReaction(QStringView column)
{
    const QString c = column.toString();
    // A NULL column satisfies neither range, so it is never a reaction, matching the message side.
    return QStringLiteral("((%1 >= %2 AND %1 <= %3) OR (%1 >= %4 AND %1 <= %5))")
        .arg(c)
        .arg(ReactionCode::firstAdd)
        .arg(ReactionCode::lastAdd)
        .arg(ReactionCode::firstRemoval)
        .arg(ReactionCode::lastRemoval);
}

QString ReactionType::sqlAndIsMessage(QStringView column, bool columnExists)
{
    // With no column the empty string leaves the query unchanged.
    return columnExists ? QStringLiteral(" AND ") + sqlIsMessage(column) : QString();
}

std::optional<ReactionType> ReactionType::parse(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;

    // Names match case-insensitively after trimming; the emoji checks below use the trimmed text
    // as is.
    const QString lower = trimmed.toLower();
    auto isOneOf = [&lower](std::initializer_list<QLatin1String> names) {
        for (const QLatin1String& name : names) {
            if (lower == name)
                return true;
        }
        return false;
    };
    if (isOneOf({QLatin1String("love"), QLatin1String("heart")}))
        return love();
    if (isOneOf({QLatin1String("like"), QLatin1String("thumbsup"), QLatin1String("thumbs-up")}))
        return like();
    if (isOneOf({QLatin1String("dislike"), QLatin1String("thumbsdown"), QLatin1String("thumbs-down")}))
        return dislike();
    if (isOneOf({QLatin1String("laugh"), QLatin1String("haha"), QLatin1String("lol")}))
        return laugh();
    if (isOneOf({QLatin1String("emphasis"), QLatin1String("emphasize"), QLatin1String("exclaim"),
                 QLatin1String("exclamation")}))
        return emphasis();
    if (isOneOf({QLatin1String("question"), QLatin1String("questionmark"), QLatin1String("question-mark")}))
        return question();

    // Emoji with a variation selector match with or without it, and a plain "?" also means
    // question.
    if (trimmed == u"\u2764\uFE0F" || trimmed == u"\u2764")
        return love();
    if (trimmed == u"\U0001F44D")
        return like();
    if (trimmed == u"\U0001F44E")
        return dislike();
    if (trimmed == u"\U0001F602")
        return laugh();
    if (trimmed == u"\u203C\uFE0F" || trimmed == u"\u203C")
        return emphasis();
    if (trimmed == u"\u2753" || trimmed == u"?")
        return question();

    // The whole trimmed text, not only its emoji, becomes the custom tapback's emoji.
    if (Emoji::containsEmoji(trimmed))
        return custom(trimmed);
    return std::nullopt;
}

std::optional<QString> ReactionType::extractCustomEmoji(QStringView text)
{
    const QLatin1String reacted("Reacted ");
    const QLatin1String to(" to ");
    const qsizetype reactedAt = text.indexOf(reacted);
    if (reactedAt >= 0) {
        const qsizetype start = reactedAt + reacted.size();
        const qsizetype toAt = text.indexOf(to, start);
        // Something must stand between "Reacted " and the first " to " after it; with " to " right
        // after or absent, the first emoji of the text is used instead.
        if (toAt > start)
            return text.sliced(start, toAt - start).toString();
    }
    QString first = Emoji::firstEmojiCharacter(text);
    if (first.isEmpty())
        return std::nullopt;
    return first;
}

QString ReactionType::name() const
{
    switch (m_kind) {
    case Kind::love:
        return QStringLiteral("love");
    case Kind::like:
        return QStringLiteral("like");
    case Kind::dislike:
        return QStringLiteral("dislike");
    case Kind::laugh:
        return QStringLiteral("laugh");
    case Kind::emphasis:
        return QStringLiteral("emphasis");
    case Kind::question:
        return QStringLiteral("question");
    case Kind::custom:
        return QStringLiteral("custom");
    case Kind::sticker:
        return QStringLiteral("sticker");
    }
    // Not reached for the eight kinds; it keeps every path returning.
    return QString();
}

QString ReactionType::emoji() const
{
    switch (m_kind) {
    case Kind::love:
        return QStringLiteral("\u2764\uFE0F");
    case Kind::like:
        return QStringLiteral("\U0001F44D");
    case Kind::dislike:
        return QStringLiteral("\U0001F44E");
    case Kind::laugh:
        return QStringLiteral("\U0001F602");
    case Kind::emphasis:
        return QStringLiteral("\u203C\uFE0F");
    case Kind::question:
        return QStringLiteral("\u2753");
    case Kind::custom:
        return m_emoji;
    case Kind::sticker:
        return QString();
    }
    return QString();
}

size_t qHash(const ReactionType& type, size_t seed)
{
    // Only a custom type carries an emoji (the others keep the constructor's empty default), so
    // types equal under operator== always hash equal.
    return qHashMulti(seed, int(type.kind()), type.isCustom() ? type.emoji() : QString());
}

} // namespace velto
