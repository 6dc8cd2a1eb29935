#pragma once

#include "core/tools/tooldefinition.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <optional>

// What one desktop run did.
struct ComputerUseResult {
    // The run took place, whatever the single actions gave.
    bool ok = false;
    bool available = false;
    QString message;
    QJsonArray actionResults;
    // PNG of the last capture; empty when none succeeded.
    QByteArray screenshotPng;
    // 0 while the screen size has not been read.
    int screenWidth = 0;
    int screenHeight = 0;
    // The caller's cancel or deadline ended the run: its result.
    std::optional<ToolResult> stopped;
};

// The desktop behind the computer-use tool. On Linux: screen capture and
// pointer input on the X11 display named by DISPLAY, through libX11 and XTest
// loaded at run time, so that the program runs where they are missing; keys,
// typing, scrolling and drags are not sent there. On Windows: the primary
// display through GDI and every action through SetCursorPos and SendInput.
class ComputerUseBackend final {
public:
    [[nodiscard]] static bool isAvailable();
    [[nodiscard]] static QString backendName();
    // Points are in the model's screen of `modelWidth` x `modelHeight` and
    // scaled to the real screen. `stop` (its cancel flag and deadline) is
    // looked at before every action and during waits.
    [[nodiscard]] static ComputerUseResult execute(const QJsonArray &actions, int modelWidth, int modelHeight,
                                                   const ToolExecutionContext &stop = {});
    // The screen as PNG and its size; empty when it cannot be captured.
    [[nodiscard]] static QByteArray grabPng(int *width, int *height);
};
