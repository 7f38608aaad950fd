/*
 * Sends a message through Messages by running one fixed AppleScript with seven positional
 * arguments. send first resolves where the message goes: a chat target, or a person whose phone
 * number is normalised. It then copies any attachment into a fresh staging folder on the thread
 * pool and hands the script and its arguments to the runner. The default runner is runOsascript,
 * which maps the process outcome (exit status, launch failure, timeout, crash) to a Result
 * carrying a TolkaError. The argument order built in send must match the script's `item N of argv`
 * lines. The only state is the three members the constructors set, and send copies what it needs
 * from them before its first wait.
 */
#include "messagesender.h"

#include "platform/platform.h"
#include "platform/scriptrunner.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>
#include <QtConcurrent>

namespace velto {

namespace {

// Four-space indentation steps, no line break after the last line: Messages (and the
// simulator standing in for it) receive exactly these bytes.
constexpr char sendScriptText[] = R"script(on run argv
    set theRecipient to item 1 of argv
    set theMessage to item 2 of argv
    set theService to item 3 of argv
    set theFilePath to item 4 of argv
    set useAttachment to item 5 of argv
    set chatId to item 6 of argv
    set useChat to item 7 of argv

    tell application "Messages"
        if useChat is "1" then
            set targetChat to chat id chatId
            if theMessage is not "" then
                send theMessage to targetChat
            end if
            if useAttachment is "1" then
                set theFile to POSIX file theFilePath as alias
                send theFile to targetChat
            end if
        else
            if theService is "sms" then
                set targetService to first service whose service type is SMS
            else
                set targetService to first service whose service type is iMessage
            end if

            set targetBuddy to buddy theRecipient of targetService
            if theMessage is not "" then
                send theMessage to targetBuddy
            end if
            if useAttachment is "1" then
                set theFile to POSIX file theFilePath as alias
                send theFile to targetBuddy
            end if
        end if
    end tell
end run)script";

// Only a bare "~" or a leading "~/" is replaced; "~name/x" and a tilde anywhere else pass through
// unchanged. Example: "~/Pictures/a.png" becomes home + "/Pictures/a.png", because mid(1) keeps
// the slash.
QString expandTilde(const QString& path)
{
    if (path == QLatin1String("~"))
        return Platform::homeDirectory();
    if (path.startsWith(QLatin1String("~/")))
        return Platform::homeDirectory() + path.mid(1);
    return path;
}

// Turns osascript's standard error into failure text. Bytes that are not valid UTF-8, and output
// that is only whitespace, both give the fixed "Unknown osascript error", so a failure never
// carries an empty message.
QString osascriptErrorText(const QByteArray& standardError)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = QString(decoder.decode(standardError)).trimmed();
    if (decoder.hasError() || text.isEmpty())
        return QStringLiteral("Unknown osascript error");
    return text;
}

} // namespace

// Delegates to the full constructor with the real runner and directory, so tests can swap both
// through the other constructor.
MessageSender::MessageSender()
    : MessageSender(PhoneNumberNormalizer(), &MessageSender::runAppleScript, &MessageSender::defaultAttachmentsDirectory)
{
}

MessageSender::MessageSender(PhoneNumberNormalizer normalizer, Runner runner,
                             DirectoryProvider attachmentsSubdirectoryProvider)
    : m_normalizer(normalizer)
    , m_runner(std::move(runner))
    , m_attachmentsSubdirectoryProvider(std::move(attachmentsSubdirectoryProvider))
{
}

// The script text is plain ASCII, so reading it as Latin-1 keeps every character as written.
QString MessageSender::sendScript()
{
    return QString::fromLatin1(sendScriptText);
}

QString MessageSender::defaultAttachmentsDirectory()
{
    return QDir(Platform::homeDirectory()).filePath(QStringLiteral("Library/Messages/Attachments/tolka"));
}

// A text is a handle when it has a service prefix, contains '@', or consists only of digits,
// spaces, '+', '(', ')' and '-'. Examples: "+1 (555) 010-0000" and "SMS:x" are handles; "chat123"
// is not, because of its letters; whitespace alone is not.
bool MessageSender::looksLikeHandle(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QString lower = trimmed.toLower();
    // The prefixes are compared against the lowercased text, so "SMS:" and "iMessage:" match as
    // well.
    for (const char* prefix : {"imessage:", "sms:", "auto:"}) {
        if (lower.startsWith(QLatin1String(prefix)))
            return true;
    }
    if (trimmed.contains(QLatin1Char('@')))
        return true;
    static const QString phoneCharacters = QStringLiteral("+0123456789 ()-");
    return std::all_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) { return phoneCharacters.contains(c); });
}

// The handle check runs before the GUID is looked at, so a handle-like identifier gives a person
// send even when a GUID is set. Example: identifier "+15550100" with no recipient gives {"",
// "+15550100"}. Otherwise the GUID, or else the identifier, is the target; when both are empty the
// target is empty and the send goes to options.recipient.
MessageSender::ChatTarget MessageSender::resolveChatTarget(const MessageSendOptions& options)
{
    const QString guid = options.chatGUID.trimmed();
    const QString identifier = options.chatIdentifier.trimmed();
    if (!identifier.isEmpty() && looksLikeHandle(identifier))
        return {QString(), options.recipient.isEmpty() ? identifier : options.recipient};
    return {guid.isEmpty() ? identifier : guid, options.recipient};
}

