/*
 * Probes the three permissions the relay relies on: reading the Messages database, automating
 * Messages, and reading Contacts. Each outcome becomes a PermissionDetail holding a state, an
 * optional text and the UTC time of the verdict. getSnapshot() runs the automation probe first,
 * then the disk and contacts probes together, and caches a complete result until cacheTTL has
 * passed. The probes run sqlite3 as a child process, a send with no content, and blocking checks
 * moved to the thread pool. The static verdict functions map each raw outcome to a state. The file
 * also builds and opens the settings or help page for a named permission.
 */
#include "permissionsservice.h"

#include "codablepermissionsnapshot.h"
#include "platform/dbconnection.h"

#include "common/configuration.h"
#include "platform/filestore.h"
#include "platform/logger.h"
#include "TolkaCore/messagesender.h"
#include "platform/platform.h"
#include "platform/processrunner.h"
#include "platform/task.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QtConcurrent>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {

// Created on first use and shared by every function in this file.
const Logger& logger()
{
    static const Logger instance("Permissions");
    return instance;
}

// Not a secret: the last verdicts, read back at start-up.
constexpr int cacheFileMode = 0644;

const QLatin1String deniedAutomationDetail(
    "Velto is not allowed to control Messages. Grant access in System Settings > Privacy & Security > Automation.");
const QLatin1String deniedContactsDetail("Contacts access denied. Grant access in System Settings.");

PermissionDetail verdict(PermissionState state, std::optional<QString> detail = std::nullopt)
{
    // Every verdict carries the moment it was made, in UTC.
    return {state, std::move(detail), QDateTime::currentDateTimeUtc()};
}

QString decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    // Output that is not valid UTF-8 becomes an empty string, so it matches none of the error
    // texts checked later.
    return decoder.hasError() ? QString() : text;
}

QString readmePath()
{
    return QStringLiteral(VELTO_README_PATH);
}

} // namespace

PermissionsService::PermissionsService(QObject* parent)
    : PermissionsService(Options{}, parent)
{
}

