#include "relayruntimehost.h"

#include "platform/task.h"

#include <QCoroFuture>
#include <QPromise>
#include <QThread>

#include <memory>
#include <mutex>
#include <utility>

namespace velto {

namespace {
using StartResult = Result<void, RelayRuntimeError>;

QCoro::Task<> runStart(RelayRuntime* runtime, RelayRuntimeOptions options, std::shared_ptr<QPromise<StartResult>> promise)
{
    const StartResult result = co_await runtime->start(std::move(options));
    promise->addResult(result);
    promise->finish();
}

QCoro::Task<> runStop(RelayRuntime* runtime, std::shared_ptr<QPromise<void>> promise)
{
    co_await runtime->stop();
    promise->finish();
}
} // namespace

RelayRuntimeHost::RelayRuntimeHost(QObject* parent)
    : RelayEvents(parent)
    , m_thread(new QThread)
    , m_runtime(new RelayRuntime)
{
    m_thread->setObjectName(QStringLiteral("relay"));
    m_runtime->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_runtime, &QObject::deleteLater);
    forwardEvents();
    m_thread->start();
}

RelayRuntimeHost::~RelayRuntimeHost()
{
    // The owner stops the runtime first; this only ends the thread and frees the runtime there.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

namespace {

// Forwards the runtime's message totals to the host's thread. Totals, not increments: while one
// is on its way, later totals replace it rather than queue behind it (a catch-up raises them
// once a row, thousands of times a second).
class MetricsPoster {
public:
    explicit MetricsPoster(RelayRuntimeHost* host) : m_host(host), m_pending(std::make_shared<Pending>()) {}

    void operator()(qint64 sent, qint64 received) const
    {
        {
            const std::lock_guard lock(m_pending->mutex);
            m_pending->sent = sent;
            m_pending->received = received;
            if (std::exchange(m_pending->posted, true))
                return;
        }
        // The host is the call's context: a call still queued when it is destroyed is dropped.
        QMetaObject::invokeMethod(m_host, [host = m_host, pending = m_pending] { deliver(*host, *pending); },
                                  Qt::QueuedConnection);
    }

private:
    struct Pending {
        std::mutex mutex;
        qint64 sent = 0;
        qint64 received = 0;
        bool posted = false;
    };

    static void deliver(RelayRuntimeHost& host, Pending& pending)
    {
        qint64 sent = 0;
        qint64 received = 0;
        {
            const std::lock_guard lock(pending.mutex);
            pending.posted = false;
            sent = pending.sent;
            received = pending.received;
        }
        Q_EMIT host.metricsChanged(sent, received);
    }

    RelayRuntimeHost* m_host;
    std::shared_ptr<Pending> m_pending;
};

} // namespace

void RelayRuntimeHost::forwardEvents()
{
    // Made before the thread starts. The runtime lives on the relay thread, so each of these
    // is queued to the host's thread and arrives in order; one still queued when the host is
    // destroyed is dropped.
    connect(m_runtime, &RelayEvents::stateChanged, this, &RelayEvents::stateChanged);
    connect(m_runtime, &RelayEvents::logged, this, &RelayEvents::logged);
    connect(m_runtime, &RelayEvents::heartbeat, this, &RelayEvents::heartbeat);
    connect(m_runtime, &RelayEvents::diagnostic, this, &RelayEvents::diagnostic);
    connect(m_runtime, &RelayEvents::accountsDetected, this, &RelayEvents::accountsDetected);
    // Taken on the relay thread, so that totals coalesce instead of queueing one by one.
    connect(m_runtime, &RelayEvents::metricsChanged, m_runtime, MetricsPoster(this), Qt::DirectConnection);
}

void RelayRuntimeHost::configure(std::function<void(RelayRuntime&)> setUp)
{
    runBlockingOnRelayThread([&] { setUp(*m_runtime); });
}

void RelayRuntimeHost::runBlockingOnRelayThread(const std::function<void()>& work) const
{
    QMetaObject::invokeMethod(m_runtime, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

QCoro::Task<Result<void, RelayRuntimeError>> RelayRuntimeHost::start(RelayRuntimeOptions options)
{
    auto promise = std::make_shared<QPromise<StartResult>>();
    QFuture<StartResult> future = promise->future();
    promise->start();
    RelayRuntime* runtime = m_runtime;
    QMetaObject::invokeMethod(
        runtime, [runtime, options, promise] { startTask(runStart(runtime, options, promise), "relay start"); },
        Qt::QueuedConnection);
    co_return co_await future;
}

QCoro::Task<> RelayRuntimeHost::stop()
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    RelayRuntime* runtime = m_runtime;
    QMetaObject::invokeMethod(
        runtime, [runtime, promise] { startTask(runStop(runtime, promise), "relay stop"); }, Qt::QueuedConnection);
    co_await future;
}

} // namespace velto
