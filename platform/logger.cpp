#include "logger.h"

#include <QByteArray>

#include <map>
#include <memory>
#include <mutex>

namespace velto {

namespace {

struct CategoryRegistry {
    std::mutex mutex;
    // A node's key outlives its category, which keeps a pointer to the key's bytes.
    std::map<QByteArray, std::unique_ptr<QLoggingCategory>> categories;
};

} // namespace

const QLoggingCategory& Logger::shared(const char* category)
{
    // Never destroyed: loggers in other static objects may still log during exit.
    static auto* registry = new CategoryRegistry;
    const QByteArray name = QByteArray("com.velto.relay.") + category;
    const std::scoped_lock lock(registry->mutex);
    auto [it, inserted] = registry->categories.try_emplace(name);
    if (inserted)
        it->second = std::make_unique<QLoggingCategory>(it->first.constData());
    return *it->second;
}

Logger::Logger(const char* category)
    : m_category(&shared(category))
{
}

void Logger::info(const QString& text) const
{
    qCInfo((*m_category)).noquote() << text;
}

void Logger::debug(const QString& text) const
{
    qCDebug((*m_category)).noquote() << text;
}

void Logger::error(const QString& text) const
{
    qCCritical((*m_category)).noquote() << text;
}

bool Logger::privateShown()
{
    return qEnvironmentVariable("VELTO_LOG_PRIVATE") == QLatin1String("1");
}

QString Logger::priv(const QString& value)
{
    return privateShown() ? value : QStringLiteral("<private>");
}

} // namespace velto
