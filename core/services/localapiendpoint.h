#pragma once

#include <QString>

// What the service facade reports of the local API server, which sits above
// it and serves the facade's status.
class LocalApiEndpoint {
public:
    virtual ~LocalApiEndpoint() = default;

    [[nodiscard]] virtual bool isListening() const = 0;
    [[nodiscard]] virtual QString host() const = 0;
    [[nodiscard]] virtual quint16 port() const = 0;
    [[nodiscard]] virtual int websocketClientCount() const = 0;
    [[nodiscard]] virtual bool requiresConnectionToken() const = 0;
};
