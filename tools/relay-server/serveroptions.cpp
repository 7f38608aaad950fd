/*
 * Turns the server's command-line arguments into a ServerOptions value. It starts from the
 * struct's defaults and overwrites one field for each recognised option. parse reads the list left
 * to right: the two flag options take no value, and every other name consumes the next argument.
 * Parsing stops at the first unknown name, missing value or rejected value, which comes back as a
 * ServerError. A repeated option overwrites the earlier value, except --api-key, whose values
 * accumulate.
 */
#include "serveroptions.h"

#include <QHostAddress>

#include <algorithm>
#include <limits>
#include <optional>

namespace velto::relayserver {

namespace {

// Reads a whole non-negative number no larger than `max`.
std::optional<qint64> readCount(const QString& text, qint64 max)
{
    // toLongLong reports failure for text such as "" or "12abc". "-5" converts but fails the sign
    // check, and "70000" fails the range check when max is 65535.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0 || value > max)
        return std::nullopt;
    return value;
}

} // namespace

QString ServerOptions::usage()
{
    return QStringLiteral(
        "usage: velto-relay-server [--host ADDR] [--port N] [--api-key K ...] [--ping-interval-ms N]\n"
        "       [--heartbeat-interval-ms N] [--events-file PATH] [--storage-dir DIR] [--data-dir DIR]\n"
        "       [--max-upload-bytes N] [--token-ttl-seconds N] [--tenant-id ID] [--tenant-name NAME]\n"
        "       [--no-batch-ack] [--reject-reregistration] [--max-events N] [--control-token T]");
}

Result<ServerOptions, ServerError> ServerOptions::parse(const QStringList& arguments)
{
    ServerOptions options;
    // An index loop rather than range-for, because an option with a value advances i a second time
    // to consume it.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& name = arguments.at(i);
        if (name == QLatin1String("--no-batch-ack")) {
            options.batchAck = false;
            continue;
        }
        if (name == QLatin1String("--reject-reregistration")) {
            options.rejectReregistration = true;
            continue;
        }
        // --help is checked before the value test, so it works even as the last argument and stops
        // parsing wherever it appears.
        if (name == QLatin1String("--help") || name == QLatin1String("-h"))
            return fail(ServerError(ServerError::Code::usage));
        // For example, the list ["--port"] ends here with missingValue naming --port. An unknown
        // name that is the last argument, such as "--bogus" alone, also lands here rather than
        // reaching unknownOption.
        if (i + 1 >= arguments.size())
            return fail(ServerError(ServerError::Code::missingValue, name));
        // The pre-increment makes the loop skip the value. A value that itself starts with "--" is
        // still taken as the value, not as the next option.
        const QString value = arguments.at(++i);
        const auto badValue = [&] { return fail(ServerError(ServerError::Code::badValue, name, value)); };

        if (name == QLatin1String("--host")) {
            // QHostAddress accepts only literal IPv4 or IPv6 addresses, so a host name such as
            // "localhost" gives a null address and is rejected.
            if (QHostAddress(value).isNull())
                return badValue();
            options.host = value;
        } else if (name == QLatin1String("--port")) {
            // Port 0 passes the range check, the same value the struct has by default.
            const auto port = readCount(value, 65535);
            if (!port)
                return badValue();
            options.port = quint16(*port);
        } else if (name == QLatin1String("--api-key")) {
            if (value.isEmpty())
                return badValue();
            options.apiKeys.append(value);
        } else if (name == QLatin1String("--ping-interval-ms") || name == QLatin1String("--heartbeat-interval-ms")) {
            // Bounded by int's maximum, about 24.8 days in milliseconds. 0 is allowed and, per the
            // struct's comment, switches that timer off.
            const auto interval = readCount(value, std::numeric_limits<int>::max());
            if (!interval)
                return badValue();
            (name == QLatin1String("--ping-interval-ms") ? options.pingInterval : options.heartbeatInterval)
                = std::chrono::milliseconds(*interval);
        } else if (name == QLatin1String("--events-file")) {
            options.eventsFile = value;
        } else if (name == QLatin1String("--storage-dir")) {
            options.storageDir = value;
        } else if (name == QLatin1String("--data-dir")) {
            options.dataDir = value;
        } else if (name == QLatin1String("--max-upload-bytes")) {
            // The bound is 1 << 40 = 1099511627776 bytes. 0 is rejected here, unlike the
            // intervals.
            const auto bytes = readCount(value, qint64(1) << 40);
            if (!bytes || *bytes == 0)
                return badValue();
            options.maxUploadBytes = *bytes;
        } else if (name == QLatin1String("--token-ttl-seconds")) {
            // The bound is 10 × 365 × 86400 = 315360000 seconds. 0 is accepted.
            const auto seconds = readCount(value, qint64(10) * 365 * 86400);
            if (!seconds)
                return badValue();
            options.tokenTtl = std::chrono::seconds(*seconds);
        } else if (name == QLatin1String("--tenant-id")) {
            if (value.isEmpty())
                return badValue();
            options.tenantId = value;
        } else if (name == QLatin1String("--tenant-name")) {
            options.tenantName = value;
        } else if (name == QLatin1String("--control-token")) {
            // It travels in an HTTP header: printable ASCII without blanks.
            const bool printable = std::all_of(value.cbegin(), value.cend(), [](QChar c) {
                // Allows only 0x21 to 0x7E: space (0x20), control characters, DEL (0x7F) and any
                // non-ASCII character make the token invalid.
                return c.unicode() > 0x20 && c.unicode() < 0x7f;
            });
            if (value.isEmpty() || !printable)
                return badValue();
            options.controlToken = value;
        } else if (name == QLatin1String("--max-events")) {
            const auto count = readCount(value, std::numeric_limits<int>::max());
            if (!count || *count == 0)
                return badValue();
            // The narrowing cast cannot overflow, because readCount already bounded the count by
            // int's maximum.
            options.maxEventsInMemory = int(*count);
        } else {
            // Reached only after the value was consumed, so "--bogus 1" reports unknownOption
            // naming "--bogus".
            return fail(ServerError(ServerError::Code::unknownOption, name));
        }
    }
    // The plain ServerOptions converts into the successful Result.
    return options;
}

} // namespace velto::relayserver
