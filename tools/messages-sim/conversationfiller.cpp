/*
 * Fills a chat database with a synthetic Messages history through MessageWriter: handles, then
 * chats that join them, then a planned sequence of message rows spread over a time span. A FillRun
 * carries all the state for one fill. It runs in a fixed order: validate the options, create
 * handles, create chats, plan a kind for each row, plan a chat for each row, then write the rows
 * in date order. Every random choice comes from one SeededRandom seeded with options.seed, so the
 * order of draws determines the output; moving, adding or removing a draw changes everything
 * written after it. Replies and tapbacks point back at recently written rows kept in bounded
 * lists, and a link preview is always written as two rows in a row.
 */
#include "conversationfiller.h"

#include "attributedbody.h"
#include "messagesclock.h"
#include "messagewriter.h"
#include "samplecontent.h"
#include "samplemedia.h"
#include "seededrandom.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace velto::sim {

namespace {

const QString iMessageService = QStringLiteral("iMessage");
const QString smsService = QStringLiteral("SMS");
const QString urlBalloonProvider = QStringLiteral("com.apple.messages.URLBalloonProvider");
// Message dates here are counts of nanoseconds. Delays chosen in seconds are multiplied by this
// before they are added to a date.
constexpr qint64 nanosPerSecond = 1000000000;

// The kind of row planned for each position. Unassigned marks a slot that planKinds has not filled
// yet. TextHuge is placed only as a forced kind, and LinkPreviewBalloon is set only by assign, in
// the slot right after a LinkPreview.
enum class Kind : quint8 {
    Unassigned,
    Text,
    TextEmoji,
    TextNonBmp,
    TextOtherScript,
    TextMultiline,
    TextLong,
    TextHuge,
    TextEmpty,
    FailedText,
    Reply,
    Image,
    Sticker,
    AudioUserInfo,
    AudioBodyOnly,
    TapbackAdd,
    TapbackCustom,
    TapbackRemoval,
    LinkPreview,
    LinkPreviewBalloon,
};

// Rows whose chat follows from the message they point at.
bool dependsOnTarget(Kind kind)
{
    // planChats does not count these rows toward a chat's own messages and never moves them to
    // another chat, because the chat they are written to comes from their target, not from the
    // plan.
    return kind == Kind::Reply || kind == Kind::TapbackAdd || kind == Kind::TapbackCustom
           || kind == Kind::TapbackRemoval || kind == Kind::LinkPreviewBalloon;
}

// One created handle. rowId is what the writer returned, and service is either iMessage or SMS, as
// decided in createHandles.
struct Handle {
    qint64 rowId;
    QString id;
    QString service;
};

// rowId is the database row; members holds handle indexes, exactly one of them for a one-to-one
// chat. roomName is empty for one-to-one chats and for SMS groups.
struct Chat {
    qint64 rowId = 0;
    QString service;
    bool group = false;
    QString roomName;
    QList<int> members; // indexes into the handle list
};

// A message that later rows may react or reply to.
struct Target {
    QString guid;
    // An index into m_chats, not a database row id.
    int chat;
    // A quoted form of the text, or a phrase such as "an image", that is put into tapback texts.
    QString summary;
    qint64 length; // UTF-16 units of its text
};

// A reaction that was written and can still be removed. A later removal reuses its target, type,
// emoji and sender, so the same person withdraws the same reaction.
struct AddedTapback {
    Target target;
    qint64 type;
    QString emoji;
    int sender; // handle index, -1 for the owner
};

// A FillRun is used for a single run. Its fields are filled stage by stage, and each stage reads
// what the earlier ones left.
class FillRun {
public:
    // The generator is seeded here, before any draw. The first values drawn from it are the two
    // account GUIDs in run().
    FillRun(MessageWriter& writer, const QString& home, const FillOptions& options)
        : m_writer(writer)
        , m_home(home)
        , m_options(options)
        , m_random(options.seed)
    {
    }

    // On the first failure, the stage's error is returned and the later stages are skipped;
    // nothing here removes the rows that were already written. The order matters: chats need
    // handles to exist, and planChats reads the kinds chosen by planKinds.
    Result<FillSummary, SimulatorError> run()
    {
        QElapsedTimer timer;
        timer.start();
        if (auto valid = validate(); !valid)
            return fail(valid.error());
        // Index 0 is used for iMessage and index 1 for SMS, as accountGuid chooses.
        m_accountGuids = {m_random.uuid(), m_random.uuid()};
        if (auto done = createHandles(); !done)
            return fail(done.error());
        if (auto done = createChats(); !done)
            return fail(done.error());
        planKinds();
        planChats();
        if (auto done = writeMessages(); !done)
            return fail(done.error());
        // The time covers validation and all the writing, including attachment files.
        m_summary.elapsedMs = timer.elapsed();
        return m_summary;
    }

private:
    // Checks only the counts and the span; writer failures surface later. For example, messages=10
    // with chats=0 is rejected, and chats=5 with handles=1 is too, while chats=0 with messages=0
    // is accepted.
    Result<void, SimulatorError> validate() const
    {
        const auto invalid = [](const QString& text) {
            return fail(SimulatorError{SimulatorError::Kind::InvalidArgument, text});
        };
        if (m_options.messages < 0 || m_options.chats < 0 || m_options.handles < 0)
            return invalid(QStringLiteral("counts must not be negative"));
        if (m_options.messages > 0 && (m_options.chats == 0 || m_options.handles == 0))
            return invalid(QStringLiteral("messages need at least one chat and one handle"));
        // A one-to-one chat uses up a handle of its own, so any chats beyond the handle count must
        // be groups, and a group needs at least two members.
        if (m_options.chats > m_options.handles && m_options.handles < 2)
            return invalid(QStringLiteral("more chats than handles needs group chats, hence at least two handles"));
        if (m_options.spanDays <= 0)
            return invalid(QStringLiteral("the time span must be at least one day"));
        return {};
    }