// A missing source is reported as appleScriptFailure, not fileOperation. mkpath also creates the
// staging directory and its parents when they do not exist yet.
Result<QString, TolkaError> MessageSender::stageAttachment(const QString& path, const QString& stagingDirectory)
{
    const QString expanded = expandTilde(path);
    const QFileInfo source(expanded);
    if (!source.exists())
        return fail(TolkaError::appleScriptFailure(QStringLiteral("Attachment not found at ") + expanded));
    // Each call gets a new uppercase UUID folder, so two files with the same name never collide
    // and the copy target never exists beforehand.
    const QString folder = QDir(stagingDirectory).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    if (!QDir().mkpath(folder))
        return fail(TolkaError::fileOperation(QStringLiteral("Could not create the folder ") + folder));
    const QString staged = QDir(folder).filePath(source.fileName());
    QFile file(expanded);
    // QFile::copy does not overwrite an existing file; errorString supplies the reason for a
    // failure.
    if (!file.copy(staged)) {
        return fail(TolkaError::fileOperation(QStringLiteral("Could not copy ") + expanded + QStringLiteral(" to ")
                                              + staged + QStringLiteral(": ") + file.errorString()));
    }
    return staged;
}

QCoro::Task<Result<void, TolkaError>> MessageSender::send(MessageSendOptions options) const
{
    // Everything the send needs is copied before the first wait: the sender may be gone when the
    // staging or the script ends.
    const Runner runner = m_runner;
    const ChatTarget resolved = resolveChatTarget(options);
    // In a chat send the script's chat branch ignores the recipient and the service, so neither is
    // normalised or defaulted.
    const bool chatSend = !resolved.target.isEmpty();
    QString recipient = resolved.recipient;
    MessageService service = options.service;
    if (!chatSend) {
        // A person send passes region "US" when none is given. Automatic becomes imessage because
        // the script picks SMS only for "sms" and iMessage for everything else.
        recipient = m_normalizer.normalize(recipient, options.region.isEmpty() ? QStringLiteral("US") : options.region);
        if (service == MessageService::automatic)
            service = MessageService::imessage;
    }

    QString attachmentPath = options.attachmentPath;
    if (!attachmentPath.isEmpty()) {
        // The provider is called before the first co_await, so the member is not touched after the
        // sender may be gone.
        const QString stagingDirectory = m_attachmentsSubdirectoryProvider();
        // Copying blocks on file I/O, so it runs on the thread pool; the lambda captures copies of
        // both strings, not the sender.
        auto future = QtConcurrent::run(
            [attachmentPath, stagingDirectory] { return stageAttachment(attachmentPath, stagingDirectory); });
        Result<QString, TolkaError> staged = co_await future;
        // A staging failure ends the send before the script runs, so the text is not sent either.
        if (!staged)
            co_return fail(staged.error());
        attachmentPath = staged.value();
    }

    // These positions are items 1 to 7 of argv in the script. Example, a text to a person with no
    // file: {"+15550100", "hi", service, "", "0", "", "0"}.
    const QStringList arguments{
        recipient,
        options.text,
        messageServiceRawValue(service),
        attachmentPath,
        attachmentPath.isEmpty() ? QStringLiteral("0") : QStringLiteral("1"),
        resolved.target,
        chatSend ? QStringLiteral("1") : QStringLiteral("0"),
    };
    // Uses the local copy of the runner, so m_runner is not read after the sender may have been
    // destroyed.
    auto run = runner(sendScript(), arguments);
    co_return co_await std::move(run);
}

QCoro::Task<Result<void, TolkaError>> MessageSender::runAppleScript(QString source, QStringList arguments)
{
    co_return co_await runOsascript(std::move(source), std::move(arguments));
}

// The program name is read only to prefix the text of a launch failure.
QCoro::Task<Result<void, TolkaError>> MessageSender::runOsascript(QString source, QStringList arguments)
{
    const QString program = ScriptRunner::osascriptProgram();
    const ProcessResult result = co_await ScriptRunner::runOsascript(std::move(source), std::move(arguments));
    switch (result.outcome) {
    case ProcessResult::Outcome::finished:
        // Exit status 0 counts as success whatever osascript printed to standard error.
        if (result.exitCode == 0)
            co_return Result<void, TolkaError>();
        co_return fail(TolkaError::appleScriptFailure(osascriptErrorText(result.standardError)));
    case ProcessResult::Outcome::failedToStart:
        co_return fail(TolkaError::processLaunch(program + QStringLiteral(": ") + result.errorText));
    // The limit is converted to whole seconds, and duration_cast truncates. Example: 30500 ms
    // reads "30 seconds".
    case ProcessResult::Outcome::timedOut:
        co_return fail(TolkaError::appleScriptFailure(
            QStringLiteral("osascript did not finish within %1 seconds")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(ScriptRunner::defaultTimeLimit).count())));
    // A crash falls out of the switch to the same standard-error failure as a nonzero exit, as
    // does any outcome not listed here.
    case ProcessResult::Outcome::crashed:
        break;
    }
    co_return fail(TolkaError::appleScriptFailure(osascriptErrorText(result.standardError)));
}

} // namespace velto
