#pragma once

#include "core/terminal/vtscreen.h"

#include <QByteArray>
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

class QKeyEvent;

// One terminal's grid: paints a screen model (its own, or one attached from a
// session), scrolls back through its history, selects and copies, and turns
// keys, pastes and input-method text into the bytes a program reads. Runs no
// process: bytes leave through bytesToSend, grid sizes through sizeChanged.
class TerminalView final : public QWidget {
    Q_OBJECT
public:
    explicit TerminalView(QWidget *parent = nullptr);

    // The model stays its owner's; null returns to the view's own.
    void attachScreen(VtScreen *screen);
    [[nodiscard]] VtScreen &screen() { return m_attachedScreen ? *m_attachedScreen : m_ownScreen; }
    [[nodiscard]] const VtScreen &screen() const { return m_attachedScreen ? *m_attachedScreen : m_ownScreen; }
    [[nodiscard]] bool hasAttachedScreen() const { return m_attachedScreen != nullptr; }

    void feed(const QString &text);
    void resetScreen();
    void setPlaceholder(const QString &text);
    [[nodiscard]] QString placeholder() const { return m_placeholder; }
    void setLocalEcho(bool on) { m_localEcho = on; }
    [[nodiscard]] bool localEcho() const { return m_localEcho; }
    void setResizeSyncEnabled(bool on);
    [[nodiscard]] bool resizeSyncEnabled() const { return m_resizeSyncEnabled; }

    void selectAll();
    void clearSelection();
    [[nodiscard]] bool hasSelection() const;
    [[nodiscard]] QString selectedText() const;
    void copySelection();

    [[nodiscard]] QRect cursorRect() const;
    [[nodiscard]] QColor defaultFg() const;
    [[nodiscard]] QColor defaultBg() const;

    [[nodiscard]] int cols() const { return m_cols; }
    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] int cellWidth() const { return m_cellWidth; }
    [[nodiscard]] int cellHeight() const { return m_cellHeight; }
    [[nodiscard]] int gridMargin() const { return m_margin; }
    [[nodiscard]] int scrollOffset() const { return m_scrollOffset; }

    // Input side.
    [[nodiscard]] QByteArray encodeKey(const QKeyEvent *event) const;
    // Whether the focused view takes the key before the window's shortcuts:
    // every key it sends or uses itself, but Ctrl+Shift combinations other
    // than its own copy, paste and select-all stay with the window.
    [[nodiscard]] bool claimsKey(const QKeyEvent *event) const;
    void sendBytes(const QByteArray &bytes);
    void echoLocal(const QByteArray &bytes);
    void pasteClipboard();
    // What a paste of `text` sends: controls that could end a bracketed
    // paste or act as keys are dropped, line ends follow the echo mode.
    [[nodiscard]] QByteArray encodePaste(const QString &text) const;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    void bytesToSend(const QByteArray &bytes);
    void sizeChanged(int cols, int rows);

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    void updateCellMetrics();
    void applySizeFromWidget();
    [[nodiscard]] int firstVisibleRow() const;
    [[nodiscard]] int absRowFromView(int viewRow) const { return viewRow + firstVisibleRow(); }
    [[nodiscard]] QPoint cellFromPos(const QPointF &pos) const;
    // Selection ends are kept in rows counted from the first line the model
    // ever held, so lines it drops do not slide the selection onto newer text.
    [[nodiscard]] QPoint stableFromAbs(const QPoint &cell) const;
    [[nodiscard]] QPoint absFromStable(const QPoint &cell) const;
    // Clears a selection whose first line the model has dropped.
    bool dropStaleSelection();
    // The selection's ends in absolute rows, the earlier first.
    bool selectionBounds(QPoint *start, QPoint *end) const;

    VtScreen m_ownScreen;
    VtScreen *m_attachedScreen = nullptr;
    QTimer m_blinkTimer;
    QTimer m_resizeTimer;
    QString m_placeholder;
    int m_cols = 80;
    int m_rows = 24;
    int m_cellWidth = 8;
    int m_cellHeight = 16;
    int m_margin = 6;
    int m_scrollOffset = 0;
    bool m_cursorBlinkOn = true;
    bool m_localEcho = false;
    bool m_resizeSyncEnabled = true;
    bool m_selecting = false;
    bool m_selectionActive = false;
    QPoint m_selectionAnchor;
    QPoint m_selectionEnd;
};