    Result<void, SimulatorError> createHandles()
    {
        QSet<QString> seen;
        int phones = 0;
        int emails = 0;
        for (int i = 0; i < m_options.handles; ++i) {
            // About 650 in 1000 handles are phone numbers; the rest are email addresses.
            const bool phone = m_random.perMille(650);
            QString id;
            do {
                // The counter goes up on every attempt, including rejected duplicates, so the next
                // call to SampleContent gets a different index.
                id = phone ? SampleContent::phoneNumber(m_random, phones++)
                           : SampleContent::emailAddress(m_random, emails++);
            } while (seen.contains(id));
            seen.insert(id);
            // Only phone handles can be SMS, about a quarter of them; every email handle is
            // iMessage.
            const QString service = phone && m_random.perMille(250) ? smsService : iMessageService;
            auto rowId = m_writer.insertHandle(id, service);
            if (!rowId)
                return fail(rowId.error());
            m_handles.append({*rowId, id, service});
        }
        m_summary.handles = m_handles.size();
        return {};
    }

    // Returns handle indexes, not row ids, in ascending order; the result is empty when no handle
    // uses the service.
    QList<int> handlesOf(const QString& service) const
    {
        QList<int> result;
        for (int i = 0; i < m_handles.size(); ++i) {
            if (m_handles.at(i).service == service)
                result.append(i);
        }
        return result;
    }

    // Roughly 30% of the chats become groups, with at least one when there are two chats and two
    // handles. One-to-one chats are capped at the handle count, and the overflow becomes groups.
    // Example: chats=10 and handles=4 give groups=3 and oneToOne=7, which is capped to 4 with
    // groups raised to 6.
    Result<void, SimulatorError> createChats()
    {
        const int handleCount = int(m_handles.size());
        int groups = handleCount >= 2 && m_options.chats >= 2 ? std::max(1, m_options.chats * 3 / 10) : 0;
        int oneToOne = m_options.chats - groups;
        if (oneToOne > handleCount) {
            oneToOne = handleCount;
            groups = m_options.chats - oneToOne;
        }

        QList<int> order;
        for (int i = 0; i < handleCount; ++i)
            order.append(i);
        // Each one-to-one chat takes the next handle in this shuffled order, so no handle gets two
        // one-to-one chats.
        shuffle(order);

        // Interleave the two styles so that neither clusters at one end of the weights.
        QList<bool> styles;
        for (int i = 0; i < oneToOne; ++i)
            styles.append(false);
        for (int i = 0; i < groups; ++i)
            styles.append(true);
        // Creation follows the shuffled styles, so chat indexes mix the two kinds instead of
        // listing all one-to-one chats first.
        shuffle(styles);

        int nextOneToOne = 0;
        for (const bool group : std::as_const(styles)) {
            // nextOneToOne cannot run past the handle list, because oneToOne was capped at
            // handleCount above.
            Result<void, SimulatorError> done = group ? createGroup() : createOneToOne(order.at(nextOneToOne++));
            if (!done)
                return done;
        }
        m_summary.chats = m_chats.size();
        return {};
    }

    // SMS rows use the second account GUID; every other service uses the first.
    QString accountGuid(const QString& service) const
    {
        return service == smsService ? m_accountGuids.at(1) : m_accountGuids.at(0);
    }

    // The login is "P:" followed by the owner's phone for SMS, and "E:" followed by the owner's
    // email otherwise.
    QString accountLogin(const QString& service) const
    {
        return service == smsService ? QStringLiteral("P:") + SampleContent::ownerPhone()
                                     : QStringLiteral("E:") + SampleContent::ownerEmail();
    }

    // The chat GUID is the service, ";-;" and the handle id, for example "iMessage;-;" followed by
    // the address. Style 45 is used for one-to-one chats and 43 for groups.
    Result<void, SimulatorError> createOneToOne(int handleIndex)
    {
        const Handle& handle = m_handles.at(handleIndex);
        ChatRecord record;
        record.guid = handle.service + QStringLiteral(";-;") + handle.id;
        record.style = 45;
        record.chatIdentifier = handle.id;
        record.serviceName = handle.service;
        record.accountId = accountGuid(handle.service);
        record.accountLogin = accountLogin(handle.service);
        record.lastAddressedHandle = SampleContent::ownerPhone();
        auto rowId = m_writer.insertChat(record);
        if (!rowId)
            return fail(rowId.error());
        if (auto joined = m_writer.joinChatHandle(*rowId, handle.rowId); !joined)
            return joined;
        m_chats.append({*rowId, handle.service, false, QString(), {handleIndex}});
        ++m_summary.oneToOneChats;
        return {};
    }

