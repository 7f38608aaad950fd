/*
 * Turns a FileError into readable text: description() picks a verb phrase for the failed step and
 * joins it with the path and the system's words for the stored errno, and systemText() gives those
 * words alone.
 */
#include "fileerror.h"

#include <cstring>

namespace velto {

QString FileError::description() const
{
    QString step;
    switch (m_step) {
    case Step::createDirectory:
        // notADirectory() stores zero because there is no system error to quote, so the message
        // names the obstacle instead of a system cause.
        if (m_systemError == 0)
            return QStringLiteral("Cannot create directory %1: a file is in the way").arg(m_path);
        step = QStringLiteral("Cannot create directory");
        break;
    case Step::create:
        step = QStringLiteral("Cannot create");
        break;
    case Step::write:
        step = QStringLiteral("Cannot write");
        break;
    case Step::flush:
        step = QStringLiteral("Cannot flush");
        break;
    case Step::close:
        step = QStringLiteral("Cannot close");
        break;
    case Step::replace:
        step = QStringLiteral("Cannot replace");
        break;
    case Step::remove:
        step = QStringLiteral("Cannot remove");
        break;
    }
    return QStringLiteral("%1 %2: %3").arg(step, m_path, systemText());
}

QString FileError::systemText() const
{
    return QString::fromLocal8Bit(std::strerror(m_systemError));
}

} // namespace velto
