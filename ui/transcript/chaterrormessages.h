#pragma once

#include <QString>

// The user's text for a failed turn, and whether a failure is worth one
// automatic retry.
class ChatErrorMessages final {
public:
    [[nodiscard]] static QString format(const QString &code, const QString &message);
    [[nodiscard]] static bool isAutoRetryable(const QString &code, const QString &message);
};
