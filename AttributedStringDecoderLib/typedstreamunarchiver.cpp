/*
 * Parses a typedstream archive into flat tables of classes, objects, C strings and per-object
 * values, then turns the root object into Qt values, decoding an attributed string when the root's
 * class chain includes NSAttributedString. Reader makes one forward pass: readArchive checks the
 * header, then readObject recurses through readClass and readTyped, pushing each value onto a
 * pending stack and moving an object's values into Archive::values when its end tag arrives.
 * Interpreter then reads only the finished Archive, converting each object entry at most once and
 * failing on cycles. unarchive ties the two together and returns nullopt when the header, object
 * stream or attributed string is malformed.
 */
#include "typedstreamunarchiver.h"

#include "typedstreamtags.h"

#include <QByteArrayView>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <span>
#include <variant>

namespace velto {

namespace {

using namespace typedstream;

// Recursion limits: object and class nesting in both the reader and the converter, and bracket
// nesting inside one type string, so deeply nested input fails instead of exhausting the stack.
constexpr int maxObjectDepth = 64;
constexpr int maxTypeDepth = 16;

// Room kept inline for the tables of one archive: a message body fits without a heap allocation,
// a larger archive simply grows past it.
constexpr qsizetype inlineEntries = 48;
constexpr qsizetype inlineValues = 96;

// Strings, class names and raw bytes are views into the archive's own bytes, which outlive the
// reader and the interpreter; a copy is made only for a value that ends up in the result.
struct Nil {};
// Index into Archive::entries; readTyped also uses it for class entries, so a Ref does not always
// name an object.
struct Ref {
    int entry = -1;
};
using Value = std::variant<Nil, qint64, double, QByteArrayView, Ref>;

// The classes the interpreter gives a meaning to, as bits so that a class chain can be summed up
// once (a malformed archive may chain several of them together).
enum KnownClass : unsigned {
    otherClass = 0,
    nsString = 1u << 0,
    nsNumber = 1u << 1,
    nsDictionary = 1u << 2,
    nsArray = 1u << 3,
    nsData = 1u << 4,
    nsAttributedString = 1u << 5,
};

// Compares whole names, so "NSStringX" is otherClass; otherClass is zero and adds nothing when a
// chain's bits are ORed together.
KnownClass knownClass(QByteArrayView name)
{
    static constexpr struct {
        QByteArrayView name;
        KnownClass kind;
    } knownClasses[] = {
        {"NSString", nsString},     {"NSNumber", nsNumber}, {"NSDictionary", nsDictionary},
        {"NSArray", nsArray},       {"NSData", nsData},     {"NSAttributedString", nsAttributedString},
    };
    for (const auto& known : knownClasses) {
        if (name == known.name) // the whole name: one with a NUL inside is another class
            return known.kind;
    }
    return otherClass;
}

// Objects, classes and C strings share one reference table; type strings and class names
// live in a second one.
enum class EntryKind { object, klass, cString };
// kind says which side table index points into: objects, classes or cStrings.
struct Entry {
    EntryKind kind;
    int index;
};
// superEntry is the entries index of the superclass, or -1 when the chain ends with nil; readClass
// fills it in only after the superclass has been read.
struct ClassInfo {
    QByteArrayView name;
    KnownClass known = otherClass;
    int superEntry = -1;
};
// An object's values are the range [firstValue, firstValue + valueCount) of Archive::values:
// every value the object wrote, flattened in order.
struct ObjectInfo {
    // Stays -1 until the object's whole contents have been read; objectAt treats an object without
    // a class as absent.
    int classEntry = -1;
    qsizetype firstValue = 0;
    qsizetype valueCount = 0;
};

struct Archive {
    QVarLengthArray<Entry, inlineEntries> entries;
    QVarLengthArray<ClassInfo, inlineEntries / 2> classes;
    QVarLengthArray<ObjectInfo, inlineEntries / 2> objects;
    QVarLengthArray<QByteArrayView, inlineEntries / 2> cStrings;
    QVarLengthArray<Value, inlineValues> values;

