#pragma once

#include <QLoggingCategory>
#include <QString>

#include <concepts>

namespace velto {

// A component's handle on the system log: category "com.velto.relay.<category>".
// Values that identify people or secrets go through priv(), which shows "<private>"
// unless VELTO_LOG_PRIVATE=1.
//
// Each category name is made into a QLoggingCategory once for the process and shared by every
// Logger of that name, so rules and filters see one category per component however many objects
// log under it. Debug text that costs something to build goes through debug(callable), which
// builds it only when the category's debug level is on.
class Logger {
public:
    explicit Logger(const char* category);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void info(const QString& text) const;
    void debug(const QString& text) const;
    void error(const QString& text) const;

    template<typename MakeText>
        requires std::invocable<MakeText> && std::convertible_to<std::invoke_result_t<MakeText>, QString>
    void debug(MakeText&& makeText) const
    {
        if (debugEnabled())
            debug(QString(makeText()));
    }

    bool debugEnabled() const { return m_category->isDebugEnabled(); }
    const QLoggingCategory& category() const { return *m_category; }

    static QString priv(const QString& value);
    static bool privateShown();

private:
    // The process-wide category for a component name; made on first use, never destroyed.
    static const QLoggingCategory& shared(const char* category);

    const QLoggingCategory* m_category;
};

} // namespace velto
