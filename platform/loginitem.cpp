/*
 * Manages a per-user autostart desktop entry that launches a given executable at login.
 * registerItem builds the entry text, refusing paths an Exec line cannot carry, creates the
 * autostart folder and replaces the file atomically through FileStore, and unregisterItem unlinks
 * it. status reads the file back with a small parser of the [Desktop Entry] group, undoes the
 * value escapes and the Exec quoting to recover the program, and checks that the program can still
 * be run. The entry's location is derived from the home directory passed to the constructor.
 */
#include "loginitem.h"

#include "filestore.h"
#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velto {

namespace {

const QLatin1String desktopEntryGroup("[Desktop Entry]");

// Read by the user's own session only, like any other autostart entry.
constexpr int entryMode = 0644;

// Characters that oblige an Exec argument of a desktop entry to be quoted.
bool isReserved(QChar c)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// One Exec argument as desktop entries spell it: quoted when needed, with the quoting
// escapes, then the string-value escape of backslashes, and literal percent signs doubled.
QString execArgument(const QString& argument)
{
    QString quoted = argument;
    // For example, a path containing a space is wrapped in double quotes, with any quote,
    // backquote, dollar or backslash inside it escaped. A path with no reserved character is left
    // bare and only goes through the two replacements below.
    if (std::any_of(argument.cbegin(), argument.cend(), isReserved)) {
        quoted.clear();
        quoted += QLatin1Char('"');
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        quoted += QLatin1Char('"');
    }
    // Backslashes added by the quoting are doubled as well: a path holding one backslash ends up
    // with four in the file, two from the quoting and then twice that from the value escape.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // In Exec lines a percent sign introduces a field code, so a literal one has to be written as
    // %%.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

// The string-value escapes of a desktop entry: \s \n \t \r \\.
QString unescapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash in the last position has nothing to escape and is copied as it is.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        if (next == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else
            out += QLatin1Char('\\') + next; // not a value escape: left for the Exec quoting rules
    }
    return out;
}

// Holds what status() needs from an entry: whether a [Desktop Entry] group appeared at all, the
// group's Exec value, and the two keys that can switch the entry off.
struct ParsedEntry {
    bool hasGroup = false;
    QString exec;
    bool hidden = false;
    bool switchedOff = false;
};

ParsedEntry parseEntry(const QByteArray& data)
{
    ParsedEntry entry;
    bool inGroup = false;
    // Lines are split on LF only, and trimmed() then drops a trailing CR, so a file with CRLF line
    // ends parses the same way.
    for (const QByteArray& rawLine : data.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header ends the desktop entry group, so keys in later groups are
            // ignored; a second [Desktop Entry] header resumes it.
            inGroup = line == desktopEntryGroup;
            entry.hasGroup = entry.hasGroup || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // A result of -1 (no '=') or 0 (an empty key) makes the line unusable, and it is skipped
        // without any error.
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // When a key is repeated, its last value wins.
        if (key == QLatin1String("Exec"))
            entry.exec = value;
        else if (key == QLatin1String("Hidden"))
            entry.hidden = value == QLatin1String("true");
        else if (key == QLatin1String("X-GNOME-Autostart-enabled"))
            entry.switchedOff = value == QLatin1String("false");
    }
    return entry;
}

bool isRunnable(const QString& program)
{
    if (program.isEmpty())
        return false;
    // A bare name is looked up in PATH, the way the session would resolve it; anything containing
    // a slash is checked directly as a file.
    if (!program.contains(QLatin1Char('/')))
        return !QStandardPaths::findExecutable(program).isEmpty();
    const QFileInfo info(program);
    return info.isFile() && info.isExecutable();
}

} // namespace

QString loginItemStatusName(LoginItemStatus status)
{
    switch (status) {
    case LoginItemStatus::notRegistered:
        return QStringLiteral("not registered");
    case LoginItemStatus::enabled:
        return QStringLiteral("enabled");
    case LoginItemStatus::requiresApproval:
        return QStringLiteral("requires approval");
    case LoginItemStatus::notFound:
        return QStringLiteral("not found");
    }
    return {};
}

QString LoginItemError::description() const
{
    switch (m_kind) {
    case Kind::cannotWrite:
        return QStringLiteral("Could not write the login item: ") + m_detail;
    case Kind::cannotRemove:
        return QStringLiteral("Could not remove the login item: ") + m_detail;
    case Kind::unsupportedPath:
        return QStringLiteral("The application's path cannot be used in a login item: ") + m_detail;
    }
    return {};
}

