/*
 * Finds the machine's hardware identifier. When the ioreg executable exists it is run as a child
 * process under a time limit and its output is searched for IOPlatformUUID; otherwise the
 * machine-id files are tried in order and the first valid one is formatted as a UUID. Any failure
 * gives none, and the lookup itself runs as a coroutine so the caller awaits it.
 */
#include "relayidentityservice.h"

#include "platform/logger.h"
#include "platform/processrunner.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cctype>

namespace velto {

namespace {
const Logger& log()
{
    static const Logger logger("RelayIdentity");
    return logger;
}

std::optional<QString> fromMachineIdFiles(const QStringList& paths)
{
    for (const QString& path : paths) {
        QFile file(path);
        // An unreadable or missing file is skipped and the next path is tried.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Reads at most 256 bytes; a file whose trimmed content is not exactly 32 hex digits moves
        // on to the next path.
        if (auto uuid = RelayIdentityService::uuidFromMachineId(file.read(256)))
            return uuid;
    }
    log().error(QStringLiteral("Failed to get hardware UUID: no readable machine id in %1")
                    .arg(paths.join(QStringLiteral(", "))));
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> lookUp(QString ioregPath, QStringList machineIdPaths,
                                           std::chrono::milliseconds timeLimit)
{
    // Without the ioreg executable the machine-id files are the only source; ioreg's own failures
    // never fall back to them.
    if (!QFileInfo::exists(ioregPath))
        co_return fromMachineIdFiles(machineIdPaths);

    // Built before the await: GCC 12 cannot keep QStringLiteral's array inside a co_await expression.
    const QStringList arguments{QStringLiteral("-rd1"), QStringLiteral("-c"), QStringLiteral("IOPlatformExpertDevice")};
    const ProcessResult run = co_await runProcess(ioregPath, arguments, {}, timeLimit);
    // Only a failed start or a timeout counts as failure here; any other outcome still has its
    // standard output parsed.
    if (run.outcome == ProcessResult::Outcome::failedToStart || run.outcome == ProcessResult::Outcome::timedOut) {
        log().error(QStringLiteral("Failed to get hardware UUID: %1").arg(run.errorText));
        co_return std::nullopt;
    }
    co_return RelayIdentityService::platformUuidFromIoreg(run.standardOutput);
}
} // namespace

QCoro::Task<std::optional<QString>> RelayIdentityService::getHardwareUUID()
{
    return getHardwareUUID(Sources{});
}

QCoro::Task<std::optional<QString>> RelayIdentityService::getHardwareUUID(const Sources& sources)
{
    return lookUp(sources.ioregPath, sources.machineIdPaths, sources.timeLimit);
}

std::optional<QString> RelayIdentityService::platformUuidFromIoreg(const QByteArray& output)
{
    // Stateless decoding of the whole buffer; any invalid UTF-8 gives none rather than a partly
    // replaced string.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(output);
    if (decoder.hasError())
        return std::nullopt;
    static const QLatin1String key("IOPlatformUUID\" = \"");
    const qsizetype keyAt = text.indexOf(key);
    if (keyAt < 0)
        return std::nullopt;
    const qsizetype start = keyAt + key.size();
    // The value runs from just after the key's opening quote to the next double quote and is
    // returned without any change of case or format.
    const qsizetype end = text.indexOf(u'"', start);
    if (end < 0)
        return std::nullopt;
    return text.mid(start, end - start);
}

std::optional<QString> RelayIdentityService::uuidFromMachineId(const QByteArray& contents)
{
    const QByteArray hex = contents.trimmed();
    // After trimming whitespace exactly 32 characters must remain, all hexadecimal, so an already
    // dashed UUID is rejected.
    if (hex.size() != 32)
        return std::nullopt;
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    const QString digits = QString::fromLatin1(hex).toUpper();
    // Groups of 8-4-4-4-12: "0123456789abcdef0123456789abcdef" becomes
    // "01234567-89AB-CDEF-0123-456789ABCDEF".
    return digits.mid(0, 8) + u'-' + digits.mid(8, 4) + u'-' + digits.mid(12, 4) + u'-' + digits.mid(16, 4) + u'-'
           + digits.mid(20, 12);
}

} // namespace velto
