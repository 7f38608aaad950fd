/*
 * Reads a message's edit summary, a property list, into versions per edited part, retracted part
 * indexes and each part's range in the original body, then rebuilds the latest text from those.
 * readSummaryInfo builds the history that latestText combines with the body text. Entries with
 * malformed keys or values are skipped; only an unreadable property list fails the read.
 */
#include "messageedits.h"

#include "AttributedStringDecoderLib/attributedstringdecoder.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <climits>

namespace velto {

// Newest date over every version of every edited part; nullopt when no part was edited.
std::optional<double> MessageEditHistory::lastEditedAt() const
{
    std::optional<double> newest;
    for (const QList<Version>& versions : editedParts) {
        for (const Version& version : versions) {
            if (!newest || version.date > *newest)
                newest = version.date;
        }
    }
    return newest;
}

namespace MessageEdits {

namespace {

// Part keys are decimal strings: "2" gives 2, while "-1" or "x" give no part.
std::optional<int> partIndex(const QString& key)
{
    bool ok = false;
    const int index = key.toInt(&ok);
    return ok && index >= 0 ? std::optional<int>(index) : std::nullopt;
}

std::optional<qint64> integerOf(const QVariant& value)
{
    // Only numeric and boolean variants count, so a string "3" is not taken as 3.
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

} // namespace

Result<MessageEditHistory, PropertyList::ReadError> readSummaryInfo(const QByteArray& summaryInfo)
{
    MessageEditHistory history;
    // An empty blob means no edits rather than an error.
    if (summaryInfo.isEmpty())
        return history;
    auto parsed = PropertyList::read(summaryInfo);
    if (!parsed)
        return fail(parsed.error());
    const QVariantMap root = parsed->toMap();

    const QVariantMap edits = root.value(QStringLiteral("ec")).toMap();
    for (auto part = edits.cbegin(); part != edits.cend(); ++part) {
        const std::optional<int> index = partIndex(part.key());
        if (!index)
            continue;
        QList<MessageEditHistory::Version> versions;
        // Versions keep their stored order and latestText takes the last as newest; a body that
        // fails to decode leaves that version's text empty but keeps its date.
        for (const QVariant& entry : part.value().toList()) {
            const QVariantMap fields = entry.toMap();
            MessageEditHistory::Version version;
            version.date = fields.value(QStringLiteral("d")).toDouble();
            const QByteArray body = fields.value(QStringLiteral("t")).toByteArray();
            if (!body.isEmpty()) {
                if (auto decoded = decodeAttributedString(body))
                    version.text = decoded->text;
            }
            versions.append(std::move(version));
        }
        // Only parts with versions are kept, which lets latestText take the last version without
        // an empty check.
        if (!versions.isEmpty())
            history.editedParts.insert(*index, versions);
    }

    for (const QVariant& entry : root.value(QStringLiteral("rp")).toList()) {
        // Entries that are not numbers, or fall outside 0..INT_MAX, are dropped.
        if (const auto index = integerOf(entry); index && *index >= 0 && *index <= INT_MAX)
            history.retractedParts.append(int(*index));
    }
    std::sort(history.retractedParts.begin(), history.retractedParts.end());

    const QVariantMap ranges = root.value(QStringLiteral("otr")).toMap();
    for (auto part = ranges.cbegin(); part != ranges.cend(); ++part) {
        const std::optional<int> index = partIndex(part.key());
        const QVariantMap fields = part.value().toMap();
        const auto offset = integerOf(fields.value(QStringLiteral("lo")));
        const auto length = integerOf(fields.value(QStringLiteral("le")));
        // A range is kept only with a valid part key and a non-negative offset and length.
        if (index && offset && length && *offset >= 0 && *length >= 0)
            history.partRanges.insert(*index, MessageEditHistory::PartRange{qsizetype(*offset), qsizetype(*length)});
    }
    return history;
}

// Example: ranges 0:(0, 5) and 1:(5, 6) over "Hello world", with part 1 edited to " there", give
// "Hello there".
std::optional<QString> latestText(const MessageEditHistory& history, const std::optional<QString>& bodyText)
{
    if (!history.isEdited())
        return std::nullopt;
    auto newest = [&history](int part) { return history.editedParts.value(part).constLast().text; };

    // One edited part and at most one range: that part's newest text stands for the whole message.
    const bool onePart = history.partRanges.size() <= 1 && history.editedParts.size() == 1;
    if (onePart)
        return newest(history.editedParts.firstKey());

    // Several parts: the body's text gives the parts nobody edited, when the ranges fit it.
    bool rangesFit = bodyText.has_value() && !history.partRanges.isEmpty();
    if (rangesFit) {
        for (const MessageEditHistory::PartRange& range : history.partRanges) {
            // Any range past the body's end means the body no longer matches, so only the edited
            // parts are joined below.
            if (range.offset + range.length > bodyText->size()) {
                rangesFit = false;
                break;
            }
        }
    }
    QString text;
    if (rangesFit) {
        for (auto part = history.partRanges.cbegin(); part != history.partRanges.cend(); ++part) {
            // Retracted parts are left out whether or not they were edited.
            if (history.retractedParts.contains(part.key()))
                continue;
            text += history.editedParts.contains(part.key())
                ? newest(part.key())
                : bodyText->mid(part.value().offset, part.value().length);
        }
        return text;
    }
    // Fallback without usable ranges: newest texts of the edited, unretracted parts in part order.
    for (auto part = history.editedParts.cbegin(); part != history.editedParts.cend(); ++part) {
        if (!history.retractedParts.contains(part.key()))
            text += part.value().constLast().text;
    }
    return text;
}

} // namespace MessageEdits

} // namespace velto