    Result<void, SimulatorError> createGroup()
    {
        // About 1 group in 10 first tries SMS. If the chosen service has fewer than two handles,
        // the other service is tried, and as a last resort every handle is pooled under iMessage.
        QString service = m_random.perMille(100) ? smsService : iMessageService;
        QList<int> pool = handlesOf(service);
        if (pool.size() < 2) {
            service = service == smsService ? iMessageService : smsService;
            pool = handlesOf(service);
        }
        if (pool.size() < 2) {
            service = iMessageService;
            pool.clear();
            for (int i = 0; i < m_handles.size(); ++i)
                pool.append(i);
        }
        shuffle(pool);
        // The pool holds at least two handles at this point, because groups are created only when
        // there are two or more handles. The group is capped at eight members.
        const int size = int(m_random.between(2, std::min<qint64>(8, pool.size())));
        const QList<int> members = pool.mid(0, size);

        QString digits;
        // The identifier is "chat" followed by 18 random decimal digits; it is used in the GUID,
        // and for iMessage groups also as the room name.
        for (int i = 0; i < 18; ++i)
            digits += QChar(u'0' + int(m_random.below(10)));
        const QString identifier = QStringLiteral("chat") + digits;

        ChatRecord record;
        record.guid = service + QStringLiteral(";+;") + identifier;
        record.style = 43;
        record.chatIdentifier = identifier;
        record.serviceName = service;
        // Only iMessage groups get a room name. It is copied into cache_roomnames of every message
        // in the chat through baseRecord.
        record.roomName = service == iMessageService ? identifier : QString();
        // About three groups in four get a display name.
        record.displayName = m_random.perMille(750) ? SampleContent::groupName(m_random) : QString();
        record.groupId = m_random.uuid();
        record.accountId = accountGuid(service);
        record.accountLogin = accountLogin(service);
        record.lastAddressedHandle = SampleContent::ownerPhone();
        auto rowId = m_writer.insertChat(record);
        if (!rowId)
            return fail(rowId.error());
        for (const int member : members) {
            if (auto joined = m_writer.joinChatHandle(*rowId, m_handles.at(member).rowId); !joined)
                return joined;
        }
        m_chats.append({*rowId, service, true, record.roomName, members});
        ++m_summary.groupChats;
        return {};
    }

    // A Fisher–Yates shuffle run from the end: each position i swaps with an index drawn below i +
    // 1. A list of zero or one item is left as it is.
    template <typename T>
    void shuffle(QList<T>& items)
    {
        for (qsizetype i = items.size() - 1; i > 0; --i)
            std::swap(items[i], items[qsizetype(m_random.below(std::uint64_t(i + 1)))]);
    }

    // Kinds the database layout can hold, with their weights in parts per thousand.
    QList<std::pair<Kind, int>> weightedKinds() const
    {
        // The weights are relative: a kind's share is its weight over their sum. With none of the
        // optional columns, plain text gets 640 of 779.
        QList<std::pair<Kind, int>> kinds{
            {Kind::Text, 640},         {Kind::TextEmoji, 40}, {Kind::TextNonBmp, 8}, {Kind::TextOtherScript, 15},
            {Kind::TextMultiline, 12}, {Kind::TextLong, 20},  {Kind::TextEmpty, 1},  {Kind::FailedText, 4},
            {Kind::Image, 35},         {Kind::Sticker, 4},
        };
        // Each optional kind is offered only when the writer's layout has the column it needs, so
        // a legacy database is never asked to hold a reply, an audio flag, a reaction or a balloon
        // id.
        if (m_writer.hasThreadOriginator())
            kinds.append({Kind::Reply, 35});
        if (m_writer.hasAudioFlag()) {
            kinds.append({Kind::AudioUserInfo, 6});
            kinds.append({Kind::AudioBodyOnly, 4});
        }
        if (m_writer.hasReactions()) {
            kinds.append({Kind::TapbackAdd, 80});
            kinds.append({Kind::TapbackCustom, 10});
            kinds.append({Kind::TapbackRemoval, 12});
        }
        if (m_writer.hasBalloonBundleId())
            kinds.append({Kind::LinkPreview, 20});
        return kinds;
    }

    // Fills every slot of m_kinds. The first pass places forced kinds; the second draws the rest
    // by weight, skipping slots that are already set.
    void planKinds()
    {
        const int n = m_options.messages;
        m_kinds.assign(std::size_t(n), Kind::Unassigned);
        const QList<std::pair<Kind, int>> kinds = weightedKinds();

        // Every kind appears at least once in a fill of a reasonable size: one of each at
        // evenly spaced places, the rest drawn by weight. A huge text appears only here.
        QList<Kind> forced{Kind::TextHuge};
        for (const auto& [kind, weight] : kinds)
            forced.append(kind);
        // Forced kinds are placed only when every one of them has at least four slots of spacing.
        // With the ten base kinds plus TextHuge, that takes 48 rows, with kinds placed at rows 4,
        // 8, ... 44. The spacing also leaves the slot after a forced LinkPreview free for its
        // balloon.
        if (n >= 4 * (forced.size() + 1)) {
            for (qsizetype k = 0; k < forced.size(); ++k) {
                const auto at = std::size_t((k + 1) * n / (forced.size() + 1));
                assign(at, forced.at(k));
            }
        }

        int total = 0;
        for (const auto& [kind, weight] : kinds)
            total += weight;
        for (std::size_t i = 0; i < m_kinds.size(); ++i) {
            // This also skips slots that assign has already set to LinkPreviewBalloon for the row
            // before.
            if (m_kinds[i] != Kind::Unassigned)
                continue;
            // The draw walks down the list, subtracting weights. For example, with the base
            // weights, 700 passes Text (left 60), then TextEmoji (20), then TextNonBmp (12), and
            // lands on TextOtherScript.
            int draw = int(m_random.below(std::uint64_t(total)));
            Kind chosen = Kind::Text;
            for (const auto& [kind, weight] : kinds) {
                if (draw < weight) {
                    chosen = kind;
                    break;
                }
                draw -= weight;
            }
            assign(i, chosen);
        }
    }

