/*
 * Wraps one sqlite3_stmt: binding parameters, stepping through rows and reading cells with fixed
 * type conversions. m_owner keeps the connection state alive while the statement exists. release
 * resets the statement, then either clears its bindings and hands it to that state's cache or,
 * when there is no owner or cache key, finalises it. step checks the owner's stop flag before each
 * step. Readers that take a column name resolve it with columnIndex on every call and pass the
 * result to the positional readers, where -1 reads as null.
 */
#include "dbstatement.h"
#include "dbconnectionstate_p.h"

#include <cmath>

namespace velto::db {

Statement::Statement(std::shared_ptr<detail::ConnectionState> owner, sqlite3_stmt* stmt, std::string cacheKey)
    : m_owner(std::move(owner))
    , m_stmt(stmt)
    , m_cacheKey(std::move(cacheKey))
{
}

Statement::~Statement()
{
    release();
}

// The moved-from statement keeps no sqlite3_stmt, so its destructor does nothing.
Statement::Statement(Statement&& other) noexcept
    : m_owner(std::move(other.m_owner))
    , m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_cacheKey(std::move(other.m_cacheKey))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // Without the self check, release would return the statement to the cache while this object
    // still holds it.
    if (this != &other) {
        release();
        m_owner = std::move(other.m_owner);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_cacheKey = std::move(other.m_cacheKey);
    }
    return *this;
}

void Statement::release()
{
    if (!m_stmt)
        return;
    // The reset happens on both paths, so a cached statement starts again from its first row.
    sqlite3_reset(m_stmt);
    if (m_owner && !m_cacheKey.empty()) {
        sqlite3_clear_bindings(m_stmt);
        m_owner->giveBack(m_cacheKey, m_stmt);
    } else {
        sqlite3_finalize(m_stmt);
    }
    m_stmt = nullptr;
    // The owner is dropped last. If it is the last holder, the state's destructor finalises the
    // statement just given back and closes the handle.
    m_owner.reset();
}

Error Statement::lastError() const
{
    if (!m_stmt)
        return Error{SQLITE_MISUSE, QStringLiteral("statement is not prepared")};
    // The error is read from the connection, so it describes the most recent failed call on it.
    sqlite3* db = sqlite3_db_handle(m_stmt);
    return Error{sqlite3_extended_errcode(db), QString::fromUtf8(sqlite3_errmsg(db))};
}

Result<void, Error> Statement::checked(int rc) const
{
    if (rc == SQLITE_OK)
        return {};
    return fail(lastError());
}

Result<void, Error> Statement::bind(int position, qint64 value)
{
    // With no statement, rc is SQLITE_MISUSE, and checked reports the "statement is not prepared"
    // error.
    const int rc = m_stmt ? sqlite3_bind_int64(m_stmt, position, value) : SQLITE_MISUSE;
    return checked(rc);
}

Result<void, Error> Statement::bind(int position, double value)
{
    const int rc = m_stmt ? sqlite3_bind_double(m_stmt, position, value) : SQLITE_MISUSE;
    return checked(rc);
}

Result<void, Error> Statement::bind(int position, const QString& value)
{
    if (!m_stmt)
        return fail(lastError());
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because utf8 is destroyed on return.
    const int rc = sqlite3_bind_text64(m_stmt, position, utf8.constData(), sqlite3_uint64(utf8.size()),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    return checked(rc);
}

Result<void, Error> Statement::bind(int position, const QByteArray& value)
{
    if (!m_stmt)
        return fail(lastError());
    // A null QByteArray still binds a zero-length blob: "no data" is bound with nullptr.
    static const char empty = 0;
    const int rc = sqlite3_bind_blob64(m_stmt, position, value.isEmpty() ? &empty : value.constData(),
                                       sqlite3_uint64(value.size()), SQLITE_TRANSIENT);
    return checked(rc);
}

Result<void, Error> Statement::bind(int position, std::nullptr_t)
{
    const int rc = m_stmt ? sqlite3_bind_null(m_stmt, position) : SQLITE_MISUSE;
    return checked(rc);
}

Result<bool, Error> Statement::step()
{
    if (!m_stmt)
        return fail(lastError());
    // A stop that came before this statement ran: sqlite3_interrupt ignores connections with
    // nothing running, and the progress handler may not get a turn in a short statement.
    if (m_owner && m_owner->stopped()) {
        sqlite3_reset(m_stmt);
        return fail(Error{SQLITE_INTERRUPT, QString::fromUtf8(sqlite3_errstr(SQLITE_INTERRUPT))});
    }
    // SQLITE_ROW gives true, SQLITE_DONE gives false, and any other code becomes an error.
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    Error error = lastError();
    // Leave the statement ready to run again; the error has been taken already.
    sqlite3_reset(m_stmt);
    return fail(std::move(error));
}

void Statement::reset()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
}

