/*
 * Turns a diff into a coloured, read-only page and keeps the widgets around it in step with the
 * document shown. A new document passes through setDocument, which settles whether the text is
 * supplied or generated, then showText, which fills the view and attaches or detaches the
 * highlighter. Path, counts, buttons and the hunk stub are refreshed after that, because counts
 * and stub are read back from the view's text. Button clicks leave as signals carrying the current
 * document's id or path, so nothing is written or staged here.
 */
#include "ui/editor/diffeditorwidget.h"

#include "core/git/textdiff.h"
#include "core/prefs/prefruntime.h"
#include "ui/chrome/touchscroll.h"
#include "ui/theme/brandpalette.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

namespace {

// Block state left by a line inside a hunk. Qt reports -1 before the first block, which differs
// from this value, so a document starts outside any hunk.
constexpr int kInsideHunk = 1;
// Compared against the number of line feeds, not lines: a text with 800 feeds is still coloured,
// one with 801 is not.
constexpr int kMaxHighlightedLineFeeds = 800;

} // namespace

DiffHighlighter::DiffHighlighter(QTextDocument *document)
    : QSyntaxHighlighter(document)
{
    applyPalette();
}

// Only rebuilds the formats; text already coloured keeps its old colours until a rehighlight,
// which applyHighlights() runs straight after this. Each format starts from an empty one so that
// no property of the previous theme lingers.
void DiffHighlighter::applyPalette()
{
    const BrandPalette p = BrandPalette::current();
    m_addedText = QTextCharFormat();
    m_addedText.setForeground(p.success);
    m_addedBackground = QTextCharFormat();
    m_addedBackground.setBackground(p.withAlpha(p.success, 28));
    m_removedText = QTextCharFormat();
    m_removedText.setForeground(p.danger);
    m_removedBackground = QTextCharFormat();
    m_removedBackground.setBackground(p.withAlpha(p.danger, 28));
    m_hunkHeader = QTextCharFormat();
    m_hunkHeader.setForeground(p.accent);
    m_fileHeader = QTextCharFormat();
    m_fileHeader.setForeground(p.textSecondary);
    m_context = QTextCharFormat();
    m_context.setForeground(p.textBody);
}

// The order of the tests decides the result. Before the first "@@", "--- a/x" is a file header;
// inside a hunk the same characters are a removed line whose content is "-- a/x". The
// three-character tests must therefore come before the single '+' and '-'. Whatever matches
// nothing, such as "new file mode", counts as context.
DiffHighlighter::LineKind DiffHighlighter::classify(const QString &line, bool *insideHunk)
{
    // A "diff " line starts the next file wherever it stands.
    if (line.startsWith(QLatin1String("diff "))) {
        *insideHunk = false;
        return FileHeader;
    }
    // Lines of hunk content carry a leading space, '+' or '-', so "@@" in the first column cannot
    // be file content.
    if (line.startsWith(QLatin1String("@@"))) {
        *insideHunk = true;
        return HunkHeader;
    }
    if (!*insideHunk
        && (line.startsWith(QLatin1String("+++")) || line.startsWith(QLatin1String("---"))
            || line.startsWith(QLatin1String("index "))))
        return FileHeader;
    if (line.startsWith(QLatin1Char('+')))
        return Added;
    if (line.startsWith(QLatin1Char('-')))
        return Removed;
    return Context;
}

// Qt re-highlights the following block when a block's state changes, so a "@@" line that appears
// or disappears reclassifies the lines below it without further work here.
void DiffHighlighter::highlightBlock(const QString &text)
{
    bool inside = previousBlockState() == kInsideHunk;
    const LineKind kind = classify(text, &inside);
    // Must be set for each line, plain context included, or the next line would lose track of the
    // hunk.
    setCurrentBlockState(inside ? kInsideHunk : 0);
    QTextCharFormat format;
    switch (kind) {
    case FileHeader:
        format = m_fileHeader;
        break;
    case HunkHeader:
        format = m_hunkHeader;
        break;
    case Added:
        format = m_addedText;
        // merge() adds the background and keeps the foreground chosen above. The preference is
        // read per line, so a change of it shows only once the text is highlighted again.
        if (PrefRuntime::themedDiffBackground())
            format.merge(m_addedBackground);
        break;
    case Removed:
        format = m_removedText;
        if (PrefRuntime::themedDiffBackground())
            format.merge(m_removedBackground);
        break;
    case Context:
        format = m_context;
        break;
    }
    setFormat(0, int(text.size()), format);
}

DiffEditorWidget::DiffEditorWidget(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("diffEditor"));
    // The widgets must exist before retranslateUi(), which uses them without null checks.
    buildUi();
    retranslateUi();
}

