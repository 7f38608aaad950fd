#pragma once

#include "platform/result.h"
#include "servererror.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace velto::relayserver {

// What the command line sets. An interval of 0 switches its timer off.
struct ServerOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QStringList apiKeys;
    std::chrono::milliseconds pingInterval{30000};
    std::chrono::milliseconds heartbeatInterval{0};
    QString eventsFile;
    QString storageDir;
    QString dataDir;
    qint64 maxUploadBytes = 104857600;
    std::chrono::seconds tokenTtl{600};
    QString tenantId = QStringLiteral("tenant-dev");
    QString tenantName = QStringLiteral("Velto Dev Tenant");
    bool batchAck = true;
    bool rejectReregistration = false;
    int maxEventsInMemory = 100000;
    // Empty: the one kept in the data folder, or a fresh one per run without a data folder.
    QString controlToken;

    // Parses the arguments after the program name; the error is a one-line usage text.
    static Result<ServerOptions, ServerError> parse(const QStringList& arguments);
    static QString usage();
};

} // namespace velto::relayserver