PermissionsService::PermissionsService(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_cacheExpiry(0) // the distant past: the first call probes
{
}

PermissionsService::~PermissionsService() = default;

QString PermissionsService::chatDatabasePath() const
{
    // Each option overrides its default path; an empty option means the default location.
    if (!m_options.chatDatabasePath.isEmpty())
        return m_options.chatDatabasePath;
    return QDir(Platform::homeDirectory()).filePath(QStringLiteral("Library/Messages/chat.db"));
}

QString PermissionsService::contactsDirectory() const
{
    return m_options.contactsDirectory.isEmpty() ? ContactStore::defaultDirectory() : m_options.contactsDirectory;
}

QString PermissionsService::cacheFilePath() const
{
    return m_options.cacheFile.isEmpty() ? Configuration::permissionCacheFile() : m_options.cacheFile;
}

QCoro::Task<PermissionSnapshot> PermissionsService::getSnapshot(bool forceRefresh)
{
    // A cached snapshot is reused only when the call is not forced, a snapshot exists and it has
    // not expired. The first call always probes, because the timer starts out expired.
    if (!forceRefresh && m_cachedSnapshot && !m_cacheExpiry.hasExpired())
        co_return *m_cachedSnapshot;

    const Guard<PermissionsService> guard(this);
    PermissionSnapshot snapshot;
    auto automationCheck = checkAutomationAccess();
    snapshot.automation = co_await std::move(automationCheck);
    // If the service was destroyed during a wait, the partial snapshot is returned and nothing is
    // cached.
    if (!guard.alive())
        co_return snapshot;

    // Both checks start before either is awaited, so they run side by side.
    auto fullDiskCheck = checkFullDiskAccess();
    auto contactsCheck = checkContactsAccess();
    snapshot.fullDisk = co_await std::move(fullDiskCheck);
    snapshot.contacts = co_await std::move(contactsCheck);
    if (!guard.alive())
        co_return snapshot;

    // Only a snapshot completed while the service is still alive is cached. The TTL counts from
    // now, after probing, not from the start of the call.
    m_cachedSnapshot = snapshot;
    m_cacheExpiry = QDeadlineTimer(m_options.cacheTTL);
    co_return snapshot;
}

void PermissionsService::persistCache(const PermissionSnapshot& snapshot) const
{
    // A failed write is only logged; the cached snapshot in memory is not affected.
    const QByteArray data = CodablePermissionSnapshot::from(snapshot).toJson();
    // The configuration directory is not created here: it exists once setup has run.
    if (auto written = FileStore::replaceFile(cacheFilePath(), data, cacheFileMode); !written)
        logger().error(QStringLiteral("Failed to persist permission cache: ") + written.error().description());
}

QCoro::Task<PermissionDetail> PermissionsService::checkFullDiskAccess()
{
    // Copied before the first wait: the service may be gone when the tool ends.
    const QString path = chatDatabasePath();
    // Read-only, so that probing a missing database does not create an empty one.
    auto spawning = spawnCommand(m_options.sqlite3Program,
                                 {QStringLiteral("-readonly"), path, QStringLiteral("SELECT 1;")},
                                 m_options.sqlite3TimeLimit);
    // Any run that started, whatever its exit code, is judged from its output. Only a failure to
    // launch sqlite3 leads to the file-based fallback.
    const Result<SpawnResult, TolkaError> spawned = co_await std::move(spawning);
    if (spawned)
        co_return fullDiskVerdict(spawned.value());

    logger().info(QStringLiteral("sqlite3 spawn failed, falling back to file access check"));
    // The fallback makes blocking system calls, so it runs on the thread pool with the path
    // captured by value.
    auto fileCheck = QtConcurrent::run([path] { return checkFullDiskAccessFallback(path); });
    const PermissionDetail detail = co_await fileCheck;
    co_return detail;
}

PermissionDetail PermissionsService::fullDiskVerdict(const SpawnResult& result)
{
    // Exit 0 means the query ran, so the database was readable. When both texts appear in lowered
    // stderr, 'operation not permitted' wins and the verdict is denied rather than error.
    if (result.exitCode == 0) {
        logger().info(QStringLiteral("Full Disk Access: granted (sqlite3 query succeeded)"));
        return verdict(PermissionState::granted);
    }
    const QString lowered = result.standardError.toLower();
    if (lowered.contains(QLatin1String("operation not permitted"))) {
        logger().error(QStringLiteral("Full Disk Access: denied"));
        return verdict(PermissionState::denied,
                       QStringLiteral("Operation not permitted. Grant Full Disk Access in System Settings."));
    }
    if (lowered.contains(QLatin1String("unable to open database"))) {
        logger().error(QStringLiteral("Full Disk Access: error - database not found"));
        return verdict(PermissionState::error, QStringLiteral("Messages database not found or inaccessible."));
    }
    logger().error(QStringLiteral("Full Disk Access: error - ") + result.standardError);
    // Any other failure, including a run that did not finish (exit code -1 from spawnCommand), is
    // an error with stderr as its text.
    return verdict(PermissionState::error, result.standardError);
}

namespace {

PermissionDetail openFailure(int error)
{
    // EPERM and EACCES are read as missing Full Disk Access, and ENOENT as a missing database. Any
    // other errno is an error described by strerror.
    switch (error) {
    case EPERM:
    case EACCES:
        return verdict(PermissionState::denied,
                       QStringLiteral("Permission denied. Grant Full Disk Access in System Settings."));
    case ENOENT:
        return verdict(PermissionState::error, QStringLiteral("Messages database not found."));
    default:
        return verdict(PermissionState::error, QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace

PermissionDetail PermissionsService::checkFullDiskAccessFallback(const QString& chatDbPath)
{
    const QByteArray name = QFile::encodeName(chatDbPath);
    struct stat info {};
    // stat() comes first, so a missing path or a refused directory is reported through errno
    // before anything is opened.
    if (::stat(name.constData(), &info) != 0)
        return openFailure(errno);
    if (S_ISREG(info.st_mode)) {
        // Through SQLite, never a plain open and close: closing any descriptor of a file drops
        // every POSIX lock this process holds on it, the database readers' included. SQLite
        // shares one descriptor per file among its connections and keeps it while a lock is held.
        auto opened = db::Connection::openReadOnly(chatDbPath);
        if (opened)
            return verdict(PermissionState::granted);
        // A system error from the SQLite open goes through the same errno mapping. Other failures
        // keep the connection's own description.
        if (opened.error().systemError != 0)
            return openFailure(opened.error().systemError);
        return verdict(PermissionState::error, opened.error().description());
    }
    // Not a file SQLite could have open, so no lock of its can be dropped here. Non-blocking, so
    // that a FIFO in the database's place cannot hold the check forever.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return openFailure(errno);
    ::close(fd);
    // The open succeeded, so reading is allowed; the descriptor is closed straight away.
    return verdict(PermissionState::granted);
}

QCoro::Task<Result<SpawnResult, TolkaError>> PermissionsService::spawnCommand(QString command, QStringList arguments,
                                                                              std::chrono::milliseconds timeout)
{
    auto running = runProcess(std::move(command), std::move(arguments), QByteArray(), timeout);
    const ProcessResult process = co_await std::move(running);
    // Only a launch failure becomes an error result; every other outcome becomes a SpawnResult.
    if (process.outcome == ProcessResult::Outcome::failedToStart)
        co_return fail(TolkaError::processLaunch(process.errorText));
    SpawnResult result;
    // A process that did not finish normally gets exit code -1, which fullDiskVerdict never treats
    // as success.
    result.exitCode = process.outcome == ProcessResult::Outcome::finished ? process.exitCode : -1;
    result.standardOutput = decodeUtf8(process.standardOutput);
    result.standardError = decodeUtf8(process.standardError);
    co_return result;
}

QCoro::Task<PermissionDetail> PermissionsService::checkAutomationAccess()
{
    // With no text and no file the script only addresses the recipient: nothing is sent.
    MessageSendOptions options;
    options.recipient = QLatin1String(probeRecipient);
    options.service = MessageService::imessage;
    options.region = QStringLiteral("US");
    const MessageSender sender;
    auto sending = sender.send(options);
    // The outcome of the send is judged by automationVerdict alone.
    const Result<void, TolkaError> sent = co_await std::move(sending);
    co_return automationVerdict(sent);
}

PermissionDetail PermissionsService::automationVerdict(const Result<void, TolkaError>& sendResult)
{
    if (sendResult) {
        logger().info(QStringLiteral("Automation (Messages): granted"));
        return verdict(PermissionState::granted);
    }
    const QString description = sendResult.error().description();
    // The script never ran, so nothing is known about the permission.
    if (sendResult.error().kind() == TolkaError::Kind::processLaunch) {
        logger().error(QStringLiteral("Automation (Messages): error - ") + description);
        return verdict(PermissionState::error, description);
    }
    const QString lowered = description.toLower();
    // Either spelling of 'not authorized', or -1743 anywhere in the lowered text, counts as
    // denied.
    if (lowered.contains(QLatin1String("not authorized")) || lowered.contains(QLatin1String("not authorised"))
        || lowered.contains(QLatin1String("-1743"))) {
        logger().error(QStringLiteral("Automation (Messages): denied"));
        return verdict(PermissionState::denied, deniedAutomationDetail);
    }
    // Any other script error is still treated as granted, because the script did run; the error
    // text is logged.
    logger().info(QStringLiteral("Automation (Messages): granted (script ran, error: %1)").arg(description));
    return verdict(PermissionState::granted);
}

QCoro::Task<PermissionDetail> PermissionsService::checkContactsAccess()
{
    const QString directory = contactsDirectory();
    // The store is built and used only on the pool thread, and contactsVerdict is given the
    // store's own requestAccess.
    auto checking = QtConcurrent::run([directory] {
        const ContactStore store(directory);
        return contactsVerdict(store.authorizationStatus(), [&store] { return store.requestAccess(); });
    });
    const PermissionDetail detail = co_await checking;
    co_return detail;
}

PermissionDetail PermissionsService::contactsVerdict(ContactAuthorizationStatus status,
                                                     const std::function<ContactStore::AccessAnswer()>& requestAccess)
{
    // Only notDetermined triggers a request. An error in the answer takes precedence over its
    // granted flag.
    switch (status) {
    case ContactAuthorizationStatus::authorized:
        logger().info(QStringLiteral("Contacts Access: granted"));
        return verdict(PermissionState::granted);
    case ContactAuthorizationStatus::notDetermined: {
        logger().info(QStringLiteral("Contacts Access: requesting..."));
        const ContactStore::AccessAnswer answer = requestAccess();
        if (answer.error) {
            logger().error(QStringLiteral("Contacts Access request error: ") + *answer.error);
            return verdict(PermissionState::error, *answer.error);
        }
        if (answer.granted) {
            logger().info(QStringLiteral("Contacts Access: granted after prompt"));
            return verdict(PermissionState::granted);
        }
        logger().error(QStringLiteral("Contacts Access: denied by user"));
        return verdict(PermissionState::denied, deniedContactsDetail);
    }
    case ContactAuthorizationStatus::restricted:
        logger().error(QStringLiteral("Contacts Access: restricted"));
        return verdict(PermissionState::denied, QStringLiteral("Contacts access restricted by system policy."));
    case ContactAuthorizationStatus::denied:
        logger().error(QStringLiteral("Contacts Access: denied"));
        return verdict(PermissionState::denied, deniedContactsDetail);
    }
    // Reached only for a status value outside the four handled cases.
    return verdict(PermissionState::unknown, QStringLiteral("Unknown contacts authorization status."));
}

std::optional<QUrl> PermissionsService::systemSettingsUrl(const QString& target)
{
    const char* pane = nullptr;
    // Only 'fullDisk', 'contacts' and 'automation' are known. Any other target yields nullopt,
    // which openSystemPreferences reports as unknownTarget.
    if (target == QLatin1String("fullDisk"))
        pane = "Privacy_AllFiles";
    else if (target == QLatin1String("contacts"))
        pane = "Privacy_Contacts";
    else if (target == QLatin1String("automation"))
        pane = "Privacy_Automation";
    if (!pane)
        return std::nullopt;
    // For example, 'contacts' gives
    // x-apple.systempreferences:com.apple.preference.security?Privacy_Contacts.
    return QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + QLatin1String(pane));
}

std::optional<QUrl> PermissionsService::helpUrl(const QString& target)
{
    const char* section = nullptr;
    if (target == QLatin1String("fullDisk"))
        section = "full-disk-access";
    else if (target == QLatin1String("contacts"))
        section = "contacts";
    else if (target == QLatin1String("automation"))
        section = "automation";
    if (!section)
        return std::nullopt;
    // For example, 'contacts' gives the README's file URL with the fragment #contacts.
    QUrl url = QUrl::fromLocalFile(readmePath());
    url.setFragment(QLatin1String(section));
    return url;
}

QCoro::Task<Result<void, SettingsOpenError>> PermissionsService::openSystemPreferences(QString target,
                                                                                     std::chrono::milliseconds openerWait)
{
#ifdef Q_OS_MACOS
    // On macOS the settings pane is opened with /usr/bin/open; on other systems the README section
    // is opened with xdg-open.
    const std::optional<QUrl> address = systemSettingsUrl(target);
    const QString opener = QStringLiteral("/usr/bin/open");
#else
    const std::optional<QUrl> address = helpUrl(target);
    const QString opener = QStringLiteral("xdg-open");
#endif
    if (!address)
        co_return fail(SettingsOpenError::unknownTarget(target));
    const QString addressText = address->toString(QUrl::FullyEncoded);
#ifndef Q_OS_MACOS
    // Without a graphical session the opener would fall back to a text browser on our own
    // terminal, or fail; the user is told where to look instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        logger().error(QStringLiteral("No desktop session to show ") + addressText);
        co_return fail(SettingsOpenError::noDesktop(addressText));
    }
#endif

    // Not owned by this coroutine: a browser the opener starts may outlive the wait, and the
    // process object goes away when the opener ends. Output goes nowhere, so a browser that
    // inherits it never writes into a closed pipe.
    auto* process = new QProcess();
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(opener, {addressText});
    // An opener still running at the end of the wait has handed the address to a program that
    // stays open (some openers run the browser in the foreground).
    const QDeadlineTimer deadline(openerWait);
    // Loops until the opener ends or the wait runs out. Each pass waits for stateChanged for the
    // time that is left.
    while (process->state() != QProcess::NotRunning) {
        const auto remaining = std::chrono::milliseconds(deadline.remainingTime());
        // When time runs out, the opener is left running and the call counts as a success. The
        // process object deletes itself once the opener finally finishes.
        if (deadline.hasExpired() || !co_await qCoro(process, &QProcess::stateChanged, remaining)) {
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            co_return {};
        }
    }
    // deleteLater() takes effect only back on the event loop, so the process can still be queried
    // below.
    process->deleteLater();

    // A failure to start is reported as launchFailed, while a crash or a nonzero exit is reported
    // as openerFailed.
    if (process->error() == QProcess::FailedToStart) {
        const QString detail = opener + QStringLiteral(": ") + process->errorString();
        logger().error(QStringLiteral("Could not open ") + addressText + QStringLiteral(": ") + detail);
        co_return fail(SettingsOpenError::launchFailed(detail));
    }
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        const QString detail = process->exitStatus() != QProcess::NormalExit
                                   ? opener + QStringLiteral(" crashed")
                                   : opener + QStringLiteral(" exited with status %1").arg(process->exitCode());
        logger().error(QStringLiteral("Could not open ") + addressText + QStringLiteral(": ") + detail);
        co_return fail(SettingsOpenError::openerFailed(detail));
    }
    co_return {};
}

} // namespace velto
