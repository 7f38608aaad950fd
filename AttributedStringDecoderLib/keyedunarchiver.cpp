/*
 * Decodes a keyed archive from its property-list bytes into an ArchiveRoot, allowing only a fixed
 * set of classes. unarchiveOrExplain bounds the input size and runs PlistLimits before libplist
 * parses it. It then checks the $archiver, $objects and $top framing and hands the $objects array
 * to a Decoder, starting from $top's root reference. Decoder follows references recursively
 * through value and convert, caches each converted object by UID, tracks objects in progress to
 * reject cycles and caps depth at 64. The first error text recorded is kept, and
 * KeyedUnarchiver::unarchive wraps it as decodingFailed.
 */
#include "keyedunarchiver.h"

#include "plistlimits.h"
#include "propertylist.h"

#include <plist/plist.h>

#include <QHash>
#include <QSet>

#include <limits>
#include <memory>

namespace velto {

namespace {

// Limit on the depth passed through value. Anything nested deeper than 64 is reported as
// malformed.
constexpr int maxDepth = 64;

const QString notAnArchive = QStringLiteral("The data is not a keyed archive");

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Only these classes may be converted. classNameOf can also name NSData and NSDate, which then
// fail as disallowed.
bool isAllowedClass(const QString& name)
{
    static const QSet<QString> allowed{
        QStringLiteral("NSAttributedString"), QStringLiteral("NSMutableAttributedString"),
        QStringLiteral("NSString"), QStringLiteral("NSMutableString"),
        QStringLiteral("NSDictionary"), QStringLiteral("NSMutableDictionary"),
        QStringLiteral("NSArray"), QStringLiteral("NSMutableArray"),
        QStringLiteral("NSNumber")};
    return allowed.contains(name);
}

// Only string nodes qualify. A length beyond qsizetype's range gives nothing rather than a
// truncated size.
std::optional<QString> stringOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text || length > uint64_t(std::numeric_limits<qsizetype>::max()))
        return std::nullopt;
    return QString::fromUtf8(text, qsizetype(length));
}

// A reference: a UID in binary archives, a one-entry dictionary {"CF$UID": n} in XML ones.
std::optional<uint64_t> uidOf(plist_t node)
{
    if (!node)
        return std::nullopt;
    uint64_t value = 0;
    if (plist_get_node_type(node) == PLIST_UID) {
        plist_get_uid_val(node, &value);
        return value;
    }
    // XML archives have no UID type, so a dictionary counts as a reference only with exactly one
    // entry, "CF$UID", holding an unsigned integer. For example, {CF$UID: 3} refers to object 3.
    if (plist_get_node_type(node) != PLIST_DICT || plist_dict_get_size(node) != 1)
        return std::nullopt;
    const plist_t number = plist_dict_get_item(node, "CF$UID");
    if (!number || plist_get_node_type(number) != PLIST_UINT)
        return std::nullopt;
    plist_get_uint_val(number, &value);
    return value;
}

