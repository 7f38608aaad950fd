/*
 * Builds the archive in m_out as the caller writes. The constructor puts the header first,
 * writeInt picks the shortest integer form, and three hash tables remember what was written so
 * that repeats become back-references. Shared strings are numbered from 0 in their own table.
 * Objects, classes and C strings share the m_objects counter in order of appearance.
 */
#include "typedstreamwriter.h"

#include <QtEndian>

#include <limits>

namespace velto::sim {

namespace {

constexpr char tagNew = char(0x84);
constexpr char tagNil = char(0x85);
constexpr char tagEnd = char(0x86);
// Back-references count from this value upwards, written as integers.
constexpr qint64 firstReference = -110;

template <typename T>
void appendLittleEndian(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

} // namespace

TypedStreamWriter::TypedStreamWriter()
{
    // Stream version 4, the signature, and the archiver's system version 1000.
    m_out.append(char(0x04));
    m_out.append(char(11));
    m_out.append("streamtyped");
    // 1000 is outside the one-byte range, so it goes out as 0x81 followed by E8 03.
    writeInt(1000);
}

void TypedStreamWriter::writeInt(qint64 value)
{
    // The one-byte range stops at -110, so the prefixes 0x81, 0x82, 0x87 and the tags 0x84–0x86
    // never read as plain values.
    if (value >= firstReference && value <= 127) {
        m_out.append(char(value));
    } else if (value >= std::numeric_limits<qint16>::min() && value <= std::numeric_limits<qint16>::max()) {
        m_out.append(char(0x81));
        appendLittleEndian(m_out, qint16(value));
    } else if (value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max()) {
        m_out.append(char(0x82));
        appendLittleEndian(m_out, qint32(value));
    } else {
        m_out.append(char(0x87));
        appendLittleEndian(m_out, value);
    }
}

void TypedStreamWriter::writeReference(int index)
{
    // Index 0 becomes -110, the single byte 0x92.
    writeInt(firstReference + index);
}

void TypedStreamWriter::writeSharedString(const QByteArray& text)
{
    const auto known = m_strings.constFind(text);
    if (known != m_strings.cend()) {
        writeReference(*known);
        return;
    }
    // A new string takes the next index in the shared-string table, which counts apart from
    // objects.
    const int index = int(m_strings.size());
    m_strings.insert(text, index);
    m_out.append(tagNew);
    writeBytes(text);
}

int TypedStreamWriter::beginObject(const QList<ClassInfo>& classChain)
{
    m_out.append(tagNew);
    // The object is numbered before its classes, so they take the numbers after it.
    const int object = nextObject();
    for (const ClassInfo& info : classChain) {
        const auto known = m_classes.constFind(info.name);
        if (known != m_classes.cend()) {
            writeReference(*known);
            // A known class ends the chain. Its superclasses were written along with it earlier,
            // so no nil follows.
            return object;
        }
        m_out.append(tagNew);
        m_classes.insert(info.name, nextObject());
        writeSharedString(info.name);
        writeInt(info.version);
    }
    m_out.append(tagNil);
    return object;
}

void TypedStreamWriter::endObject()
{
    m_out.append(tagEnd);
}

void TypedStreamWriter::writeObjectReference(int objectNumber)
{
    writeReference(objectNumber);
}

void TypedStreamWriter::writeCString(const QByteArray& text)
{
    const auto known = m_cstrings.constFind(text);
    if (known != m_cstrings.cend()) {
        writeReference(*known);
        return;
    }
    m_out.append(tagNew);
    // The C string takes an object number, and its characters are also entered as a shared string.
    m_cstrings.insert(text, nextObject());
    writeSharedString(text);
}

void TypedStreamWriter::writeBytes(const QByteArray& bytes)
{
    writeInt(bytes.size());
    m_out.append(bytes);
}

} // namespace velto::sim