void Statement::clearBindings()
{
    if (m_stmt)
        sqlite3_clear_bindings(m_stmt);
}

int Statement::columnCount() const
{
    return m_stmt ? sqlite3_column_count(m_stmt) : 0;
}

QString Statement::columnName(int column) const
{
    const char* name = m_stmt ? sqlite3_column_name(m_stmt, column) : nullptr;
    return name ? QString::fromUtf8(name) : QString();
}

int Statement::columnIndex(const char* name) const
{
    // This is a linear scan on every call. With no statement the count is 0 and the result is -1.
    const int count = columnCount();
    for (int i = 0; i < count; ++i) {
        const char* columnName = sqlite3_column_name(m_stmt, i);
        if (columnName && sqlite3_stricmp(columnName, name) == 0)
            return i;
    }
    return -1;
}

Statement::Type Statement::type(int column) const
{
    // An index that is out of range, -1 included, reads as null, so the readers never pass a bad
    // index to SQLite.
    if (!m_stmt || column < 0 || column >= sqlite3_column_count(m_stmt))
        return Type::null;
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_INTEGER:
        return Type::integer;
    case SQLITE_FLOAT:
        return Type::real;
    case SQLITE_TEXT:
        return Type::text;
    case SQLITE_BLOB:
        return Type::blob;
    default:
        return Type::null;
    }
}

std::optional<qint64> Statement::int64(int column) const
{
    switch (type(column)) {
    case Type::integer:
        return qint64(sqlite3_column_int64(m_stmt, column));
    case Type::real: {
        // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2.
        const double value = std::trunc(sqlite3_column_double(m_stmt, column));
        // Out of range or NaN has no integer reading.
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
            return std::nullopt;
        return qint64(value);
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> Statement::real(int column) const
{
    switch (type(column)) {
    case Type::real:
    case Type::integer:
        // An integer cell is converted, so 3 reads as 3.0.
        return sqlite3_column_double(m_stmt, column);
    default:
        return std::nullopt;
    }
}

bool Statement::boolean(int column) const
{
    // An absent value reads as 0. A real 0.5 truncates to 0, so it also reads as false.
    return int64(column).value_or(0) != 0;
}

QString Statement::text(int column) const
{
    if (type(column) != Type::text)
        return QString();
    // The text is fetched before its byte count, so the count is the length of that UTF-8 form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
}

std::optional<QString> Statement::optionalText(int column) const
{
    if (type(column) != Type::text)
        return std::nullopt;
    return text(column);
}

std::optional<QByteArray> Statement::blob(int column) const
{
    if (type(column) != Type::blob)
        return std::nullopt;
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    // SQLite gives a null pointer for a zero-byte blob. QByteArray("") keeps such a cell present
    // and non-null.
    return size > 0 ? QByteArray(static_cast<const char*>(data), size) : QByteArray("");
}

bool Statement::isNull(const char* name) const
{
    return isNull(columnIndex(name));
}

std::optional<qint64> Statement::int64(const char* name) const
{
    return int64(columnIndex(name));
}

std::optional<double> Statement::real(const char* name) const
{
    return real(columnIndex(name));
}

bool Statement::boolean(const char* name) const
{
    return boolean(columnIndex(name));
}

QString Statement::text(const char* name) const
{
    return text(columnIndex(name));
}

std::optional<QString> Statement::optionalText(const char* name) const
{
    return optionalText(columnIndex(name));
}

std::optional<QByteArray> Statement::blob(const char* name) const
{
    return blob(columnIndex(name));
}

QString Statement::sql() const
{
    // The text is returned as it was prepared, with bound values not filled in.
    return m_stmt ? QString::fromUtf8(sqlite3_sql(m_stmt)) : QString();
}

} // namespace velto::db
