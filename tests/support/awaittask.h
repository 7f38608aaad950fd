#pragma once
// Waiting for a coroutine from a test's (or a benchmark's) main thread.
//
// A coroutine that outlives the wait (the test gave up on a timeout) must not touch the
// waiter's stack afterwards. So never run a capturing lambda as the coroutine itself: its
// captures live in the lambda object, which dies with the waiting function while the coroutine
// is suspended. Use start(): it keeps the callable in the coroutine's own frame and hands the
// outcome over through shared state that lives as long as either side needs it.

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velto::test {

// Runs the event loop until the task has its result. Unlike QCoro::waitFor it needs no
// default-constructible result, so a Result<T, E> can be awaited.
template <typename T>
T await(QCoro::Task<T>&& task)
{
    std::optional<T> result;
    QEventLoop loop;
    auto continuation = std::move(task).then([&result, &loop](T value) {
        result = std::move(value);
        loop.quit();
    });
    if (!result)
        loop.exec();
    return std::move(*result);
}

inline void await(QCoro::Task<>&& task)
{
    bool done = false;
    QEventLoop loop;
    auto continuation = std::move(task).then([&done, &loop] {
        done = true;
        loop.quit();
    });
    if (!done)
        loop.exec();
}

// The outcome of a task started with start(): empty until the task has ended.
template <typename T>
class Pending {
public:
    Pending() : m_state(std::make_shared<std::optional<T>>()) {}
    bool done() const { return m_state->has_value(); }
    // Only once done().
    T& value() const { return **m_state; }
    // Processes events until the task has ended or `timeout` has passed; true when it ended.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        const QDeadlineTimer deadline(timeout);
        if (!done()) {
            QEventLoop loop;
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                if (done() || deadline.hasExpired())
                    loop.quit();
            });
            tick.start(5);
            loop.exec();
        }
        return done();
    }
    const std::shared_ptr<std::optional<T>>& state() const { return m_state; }

private:
    std::shared_ptr<std::optional<T>> m_state;
};

// A task without a result ends with this.
struct Ended {};

namespace detail {
template <typename Task>
struct TaskValue;
template <typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = std::conditional_t<std::is_void_v<T>, Ended, T>;
};

// The callable and the outcome are parameters, so they live in this coroutine's frame until
// it ends, however early the waiter gave up.
template <typename T, typename Make>
QCoro::Task<> runKept(Make make, std::shared_ptr<std::optional<T>> outcome)
{
    auto running = make(); // named: GCC 12 mishandles temporaries inside a co_await expression
    if constexpr (std::is_same_v<T, Ended>) {
        co_await std::move(running);
        *outcome = Ended{};
    } else {
        T value = co_await std::move(running);
        *outcome = std::move(value);
    }
}
} // namespace detail

// Starts `make()` (a callable returning a QCoro::Task) and returns its pending outcome. Give
// `make` by value what the task reads; whatever it captures by reference is read only when the
// task starts, never after a suspension.
template <typename Make>
auto start(Make make)
{
    using T = typename detail::TaskValue<std::invoke_result_t<Make&>>::type;
    Pending<T> pending;
    detail::runKept<T>(std::move(make), pending.state());
    return pending;
}

} // namespace velto::test
