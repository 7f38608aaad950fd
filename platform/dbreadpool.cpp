/*
 * Lends read-only connections to one database file to several threads. acquire takes an idle
 * connection, opens another while fewer than maximumConnections are open, or else waits on
 * m_returned. Each lent connection's Interrupter stays in m_lent until the Lease's destructor
 * returns the connection through giveBack. interrupt marks the pool, sets the stop flag every
 * connection watches, interrupts the lent connections and wakes the waiters. m_mutex guards
 * m_idle, m_lent, m_open and m_interrupted.
 */
#include "dbreadpool.h"

#include <QString>

#include <algorithm>

#include <sqlite3.h>

namespace velto::db {

ReadPool::Lease::Lease(ReadPool* pool, Connection connection)
    : m_pool(pool)
    , m_connection(std::move(connection))
{
}

// The source lease is left without a pool, so only one lease returns the connection.
ReadPool::Lease::Lease(Lease&& other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr))
    , m_connection(std::move(other.m_connection))
{
}

ReadPool::Lease::~Lease()
{
    if (m_pool)
        m_pool->giveBack(std::move(m_connection));
}

ReadPool::ReadPool(QString path, Options options)
    : m_path(std::move(path))
    , m_options(std::move(options))
{
}

ReadPool::~ReadPool() = default;

Result<std::shared_ptr<ReadPool>, Error> ReadPool::open(const QString& path, Options options)
{
    // A maximum of 0 or less becomes 1.
    if (options.maximumConnections < 1)
        options.maximumConnections = 1;
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<ReadPool> pool(new ReadPool(path, std::move(options)));
    auto first = pool->openConnection();
    if (!first)
        return fail(first.error());
    pool->m_idle.push_back(std::move(first).value());
    pool->m_open = 1;
    return pool;
}

namespace {
Error interruptedError()
{
    return Error{SQLITE_INTERRUPT, QStringLiteral("interrupted")};
}
} // namespace

Result<ReadPool::Lease, Error> ReadPool::acquire()
{
    std::unique_lock lock(m_mutex);
    // The loop re-checks after each wake, because another waiter may already have taken the
    // returned connection.
    for (;;) {
        if (m_interrupted)
            return fail(interruptedError());
        if (!m_idle.empty()) {
            Connection connection = std::move(m_idle.back());
            m_idle.pop_back();
            m_lent.push_back(connection.interrupter());
            return Lease(this, std::move(connection));
        }
        if (m_open < m_options.maximumConnections) {
            // Reserving before unlocking stops two threads from opening the same last slot. With a
            // maximum of 4 and 3 open, only the first thread to get here opens the fourth.
            ++m_open; // reserve the slot, open outside the lock
            lock.unlock();
            auto opened = openConnection();
            lock.lock();
            // The reserved slot is released on failure, and one waiter is woken so it can try to
            // open instead.
            if (!opened || m_interrupted) {
                --m_open;
                m_returned.notify_one();
                return fail(opened ? interruptedError() : opened.error());
            }
            m_lent.push_back(opened->interrupter());
            return Lease(this, std::move(opened).value());
        }
        m_returned.wait(lock);
    }
}

void ReadPool::interrupt()
{
    {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
        // The stop flag also reaches lent connections whose statement has not started yet, which
        // sqlite3_interrupt misses.
        m_stop->store(true, std::memory_order_relaxed);
        for (const Connection::Interrupter& lent : m_lent)
            lent.interrupt();
    }
    // Every waiter is woken so that each one sees m_interrupted and fails.
    m_returned.notify_all();
}

bool ReadPool::isInterrupted() const
{
    std::lock_guard lock(m_mutex);
    return m_interrupted;
}

Result<Connection, Error> ReadPool::openConnection() const
{
    auto opened = Connection::openReadOnly(m_path, m_options.busyTimeout);
    if (opened)
        opened->stopWhen(m_stop);
    if (opened && m_options.cacheKiB > 0) {
        // A negative cache_size counts KiB: a cacheKiB of 8192 asks for 8 MiB.
        if (auto sized = opened->execute(QStringLiteral("PRAGMA cache_size = -%1").arg(m_options.cacheKiB)); !sized)
            return fail(sized.error());
    }
    return opened;
}

void ReadPool::giveBack(Connection connection)
{
    {
        std::lock_guard lock(m_mutex);
        // The entry is matched by shared state, since the Interrupter compares that.
        std::erase_if(m_lent, [&](const Connection::Interrupter& lent) { return lent.belongsTo(connection); });
        m_idle.push_back(std::move(connection));
    }
    m_returned.notify_one();
}

int ReadPool::openConnections() const
{
    std::lock_guard lock(m_mutex);
    // The count includes slots reserved by opens still in progress.
    return m_open;
}

} // namespace velto::db
