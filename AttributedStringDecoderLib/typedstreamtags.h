#pragma once

#include <QtGlobal>

// The one-byte tags of the legacy typedstream format, shared by the full unarchiver and the
// quick text scanner.
namespace velto::typedstream {

constexpr uchar tagInt16 = 0x81; // a 2-byte little-endian integer follows
constexpr uchar tagInt32 = 0x82; // a 4-byte one
constexpr uchar tagReal = 0x83;
constexpr uchar tagNew = 0x84; // an object, class or string not seen before follows
constexpr uchar tagNil = 0x85;
constexpr uchar tagEnd = 0x86; // the end of an object
constexpr uchar tagInt64 = 0x87;
// Bytes from here up refer to earlier entries of a table.
constexpr uchar referenceBase = 0x92;

} // namespace velto::typedstream