QString LoginItem::defaultExecutable()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    // Without an application object, the kernel's link to the running binary gives the path;
    // canonicalFilePath() resolves it and returns empty when it cannot.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString LoginItem::defaultHomeDirectory()
{
    return Platform::homeDirectory();
}

LoginItem::LoginItem(QString homeDirectory, QString executable)
    : m_homeDirectory(std::move(homeDirectory))
    , m_executable(std::move(executable))
{
}

QString LoginItem::entryPath() const
{
    return QDir(m_homeDirectory).filePath(QStringLiteral(".config/autostart/velto.desktop"));
}

std::optional<QByteArray> LoginItem::desktopEntry(const QString& executable)
{
    // A line break cannot be carried by an Exec line; a relative path would depend on the
    // session's working directory.
    if (!QDir::isAbsolutePath(executable) || executable.contains(QLatin1Char('\n'))
        || executable.contains(QLatin1Char('\r')))
        return std::nullopt;
    // Only the Exec line varies. Writing X-GNOME-Autostart-enabled=true explicitly means status()
    // does not read a fresh entry as switched off.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Velto\n"
                                        "Comment=Starts the Velto relay at login\n"
                                        "Exec=")
                         + execArgument(executable)
                         + QStringLiteral("\n"
                                          "Terminal=false\n"
                                          "X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

QString LoginItem::programOfExecLine(const QString& execValue)
{
    const QString line = unescapeValue(execValue);
    QString program;
    // A quoted program ends at the first unescaped quote, and inside it a backslash takes the next
    // character literally. For a value of "/opt/a b/velto" --x, the program is /opt/a b/velto.
    if (line.startsWith(QLatin1Char('"'))) {
        qsizetype i = 1;
        for (; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('"'))
                break;
            if (c == QLatin1Char('\\') && i + 1 < line.size())
                program += line.at(++i);
            else
                program += c;
        }
        if (i == line.size())
            return {}; // no closing quote
    } else {
        // Unquoted, the program is the first space-separated word, with leading spaces skipped.
        program = line.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    }
    // Undoes the doubling that execArgument applies to literal percent signs.
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return program;
}

LoginItemStatus LoginItem::status() const
{
    const QString path = entryPath();
    const QFileInfo info(path);
    // A dangling symlink reports exists() as false but isSymLink() as true; it counts as present
    // and ends up as notFound below because it is not a file.
    if (!info.exists() && !info.isSymLink())
        return LoginItemStatus::notRegistered;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        return LoginItemStatus::notFound;
    const ParsedEntry entry = parseEntry(file.readAll());
    if (!entry.hasGroup)
        return LoginItemStatus::notFound;
    // Hidden is checked before the autostart switch, so an entry that has both reads as
    // notRegistered.
    if (entry.hidden)
        return LoginItemStatus::notRegistered;
    if (entry.switchedOff)
        return LoginItemStatus::requiresApproval;
    // A program that is gone or no longer executable gives notFound, and so does a quoted Exec
    // value without its closing quote, which yields an empty program.
    return isRunnable(programOfExecLine(entry.exec)) ? LoginItemStatus::enabled : LoginItemStatus::notFound;
}

Result<void, LoginItemError> LoginItem::registerItem() const
{
    const std::optional<QByteArray> entry = desktopEntry(m_executable);
    if (!entry)
        return fail(LoginItemError::unsupportedPath(m_executable));
    const QString path = entryPath();
    // The folder and its parents are made first, because replaceFile creates its temporary file
    // inside that folder.
    if (auto made = FileStore::createDirectory(QFileInfo(path).absolutePath()); !made)
        return fail(LoginItemError::cannotWrite(made.error().description()));
    if (auto written = FileStore::replaceFile(path, *entry, entryMode); !written)
        return fail(LoginItemError::cannotWrite(written.error().description()));
    return {};
}

Result<void, LoginItemError> LoginItem::unregisterItem() const
{
    const QString path = entryPath();
    // unlink() removes a symlink itself, never its target. A missing file also counts as success,
    // so calling unregister twice returns success both times.
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return {};
    // errno is saved at once, before any string building can change it.
    const int error = errno;
    if (error == ENOENT)
        return {};
    return fail(LoginItemError::cannotRemove(path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace velto