    // Values are copied into Archive::values only when an object ends, so each object's range is
    // contiguous and a nested object's range sits before its container's.
    std::span<const Value> valuesOf(const ObjectInfo& object) const
    {
        return std::span<const Value>(values.constData() + object.firstValue, size_t(object.valueCount));
    }
};

// Reads with m_pos as a cursor that only moves forward; every read method returns false on
// truncated or malformed input and leaves the tables half built, so callers stop at the first
// false.
class Reader {
public:
    // m_data points into data's buffer, so data must outlive the Reader and every view in its
    // Archive. Budget example: a 100-byte archive allows 100 * 16 + 4096 = 5696 readTyped steps.
    explicit Reader(const QByteArray& data)
        : m_data(reinterpret_cast<const uchar*>(data.constData())), m_size(data.size()),
          m_budget(qint64(data.size()) * 16 + 4096)
    {
    }

    // The root object's entry, or -1 when the archive is malformed.
    int readArchive()
    {
        // Header layout: a version byte, a signature length byte, the signature bytes, then a
        // system version integer that is read but not checked.
        static constexpr char signature[] = "streamtyped";
        constexpr qsizetype signatureSize = sizeof(signature) - 1;
        uchar version = 0;
        uchar signatureLength = 0;
        if (!readByte(version) || version != 4 || !readByte(signatureLength) || signatureLength != signatureSize
            || m_size - m_pos < signatureSize || std::memcmp(m_data + m_pos, signature, signatureSize) != 0)
            return -1;
        m_pos += signatureSize;
        qint64 systemVersion = 0;
        if (!readInteger(systemVersion))
            return -1;

        // The root must be introduced by the one-character type string "@"; a nil type string
        // fails here.
        std::optional<QByteArrayView> type;
        if (!readSharedString(type) || !type || *type != QByteArrayView("@"))
            return -1;
        Value root;
        // readObject can yield Nil for a nil root, which the Ref check rejects, so a valid result
        // is always an object entry.
        if (!readObject(root, 0) || !std::holds_alternative<Ref>(root))
            return -1;
        return std::get<Ref>(root).entry;
    }

    Archive archive;

private:
    bool readByte(uchar& out)
    {
        if (m_pos >= m_size)
            return false;
        out = m_data[m_pos++];
        return true;
    }

    // Checks the length first so m_pos never passes m_size, then builds the number from the
    // highest-addressed byte down: bytes 0x34 0x12 with bytes = 2 give 0x1234.
    bool readLittleEndian(int bytes, quint64& out)
    {
        if (m_size - m_pos < bytes)
            return false;
        out = 0;
        for (int i = bytes - 1; i >= 0; --i)
            out = (out << 8) | m_data[m_pos + i];
        m_pos += bytes;
        return true;
    }

    // tagInt16, tagInt32 and tagInt64 introduce a little-endian integer of that width,
    // sign-extended by the narrowing cast; bytes strictly between tagInt16 and referenceBase are
    // other markers and fail; any other byte is the value itself.
    bool integerFromTag(uchar tag, qint64& out)
    {
        quint64 raw = 0;
        switch (tag) {
        case tagInt16:
            if (!readLittleEndian(2, raw))
                return false;
            out = qint16(raw);
            return true;
        case tagInt32:
            if (!readLittleEndian(4, raw))
                return false;
            out = qint32(raw);
            return true;
        case tagInt64:
            if (!readLittleEndian(8, raw))
                return false;
            out = qint64(raw);
            return true;
        default:
            if (tag > tagInt16 && tag < referenceBase)
                return false; // a tag, not a number
            // A literal byte at or above 0x80 means that byte minus 0x100, so 0xF0 taken literally
            // would give -16.
            out = tag < 0x80 ? qint64(tag) : qint64(tag) - 0x100; // the tag byte itself, signed
            return true;
        }
    }

    bool readInteger(qint64& out)
    {
        uchar tag = 0;
        return readByte(tag) && integerFromTag(tag, out);
    }

