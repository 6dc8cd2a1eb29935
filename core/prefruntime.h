#pragma once

#include <QString>

class AppSettings;

// Reads preferences at the moment of use; nothing is cached, so a change
// takes effect at the next read.
class PrefRuntime final {
public:
    PrefRuntime() = delete;

    [[nodiscard]] static AppSettings *settings();
    [[nodiscard]] static bool externalFileProtection();
    [[nodiscard]] static bool isAgentRuntimePath(const QString &path);
};
