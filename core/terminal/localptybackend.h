#pragma once

#include "core/terminal/interactiveshell.h"

// The backend of user terminals in local workspaces.
class LocalPtyBackend final : public InteractiveShell {
    Q_OBJECT
public:
    using InteractiveShell::InteractiveShell;
};