    // tagReal is followed by 4 raw bytes of a float or, when wide, 8 of a double; any other tag is
    // an integer encoding converted to double, so a real field may hold a whole number.
    bool readReal(bool wide, double& out)
    {
        uchar tag = 0;
        if (!readByte(tag))
            return false;
        if (tag != tagReal) {
            qint64 whole = 0;
            if (!integerFromTag(tag, whole))
                return false;
            out = double(whole);
            return true;
        }
        quint64 raw = 0;
        if (!readLittleEndian(wide ? 8 : 4, raw))
            return false;
        if (wide) {
            std::memcpy(&out, &raw, sizeof out);
        } else {
            // The four bytes are reinterpreted as a float and then widened, so the double keeps
            // the float's rounding.
            const quint32 narrow = quint32(raw);
            float f = 0;
            std::memcpy(&f, &narrow, sizeof f);
            out = f;
        }
        return true;
    }

    // A back-reference: the tag itself, or a wider integer, minus the reference base.
    bool readReference(uchar tag, size_t tableSize, int& index)
    {
        // Wide references arrive as tagInt16 or tagInt32 followed by the number; otherwise the tag
        // byte itself must be at least referenceBase. Subtracting referenceBase gives the index,
        // which must fall in [0, tableSize) so callers can index the table directly: tag
        // referenceBase + 2 names entry 2.
        qint64 value = tag;
        if (tag == tagInt16 || tag == tagInt32) {
            if (!integerFromTag(tag, value))
                return false;
        } else if (tag < referenceBase) {
            return false;
        }
        value -= referenceBase;
        if (value < 0 || quint64(value) >= tableSize)
            return false;
        index = int(value);
        return true;
    }

    // tagNil gives no string, tagNew reads a length and that many bytes and appends them to
    // m_strings so later references can name them by position, and any other tag is a reference
    // into m_strings.
    bool readSharedString(std::optional<QByteArrayView>& out)
    {
        uchar tag = 0;
        if (!readByte(tag))
            return false;
        if (tag == tagNil) {
            out.reset();
            return true;
        }
        if (tag == tagNew) {
            qint64 length = 0;
            // The length is checked against the bytes left here because bytesAt does no check of
            // its own.
            if (!readInteger(length) || length < 0 || length > m_size - m_pos)
                return false;
            out = bytesAt(qsizetype(length));
            m_strings.append(*out);
            return true;
        }
        int index = 0;
        if (!readReference(tag, size_t(m_strings.size()), index))
            return false;
        out = m_strings[index];
        return true;
    }

    // Each readTyped call costs one unit; once the budget is spent every later typed read fails,
    // bounding work on types such as an array of empty structs that consume no bytes.
    bool spend()
    {
        return --m_budget >= 0;
    }

    // `entry` is -1 for the nil class that ends a class chain.
    bool readClass(int& entry, int depth)
    {
        // A new class records its name and takes an entry before its superclass is read, so the
        // superclass chain is read recursively one depth deeper; a reference must land on a class
        // entry.
        uchar tag = 0;
        if (depth > maxObjectDepth || !readByte(tag))
            return false;
        if (tag == tagNil) {
            entry = -1;
            return true;
        }
        if (tag == tagNew) {
            std::optional<QByteArrayView> name;
            qint64 version = 0;
            if (!readSharedString(name) || !name || !readInteger(version))
                return false;
            const int classIndex = int(archive.classes.size());
            entry = int(archive.entries.size());
            archive.classes.append({*name, knownClass(*name), -1});
            archive.entries.append({EntryKind::klass, classIndex});
            int superEntry = -1;
            if (!readClass(superEntry, depth + 1))
                return false;
            // Indexed again rather than through a held reference, because the recursive read may
            // have appended classes and moved the array.
            archive.classes[classIndex].superEntry = superEntry;
            return true;
        }
        int index = 0;
        if (!readReference(tag, size_t(archive.entries.size()), index) || archive.entries[index].kind != EntryKind::klass)
            return false;
        entry = index;
        return true;
    }

