// velto-messages-sim: the Messages application's side of chat.db, for tests, benchmarks and the demo.
// Each command is one entry of the table in main(); a command parses its own options.

#include "messagessimulator.h"
#include "osascriptstandin.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace velto::sim;

namespace {

// One row of the command table. main() matches the first argument against name, builds a parser
// from options and calls run. When runRaw is set, it is called instead with the arguments after
// the command name, and options and run go unused.
struct Command {
    QString name;
    QString summary;
    QList<QCommandLineOption> options;
    std::function<int(const QCommandLineParser&)> run;
    // Set for a command that reads its command line itself (osascript's, not ours).
    std::function<int(const QStringList&)> runRaw = {};
};

// Standard output (the JSON lines, the usage) or standard error (complaints), each one stream.
QTextStream& console(FILE* file)
{
    // Function-local statics give one stream per descriptor for the whole run, so writes from
    // different helpers stay in order. Any FILE other than stderr gets standard output.
    static QTextStream out(stdout);
    static QTextStream err(stderr);
    return file == stderr ? err : out;
}

// One compact JSON document per line, so a caller can read the output record by record; Qt::endl
// flushes each line at once.
void printJson(const QJsonObject& json)
{
    console(stdout) << QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)) << Qt::endl;
}

// Returns the exit code so callers can write return failWith(...). Usage mistakes pass 2; failures
// reported by the simulator keep the default 1.
int failWith(const QString& text, int code = 1)
{
    console(stderr) << "velto-messages-sim: " << text << Qt::endl;
    return code;
}

// Maps a simulator result onto the process outcome: on failure, its description and exit 1;
// otherwise the value's JSON on one line and exit 0. T must provide toJson().
template <typename T>
int report(const velto::Result<T, SimulatorError>& result)
{
    if (!result)
        return failWith(result.error().description());
    printJson(result->toJson());
    return 0;
}

QCommandLineOption homeOption()
{
    return {QStringLiteral("home"), QStringLiteral("Home folder holding Library/Messages (default: VELTO_HOME)."),
            QStringLiteral("path")};
}

// The home to work in: --home, else VELTO_HOME. Never the user's own home by default: on a Mac
// that would be the real Messages database.
QString homeOf(const QCommandLineParser& parser)
{
    // --home wins over VELTO_HOME even when both are set. An empty result is rejected in main()
    // before any command runs.
    if (parser.isSet(QStringLiteral("home")))
        return parser.value(QStringLiteral("home"));
    return qEnvironmentVariable("VELTO_HOME");
}

QCommandLineOption schemaOption()
{
    // The default makes value("schema") non-empty even when the option is absent. The name is
    // still checked through parseVersion by the commands that use it.
    return {QStringLiteral("schema"), QStringLiteral("Database layout: macos15 (default) or legacy."),
            QStringLiteral("name"), QStringLiteral("macos15")};
}

std::optional<qint64> integerOption(const QCommandLineParser& parser, const QString& name, QString& problem)
{
    // An absent or non-numeric value fails toLongLong, so ok stays false. Example: --messages -5
    // parses but is negative, so problem becomes "--messages needs a non-negative whole number"
    // and nothing is returned.
    bool ok = false;
    const qint64 value = parser.value(name).toLongLong(&ok);
    if (!ok || value < 0) {
        problem = QStringLiteral("--") + name + QStringLiteral(" needs a non-negative whole number");
        return std::nullopt;
    }
    return value;
}

int runInit(const QCommandLineParser& parser)
{
    // An unknown schema name is a usage error (exit 2). A failing init exits 1.
    const auto version = ChatDbSchema::parseVersion(parser.value(QStringLiteral("schema")));
    if (!version)
        return failWith(QStringLiteral("unknown schema ") + parser.value(QStringLiteral("schema")), 2);
    MessagesSimulator simulator(homeOf(parser));
    // The second argument to init is whether --force was given, that is, whether an existing
    // database may be replaced.
    if (auto done = simulator.init(*version, parser.isSet(QStringLiteral("force"))); !done)
        return failWith(done.error().description());
    printJson({{QStringLiteral("database"), simulator.databasePath()},
               {QStringLiteral("schema"), ChatDbSchema::versionName(*version)}});
    return 0;
}

