#pragma once

#include <QCoreApplication>
#include <QString>

// The user's text for a failed turn, and whether a failure is worth one
// automatic retry.
class ChatErrorMessages final {
    Q_DECLARE_TR_FUNCTIONS(ChatErrorMessages)
public:
    // An empty text means no error line is to be shown.
    [[nodiscard]] static QString format(const QString &code, const QString &message);
    [[nodiscard]] static bool isAutoRetryable(const QString &code, const QString &message);
};
