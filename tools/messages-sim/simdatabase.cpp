/*
 * Wraps one SQLite connection. open sets it up, exec runs SQL whose rows are ignored, prepare
 * hands out statements for the caller to step, and queryText and columns are short queries built
 * on prepare. Failures become Database errors whose text lastError reads from the connection's
 * latest failure. That message is overwritten by the next call, so it must be read first.
 */
#include "simdatabase.h"

#include <sqlite3.h>

namespace velto::sim {

SimDatabase::~SimDatabase()
{
    close();
}

Result<void, SimulatorError> SimDatabase::open(const QString& path, bool create)
{
    close();
    // NOMUTEX drops SQLite's per-connection lock, so one connection must not be used from two
    // threads at once.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, so the message is read before
        // close() discards it.
        const SimulatorError error = lastError(QStringLiteral("open ") + path);
        close();
        return fail(error);
    }
    // A locked database is retried for up to 5000 ms before a call fails as busy.
    sqlite3_busy_timeout(m_db, 5000);
    sqlite3_extended_result_codes(m_db, 1);
    // Like Messages, which keeps its connection open, leave the -wal file in place between
    // writers, so that a watcher sees the same files as on a Mac.
    int persist = 1;
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    return {};
}

void SimDatabase::close()
{
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

Result<void, SimulatorError> SimDatabase::exec(const QString& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        // message is allocated by SQLite and released by sqlite3_free; without one, the
        // connection's own message is used.
        const QString text = QString::fromUtf8(message ? message : sqlite3_errmsg(m_db));
        sqlite3_free(message);
        return fail(SimulatorError{SimulatorError::Kind::Database,
                                   text + QStringLiteral(" (") + sql.left(80) + QStringLiteral(")")});
    }
    return {};
}

Result<SimStatement, SimulatorError> SimDatabase::prepare(const QString& sql)
{
    sqlite3_stmt* statement = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    // Only the first statement in sql is compiled; any text after it is ignored.
    if (sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
        != SQLITE_OK)
        return fail(lastError(QStringLiteral("prepare ") + sql.left(80)));
    return SimStatement(statement);
}

Result<QString, SimulatorError> SimDatabase::queryText(const QString& sql)
{
    auto statement = prepare(sql);
    if (!statement)
        return fail(statement.error());
    switch (statement->step()) {
    case SimStatement::Step::Row:
        return statement->columnText(0);
    // No row gives an empty string, which is also what a NULL first column gives.
    case SimStatement::Step::Done:
        return QString();
    case SimStatement::Step::Error:
        break;
    }
    // The statement is still alive here, so the connection's message describes the failed step.
    return fail(lastError(sql.left(80)));
}

qint64 SimDatabase::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

QSet<QString> SimDatabase::columns(const QString& table)
{
    QSet<QString> names;
    auto statement = prepare(QStringLiteral("PRAGMA table_info(") + table + QStringLiteral(")"));
    if (!statement)
        return names;
    // Column 1 of table_info is the name. A failed prepare returns an empty set, the same as a
    // missing table.
    while (statement->step() == SimStatement::Step::Row)
        names.insert(statement->columnText(1).toLower());
    return names;
}

SimulatorError SimDatabase::lastError(const QString& context) const
{
    // The handle is null only when SQLite could not allocate it during open.
    const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
    return {SimulatorError::Kind::Database, context + QStringLiteral(": ") + message};
}

} // namespace velto::sim