    // A link preview is a pair of rows; where the second does not fit, the first is plain text.
    void assign(std::size_t at, Kind kind)
    {
        // A LinkPreview in the last slot, or before a slot that is already planned, is turned into
        // plain text, so a balloon always directly follows its preview.
        if (kind == Kind::LinkPreview) {
            if (at + 1 >= m_kinds.size() || m_kinds[at + 1] != Kind::Unassigned) {
                m_kinds[at] = Kind::Text;
                return;
            }
            m_kinds[at + 1] = Kind::LinkPreviewBalloon;
        }
        m_kinds[at] = kind;
    }

    // Picks a chat for every row, with weights favouring a few busy chats, then moves rows so that
    // as many chats as possible get at least one row of their own.
    void planChats()
    {
        const std::size_t n = m_kinds.size();
        m_chatPlan.assign(n, 0);
        if (m_chats.isEmpty())
            return;
        // Some conversations are much busier than others: weight 1/(rank + 3) over a shuffled order.
        QList<int> ranked;
        for (int i = 0; i < m_chats.size(); ++i)
            ranked.append(i);
        shuffle(ranked);
        std::vector<std::uint64_t> cumulative;
        std::uint64_t total = 0;
        for (qsizetype rank = 0; rank < ranked.size(); ++rank) {
            // Weights fall off with rank: 333333, 250000 and 200000 for the first three, giving
            // cumulative values 333333, 583333 and 783333.
            total += 1000000 / std::uint64_t(rank + 3);
            cumulative.push_back(total);
        }
        std::vector<int> perChat(std::size_t(m_chats.size()), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t draw = m_random.below(total);
            // upper_bound finds the first cumulative value above the draw. A draw of 400000 lands
            // in slot 1, which is the chat ranked second.
            const auto slot = std::upper_bound(cumulative.begin(), cumulative.end(), draw) - cumulative.begin();
            m_chatPlan[i] = ranked.at(qsizetype(slot));
            if (!dependsOnTarget(m_kinds[i]))
                ++perChat[std::size_t(m_chatPlan[i])];
        }
        // Every chat gets a message of its own where there are rows enough: take rows from
        // chats that have more than one.
        std::size_t donor = 0;
        for (int chat = 0; chat < m_chats.size(); ++chat) {
            if (perChat[std::size_t(chat)] > 0)
                continue;
            // A donor row must not depend on a target and must not be a LinkPreview, and its chat
            // must have at least two rows of its own, so taking the row never leaves that chat
            // empty.
            while (donor < n
                   && (dependsOnTarget(m_kinds[donor]) || m_kinds[donor] == Kind::LinkPreview
                       || perChat[std::size_t(m_chatPlan[donor])] < 2))
                ++donor;
            // donor only moves forward, and a donated row is never reconsidered. Once the rows run
            // out, the remaining empty chats stay without messages.
            if (donor == n)
                break;
            --perChat[std::size_t(m_chatPlan[donor])];
            m_chatPlan[donor] = chat;
            ++perChat[std::size_t(chat)];
            ++donor;
        }
    }

    // The conversation's own address: who the owner's side of the chat is.
    QString destinationCallerId(const Chat& chat) const
    {
        // SMS chats are answered from the owner's phone number; all other chats from the owner's
        // email.
        return chat.service == smsService ? SampleContent::ownerPhone() : SampleContent::ownerEmail();
    }

    // Fills in the fields every row shares. An outgoing row in a group has handle 0, while in a
    // one-to-one chat it carries the single member's handle. For outgoing rows the sender argument
    // is ignored, and callers pass -1.
    MessageRecord baseRecord(int chatIndex, qint64 date, bool fromMe, int sender)
    {
        const Chat& chat = m_chats.at(chatIndex);
        MessageRecord record;
        record.guid = m_random.uuid();
        record.service = chat.service;
        record.account = accountLogin(chat.service);
        record.accountGuid = accountGuid(chat.service);
        record.destinationCallerId = destinationCallerId(chat);
        record.cacheRoomnames = chat.roomName;
        record.date = date;
        record.isFromMe = fromMe;
        if (fromMe) {
            record.handleId = chat.group ? 0 : m_handles.at(chat.members.first()).rowId;
            record.isSent = true;
            record.isDelivered = true;
            // Only iMessage rows get a delivery time, 1 to 10 seconds after sending. About 40% of
            // them, in one-to-one chats only, also get a read time up to two hours after that.
            if (chat.service == iMessageService) {
                record.dateDelivered = date + m_random.between(1, 10) * nanosPerSecond;
                if (!chat.group && m_random.perMille(400))
                    record.dateRead = record.dateDelivered + m_random.between(5, 7200) * nanosPerSecond;
            }
        } else {
            record.handleId = m_handles.at(sender).rowId;
            record.isDelivered = true;
            // About 95% of incoming rows are read, between 5 seconds and 6 hours after they
            // arrive.
            if (m_random.perMille(950)) {
                record.isRead = true;
                record.dateRead = date + m_random.between(5, qint64(6) * 3600) * nanosPerSecond;
            }
        }
        return record;
    }

