#include "typedstreamparser.h"

#include "AttributedStringDecoderLib/typedstreamtags.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cstring>

namespace velto::TypedStreamParser {

namespace {

// The "+" type tag of an NSString's content, then a length, the UTF-8 bytes and the object end.
constexpr uchar stringTypeLength = 0x01;
constexpr uchar stringType = 0x2B;
using typedstream::tagEnd;
using typedstream::tagInt16;
using typedstream::tagInt32;
using typedstream::tagNew;

bool isLeadingJunk(char32_t c)
{
    if (c == U'\r' || c == U'\n')
        return true;
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

void stripLeadingControlCharacters(QString& text)
{
    qsizetype i = 0;
    while (i < text.size()) {
        char32_t c = text.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        if (!isLeadingJunk(c))
            break;
        i += width;
    }
    if (i > 0)
        text.remove(0, i);
}

qsizetype graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

quint32 readLittleEndian(const uchar* p, int bytes)
{
    quint32 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

struct Candidate {
    qsizetype begin = 0;
    qsizetype length = 0;
    bool exact = false; // bounded by its own length prefix rather than by the next 86 84
    bool found = false;
};

// Finds the object end marker 86 84 at or after a position. The positions asked for only grow,
// so the search never goes back over bytes it has already read: one pass over the blob in all.
class EndMarkerFinder {
public:
    EndMarkerFinder(const uchar* b, qsizetype n)
        : m_b(b)
        , m_n(n)
    {
    }

    // The first k >= from with b[k] = 86 and b[k+1] = 84, or -1 when there is none.
    qsizetype from(qsizetype from)
    {
        if (m_found >= from)
            return m_found;
        if (m_exhausted)
            return -1;
        for (qsizetype k = std::max(from, m_searchedUpTo); k <= m_n - 2; ++k) {
            if (m_b[k] == tagEnd && m_b[k + 1] == tagNew) {
                m_found = k;
                m_searchedUpTo = k + 1;
                return k;
            }
        }
        m_exhausted = true;
        return -1;
    }

private:
    const uchar* m_b;
    qsizetype m_n;
    qsizetype m_found = -1;
    qsizetype m_searchedUpTo = 0;
    bool m_exhausted = false;
};

// The string content that starts at `start` (just after 01 2B). A length prefix in any of its
// three forms is trusted when that many bytes fit and the string object's end marker follows;
// a stray 01 2B elsewhere in the blob rarely passes both checks. Without a usable prefix the
// content runs to the next 86 84, dropping a first byte that matches the length.
Candidate candidateAt(const uchar* b, qsizetype n, qsizetype start, EndMarkerFinder& endMarker)
{
    Candidate result;
    const uchar tag = b[start];
    qsizetype textStart = -1;
    quint64 length = 0;
    if (tag < 0x80) {
        textStart = start + 1;
        length = tag;
    } else if (tag == tagInt16 && n - start >= 3) {
        textStart = start + 3;
        length = readLittleEndian(b + start + 1, 2);
    } else if (tag == tagInt32 && n - start >= 5) {
        textStart = start + 5;
        length = readLittleEndian(b + start + 1, 4);
    }
    if (textStart >= 0 && length < quint64(n - textStart) && b[textStart + qsizetype(length)] == tagEnd) {
        result.begin = textStart;
        result.length = qsizetype(length);
        result.exact = true;
        result.found = true;
        return result;
    }

    const qsizetype k = endMarker.from(start);
    if (k < 0)
        return result;
    result.begin = start;
    result.length = k - start;
    result.found = true;
    if (result.length >= 2 && qsizetype(b[start]) == result.length - 1) {
        ++result.begin;
        --result.length;
    }
    return result;
}

} // namespace

QString parseAttributedBody(const QByteArray& data)
{
    if (data.isEmpty())
        return {};

    const auto* b = reinterpret_cast<const uchar*>(data.constData());
    const qsizetype n = data.size();
    QString best;
    qsizetype bestCount = 0;
    bool exactSeen = false;

    // Every 01 2B is tried except those inside a string already read: those bytes are that
    // string's text, not framing. Skipping them keeps the scan linear (a text repeating
    // U+0001 "+" would otherwise start a new candidate, and a conversion, every two bytes)
    // and loses nothing, as such a nested candidate is part of the enclosing one.
    EndMarkerFinder endMarker(b, n);
    for (qsizetype j = 0; j + 1 < n; ++j) {
        const void* hit = std::memchr(b + j, stringTypeLength, size_t(n - 1 - j));
        if (!hit)
            break;
        j = static_cast<const uchar*>(hit) - b;
        if (b[j + 1] != stringType)
            continue;
        const qsizetype start = j + 2;
        if (start > n - 2)
            continue;
        const Candidate candidate = candidateAt(b, n, start, endMarker);
        if (!candidate.found)
            continue;
        // Resume at the candidate's end marker (the loop's step moves onto it; it is not 01).
        j = std::max(j, candidate.begin + candidate.length - 1);
        exactSeen = exactSeen || candidate.exact;
        // UTF-8 never gives more UTF-16 units than bytes, nor a string more clusters than units:
        // a candidate no longer than the best count cannot win and is not converted at all.
        if (candidate.length <= bestCount)
            continue;
        QString text = QString::fromUtf8(reinterpret_cast<const char*>(b + candidate.begin), candidate.length);
        stripLeadingControlCharacters(text);
        if (text.size() <= bestCount)
            continue;
        const qsizetype count = graphemeCount(text);
        if (count > bestCount) {
            best = std::move(text);
            bestCount = count;
        }
    }

    // A string read by its own length is the body's text even when it is empty (a blank
    // message); falling back to the whole blob would turn the archive's framing into text.
    if (!best.isEmpty() || exactSeen)
        return best;
    QString whole = QString::fromUtf8(data);
    stripLeadingControlCharacters(whole);
    return whole;
}

} // namespace velto::TypedStreamParser
