/*
 * Converts a property list into Qt values once PlistLimits accepts it. read refuses empty or
 * oversized data, runs the limits check and lets libplist parse. It then converts the tree
 * recursively through convert, which uses scalar for booleans, integers and reals, and frees the
 * parsed tree on return. description gives readable text for each ReadError.
 */
#include "propertylist.h"

#include "plistlimits.h"

#include <plist/plist.h>

#include <QVariantList>
#include <QVariantMap>

#include <cstdlib>
#include <limits>
#include <memory>

namespace velto::PropertyList {

QVariant scalar(void* node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return bool(value);
    }
    case PLIST_UINT: {
        // A binary list cannot hold an unsigned value beyond 2^63 other than as such a pattern.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // For example, the unsigned value 2^64 - 1 comes out as -1.
        return qint64(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    default:
        return QVariant();
    }
}

namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The limits check has bounded the depth and the expanded node count already.
QVariant convert(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
    case PLIST_UINT:
    case PLIST_REAL:
        return scalar(node);
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        // Seconds and microseconds combine into one double. For example, 10 seconds and 500000
        // microseconds give 10.5.
        return double(seconds) + double(micros) / 1e6;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* value = plist_get_string_ptr(node, &length);
        // A null string pointer gives an empty QString rather than a failure.
        return value ? QString::fromUtf8(value, qsizetype(length)) : QString();
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* value = plist_get_data_ptr(node, &length);
        return value ? QByteArray(value, qsizetype(length)) : QByteArray();
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return quint64(value);
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        list.reserve(qsizetype(size));
        for (uint32_t i = 0; i < size; ++i)
            list.append(convert(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        // The iterator yields a null key at the end. Each key is freed after it is copied into a
        // QString, and the iterator is freed after the loop.
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            if (!key)
                break;
            // A null value is kept as an invalid QVariant under its key.
            map.insert(QString::fromUtf8(key), value ? convert(value) : QVariant());
            std::free(key);
        }
        std::free(iterator);
        return map;
    }
    case PLIST_NONE:
        break;
    }
    return QVariant();
}

} // namespace

QString description(ReadError error)
{
    switch (error) {
    case ReadError::tooComplex:
        return QStringLiteral("The property list is too large or nested too deeply");
    case ReadError::unreadable:
        return QStringLiteral("The data is not a property list");
    }
    // Reached only for a value outside the enum, and gives an empty string.
    return QString();
}

Result<QVariant, ReadError> read(const QByteArray& data)
{
    if (data.isEmpty() || quint64(data.size()) > std::numeric_limits<uint32_t>::max())
        return fail(data.isEmpty() ? ReadError::unreadable : ReadError::tooComplex);
    switch (PlistLimits::check(data)) {
    case PlistLimits::Verdict::acceptable:
        break;
    case PlistLimits::Verdict::malformed:
        return fail(ReadError::unreadable);
    case PlistLimits::Verdict::tooComplex:
        return fail(ReadError::tooComplex);
    }
    plist_t parsed = nullptr;
    plist_from_memory(data.constData(), uint32_t(data.size()), &parsed);
    // Frees the tree when read returns. By then convert has copied everything into Qt values.
    const PlistPtr root(parsed);
    if (!parsed)
        return fail(ReadError::unreadable);
    return convert(parsed);
}

} // namespace velto::PropertyList