    bool readObject(Value& out, int depth)
    {
        uchar tag = 0;
        if (depth > maxObjectDepth || !readByte(tag))
            return false;
        if (tag == tagNil) {
            out = Nil{};
            return true;
        }
        // A back-reference must land on an object entry; a class or C string at that index fails.
        if (tag != tagNew) {
            int index = 0;
            if (!readReference(tag, size_t(archive.entries.size()), index) || archive.entries[index].kind != EntryKind::object)
                return false;
            out = Ref{index};
            return true;
        }

        // The object takes its table entry before its class and contents are read.
        const int objectIndex = int(archive.objects.size());
        const int entry = int(archive.entries.size());
        // Appending before the contents are read lets references inside them resolve to this
        // entry; its ObjectInfo stays default until the end tag.
        archive.objects.append(ObjectInfo{});
        archive.entries.append({EntryKind::object, objectIndex});
        int classEntry = -1;
        // A nil class (-1) is rejected: every object needs a class.
        if (!readClass(classEntry, depth + 1) || classEntry < 0)
            return false;
        // This object's values go on top of the pending stack, above those of the objects that
        // contain it; an object read inside it takes its own values off again when it ends.
        const qsizetype firstPending = m_pending.size();
        // Contents are groups of a type string followed by one value per type in it, repeated
        // until tagEnd; the end tag is only peeked, because any other byte starts the next type
        // string.
        for (;;) {
            if (m_pos >= m_size)
                return false;
            if (m_data[m_pos] == tagEnd) {
                ++m_pos;
                break;
            }
            std::optional<QByteArrayView> types;
            if (!readSharedString(types) || !types || types->isEmpty())
                return false;
            const char* t = types->data();
            const char* end = t + types->size();
            while (t < end) {
                if (!readTyped(t, end, depth + 1, 0))
                    return false;
            }
        }
        // Taken by reference only now, after all nested reads, since nested objects append to
        // archive.objects and may move it.
        ObjectInfo& object = archive.objects[objectIndex];
        object.classEntry = classEntry;
        // The values this object pushed are the top of m_pending; they are copied to
        // archive.values and popped so the container continues. Example: 3 pending values from
        // containers plus 2 pushed here give firstPending 3 and valueCount 2, and m_pending
        // shrinks back to 3.
        object.firstValue = archive.values.size();
        object.valueCount = m_pending.size() - firstPending;
        archive.values.append(m_pending.constData() + firstPending, object.valueCount);
        m_pending.resize(firstPending);
        out = Ref{entry};
        return true;
    }

    // C strings take slots in the entries table shared with objects and classes, while their text
    // comes through the shared-string table; a back-reference must land on a cString entry.
    bool readCString(Value& out)
    {
        uchar tag = 0;
        if (!readByte(tag))
            return false;
        if (tag == tagNil) {
            out = Nil{};
            return true;
        }
        if (tag == tagNew) {
            std::optional<QByteArrayView> text;
            if (!readSharedString(text) || !text)
                return false;
            archive.entries.append({EntryKind::cString, int(archive.cStrings.size())});
            archive.cStrings.append(*text);
            out = *text;
            return true;
        }
        int index = 0;
        if (!readReference(tag, size_t(archive.entries.size()), index))
            return false;
        const Entry& entry = archive.entries[index];
        if (entry.kind != EntryKind::cString)
            return false;
        out = archive.cStrings[entry.index];
        return true;
    }

    // Pushes the next count bytes as one view; used for "+" byte runs and char arrays.
    bool readRawBytes(qint64 count)
    {
        if (count < 0 || count > m_size - m_pos)
            return false;
        m_pending.append(bytesAt(qsizetype(count)));
        return true;
    }

    // The next `length` bytes, which the caller has checked are there.
    QByteArrayView bytesAt(qsizetype length)
    {
        const QByteArrayView bytes(m_data + m_pos, length);
        m_pos += length;
        return bytes;
    }

