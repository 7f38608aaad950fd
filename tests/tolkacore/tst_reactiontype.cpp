// Tapback kinds: codes, names, parsing of user input and the emoji of custom tapbacks.

#include "TolkaCore/emoji.h"
#include "TolkaCore/reactiontype.h"

#include <QTest>

using namespace velto;

// Table-driven Qt tests of ReactionType and the Emoji helpers it relies on. Each test slot has a
// _data twin that declares typed columns and adds rows, and QTest runs the slot once per row while
// QFETCH pulls that row's values by column name and type. The codes slot checks numeric tapback
// codes in both directions, parse checks free-text input, and customEmoji checks how an emoji is
// pulled from a summary text. The emojiProperties slot tests single scalars directly. Registering
// std::optional<QString> as a metatype lets it serve as a column type and be compared with
// QCOMPARE.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestReactionType : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void codes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<std::optional<QString>>("emoji");
        QTest::addColumn<QString>("name");   // empty: no kind
        QTest::addColumn<QString>("display");
        QTest::addColumn<bool>("isAdd");
        QTest::addColumn<bool>("isRemove");

        // An empty optional means no emoji is passed; rows use it wherever the kind is fixed or
        // the emoji is absent.
        const auto none = std::optional<QString>();
        QTest::newRow("love") << 2000 << none << "love" << QStringLiteral("\u2764\uFE0F") << true << false;
        QTest::newRow("like") << 2001 << none << "like" << QStringLiteral("\U0001F44D") << true << false;
        QTest::newRow("dislike") << 2002 << none << "dislike" << QStringLiteral("\U0001F44E") << true << false;
        QTest::newRow("laugh") << 2003 << none << "laugh" << QStringLiteral("\U0001F602") << true << false;
        QTest::newRow("emphasis") << 2004 << none << "emphasis" << QStringLiteral("\u203C\uFE0F") << true << false;
        QTest::newRow("question") << 2005 << none << "question" << QStringLiteral("\u2753") << true << false;
        QTest::newRow("custom with emoji") << 2006 << std::optional<QString>(QStringLiteral("\U0001F389")) << "custom"
                                           << QStringLiteral("\U0001F389") << true << false;
        // Code 2006 yields a kind only with a non-empty emoji, yet it still counts as an add
        // because isReactionAdd looks only at the number.
        QTest::newRow("custom without emoji") << 2006 << none << "" << "" << true << false;
        QTest::newRow("custom with empty emoji") << 2006 << std::optional<QString>(QString()) << "" << "" << true << false;
        // For a fixed kind the emoji argument is ignored: 2001 with "x" still reports the like
        // glyph.
        QTest::newRow("fixed kind ignores emoji") << 2001 << std::optional<QString>(QStringLiteral("x")) << "like"
                                                  << QStringLiteral("\U0001F44D") << true << false;
        // The codes 1999, 2008 and 3008 sit just outside the add and removal ranges, so none of
        // them is an add, a removal or a kind.
        QTest::newRow("below range") << 1999 << none << "" << "" << false << false;
        QTest::newRow("sticker 1000") << 1000 << none << "" << "" << false << false;
        // A sticker put on a message is a tapback; its image is the row's attachment.
        QTest::newRow("sticker") << 2007 << none << "sticker" << "" << true << false;
        QTest::newRow("between add and remove") << 2008 << none << "" << "" << false << false;
        // A removal code is no add, and fromCode gives no kind for it; a kind is recovered from a
        // removal code only through fromRemoval.
        QTest::newRow("removal code is no add") << 3001 << none << "" << "" << false << true;
        QTest::newRow("sticker removal") << 3007 << none << "" << "" << false << true;
        QTest::newRow("above range") << 3008 << none << "" << "" << false << false;
    }

    void codes()
    {
        QFETCH(int, code);
        QFETCH(std::optional<QString>, emoji);
        QFETCH(QString, name);
        QFETCH(QString, display);
        QFETCH(bool, isAdd);
        QFETCH(bool, isRemove);

        // fromCode must return a value exactly when the row names a kind, which the has_value
        // check against a non-empty name enforces.
        const auto type = ReactionType::fromCode(code, emoji);
        QCOMPARE(type.has_value(), !name.isEmpty());
        if (type) {
            QCOMPARE(type->name(), name);
            QCOMPARE(type->emoji(), display);
            QCOMPARE(type->associatedMessageType(), code);
            // Each kind's removal code is its add code plus 1000, so 2003 pairs with 3003, and
            // baseCode undoes that offset.
            QCOMPARE(type->removalAssociatedMessageType(), code + 1000);
            // Only 2006 is custom; the sticker kind at 2007 is not.
            QCOMPARE(type->isCustom(), code == 2006);
            QCOMPARE(ReactionType::baseCode(code + 1000), code);
            // The removal code leads back to the same kind.
            QCOMPARE(ReactionType::fromRemoval(code + 1000, emoji), type);
        }
        QCOMPARE(ReactionType::isReactionAdd(code), isAdd);
        QCOMPARE(ReactionType::isReactionRemove(code), isRemove);
        // isReaction is checked as the union of the two, so a code in neither range, such as 2008,
        // is no reaction at all.
        QCOMPARE(ReactionType::isReaction(code), isAdd || isRemove);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");   // empty: nothing
        QTest::addColumn<QString>("display");

        // Word aliases match regardless of case and surrounding whitespace, as this padded
        // mixed-case row and the HEART row show.
        QTest::newRow("Thumbs-Up padded") << QStringLiteral("  Thumbs-Up \n") << "like" << QStringLiteral("\U0001F44D");
        QTest::newRow("heart") << QStringLiteral("HEART") << "love" << QStringLiteral("\u2764\uFE0F");
        QTest::newRow("thumbsdown") << QStringLiteral("thumbsdown") << "dislike" << QStringLiteral("\U0001F44E");
        QTest::newRow("lol") << QStringLiteral("lol") << "laugh" << QStringLiteral("\U0001F602");
        QTest::newRow("exclamation") << QStringLiteral("Exclamation") << "emphasis" << QStringLiteral("\u203C\uFE0F");
        QTest::newRow("question-mark") << QStringLiteral("question-mark") << "question" << QStringLiteral("\u2753");
        // Glyphs match with or without the variation selector, and the result carries the form
        // shown in the display column.
        QTest::newRow("bare heart") << QStringLiteral("\u2764") << "love" << QStringLiteral("\u2764\uFE0F");
        QTest::newRow("heart with selector") << QStringLiteral("\u2764\uFE0F") << "love" << QStringLiteral("\u2764\uFE0F");
        QTest::newRow("bare double exclamation") << QStringLiteral("\u203C") << "emphasis" << QStringLiteral("\u203C\uFE0F");
        QTest::newRow("ascii question mark") << QStringLiteral("?") << "question" << QStringLiteral("\u2753");
        QTest::newRow("thumbs up emoji") << QStringLiteral("\U0001F44D") << "like" << QStringLiteral("\U0001F44D");
        QTest::newRow("party popper") << QStringLiteral("\U0001F389") << "custom" << QStringLiteral("\U0001F389");
        // Other text containing an emoji becomes a custom kind whose emoji is the trimmed input,
        // so the word before the emoji is kept.
        QTest::newRow("custom keeps whole text") << QStringLiteral(" go \U0001F680 ") << "custom"
                                                 << QStringLiteral("go \U0001F680");
        // A matching glyph followed by a modifier is not folded into the fixed kind; the whole
        // sequence stays custom.
        QTest::newRow("skin tone sequence") << QStringLiteral("\U0001F44D\U0001F3FD") << "custom"
                                            << QStringLiteral("\U0001F44D\U0001F3FD");
        // Text with neither an alias match nor an emoji yields no kind, and the same holds for
        // blank and null strings.
        QTest::newRow("plain letters") << QStringLiteral("hooray") << "" << "";
        QTest::newRow("blank") << QStringLiteral(" \n\t") << "" << "";
        QTest::newRow("empty") << QString() << "" << "";
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(QString, display);
        const auto type = ReactionType::parse(text);
        QCOMPARE(type.has_value(), !name.isEmpty());
        if (type) {
            QCOMPARE(type->name(), name);
            QCOMPARE(type->emoji(), display);
        }
    }

    void customEmoji_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("emoji");

        // What sits between "Reacted" and "to" is taken, and multi-scalar sequences stay whole.
        QTest::newRow("reacted to") << QStringLiteral("Reacted \U0001F389 to \u201CHello\u201D")
                                    << std::optional<QString>(QStringLiteral("\U0001F389"));
        QTest::newRow("reacted keeps a sequence whole")
            << QStringLiteral("Reacted \U0001F468\u200D\U0001F469\u200D\U0001F467 to \u201Ca to b\u201D")
            << std::optional<QString>(QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"));
        // Without that phrase, the first emoji-bearing character in the text is returned.
        QTest::newRow("first emoji without the phrase") << QStringLiteral("Removed \U0001F525 from \u201Cx\u201D")
                                                        << std::optional<QString>(QStringLiteral("\U0001F525"));
        QTest::newRow("flag is one character") << QStringLiteral("nice \U0001F1EB\U0001F1F7!")
                                               << std::optional<QString>(QStringLiteral("\U0001F1EB\U0001F1F7"));
        // When nothing sits between the two words, extraction falls through to the first emoji
        // later in the text.
        QTest::newRow("nothing between") << QStringLiteral("Reacted  to \u201Cx\u201D \u2764\uFE0F")
                                         << std::optional<QString>(QStringLiteral("\u2764\uFE0F"));
        // The words between the phrase parts are returned even though they hold no emoji, so a
        // non-empty phrase match wins over the emoji search.
        QTest::newRow("sticker text has no emoji")
            << QStringLiteral("Reacted with a sticker to \u201CLike I wonder\u201D\uFFFC")
            << std::optional<QString>(QStringLiteral("with a sticker"));
        // With neither the phrase nor any emoji, no value comes back; a null string gives the same
        // result.
        QTest::newRow("no emoji at all") << QStringLiteral("Removed a reaction") << std::optional<QString>();
        QTest::newRow("empty") << QString() << std::optional<QString>();
        // Digits carry the Emoji property, so a digit is the first emoji-bearing character.
        QTest::newRow("digit counts") << QStringLiteral("Removed 1") << std::optional<QString>(QStringLiteral("1"));
    }

    void customEmoji()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, emoji);
        // QCOMPARE works on the optionals directly, so an empty expectation requires an empty
        // result.
        QCOMPARE(ReactionType::extractCustomEmoji(text), emoji);
    }

    void emojiProperties()
    {
        QVERIFY(Emoji::isEmojiScalar(U'\U0001F600'));
        QVERIFY(Emoji::isEmojiScalar(U'\u2764'));   // Emoji, text presentation by default
        // Keycap base characters such as '#' carry the Emoji property, while letters and the
        // object replacement character do not.
        QVERIFY(Emoji::isEmojiScalar(U'#'));
        QVERIFY(!Emoji::isEmojiScalar(U'a'));
        QVERIFY(!Emoji::isEmojiScalar(U'\uFFFC'));
        QVERIFY(Emoji::containsEmoji(QStringLiteral("ab\U0001F600")));
        // The expectation is that containsEmoji finds nothing in an unpaired high surrogate.
        QVERIFY(!Emoji::containsEmoji(QString(QChar(0xD83D)))); // a lone surrogate is no scalar
        // firstEmojiCharacter returns the whole character, here the glyph plus its variation
        // selector, not only the first scalar.
        QCOMPARE(Emoji::firstEmojiCharacter(QStringLiteral("x \u2764\uFE0F y")), QStringLiteral("\u2764\uFE0F"));
    }
};

// Runs the slots without a GUI application object; the moc include supplies the meta-object for
// the class declared in this .cpp.
QTEST_GUILESS_MAIN(TestReactionType)
#include "tst_reactiontype.moc"