int runFill(const QCommandLineParser& parser)
{
    // Settings are layered: built-in defaults, then the named preset, then each explicit option on
    // top. So --preset small --messages 5 keeps the small preset's other values but writes 5
    // messages.
    FillOptions options;
    if (parser.isSet(QStringLiteral("preset"))) {
        const auto preset = FillOptions::preset(parser.value(QStringLiteral("preset")));
        if (!preset)
            return failWith(QStringLiteral("unknown preset ") + parser.value(QStringLiteral("preset")), 2);
        options = *preset;
    }
    QString problem;
    const auto setInt = [&](const QString& name, auto& target) {
        // Once a problem is recorded, later options are skipped, so only the first bad option is
        // reported. A parsed value is converted to the field's own type: int for the counts and
        // days, quint64 for the seed.
        if (!parser.isSet(name) || !problem.isEmpty())
            return;
        if (const auto value = integerOption(parser, name, problem))
            target = std::remove_reference_t<decltype(target)>(*value);
    };
    setInt(QStringLiteral("messages"), options.messages);
    setInt(QStringLiteral("chats"), options.chats);
    setInt(QStringLiteral("handles"), options.handles);
    setInt(QStringLiteral("seed"), options.seed);
    setInt(QStringLiteral("span-days"), options.spanDays);
    if (!problem.isEmpty())
        return failWith(problem, 2);
    if (parser.isSet(QStringLiteral("until"))) {
        const QString until = parser.value(QStringLiteral("until"));
        // "now" means the current UTC time; anything else must be ISO 8601. An unparsable string
        // gives an invalid QDateTime and exit 2.
        const QDateTime when =
            until == QLatin1String("now") ? QDateTime::currentDateTimeUtc() : QDateTime::fromString(until, Qt::ISODate);
        if (!when.isValid())
            return failWith(QStringLiteral("--until needs an ISO 8601 date-time or \"now\""), 2);
        options.untilUnixMs = when.toMSecsSinceEpoch();
    }
    // Always assigned, so the default of true stands unless the flag is given.
    options.writeAttachmentFiles = !parser.isSet(QStringLiteral("no-attachment-files"));

    // The schema is validated even when an existing database is kept and the value goes unused.
    const auto version = ChatDbSchema::parseVersion(parser.value(QStringLiteral("schema")));
    if (!version)
        return failWith(QStringLiteral("unknown schema ") + parser.value(QStringLiteral("schema")), 2);
    MessagesSimulator simulator(homeOf(parser));
    // The database is recreated (init with replace allowed) when --force is given or the file does
    // not exist yet. Otherwise the fill writes into the existing database.
    if (parser.isSet(QStringLiteral("force")) || !QFileInfo::exists(simulator.databasePath())) {
        if (auto done = simulator.init(*version, true); !done)
            return failWith(done.error().description());
    }
    return report(simulator.fill(options));
}

// What an incoming and an outgoing message share: --chat, --text, --attachment, --service.
template <typename Message>
Message messageFrom(const QCommandLineParser& parser)
{
    // QCommandLineParser::value gives an empty string for an option that was not given. So an
    // absent --attachment, --chat or --service leaves that field empty.
    Message message;
    message.chatGuid = parser.value(QStringLiteral("chat"));
    message.text = parser.value(QStringLiteral("text"));
    message.attachmentPath = parser.value(QStringLiteral("attachment"));
    message.service = parser.value(QStringLiteral("service"));
    return message;
}

