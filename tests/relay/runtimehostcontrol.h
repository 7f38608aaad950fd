#pragma once
// Starting and stopping a RelayRuntimeHost from a test's main thread, waiting for each.

#include "awaittask.h"
#include "relay/relayruntimehost.h"

#include <QCoroTask>
#include <QTest>

#include <QUrl>

#include <chrono>
#include <optional>

namespace velto::test {

// Starts the host and waits up to 5 s for the start's outcome; true when it succeeded.
inline bool startHost(RelayRuntimeHost& host, const RelayRuntimeOptions& options)
{
    const auto outcome = start([&host, options] { return host.start(options); });
    return outcome.wait(std::chrono::seconds(5)) && outcome.value().ok();
}

// Starts the host with short reconnect delays and watch timing, so that end-to-end tests do
// not wait out the defaults.
inline bool startQuickHost(RelayRuntimeHost& host, const QUrl& url, const QString& relayId, const QString& key)
{
    using namespace std::chrono_literals;
    host.configure([](RelayRuntime& r) {
        r.setReconnectDelays(100ms, 400ms);
        r.setWatchTiming(50ms, 1000ms);
    });
    return startHost(host, {url.toString(), relayId, key});
}

// Stops the host and waits up to 5 s for the stop to finish.
inline bool stopHost(RelayRuntimeHost& host)
{
    return start([&host] { return host.stop(); }).wait(std::chrono::seconds(5));
}

} // namespace velto::test
