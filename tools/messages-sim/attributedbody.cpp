/*
 * Builds the typed-stream blobs the simulated Messages database stores as message bodies, and
 * reads their text back out. encode writes a root attributed-string object with its class chain,
 * the plain string inside it, then for each run a dictionary number and a length, writing a run's
 * attribute dictionary only the first time that list of attributes appears. AttributeEncoder lives
 * for one encode call and shares repeated keys and values by writing a reference to the object
 * number it recorded the first time. The factories plainText, attachment and audioMessage fix the
 * runs and root kind for each kind of body; readText finds the string's length and UTF-8 bytes by
 * searching for a fixed byte pattern.
 */
#include "attributedbody.h"

#include "typedstreamwriter.h"

#include <QHash>

namespace velto::sim {

// Attribute names used as dictionary keys by the factories below.
const QString AttributedBody::messagePartKey = QStringLiteral("__kIMMessagePartAttributeName");
const QString AttributedBody::fileTransferGuidKey = QStringLiteral("__kIMFileTransferGUIDAttributeName");
const QString AttributedBody::writingDirectionKey = QStringLiteral("__kIMBaseWritingDirectionAttributeName");
const QString AttributedBody::audioTranscriptionKey = QStringLiteral("IMAudioTranscription");
const QChar AttributedBody::attachmentPlaceholder = QChar(0xFFFC);

namespace {

using ClassChain = QList<TypedStreamWriter::ClassInfo>;

// Each chain lists a class and then its superclasses down to NSObject, each with the integer that
// TypedStreamWriter::ClassInfo takes; the static locals are built once and shared by every call.
const ClassChain& mutableRootClasses()
{
    static const ClassChain chain{{"NSMutableAttributedString", 0}, {"NSAttributedString", 0}, {"NSObject", 0}};
    return chain;
}

const ClassChain& rootClasses()
{
    static const ClassChain chain{{"NSAttributedString", 0}, {"NSObject", 0}};
    return chain;
}

const ClassChain& mutableStringClasses()
{
    // The string chains are the only ones here that pair their classes with 1 rather than 0.
    static const ClassChain chain{{"NSMutableString", 1}, {"NSString", 1}, {"NSObject", 0}};
    return chain;
}

const ClassChain& stringClasses()
{
    static const ClassChain chain{{"NSString", 1}, {"NSObject", 0}};
    return chain;
}

const ClassChain& dictionaryClasses()
{
    static const ClassChain chain{{"NSDictionary", 0}, {"NSObject", 0}};
    return chain;
}

const ClassChain& numberClasses()
{
    static const ClassChain chain{{"NSNumber", 0}, {"NSValue", 0}, {"NSObject", 0}};
    return chain;
}

// Writes the dictionaries' keys and values, sharing equal ones within one body the way the
// archiver shares an object it has already written.
class AttributeEncoder {
public:
    explicit AttributeEncoder(TypedStreamWriter& writer)
        : m_writer(writer)
    {
    }

    // Writes the entry count as an "i" value, then each key and value as "@" objects; a value is
    // written as a string when the variant holds a QString and as a number otherwise.
    void writeDictionary(const QList<AttributedBody::Attribute>& attributes)
    {
        m_writer.beginObject(dictionaryClasses());
        m_writer.writeType("i");
        m_writer.writeInt(attributes.size());
        for (const AttributedBody::Attribute& attribute : attributes) {
            m_writer.writeType("@");
            writeString(attribute.key);
            m_writer.writeType("@");
            if (const auto* text = std::get_if<QString>(&attribute.value))
                writeString(*text);
            else
                writeNumber(std::get<AttributedBody::Number>(attribute.value));
        }
        m_writer.endObject();
    }

private:
    void writeString(const QString& text)
    {
        // The map holds the object number that beginObject returned for each text written so far;
        // a repeat, such as messagePartKey in a second dictionary, becomes a reference to that
        // number instead of a second copy.
        const auto known = m_strings.constFind(text);
        if (known != m_strings.cend()) {
            m_writer.writeObjectReference(*known);
            return;
        }
        m_strings.insert(text, m_writer.beginObject(stringClasses()));
        m_writer.writeType("+");
        m_writer.writeBytes(text.toUtf8());
        m_writer.endObject();
    }

    void writeNumber(const AttributedBody::Number& number)
    {
        // The key joins the type and value, e.g. "i:0", so Number{"i", 0} and Number{"q", 0} stay
        // distinct objects while two Number{"i", 0} share one.
        const QByteArray key = number.type + ':' + QByteArray::number(number.value);
        const auto known = m_numbers.constFind(key);
        if (known != m_numbers.cend()) {
            m_writer.writeObjectReference(*known);
            return;
        }
        m_numbers.insert(key, m_writer.beginObject(numberClasses()));
        // A number object holds its type as a C string, then as a shared string, then the value as
        // an integer.
        m_writer.writeType("*");
        m_writer.writeCString(number.type);
        m_writer.writeSharedString(number.type);
        m_writer.writeInt(number.value);
        m_writer.endObject();
    }