    // Any member is equally likely; the chat's members list is never empty.
    int randomSender(const Chat& chat)
    {
        return chat.members.at(qsizetype(m_random.below(std::uint64_t(chat.members.size()))));
    }

    AttributedBody::Root rootFor(bool fromMe)
    {
        // Bodies from other devices come with either root class.
        return !fromMe && m_random.perMille(200) ? AttributedBody::Root::Immutable : AttributedBody::Root::Mutable;
    }

    // The text column is always set. An attributed body is built only when the writer's layout has
    // the column, and the root class is drawn only then, so the sequence of random draws depends
    // on the layout.
    void setText(MessageRecord& record, const QString& text)
    {
        record.text = text;
        if (m_writer.hasAttributedBody())
            record.body = AttributedBody::plainText(text, rootFor(record.isFromMe)).encode();
    }

    // Only the 32 most recent targets are kept; the oldest is dropped first.
    void remember(const MessageRecord& record, int chat, const QString& summary, qint64 length)
    {
        m_recent.push_back({record.guid, chat, summary, length});
        if (m_recent.size() > 32)
            m_recent.erase(m_recent.begin());
    }

    // Picks one of the last 12 targets, or fewer if fewer exist, and returns nullptr when there
    // are none. The pointer points into m_recent, and the next remember can move or drop that
    // entry, so callers copy the target before they remember anything.
    const Target* recentTarget()
    {
        if (m_recent.empty())
            return nullptr;
        const std::size_t window = std::min<std::size_t>(m_recent.size(), 12);
        return &m_recent[m_recent.size() - 1 - std::size_t(m_random.below(window))];
    }

    // Texts longer than 120 UTF-16 units are cut to 120 and given an ellipsis before quoting.
    static QString summaryOf(const QString& text)
    {
        return SampleContent::quoted(text.size() > 120 ? text.left(120) + QStringLiteral("…") : text);
    }

    // FailedText, Text and any other kind not listed here get ordinary text. LinkPreview never
    // reaches this function, because writeText asks for a URL text instead.
    QString textFor(Kind kind)
    {
        switch (kind) {
        case Kind::TextEmoji:
            return SampleContent::emojiText(m_random);
        case Kind::TextNonBmp:
            return SampleContent::nonBmpText(m_random);
        case Kind::TextOtherScript:
            return SampleContent::otherScriptText(m_random);
        case Kind::TextMultiline:
            return SampleContent::multilineText(m_random);
        case Kind::TextLong:
            // The length passed to longText is drawn from 128 to 3000; TextHuge asks for 65536
            // plus up to 4095 more.
            return SampleContent::longText(m_random, int(m_random.between(128, 3000)));
        case Kind::TextHuge:
            return SampleContent::longText(m_random, 65536 + int(m_random.below(4096)));
        case Kind::TextEmpty:
            return QString();
        default:
            return SampleContent::ordinaryText(m_random);
        }
    }

    // Long and huge counts depend on the UTF-8 size of the text, not on its kind. A text of 70000
    // bytes counts as both long and huge, and an emoji text of 200 bytes counts as both an emoji
    // text and a long text.
    void countText(Kind kind, const QString& text)
    {
        ++m_summary.texts;
        const qsizetype bytes = text.toUtf8().size();
        if (kind == Kind::TextEmoji)
            ++m_summary.emojiTexts;
        else if (kind == Kind::TextNonBmp)
            ++m_summary.nonBmpTexts;
        else if (kind == Kind::TextOtherScript)
            ++m_summary.otherScriptTexts;
        else if (kind == Kind::TextEmpty)
            ++m_summary.emptyTexts;
        if (bytes >= 128)
            ++m_summary.longTexts;
        if (bytes >= 65536)
            ++m_summary.hugeTexts;
    }

    // The counters are raised only after the writer accepts the row; on failure, the writer's
    // error is passed back unchanged.
    Result<qint64, SimulatorError> insert(const MessageRecord& record, int chat)
    {
        auto rowId = m_writer.insertMessage(record, m_chats.at(chat).rowId);
        if (!rowId)
            return rowId;
        ++m_summary.messages;
        ++(record.isFromMe ? m_summary.outgoing : m_summary.incoming);
        if (record.service == smsService)
            ++m_summary.smsMessages;
        return rowId;
    }

