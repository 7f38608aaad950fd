// The relay's own files can be damaged or edited by hand: the input is written as the
// credentials, the wizard state, the preferences, the read position and the permission cache,
// and each is read back the way the relay reads it at start. What decodes must encode back to
// what decodes the same.
#include "permissions/codablepermissionsnapshot.h"
#include "common/configuration.h"
#include "fuzzsupport.h"
#include "core/persistedwizardstate.h"
#include "common/preferencesmanager.h"
#include "common/relaycredentials.h"
#include "core/relaystatusservice.h"
#include "chatdb/statemanager.h"

#include <QDir>
#include <QFile>

#include <QCoroTask>

#include <cstddef>
#include <cstdint>

namespace {

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QCoro::Task<> initializeStatus(velto::RelayStatusService* service, bool* done)
{
    co_await service->initialize();
    *done = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velto::fuzz::application();
    QDir().mkpath(velto::Configuration::configDir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const velto::StateManager readPosition;
    for (const QString& path : {velto::Configuration::relayAuthFile(), velto::Configuration::wizardStateFile(),
                                velto::Configuration::preferencesFile(), velto::Configuration::permissionCacheFile(),
                                readPosition.stateFilePath()})
        write(path, bytes);

    if (const auto credentials = velto::RelayCredentials::load()) {
        if (velto::RelayCredentials::decode(credentials->encode()) != credentials)
            __builtin_trap();
    }
    if (const auto wizard = velto::PersistedWizardState::load()) {
        if (velto::PersistedWizardState::decode(wizard->encode()) != wizard)
            __builtin_trap();
    }
    const velto::PreferencesManager preferences;
    if (velto::PreferencesManager::Preferences::fromJson(preferences.current().toJson()) != preferences.current())
        __builtin_trap();
    if (readPosition.loadLastRowId() < 0)
        __builtin_trap();
    if (const auto cache = velto::CodablePermissionSnapshot::fromJson(bytes)) {
        if (velto::CodablePermissionSnapshot::fromJson(cache->toJson()) != cache)
            __builtin_trap();
        (void)cache->toSnapshot();
    }

    // The status service reads the wizard state, credentials and permission cache together.
    velto::RelayStatusService status;
    bool done = false;
    auto task = initializeStatus(&status, &done);
    const QDeadlineTimer deadline(std::chrono::seconds(10));
    while (!done && !deadline.hasExpired())
        velto::fuzz::drainEvents(-1, std::chrono::milliseconds(1));
    if (!done)
        __builtin_trap();
    return 0;
}
