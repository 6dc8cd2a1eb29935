#pragma once

#include <QByteArray>
#include <QString>

class HostAuth final {
public:
    // 32 bytes from the system's secure source as 64 lower-case hex characters.
    [[nodiscard]] static QString generateToken();
    [[nodiscard]] static bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
};