int runAddIncoming(const QCommandLineParser& parser)
{
    auto message = messageFrom<IncomingMessage>(parser);
    message.from = parser.value(QStringLiteral("from"));
    message.audioTranscription = parser.value(QStringLiteral("transcription"));
    // --link-preview is a flag; it tags the row with the URL balloon provider's bundle id.
    if (parser.isSet(QStringLiteral("link-preview")))
        message.balloonBundleId = QStringLiteral("com.apple.messages.URLBalloonProvider");
    QString problem;
    qint64 linksAfter = 0;
    qint64 fileAfter = 0;
    if (parser.isSet(QStringLiteral("links-after-ms")))
        linksAfter = integerOption(parser, QStringLiteral("links-after-ms"), problem).value_or(0);
    // file-after-ms is not parsed once links-after-ms has failed, so a single complaint is
    // reported.
    if (parser.isSet(QStringLiteral("file-after-ms")) && problem.isEmpty())
        fileAfter = integerOption(parser, QStringLiteral("file-after-ms"), problem).value_or(0);
    if (!problem.isEmpty())
        return failWith(problem, 2);
    // Delaying the file only makes sense when there is a file to delay.
    if (parser.isSet(QStringLiteral("file-after-ms")) && message.attachmentPath.isEmpty())
        return failWith(QStringLiteral("--file-after-ms needs --attachment"), 2);
    // These flags tell addIncoming to hold back the links or the file. The waiting itself happens
    // below, between the completion calls.
    message.linksLater = parser.isSet(QStringLiteral("links-after-ms"));
    message.fileLater = parser.isSet(QStringLiteral("file-after-ms"));
    MessagesSimulator simulator(homeOf(parser));
    auto row = simulator.addIncoming(message);
    if (!row)
        return failWith(row.error().description());
    // The rest of the write comes later, as Messages commits it: links first, then the file.
    AppendResult rest = *row;
    // The first completion writes only the links. Clearing pendingFileSource on the copy keeps the
    // file out of this step.
    if (message.linksLater) {
        QThread::msleep(quint64(linksAfter));
        rest.pendingFileSource.clear();
        if (auto done = simulator.completeIncoming(rest); !done)
            return failWith(done.error().description());
    }
    if (message.fileLater) {
        // file-after-ms counts from the first write, so this sleep is what remains after the links
        // delay, floored at zero. Links 200 and file 500 sleep 200, then 300. Links 200 and file
        // 100 sleep 200, then 0. Without links-after-ms, linksAfter is 0 and the full file delay
        // is slept.
        QThread::msleep(quint64(std::max<qint64>(0, fileAfter - linksAfter)));
        // Starts again from the row as first written, with linksPending cleared, so this
        // completion writes only the file.
        rest = *row;
        rest.linksPending = false;
        if (auto done = simulator.completeIncoming(rest); !done)
            return failWith(done.error().description());
    }
    // The row printed is the one the first write returned, whatever the completions did
    // afterwards.
    printJson(row->toJson());
    return 0;
}

int runChange(const QCommandLineParser& parser, const QString& command)
{
    MessagesSimulator simulator(homeOf(parser));
    const QString guid = parser.value(QStringLiteral("guid"));
    // The command name comes from the lambda in changeCommand. Anything other than edit, unsend or
    // mark-delivered falls through to markRead, which in the table only mark-read reaches.
    if (command == QLatin1String("edit")) {
        // Only presence is checked, so --text "" passes and is handed on as an empty body.
        if (!parser.isSet(QStringLiteral("text")))
            return failWith(QStringLiteral("edit needs --text"), 2);
        return report(simulator.editMessage(guid, parser.value(QStringLiteral("text"))));
    }
    if (command == QLatin1String("unsend"))
        return report(simulator.unsendMessage(guid));
    if (command == QLatin1String("mark-delivered"))
        return report(simulator.markDelivered(guid));
    return report(simulator.markRead(guid));
}

int runAddOutgoing(const QCommandLineParser& parser)
{
    auto message = messageFrom<OutgoingMessage>(parser);
    message.to = parser.value(QStringLiteral("to"));
    MessagesSimulator simulator(homeOf(parser));
    return report(simulator.addOutgoing(message));
}

int runAddTapback(const QCommandLineParser& parser)
{
    TapbackRequest tapback;
    tapback.targetGuid = parser.value(QStringLiteral("target"));
    bool ok = false;
    // Any integer passes this check. The codes listed in the message are passed on to addTapback
    // unchecked here.
    tapback.type = parser.value(QStringLiteral("type")).toInt(&ok);
    if (!ok)
        return failWith(QStringLiteral("--type needs a number (2000–2007, 3000–3007)"), 2);
    tapback.emoji = parser.value(QStringLiteral("emoji"));
    tapback.stickerPath = parser.value(QStringLiteral("sticker"));
    tapback.from = parser.value(QStringLiteral("from"));
    MessagesSimulator simulator(homeOf(parser));
    return report(simulator.addTapback(tapback));
}

int runStream(const QCommandLineParser& parser)
{
    StreamOptions options;
    bool rateOk = false;
    bool durationOk = false;
    options.rate = parser.value(QStringLiteral("rate")).toDouble(&rateOk);
    options.duration = std::chrono::duration<double>(parser.value(QStringLiteral("duration")).toDouble(&durationOk));
    if (!rateOk || !durationOk)
        return failWith(QStringLiteral("--rate and --duration need numbers"), 2);
    if (parser.isSet(QStringLiteral("from")))
        options.senders = parser.value(QStringLiteral("from")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parser.isSet(QStringLiteral("verbose")))
        options.onRow = [](const AppendResult& row) { printJson(row.toJson()); };
    MessagesSimulator simulator(homeOf(parser));
    return report(simulator.stream(options));
}

