#pragma once
// A temporary home with a simulated Messages database, for suites that run the relay on one.
// Header-only: only suites that link the simulator library include it.

#include "messagessimulator.h"
#include "testsupport.h"

#include <QString>

#include <memory>

namespace velto::test {

// VELTO_HOME points at a fresh temporary folder for the life of the object, and its
// Library/Messages/chat.db holds `messages` messages of the simulator's "small" preset.
class SimulatedHome {
public:
    explicit SimulatedHome(int messages)
    {
        if (!m_home.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        m_simulator = std::make_unique<sim::MessagesSimulator>(m_home.path());
        if (const auto created = m_simulator->init(); !created.ok()) {
            m_error = created.error().description();
            return;
        }
        sim::FillOptions fill = sim::FillOptions::preset(QStringLiteral("small")).value();
        fill.messages = messages;
        if (const auto filled = m_simulator->fill(fill); !filled.ok())
            m_error = filled.error().description();
    }

    bool isValid() const { return m_error.isEmpty(); }
    // Why the home could not be made (empty when it was).
    const QString& error() const { return m_error; }
    QString path() const { return m_home.path(); }
    QString databasePath() const { return m_simulator->databasePath(); }
    sim::MessagesSimulator& simulator() const { return *m_simulator; }

private:
    TemporaryHome m_home;
    std::unique_ptr<sim::MessagesSimulator> m_simulator;
    QString m_error;
};

} // namespace velto::test