    // Finds the end of the type at `t` (one character, or a bracketed array or struct).
    static const char* typeEnd(const char* t, const char* end)
    {
        // Scans until the brackets balance, so a plain character returns t + 1 and "[4i]" returns
        // just past the ']'. More than maxTypeDepth open brackets, a closer with nothing open, or
        // an unclosed bracket gives nullptr.
        int nesting = 0;
        for (const char* p = t; p < end; ++p) {
            if (*p == '[' || *p == '{') {
                if (++nesting > maxTypeDepth)
                    return nullptr;
            } else if (*p == ']' || *p == '}') {
                if (--nesting < 0)
                    return nullptr;
            }
            if (nesting == 0)
                return p + 1;
        }
        return nullptr;
    }

    // Reads the value of the type at `t` onto the pending values and advances `t` past that type.
    bool readTyped(const char*& t, const char* end, int depth, int typeDepth)
    {
        // Every call spends budget, including empty structs and array elements that read no bytes.
        if (!spend() || typeDepth > maxTypeDepth)
            return false;
        const char* next = typeEnd(t, end);
        if (!next)
            return false;
        const char type = *t;
        const char* inner = t + 1;
        // t moves past the whole type before its value is read so the caller's loop goes on to the
        // next type; inner keeps the text just inside a bracket.
        t = next;
        switch (type) {
        // Objects are read recursively with the object depth passed through; type depth restarts
        // at 0 inside each object's own type strings.
        case '@': {
            Value object;
            if (!readObject(object, depth))
                return false;
            m_pending.append(object);
            return true;
        }
        case '#': {
            int entry = -1;
            if (!readClass(entry, depth))
                return false;
            // A nil class becomes Nil and any other class a Ref to its class entry.
            m_pending.append(entry < 0 ? Value(Nil{}) : Value(Ref{entry}));
            return true;
        }
        case '*': {
            Value text;
            if (!readCString(text))
                return false;
            m_pending.append(text);
            return true;
        }
        // Both take a shared string; nil becomes Nil.
        case '%':
        case ':': {
            std::optional<QByteArrayView> text;
            if (!readSharedString(text))
                return false;
            m_pending.append(text ? Value(*text) : Value(Nil{}));
            return true;
        }
        // A length followed by that many raw bytes, pushed as one value.
        case '+': {
            qint64 length = 0;
            return readInteger(length) && readRawBytes(length);
        }
        // Only 'c' is sign-extended, so byte 0xFF gives -1 there and 255 for 'C' and 'B'.
        case 'c':
        case 'C':
        case 'B': {
            uchar byte = 0;
            if (!readByte(byte))
                return false;
            m_pending.append(type == 'c' ? qint64(qint8(byte)) : qint64(byte));
            return true;
        }
        // Every integer width uses the same tagged encoding and is stored as qint64.
        case 's':
        case 'S':
        case 'i':
        case 'I':
        case 'l':
        case 'L':
        case 'q':
        case 'Q': {
            qint64 value = 0;
            if (!readInteger(value))
                return false;
            m_pending.append(value);
            return true;
        }
        case 'f':
        case 'd': {
            double value = 0;
            if (!readReal(type == 'd', value))
                return false;
            m_pending.append(value);
            return true;
        }
        // Array type "[count element]": digits give the count and the rest up to ']' is the
        // element type, so "[3i]" pushes three integers. A count above the archive size fails at
        // once, since even one-byte elements could not fit, and this also bounds the element loop.
        case '[': {
            qint64 count = 0;
            const char* p = inner;
            while (p < next && *p >= '0' && *p <= '9') {
                count = count * 10 + (*p - '0');
                if (count > m_size)
                    return false; // more elements than bytes left to hold them
                ++p;
            }
            const char* elementEnd = next - 1; // the closing bracket
            // A missing count or a missing element type fails.
            if (p == inner || p >= elementEnd)
                return false;
            // A char array becomes a single raw-byte value rather than count separate numbers.
            if (elementEnd - p == 1 && (*p == 'c' || *p == 'C'))
                return readRawBytes(count);
            // Each element restarts at p and must consume exactly the element type, so "[2ii]"
            // fails on its first element.
            for (qint64 i = 0; i < count; ++i) {
                const char* element = p;
                if (!readTyped(element, elementEnd, depth, typeDepth + 1) || element != elementEnd)
                    return false;
            }
            return true;
        }
        // Struct type "{name=fields}": the name before '=' is skipped and each field read in turn,
        // so "{P=ii}" reads two integers; without '=' the whole inside is read as fields. An empty
        // struct reads nothing.
        case '{': {
            const char* fieldsEnd = next - 1;
            const char* p = inner;
            while (p < fieldsEnd && *p != '=')
                ++p;
            p = p < fieldsEnd ? p + 1 : inner;
            while (p < fieldsEnd) {
                if (!readTyped(p, fieldsEnd, depth, typeDepth + 1))
                    return false;
            }
            return true;
        }
        default:
            return false;
        }
    }

