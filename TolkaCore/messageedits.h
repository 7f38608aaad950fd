#pragma once

#include "AttributedStringDecoderLib/propertylist.h"
#include "platform/result.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace velto {

// What a row's message_summary_info says about edits and unsent parts. Messages keeps the edit
// history of each part of a message there ("ec": part index → versions, oldest first), the parts
// taken back ("rp") and where each part lies in the body's text ("otr": UTF-16 offset and length).
struct MessageEditHistory {
    struct Version {
        QString text; // decoded from the version's archived body; empty when it does not decode
        double date = 0; // seconds since 2001-01-01 UTC
    };
    struct PartRange {
        qsizetype offset = 0;
        qsizetype length = 0;
    };

    QMap<int, QList<Version>> editedParts;
    QList<int> retractedParts;
    QMap<int, PartRange> partRanges;

    bool isEdited() const { return !editedParts.isEmpty(); }
    // The date of the newest version of any part, seconds since 2001; none when nothing was edited.
    std::optional<double> lastEditedAt() const;
};

namespace MessageEdits {

// Reads a message_summary_info cell (binary or XML property list) within the property-list
// limits. An empty cell is an empty history; a cell that is no property list, or too large or
// complex to read safely, is an error.
Result<MessageEditHistory, PropertyList::ReadError> readSummaryInfo(const QByteArray& summaryInfo);

// The text of an edited message as it reads now. A message of one part is the newest version of
// that part. A message of several parts is put together from the body's text cut at the part
// ranges, each edited part replaced by its newest version and each unsent part left out; where
// the ranges do not fit the body (or there is no body), only the edited parts' newest versions
// are joined. Nothing when the history holds no edit.
std::optional<QString> latestText(const MessageEditHistory& history, const std::optional<QString>& bodyText);

} // namespace MessageEdits

} // namespace velto
