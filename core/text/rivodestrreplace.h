#pragma once

#include "core/text/replacehints.h"
#include "core/text/workspacetext.h"

#include <QList>
#include <QString>

// The exact and whitespace-relaxed string-replacement engine shared by the
// file tools. Pure: reads and writes no file and keeps no state.
namespace RivodeStrReplace {

struct Outcome {
    enum Status : int {
        Ok = 0,
        OldEmpty = 1,
        NoChange = 2,
        NotFound = 3,
        MultipleMatches = 4,
        CountMismatch = 5,
        AlreadyApplied = 6,
        // The names the file tools use for the same values.
        Replaced = Ok,
        EmptyOld = OldEmpty,
        Unchanged = NoChange,
    };

    Status status = NotFound;
    QString newText;
    int replacements = 0;
    int matches = 0;
    bool usedWhitespaceInsensitive = false;
    QString message;
    QString snippet;
    int firstEditOffset = -1;
};

// One match, as half-open offsets into the line-feed form of a text.
struct TextSpan {
    int start = 0;
    int end = 0;
};

// Where the line breaks of a text differ from the one break an edit writes
// (CRLF when the text holds any, else LF): lone LFs of such a text and lone
// CRs, by the place of their LF in the text's line-feed form. An edit made
// on that form gives back every break outside it as it was.
class LineBreaks final {
public:
    // The range [left, right) of the line-feed form became `length`
    // characters whose breaks are the one an edit writes.
    struct Splice {
        qsizetype left = 0;
        qsizetype right = 0;
        qsizetype length = 0;
    };

    LineBreaks() = default;
    // Sets `lf` to the line-feed form of `text`.
    LineBreaks(const QString &text, QString *lf);

    [[nodiscard]] bool crlf() const { return m_crlf; }
    [[nodiscard]] bool hasLoneCr() const;
    // Every break is the text's own kind (CRLF when it holds any, else LF).
    [[nodiscard]] bool uniform() const { return m_odd.isEmpty(); }
    // True when a CRLF of the text whose line-feed form is `lf` lies outside
    // every splice (ascending).
    [[nodiscard]] bool keepsCrlf(const QString &lf, const QList<Splice> &ascending = {}) const;
    // Follows splices made on one text, in ascending order. With the texts
    // before (`oldLf`) and after (`newLf`) the splices, each break put in
    // takes the kind of the break it stands in place of, the n-th put in the
    // n-th taken away and any past the last taken away that one's; a splice
    // that takes away no break puts in the text's own (CRLF when it holds
    // any, else LF).
    void splice(const QList<Splice> &ascending, QStringView oldLf = {}, QStringView newLf = {});
    // The line-feed form `lf` with the breaks of the text put back.
    [[nodiscard]] QString restore(const QString &lf) const;

private:
    struct Break {
        qsizetype at = 0;
        bool loneCr = false;
    };
    QList<Break> m_odd;
    bool m_crlf = false;
};

// Replaces `oldString` by `newString` in `fileText`. `expectedCount` below 1
// means no expectation. Line breaks outside the replaced text stay as they
// were; those put in are CRLF when the text holds any, else LF.
[[nodiscard]] Outcome apply(const QString &fileText, const QString &oldString, const QString &newString,
                            bool replaceAll, int expectedCount);

// Edits applied one after another, each to the text the earlier ones left,
// with the outcomes of repeated `apply` calls, but the text stays in
// line-feed form in between and no outcome carries a text, a snippet or an
// edit offset.
class EditSequence final {
public:
    struct Edit {
        QString oldString;
        QString newString;
        bool replaceAll = false;
        int expectedCount = -1;
    };

    explicit EditSequence(const QString &fileText);

    // Announces the edits that will follow, in order. When none of them can
    // see text that another one changes, all are worked out in one pass over
    // an index of the text instead of one search of the whole text each.
    // True when they were.
    bool expect(const QList<Edit> &edits);

    [[nodiscard]] Outcome apply(const QString &oldString, const QString &newString, bool replaceAll,
                                int expectedCount);
    // The text after the edits made, with the line breaks of the input.
    [[nodiscard]] QString text() const;

private:
    [[nodiscard]] Outcome applyNow(const Edit &edit);
    bool planAll();
    void settlePlan();

    QString m_text;
    LineBreaks m_breaks;
    bool m_edited = false;
    // A worked-out plan: its edits, their outcomes and the text after all.
    QList<Edit> m_planned;
    QList<Outcome> m_plannedOutcomes;
    QString m_plannedText;
    LineBreaks m_plannedBreaks;
    qsizetype m_next = 0;
};

[[nodiscard]] QList<TextSpan> findExactSpans(const QString &text, const QString &needle);
[[nodiscard]] QList<TextSpan> findWhitespaceInsensitiveSpans(const QString &text, const QString &needle);
[[nodiscard]] QString applySpansNewestFirst(QString text, QList<TextSpan> spans, const QString &replacement);

} // namespace RivodeStrReplace
