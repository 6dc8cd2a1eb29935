#pragma once

#include <QString>

class QWidget;

// What a screen reader calls a control. A control whose visible text has no
// letter (a glyph such as an arrow, a cross or a count) or no text at all is
// named by its tip: the tip's head is its name ("Send" of "Send (Enter) ·
// New line (Shift+Enter)"), the whole tip its description when it says
// more. Names a widget was given by hand are kept.
namespace AccessibleNames {
// Follows every widget's tip from now on, in whatever language it is set.
void install();
// Names `control` from its text and tip now.
void name(QWidget *control);
// The head of a tip: up to its first " (", " · ", " — " or line end.
[[nodiscard]] QString headOfTip(const QString &tip);
} // namespace AccessibleNames
