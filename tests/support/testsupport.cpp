/*
 * Gives each test a private VELTO_HOME and restores the old one afterwards, finds the fixtures
 * folder and the built executables through environment variables, and lists the live children of
 * the test process from /proc.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace velto::test {

TemporaryHome::TemporaryHome()
{
    // Both whether the variable was set and its value are kept, so an unset variable ends unset
    // rather than empty.
    m_hadPrevious = qEnvironmentVariableIsSet("VELTO_HOME");
    m_previous = qgetenv("VELTO_HOME");
    qputenv("VELTO_HOME", QFile::encodeName(m_dir.path()));
}

TemporaryHome::~TemporaryHome()
{
    if (m_hadPrevious)
        qputenv("VELTO_HOME", m_previous);
    else
        qunsetenv("VELTO_HOME");
}

QString fixturesDir()
{
    const QString shared = qEnvironmentVariable("VELTO_SHARED_DIR");
    const QString dir = shared.isEmpty() ? QString() : QDir(shared).filePath(QStringLiteral("fixtures"));
    return !dir.isEmpty() && QFileInfo(dir).isDir() ? QDir::cleanPath(dir) : QString();
}

QString binDir()
{
    const QString fromEnv = qEnvironmentVariable("VELTO_BIN_DIR");
    return fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() : fromEnv;
}

QStringList childProcesses()
{
    QStringList names;
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile stat(it.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid …": the name may hold blanks, so read after its parenthesis.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        // For "1234 (my app) S 42 …" the text after ") " splits into "S" and "42": the state and
        // the parent pid. Only this process's children that are not zombies ("Z") count.
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest.at(1) == self && rest.at(0) != "Z")
            names << QString::fromUtf8(line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1));
    }
    return names;
}

} // namespace velto::test
