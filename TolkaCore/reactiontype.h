#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace velto {

// associated_message_type codes of tapback rows, the one place they are written down: an added
// tapback is firstAdd + its kind, its removal the same plus removalOffset. Every other code
// (NULL, 0, replies, app messages, sticker placements) is an ordinary message.
namespace ReactionCode {
constexpr int firstAdd = 2000;
constexpr int custom = 2006;
constexpr int sticker = 2007;
constexpr int lastAdd = sticker;
constexpr int removalOffset = 1000;
constexpr int firstRemoval = firstAdd + removalOffset;
constexpr int lastRemoval = lastAdd + removalOffset;
} // namespace ReactionCode

// The kind of a tapback: six fixed kinds, a custom one carrying its emoji, and a sticker put on
// the message (its image is the tapback row's attachment).
class ReactionType {
public:
    enum class Kind { love, like, dislike, laugh, emphasis, question, custom, sticker };

    static ReactionType love() { return ReactionType(Kind::love); }
    static ReactionType like() { return ReactionType(Kind::like); }
    static ReactionType dislike() { return ReactionType(Kind::dislike); }
    static ReactionType laugh() { return ReactionType(Kind::laugh); }
    static ReactionType emphasis() { return ReactionType(Kind::emphasis); }
    static ReactionType question() { return ReactionType(Kind::question); }
    static ReactionType custom(const QString& emoji) { return ReactionType(Kind::custom, emoji); }
    static ReactionType sticker() { return ReactionType(Kind::sticker); }

    // 2000–2005 give the fixed kinds; 2006 gives custom only when an emoji is supplied (a
    // non-empty one); 2007 gives sticker; anything else gives nothing.
    static std::optional<ReactionType> fromCode(int code, const std::optional<QString>& customEmoji = std::nullopt);
    // The kind removed by a removal code.
    static std::optional<ReactionType> fromRemoval(int code, const std::optional<QString>& customEmoji = std::nullopt);
    // Names ("like", "thumbs-up", …), the six emoji and any other text holding an emoji.
    static std::optional<ReactionType> parse(const QString& text);

    static bool isReaction(int code) { return isReactionAdd(code) || isReactionRemove(code); }
    static bool isReactionAdd(int code) { return code >= ReactionCode::firstAdd && code <= ReactionCode::lastAdd; }
    static bool isReactionRemove(int code)
    {
        return code >= ReactionCode::firstRemoval && code <= ReactionCode::lastRemoval;
    }
    // The add code of a tapback code: removals folded onto their adds.
    static int baseCode(int code) { return isReactionRemove(code) ? code - ReactionCode::removalOffset : code; }

    // SQL conditions on an associated_message_type column, in the same terms as isReaction.
    static QString sqlIsMessage(QStringView column);
    static QString sqlIsReaction(QStringView column);
    // The clause a message query appends to leave tapback rows out: " AND " and sqlIsMessage
    // where the table has the column, nothing where it has none (every row is then a message).
    static QString sqlAndIsMessage(QStringView column, bool columnExists);

    // The emoji of a custom tapback from the row's text: what stands between "Reacted " and the
    // next " to ", else the first character holding an emoji; nothing when neither is there.
    static std::optional<QString> extractCustomEmoji(QStringView text);

    Kind kind() const { return m_kind; }
    bool isCustom() const { return m_kind == Kind::custom; }
    int associatedMessageType() const { return ReactionCode::firstAdd + int(m_kind); }
    int removalAssociatedMessageType() const { return associatedMessageType() + ReactionCode::removalOffset; }
    QString name() const;
    // The emoji shown for the kind; empty for a sticker, whose image is an attachment.
    QString emoji() const;

    friend bool operator==(const ReactionType& a, const ReactionType& b)
    {
        return a.m_kind == b.m_kind && a.m_emoji == b.m_emoji;
    }

private:
    explicit ReactionType(Kind kind, QString emoji = QString()) : m_kind(kind), m_emoji(std::move(emoji)) {}

    Kind m_kind;
    QString m_emoji; // custom only
};

size_t qHash(const ReactionType& type, size_t seed = 0);

} // namespace velto
