#pragma once

#include <QString>
#include <QVariant>

// What a preference pulled from the account may do on this machine. Only
// display and comfort preferences follow the account; a guard (a listener,
// an ask, network access, a block) may only be tightened by a pull; every
// other preference, and any the rules do not name, keeps its local value.
namespace PreferenceSyncRules {

enum class Rule { Keep, Follow, TightenOnly };

[[nodiscard]] Rule ruleFor(const QString &id);

// The value the preference takes after a pull: `pulled` where the account
// may set it, the stricter of `current` and `pulled` for a guard (a block
// list keeps its entries and gains the pulled ones), `current` otherwise.
[[nodiscard]] QVariant acceptedValue(const QString &id, const QVariant &current, const QVariant &pulled);

} // namespace PreferenceSyncRules