    // Spreads the rows evenly over the span that ends at untilUnixMs. Each row gets its own slot
    // plus up to half a slot of jitter. With spanDays=1 and 4 rows, the slot is 6 hours, so row 2
    // falls between 12 and 15 hours after the start.
    Result<void, SimulatorError> writeMessages()
    {
        const qint64 untilNs = MessagesClock::fromUnixMs(m_options.untilUnixMs);
        const qint64 spanNs = qint64(m_options.spanDays) * 86400 * nanosPerSecond;
        const qint64 start = untilNs - spanNs;
        const qint64 n = qint64(m_kinds.size());
        // The slot never drops below one nanosecond, so rows stay strictly ordered even when there
        // are more rows than nanoseconds in the span.
        const qint64 slot = n > 0 ? std::max<qint64>(1, spanNs / n) : 1;
        qint64 previousDate = 0;
        MessageRecord previous;
        int previousChat = 0;

        for (qint64 i = 0; i < n; ++i) {
            Kind kind = m_kinds[std::size_t(i)];
            int chat = m_chatPlan[std::size_t(i)];
            qint64 date = start + i * slot + qint64(m_random.below(std::uint64_t(std::max<qint64>(1, slot / 2))));
            // Each row is dated strictly after the previous one. previousDate is the date the last
            // writer actually used, which for a balloon is later than the date planned for its
            // slot.
            date = std::max(date, previousDate + 1);

            Result<void, SimulatorError> done;
            switch (kind) {
            case Kind::LinkPreviewBalloon:
                // The balloon ignores the date and chat planned for its slot and follows the
                // preview row before it. The jitter for this slot is still drawn, so the draws
                // stay in step.
                done = writeBalloon(previous, previousChat, previousDate);
                break;
            case Kind::Reply:
            case Kind::TapbackAdd:
            case Kind::TapbackCustom:
            case Kind::TapbackRemoval:
                done = writeDependent(kind, chat, date);
                break;
            case Kind::Image:
            case Kind::Sticker:
            case Kind::AudioUserInfo:
            case Kind::AudioBodyOnly:
                done = writeAttachmentMessage(kind, chat, date);
                break;
            default:
                // Only a LinkPreview passes a place to keep its record, and assign guarantees that
                // the next row is its balloon, which reads that record.
                done = writeText(kind, chat, date, kind == Kind::LinkPreview ? &previous : nullptr);
                break;
            }
            if (!done)
                return done;
            previousDate = m_lastDate;
            previousChat = m_lastChat;
        }
        return {};
    }

    // About 45% of ordinary rows are sent by the owner.
    bool outgoing() { return m_random.perMille(450); }

    // Writes one text row. A FailedText is always from the owner and carries error 4 with no sent,
    // delivered or read state. A LinkPreview copies its stored record into keep for the balloon
    // that follows.
    Result<void, SimulatorError> writeText(Kind kind, int chat, qint64 date, MessageRecord* keep)
    {
        const bool failed = kind == Kind::FailedText;
        const bool fromMe = failed || outgoing();
        const Chat& c = m_chats.at(chat);
        MessageRecord record = baseRecord(chat, date, fromMe, fromMe ? -1 : randomSender(c));
        const QString text = kind == Kind::LinkPreview ? SampleContent::urlText(m_random) : textFor(kind);
        setText(record, text);
        // Messages writes a link as a preview row and, moments later, a second preview row with
        // the same text; both carry the link-preview balloon id.
        if (kind == Kind::LinkPreview && m_writer.hasBalloonBundleId())
            record.balloonBundleId = urlBalloonProvider;
        // baseRecord has already set the delivery fields for an outgoing row; they are cleared
        // here, after the fact.
        if (failed) {
            record.error = 4;
            record.isSent = false;
            record.isDelivered = false;
            record.dateDelivered = 0;
            record.dateRead = 0;
            ++m_summary.failedOutgoing;
        }
        if (auto rowId = insert(record, chat); !rowId)
            return fail(rowId.error());
        if (kind == Kind::LinkPreview) {
            ++m_summary.linkPreviewTexts;
            *keep = record;
        } else {
            countText(kind, text);
        }
        // Empty texts are never remembered, so no reply or tapback targets a row of length zero.
        if (!text.isEmpty())
            remember(record, chat, summaryOf(text), text.size());
        m_lastDate = date;
        m_lastChat = chat;
        return {};
    }

    // The second preview row of a link: same text, chat and sender, a moment later.
    Result<void, SimulatorError> writeBalloon(const MessageRecord& text, int chat, qint64 textDate)
    {
        MessageRecord record = text;
        record.guid = m_random.uuid();
        record.date = textDate + m_random.between(1, 3) * nanosPerSecond;
        record.balloonBundleId = urlBalloonProvider;
        if (record.dateDelivered)
            record.dateDelivered = record.date + nanosPerSecond;
        if (record.dateRead)
            record.dateRead = std::max(record.dateRead, record.date);
        if (auto rowId = insert(record, chat); !rowId)
            return fail(rowId.error());
        ++m_summary.linkPreviewBalloons;
        m_lastDate = record.date;
        m_lastChat = chat;
        return {};
    }

    int senderFor(const Chat& chat, bool fromMe) { return fromMe ? -1 : randomSender(chat); }

