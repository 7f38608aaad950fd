/*
 * Turns a failure code and its subject and detail into the text shown to the operator. The codes
 * about command-line arguments append the usage text from ServerOptions. A file-layer failure's
 * detail is already the whole message.
 */
#include "servererror.h"

#include "serveroptions.h"

namespace velto::relayserver {

QString ServerError::description() const
{
    switch (m_code) {
    case Code::usage:
        return ServerOptions::usage();
    case Code::missingValue:
        return QStringLiteral("%1 needs a value or is unknown\n%2").arg(m_subject, ServerOptions::usage());
    case Code::badValue:
        return QStringLiteral("bad value for %1: %2").arg(m_subject, m_detail);
    case Code::unknownOption:
        return QStringLiteral("unknown option %1\n%2").arg(m_subject, ServerOptions::usage());
    case Code::eventsFile:
        return QStringLiteral("Cannot open events file %1: %2").arg(m_subject, m_detail);
    case Code::storageFolder:
        return QStringLiteral("Cannot create a temporary storage folder: %1").arg(m_detail);
    case Code::storeUpload:
        return QStringLiteral("Cannot store upload: %1").arg(m_detail);
    case Code::readFile:
        return QStringLiteral("Cannot read %1: %2").arg(m_subject, m_detail);
    case Code::dataFolder:
        return QStringLiteral("Cannot create the data folder %1").arg(m_subject);
    case Code::controlToken:
        return QStringLiteral("Cannot keep the control token in %1: %2").arg(m_subject, m_detail);
    case Code::listen:
        return QStringLiteral("Cannot listen on %1").arg(m_subject);
    case Code::file:
        return m_detail;
    }
    // Reached only for a value outside the enum's listed codes; it falls back to the detail text.
    return m_detail;
}

} // namespace velto::relayserver
