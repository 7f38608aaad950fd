#pragma once

#include "contacts/manualaccount.h"
#include "permissions/permissionsnapshot.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velto {

// The set-up wizard's rules, pure so that tests can run them as tables.
class WizardRules {
public:
    // Step 0 may advance when Full Disk Access is granted (or the user says it is) and
    // Automation is granted; Contacts never blocks. No other step advances.
    static bool canAdvance(int step, PermissionState fullDisk, PermissionState automation, bool permissionsOverride);
    // "Next: " and the following step's label; "Finish & Launch" when no step follows.
    static QString nextLabel(int step, const QStringList& labels);
    // Advice for a failed registration's message; empty when none fits.
    static QString registrationHint(const QString& message);
    // The first 15 characters and "..." (always).
    static QString tokenSummary(const QString& token);
    // The accounts row; none while detection has not answered.
    static std::optional<QString> accountsText(const std::optional<QList<ManualAccount>>& accounts,
                                               const std::optional<QString>& detectionError);
    // The raw text of a permission state ("granted", "denied", "error", "unknown").
    static QString stateText(PermissionState state);
};

} // namespace velto
