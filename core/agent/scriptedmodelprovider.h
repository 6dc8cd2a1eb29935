#pragma once

#include "core/protocol/modeltypes.h"

// Answers each step from the run's fixed plan of tool calls; stateless, so one
// instance serves any number of runs.
class ScriptedModelProvider final : public IModelProvider {
public:
    [[nodiscard]] QString name() const override;
    void requestNext(const ModelRequest &request, const std::function<void(const ModelResponse &)> &done) override;
    [[nodiscard]] ModelResponse nextSync(const ModelRequest &request) const;
};