    const uchar* m_data;
    qsizetype m_size;
    // Cursor into m_data; kept at or below m_size by every read.
    qsizetype m_pos = 0;
    qint64 m_budget; // bounds the work on values that occupy no bytes (empty structs)
    // Type strings and class names by order of first appearance, referenced separately from
    // archive.entries.
    QVarLengthArray<QByteArrayView, inlineEntries> m_strings;
    QVarLengthArray<Value, inlineValues / 2> m_pending; // values of the objects still being read
};

// Turns the object table into plain values; each object is converted once.
class Interpreter {
public:
    // m_converted and m_state have one slot per table entry, indexed by entry number, though only
    // object entries are ever converted.
    explicit Interpreter(const Archive& archive)
        : m_archive(archive), m_converted(archive.entries.size()), m_state(archive.entries.size(), Unconverted)
    {
    }

    bool failed() const { return m_failed; }

    // Name of the object's own class, not of a superclass; empty for an entry that is not an
    // object.
    QString className(int entry) const
    {
        const ObjectInfo* object = objectAt(entry);
        if (!object)
            return {};
        return QString::fromUtf8(m_archive.classes[m_archive.entries[object->classEntry].index].name);
    }

    bool inherits(int entry, KnownClass known) const { return (classChain(entry) & known) != 0; }

    // Expects the object's values as a reference to an NSString object, then pairs of dictionary
    // number and run length, where a number's first use is followed by its dictionary. Example:
    // [str, 1, 5, dictA, 2, 3, dictB, 1, 2] over a 10-character text gives runs (5, A), (3, B),
    // (2, A).
    std::optional<AttributedString> attributedString(int entry)
    {
        const ObjectInfo* object = objectAt(entry);
        if (!object || object->valueCount == 0)
            return fail<AttributedString>();
        const std::span<const Value> values = m_archive.valuesOf(*object);
        const auto* stringRef = std::get_if<Ref>(&values.front());
        if (!stringRef || !inherits(stringRef->entry, nsString))
            return fail<AttributedString>();
        AttributedString result;
        const QVariant text = convert(stringRef->entry, 0);
        if (m_failed)
            return std::nullopt;
        result.text = text.toString();

        // Runs: dictionary number (1-based, a new number brings its dictionary along) and length.
        QVarLengthArray<QVariantMap, 8> dictionaries;
        result.runs.reserve(qsizetype(values.size() / 2));
        qsizetype covered = 0;
        size_t i = 1;
        while (i < values.size()) {
            if (i + 1 >= values.size())
                return fail<AttributedString>();
            const auto* number = std::get_if<qint64>(&values[i]);
            const auto* length = std::get_if<qint64>(&values[i + 1]);
            i += 2;
            // Lengths count QString UTF-16 units and must be positive and fit the text not yet
            // covered, so runs can neither overlap nor overrun.
            if (!number || !length || *length <= 0 || *length > result.text.size() - covered)
                return fail<AttributedString>();
            // Numbers must be introduced in order: one past the dictionaries seen so far brings a
            // new dictionary, and any other must name one already seen.
            if (*number == dictionaries.size() + 1) {
                const Ref* dictionary = i < values.size() ? std::get_if<Ref>(&values[i]) : nullptr;
                if (!dictionary || !inherits(dictionary->entry, nsDictionary))
                    return fail<AttributedString>();
                const QVariant converted = convert(dictionary->entry, 0);
                if (m_failed)
                    return std::nullopt;
                dictionaries.append(converted.toMap());
                ++i;
            } else if (*number < 1 || *number > dictionaries.size()) {
                return fail<AttributedString>();
            }
            result.runs.append({qsizetype(*length), dictionaries[qsizetype(*number - 1)]});
            covered += *length;
        }
        // The runs must cover the text exactly, so an object with no runs passes only when its
        // text is empty.
        if (covered != result.text.size())
            return fail<AttributedString>();
        return result;
    }

private:
    enum State : uchar { Unconverted, InProgress, Converted };