void DiffEditorWidget::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *chrome = new QWidget(this);
    chrome->setObjectName(QStringLiteral("diffEditorChrome"));
    auto *chromeLayout = new QVBoxLayout(chrome);
    chromeLayout->setContentsMargins(12, 8, 12, 8);
    chromeLayout->setSpacing(6);

    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    m_kindPill = new QLabel(chrome);
    m_kindPill->setObjectName(QStringLiteral("diffKindPill"));
    m_pathLabel = new QLabel(chrome);
    m_pathLabel->setObjectName(QStringLiteral("diffPathLabel"));
    m_pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_countsLabel = new QLabel(chrome);
    m_countsLabel->setObjectName(QStringLiteral("mutedLabel"));
    top->addWidget(m_kindPill);
    top->addWidget(m_pathLabel, 1);
    top->addWidget(m_countsLabel);
    chromeLayout->addLayout(top);

    auto makeButton = [chrome](const char *name) {
        auto *b = new QPushButton(chrome);
        b->setObjectName(QLatin1String(name));
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    m_acceptButton = makeButton("primaryButton");
    m_rejectButton = makeButton("ghostButton");
    m_stageButton = makeButton("ghostButton");
    m_unstageButton = makeButton("ghostButton");
    m_discardButton = makeButton("ghostButton");
    m_openFileButton = makeButton("ghostButton");
    buttons->addWidget(m_acceptButton);
    buttons->addWidget(m_rejectButton);
    buttons->addWidget(m_stageButton);
    buttons->addWidget(m_unstageButton);
    buttons->addWidget(m_discardButton);
    buttons->addStretch(1);
    buttons->addWidget(m_openFileButton);
    chromeLayout->addLayout(buttons);
    layout->addWidget(chrome);

    m_clipStub = new QLabel(this);
    m_clipStub->setObjectName(QStringLiteral("diffClipStub"));
    m_clipStub->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_clipStub->hide();
    layout->addWidget(m_clipStub);

    m_view = new QPlainTextEdit(this);
    m_view->setObjectName(QStringLiteral("diffEditorView"));
    m_view->setReadOnly(true);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_view->setFont(QFont(QStringLiteral("Cascadia Code"), 10));
    TouchScroll::install(m_view);
    // The text document becomes the highlighter's QObject parent and deletes it. Detaching it
    // later with setDocument(nullptr) leaves that ownership alone, so the pointer stays usable for
    // attaching again.
    m_highlighter = new DiffHighlighter(m_view->document());
    layout->addWidget(m_view, 1);

    // The handlers read m_document at the time of the click, so they need no rewiring when another
    // document is set. Agent and review actions are addressed by id, git actions by absolute path.
    connect(m_acceptButton, &QPushButton::clicked, this, [this] { emit acceptRequested(m_document.id); });
    connect(m_rejectButton, &QPushButton::clicked, this, [this] { emit rejectRequested(m_document.id); });
    connect(m_openFileButton, &QPushButton::clicked, this, [this] {
        if (!m_document.absolutePath.isEmpty())
            emit openFileRequested(m_document.absolutePath);
    });
    connect(m_stageButton, &QPushButton::clicked, this, [this] { emit stageRequested(m_document.absolutePath); });
    connect(m_unstageButton, &QPushButton::clicked, this,
            [this] { emit unstageRequested(m_document.absolutePath); });
    connect(m_discardButton, &QPushButton::clicked, this,
            [this] { emit discardRequested(m_document.absolutePath); });
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { refreshClipStub(); });
}

void DiffEditorWidget::retranslateUi()
{
    m_openFileButton->setText(tr("Open file"));
    m_stageButton->setText(tr("Stage"));
    m_unstageButton->setText(tr("Unstage"));
    m_discardButton->setText(tr("Discard"));
    if (m_ownText) {
        // Replacing the text resets the scroll position, so it is saved first and put back
        // afterwards; the scroll bar clamps it if the new text is shorter.
        const int scrolled = m_view->verticalScrollBar()->value();
        showText(shownText());
        m_view->verticalScrollBar()->setValue(scrolled);
    }
    // The accept and reject captions depend on the document's kind, so they are translated there
    // and not above.
    refreshChrome();
    refreshClipStub();
}

// An empty result means there is no note; shownText() and setDocument() both rely on that. The
// first two sentences are looked up in the "TextDiff" translation context instead of this class's
// own.
QString DiffEditorWidget::noteText(DiffDocument::Note note)
{
    using N = DiffDocument::Note;
    switch (note) {
    case N::Same:
        return QCoreApplication::translate("TextDiff", "No textual differences.");
    case N::Binary:
        return QCoreApplication::translate("TextDiff", "Binary files differ.");
    case N::Unloadable:
        return tr("Unable to load diff.");
    case N::Gone:
        return tr("No changes left in this file.");
    case N::None:
        break;
    }
    return QString();
}

// A note takes precedence over the before and after texts. Without one the diff is generated,
// labelled with the path or, if that is empty, the title.
QString DiffEditorWidget::shownText() const
{
    const QString note = noteText(m_document.note);
    if (!note.isEmpty())
        return note;
    const QString label = m_document.path.isEmpty() ? m_document.title : m_document.path;
    return TextDiff::unified(label, m_document.before, m_document.after);
}