    // Writes a reply or a tapback in the chat of its target, not in the planned chat. A removal
    // with no earlier reaction becomes an add. An add or a reply with no target yet becomes plain
    // text in the planned chat.
    Result<void, SimulatorError> writeDependent(Kind kind, int plannedChat, qint64 date)
    {
        if (kind == Kind::TapbackRemoval && m_added.empty())
            kind = Kind::TapbackAdd;
        const Target* target = kind == Kind::TapbackRemoval ? nullptr : recentTarget();
        if (kind != Kind::TapbackRemoval && !target)
            return writeText(Kind::Text, plannedChat, date, nullptr);

        if (kind == Kind::Reply) {
            const Target replied = *target;
            const Chat& chat = m_chats.at(replied.chat);
            const bool fromMe = outgoing();
            MessageRecord record = baseRecord(replied.chat, date, fromMe, senderFor(chat, fromMe));
            const QString text = SampleContent::ordinaryText(m_random);
            setText(record, text);
            record.threadOriginatorGuid = replied.guid;
            // The thread part covers the whole of the target text; a target of 17 units gives
            // "0:0:17".
            record.threadOriginatorPart = QStringLiteral("0:0:") + QString::number(replied.length);
            if (auto rowId = insert(record, replied.chat); !rowId)
                return fail(rowId.error());
            ++m_summary.replies;
            remember(record, replied.chat, summaryOf(text), text.size());
            m_lastDate = date;
            m_lastChat = replied.chat;
            return {};
        }

        AddedTapback tapback;
        bool removal = false;
        if (kind == Kind::TapbackRemoval) {
            // A removal picks any reaction still listed and takes it out of the list, so each
            // reaction is removed at most once.
            const std::size_t at = std::size_t(m_random.below(m_added.size()));
            tapback = m_added[at];
            m_added.erase(m_added.begin() + qsizetype(at));
            removal = true;
        } else {
            const Chat& chat = m_chats.at(target->chat);
            tapback.target = *target;
            // About 40% of reactions come from the owner. Otherwise a random member of the
            // target's chat reacts, which may be the target's own sender.
            tapback.sender = senderFor(chat, m_random.perMille(400));
            if (kind == Kind::TapbackCustom) {
                // Custom reactions use type 2006 together with an emoji. The other reactions draw
                // a type from 2000 to 2005, with no emoji.
                tapback.type = 2006;
                tapback.emoji = SampleContent::customEmoji(m_random);
            } else {
                tapback.type = 2000 + qint64(m_random.below(6));
            }
        }

        const int chat = tapback.target.chat;
        MessageRecord record = baseRecord(chat, date, tapback.sender < 0, tapback.sender);
        // A removal's type is the added type plus 1000, so a reaction of type 2003 is withdrawn
        // with 3003.
        const qint64 type = removal ? tapback.type + 1000 : tapback.type;
        setText(record, SampleContent::tapbackText(int(type), tapback.emoji, tapback.target.summary));
        // The link names part 0 of the target: "p:0/" followed by the target GUID. The range
        // length covers the whole target text.
        record.associatedGuid = QStringLiteral("p:0/") + tapback.target.guid;
        record.associatedType = type;
        record.associatedRangeLength = tapback.target.length;
        if (m_writer.hasCustomReactionEmoji())
            record.associatedEmoji = tapback.emoji;
        if (auto rowId = insert(record, chat); !rowId)
            return fail(rowId.error());
        if (removal) {
            ++m_summary.tapbackRemovals;
        } else {
            ++m_summary.tapbackAdds;
            if (type == 2006)
                ++m_summary.customTapbacks;
            m_added.push_back(tapback);
            // At most 64 reactions stay removable; older ones drop off and can no longer be
            // withdrawn.
            if (m_added.size() > 64)
                m_added.erase(m_added.begin());
        }
        m_lastDate = date;
        m_lastChat = chat;
        return {};
    }