    // Sets m_failed so every later convert call stops at its first check.
    template <typename T>
    std::optional<T> fail()
    {
        m_failed = true;
        return std::nullopt;
    }

    // Null for an out-of-range index, a class or C-string entry, or an object without a class.
    const ObjectInfo* objectAt(int entry) const
    {
        if (entry < 0 || entry >= m_archive.entries.size() || m_archive.entries[entry].kind != EntryKind::object)
            return nullptr;
        const ObjectInfo& object = m_archive.objects[m_archive.entries[entry].index];
        return object.classEntry >= 0 ? &object : nullptr;
    }

    // The known classes among the object's class and its superclasses.
    unsigned classChain(int entry) const
    {
        const ObjectInfo* object = objectAt(entry);
        if (!object)
            return otherClass;
        unsigned known = otherClass;
        int classEntry = object->classEntry;
        // A malformed archive may chain a class to itself: never walk more links than classes.
        for (qsizetype steps = 0; classEntry >= 0 && steps <= m_archive.classes.size(); ++steps) {
            const ClassInfo& info = m_archive.classes[m_archive.entries[classEntry].index];
            known |= info.known;
            classEntry = info.superEntry;
        }
        return known;
    }

    QVariant failValue()
    {
        m_failed = true;
        return {};
    }

    QVariant convertValue(const Value& value, int depth)
    {
        if (const auto* ref = std::get_if<Ref>(&value))
            return convert(ref->entry, depth);
        if (const auto* number = std::get_if<qint64>(&value))
            return qlonglong(*number);
        if (const auto* real = std::get_if<double>(&value))
            return *real;
        if (const auto* bytes = std::get_if<QByteArrayView>(&value))
            return bytes->toByteArray();
        return {};
    }

    // Memoizes per entry so a shared object converts once and every reference gets the same value;
    // InProgress marks entries on the current path, so an object reached again from its own
    // contents fails instead of recursing.
    QVariant convert(int entry, int depth)
    {
        if (m_failed || depth > maxObjectDepth)
            return failValue();
        const ObjectInfo* object = objectAt(entry);
        if (!object)
            return failValue();
        if (m_state[entry] == Converted)
            return m_converted[entry];
        if (m_state[entry] == InProgress)
            return failValue(); // a value that contains itself
        m_state[entry] = InProgress;
        // Stored even when conversion failed; m_failed makes later calls return before reading it.
        m_converted[entry] = convertObject(entry, *object, depth);
        m_state[entry] = Converted;
        return m_converted[entry];
    }

