#pragma once

#include <QRect>

class QWidget;

// Sizes and moves a popup next to an anchor (global coordinates): below it
// when there is more room there, else above, `gap` pixels away, kept 8 px
// inside the anchor screen's available area.
void placePopupBeside(QWidget *popup, const QRect &anchor, int gap);
