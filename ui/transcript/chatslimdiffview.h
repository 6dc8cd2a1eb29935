#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

// The compact painted diff of a file change card: changed lines with a little
// context, longer unchanged stretches folded into one counting row, at most 8
// rows collapsed or 48 expanded, each 20 px high.
class ChatSlimDiffView final : public QWidget {
    Q_OBJECT
public:
    struct Line {
        enum Kind { Added = 0, Removed = 1, Context = 2, Hunk = 3, Gap = 4 };
        int kind = Context;
        QString text;
        int oldLine = 0;
        int newLine = 0;
        int hiddenCount = 0;
    };

    explicit ChatSlimDiffView(QWidget *parent = nullptr);

    void setUnifiedDiff(const QString &diff, bool expanded);
    [[nodiscard]] const QList<Line> &lines() const { return m_lines; }

    // The lines of a diff that show: file headers and whatever stands between
    // hunks dropped, the line feed that ends the last line not counted as a
    // line of its own.
    [[nodiscard]] static QStringList shownLines(const QString &diff);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<Line> m_lines;
    // What was given is a sentence in place of a diff: no hunk, no change.
    bool m_sentence = false;
};
