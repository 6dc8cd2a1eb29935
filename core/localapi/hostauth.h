#pragma once

#include "core/localapi/localhttprequest.h"

#include <QString>

// The connection token of the local API: made, read from a request, compared.
class HostAuth final {
public:
    HostAuth() = delete;

    // 32 bytes from the system's secure source as 64 lower-case hex characters.
    [[nodiscard]] static QString generateToken();
    // Equal UTF-8 bytes; the time taken depends on the lengths only.
    [[nodiscard]] static bool tokensEqual(const QString &a, const QString &b);
    // Bearer header first, then "x-vorlex-token", then the query's "token".
    [[nodiscard]] static QString extractToken(const LocalHttpHeaders &headers, const LocalHttpQuery &query);
    [[nodiscard]] static bool isAuthorized(const QString &expected, const LocalHttpHeaders &headers,
                                           const LocalHttpQuery &query);
};
