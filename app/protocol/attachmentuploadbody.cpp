/*
 * Serves a multipart/form-data request body as a read-only device made of three regions: a
 * prebuilt head (boundary and the file part's headers), the file's bytes read on demand, and a
 * prebuilt tail (closing the file part, a messageId field and the final boundary). open() records
 * the file length, which fixes where the file region ends and the tail begins, so size() and
 * readData depend on it. readData maps each position to its region, so a seek back re-reads the
 * file from the matching offset.
 */
#include "attachmentuploadbody.h"

#include <cstring>

namespace velto {

namespace {

const QByteArray crlf = QByteArrayLiteral("\r\n");

// RFC 9110 token characters.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also matches the string's terminating NUL, so without the second test a '\0' byte
    // would count as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(QByteArrayView text)
{
    // An empty half is not a token, so "text/" or "/plain" falls back to the default type.
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

} // namespace

AttachmentUploadBody::AttachmentUploadBody(const QString& path, const QByteArray& boundary, const QString& fileName,
                                           const QString& mimeType, const QString& messageId, QObject* parent)
    : QIODevice(parent)
    , m_file(path, this) // a child, so it moves between threads with the body
    , m_head(head(boundary, fileName, mimeType))
    , m_tail(tail(boundary, messageId))
{
}

QByteArray AttachmentUploadBody::quotedFileName(const QString& name)
{
    // The name comes from whoever sent the message: it must not end the quoted string or the
    // header line early.
    const QByteArray utf8 = name.toUtf8();
    QByteArray quoted;
    quoted.reserve(utf8.size());
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes other than tab, and DEL, are dropped, so a CR or LF in the name cannot
        // start a new header line; bytes of 0x80 and above pass through, keeping UTF-8 names
        // intact.
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            continue;
        // Example: the name a"b is written as a\"b, so the quote cannot close the filename string.
        if (c == '"' || c == '\\')
            quoted.append('\\');
        quoted.append(c);
    }
    return quoted;
}

QByteArray AttachmentUploadBody::mediaType(const QString& mimeType)
{
    QByteArray text = mimeType.toUtf8();
    const qsizetype slash = text.indexOf('/');
    // slash > 0 rejects a leading slash; both halves must be tokens, so "text/plain; charset=x"
    // (space, ';', '=') is sent as application/octet-stream.
    if (slash > 0 && isToken(QByteArrayView(text).first(slash)) && isToken(QByteArrayView(text).sliced(slash + 1)))
        return text;
    return QByteArrayLiteral("application/octet-stream");
}

QByteArray AttachmentUploadBody::head(const QByteArray& boundary, const QString& fileName, const QString& mimeType)
{
    // The head ends with an empty line, so the file's bytes follow directly as the part's content.
    return "--" + boundary + crlf                                                                    //
           + "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedFileName(fileName) + '"' + crlf //
           + "Content-Type: " + mediaType(mimeType) + crlf + crlf;
}

QByteArray AttachmentUploadBody::tail(const QByteArray& boundary, const QString& messageId)
{
    // The leading CRLF ends the file content before the next boundary; the closing boundary
    // carries the trailing "--".
    return crlf                                                                 //
           + "--" + boundary + crlf                                             //
           + "Content-Disposition: form-data; name=\"messageId\"" + crlf + crlf //
           + messageId.toUtf8() + crlf                                          //
           + "--" + boundary + "--" + crlf;
}

bool AttachmentUploadBody::open(OpenMode)
{
    // The requested mode is ignored: the body only ever opens for reading.
    if (!m_file.open(QIODevice::ReadOnly)) {
        setErrorString(m_file.errorString());
        return false;
    }
    // The length is taken once; if the file later shrinks, readData fails instead of yielding
    // fewer bytes than size() promised.
    m_fileSize = m_file.size();
    // Unbuffered keeps pos() equal to the next byte readData must produce.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void AttachmentUploadBody::close()
{
    m_file.close();
    QIODevice::close();
}

qint64 AttachmentUploadBody::size() const
{
    return m_head.size() + m_fileSize + m_tail.size();
}

bool AttachmentUploadBody::seek(qint64 pos)
{
    // Seeking exactly to size(), the end of the body, is allowed; any position past it is refused.
    if (pos < 0 || pos > size())
        return false;
    return QIODevice::seek(pos);
}

qint64 AttachmentUploadBody::readData(char* data, qint64 maxSize)
{
    // Unbuffered, so pos() is where this read starts.
    qint64 pos = this->pos();
    const qint64 fileEnd = m_head.size() + m_fileSize;
    qint64 done = 0;
    // One call may cross all regions: with a 100-byte head, a 1000-byte file and maxSize 4096 at
    // pos 0, it copies 100 head bytes, reads 1000 file bytes, then copies the tail.
    while (done < maxSize && pos < size()) {
        qint64 n = 0;
        if (pos < m_head.size()) {
            n = qMin(maxSize - done, m_head.size() - pos);
            std::memcpy(data + done, m_head.constData() + pos, size_t(n));
        } else if (pos < fileEnd) {
            const qint64 offset = pos - m_head.size();
            // The file is only re-seeked when its position differs from the body's, as after a
            // seek back.
            if (m_file.pos() != offset && !m_file.seek(offset)) {
                setErrorString(m_file.errorString());
                return -1;
            }
            n = m_file.read(data + done, qMin(maxSize - done, m_fileSize - offset));
            if (n < 0) {
                setErrorString(m_file.errorString());
                return -1;
            }
            // Zero bytes before m_fileSize is reached means the file shrank after open().
            if (n == 0) {
                setErrorString(QStringLiteral("The file became shorter while it was being sent"));
                return -1;
            }
        } else {
            const qint64 offset = pos - fileEnd;
            n = qMin(maxSize - done, m_tail.size() - offset);
            std::memcpy(data + done, m_tail.constData() + offset, size_t(n));
        }
        done += n;
        pos += n;
    }
    return done;
}

// Writes are refused; the body is a source only.
qint64 AttachmentUploadBody::writeData(const char*, qint64)
{
    return -1;
}

} // namespace velto
