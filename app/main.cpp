// The velto executable: the headless application, registration from the command line, and
// registration links handed to the running instance.
#include "core/appstate.h"
#include "common/configuration.h"
#include "core/logbufferservice.h"
#include "core/serverurl.h"
#include "core/singleinstance.h"
#include "platform/task.h"
#include "contacts/validationservice.h"
#include "ui/windowedapp.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QUrl>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace velto;

namespace {

// Written by the signal handler and read on the event loop. Only headless mode fills it, through
// socketpair().
int signalPipe[2] = {-1, -1};

// Only writes one byte, a call that is allowed inside a signal handler. The real work happens on
// the event loop once the byte arrives.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

QTextStream& out()
{
    // Function-local static, created on first use and shared by every caller.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

int usage()
{
    err() << "usage: velto --headless\n"
             "       velto register --token TOKEN [--name NAME] [--server WS_URL]\n"
             "       velto 'velto://register?token=TOKEN'\n"
             "       velto --confirm-switch | --cancel-switch   (answer a pending relay switch)\n"
             "The graphical interface is not part of this build; --headless runs the relay without it.\n";
    // Exit status 2 marks a usage error, apart from the 1 returned for operations that fail.
    return 2;
}

void printEntry(const LogEntry& entry)
{
    // One log line: the timestamp with milliseconds, the level in upper case, the source ('main'
    // when there is none), and the message.
    out() << entry.timestamp.toString(Qt::ISODateWithMs) << ' ' << rawValue(entry.level).toUpper() << " ["
          << entry.source.value_or(QStringLiteral("main")) << "] " << entry.message << Qt::endl;
}

// `velto register`: registers, records the set-up, and exits 0, or 1 with the error text.
QCoro::Task<> runRegister(AppState* state, QString token, QString name, std::optional<QString> server)
{
    // The exit code is set by the exit() calls below, which take effect because the task is
    // started from inside exec().
    const RegistrationResult result = co_await state->registerRelay(token, name, {}, true, server);
    if (result.success) {
        out() << "Registered as relay '" << name << "'. Start it with: velto --headless" << Qt::endl;
        QCoreApplication::exit(0);
    } else {
        err() << result.error.value_or(QStringLiteral("Registration failed")) << Qt::endl;
        QCoreApplication::exit(1);
    }
}

// Headless: what the wizard and the switch prompt do in the window, done from the log.
QCoro::Task<> onTokenArrived(AppState* state)
{
    // The guard lets the coroutine tell whether the state was destroyed while it was waiting.
    const Guard<AppState> guard(state);
    // Returns at once when no token is pending.
    if (!state->pendingRegistrationToken())
        co_return;
    // A malformed token would only be refused by the server, and kept and retried at every
    // start until it goes stale: refuse it here and say why.
    const TokenValidationResult valid = ValidationService::validateTokenFormat(*state->pendingRegistrationToken());
    if (!valid.isValid) {
        state->logBuffer().append(LogLevel::warn, QStringLiteral("Registration link refused: ")
                                                      + valid.error.value_or(QStringLiteral("invalid token")));
        state->cancelRelaySwitch();
        co_return;
    }
    // A relay that is already set up does not switch by itself. The token is left pending until
    // --confirm-switch or --cancel-switch is delivered.
    if (state->wizardComplete()) {
        state->logBuffer().append(LogLevel::warn,
                                  QStringLiteral("A registration link arrived while this Mac is already a relay. "
                                                 "Switch to it with: velto --confirm-switch (or --cancel-switch)"));
        co_return;
    }
    const QString token = *state->pendingRegistrationToken();
    // Registers under the default relay name. The state may be gone by the time this returns,
    // which is why the guard is checked next.
    const RegistrationResult result = co_await state->registerRelay(token, AppState::defaultRelayName(), {}, true);
    if (!guard.alive())
        co_return;
    if (!result.success) {
        // The server has refused this token; trying it again at every start cannot help.
        state->logBuffer().append(LogLevel::warn, QStringLiteral("Registration link not used: ")
                                                      + result.error.value_or(QStringLiteral("registration failed"))
                                                      + QStringLiteral(" Open a new link from the dashboard."));
        state->cancelRelaySwitch();
        co_return;
    }
    // After a successful registration, initialize() runs again on the new setup.
    co_await state->initialize();
}

void explainSkippedStart(AppState* state, AppState::AutoStartSkip reason)
{
    QString text;
    switch (reason) {
    case AppState::AutoStartSkip::fullDiskAccess:
        text = QStringLiteral("The relay did not start: Full Disk Access is not granted, so the Messages database "
                              "cannot be read. Grant it and start velto again.");
        break;
    case AppState::AutoStartSkip::noCredentials:
        text = QStringLiteral("The relay did not start: no readable relay credentials in %1 (missing or corrupt). "
                              "Register again with: velto register --token TOKEN")
                   .arg(Configuration::relayAuthFile());
        break;
    }
    // Logged as a warning, which headless mode prints to standard output through printEntry.
    state->logBuffer().append(LogLevel::warn, text);
}

QCoro::Task<> shutDown(AppState* state)
{
    co_await state->shutdown();
    // Quits only after shutdown() has finished.
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv)
{
    // No arguments: the window and the tray.
    if (argc <= 1)
        return runWindowedApplication(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Velto"));
    // arguments() includes the program name, which is removed here.
    QStringList args = app.arguments();
    args.removeFirst();
    if (args.isEmpty())
        return usage();

    const QString command = args.first();
    std::optional<QString> link;
    // A velto: link must carry a registration token, or the process exits 2. A valid link then
    // runs like --headless, but is first offered to a running instance.
    if (command.startsWith(QLatin1String("velto:"))) {
        if (!AppState::registrationToken(QUrl(command))) {
            err() << "Not a registration link: " << command << Qt::endl;
            return 2;
        }
        link = command;
    } else if (command == QLatin1String("--confirm-switch") || command == QLatin1String("--cancel-switch")) {
        // Switch answers only ever go to a running instance; this process never starts a relay for
        // them. The exit code is 0 only when the answer was delivered.
        switch (SingleInstance::sendToRunning(QLatin1String(
            command == QLatin1String("--confirm-switch") ? SingleInstance::confirmSwitch : SingleInstance::cancelSwitch))) {
        case SingleInstance::Delivery::delivered:
            return 0;
        case SingleInstance::Delivery::noInstance:
            err() << "No running velto to answer." << Qt::endl;
            return 1;
        case SingleInstance::Delivery::refused:
            err() << "The running velto did not take the answer." << Qt::endl;
            return 1;
        }
        // Not reached for any of the three Delivery values; it keeps every path returning a value.
        return 1;
    } else if (command != QLatin1String("--headless") && command != QLatin1String("register")) {
        return usage();
    }

    // A link goes to the instance that is already running, when there is one. One that answers
    // but refuses the link is still running: starting a second relay beside it would send every
    // message twice.
    if (link) {
        switch (SingleInstance::sendToRunning(SingleInstance::linkMessage(*link))) {
        case SingleInstance::Delivery::delivered:
            out() << "Registration link handed to the running velto." << Qt::endl;
            return 0;
        case SingleInstance::Delivery::refused:
            err() << "The running velto refused the registration link"
                  << (link->toUtf8().size() >= SingleInstance::maxMessageBytes ? " (it is too long)" : "") << '.'
                  << Qt::endl;
            return 1;
        case SingleInstance::Delivery::noInstance:
            break;
        }
    }

    // Created only after the hand-over attempt, so a process that merely passes a link on never
    // builds the application state.
    AppState state;

    if (command == QLatin1String("register")) {
        QString token, name, server;
        bool serverGiven = false;
        // Each option takes the next argument as its value. An unknown option, or one with no
        // value left, prints the usage text. A repeated option keeps its last value.
        for (int i = 1; i < args.size(); ++i) {
            const QString& a = args.at(i);
            const bool hasValue = i + 1 < args.size();
            if (a == QLatin1String("--token") && hasValue)
                token = args.at(++i);
            else if (a == QLatin1String("--name") && hasValue)
                name = args.at(++i);
            else if (a == QLatin1String("--server") && hasValue) {
                server = args.at(++i);
                serverGiven = true;
            }
            else
                return usage();
        }
        token = token.trimmed();
        // The token is checked locally before anything is sent, so a malformed one fails at once
        // with exit 1.
        const TokenValidationResult valid = ValidationService::validateTokenFormat(token);
        if (!valid.isValid) {
            err() << valid.error.value_or(QStringLiteral("Invalid token")) << Qt::endl;
            return 1;
        }
        std::optional<QString> serverUrl;
        // serverGiven tells an empty --server '' apart from no --server at all. parse() refuses
        // the empty one as not a URL.
        if (serverGiven) {
            const auto parsed = ServerUrl::parse(server);
            if (!parsed) {
                err() << parsed.error().description() << Qt::endl;
                return 1;
            }
            if (parsed->note)
                out() << *parsed->note << Qt::endl;
            serverUrl = parsed->url;
        }
        if (name.isEmpty())
            name = valid.relayName.value_or(AppState::defaultRelayName());
        // Started from the event loop: a registration that fails before its first real wait
        // finishes at once, and an exit() asked for before exec() would be lost.
        QMetaObject::invokeMethod(
            &app, [&state, token, name, serverUrl] { startTask(runRegister(&state, token, name, serverUrl), "register"); },
            Qt::QueuedConnection);
        return app.exec();
    }

    // Headless. Signals arrive through a pipe so that shutdown runs on the event loop.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    // The handlers are installed only once the pipe exists, so onSignal never writes to the -1
    // placeholder.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // From here on, every log entry is printed to standard output.
    QObject::connect(&state.logBuffer(), &LogBufferService::entryAppended, &app, &printEntry);

    SingleInstance instance;
    // Listening starts before the relay does. If another instance is running or starting, the
    // process exits 1 before initialize() runs.
    if (const auto listening = instance.listen(); !listening) {
        err() << listening.error().description() << Qt::endl;
        return 1;
    }
    QObject::connect(&state, &AppState::autoStartSkipped, &app,
                     [&state](AppState::AutoStartSkip reason) { explainSkippedStart(&state, reason); });
    // Runs on the event loop for each line another process delivers. A link without a readable
    // token, and any unknown message, are ignored.
    instance.onMessage = [&state](const QString& message) {
        if (const auto linkUrl = SingleInstance::linkFromMessage(message)) {
            if (const auto token = AppState::registrationToken(QUrl(*linkUrl))) {
                state.handleRegistrationToken(*token);
                startTask(onTokenArrived(&state), "registration link");
            }
        } else if (message == QLatin1String(SingleInstance::confirmSwitch)) {
            startTask(state.confirmRelaySwitch(), "relay switch");
        } else if (message == QLatin1String(SingleInstance::cancelSwitch)) {
            state.cancelRelaySwitch();
        }
    };

    bool stopping = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        // A later signal only drains its byte, so shutdown starts once.
        if (stopping)
            return;
        stopping = true;
        startTask(shutDown(&state), "shutdown");
    });

    // A link given on the command line becomes the pending token before initialize().
    // onTokenArrived() then acts on it the same way it acts on a delivered link.
    auto start = [&state, link]() -> QCoro::Task<> {
        const Guard<AppState> guard(&state);
        if (link) {
            if (const auto token = AppState::registrationToken(QUrl(*link)))
                state.handleRegistrationToken(*token);
        }
        co_await state.initialize();
        if (!guard.alive())
            co_return;
        // Warns only when there is neither a completed setup nor a token about to be used.
        if (!state.wizardComplete() && !state.pendingRegistrationToken())
            state.logBuffer().append(LogLevel::warn,
                                     QStringLiteral("This Mac is not set up as a relay yet. Register it with: "
                                                    "velto register --token TOKEN"));
        co_await onTokenArrived(&state);
    };
    startTask(start(), "headless start-up");
    return app.exec();
}
