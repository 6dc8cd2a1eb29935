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

    // The token of one client of a host that works in `root`: it names the
    // root and the client, and is signed with the connection token, so only
    // a holder of that token can make one, and every request of the client
    // names its workspace and itself without the host keeping any state for
    // it. Two clients of one folder are told apart by `client`.
    [[nodiscard]] static QString clientToken(const QString &connectionToken, const QString &root,
                                             const QString &client = QString());
    // A new client's name: 16 bytes from the secure source, in hex.
    [[nodiscard]] static QString generateClientId();
    // The root (and the client) a client token names when it was made with
    // `connectionToken`; false for any other text.
    [[nodiscard]] static bool clientRootOf(const QString &connectionToken, const QString &token, QString *root,
                                           QString *client = nullptr);
};
