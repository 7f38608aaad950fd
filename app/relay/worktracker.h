#pragma once

#include <QCoroTask>
#include <QCoroTimer>
#include <QDeadlineTimer>

#include <chrono>
#include <memory>

namespace velto {

// Counts the pieces of work an owner has started and not yet seen end, so that a stop can wait
// for them: a coroutine holds a token for as long as it runs. Tokens share the count, so one
// that outlives the owner stays harmless.
class WorkTracker {
public:
    class Token {
    public:
        Token() = default;
        explicit Token(std::shared_ptr<int> running) : m_running(std::move(running)) { ++*m_running; }
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&& other) noexcept
        {
            release();
            m_running = std::move(other.m_running);
            return *this;
        }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }

    private:
        void release()
        {
            if (m_running)
                --*std::exchange(m_running, nullptr);
        }
        std::shared_ptr<int> m_running;
    };

    Token hold() { return Token(m_running); }
    int running() const { return *m_running; }

    // Waits (without blocking the thread) until nothing runs or `limit` has passed; true when
    // everything ended.
    QCoro::Task<bool> ended(std::chrono::milliseconds limit) const
    {
        const std::shared_ptr<int> running = m_running;
        const QDeadlineTimer deadline(limit);
        while (*running > 0 && !deadline.hasExpired())
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_return *running == 0;
    }

private:
    std::shared_ptr<int> m_running = std::make_shared<int>(0);
};

} // namespace velto
