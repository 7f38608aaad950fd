/*
 * Pure functions that turn the set-up wizard's inputs into decisions and display text: whether the
 * permissions step may move on, the Next button's label, advice matched from a registration error,
 * a shortened token, the accounts row and a permission's raw text. None keeps state, so each
 * result depends only on its arguments.
 */
#include "wizardrules.h"

namespace velto {

bool WizardRules::canAdvance(int step, PermissionState fullDisk, PermissionState automation, bool permissionsOverride)
{
    // Every step but 0 returns false, whatever the permissions are.
    if (step != 0)
        return false;
    // The override stands in for Full Disk Access only; Automation must be granted in every case.
    return (fullDisk == PermissionState::granted || permissionsOverride) && automation == PermissionState::granted;
}

QString WizardRules::nextLabel(int step, const QStringList& labels)
{
    // Step 0 of two reads "Next: Complete": the label names the step Next leads to, and only a
    // step with none after it finishes.
    if (step + 1 >= labels.size())
        return QStringLiteral("Finish & Launch");
    return QStringLiteral("Next: ") + labels.at(step + 1);
}

QString WizardRules::registrationHint(const QString& message)
{
    // Matching is case-insensitive on substrings and the checks run in order, so a message
    // containing both "network" and "expired" gets the expiry advice.
    const QString lower = message.toLower();
    auto has = [&lower](const char* word) { return lower.contains(QLatin1String(word)); };
    if (has("cannot reach") || has("econnrefused"))
        return QStringLiteral("Check that the API server is running and the URL is correct.");
    // Both words may appear anywhere in the message, in either order.
    if (has("invalid") && has("token"))
        return QStringLiteral("Try connecting again from the web dashboard.");
    if (has("expired"))
        return QStringLiteral("Your connection link has expired. Try again from the dashboard.");
    if (has("already registered"))
        return QStringLiteral("This relay is already in the system. Manage it from the dashboard.");
    if (has("network"))
        return QStringLiteral("Check your internet connection and try again.");
    return {};
}

QString WizardRules::tokenSummary(const QString& token)
{
    // A token of 15 characters or fewer comes back whole, still followed by "...".
    return token.left(15) + QStringLiteral("...");
}

std::optional<QString> WizardRules::accountsText(const std::optional<QList<ManualAccount>>& accounts,
                                                 const std::optional<QString>& detectionError)
{
    // A present list wins over any detection error; an empty list and a failed detection both say
    // the relay retries.
    if (accounts) {
        if (accounts->isEmpty())
            return QStringLiteral("None detected — relay will retry at startup");
        return QString::number(accounts->size()) + QStringLiteral(" auto-detected");
    }
    if (detectionError)
        return QStringLiteral("Detection failed — relay will retry at startup");
    return std::nullopt;
}

QString WizardRules::stateText(PermissionState state)
{
    return permissionStateRawValue(state);
}

} // namespace velto