    TypedStreamWriter& m_writer;
    // These maps belong to one encoder and encode builds a new encoder on each call, so sharing
    // never reaches across bodies.
    QHash<QString, int> m_strings;
    QHash<QByteArray, int> m_numbers;
};

// Reads a compact integer at `pos`, advancing it; nothing when the bytes run out.
std::optional<qint64> readInt(const QByteArray& blob, qsizetype& pos)
{
    if (pos >= blob.size())
        return std::nullopt;
    // Any head byte other than the three markers is itself the value as a signed byte: 0x05 gives
    // 5, 0xFF gives -1.
    const auto head = quint8(blob[pos++]);
    auto take = [&](int width) -> std::optional<qint64> {
        if (pos + width > blob.size())
            return std::nullopt;
        qint64 value = 0;
        // The bytes are little-endian: head 0x81 followed by 0x34 0x12 reads as 0x1234, which is
        // 4660.
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | quint8(blob[pos + i]);
        pos += width;
        // Sign-extend the little-endian value.
        const int shift = 64 - 8 * width;
        // Shifting the value to the top of 64 bits and back copies its sign bit downward: with
        // width 2, 0xFFFF becomes -1.
        return width == 8 ? value : (value << shift) >> shift;
    };
    switch (head) {
    case 0x81:
        return take(2);
    case 0x82:
        return take(4);
    case 0x87:
        return take(8);
    default:
        return qint64(qint8(head));
    }
}

} // namespace

AttributedBody::AttributedBody(QString text, QList<Run> runs, Root root)
    : m_text(std::move(text))
    , m_runs(std::move(runs))
    , m_root(root)
{
}

QByteArray AttributedBody::encode() const
{
    TypedStreamWriter writer;
    AttributeEncoder attributes(writer);
    const bool isMutable = m_root == Root::Mutable;

    writer.writeType("@");
    writer.beginObject(isMutable ? mutableRootClasses() : rootClasses());
    writer.writeType("@");
    writer.beginObject(isMutable ? mutableStringClasses() : stringClasses());
    writer.writeType("+");
    writer.writeBytes(m_text.toUtf8());
    writer.endObject();

    // Runs with the same attributes share one dictionary number; only a new one is written out.
    QList<QList<Attribute>> dictionaries;
    for (const Run& run : m_runs) {
        // Attribute lists are compared by value; the list's index plus one is the run's dictionary
        // number, so the first distinct list is 1.
        qsizetype number = dictionaries.indexOf(run.attributes);
        const bool isNew = number < 0;
        if (isNew) {
            dictionaries.append(run.attributes);
            number = dictionaries.size() - 1;
        }
        // Each run writes its dictionary number and its length; for two runs with equal
        // attributes, the first writes 1, its length and the dictionary, the second only 1 and its
        // length.
        writer.writeType("iI");
        writer.writeInt(number + 1);
        writer.writeInt(run.length);
        if (isNew) {
            writer.writeType("@");
            attributes.writeDictionary(run.attributes);
        }
    }
    writer.endObject();
    return writer.data();
}

// Empty text gives a body with no runs; otherwise one run spans the whole text with message part 0
// stored as an "i" number.
AttributedBody AttributedBody::plainText(const QString& text, Root root)
{
    QList<Run> runs;
    if (!text.isEmpty())
        runs.append({text.size(), {{messagePartKey, Number{"i", 0}}}});
    return AttributedBody(text, runs, root);
}

// The text is the placeholder character followed by the caption, so the run lengths add up to 1
// plus the caption's size; only the caption's run carries message part 1, and the root is mutable.
AttributedBody AttributedBody::attachment(const QString& transferGuid, const QString& caption)
{
    QList<Run> runs{{1, {{fileTransferGuidKey, transferGuid}, {messagePartKey, Number{"i", 0}}}}};
    if (!caption.isEmpty())
        runs.append({caption.size(), {{messagePartKey, Number{"i", 1}}}});
    return AttributedBody(QString(attachmentPlaceholder) + caption, runs, Root::Mutable);
}

// A single run of length 1 over the placeholder, with "q" numbers for the direction and part, an
// optional transcription, and an immutable root.
AttributedBody AttributedBody::audioMessage(const QString& transferGuid, const QString& transcription)
{
    QList<Attribute> attributes{{fileTransferGuidKey, transferGuid}};
    if (!transcription.isEmpty())
        attributes.append({audioTranscriptionKey, transcription});
    attributes.append({writingDirectionKey, Number{"q", -1}});
    attributes.append({messagePartKey, Number{"q", 0}});
    return AttributedBody(QString(attachmentPlaceholder), {{1, attributes}}, Root::Immutable);
}

std::optional<QString> AttributedBody::readText(const QByteArray& blob)
{
    // The string's '+' type is the first new shared string of that name in every body.
    static const QByteArray plusType("\x84\x01\x2b", 3);
    // Only the first occurrence is used, which in each body that encode writes is the root's own
    // string.
    const qsizetype at = blob.indexOf(plusType);
    if (at < 0)
        return std::nullopt;
    qsizetype pos = at + plusType.size();
    const std::optional<qint64> length = readInt(blob, pos);
    // The length must be non-negative and fit within the remaining bytes; a truncated or damaged
    // blob gives nothing rather than reading past the end.
    if (!length || *length < 0 || *length > blob.size() - pos)
        return std::nullopt;
    return QString::fromUtf8(blob.constData() + pos, *length);
}

} // namespace velto::sim
