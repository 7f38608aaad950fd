// The message store's rules that need no database: link-preview dedupe, reaction aggregation,
// GUID normalisation, dates, the message filter and the error texts.

#include "TolkaCore/messagefilter.h"
#include "TolkaCore/messagesdate.h"
#include "TolkaCore/messagestore.h"
#include "TolkaCore/reactionaggregator.h"
#include "TolkaCore/tolkaerror.h"
#include "TolkaCore/urlballoondedupe.h"

#include <QTest>
#include <QTimeZone>

using namespace velto;

// Registers the optional string type so that filterFromISO_data can declare a column of it and
// QFETCH can read it back.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Turns a relative second count into a UTC instant after a fixed base, so that the test data can
// speak in small offsets. For example, at(0) and at(100) bound the filter window in filterAllows.
QDateTime at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(1700000000 + seconds, QTimeZone::utc());
}

// One call to URLBalloonDedupe::shouldSkip and the answer expected from it. `second` is an offset
// passed through at(), and `skipped` is the expected return value.
struct PreviewRow {
    qint64 chatID;
    bool isFromMe;
    QString sender;
    QString text;
    qint64 rowID;
    qint64 second;
    bool skipped;
};

// One tapback row fed to the aggregator. In the data, codes 2000–2007 add a reaction and 3000–3007
// take back the matching kind. `emoji` matters only for the custom code, and is left empty for all
// other codes.
struct TapbackRow {
    int code;
    QString sender;
    bool isFromMe;
    std::optional<QString> emoji;
};

} // namespace

// These metatypes let the row lists be table columns; they must follow the struct definitions.
Q_DECLARE_METATYPE(QList<PreviewRow>)
Q_DECLARE_METATYPE(QList<TapbackRow>)

class TestMessageStoreRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row of the table is a sequence fed in order to one deduper. A row counts as a duplicate
    // only when chat, direction, sender and text all match an earlier row inside the time window.
    // A 90 s gap is skipped and a 120 s gap is not, so the window's bound lies between the two.
    void linkPreviewDedupe_data()
    {
        QTest::addColumn<QList<PreviewRow>>("rows");
        const QString a = QStringLiteral("+15550001111");
        const QString link = QStringLiteral("https://example.com/a");
        // The second row matches the first on every key and comes 30 s later, so it is skipped.
        QTest::newRow("30 s apart: one") << QList<PreviewRow>{{1, false, a, link, 10, 0, false}, {1, false, a, link, 11, 30, true}};
        QTest::newRow("90 s apart is still a duplicate")
            << QList<PreviewRow>{{1, false, a, link, 10, 0, false}, {1, false, a, link, 11, 90, true}};
        QTest::newRow("120 s apart: two") << QList<PreviewRow>{{1, false, a, link, 10, 0, false}, {1, false, a, link, 11, 120, false}};
        // The remaining cases change one key at a time, with a 5 s gap; any single difference
        // keeps the second row.
        QTest::newRow("other chat") << QList<PreviewRow>{{1, false, a, link, 10, 0, false}, {2, false, a, link, 11, 5, false}};
        QTest::newRow("other direction") << QList<PreviewRow>{{1, false, a, link, 10, 0, false}, {1, true, a, link, 11, 5, false}};
        QTest::newRow("other sender") << QList<PreviewRow>{{1, false, a, link, 10, 0, false},
                                                           {1, false, QStringLiteral("b@example.com"), link, 11, 5, false}};
        QTest::newRow("other text") << QList<PreviewRow>{{1, false, a, link, 10, 0, false},
                                                         {1, false, a, QStringLiteral("https://example.com/b"), 11, 5, false}};
        // Both rows are identical apart from row id, yet neither is skipped: an empty text is
        // never a dedupe key.
        QTest::newRow("empty text never deduped") << QList<PreviewRow>{{1, false, a, QString(), 10, 0, false},
                                                                       {1, false, a, QString(), 11, 5, false}};
        // Reading the same row id at the same instant again is answered with a skip.
        QTest::newRow("same row read again is skipped")
            << QList<PreviewRow>{{1, false, a, link, 10, 0, false}, {1, false, a, link, 10, 0, true}};
        // The row at 160 s is 160 s after the first row but only 80 s after the second. It is
        // still skipped, so the window counts from the newest matching row, even when that row was
        // itself skipped.
        QTest::newRow("window slides with the newest row")
            << QList<PreviewRow>{{1, false, a, link, 10, 0, false}, {1, false, a, link, 11, 80, true}, {1, false, a, link, 12, 160, true}};
        // A row 700 s later with a different text passes through. After it, the link comes again
        // with a lower row id at 701 s and is not skipped.
        QTest::newRow("entries older than 600 s are forgotten")
            << QList<PreviewRow>{{1, false, a, link, 10, 0, false},
                                 {1, false, a, QStringLiteral("other"), 11, 700, false},
                                 {1, false, a, link, 9, 701, false}};
    }

    // One deduper is used for the whole sequence, so each answer depends on the rows before it.
    void linkPreviewDedupe()
    {
        QFETCH(QList<PreviewRow>, rows);
        URLBalloonDedupe dedupe;
        for (const PreviewRow& row : rows) {
            QCOMPARE(dedupe.shouldSkip(row.chatID, row.isFromMe, row.sender, row.text, row.rowID, at(row.second)),
                     row.skipped);
        }
    }

    // The expected reactions are listed in the aggregator's order. Each entry is built from the
    // sender, the kind's name and the kind's emoji, which is empty for stickers.
    void reactionAggregation_data()
    {
        QTest::addColumn<QList<TapbackRow>>("rows");
        QTest::addColumn<QStringList>("standing"); // "sender:name:emoji" in list order

        const QString a = QStringLiteral("a@example.com");
        const QString b = QStringLiteral("b@example.com");
        const auto none = std::optional<QString>();
        const auto party = std::optional<QString>(QStringLiteral("\U0001F389"));
        const auto fire = std::optional<QString>(QStringLiteral("\U0001F525"));
        // A code-2001 addition with no emoji becomes a "like" carrying that kind's default emoji.
        QTest::newRow("add") << QList<TapbackRow>{{2001, a, false, none}} << QStringList{QStringLiteral("a@example.com:like:\U0001F44D")};
        QTest::newRow("add then remove") << QList<TapbackRow>{{2001, a, false, none}, {3001, a, false, none}} << QStringList{};
        QTest::newRow("removal of another sender's kind does nothing")
            << QList<TapbackRow>{{2001, a, false, none}, {3001, b, false, none}}
            << QStringList{QStringLiteral("a@example.com:like:\U0001F44D")};
        // A removal with nothing to remove leaves the list empty rather than failing.
        QTest::newRow("removal without addition") << QList<TapbackRow>{{3000, a, false, none}} << QStringList{};
        // When a re-adds love after b's laugh, a's entry is replaced where it stands, so it stays
        // ahead of b's.
        QTest::newRow("same kind twice replaces in place")
            << QList<TapbackRow>{{2000, a, false, none}, {2003, b, false, none}, {2000, a, false, none}}
            << QStringList{QStringLiteral("a@example.com:love:\u2764\uFE0F"), QStringLiteral("b@example.com:laugh:\U0001F602")};
        // Removing a's entry first shows that b's entry, now moved up, is still found and removed
        // by 3003.
        QTest::newRow("removal shifts later entries")
            << QList<TapbackRow>{{2000, a, false, none}, {2003, b, false, none}, {3000, a, false, none}, {3003, b, false, none}}
            << QStringList{};
        // An empty sender sent by me and an empty sender from a handle are kept apart. The removal
        // from me drops only the first entry, leaving the handle's like with an empty sender.
        QTest::newRow("from me and from a handle are different reactors")
            << QList<TapbackRow>{{2001, QString(), true, none}, {2001, QString(), false, none}, {3001, QString(), true, none}}
            << QStringList{QStringLiteral(":like:\U0001F44D")};
        // Two customs with different emoji both stand. Removing the party emoji drops only that
        // one, so fire remains.
        QTest::newRow("custom emoji kinds are distinct")
            << QList<TapbackRow>{{2006, a, false, party}, {2006, a, false, fire}, {3006, a, false, party}}
            << QStringList{QStringLiteral("a@example.com:custom:\U0001F525")};
        // a's removal names no emoji, so it drops a's first custom. It leaves a's like and b's
        // custom in place.
        QTest::newRow("custom removal naming no emoji removes the sender's first custom")
            << QList<TapbackRow>{{2001, a, false, none}, {2006, a, false, party}, {2006, b, false, fire}, {3006, a, false, none}}
            << QStringList{QStringLiteral("a@example.com:like:\U0001F44D"), QStringLiteral("b@example.com:custom:\U0001F525")};
        // An addition of the custom kind that carries no emoji adds nothing.
        QTest::newRow("custom add without emoji is ignored") << QList<TapbackRow>{{2006, a, false, none}} << QStringList{};
        // Codes 1000, 2008 and 0 fall outside 2000–2007 and 3000–3007, so all three are dropped.
        QTest::newRow("codes outside the ranges are ignored")
            << QList<TapbackRow>{{1000, a, false, none}, {2008, a, false, none}, {0, a, false, none}} << QStringList{};
        // a's second sticker replaces a's first, and 3007 takes back b's sticker. That leaves only
        // a's sticker, with an empty emoji.
        QTest::newRow("stickers: one per sender, taken back by 3007")
            << QList<TapbackRow>{{2007, a, false, none}, {2007, b, false, none}, {2007, a, false, none}, {3007, b, false, none}}
            << QStringList{QStringLiteral("a@example.com:sticker:")};
    }

    // Every row gets its own row id and date. All standing reactions must point at the message id
    // given to the constructor.
    void reactionAggregation()
    {
        QFETCH(QList<TapbackRow>, rows);
        QFETCH(QStringList, standing);
        ReactionAggregator aggregator(77);
        // The counter is pre-incremented, so the first row gets id 101 and date at(101).
        qint64 rowID = 100;
        for (const TapbackRow& row : rows)
            aggregator.add({++rowID, row.code, row.sender, row.isFromMe, at(rowID), row.emoji});
        QStringList got;
        for (const Reaction& reaction : aggregator.reactions()) {
            got << reaction.sender + QLatin1Char(':') + reaction.reactionType.name() + QLatin1Char(':')
                    + reaction.reactionType.emoji();
            QCOMPARE(reaction.associatedMessageID, qint64(77));
        }
        QCOMPARE(got, standing);
    }

    // Normalisation keeps whatever follows the last slash. A GUID with no slash, or with nothing
    // after its last slash, comes back unchanged.
    void normalizeGUID_data()
    {
        QTest::addColumn<QString>("guid");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("part prefix") << "p:0/ABC-1" << "ABC-1";
        QTest::newRow("second part") << "p:1/ABC-1" << "ABC-1";
        QTest::newRow("balloon part") << "bp:0/ABC-1" << "ABC-1";
        QTest::newRow("balloon prefix without slash stays") << "bp:ABC-1" << "bp:ABC-1";
        QTest::newRow("plain") << "ABC-1" << "ABC-1";
        QTest::newRow("trailing slash stays") << "p:0/" << "p:0/";
        // "a/b/c" has two slashes; only the text after the second one, "c", remains.
        QTest::newRow("last slash wins") << "a/b/c" << "c";
        QTest::newRow("empty") << "" << "";
    }

    void normalizeGUID()
    {
        QFETCH(QString, guid);
        QFETCH(QString, normalized);
        QCOMPARE(MessageStore::normalizeGUID(guid), normalized);
    }

    // Stored dates are nanoseconds counted from 2001-01-01 UTC. A missing value maps to that
    // instant itself, which is 978307200 Unix seconds.
    void dates()
    {
        QCOMPARE(MessagesDate::toDateTime(std::nullopt), QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc()));
        QCOMPARE(MessagesDate::toDateTime(0).toSecsSinceEpoch(), qint64(978307200));
        // A real stored value (macOS 15 fixture row) and a sub-second part.
        const QDateTime real = MessagesDate::toDateTime(760569924490443648LL);
        // 760569924490443648 ns becomes 760569924490 ms after the base. The trailing 443648 ns are
        // dropped, not rounded.
        QCOMPARE(real.toMSecsSinceEpoch(), qint64(978307200000LL + 760569924490LL));
        // -1500000000 ns is 1500 ms before the base, so negative values work too.
        QCOMPARE(MessagesDate::toDateTime(-1500000000LL).toMSecsSinceEpoch(), qint64(978307200000LL - 1500));
        const QDateTime instant = QDateTime(QDate(2024, 5, 1), QTime(12, 0, 0, 250), QTimeZone::utc());
        // Writing back multiplies the millisecond offset by 1000000. The 250 ms part survives, and
        // the round trip below is exact because the instant has no sub-millisecond part.
        QCOMPARE(MessagesDate::fromDateTime(instant), (instant.toMSecsSinceEpoch() - 978307200000LL) * 1000000LL);
        QCOMPARE(MessagesDate::toDateTime(MessagesDate::fromDateTime(instant)), instant);
    }

    // Only full date-times carrying a zone are accepted, and each one is converted to UTC
    // milliseconds.
    void filterFromISO_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<qint64>("msecs"); // -1: invalid
        const auto s = [](const char* t) { return std::optional<QString>(QString::fromLatin1(t)); };
        QTest::newRow("utc") << s("2024-05-01T12:00:00Z") << qint64(1714564800000);
        QTest::newRow("fraction") << s("2024-05-01T12:00:00.250Z") << qint64(1714564800250);
        // A six-digit fraction .123456 is cut to 123 ms, not rounded.
        QTest::newRow("long fraction") << s("2024-05-01T12:00:00.123456Z") << qint64(1714564800123);
        // 14:00 at +02:00 and 07:00 at -05:00 both land on 12:00Z, the same millisecond value as
        // the "utc" row.
        QTest::newRow("offset") << s("2024-05-01T14:00:00+02:00") << qint64(1714564800000);
        QTest::newRow("negative offset") << s("2024-05-01T07:00:00-05:00") << qint64(1714564800000);
        // A date-time without Z or an offset is rejected instead of being read in some local zone.
        QTest::newRow("no zone") << s("2024-05-01T12:00:00") << qint64(-1);
        QTest::newRow("date only") << s("2024-05-01") << qint64(-1);
        QTest::newRow("bad month") << s("2024-13-01T12:00:00Z") << qint64(-1);
        // 2023 is not a leap year, so February 29 is out of range.
        QTest::newRow("bad day") << s("2023-02-29T12:00:00Z") << qint64(-1);
        QTest::newRow("garbage") << s("yesterday") << qint64(-1);
        QTest::newRow("empty") << s("") << qint64(-1);
    }

    // The same text is tried as the start and as the end. Either way, only the named bound gets
    // set.
    void filterFromISO()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(qint64, msecs);
        // The first argument is an empty participant list; the filter built here restricts by date
        // alone.
        const auto asStart = MessageFilter::fromISO({}, text, std::nullopt);
        const auto asEnd = MessageFilter::fromISO({}, std::nullopt, text);
        QCOMPARE(asStart.ok(), msecs >= 0);
        QCOMPARE(asEnd.ok(), msecs >= 0);
        if (msecs >= 0) {
            QCOMPARE(asStart->startDate->toMSecsSinceEpoch(), msecs);
            QVERIFY(!asStart->endDate);
            QCOMPARE(asEnd->endDate->toMSecsSinceEpoch(), msecs);
        } else {
            // The error text for a bad date is the fixed prefix followed by the input exactly as
            // given; only the start-side error is checked.
            QCOMPARE(asStart.error().kind(), TolkaError::Kind::invalidISODate);
            QCOMPARE(asStart.error().description(), QStringLiteral("Invalid ISO8601 date: ") + *text);
        }
    }

    // The window is at(0) to at(100): the start is included and the end is excluded. With no
    // participants any sender passes; otherwise the sender must equal one of them, ignoring case.
    void filterAllows_data()
    {
        QTest::addColumn<QStringList>("participants");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("allowed");
        const QStringList none;
        const QStringList people{QStringLiteral("+15550001111"), QStringLiteral("Friend@Example.com")};
        QTest::newRow("inside window, no participants") << none << qint64(50) << "x" << true;
        QTest::newRow("at start is inside") << none << qint64(0) << "x" << true;
        QTest::newRow("before start") << none << qint64(-1) << "x" << false;
        QTest::newRow("at end is outside") << none << qint64(100) << "x" << false;
        QTest::newRow("participant matches ignoring case") << people << qint64(50) << "friend@example.COM" << true;
        QTest::newRow("phone matches") << people << qint64(50) << "+15550001111" << true;
        QTest::newRow("someone else") << people << qint64(50) << "+15550002222" << false;
        // An empty sender never matches a non-empty participant list.
        QTest::newRow("empty sender") << people << qint64(50) << "" << false;
    }

    void filterAllows()
    {
        QFETCH(QStringList, participants);
        QFETCH(qint64, second);
        QFETCH(QString, sender);
        QFETCH(bool, allowed);
        MessageFilter filter{participants, at(0), at(100)};
        // Only date and sender are set; allows is expected to look at no other field here.
        Message message;
        message.date = at(second);
        message.sender = sender;
        QCOMPARE(filter.allows(message), allowed);
    }

    // Pins the exact user-facing texts. The long permission text is checked by its opening and by
    // one later line only.
    void errorTexts()
    {
        QCOMPARE(TolkaError::invalidService(QStringLiteral("Fax")).description(), QStringLiteral("Invalid service: Fax"));
        QCOMPARE(TolkaError::invalidChatTarget(QStringLiteral("x")).description(), QStringLiteral("Invalid chat target: x"));
        QCOMPARE(TolkaError::appleScriptFailure(QStringLiteral("boom")).description(), QStringLiteral("AppleScript failed: boom"));
        QCOMPARE(TolkaError::chatNotFound(42).description(), QStringLiteral("Chat not found: 42"));
        QCOMPARE(TolkaError::invalidReaction(QStringLiteral("meh")).description(),
                 QStringLiteral("Invalid reaction: meh\n\nValid reactions: love, like, dislike, laugh, emphasis, question\n"
                                "Or use an emoji for custom reactions (e.g., \U0001F389)"));
        // The database error's text is its message followed by its code in parentheses, as the
        // last comparison below shows.
        const db::Error cantOpen{14, QStringLiteral("unable to open database file")};
        const QString denied = TolkaError::permissionDenied(QStringLiteral("/Users/x/Library/Messages/chat.db"), cantOpen).description();
        // On failure, QVERIFY2 prints the whole text produced, so a mismatch deep in it can be
        // found.
        QVERIFY2(denied.startsWith(QStringLiteral("unable to open database file (14)\n\n\u26A0\uFE0F  Permission Error: "
                                                  "Cannot access Messages database\n\nThe Messages database at "
                                                  "/Users/x/Library/Messages/chat.db requires Full Disk Access permission.\n\n"
                                                  "To fix:\n1. Open System Settings \u2192 Privacy & Security \u2192 Full Disk Access\n")),
                 qPrintable(denied));
        QVERIFY(denied.contains(QStringLiteral("\nNote: This is required because macOS protects the Messages database.\n")));
        QCOMPARE(TolkaError::database(cantOpen).description(), QStringLiteral("unable to open database file (14)"));
    }
};

// The tests create no windows, so a core application is enough.
QTEST_GUILESS_MAIN(TestMessageStoreRules)
#include "tst_messagestorerules.moc"