    // Writes a message with one image, sticker or audio attachment. The file is written first,
    // then the message row, then the attachment row linked to the message's new row id. A failure
    // at any step stops the rows after it.
    Result<void, SimulatorError> writeAttachmentMessage(Kind kind, int chat, qint64 date)
    {
        const Chat& c = m_chats.at(chat);
        const bool fromMe = outgoing();
        MessageRecord record = baseRecord(chat, date, fromMe, senderFor(c, fromMe));
        const bool audio = kind == Kind::AudioUserInfo || kind == Kind::AudioBodyOnly;

        AttachmentRecord attachment;
        // Outgoing attachments get a fresh GUID; incoming ones are named "at_0_" followed by the
        // message GUID.
        attachment.guid = fromMe ? m_random.uuid() : QStringLiteral("at_0_") + record.guid;
        attachment.createdDate = MessagesClock::toSeconds(date);
        attachment.isOutgoing = fromMe;
        QByteArray bytes;
        QString caption;
        QString transcription;
        QString summary;
        if (kind == Kind::Image) {
            // Images are JPEG or PNG about equally often, and about a quarter of them get a
            // caption.
            const bool jpeg = m_random.perMille(500);
            bytes = jpeg ? SampleMedia::jpeg(m_random) : SampleMedia::png(m_random);
            attachment.mimeType = jpeg ? QStringLiteral("image/jpeg") : QStringLiteral("image/png");
            attachment.uti = jpeg ? QStringLiteral("public.jpeg") : QStringLiteral("public.png");
            attachment.transferName = QStringLiteral("IMG_%1.%2")
                                          .arg(m_random.between(1000, 9999))
                                          .arg(jpeg ? QStringLiteral("jpeg") : QStringLiteral("png"));
            if (m_random.perMille(250))
                caption = SampleContent::caption(m_random);
            summary = QStringLiteral("an image");
            ++m_summary.imageMessages;
        } else if (kind == Kind::Sticker) {
            bytes = SampleMedia::png(m_random);
            attachment.mimeType = QStringLiteral("image/png");
            attachment.uti = QStringLiteral("public.png");
            attachment.transferName = m_random.uuid() + QStringLiteral(".png");
            attachment.isSticker = true;
            summary = QStringLiteral("a sticker");
            ++m_summary.stickerMessages;
        } else {
            bytes = SampleMedia::caf(m_random);
            attachment.mimeType = QStringLiteral("audio/x-caf");
            attachment.uti = QStringLiteral("com.apple.coreaudio-format");
            attachment.transferName = QStringLiteral("Audio Message.caf");
            transcription = SampleContent::transcription(m_random);
            record.isAudioMessage = true;
            summary = QStringLiteral("an audio message");
            ++m_summary.audioMessages;
            // The transcription goes into user_info only for AudioUserInfo rows when the layout
            // has that column; in every other case it is counted as held in the body.
            if (kind == Kind::AudioUserInfo && m_writer.hasUserInfo()) {
                attachment.userInfo = MessageWriter::audioUserInfo(transcription);
                ++m_summary.audioTranscriptsInUserInfo;
            } else {
                ++m_summary.audioTranscriptsInBody;
            }
        }
        attachment.totalBytes = bytes.size();

        record.hasAttachments = true;
        // A caption makes a second message part after the placeholder.
        record.partCount = caption.isEmpty() ? 1 : 2;
        record.text = QString(AttributedBody::attachmentPlaceholder) + caption;
        if (m_writer.hasAttributedBody()) {
            // An audio body carries the transcription when the row is AudioBodyOnly, or when the
            // transcription cannot go into user_info; otherwise the body has the placeholder and
            // transfer link only.
            const bool bodyTranscript = kind == Kind::AudioBodyOnly || (audio && !m_writer.hasUserInfo());
            record.body =
                audio
                    ? AttributedBody::audioMessage(attachment.guid, bodyTranscript ? transcription : QString()).encode()
                    : AttributedBody::attachment(attachment.guid, caption).encode();
        }

        const QString relative = attachmentFolder() + QLatin1Char('/') + attachment.transferName;
        // The stored filename starts with "~/" so that it is relative to the home folder, while
        // writeFile places the bytes under m_home.
        attachment.filename = QStringLiteral("~/") + relative;
        if (m_options.writeAttachmentFiles) {
            if (auto written = writeFile(relative, bytes); !written)
                return written;
        }

        auto rowId = insert(record, chat);
        if (!rowId)
            return fail(rowId.error());
        if (auto linked = m_writer.insertAttachment(attachment, *rowId); !linked)
            return fail(linked.error());
        ++m_summary.attachments;
        m_summary.attachmentBytes += bytes.size();
        // The target length counts the placeholder character plus any caption.
        remember(record, chat, summary, record.text.size());
        m_lastDate = date;
        m_lastChat = chat;
        return {};
    }

    // "Library/Messages/Attachments/xx/yy/<folder>", the way Messages spreads its files.
    QString attachmentFolder()
    {
        // The first part is two lowercase hex digits from a draw below 256, and the second is a
        // draw below 16 zero-padded to two decimal digits: 171 and 7 give "ab/07". The last part
        // is a fresh UUID.
        return QStringLiteral("Library/Messages/Attachments/%1/%2/%3")
            .arg(m_random.below(256), 2, 16, QLatin1Char('0'))
            .arg(m_random.below(16), 2, 10, QLatin1Char('0'))
            .arg(m_random.uuid());
    }

    Result<void, SimulatorError> writeFile(const QString& relative, const QByteArray& bytes)
    {
        const QString path = m_home + QLatin1Char('/') + relative;
        // The folder is every path segment except the file name; it is created first, including
        // any missing parents.
        const QString folder = path.section(QLatin1Char('/'), 0, -2);
        QFile file(path);
        // The checks stop at the first failing step, and the error reports the full path with the
        // file's error string.
        if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return fail(SimulatorError{SimulatorError::Kind::File, path + QStringLiteral(": ") + file.errorString()});
        return {};
    }

    MessageWriter& m_writer;
    QString m_home;
    FillOptions m_options;
    SeededRandom m_random;
    FillSummary m_summary;
    QStringList m_accountGuids;
    QList<Handle> m_handles;
    QList<Chat> m_chats;
    // One entry per planned row: m_kinds gives the row's kind and m_chatPlan its chat index, both
    // of length options.messages.
    std::vector<Kind> m_kinds;
    std::vector<int> m_chatPlan;
    std::vector<Target> m_recent;
    std::vector<AddedTapback> m_added;
    // Each writer sets these to the date and chat it actually used, which writeMessages then hands
    // to the next row and to a following balloon.
    qint64 m_lastDate = 0;
    int m_lastChat = 0;
};

} // namespace

// Only the inputs are stored here; nothing is written until run().
ConversationFiller::ConversationFiller(MessageWriter& writer, QString home, FillOptions options)
    : m_writer(writer)
    , m_home(std::move(home))
    , m_options(options)
{
}

Result<FillSummary, SimulatorError> ConversationFiller::run()
{
    // Each call starts a fresh FillRun seeded from the same options.seed, so no state carries over
    // from one call to the next.
    return FillRun(m_writer, m_home, m_options).run();
}

} // namespace velto::sim