    // Invalid UTF-8 makes the platform's string decoding fail, and the archive with it.
    std::optional<QString> decodeString(QByteArrayView bytes)
    {
        // Plain ASCII, the usual case, reads the same as Latin-1 and cannot be invalid.
        if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; }))
            return QString::fromLatin1(bytes);
        // Decodes the whole view in one call; ConvertInitialBom keeps a leading byte order mark as
        // a character instead of skipping it.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        QString text = decoder.decode(bytes);
        if (decoder.hasError())
            return std::nullopt;
        return text;
    }

    // Chooses a conversion by the known classes in the chain, tested in the order string, number,
    // dictionary, array, data, so a chain carrying several bits takes the first; any other class
    // becomes a map holding only its "$class" name.
    QVariant convertObject(int entry, const ObjectInfo& object, int depth)
    {
        const std::span<const Value> values = m_archive.valuesOf(object);
        const unsigned known = classChain(entry);
        // A string object's first value must be the raw bytes it wrote.
        if (known & nsString) {
            const auto* bytes = values.empty() ? nullptr : std::get_if<QByteArrayView>(&values.front());
            if (!bytes)
                return failValue();
            std::optional<QString> text = decodeString(*bytes);
            if (!text)
                return failValue();
            return *std::move(text);
        }
        if (known & nsNumber) {
            // A number holds a byte string followed by an integer or real; the byte string is
            // checked for presence only and the second value is returned.
            if (values.size() < 2 || !std::holds_alternative<QByteArrayView>(values[0])
                || !(std::holds_alternative<qint64>(values[1]) || std::holds_alternative<double>(values[1])))
                return failValue();
            return convertValue(values[1], depth);
        }
        if (known & nsDictionary) {
            // A dictionary holds its count and then count key/value pairs of object references, so
            // it needs 2 * count + 1 values: count 2 needs 5. Keys become strings, and a later
            // equal key replaces an earlier one.
            const auto* count = values.empty() ? nullptr : std::get_if<qint64>(&values.front());
            const qint64 keysAndValues = qint64(values.size()) - 1;
            if (!count || *count < 0 || keysAndValues % 2 != 0 || keysAndValues / 2 != *count)
                return failValue();
            QVariantMap map;
            for (size_t i = 1; i < values.size(); i += 2) {
                const auto* key = std::get_if<Ref>(&values[i]);
                const auto* value = std::get_if<Ref>(&values[i + 1]);
                if (!key || !value)
                    return failValue();
                const QVariant keyValue = convert(key->entry, depth + 1);
                const QVariant valueValue = convert(value->entry, depth + 1);
                if (m_failed)
                    return {};
                map.insert(keyValue.toString(), valueValue);
            }
            return map;
        }
        if (known & nsArray) {
            // An array's count must equal the number of references after it.
            const auto* count = values.empty() ? nullptr : std::get_if<qint64>(&values.front());
            if (!count || *count < 0 || qint64(values.size()) - 1 != *count)
                return failValue();
            QVariantList list;
            list.reserve(qsizetype(*count));
            for (size_t i = 1; i < values.size(); ++i) {
                const auto* element = std::get_if<Ref>(&values[i]);
                if (!element)
                    return failValue();
                list.append(convert(element->entry, depth + 1));
                if (m_failed)
                    return {};
            }
            return list;
        }
        if (known & nsData) {
            // Data must be exactly a length and the bytes, with the length matching the view's
            // size.
            const auto* length = values.size() == 2 ? std::get_if<qint64>(&values[0]) : nullptr;
            const auto* bytes = values.size() == 2 ? std::get_if<QByteArrayView>(&values[1]) : nullptr;
            if (!length || !bytes || *length != bytes->size())
                return failValue();
            return bytes->toByteArray();
        }
        return QVariantMap{{QStringLiteral("$class"), className(entry)}};
    }

    // Held by reference; the Archive and the bytes its views point into must outlive the
    // Interpreter.
    const Archive& m_archive;
    // Per table entry: its converted value once done, and whether it is being converted.
    QVarLengthArray<QVariant, inlineEntries> m_converted;
    QVarLengthArray<State, inlineEntries> m_state;
    bool m_failed = false;
};

} // namespace

// Only an attributed-string root is converted; any other root returns just its class name, and an
// attributed string that fails to decode fails the whole call.
std::optional<ArchiveRoot> TypedStreamUnarchiver::unarchive(const QByteArray& data)
{
    Reader reader(data);
    const int root = reader.readArchive();
    if (root < 0)
        return std::nullopt;
    Interpreter interpreter(reader.archive);
    ArchiveRoot result;
    result.className = interpreter.className(root);
    if (interpreter.inherits(root, nsAttributedString)) {
        result.attributedString = interpreter.attributedString(root);
        if (!result.attributedString)
            return std::nullopt;
    }
    return result;
}

} // namespace velto
