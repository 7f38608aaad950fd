/*
 * Decides whether a message repeats one seen shortly before in the same chat, with the same
 * direction, sender and text. One entry per key keeps the latest row id and date. Entries dated
 * more than pruneAfter before the incoming date are dropped first.
 */
#include "urlballoondedupe.h"

namespace velto {

bool URLBalloonDedupe::shouldSkip(qint64 chatID, bool isFromMe, const QString& sender, const QString& text,
                                  qint64 rowID, const QDateTime& date)
{
    if (text.isEmpty())
        return false;

    if (!m_entries.isEmpty()) {
        const QDateTime oldest = date.addSecs(-pruneAfter.count());
        m_entries.removeIf([&oldest](const auto& it) { return it.value().date < oldest; });
    }

    const QString key = QString::number(chatID) + QLatin1Char('|') + QLatin1Char(isFromMe ? '1' : '0')
        + QLatin1Char('|') + sender + QLatin1Char('|') + text;
    const Entry entry{rowID, date};
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        m_entries.insert(key, entry);
        return false;
    }
    const Entry stored = it.value();
    it.value() = entry;
    // A newer row is skipped only when it falls within duplicateWithin of the stored date. The
    // stored entry moves to the new row either way.
    if (stored.rowID < rowID)
        return date <= stored.date.addSecs(duplicateWithin.count());
    return true; // the same row or an older one seen again
}

} // namespace velto
