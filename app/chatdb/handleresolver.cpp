/*
 * Turns a handle row id from the Messages database into a normalised address. resolveHandleId
 * reads the handle's id column through one process-wide read pool and passes it to normalize.
 * normalize rewrites phone-shaped text to its digits, keeping a leading "+", and lowercases
 * anything containing "@". resolveHandleIdAsync runs the same blocking lookup on the Qt thread
 * pool. No pool, a query error, no matching row or a blank id all yield no value.
 */
#include "handleresolver.h"

#include "platform/dbreadpool.h"
#include "platform/logger.h"
#include "platform/platform.h"

#include <QCoroFuture>
#include <QDir>
#include <QRegularExpression>
#include <QtConcurrent>

#include <mutex>

namespace velto::HandleResolver {

namespace {

const Logger& log()
{
    static const Logger logger("HandleResolver");
    return logger;
}

// Spaces and tabs only: a line break is part of the value.
bool isHorizontalSpace(QChar c)
{
    // Tab is a control character, so it is tested on its own; Separator_Space covers the ordinary
    // space and other space separators, while line feeds are not in that category.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Trims only horizontal space from both ends, e.g. " \t x\n " → "x\n".
QString trimHorizontal(const QString& value)
{
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && isHorizontalSpace(value.at(begin)))
        ++begin;
    while (end > begin && isHorizontalSpace(value.at(end - 1)))
        --end;
    return value.mid(begin, end - begin);
}

// The pool is opened once for the whole process; the mutex keeps two first callers from both
// opening one. A failed open is not remembered, so the next call tries again.
std::shared_ptr<db::ReadPool> cachedPool()
{
    static std::mutex mutex;
    static std::shared_ptr<db::ReadPool> pool;
    std::lock_guard lock(mutex);
    if (pool)
        return pool;
    const QString path = QDir(Platform::homeDirectory()).filePath(QStringLiteral("Library/Messages/chat.db"));
    db::ReadPool::Options options;
    options.label = QStringLiteral("HandleResolver");
    auto opened = db::ReadPool::open(path, options);
    if (!opened) {
        log().error(QStringLiteral("Failed to open chat.db for handle resolution: ") + opened.error().description());
        return nullptr;
    }
    pool = std::move(opened).value();
    return pool;
}

} // namespace

std::optional<QString> normalize(const QString& rawId)
{
    // Unicode-aware \d and \s, as the platform's regular expressions have them.
    static const QRegularExpression phoneShape(QStringLiteral("^[+\\d\\s\\-()]+$"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression phonePunctuation(QStringLiteral("[\\s\\-()+]"),
                                                     QRegularExpression::UseUnicodePropertiesOption);
    const QString trimmed = trimHorizontal(rawId);
    if (trimmed.isEmpty())
        return std::nullopt;
    // Only digits, whitespace, "+", "-" and parentheses qualify. "+1 (555) 010-0199" loses its
    // spaces, dashes, parentheses and "+" to become "15550100199", then gets its leading "+" back.
    // A "+" elsewhere is simply dropped: "1+2" → "12".
    if (phoneShape.match(trimmed).hasMatch()) {
        QString digits = trimmed;
        digits.remove(phonePunctuation);
        // Punctuation-only text such as "()" leaves no digits and falls through to be returned
        // trimmed.
        if (!digits.isEmpty())
            return trimmed.startsWith(QLatin1Char('+')) ? QLatin1Char('+') + digits : digits;
    }
    // Text with an "@" is lowercased whole; any other text comes back only trimmed.
    if (trimmed.contains(QLatin1Char('@')))
        return trimmed.toLower();
    return trimmed;
}

std::optional<QString> resolveHandleId(qint64 handleId)
{
    const std::shared_ptr<db::ReadPool> pool = cachedPool();
    if (!pool)
        return std::nullopt;
    // Blocks the calling thread while the lambda runs on one of the pool's connections.
    auto raw = pool->read([handleId](db::Connection& connection) -> Result<std::optional<QString>, db::Error> {
        auto statement = connection.prepare(QStringLiteral("SELECT id FROM handle WHERE ROWID = ?"), handleId);
        if (!statement)
            return fail(statement.error());
        std::optional<QString> id;
        // ROWID is unique, so at most one row sets id; with no matching row it stays empty.
        auto done = statement->forEachRow([&id](const db::Statement& row) { id = row.optionalText("id"); });
        if (!done)
            return fail(done.error());
        return id;
    });
    // Errors are logged and reported as no value, the same result as an unknown handle.
    if (!raw) {
        log().error(QStringLiteral("Failed to resolve handle %1: %2").arg(handleId).arg(raw.error().description()));
        return std::nullopt;
    }
    if (!raw.value())
        return std::nullopt;
    return normalize(*raw.value());
}

QCoro::Task<std::optional<QString>> resolveHandleIdAsync(qint64 handleId)
{
    // A named future, not a temporary inside co_await (see ChatDBReader's onPool).
    auto future = QtConcurrent::run([handleId] { return resolveHandleId(handleId); });
    co_return co_await future;
}

} // namespace velto::HandleResolver
