#pragma once

#include "core/browser/browserengine.h"

// The friend that lets tests and their helper programs reach the engine's state.
struct BrowserAutomationTestAccess {
    static BrowserAutomation::Impl *impl() { return BrowserAutomation::instance()->d.get(); }
};
