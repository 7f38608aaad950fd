#pragma once

#include "platform/result.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace velto::PropertyList {

enum class ReadError {
    tooComplex, // over the size, nesting or node limits (see PlistLimits)
    unreadable, // not a property list libplist can read
};

QString description(ReadError error);

// A binary or XML property list as Qt values, read only when it stays within PlistLimits:
// dictionaries become QVariantMap, arrays QVariantList, strings QString, data QByteArray,
// integers qint64 (quint64 above its range), reals double, dates double seconds since
// 2001-01-01, booleans bool and keyed-archive UIDs quint64. Every property list the relay takes
// from the Messages database goes through here, so a small crafted blob cannot cost seconds and
// gigabytes.
Result<QVariant, ReadError> read(const QByteArray& data);

// The value of one libplist node (a plist_t) that is a boolean (bool), an integer (qint64: libplist
// keeps negative integers as their two's-complement bit pattern) or a real (double); an
// invalid QVariant for any other node.
QVariant scalar(void* node);

} // namespace velto::PropertyList
