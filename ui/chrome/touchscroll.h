#pragma once

class QAbstractScrollArea;

// Makes a scroll area follow a finger: a drag past a small threshold scrolls
// it, a short tap still arrives as one click. Mouse input from a real mouse
// is left alone.
class TouchScroll final {
public:
    TouchScroll() = delete;

    static void install(QAbstractScrollArea *area);
};