// Unsigned LEB128, as the run table of a multi-run attributed string is written.
bool readVarint(const uchar*& p, const uchar* end, quint64& out)
{
    out = 0;
    // Reads seven bits per byte, least significant first, until a byte without the high bit. For
    // example, 0x96 0x01 gives 0x16 + (1 << 7) = 150. Running out of bytes, or going past ten
    // bytes, fails.
    for (int shift = 0; p < end && shift < 64; shift += 7) {
        const uchar byte = *p++;
        out |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// Converts the objects of one $objects array into Qt values. It only borrows that array, so the
// parsed tree must outlive the Decoder.
class Decoder {
public:
    explicit Decoder(plist_t objects) : m_objects(objects), m_count(plist_array_get_size(objects)) {}

    const QString& error() const { return m_error; }

    // The root is handled apart from value: an attributed string keeps its runs here, while value
    // would flatten it to its text. Any other allowed class is converted only to prove the whole
    // graph decodes, and the result carries just its class name.
    Result<ArchiveRoot, QString> root(uint64_t uid)
    {
        ArchiveRoot result;
        const plist_t node = objectNode(uid);
        if (!node)
            return fail(m_error);
        result.className = classNameOf(node);
        if (!m_error.isEmpty())
            return fail(m_error);
        if (!isAllowedClass(result.className))
            return fail(disallowed(result.className));
        if (result.className == QLatin1String("NSAttributedString") || result.className == QLatin1String("NSMutableAttributedString")) {
            // Marking the root as in progress makes any reference back to it fail as a cycle. It
            // is never removed, because the root is decoded only once.
            m_inProgress.insert(uid);
            result.attributedString = attributedString(node);
            if (!result.attributedString)
                return fail(m_error);
        } else {
            value(uid, 0); // the whole graph must decode, as the platform's unarchiver insists
            if (!m_error.isEmpty())
                return fail(m_error);
        }
        return result;
    }

private:
    static QString disallowed(const QString& className)
    {
        return QStringLiteral("The archive holds an object of class \"%1\", which is not allowed here").arg(className);
    }

    // Keeps only the first error, so the explanation names the original failure rather than
    // failures that follow from it.
    void setError(const QString& text)
    {
        if (m_error.isEmpty())
            m_error = text;
    }

    void malformed(const QString& what)
    {
        setError(QStringLiteral("The keyed archive is malformed: ") + what);
    }

    plist_t objectNode(uint64_t uid)
    {
        // UIDs index $objects directly. Anything at or past its size is rejected before the uint32
        // cast below.
        if (uid >= m_count) {
            malformed(QStringLiteral("reference %1 is outside the object table").arg(uid));
            return nullptr;
        }
        return plist_array_get_item(m_objects, uint32_t(uid));
    }

    // The class an object node decodes as: plain property-list values stand for strings and
    // numbers; dictionaries name theirs through "$class".
    QString classNameOf(plist_t node)
    {
        switch (plist_get_node_type(node)) {
        case PLIST_STRING:
            return QStringLiteral("NSString");
        case PLIST_UINT:
        case PLIST_REAL:
        case PLIST_BOOLEAN:
            return QStringLiteral("NSNumber");
        case PLIST_DATA:
            return QStringLiteral("NSData");
        case PLIST_DATE:
            return QStringLiteral("NSDate");
        case PLIST_DICT:
            break;
        default:
            malformed(QStringLiteral("an object is neither a value nor a dictionary"));
            return {};
        }
        // A dictionary object names its class through a reference to a class dictionary whose
        // $classname must be a non-empty string.
        const auto classUid = uidOf(plist_dict_get_item(node, "$class"));
        if (!classUid) {
            malformed(QStringLiteral("an object has no class"));
            return {};
        }
        const plist_t classNode = objectNode(*classUid);
        if (!classNode)
            return {};
        const auto name = plist_get_node_type(classNode) == PLIST_DICT ? stringOf(plist_dict_get_item(classNode, "$classname"))
                                                                       : std::nullopt;
        if (!name || name->isEmpty()) {
            malformed(QStringLiteral("a class has no name"));
            return {};
        }
        return *name;
    }

    // The objects a member refers to: one UID, or an array of UIDs.
    std::optional<QList<uint64_t>> references(plist_t owner, const char* key)
    {
        // The member must be an array even when it holds a single reference. An empty array yields
        // an empty list.
        const plist_t member = plist_dict_get_item(owner, key);
        if (!member || plist_get_node_type(member) != PLIST_ARRAY) {
            malformed(QStringLiteral("\"%1\" is missing or not an array").arg(QLatin1String(key)));
            return std::nullopt;
        }
        QList<uint64_t> result;
        const uint32_t size = plist_array_get_size(member);
        for (uint32_t i = 0; i < size; ++i) {
            const auto uid = uidOf(plist_array_get_item(member, i));
            if (!uid) {
                malformed(QStringLiteral("\"%1\" holds something other than a reference").arg(QLatin1String(key)));
                return std::nullopt;
            }
            result.append(*uid);
        }
        return result;
    }

    QVariant value(uint64_t uid, int depth)
    {
        // Once an error is set, every call returns an invalid value at once. Callers therefore
        // need only test m_error after a batch of calls.
        if (!m_error.isEmpty())
            return {};
        if (depth > maxDepth) {
            malformed(QStringLiteral("objects are nested too deeply"));
            return {};
        }
        // The cache check comes before the in-progress check. An object referenced from two
        // places, without enclosing itself, is thus converted once and reused.
        if (const auto cached = m_converted.constFind(uid); cached != m_converted.cend())
            return *cached;
        if (m_inProgress.contains(uid)) {
            malformed(QStringLiteral("an object contains itself"));
            return {};
        }
        const plist_t node = objectNode(uid);
        if (!node)
            return {};
        // Object 0 holding the string $null converts to an invalid QVariant instead of failing the
        // class check.
        if (uid == 0 && stringOf(node) == QLatin1String("$null"))
            return {};
        const QString className = classNameOf(node);
        if (!m_error.isEmpty())
            return {};
        if (!isAllowedClass(className)) {
            setError(disallowed(className));
            return {};
        }
        m_inProgress.insert(uid);
        QVariant result = convert(node, className, depth);
        // Removing the UID after conversion lets sibling objects refer to the same object. A
        // reference from inside its own conversion fails at the in-progress check above.
        m_inProgress.remove(uid);
        m_converted.insert(uid, result);
        return result;
    }

    QVariant convert(plist_t node, const QString& className, int depth)
    {
        // Dereferencing is fine here because stringOf succeeds for every string node.
        if (plist_get_node_type(node) == PLIST_STRING)
            return *stringOf(node);
        if (QVariant value = PropertyList::scalar(node); value.isValid()) {
            // An archive's booleans are read as the integers 0 and 1.
            if (value.typeId() == QMetaType::Bool)
                return qlonglong(value.toBool() ? 1 : 0);
            return value;
        }

        if (className == QLatin1String("NSString") || className == QLatin1String("NSMutableString")) {
            const plist_t inner = plist_dict_get_item(node, "NS.string");
            if (const auto text = stringOf(inner))
                return *text;
            // NS.string may be inline characters or a reference to a further string object. A
            // reference goes through value and adds one level of depth.
            if (const auto uid = uidOf(inner)) {
                QVariant text = value(*uid, depth + 1);
                if (text.typeId() == QMetaType::QString)
                    return text;
            }
            malformed(QStringLiteral("a string has no characters"));
            return {};
        }
        if (className == QLatin1String("NSDictionary") || className == QLatin1String("NSMutableDictionary")) {
            const auto keys = references(node, "NS.keys");
            const auto objects = keys ? references(node, "NS.objects") : std::nullopt;
            if (!keys || !objects)
                return {};
            // Keys and values pair by position. When two keys share a string, QVariantMap keeps
            // the later value. A non-string key is stored under its toString form.
            if (keys->size() != objects->size()) {
                malformed(QStringLiteral("a dictionary has more keys than values or the reverse"));
                return {};
            }
            QVariantMap map;
            for (qsizetype i = 0; i < keys->size(); ++i) {
                const QVariant key = value(keys->at(i), depth + 1);
                const QVariant object = value(objects->at(i), depth + 1);
                if (!m_error.isEmpty())
                    return {};
                map.insert(key.toString(), object);
            }
            return map;
        }
        if (className == QLatin1String("NSArray") || className == QLatin1String("NSMutableArray")) {
            const auto objects = references(node, "NS.objects");
            if (!objects)
                return {};
            QVariantList list;
            for (const uint64_t uid : *objects) {
                list.append(value(uid, depth + 1));
                if (!m_error.isEmpty())
                    return {};
            }
            return list;
        }
        if (className == QLatin1String("NSAttributedString") || className == QLatin1String("NSMutableAttributedString")) {
            // Nested attributed strings are kept as their text.
            const auto nested = attributedString(node, depth + 1);
            return nested ? QVariant(nested->text) : QVariant();
        }
        // Reached when the class is NSNumber but the node is a dictionary, since plain numbers
        // have already returned above.
        malformed(QStringLiteral("a number is stored as a dictionary"));
        return {};
    }

    // Builds text and runs from an attributed-string dictionary. NSString must refer to a string.
    // NSAttributes, when present and the text is non-empty, gives either one dictionary covering
    // the whole text or a list indexed through NSAttributeInfo.
    std::optional<AttributedString> attributedString(plist_t node, int depth = 0)
    {
        AttributedString result;
        const auto stringUid = uidOf(plist_dict_get_item(node, "NSString"));
        if (!stringUid) {
            malformed(QStringLiteral("an attributed string has no characters"));
            return std::nullopt;
        }
        const QVariant text = value(*stringUid, depth + 1);
        if (!m_error.isEmpty())
            return std::nullopt;
        if (text.typeId() != QMetaType::QString) {
            malformed(QStringLiteral("an attributed string's characters are not a string"));
            return std::nullopt;
        }
        result.text = text.toString();

        const auto attributesUid = uidOf(plist_dict_get_item(node, "NSAttributes"));
        // Empty text, or missing attributes, gives a string with no runs.
        if (!attributesUid || result.text.isEmpty())
            return result;
        const QVariant attributes = value(*attributesUid, depth + 1);
        if (!m_error.isEmpty())
            return std::nullopt;
        if (attributes.typeId() == QMetaType::QVariantMap) {
            result.runs.append({result.text.size(), attributes.toMap()});
            return result;
        }
        if (attributes.typeId() != QMetaType::QVariantList) {
            malformed(QStringLiteral("an attributed string's attributes are neither a dictionary nor a list"));
            return std::nullopt;
        }

        // Several runs: NSAttributeInfo pairs each run's length with its dictionary's position.
        const QVariantList dictionaries = attributes.toList();
        const plist_t info = plist_dict_get_item(node, "NSAttributeInfo");
        const auto infoUid = uidOf(info);
        // The run table may be a reference to a data object or data stored inline.
        const plist_t infoNode = infoUid ? objectNode(*infoUid) : info;
        if (!infoNode || plist_get_node_type(infoNode) != PLIST_DATA) {
            malformed(QStringLiteral("an attributed string has several attribute dictionaries but no run table"));
            return std::nullopt;
        }
        uint64_t infoLength = 0;
        const auto* p = reinterpret_cast<const uchar*>(plist_get_data_ptr(infoNode, &infoLength));
        const uchar* end = p + infoLength;
        qsizetype covered = 0;
        // Each entry is a varint length followed by a varint dictionary index. For an 11-character
        // text, the bytes 05 00 06 01 give a run of 5 characters with dictionary 0 and a run of 6
        // with dictionary 1, covering all 11. A zero length, a run past the text or an index
        // outside the list fails.
        while (p < end) {
            quint64 length = 0;
            quint64 index = 0;
            if (!readVarint(p, end, length) || !readVarint(p, end, index) || length == 0
                || length > quint64(result.text.size() - covered) || index >= quint64(dictionaries.size())
                || dictionaries.at(qsizetype(index)).typeId() != QMetaType::QVariantMap) {
                malformed(QStringLiteral("an attributed string's run table does not fit its text"));
                return std::nullopt;
            }
            result.runs.append({qsizetype(length), dictionaries.at(qsizetype(index)).toMap()});
            covered += qsizetype(length);
        }
        if (covered != result.text.size()) {
            malformed(QStringLiteral("an attributed string's runs do not cover its text"));
            return std::nullopt;
        }
        return result;
    }

    plist_t m_objects;
    // Size of $objects, the bound checked for every UID.
    uint64_t m_count;
    // Finished conversions by UID, reused when an object is shared.
    QHash<uint64_t, QVariant> m_converted;
    // UIDs on the current conversion path. Meeting one of them again means an object contains
    // itself.
    QSet<uint64_t> m_inProgress;
    QString m_error;
};

} // namespace

namespace {

Result<ArchiveRoot, QString> unarchiveOrExplain(const QByteArray& data)
{
    // libplist takes a uint32 length, so larger data is refused before the cast below.
    if (data.isEmpty() || quint64(data.size()) > std::numeric_limits<uint32_t>::max())
        return fail(notAnArchive);
    // Parsing happens only after PlistLimits accepts the bytes.
    switch (PlistLimits::check(data)) {
    case PlistLimits::Verdict::acceptable:
        break;
    case PlistLimits::Verdict::malformed:
        return fail(notAnArchive);
    case PlistLimits::Verdict::tooComplex:
        return fail(QStringLiteral("The property list is nested too deeply or too large"));
    }
    plist_t parsed = nullptr;
    plist_from_memory(data.constData(), uint32_t(data.size()), &parsed);
    // PlistPtr frees the parsed tree on every return. The Decoder below reads from that tree, and
    // its results are Qt values, so nothing refers to the tree afterwards.
    const PlistPtr root(parsed);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT)
        return fail(notAnArchive);
    const auto archiver = stringOf(plist_dict_get_item(parsed, "$archiver"));
    const plist_t objects = plist_dict_get_item(parsed, "$objects");
    const plist_t top = plist_dict_get_item(parsed, "$top");
    // Comparing the optional with a string fails when $archiver is missing or is not a string.
    if (archiver != QLatin1String("NSKeyedArchiver") || !objects || plist_get_node_type(objects) != PLIST_ARRAY || !top
        || plist_get_node_type(top) != PLIST_DICT)
        return fail(notAnArchive);
    const auto rootUid = uidOf(plist_dict_get_item(top, "root"));
    if (!rootUid)
        return fail(QStringLiteral("The keyed archive has no root object"));
    Decoder decoder(objects);
    return decoder.root(*rootUid);
}

} // namespace

Result<ArchiveRoot, DecoderError> KeyedUnarchiver::unarchive(const QByteArray& data)
{
    auto root = unarchiveOrExplain(data);
    if (!root)
        return fail(DecoderError::decodingFailed(root.error()));
    return std::move(root).value();
}

} // namespace velto