// Stands in for osascript: `velto-messages-sim osascript -l AppleScript - ARG…` with the script on
// standard input, as the osascript wrapper script next to the program calls it.
int runOsascript(const QStringList& arguments)
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return failWith(QStringLiteral("cannot read the script from standard input"));
    const QByteArray script = input.readAll();
    return OsascriptStandIn(OsascriptStandIn::Settings::fromEnvironment()).run(arguments, script);
}

QCommandLineOption value(const char* name, const char* description, const char* valueName)
{
    // Help texts go through UTF-8 because some contain en dashes. Option and value names are plain
    // ASCII.
    return {QString::fromLatin1(name), QString::fromUtf8(description), QString::fromLatin1(valueName)};
}

// A command that changes an existing message, found by --guid.
Command changeCommand(const QString& name, const QString& summary, const QList<QCommandLineOption>& extra = {})
{
    // Every change command takes --home and --guid plus its extras. The lambda captures name by
    // value, so runChange learns which change to make.
    return {name, summary,
            QList<QCommandLineOption>{homeOption(), value("guid", "GUID of the message.", "guid")} + extra,
            [name](const QCommandLineParser& parser) { return runChange(parser, name); }};
}

QList<Command> commands()
{
    // One option object shared by init and fill.
    const QCommandLineOption force(QStringLiteral("force"), QStringLiteral("Replace an existing database."));
    // The table's order is both the order of the usage listing and the order in which main()
    // matches names. The osascript row has no options and a null run; runRaw handles it.
    return {
        {QStringLiteral("init"),
         QStringLiteral("Create Library/Messages/chat.db (WAL) and the attachment folder."),
         {homeOption(), schemaOption(), force},
         runInit},
        {QStringLiteral("fill"),
         QStringLiteral("Fill a new database with deterministic conversations (creates it when missing)."),
         {homeOption(), schemaOption(), force,
          value("preset", "small (1,000 messages), medium (50,000) or large (1,000,000).", "name"),
          value("messages", "Number of message rows.", "n"), value("chats", "Number of chats.", "n"),
          value("handles", "Number of handles (addresses).", "n"), value("seed", "Random seed (default 1).", "n"),
          value("span-days", "Days the conversations reach back (default 180).", "n"),
          value("until", "When the conversations end: ISO 8601 or \"now\" (default 2025-06-01T00:00:00Z).", "when"),
          QCommandLineOption(QStringLiteral("no-attachment-files"),
                             QStringLiteral("Write attachment rows without their files."))},
         runFill},
        {QStringLiteral("add-incoming"),
         QStringLiteral("Append a message someone sent (prints its rowid and guid)."),
         {homeOption(), value("from", "Sender's phone number or e-mail address.", "address"),
          value("text", "Message text.", "text"), value("chat", "GUID of an existing chat.", "guid"),
          value("attachment", "File to attach (copied into the attachment folder).", "path"),
          value("service", "iMessage or SMS.", "name"),
          value("transcription", "Make the attachment an audio message with this transcription.", "text"),
          QCommandLineOption(QStringLiteral("link-preview"), QStringLiteral("Write the row as a link-preview row.")),
          value("links-after-ms", "Write the row alone, its chat and attachment links this much later.", "ms"),
          value("file-after-ms", "Write the attachment unfinished, its file this much later.", "ms")},
         runAddIncoming},
        changeCommand(QStringLiteral("edit"), QStringLiteral("Edit a message: new body, date_edited, edit history."),
                      {value("text", "The new text.", "text")}),
        changeCommand(QStringLiteral("unsend"), QStringLiteral("Unsend a message: body emptied, date_retracted.")),
        changeCommand(QStringLiteral("mark-delivered"),
                      QStringLiteral("Mark a message as delivered (is_delivered, date_delivered).")),
        changeCommand(QStringLiteral("mark-read"),
                      QStringLiteral("Mark a message as read (is_read, date_read; delivered too).")),
        {QStringLiteral("add-outgoing"),
         QStringLiteral("Append a message the owner sent (prints its rowid and guid)."),
         {homeOption(), value("to", "Recipient's address.", "address"),
          value("chat", "GUID of an existing chat.", "guid"), value("text", "Message text.", "text"),
          value("attachment", "File to attach.", "path"), value("service", "iMessage or SMS.", "name")},
         runAddOutgoing},
        {QStringLiteral("add-tapback"),
         QStringLiteral("Append a tapback on a message (prints its rowid and guid)."),
         {homeOption(), value("target", "GUID of the message reacted to.", "guid"),
          value("type", "2000–2005 add, 2006 custom emoji, 2007 sticker, 3000–3007 remove.", "code"),
          value("emoji", "Emoji of a custom tapback (2006/3006).", "emoji"),
          value("sticker", "Image of a sticker tapback (2007), attached as a sticker.", "path"),
          value("from", "Who reacted (default: the owner).", "address")},
         runAddTapback},
        {QStringLiteral("stream"),
         QStringLiteral("Write incoming rows at a rate; each text carries its write time."),
         {homeOption(), value("rate", "Rows per second.", "r"), value("duration", "Seconds to run.", "s"),
          value("from", "Comma-separated senders (default: existing one-to-one chats).", "addresses"),
          QCommandLineOption(QStringLiteral("verbose"), QStringLiteral("Print every row as it is written."))},
         runStream},
        {QStringLiteral("osascript"),
         QStringLiteral("Stand in for osascript: run the relay's send script from standard input (see README)."),
         {},
         nullptr,
         runOsascript},
    };
}

