#pragma once

#include <QString>

// One line of plain prose for a list row or a preview: Markdown marks are
// dropped (keeping the words they wrap), fenced code and tool-call markup are
// left out, and a tool call written as JSON is named by its tool.
[[nodiscard]] QString proseLine(const QString &text);
