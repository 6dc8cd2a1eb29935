#pragma once

#include <QCoreApplication>
#include <QString>

// The names this desktop's users know its trash and file manager by, for
// texts that speak of them.
class DesktopWords final {
    Q_DECLARE_TR_FUNCTIONS(DesktopWords)
public:
    DesktopWords() = delete;

    [[nodiscard]] static QString trash();
    [[nodiscard]] static QString fileManager();
};