void printUsage(const QList<Command>& table)
{
    console(stdout) << "Usage: velto-messages-sim <command> [options]\n\nCommands:\n";
    // The summaries line up two spaces after the longest name, so no name runs into its text.
    qsizetype width = 0;
    // With the longest name, mark-delivered at 14 characters, every name is padded to 16 before
    // its summary.
    for (const Command& command : table)
        width = std::max(width, command.name.size());
    for (const Command& command : table)
        console(stdout) << "  " << command.name.leftJustified(width + 2) << command.summary << '\n';
    console(stdout) << "\nvelto-messages-sim <command> --help lists a command's options." << Qt::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velto-messages-sim"));
    const QStringList arguments = QCoreApplication::arguments();
    const QList<Command> table = commands();
    // Bare invocation prints the usage and exits 2, as a usage error. An explicit --help or -h as
    // the first argument prints it and exits 0.
    if (arguments.size() < 2 || arguments.at(1) == QLatin1String("--help") || arguments.at(1) == QLatin1String("-h")) {
        printUsage(table);
        return arguments.size() < 2 ? 2 : 0;
    }
    const QString name = arguments.at(1);
    // The first argument selects the command by exact name. Only the first matching row runs.
    for (const Command& command : table) {
        if (command.name != name)
            continue;
        // Raw commands skip option parsing, the help handling and the home check entirely.
        if (command.runRaw)
            return command.runRaw(arguments.mid(2));
        QCommandLineParser parser;
        parser.setApplicationDescription(command.summary);
        parser.addOptions(command.options);
        const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                      QStringLiteral("Show this command's options."));
        parser.addOption(help);
        // The parser expects the program name first, so only the command name is removed and the
        // options parse as if given to a program of their own.
        QStringList commandArguments = arguments;
        commandArguments.removeAt(1);
        // Unknown options and missing values are usage errors, so the exit code is 2.
        if (!parser.parse(commandArguments))
            return failWith(parser.errorText(), 2);
        if (parser.isSet(help)) {
            // The help text shows the program name followed by [options]. Inserting the command
            // name turns its usage line into a runnable command line.
            console(stdout) << parser.helpText().replace(QStringLiteral("[options]"),
                                                         name + QStringLiteral(" [options]"));
            console(stdout).flush();
            return 0;
        }
        // Commands take options only; a stray word is rejected rather than ignored.
        if (!parser.positionalArguments().isEmpty())
            return failWith(QStringLiteral("unexpected argument ") + parser.positionalArguments().constFirst(), 2);
        // Checked after help, so --help works without a home. Every parsed command needs one, and
        // an empty --home fails here as well.
        if (homeOf(parser).isEmpty())
            return failWith(QStringLiteral("say where: --home or VELTO_HOME"), 2);
        return command.run(parser);
    }
    // No table row matched the name: exit 2, with a hint to --help.
    return failWith(QStringLiteral("unknown command ") + name + QStringLiteral(" (try --help)"), 2);
}