void DiffEditorWidget::setDocument(const DiffDocument &doc)
{
    m_document = doc;
    // Has to be settled before showText(), which uses it to decide whether to store the text. A
    // supplied diff of nothing but whitespace counts as blank and is generated instead.
    m_ownText = !noteText(doc.note).isEmpty() || doc.unified.trimmed().isEmpty();
    const QString text = m_ownText ? shownText() : doc.unified;
    showText(text);
    m_view->moveCursor(QTextCursor::Start);
    refreshChrome();
    refreshClipStub();
}

void DiffEditorWidget::showText(const QString &text)
{
    // Generated text is kept in the document too, so document().unified matches what the view
    // shows. Supplied text is already there.
    if (m_ownText)
        m_document.unified = text;
    m_view->setPlainText(text);
    // A large text loses its colouring, not its content. The highlighter is attached again only if
    // it is detached, since setDocument() would otherwise schedule a needless extra pass.
    const bool tooBig = PrefRuntime::inlineDiffPerfProtection() && text.count(QLatin1Char('\n')) > kMaxHighlightedLineFeeds;
    if (tooBig)
        m_highlighter->setDocument(nullptr);
    else if (m_highlighter->document() != m_view->document())
        m_highlighter->setDocument(m_view->document());
    applyHighlights();
}

void DiffEditorWidget::applyHighlights()
{
    if (!m_highlighter)
        return;
    // The palette is refreshed even while detached, so that a later, smaller document starts with
    // the current colours.
    m_highlighter->applyPalette();
    if (m_highlighter->document())
        m_highlighter->rehighlight();
}

void DiffEditorWidget::refreshChrome()
{
    m_pathLabel->setText(m_document.path.isEmpty() ? m_document.absolutePath : m_document.path);
    m_pathLabel->setToolTip(m_document.absolutePath);
    // Counts come from the text in the view, so this must run after showText().
    const QString text = m_view->toPlainText();
    m_countsLabel->setText(tr("+%1  \u2212%2").arg(TextDiff::addedLines(text)).arg(TextDiff::removedLines(text)));

    using K = DiffDocument::Kind;
    // A kind outside 0 to 4 must not index the table below. A value of 7, for example, gets the
    // "Working" pill, but `known` is false, so none of the accept, reject, stage, unstage and
    // discard buttons appears.
    const int kind = int(m_document.kind);
    const bool known = kind >= 0 && kind <= 4;
    const K k = known ? m_document.kind : K::Working;
    // Indexed by the numeric value of Kind, so the order must follow the enum. QT_TR_NOOP only
    // marks the words for extraction; tr() translates them at use.
    static const char *const pills[] = {
        QT_TR_NOOP("Agent"), QT_TR_NOOP("Review"), QT_TR_NOOP("Working"), QT_TR_NOOP("Staged"), QT_TR_NOOP("Untracked"),
    };
    m_kindPill->setText(m_document.clean ? tr("No changes") : tr(pills[int(k)]));
    const bool agent = known && k == K::Agent;
    const bool review = known && k == K::Review;
    m_acceptButton->setVisible(agent || review);
    m_rejectButton->setVisible(agent || review);
    m_acceptButton->setText(agent ? tr("Accept (write)") : tr("Keep"));
    m_rejectButton->setText(agent ? tr("Reject") : tr("Revert"));
    // A clean document offers no git actions, whatever its kind.
    const bool live = known && !m_document.clean;
    m_stageButton->setVisible(live && (k == K::Working || k == K::Untracked));
    m_discardButton->setVisible(live && (k == K::Working || k == K::Untracked));
    m_unstageButton->setVisible(live && k == K::Staged);
    m_openFileButton->setEnabled(!agent && !m_document.absolutePath.isEmpty());
}

void DiffEditorWidget::refreshClipStub()
{
    QString header;
    // Finds the first hunk header of the whole text, not the one nearest the visible lines, and
    // stops there.
    for (QTextBlock b = m_view->document()->begin(); b.isValid(); b = b.next()) {
        if (b.text().startsWith(QLatin1String("@@"))) {
            header = b.text();
            break;
        }
    }
    // A plain-text view scrolls by lines: past two lines the first hunk
    // header is out of sight.
    const bool scrolled = m_view->verticalScrollBar()->value() > 2;
    // This preference outranks the scroll position: the stub shows even at the top, with a fixed
    // sentence if the text has no hunk.
    if (PrefRuntime::forceViewZones()) {
        m_clipStub->setText(header.isEmpty() ? tr("Agent diff overlay") : header);
        m_clipStub->show();
        return;
    }
    const bool show = scrolled && PrefRuntime::showViewZoneWhenClipped() && !header.isEmpty();
    if (show)
        m_clipStub->setText(header);
    m_clipStub->setVisible(show);
}
