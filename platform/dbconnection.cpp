/*
 * Opens SQLite connections and keeps, behind one shared ConnectionState, the raw handle, the path,
 * the read-only flag, an optional stop flag and a cache of idle prepared statements keyed by SQL
 * text. A Connection, its Interrupters and its Statements all hold that state, so the handle
 * closes and cached statements are finalised only when the last holder goes. prepare reuses an
 * idle statement before compiling a new one, and a destroyed Statement hands its statement back
 * through giveBack. Both open functions go through openWith, which turns a failed open into an
 * Error.
 */
#include "dbconnection.h"
#include "dbconnectionstate_p.h"

#include <QFileInfo>
#include <QUrl>

namespace velto::db {

namespace detail {

// Idle statements are finalised before the handle is closed.
ConnectionState::~ConnectionState()
{
    for (auto& [sql, statements] : idle) {
        for (sqlite3_stmt* stmt : statements)
            sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
}

sqlite3_stmt* ConnectionState::takeCached(const std::string& sql)
{
    auto it = idle.find(sql);
    // Taking the last statement of a text leaves an empty vector under its key, so an existing
    // entry may still hold nothing.
    if (it == idle.end() || it->second.empty())
        return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    // idleCount counts across all texts: two idle copies of one text and one of another make 3.
    --idleCount;
    return stmt;
}

void ConnectionState::giveBack(const std::string& sql, sqlite3_stmt* stmt)
{
    // The limit is shared by all texts, so with 64 idle statements a 65th is finalised instead of
    // kept.
    if (idleCount >= cacheLimit) {
        sqlite3_finalize(stmt);
        return;
    }
    idle[sql].push_back(stmt);
    ++idleCount;
}

} // namespace detail

Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

QByteArray Connection::readOnlyUri(const QString& path)
{
    // QUrl percent-encodes what SQLite's URI parser would otherwise take as syntax ('?', '#',
    // '%'), so any file name opens as itself.
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?mode=ro";
}

// `name` is what SQLite opens (a URI or an encoded file name), while `path` is kept as given for
// path().
Result<Connection, Error> Connection::openWith(const QString& path, const QByteArray& name, int flags)
{
    sqlite3* db = nullptr;
    // Each connection is used by one thread at a time, so SQLite's own per-connection mutex
    // would only cost time.
    const int rc = sqlite3_open_v2(name.constData(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when the open fails, and that handle carries the
        // detailed message. Without one, only the generic text for rc is available.
        Error error{rc, db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc))};
        if (db) {
            error.code = sqlite3_extended_errcode(db);
            error.systemError = sqlite3_system_errno(db);
        }
        // The half-opened handle must be closed on failure too.
        sqlite3_close_v2(db);
        return fail(std::move(error));
    }
    // Makes the return codes of later calls, such as sqlite3_step, carry extended codes.
    sqlite3_extended_result_codes(db, 1);
    Connection connection;
    connection.m_state = std::make_shared<detail::ConnectionState>();
    connection.m_state->db = db;
    connection.m_state->path = path;
    connection.m_state->readOnly = (flags & SQLITE_OPEN_READONLY) != 0;
    return connection;
}

Result<Connection, Error> Connection::openReadOnly(const QString& path, std::chrono::milliseconds busyTimeout)
{
    auto opened = openWith(path, readOnlyUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    // A zero or negative timeout keeps the default. If setting it fails, the opened connection is
    // dropped and the error is returned.
    if (opened && busyTimeout.count() > 0) {
        if (auto set = opened->setBusyTimeout(busyTimeout); !set)
            return fail(set.error());
    }
    return opened;
}

Result<Connection, Error> Connection::openReadWrite(const QString& path, bool create)
{
    // `create` decides whether a missing file is created or the open fails.
    return openWith(path, QFile::encodeName(path), SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
}

// On a connection that is not open, the interrupter holds no state and interrupt() does nothing.
Connection::Interrupter Connection::interrupter() const
{
    Interrupter interrupter;
    interrupter.m_state = m_state;
    return interrupter;
}

void Connection::Interrupter::interrupt() const
{
    // sqlite3_interrupt may be called from any thread while the connection is open; the shared
    // state keeps it open for as long as this object exists.
    if (m_state && m_state->db)
        sqlite3_interrupt(m_state->db);
}

void Connection::stopWhen(std::shared_ptr<const std::atomic<bool>> stop)
{
    // On a connection that is not open, the flag is not kept and no handler is set.
    if (!m_state)
        return;
    m_state->stop = std::move(stop);
    // The handler runs on the stepping thread every `period` instructions; a non-zero answer
    // ends the statement with SQLITE_INTERRUPT. The state owns the flag, so it outlives the handle.
    constexpr int period = 256;
    // The handler gets the raw state pointer. This is valid because the state owns the handle the
    // handler is registered on.
    sqlite3_progress_handler(
        m_state->db, period,
        [](void* state) -> int { return static_cast<const detail::ConnectionState*>(state)->stopped() ? 1 : 0; },
        m_state.get());
}

bool Connection::isReadOnly() const
{
    // A connection that is not open reports read-only and an empty path.
    return m_state ? m_state->readOnly : true;
}

QString Connection::path() const
{
    return m_state ? m_state->path : QString();
}

Error Connection::lastError() const
{
    if (!m_state)
        return Error{SQLITE_MISUSE, QStringLiteral("connection is not open")};
    return Error{sqlite3_extended_errcode(m_state->db), QString::fromUtf8(sqlite3_errmsg(m_state->db))};
}

Result<Statement, Error> Connection::prepare(const QString& sql)
{
    if (!m_state)
        return fail(lastError());
    // The exact text is the cache key, so texts that differ only in white space are cached apart.
    std::string key = sql.toStdString();
    if (sqlite3_stmt* cached = m_state->takeCached(key))
        return Statement(m_state, cached, std::move(key));
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled, because no tail pointer is asked for.
    const int rc = sqlite3_prepare_v3(m_state->db, key.data(), int(key.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(lastError());
    }
    if (!stmt) // only white space or a comment: nothing to run
        return fail(Error{SQLITE_MISUSE, QStringLiteral("no statement in SQL text")});
    return Statement(m_state, stmt, std::move(key));
}

Result<QSet<QString>, Error> Connection::columnNames(const QString& table)
{
    auto statement = prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"), table);
    if (!statement)
        return fail(statement.error());
    QSet<QString> names;
    auto done = statement->forEachRow([&names](const Statement& row) { names.insert(row.text(0).toLower()); });
    if (!done)
        return fail(done.error());
    return names;
}

Result<void, Error> Connection::execute(const QString& sql)
{
    if (!m_state)
        return fail(lastError());
    char* message = nullptr;
    // sqlite3_exec runs each statement in turn and stops at the first failure. The ones before it
    // stay applied.
    const int rc = sqlite3_exec(m_state->db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error error{sqlite3_extended_errcode(m_state->db),
                    message ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errstr(rc))};
        // The message from sqlite3_exec belongs to the caller and must be freed with sqlite3_free.
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return {};
}

Result<void, Error> Connection::setBusyTimeout(std::chrono::milliseconds timeout)
{
    if (!m_state)
        return fail(lastError());
    // A zero or negative value turns the busy handler off.
    if (sqlite3_busy_timeout(m_state->db, int(timeout.count())) != SQLITE_OK)
        return fail(lastError());
    return {};
}

qint64 Connection::lastInsertRowId() const
{
    // A connection that is not open reports 0 here and from changes().
    return m_state ? sqlite3_last_insert_rowid(m_state->db) : 0;
}

int Connection::changes() const
{
    return m_state ? sqlite3_changes(m_state->db) : 0;
}

} // namespace velto::db
