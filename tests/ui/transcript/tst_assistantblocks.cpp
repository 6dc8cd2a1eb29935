#include "tests/support/testenv.h"
#include "tests/support/testshots.h"

#include "core/events/textcut.h"
#include "core/settings/appsettings.h"
#include "ui/chrome/topbar.h"
#include "ui/editor/codesyntaxhighlighter.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/window/uiservices.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QWheelEvent>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QWindow>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QtTest/QtTest>

#include <cmath>
#include <functional>
#include <optional>

using Seg = ChatTranscriptView::MdSeg;

namespace {

QString describe(const QList<Seg> &segments)
{
    QStringList out;
    for (const Seg &s : segments)
        out << (s.isCode ? QStringLiteral("C[%1|%2]%3").arg(s.lang, s.path, s.text) : QStringLiteral("P:") + s.text);
    return out.join(QLatin1String(" / "));
}

QList<QWidget *> blockParts(QWidget *block)
{
    QList<QWidget *> parts;
    auto *box = block ? block->layout() : nullptr;
    for (int i = 0; box && i < box->count(); ++i) {
        if (QWidget *w = box->itemAt(i)->widget())
            parts << w;
    }
    return parts;
}

// What a screen reader reads under `under`, in its order: each browser,
// code body and button (any button, or push buttons only) as `said` tells it.
QStringList readingOrderOf(QWidget *under, const std::function<QString(QObject *)> &said, bool anyButton)
{
    QStringList out;
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *node) {
        for (int i = 0; node && i < node->childCount(); ++i) {
            QAccessibleInterface *child = node->child(i);
            if (!child || child->state().invisible)
                continue;
            QObject *o = child->object();
            const bool button = anyButton ? qobject_cast<QAbstractButton *>(o) != nullptr
                                          : qobject_cast<QPushButton *>(o) != nullptr;
            if (qobject_cast<QTextBrowser *>(o) || qobject_cast<QPlainTextEdit *>(o) || button)
                out << said(o);
            else
                walk(child);
        }
    };
    walk(QAccessible::queryAccessibleInterface(under));
    return out;
}

// What Tab reaches under `under` in `window`'s focus chain, as `said` tells it.
QStringList tabOrderOf(QWidget *window, QWidget *under, const std::function<QString(QObject *)> &said)
{
    QStringList out;
    QWidget *w = window;
    for (int guard = 0; guard < 5000; ++guard) {
        w = w->nextInFocusChain();
        if (w == window)
            break;
        if (under->isAncestorOf(w) && w->isVisibleTo(under) && w->focusPolicy() & Qt::TabFocus)
            out << said(w);
    }
    return out;
}

// The answer body of `view` that holds a selection, when exactly one does.
QTextBrowser *selectingBody(QWidget *view)
{
    QTextBrowser *found = nullptr;
    for (QTextBrowser *b : view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"))) {
        if (!b->isHidden() && b->textCursor().hasSelection()) {
            if (found)
                return nullptr;
            found = b;
        }
    }
    return found;
}

// An answer block read piece by piece: each browser's text, each card's
// title and code.
QStringList piecesAsRead(QWidget *block)
{
    QStringList read;
    for (QWidget *w : blockParts(block)) {
        if (w->isHidden())
            continue;
        if (auto *browser = qobject_cast<QTextBrowser *>(w))
            read << QStringLiteral("prose: ") + browser->toPlainText();
        else if (auto *body = w->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody")))
            read << QStringLiteral("card %1: ").arg(w->findChild<QLabel *>(QStringLiteral("chatCodeTitle"))->text())
                        + body->toPlainText();
    }
    return read;
}

// Lets queued paints and layouts run, as the event loop would between frames.
void settle()
{
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents();
}

// What the window shows now, and what a fresh paint of the same view draws.
QImage onScreen(QWidget *view)
{
    return view->screen()->grabWindow(view->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

QImage fresh(QWidget *view)
{
    return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The open ends of an answer's prose under `under` that `view` shows.
QList<QTextBrowser *> shownOpenEnds(QWidget *under, QWidget *view)
{
    QList<QTextBrowser *> shown;
    const auto browsers = under->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    for (QTextBrowser *b : browsers) {
        if (b->property("streamTail").toBool() && b->isVisibleTo(view))
            shown << b;
    }
    return shown;
}

// Where a block's browsers and cards stand otherwise than a top-down box of
// 4 px gaps puts them: each one shown across the block at its own height
// under the one before, and a block that grows to hold them all.
QString unstacked(QWidget *block)
{
    QLayout *box = block ? block->layout() : nullptr;
    if (!box)
        return QStringLiteral("no block");
    int bottom = -4;
    bool any = false;
    for (QWidget *shown : blockParts(block)) {
        if (shown->isHidden())
            continue;
        const QSize want = shown->sizeHint()
                               .expandedTo(shown->minimumSizeHint())
                               .boundedTo(shown->maximumSize())
                               .expandedTo(shown->minimumSize());
        const QRect expected(0, bottom + 4, qMin(block->width(), shown->maximumWidth()), want.height());
        if (shown->geometry() != expected)
            return QStringLiteral("%1 %2 at %3,%4 %5x%6, expected %7,%8 %9x%10")
                .arg(shown->objectName())
                .arg(box->indexOf(shown))
                .arg(shown->x())
                .arg(shown->y())
                .arg(shown->width())
                .arg(shown->height())
                .arg(expected.x())
                .arg(expected.y())
                .arg(expected.width())
                .arg(expected.height());
        bottom = shown->y() + shown->height();
        any = true;
    }
    if (!any)
        return {};
    if (block->height() < bottom)
        return QStringLiteral("block %1 high, they end at %2").arg(block->height()).arg(bottom);
    if (box->sizeConstraint() == QLayout::SetMinimumSize && block->minimumHeight() != bottom)
        return QStringLiteral("block's least height %1, they end at %2").arg(block->minimumHeight()).arg(bottom);
    if (box->sizeHint().height() != bottom)
        return QStringLiteral("block's hint %1 high, they end at %2").arg(box->sizeHint().height()).arg(bottom);
    return {};
}

} // namespace

class TestAssistantBlocks final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void split_data();
    void split();
    void fenceHeader_data();
    void fenceHeader();
    void codeCard_data();
    void codeCard();
    void cardDrawsAsOneStyledAtItsShow_data();
    void cardDrawsAsOneStyledAtItsShow();
    void copyPutsCodeOnTheClipboard();
    void applyEmitsPathAndCode();
    void streamedCardKeepsItsControls_data();
    void streamedCardKeepsItsControls();
    void cardTitleOpensTheFile();
    void citationInAnAnswerOpensOnAClick_data();
    void citationInAnAnswerOpensOnAClick();
    void documentsGoWithTheirBrowsers_data();
    void documentsGoWithTheirBrowsers();
    void steadyStreamPaintsWhileItRuns();
    void finalizeIntoCards_data();
    void finalizeIntoCards();
    void blankReplyDisappears();
    void callsWithoutAStream();
    void wordWrapFollowsTheSetting();
    void themeSwitchMidStream();
    void persianAnswerRightToLeft();
    void streamedAnswerEqualsTheWholeRendering_data();
    void streamedAnswerEqualsTheWholeRendering();
    void streamedListCopiesAsTheWholeRendering_data();
    void streamedListCopiesAsTheWholeRendering();
    void streamedTableCopiesAsTheWholeRendering_data();
    void streamedTableCopiesAsTheWholeRendering();
    void clickedStreamingTableActsAsTheWhole_data();
    void clickedStreamingTableActsAsTheWhole();
    void longTablesStreamedOneAfterAnotherLookAsRenderedWhole_data();
    void longTablesStreamedOneAfterAnotherLookAsRenderedWhole();
    void listsOneUnderAnotherCopyApart_data();
    void listsOneUnderAnotherCopyApart();
    void streamedProseIsCutWhereTheWholeWalkCuts_data();
    void streamedProseIsCutWhereTheWholeWalkCuts();
    void longCodeLinesShowFromTheirStart_data();
    void longCodeLinesShowFromTheirStart();
    void shownCodeScrollBarLooksAsOneStyledAtOnce_data();
    void shownCodeScrollBarLooksAsOneStyledAtOnce();
    void begunStreamShowsNothingBeforeItsWords_data();
    void begunStreamShowsNothingBeforeItsWords();
    void answerLooksWholeWhateverChangedBeforeItsWords_data();
    void answerLooksWholeWhateverChangedBeforeItsWords();
    void answerAfterAThemeSwitchLooksAsInAViewMadeAfterIt_data();
    void answerAfterAThemeSwitchLooksAsInAViewMadeAfterIt();
    void answerStreamedThroughAChangeLooksAsInAViewMadeAfterIt_data();
    void answerStreamedThroughAChangeLooksAsInAViewMadeAfterIt();
    void finishedAnswerChangedAfterItsEndLooksAsInAViewMadeAfterIt_data();
    void finishedAnswerChangedAfterItsEndLooksAsInAViewMadeAfterIt();
    void finishedBlocksStayLaidOut();
    void streamPaintDrawsOnlyWhatChanged_data();
    void streamPaintDrawsOnlyWhatChanged();
    void bigStreamStepDrawsEachWidgetOnce_data();
    void bigStreamStepDrawsEachWidgetOnce();
    void bigStepsShowWhatAFreshPaintShows_data();
    void bigStepsShowWhatAFreshPaintShows();
    void openEndSelectionStaysWhileTheStreamGoesOn_data();
    void openEndSelectionStaysWhileTheStreamGoesOn();
    void placeInAnAnswerStaysWhenItsBlockIsMadeAnew_data();
    void placeInAnAnswerStaysWhenItsBlockIsMadeAnew();
    void dragHeldInTheOpenEndGoesOnFromItsPress();
    void markedParagraphGoesOnInPlace_data();
    void markedParagraphGoesOnInPlace();
    void openEndTakesPlainWordsInPlace_data();
    void openEndTakesPlainWordsInPlace();
    void wordsOnTheSameLineLeaveTheBlockAsItWas_data();
    void wordsOnTheSameLineLeaveTheBlockAsItWas();
    void cardsOfOnePaintPlaceTheBlockOnce_data();
    void cardsOfOnePaintPlaceTheBlockOnce();
    void aFinishedListLeavesTheOpenEnd_data();
    void aFinishedListLeavesTheOpenEnd();
    void listGoingOnKeepsItsOpenEndShort_data();
    void listGoingOnKeepsItsOpenEndShort();
    void cutAnswerGoesOnFromItsStreamedStart();
    void longParagraphEndsAtTheWidthItStreamedAt();
    void scrolledUpWhileStreamingShowsWhatAFreshPaintShows_data();
    void scrolledUpWhileStreamingShowsWhatAFreshPaintShows();
    void followedEndShowsWhatAFreshPaintShows_data();
    void followedEndShowsWhatAFreshPaintShows();
    void streamedAnswerReadsInTheWholeRenderingsOrder_data();
    void streamedAnswerReadsInTheWholeRenderingsOrder();
    void secondAnswerAfterOneEndingInACard_data();
    void secondAnswerAfterOneEndingInACard();
    void proseHtmlMakesTheWholeRenderingsDocument_data();
    void proseHtmlMakesTheWholeRenderingsDocument();
    void streamedCardsShowWhatAFreshPaintShows_data();
    void streamedCardsShowWhatAFreshPaintShows();
    void transcriptShowsItsColumnsColourAroundTheRows_data();
    void transcriptShowsItsColumnsColourAroundTheRows();
    void outsideTextShowsWhatAParseShows_data();
    void outsideTextShowsWhatAParseShows();
    void streamedPiecesStackWhateverChangedAbove_data();
    void streamedPiecesStackWhateverChangedAbove();
    void streamedBlockStandsStackedAtEveryPaint_data();
    void streamedBlockStandsStackedAtEveryPaint();
    void pieceAboveTheOpenOnesChangedJustBeforeAPaint_data();
    void pieceAboveTheOpenOnesChangedJustBeforeAPaint();
    void aBurstOfDeltasIsOnePaint_data();
    void aBurstOfDeltasIsOnePaint();
    void manyCardsStreamedFastLeaveTheGuiThreadFree_data();
    void manyCardsStreamedFastLeaveTheGuiThreadFree();
    void endWhilePaintsAreBehindFinishesTheAnswer_data();
    void endWhilePaintsAreBehindFinishesTheAnswer();
    void waitingStreamsEndInOrderWhateverComes_data();
    void waitingStreamsEndInOrderWhateverComes();
    void anotherFinalTextKeepsThePiecesItShares_data();
    void anotherFinalTextKeepsThePiecesItShares();
    void fenceHeaderHidesNothingAfterIt_data();
    void fenceHeaderHidesNothingAfterIt();
    void fenceLinesMakeTheCardsMarkdownReads_data();
    void fenceLinesMakeTheCardsMarkdownReads();
    void anotherFinalTextEndsAsItsWholeRendering_data();
    void anotherFinalTextEndsAsItsWholeRendering();
    void focusedCardButtonStaysWhenAStreamingBlockIsMadeAnew_data();
    void focusedCardButtonStaysWhenAStreamingBlockIsMadeAnew();
    void dragHeldInAMarkedParagraphGoesOnFromItsPress();
    void scrollPlaceStaysAtEachPaintWhenAStreamingBlockIsMadeAnew();
    void followedEndStaysAtEachPaintWhenAStreamingBlockIsMadeAnew();
    void openCardShowsCopiesAndAppliesTheCodeSoFar_data();
    void openCardShowsCopiesAndAppliesTheCodeSoFar();
    void streamedTableShowsAtEachPaintWhatItsTextRenders_data();
    void streamedTableShowsAtEachPaintWhatItsTextRenders();
    void clickIntoStreamingTableActsAsOnTheWhole_data();
    void clickIntoStreamingTableActsAsOnTheWhole();
    void streamedListShowsAtEachPaintWhatItsTextRenders_data();
    void streamedListShowsAtEachPaintWhatItsTextRenders();
    void streamedQuoteShowsAtEachPaintWhatItsTextRenders_data();
    void streamedQuoteShowsAtEachPaintWhatItsTextRenders();
    void streamedQuoteCopiesAsTheWholeRendering_data();
    void streamedQuoteCopiesAsTheWholeRendering();
    void quoteCutsResumeOnceASelectionIsCleared();
    void quoteCutsGoOnPastASelectionLeftBehind();
    void quoteSelectedWhileItStreamsLooksAsTheWhole_data();
    void quoteSelectedWhileItStreamsLooksAsTheWhole();
    void touchOnTheStreamingQuote_data();
    void touchOnTheStreamingQuote();
    void streamedQuoteReadsToAReaderAsItsTextRenders_data();
    void streamedQuoteReadsToAReaderAsItsTextRenders();
    void keptQuoteShowsItsLinksUnderTheMouseAsTheWhole();
    void keptQuoteSelectedFromTheEditMenuLooksAsTheWhole_data();
    void keptQuoteSelectedFromTheEditMenuLooksAsTheWhole();
    void ctrlWheelOverAnAnswerDoesAsOverTheTranscript_data();
    void ctrlWheelOverAnAnswerDoesAsOverTheTranscript();

private:
    std::unique_ptr<ChatTranscriptView> newView();
    std::unique_ptr<ChatTranscriptView> streamingView(int width, int height);
    // `view`'s open answer finalized with `text` and made whole: an answer of
    // many pieces that came with no delta is made a few pieces a paint.
    static void finishWhole(ChatTranscriptView &view, const QString &text);
    // A streaming view holding `cards` one-line code cards, its paints done.
    std::unique_ptr<ChatTranscriptView> streamedCards(int cards, const QString &code);
    // The dark theme, and the view's streaming block made anew by it.
    void blockMadeAnewByTheme(ChatTranscriptView *view);
    void streamBesideWhole(const QString &text, std::unique_ptr<ChatTranscriptView> *out);
    void stream(ChatTranscriptView *view, const QString &text, int everyMs);
    void streamInChunks(ChatTranscriptView *view, const QString &text, qsizetype chunk);
    void changeFont(const QString &how);
    // The text the stream's open end renders: what it shows, after the
    // finished blocks it keeps above.
    static QString tailShows(const ChatTranscriptView *view);
    // What a screen reader reads of the open end, and what it reads of a
    // browser holding the open end's text rendered whole; both empty when
    // either has no text to read.
    static std::pair<QString, QString> openEndReads(const ChatTranscriptView *view);
    // What the open end ends with that later paints keep: its table, its
    // list; none for a quote, whose first block is kept.
    void showsAtEachPaintWhatItsTextRenders(const std::function<QObject *(QTextDocument *)> &last);

    AppSettings *m_settings = nullptr;
    ThemeManager *m_theme = nullptr;
};

namespace {

// One paragraph of many lines, each ended by a single newline.
QString longParagraph()
{
    return QStringLiteral("Line of the answer, written out to fill a long reply to the user.\n").repeated(900)
        + QStringLiteral("The end.");
}

// Where `a` first differs from `b` in a block's or a run's formats; a list's
// or table's object number is the document's own. A block that takes no
// room (between the tables a long table streams into) is not counted.
// `keptTo`: where the finished blocks the open end keeps above what it
// shows end, in `a`.
QString blockFormatsDiffer(QTextDocument *a, QTextDocument *b, int keptTo = -1)
{
    // Formats of the same properties, in whatever order they were set: Qt
    // tells them apart by that order.
    const auto plain = [](QTextFormat format) {
        format.clearProperty(QTextFormat::ObjectIndex);
        return format.properties();
    };
    const auto shown = [](QTextBlock block) {
        while (block.isValid() && !block.isVisible())
            block = block.next();
        return block;
    };
    int hidden = 0;
    for (QTextBlock x = a->begin(); x.isValid(); x = x.next())
        hidden += !x.isVisible();
    if (a->blockCount() - hidden != b->blockCount())
        return QStringLiteral("block count");
    for (QTextBlock x = shown(a->begin()), y = b->begin(); x.isValid(); x = shown(x.next()), y = y.next()) {
        // The empty block before a table kept above the open text draws no
        // character: the table's rendering on its own gave it no colour,
        // the whole text's does. Its font, which sets its height, counts.
        const bool beforeTable = x.position() < keptTo && x.length() == 1 && y.length() == 1
                                 && QTextCursor(x.next()).currentTable() && QTextCursor(y.next()).currentTable();
        const auto characters = [&](QTextFormat format) {
            if (beforeTable)
                format.clearProperty(QTextFormat::ForegroundBrush);
            return plain(format);
        };
        if (plain(x.blockFormat()) != plain(y.blockFormat()) || characters(x.charFormat()) != characters(y.charFormat()))
            return QStringLiteral("formats of block \"%1\"").arg(x.text());
        auto i = x.begin();
        auto j = y.begin();
        for (; !i.atEnd() && !j.atEnd(); ++i, ++j) {
            if (i.fragment().text() != j.fragment().text() || plain(i.fragment().charFormat()) != plain(j.fragment().charFormat()))
                return QStringLiteral("run \"%1\"").arg(i.fragment().text());
        }
        if (i.atEnd() != j.atEnd())
            return QStringLiteral("runs of block \"%1\"").arg(x.text());
    }
    return {};
}

// Calls `seen` at each paint of a widget inside `view`.
class PaintsInside final : public QObject {
public:
    PaintsInside(QWidget *view, std::function<void()> seen)
        : m_view(view)
        , m_seen(std::move(seen))
    {
        qApp->installEventFilter(this);
    }
    ~PaintsInside() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && (watched == m_view || m_view->isAncestorOf(static_cast<QWidget *>(watched))))
            m_seen();
        return false;
    }

private:
    QWidget *m_view;
    std::function<void()> m_seen;
};

} // namespace

void TestAssistantBlocks::initTestCase()
{
    m_settings = new AppSettings(this);
    m_theme = new ThemeManager(m_settings, this);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
}

void TestAssistantBlocks::cleanup()
{
    m_settings->setPreference(QStringLiteral("font_smoothing"), true);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

std::unique_ptr<ChatTranscriptView> TestAssistantBlocks::newView()
{
    auto view = std::make_unique<ChatTranscriptView>();
    view->resize(640, 480);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    return view;
}

QString TestAssistantBlocks::tailShows(const ChatTranscriptView *view)
{
    const ChatTranscriptView::StreamBuild &b = view->m_build;
    // The segment's lines may be taken up to the line break the next one
    // comes after.
    return b.tailKept.isNull() ? b.tailText : (b.prose + QLatin1Char('\n')).left(b.committed) + b.tailText;
}

std::pair<QString, QString> TestAssistantBlocks::openEndReads(const ChatTranscriptView *view)
{
    QTextBrowser *tail = view->m_build.tail;
    if (!tail)
        return {};
    QTextDocument so;
    so.setDefaultStyleSheet(tail->document()->defaultStyleSheet());
    so.setDefaultFont(tail->document()->defaultFont());
    so.setHtml(ChatTranscriptView::proseHtml(tailShows(view)));
    QTextBrowser rendered;
    rendered.setDocument(&so);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(tail);
    QAccessibleInterface *b = QAccessible::queryAccessibleInterface(&rendered);
    if (!a || !a->textInterface() || !b || !b->textInterface())
        return {};
    return {a->textInterface()->text(0, a->textInterface()->characterCount()),
            b->textInterface()->text(0, b->textInterface()->characterCount())};
}

// A view of that size with an answer streaming into it and no fade, so its
// rows are compared as they stand, fully drawn.
void TestAssistantBlocks::finishWhole(ChatTranscriptView &view, const QString &text)
{
    view.finalizeAssistantStream(text);
    const int last = view.itemCount() - 1;
    QTRY_VERIFY_WITH_TIMEOUT(last < 0 || !view.itemAt(last).streaming, 60000);
}

std::unique_ptr<ChatTranscriptView> TestAssistantBlocks::streamingView(int width, int height)
{
    auto view = newView();
    if (!view)
        return nullptr;
    view->resize(width, height);
    view->setMotionEnabled(false);
    view->beginAssistantStream(QStringLiteral("Agent"));
    return view;
}

// Feeds the text a few characters at a time from a timer, as a model would.
void TestAssistantBlocks::stream(ChatTranscriptView *view, const QString &text, int everyMs)
{
    qsizetype at = 0;
    QTimer feeder;
    feeder.setInterval(everyMs);
    connect(&feeder, &QTimer::timeout, view, [&] {
        view->appendAssistantDelta(text.mid(at, 4));
        at += 4;
        if (at >= text.size())
            feeder.stop();
    });
    feeder.start();
    QTRY_VERIFY_WITH_TIMEOUT(!feeder.isActive(), 20000);
}

// "smoothing": font smoothing turned off; "font": another application font.
void TestAssistantBlocks::changeFont(const QString &how)
{
    if (how == QLatin1String("smoothing")) {
        m_settings->setPreference(QStringLiteral("font_smoothing"), false);
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        return;
    }
    QFont font(QStringLiteral("DejaVu Serif"));
    font.setPointSize(13);
    font.setWeight(QFont::Medium);
    QApplication::setFont(font);
}

// Streams the text in `chunk` characters, each painted as it comes.
void TestAssistantBlocks::streamInChunks(ChatTranscriptView *view, const QString &text, qsizetype chunk)
{
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
    }
}

void TestAssistantBlocks::split_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("segments");
    QTest::newRow("prose only") << "a\nb" << "P:a\nb";
    QTest::newRow("leading empty lines dropped") << "\n\na\n\nb" << "P:a\n\nb";
    QTest::newRow("only empty lines") << "\n\n" << "";
    QTest::newRow("fence between prose") << "intro\n```cpp\nint x;\n```\nafter" << "P:intro / C[cpp|]int x; / P:after";
    QTest::newRow("unclosed fence runs to the end") << "x\n```py\na\nb" << "P:x / C[py|]a\nb";
    QTest::newRow("other marker inside a fence is code") << "~~~\n```\n~~~" << "C[|]```";
    QTest::newRow("leading empty code lines dropped") << "```\n\n\nx\n```" << "C[|]x";
    QTest::newRow("header with a path") << "```12:40:src/a.cpp\nz\n```" << "C[|src/a.cpp]z";
    QTest::newRow("two fences") << "```a\n1\n```\n```b\n2\n```" << "C[a|]1 / C[b|]2";
    QTest::newRow("indented fence marker") << "  ```js\nq\n  ```" << "C[js|]q";
    QTest::newRow("a cut's marker starts prose of its own")
        << QStringLiteral("start\nof it\n[… 42 characters cut]\nend") << QStringLiteral("P:start\nof it / P:[… 42 characters cut]\nend");
    QTest::newRow("a cut's marker after a blank line") << QStringLiteral("a\n\n[… 7 characters cut]\nb")
                                                        << QStringLiteral("P:a\n / P:[… 7 characters cut]\nb");
    QTest::newRow("a cut's marker inside a fence is code")
        << QStringLiteral("```\nx\n[… 7 characters cut]\ny\n```") << QStringLiteral("C[|]x\n[… 7 characters cut]\ny");
    QTest::newRow("a line only like a cut's marker stays in its paragraph")
        << QStringLiteral("a\n[… some characters cut]\nb") << QStringLiteral("P:a\n[… some characters cut]\nb");
}

void TestAssistantBlocks::split()
{
    QFETCH(QString, text);
    QFETCH(QString, segments);
    QCOMPARE(describe(ChatTranscriptView::splitMarkdown(text)), segments);
}

void TestAssistantBlocks::fenceHeader_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("path");
    QTest::newRow("language") << "cpp" << "cpp" << "";
    QTest::newRow("lines and path") << "12:40:src/a.cpp" << "" << "src/a.cpp";
    QTest::newRow("lines and path with blanks") << " 1:2: my file.txt " << "" << "my file.txt";
    QTest::newRow("path with a slash") << "src/a.cpp" << "" << "src/a.cpp";
    QTest::newRow("path with a backslash") << "src\\Makefile" << "" << "src\\Makefile";
    QTest::newRow("file name with a dot") << "a.cpp" << "" << "a.cpp";
    QTest::newRow("no dot is a language") << "Makefile" << "Makefile" << "";
    QTest::newRow("suffix of thirteen is a language") << "x.abcdefghijklm" << "x.abcdefghijklm" << "";
    QTest::newRow("trailing dot is a language") << "v1." << "v1." << "";
    QTest::newRow("language and path") << "python main.py" << "python" << "main.py";
    QTest::newRow("language and a path with blanks") << "sh  my   script.sh" << "sh" << "my   script.sh";
    QTest::newRow("empty") << "   " << "" << "";
}

void TestAssistantBlocks::fenceHeader()
{
    QFETCH(QString, header);
    QFETCH(QString, lang);
    QFETCH(QString, path);
    QString l = QStringLiteral("stale");
    QString p = QStringLiteral("stale");
    ChatTranscriptView::parseFenceHeader(header, &l, &p);
    QCOMPARE(l, lang);
    QCOMPARE(p, path);
    ChatTranscriptView::parseFenceHeader(header, nullptr, &p);
    ChatTranscriptView::parseFenceHeader(header, &l, nullptr);
    QCOMPARE(l, lang);
    QCOMPARE(p, path);
}

void TestAssistantBlocks::codeCard_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("apply");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("language");
    QTest::newRow("cpp, one line") << "cpp" << "" << 1 << "cpp" << false << 40 << int(CodeSyntaxHighlighter::Language::Cpp);
    QTest::newRow("python path, five lines")
        << "python" << "main.py" << 5 << "main.py" << true << 85 << int(CodeSyntaxHighlighter::Language::Python);
    QTest::newRow("no header, thirty lines") << "" << "" << 30 << "code" << false << 220 << int(CodeSyntaxHighlighter::Language::Plain);
    QTest::newRow("cmake language") << "cmake" << "" << 14 << "cmake" << false << 220 << int(CodeSyntaxHighlighter::Language::CMake);
    QTest::newRow("ts language") << "TSX" << "" << 2 << "TSX" << false << 40 << int(CodeSyntaxHighlighter::Language::JavaScript);
    QTest::newRow("long path")
        << "" << QString(QStringLiteral("d/").repeated(28) + QStringLiteral("a.json")) << 3 << "" << true << 55
        << int(CodeSyntaxHighlighter::Language::Json);
}

void TestAssistantBlocks::codeCard()
{
    QFETCH(QString, lang);
    QFETCH(QString, path);
    QFETCH(int, lines);
    QFETCH(QString, title);
    QFETCH(bool, apply);
    QFETCH(int, height);
    QFETCH(int, language);
    auto view = newView();
    QVERIFY(view);
    QStringList code;
    for (int i = 0; i < lines; ++i)
        code << QStringLiteral("line %1").arg(i);
    std::unique_ptr<QWidget> card(view->makeCodeCard(lang, path, code.join(QLatin1Char('\n'))));
    card->show();
    auto *titleLabel = card->findChild<QLabel *>(QStringLiteral("chatCodeTitle"));
    QVERIFY(titleLabel);
    if (path.size() > 56) {
        QCOMPARE(titleLabel->text(), QString(QChar(0x2026)) + path.right(54));
        QCOMPARE(titleLabel->text().size(), 55);
    } else {
        QCOMPARE(titleLabel->text(), title.isEmpty() ? path : title);
    }
    QCOMPARE(titleLabel->toolTip(), path);
    QCOMPARE(titleLabel->property("openPath").isValid(), !path.isEmpty());
    // Code without a path cannot be applied: its card has no Apply button,
    // not even a hidden one a screen reader would list.
    auto *applyButton = card->findChild<QPushButton *>(QStringLiteral("chatCodeApply"));
    QCOMPARE(applyButton != nullptr, apply);
    QVERIFY(!applyButton || applyButton->isVisible());
    QVERIFY(card->findChild<QPushButton *>(QStringLiteral("chatCodeCopy"))->isVisible());
    auto *body = card->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    QCOMPARE(body->height(), height);
    QVERIFY(body->isReadOnly());
    QCOMPARE(body->focusPolicy(), Qt::NoFocus);
    auto *highlighter = body->document()->findChild<CodeSyntaxHighlighter *>();
    QVERIFY(highlighter);
    QCOMPARE(int(highlighter->language()), language);
}

void TestAssistantBlocks::cardDrawsAsOneStyledAtItsShow_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<bool>("wrap");
    QTest::addColumn<bool>("streamed");
    const QString path = QStringLiteral("src/very/long/path/to/the/module/implementation_file.cpp");
    QTest::newRow("finished, light, no path") << false << QString() << false << true << false;
    QTest::newRow("finished, dark, a path, right to left, lines not wrapping") << true << path << true << false << false;
    QTest::newRow("finished, light, a path, right to left") << false << path << true << true << false;
    QTest::newRow("streamed, light, a path") << false << path << false << true << true;
    QTest::newRow("streamed, dark, no path, right to left, lines not wrapping") << true << QString() << true << false << true;
    QTest::newRow("streamed, dark, a path, right to left") << true << path << true << true << true;
}

// A card made in a styled block, its parts styled as they are made, draws
// what a card whose parts are all made before any is styled draws, as the
// one styled at its show: the same pixels, finished or streamed in, in either
// theme and direction, with or without a path.
void TestAssistantBlocks::cardDrawsAsOneStyledAtItsShow()
{
    QFETCH(bool, dark);
    QFETCH(QString, path);
    QFETCH(bool, rtl);
    QFETCH(bool, wrap);
    QFETCH(bool, streamed);
    m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
    QApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    auto view = streamingView(520, 600);
    QVERIFY(view);
    view->setCodeWordWrap(wrap);
    settle();
    const QString code = QStringLiteral("int main() {\n    return sum(1, 2); // a line long enough to go past the card's width, and more\n"
                                        "}\n\n// done");
    QWidget *card = nullptr;
    if (streamed) {
        const QString text = QStringLiteral("Here:\n\n```cpp %1\n%2\n```\nAfter.\n").arg(path, code);
        for (qsizetype at = 0; at < text.size(); at += 9) {
            view->appendAssistantDelta(text.mid(at, 9));
            view->flushStreamPaint();
            settle();
        }
        card = view->itemAt(0).content->findChild<QWidget *>(QStringLiteral("chatCodeCard"));
    } else {
        auto *styledHost = new QWidget(view->m_column);
        new QVBoxLayout(styledHost);
        styledHost->layout()->setContentsMargins(0, 0, 0, 0);
        styledHost->show();
        QVERIFY(styledHost->testAttribute(Qt::WA_WState_Polished));
        card = view->makeCodeCard(QStringLiteral("cpp"), path, code, styledHost);
        styledHost->layout()->addWidget(card);
        card->show();
        styledHost->resize(480, styledHost->sizeHint().height());
    }
    QVERIFY(card);
    settle();
    // Its parts all made before its parent is styled, and styled at its show.
    auto *plainHost = new QWidget(view->m_column);
    new QVBoxLayout(plainHost);
    plainHost->layout()->setContentsMargins(0, 0, 0, 0);
    QWidget *plain = view->makeCodeCard(QStringLiteral("cpp"), path, code, plainHost);
    QVERIFY(!plain->findChild<QLabel *>(QStringLiteral("chatCodeTitle"))->testAttribute(Qt::WA_WState_Polished));
    plainHost->layout()->addWidget(plain);
    plainHost->resize(card->width(), card->height());
    plainHost->show();
    settle();
    QVERIFY(card->isVisible() && plain->isVisible());
    QVERIFY(card->width() > 300 && card->height() > 60);
    QCOMPARE(plain->size(), card->size());
    const QImage drawn = card->grab().toImage();
    const QImage expected = plain->grab().toImage();
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1String(", "), QLatin1String("-")).replace(QLatin1Char(' '), QLatin1Char('-'));
    if (drawn != expected) {
        (void)TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("card-styled-") + tag);
        (void)TestShots::savePixmap(QPixmap::fromImage(expected), QStringLiteral("transcript"), QStringLiteral("card-plain-") + tag);
    }
    QVERIFY(drawn == expected);
    // It acts as the plain one: the scroll place of lines not wrapping, the
    // title's selection and cursor, Copy.
    auto *body = card->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    auto *plainBody = plain->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    QCOMPARE(body->horizontalScrollBar()->value(), plainBody->horizontalScrollBar()->value());
    QCOMPARE(body->palette(), plainBody->palette());
    QCOMPARE(body->font(), plainBody->font());
    auto *title = card->findChild<QLabel *>(QStringLiteral("chatCodeTitle"));
    QCOMPARE(title->textInteractionFlags(), Qt::TextSelectableByMouse);
    QCOMPARE(title->font(), plain->findChild<QLabel *>(QStringLiteral("chatCodeTitle"))->font());
    QCOMPARE(title->cursor().shape(), plain->findChild<QLabel *>(QStringLiteral("chatCodeTitle"))->cursor().shape());
    QCOMPARE(title->cursor().shape() == Qt::PointingHandCursor, !path.isEmpty());
    QCOMPARE(card->findChild<QPushButton *>(QStringLiteral("chatCodeApply")) != nullptr, !path.isEmpty());
    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("chatCodeCopy")), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), code);
    QVERIFY(TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("card-") + tag));
}

void TestAssistantBlocks::copyPutsCodeOnTheClipboard()
{
    auto view = newView();
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->finalizeAssistantStream(QStringLiteral("Try:\n```bash\necho 'hi' && ls\n```"));
    auto *copy = view->findChild<QPushButton *>(QStringLiteral("chatCodeCopy"));
    QVERIFY(copy);
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(copy, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("echo 'hi' && ls"));
    QCOMPARE(copy->text(), QStringLiteral("Copied"));
    QTRY_COMPARE_WITH_TIMEOUT(copy->text(), QStringLiteral("Copy"), 10000);
}

void TestAssistantBlocks::applyEmitsPathAndCode()
{
    auto view = newView();
    QVERIFY(view);
    QSignalSpy applied(view.get(), &ChatTranscriptView::applyCodeRequested);
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->finalizeAssistantStream(QStringLiteral("```cpp src/a b.cpp\nint main() {}\n\n```\n```\nno path\n```"));
    const auto applies = view->findChildren<QPushButton *>(QStringLiteral("chatCodeApply"));
    QCOMPARE(applies.size(), 1);
    QVERIFY(!applies.at(0)->isHidden());
    QTest::mouseClick(applies.at(0), Qt::LeftButton);
    QCOMPARE(applied.size(), 1);
    QCOMPARE(applied.at(0).at(0).toString(), QStringLiteral("src/a b.cpp"));
    QCOMPARE(applied.at(0).at(1).toString(), QStringLiteral("int main() {}\n"));
    QCOMPARE(applies.at(0)->text(), QStringLiteral("Applied"));
    QTRY_COMPARE_WITH_TIMEOUT(applies.at(0)->text(), QStringLiteral("Apply"), 10000);
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("code-cards")));
}

void TestAssistantBlocks::streamedCardKeepsItsControls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("dark");
    QTest::newRow("a card with a path") << QStringLiteral("Change:\n```cpp src/a.cpp\nint a;\nint b;\n```\nDone.\n")
                                        << QStringLiteral("src/a.cpp") << false;
    QTest::newRow("a card without a path") << QStringLiteral("Run:\n```sh\nls\npwd\n```\nDone.\n") << QString() << false;
    QTest::newRow("a card with a path and CRLF line ends")
        << QStringLiteral("Change:\r\n```cpp src/a.cpp\r\nint a;\r\nint b;\r\nint c;\r\n```\r\nDone.\r\n") << QStringLiteral("src/a.cpp") << false;
    QTest::newRow("a card with a path, the dark theme before its fence")
        << QStringLiteral("Change:\n```cpp src/a.cpp\nint a;\nint b;\n```\nDone.\n") << QStringLiteral("src/a.cpp") << true;
}

// A card streamed in has the controls, names, reach and behaviour of the
// same card in a finished answer.
void TestAssistantBlocks::streamedCardKeepsItsControls()
{
    QFETCH(QString, text);
    QFETCH(QString, path);
    QFETCH(bool, dark);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    const qsizetype fence = text.indexOf(QLatin1String("```"));
    for (qsizetype at = 0; at < text.size(); at += 3) {
        if (dark && at <= fence && at + 3 > fence)
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        view->appendAssistantDelta(text.mid(at, 3));
        view->flushStreamPaint();
    }
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    settle();
    const auto cardOf = [](QWidget *block) { return block->findChild<QWidget *>(QStringLiteral("chatCodeCard")); };
    QWidget *streamed = cardOf(view->itemAt(0).content);
    QWidget *whole = cardOf(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    const auto describe = [](QWidget *card) {
        QStringList out;
        auto *title = card->findChild<QLabel *>(QStringLiteral("chatCodeTitle"));
        auto *copy = card->findChild<QPushButton *>(QStringLiteral("chatCodeCopy"));
        auto *apply = card->findChild<QPushButton *>(QStringLiteral("chatCodeApply"));
        auto *body = card->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
        if (!title || !copy || !body || !card->findChild<QWidget *>(QStringLiteral("chatCodeHeader")))
            return QStringList{QStringLiteral("a control is missing")};
        out << title->text() << title->toolTip() << title->property("openPath").toString()
            << QString::number(title->cursor().shape()) << QString::number(int(title->textInteractionFlags()));
        for (QPushButton *button : {copy, apply}) {
            if (!button) {
                out << QStringLiteral("no button");
                continue;
            }
            QAccessibleInterface *named = QAccessible::queryAccessibleInterface(button);
            out << button->text() << (named ? named->text(QAccessible::Name) : QStringLiteral("unnamed"))
                << QString::number(button->isVisibleTo(card)) << QString::number(int(button->focusPolicy()));
        }
        out << body->toPlainText() << QString::number(body->height()) << QString::number(body->isReadOnly())
            << QString::number(int(body->focusPolicy())) << QString::number(int(body->lineWrapMode()));
        const auto *highlighter = body->document()->findChild<CodeSyntaxHighlighter *>();
        out << QString::number(highlighter ? int(highlighter->language()) : -1);
        // What Tab reaches inside the card.
        for (QWidget *w : card->findChildren<QWidget *>()) {
            if (w->isVisibleTo(card) && (w->focusPolicy() & Qt::TabFocus))
                out << QStringLiteral("tab:") + w->objectName();
        }
        return out;
    };
    QCOMPARE(describe(streamed), describe(whole));
    auto *apply = streamed->findChild<QPushButton *>(QStringLiteral("chatCodeApply"));
    QCOMPARE(apply && apply->isVisible(), !path.isEmpty());
    // What the finished card copies: the code as written, its line ends too.
    QTest::mouseClick(whole->findChild<QPushButton *>(QStringLiteral("chatCodeCopy")), Qt::LeftButton);
    const QString code = QApplication::clipboard()->text();
    QCOMPARE(QString(code).remove(QLatin1Char('\r')),
             whole->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))->toPlainText().remove(QLatin1Char('\r')).trimmed());
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(streamed->findChild<QPushButton *>(QStringLiteral("chatCodeCopy")), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), code);
    if (!path.isEmpty()) {
        QSignalSpy applied(view.get(), &ChatTranscriptView::applyCodeRequested);
        QTest::mouseClick(apply, Qt::LeftButton);
        QCOMPARE(applied.size(), 1);
        QCOMPARE(applied.at(0).at(0).toString(), path);
        QCOMPARE(applied.at(0).at(1).toString(), code);
    }
}

void TestAssistantBlocks::cardTitleOpensTheFile()
{
    auto view = newView();
    QVERIFY(view);
    QSignalSpy clicked(view.get(), &ChatTranscriptView::citationClicked);
    view->appendBubble(QStringLiteral("agent"), QStringLiteral("Agent"), QStringLiteral("```12:40:src/x&y.cpp\nz\n```"));
    auto *title = view->findChild<QLabel *>(QStringLiteral("chatCodeTitle"));
    QVERIFY(title);
    QCOMPARE(title->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(title, Qt::LeftButton);
    QCOMPARE(clicked.size(), 1);
    const QUrl url = clicked.at(0).at(0).toUrl();
    QCOMPARE(url.scheme(), QStringLiteral("vorlex"));
    QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded), QStringLiteral("src/x&y.cpp"));
    QVERIFY(!QUrlQuery(url).hasQueryItem(QStringLiteral("line")));
}

// A delta every 10 ms for a second: the answer shows while it streams, at
// most once per 32 ms, and not only when the stream pauses.
void TestAssistantBlocks::citationInAnAnswerOpensOnAClick_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("added whole") << QStringLiteral("whole");
    QTest::newRow("streamed and finished") << QStringLiteral("streamed");
    QTest::newRow("still streaming, in the open end") << QStringLiteral("open");
    QTest::newRow("streamed after a theme switch") << QStringLiteral("theme");
    QTest::newRow("the second answer a view streams") << QStringLiteral("second");
}

// A citation clicked with the mouse, wherever its browser came from,
// asks for its file and line.
void TestAssistantBlocks::citationInAnAnswerOpensOnAClick()
{
    QFETCH(QString, how);
    auto view = newView();
    QVERIFY(view);
    view->setMotionEnabled(false);
    QSignalSpy clicked(view.get(), &ChatTranscriptView::citationClicked);
    const QString text = QStringLiteral("Some words first, then **bold** ones.\n\nThe loop in src/sum.cpp:12 stops one late");
    const auto streamIt = [&](bool finish) {
        view->beginAssistantStream(QStringLiteral("Agent"));
        for (qsizetype at = 0; at < text.size(); at += 5) {
            view->appendAssistantDelta(text.mid(at, 5));
            view->flushStreamPaint();
        }
        if (finish)
            view->finalizeAssistantStream(text);
    };
    if (how == QLatin1String("whole")) {
        view->appendBubble(QStringLiteral("agent"), {}, text);
    } else if (how == QLatin1String("theme")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        QCoreApplication::processEvents();
        streamIt(true);
    } else if (how == QLatin1String("second")) {
        streamIt(true);
        streamIt(true);
    } else {
        streamIt(how != QLatin1String("open"));
    }
    settle();
    const int row = view->itemCount() - 1;
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(row).content && view->itemAt(row).realized, 10000);
    QTextBrowser *holder = nullptr;
    QTextCursor found;
    const auto browsers = view->itemAt(row).content->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    for (QTextBrowser *b : browsers) {
        if (!b->isVisible())
            continue;
        if (const QTextCursor c = b->document()->find(QStringLiteral("sum.cpp:12")); !c.isNull()) {
            holder = b;
            found = c;
        }
    }
    QVERIFY(holder);
    QTextCursor middle(holder->document());
    middle.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    const QPoint at = holder->cursorRect(middle).center();
    QTest::mouseClick(holder->viewport(), Qt::LeftButton, {}, at);
    QTRY_COMPARE_WITH_TIMEOUT(clicked.size(), 1, 10000);
    const QUrl url = clicked.at(0).at(0).toUrl();
    QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded), QStringLiteral("src/sum.cpp"));
    QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("line")), QStringLiteral("12"));
}

void TestAssistantBlocks::steadyStreamPaintsWhileItRuns()
{
    auto view = newView();
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    const int index = view->streamIndex();
    QCOMPARE(index, 0);
    // The open end of the answer gets its browser with the first paint.
    view->appendAssistantDelta(QStringLiteral("w0 "));
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(index).browser, 10000);
    QTextBrowser *browser = view->itemAt(index).browser;
    QSignalSpy painted(browser, &QTextBrowser::textChanged);
    QString text = QStringLiteral("w0 ");
    QString rest;
    for (int i = 1; i < 100; ++i)
        rest += QStringLiteral("w%1 ").arg(i % 10);
    text += rest;
    QElapsedTimer clock;
    clock.start();
    stream(view.get(), rest, 10);
    const qint64 took = clock.elapsed();
    QCOMPARE(view->itemAt(index).streamText, text);
    QVERIFY2(painted.size() >= 5, qPrintable(QStringLiteral("%1 repaints in %2 ms").arg(painted.size()).arg(took)));
    QVERIFY(painted.size() <= took / 32 + 2);
    QVERIFY(!browser->toPlainText().isEmpty());
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("streaming")));
    view->finalizeAssistantStream(text + QStringLiteral("\n```cpp\nint x;\n```"));
    QCOMPARE(view->streamIndex(), -1);
    QVERIFY(!view->itemAt(index).streaming);
    QVERIFY(view->itemAt(index).content->findChild<QWidget *>(QStringLiteral("chatCodeCard")));
}

void TestAssistantBlocks::finalizeIntoCards_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<bool>("sameBrowser");
    QTest::newRow("no fence re-renders in place") << "plain **answer**" << QStringList{"chatAssistantBody"} << true;
    QTest::newRow("one fence: prose, card, prose")
        << "before\n```cpp\nx\n```\nafter" << QStringList{"chatAssistantBody", "chatCodeCard", "chatAssistantBody"} << true;
    QTest::newRow("empty prose gives no browser") << "```cpp\nx\n```\n\n" << QStringList{"chatCodeCard"} << true;
    QTest::newRow("unclosed fence is a card to the end")
        << "see\n```py\nprint(1)\nprint(2)" << QStringList{"chatAssistantBody", "chatCodeCard"} << true;
}

void TestAssistantBlocks::finalizeIntoCards()
{
    QFETCH(QString, text);
    QFETCH(QStringList, parts);
    QFETCH(bool, sameBrowser);
    auto view = newView();
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->appendAssistantDelta(text);
    view->flushStreamPaint();
    QTextBrowser *streamed = view->itemAt(0).browser;
    view->finalizeAssistantStream(text);
    const ChatTranscriptView::Item &item = view->itemAt(0);
    QCOMPARE(item.text, text);
    QVERIFY(!item.streaming);
    QStringList names;
    for (QWidget *w : blockParts(item.content))
        names << w->objectName();
    QCOMPARE(names, parts);
    QCOMPARE(item.browser == streamed, sameBrowser);
    QCOMPARE(item.browser, item.content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody")));
    if (sameBrowser && streamed)
        QVERIFY(streamed->toHtml().contains(QLatin1String(text.contains(QLatin1String("answer")) ? "answer" : "e")));
    // Dropped and built again from the item, the block comes back the same.
    view->unrealize(0);
    QVERIFY(!view->itemAt(0).content);
    view->realize(0);
    names.clear();
    for (QWidget *w : blockParts(view->itemAt(0).content))
        names << w->objectName();
    QCOMPARE(names, parts);
}

void TestAssistantBlocks::blankReplyDisappears()
{
    auto view = newView();
    QVERIFY(view);
    view->appendSystem(QStringLiteral("before"));
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->appendAssistantDelta(QStringLiteral("<tool_call/>"));
    QCOMPARE(view->itemCount(), 2);
    view->finalizeAssistantStream(QStringLiteral(" \n\t"));
    QCOMPARE(view->itemCount(), 1);
    QCOMPARE(view->streamIndex(), -1);
    QCOMPARE(view->roleAt(0), QStringLiteral("system"));
}

void TestAssistantBlocks::callsWithoutAStream()
{
    auto view = newView();
    QVERIFY(view);
    view->appendAssistantDelta(QStringLiteral("lost"));
    view->flushStreamPaint();
    view->finalizeAssistantStream(QStringLiteral("nothing"));
    QCOMPARE(view->itemCount(), 0);
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->endAssistantStream();
    QCOMPARE(view->streamIndex(), -1);
    QVERIFY(!view->itemAt(0).streaming);
    view->appendAssistantDelta(QStringLiteral("late"));
    QCOMPARE(view->itemAt(0).streamText, QString());
}

void TestAssistantBlocks::wordWrapFollowsTheSetting()
{
    auto view = newView();
    QVERIFY(view);
    QVERIFY(view->codeWordWrap());
    view->appendBubble(QStringLiteral("agent"), {}, QStringLiteral("```\na\n```"));
    auto *first = view->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    QCOMPARE(first->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(first->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    view->setCodeWordWrap(false);
    QCOMPARE(first->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(first->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    view->appendBubble(QStringLiteral("agent"), {}, QStringLiteral("```\nb\n```"));
    auto *second = view->itemAt(1).content->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    QCOMPARE(second->lineWrapMode(), QPlainTextEdit::NoWrap);
}

void TestAssistantBlocks::themeSwitchMidStream()
{
    auto view = newView();
    QVERIFY(view);
    view->appendBubble(QStringLiteral("agent"), {}, QStringLiteral("Done:\n```cpp\nint x;\n```"));
    view->appendSystem(QStringLiteral("system line"));
    view->beginAssistantStream(QStringLiteral("Agent"));
    stream(view.get(), QStringLiteral("Streaming **text** in light"), 10);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(2).browser->toHtml().contains(QLatin1String("Streaming")), 10000);
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("light")));
    QWidget *finished = view->itemAt(0).content;
    QWidget *system = view->itemAt(1).content;
    QTextBrowser *streaming = view->itemAt(2).browser;
    QVERIFY(view->itemAt(2).browser->toHtml().contains(QLatin1String("#26251e")));

    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    // The finished block is built anew at the same place in its holder.
    QWidget *rebuilt = view->itemAt(0).content;
    QVERIFY(rebuilt != finished);
    QCOMPARE(view->itemAt(0).holder->layout()->indexOf(rebuilt), 0);
    QCOMPARE(view->itemAt(0).holder->layout()->count(), 1);
    QVERIFY(rebuilt->findChild<QWidget *>(QStringLiteral("chatCodeCard")));
    // The system row keeps its widget; the stream keeps its text, in the new colours.
    QCOMPARE(view->itemAt(1).content, system);
    QCOMPARE(view->itemAt(2).streamText, QStringLiteral("Streaming **text** in light"));
    Q_UNUSED(streaming);
    QVERIFY(view->itemAt(2).browser);
    QVERIFY(view->itemAt(2).browser->toHtml().contains(QLatin1String("Streaming")));
    QVERIFY(view->itemAt(2).browser->toHtml().contains(QLatin1String("#eceae4")));
    QVERIFY(!view->itemAt(2).browser->toHtml().contains(QLatin1String("#26251e")));
    stream(view.get(), QStringLiteral(", then dark"), 10);
    view->finalizeAssistantStream(view->itemAt(2).streamText);
    QVERIFY(view->itemAt(2).browser->toHtml().contains(QLatin1String("then dark")));
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("dark")));
}

void TestAssistantBlocks::persianAnswerRightToLeft()
{
    QApplication::setLayoutDirection(Qt::RightToLeft);
    auto view = newView();
    QVERIFY(view);
    view->appendUserMessage(QStringLiteral("این فایل را توضیح بده"), QStringLiteral("t1"));
    view->beginAssistantStream(QStringLiteral("Agent"));
    const QString answer = QStringLiteral("این تابع در src/main.cpp:12 است.\n\nThe function returns **0**.\n\n"
                                          "```cpp src/main.cpp\nint main() { return 0; }\n```\n- مورد اول\n- second");
    stream(view.get(), answer, 10);
    view->finalizeAssistantStream(answer);
    const auto browsers = view->itemAt(1).content->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    QCOMPARE(browsers.size(), 2);
    const QString first = ChatTranscriptView::markdownToHtml(ChatTranscriptView::splitMarkdown(answer).first().text);
    QVERIFY(first.contains(QLatin1String("<p dir=\"rtl\" align=\"right\"")));
    QVERIFY(first.contains(QLatin1String("<p dir=\"ltr\" align=\"left\"")));
    QVERIFY(first.contains(QLatin1String("path=src/main.cpp&amp;line=12")));
    // The document's own direction is left to right; each block sets its own.
    QCOMPARE(browsers.first()->document()->defaultTextOption().textDirection(), Qt::LeftToRight);
    const QTextBlock block = browsers.first()->document()->begin();
    QCOMPARE(block.blockFormat().layoutDirection(), Qt::RightToLeft);
    // The posted relayout fits the browsers to their final width.
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("persian")));
}


namespace {

// An answer with every kind of block the renderer knows, in the order an
// agent writes them, with blocks that only a later line closes.
QString richAnswer()
{
    return QStringLiteral(
        "# Findings\n\nThe loop in `src/sum.cpp:12` stops **one late**; see [the test](tests/sum_test.cpp).\n"
        "It reads *past* the end.\n\n"
        "## Steps\n- read the file\n- run the test\n\n  - nested looking\n1. first\n2. second\n\n"
        "| file | lines |\n|---|---|\n| a.cpp | 12 |\n| b.cpp | 40 |\nafter the table\n\n"
        "> quoted words\n> that go on\n\n---\n\n"
        "    indented code\n\n    more of it\nback to prose\n\n"
        "```cpp src/sum.cpp\nint sum(int n)\n{\n    return n;\n}\n```\n"
        "این تابع در main.cpp:3 است.\n\n"
        "~~~\nplain ``` inside\n~~~\n\n"
        "HIGH confidence, **FACT** noted.\n\n### Last\nend\n");
}

// Blocks whose kind a later line decides, each ended by a line that starts
// a block, so the open prose is cut again and again: a row made a table by
// a rule under it, rows, indented code with a blank in it, lazy quote
// lines, a long list, tabs, a lone CR, separators and surrogate pairs.
QString laterLineDecides()
{
    QString turns;
    for (int i = 0; i < 6; ++i) {
        turns += QStringLiteral("Intro %1 words.\n| h%1 | v |\n---\n| %1 | x |\n| %1 | y |\nafter %1\n").arg(i);
        turns += QStringLiteral("    code %1\n\n    more %1\nback %1\n> quote %1\nlazy %1\n# Head %1\n").arg(i);
        for (int k = 0; k < 5; ++k)
            turns += QStringLiteral("- item %1.%2\n").arg(i).arg(k);
        turns += QStringLiteral("\tTab code %1\nwords\rwith a lone CR %1\nline\u2028sep \U0001F600\U0001F44D %1\n### small %1\n\n").arg(i);
    }
    return turns;
}

QImage picture(QWidget *w)
{
    return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Whether `mine` looks as `reference` once both settle (a late relayout of
// the column); when not, both are saved as shots named by the row.
bool looksAlike(QWidget *mine, QWidget *reference, const QString &mineShot, const QString &referenceShot)
{
    (void)QTest::qWaitFor([&] { return picture(mine) == picture(reference); }, 10000);
    if (picture(mine) == picture(reference))
        return true;
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))
                            .remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9-]")));
    (void)TestShots::save(mine, QStringLiteral("transcript"), mineShot + tag);
    (void)TestShots::save(reference, QStringLiteral("transcript"), referenceShot + tag);
    return false;
}

} // namespace


namespace {

void addStreamedQuoteRows();

// `format` with %1 taken from `from` up to `to`, one after another.
QString linesFrom(int from, int to, const QString &format)
{
    QString out;
    for (int i = from; i < to; ++i)
        out += format.arg(i);
    return out;
}

// A quote of `lines` lines that break at blanks, where the stream cuts it,
// each naming a file.
QString fileQuote(int lines = 200)
{
    return linesFrom(0, lines, QStringLiteral("> keep the lock in file %1 while `entry` is written, then\n"));
}

// The streamed or finished block's one prose browser; null when it has
// none or several.
QTextBrowser *onlyBody(QWidget *block)
{
    const auto browsers = block->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    return browsers.size() == 1 ? browsers.constFirst() : nullptr;
}

// Streamed tables: text, delta size, final text (empty: the same), and what
// changes midway ("what@words", as in streamedAnswerEqualsTheWholeRendering).
void addStreamedTableRows()
{
    // Lines of one length, so a delta of that length ends at the same place
    // in each line.
    QString rows = QStringLiteral("| n   | square | note |\n|-----|--------|------|\n");
    for (int i = 0; i < 24; ++i)
        rows += QStringLiteral("| %1 | %2  | row  |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i * i, 5, 10, QLatin1Char('0'));
    const int line = int(rows.indexOf(QLatin1Char('\n')) + 1);
    QString marked = QStringLiteral("| what | where |\n|:-----|------:|\n");
    for (int i = 0; i < 8; ++i)
        marked += QStringLiteral("| **bold %1** and `code` | [the file](src/f%1.cpp) at src/f%1.cpp:%1 |\n").arg(i);
    QString uneven = QStringLiteral("| a | b | c |\n|---|---|---|\n");
    for (int i = 0; i < 6; ++i)
        uneven += i % 2 ? QStringLiteral("| %1 |\n").arg(i) : QStringLiteral("| %1 | x | y | more | most |\n").arg(i);
    QString persian = QStringLiteral("| نام | مقدار |\n|---|---|\n");
    for (int i = 0; i < 8; ++i)
        persian += QStringLiteral("| سطر %1 | مقدار %1 در main.cpp |\n").arg(i);
    QString escaped = QStringLiteral("| expr | value |\n|---|---|\n");
    for (int i = 0; i < 6; ++i)
        escaped += QStringLiteral("| a \\| b%1 | `x \\| y` |\n").arg(i);
    QTest::newRow("table, a row at a time") << rows << line << QString() << QString();
    // A row joining a run lays out all of the run's cells: a table of many
    // columns goes into runs of fewer rows.
    QString columns = QStringLiteral("|");
    QString rule = QStringLiteral("|");
    for (int c = 0; c < 100; ++c)
        columns += QStringLiteral(" h%1 |").arg(c, 2, 10, QLatin1Char('0')), rule += QStringLiteral("---|");
    columns += QLatin1Char('\n') + rule + QLatin1Char('\n');
    const int wideHead = int(columns.size());
    for (int i = 0; i < 20; ++i) {
        columns += QLatin1Char('|');
        for (int c = 0; c < 100; ++c)
            columns += QStringLiteral(" %1 |").arg(i % 10);
        columns += QLatin1Char('\n');
    }
    const int wideLine = int(columns.size() - wideHead) / 20;
    QTest::newRow("a table of 100 columns and 20 rows, a row at a time") << columns << wideLine << QString() << QString();
    QTest::newRow("a table of 100 columns and 20 rows, 97 at a time") << columns << 97 << QString() << QString();
    QTest::newRow("table, each delta cut in the middle of a cell") << rows << line + 5 << QString() << QString();
    QTest::newRow("table, 2 characters at a time, cuts in the alignment row") << rows << 2 << QString() << QString();
    QTest::newRow("table after prose, 7 at a time, prose right after its last row")
        << QString(QStringLiteral("Squares:\n\n") + rows + QStringLiteral("after the table\n")) << 7 << QString() << QString();
    QTest::newRow("table, 5 at a time, a blank line and prose after it")
        << QString(rows + QStringLiteral("\nthe end, with **marks**\n")) << 5 << QString() << QString();
    QTest::newRow("table ended by the answer's end, no newline after its last row")
        << QString(rows.chopped(1)) << 4 << QString() << QString();
    QTest::newRow("table, marks, code, links and citations in cells, 3 at a time") << marked << 3 << QString() << QString();
    QTest::newRow("table, rows with fewer and more cells than the header, a character at a time")
        << uneven << 1 << QString() << QString();
    QTest::newRow("table, escaped pipes cut between the backslash and the pipe, a character at a time")
        << escaped << 1 << QString() << QString();
    QTest::newRow("table, right to left cells, 4 at a time") << persian << 4 << QString() << QString();
    QTest::newRow("table, right to left window from its middle") << rows << 6 << QString() << QStringLiteral("rtl@| 012");
    QTest::newRow("table, finalized with other rows than streamed")
        << rows << 9 << QString(rows.left(rows.size() - 3 * line) + QStringLiteral("| 999 | other  | end  |\n")) << QString();
    QTest::newRow("table, finalized with more rows than streamed")
        << rows.left(rows.size() - 2 * line + 4) << 9 << QString(rows + QStringLiteral("| 777 | more   | last |\n")) << QString();
    QTest::newRow("table, the dark theme in its middle") << rows << 6 << QString() << QStringLiteral("dark@| 012");
    QTest::newRow("table, the application font changed in its middle") << rows << 6 << QString() << QStringLiteral("font@| 012");
    QTest::newRow("two tables, one under the other, 8 at a time")
        << QString(rows + QStringLiteral("\n") + marked) << 8 << QString() << QString();
    QString cells = QStringLiteral("| left | centre | right |\n|:-----|:------:|------:|\n");
    cells += QStringLiteral("| `a|b` | c | d |\n| **bold | across** | *it | alics* |\n|  |  | empty before |\n||||\n");
    cells += QStringLiteral("| [link](https://example.org/a|b) | ![image](pic.png) | `code` **and** [x](src/a.cpp) |\n");
    cells += QStringLiteral("| no trailing pipe | b\n| a | b | c | d | e |\n| only one |\n| \\| | \\\\| | ` \\| ` |\n");
    QTest::newRow("table, cells of code, marks, links, empty and uneven, a character at a time")
        << cells << 1 << QString() << QString();
    QTest::newRow("table, cells of code, marks, links, empty and uneven, 3 at a time") << cells << 3 << QString() << QString();
    const QString head = QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n| c | d |\n");
    QTest::newRow("two tables without a blank line between, a character at a time")
        << QString(head + QStringLiteral("| e | f | g |\n|---|---|---|\n| h | i | j |\n")) << 1 << QString() << QString();
    QTest::newRow("a line without a leading pipe ends the table, 2 at a time")
        << QString(head + QStringLiteral("e | f |\n| g | h |\n|---|---|\n| i | j |\n")) << 2 << QString() << QString();
    QTest::newRow("a lone dash under a row makes it a header, a character at a time")
        << QString(head + QStringLiteral("\n| x | y |\n-\n| z | w |\n- item\n| after | item |\n")) << 1 << QString() << QString();
    QTest::newRow("table right after a list and then in a quote, 2 at a time")
        << QString(QStringLiteral("- one\n- two\n") + head + QStringLiteral("> | q | r |\n> |---|---|\n> | s | t |\n| u | v |\n"))
        << 2 << QString() << QString();
    QTest::newRow("table with CRLF line ends, 3 at a time")
        << QString(QString(rows.left(8 * line)).replace(QStringLiteral("\n"), QStringLiteral("\r\n"))) << 3 << QString()
        << QString();
    QTest::newRow("table with CRLF line ends, cut between CR and LF")
        << QString(QString(rows.left(8 * line)).replace(QStringLiteral("\n"), QStringLiteral("\r\n"))) << line + 1
        << QString() << QString();
    QString wide = QStringLiteral("| k | v |\n|---|---|\n| 1 | short |\n");
    wide += QStringLiteral("| 2 | ") + QString(QStringLiteral("wordy cell text ")).repeated(30) + QStringLiteral("|\n");
    wide += QStringLiteral("| 3 | ") + QString(260, QLatin1Char('x')) + QStringLiteral(" |\n| 4 | after |\n");
    QTest::newRow("table, very wide cells, 11 at a time") << wide << 11 << QString() << QString();
    QString mixed = QStringLiteral("| name | value |\n|---|---|\n");
    for (int i = 0; i < 4; ++i)
        mixed += QStringLiteral("| سطر %1 | value %1 |\n| row %1 | مقدار %1 |\n").arg(i);
    QTest::newRow("left to right header, right to left cells in turn, 2 at a time") << mixed << 2 << QString() << QString();
    QTest::newRow("a card right after a table, 4 at a time")
        << QString(head + QStringLiteral("| e | f |\n```sh\nls | wc\n```\n| after | card |\n|---|---|\n| x | y |\n"))
        << 4 << QString() << QString();
    QTest::newRow("table, the final text ends in a row the stream never had")
        << head << 4 << QString(head + QStringLiteral("| new | row |")) << QString();
    QTest::newRow("table, the answer ends inside a row's first cell")
        << QString(head + QStringLiteral("| e")) << 3 << QString() << QString();
    QTest::newRow("table, the final text a paragraph instead")
        << head << 4 << QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\nno table") << QString();
    QTest::newRow("table, the final text with another header")
        << QString(head + QStringLiteral("| e | f |\n")) << 5
        << QString(QStringLiteral("| A | B | C |\n|---|---|---|\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n| c | d |\n| e | f |\n")) << QString();
    QTest::newRow("table, right to left window from its start")
        << persian << 3 << QString() << QStringLiteral("rtl@| نام");
    QTest::newRow("table, the dark theme between a row's cells")
        << marked << 5 << QString() << QStringLiteral("dark@| **bold 3** and");
    // Longer than a run of rows: the rows go into tables of a run each,
    // which draw as the one table.
    QString runs = QStringLiteral("| n   | square | note |\n|-----|--------|------|\n");
    for (int i = 0; i < 150; ++i)
        runs += QStringLiteral("| %1 | %2  | row  |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i * i, 5, 10, QLatin1Char('0'));
    const int runLine = int(runs.indexOf(QLatin1Char('\n')) + 1);
    QTest::newRow("150 rows, a row at a time") << runs << runLine << QString() << QString();
    QTest::newRow("150 rows, 29 at a time, the answer's end right after a run")
        << QString(runs.left(runs.indexOf(QStringLiteral("| 128 |")))) << 29 << QString() << QString();
    QString widened = runs;
    widened.replace(QStringLiteral("| 100 | 10000  | row  |"), QStringLiteral("| 100 | 10000  | a row that widens **its** column `late` |"));
    widened.replace(QStringLiteral("| 140 | 19600  | row  |"), QStringLiteral("| 140 | 19600  | Unbreakable_words_widen_it_too_|"));
    QTest::newRow("150 rows, rows after the first runs widen a column, 7 at a time") << widened << 7 << QString() << QString();
    QTest::newRow("150 rows, clicked into after the first run, later rows widen a column, 7 at a time")
        << widened << 7 << QString() << QStringLiteral("click@| 070 |");
    QTest::newRow("150 rows, later rows widen a column while only the last runs show, then scrolled up, 7 at a time")
        << widened << 7 << QString() << QStringLiteral("top@its** column");
    // The view follows the end up to the widening row: the runs above
    // wait when the table ends and prose, a card and another table follow.
    QTest::newRow("150 rows, a late row widens a column while the first run waits, then prose, a card and a table, 17 at a time")
        << QString(widened + QStringLiteral("after the table, **bold** words\n\n```sh\nls | wc\n```\n") + runs) << 17 << QString()
        << QStringLiteral("follow@| 139 |");
    QString persianRuns = QStringLiteral("| نام | مقدار | یادداشت |\n|---|---|---|\n");
    for (int i = 0; i < 140; ++i)
        persianRuns += QStringLiteral("| سطر %1 | مقدار %1 در main.cpp | **نکته** `x` |\n").arg(i);
    QTest::newRow("140 right to left rows, 11 at a time") << persianRuns << 11 << QString() << QString();
    QString wrapping = QStringLiteral("| k | what | more |\n|---|---|---|\n");
    for (int i = 0; i < 140; ++i) {
        wrapping += QStringLiteral("| %1 | ").arg(i) + QString(QStringLiteral("wordy cell text %1 ").arg(i % 9)).repeated(6 + i % 5)
                    + QStringLiteral("| ") + QString(QStringLiteral("more words ")).repeated(4 + i % 7) + QStringLiteral("|\n");
    }
    QTest::newRow("140 rows wider than the view, their columns wrapping, 23 at a time") << wrapping << 23 << QString() << QString();
    QTest::newRow("150 rows, prose right after them, 17 at a time")
        << QString(runs + QStringLiteral("after the table, **bold**\n\nand more\n")) << 17 << QString() << QString();
    QTest::newRow("150 rows, the dark theme after the first run") << runs << 13 << QString() << QStringLiteral("dark@| 070 |");
    QTest::newRow("150 rows, the window narrowed after the first run")
        << runs << 13 << QString() << QStringLiteral("narrow@| 070 |");
    // The paint that first cuts the rows into runs (the tenth, of rows 61
    // to 64, or the thirteenth for the wrapping row) brings rows wider than
    // those before: the widths it pins the runs to are found before its
    // edit, from those rows rendered alone.
    QString cutWider = runs;
    cutWider.replace(QStringLiteral("| 062 | 03844  | row  |"), QStringLiteral("| 062 | 03844  | a row that widens **its** column `late` |"));
    cutWider.replace(QStringLiteral("| 063 | 03969  | row  |"), QStringLiteral("| 063 | 03969  | Unbreakable_words_widen_it_too_|"));
    QTest::newRow("150 rows, the paint that first cuts them brings wider rows, 7 rows at a time")
        << cutWider << 7 * runLine << QString() << QString();
    // Its last row, still coming, is wider: 12 characters of row 65.
    QString cutGrowing = runs;
    cutGrowing.replace(QStringLiteral("| 065 | 04225  | row  |"), QStringLiteral("| 065 and more of its first cell | 04225  | row  |"));
    QTest::newRow("150 rows, the paint that first cuts them ends in a wider row still coming, 7 rows and a half at a time")
        << cutGrowing << 7 * runLine + runLine / 2 << QString() << QString();
    QString cutWrapping = runs;
    cutWrapping.replace(QStringLiteral("| 063 | 03969  | row  |"),
                        QStringLiteral("| 063 | 03969  | ") + QString(QStringLiteral("wordy cell text ")).repeated(30) + QStringLiteral("|"));
    QTest::newRow("150 rows, the paint that first cuts them brings a row wrapping in the view, 7 rows at a time")
        << cutWrapping << 7 * runLine << QString() << QString();
    QTest::newRow("150 rows with CRLF line ends, 37 at a time")
        << QString(runs).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) << 37 << QString() << QString();
    QTest::newRow("150 rows, the window widened after the first run")
        << runs << 13 << QString() << QStringLiteral("wide@| 070 |");
    QTest::newRow("150 rows, right to left window after the first run")
        << runs << 13 << QString() << QStringLiteral("rtl@| 070 |");
    QTest::newRow("150 rows, the application font changed after the first run")
        << runs << 13 << QString() << QStringLiteral("font@| 070 |");
    // A run's size and one more, at each boundary.
    for (int n : {64, 65, 128, 129}) {
        QString exact = runs.left(runs.indexOf(QStringLiteral("| %1 |").arg(n, 3, 10, QLatin1Char('0'))));
        // Tags of 150 rows assert the table went into runs; 64 rows are one.
        const QString of = n > 64 ? QStringLiteral("150 rows cut to %1").arg(n) : QStringLiteral("a run of %1 rows").arg(n);
        QTest::newRow(qPrintable(of + QStringLiteral(", a row at a time"))) << exact << runLine << QString() << QString();
    }
    QString many = runs;
    for (int i = 150; i < 600; ++i)
        many += QStringLiteral("| %1 | %2  | row  |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i * i, 5, 10, QLatin1Char('0'));
    QTest::newRow("600 rows, 700 characters at a time") << many << 700 << QString() << QString();
    // Paints of more new rows than are rendered together, each cut
    // elsewhere in a row: rows of every kind of cell, in turn.
    QString kinds = QStringLiteral("| n | what | where |\n|:---:|:---|---:|\n");
    for (int i = 0; i < 150; ++i) {
        switch (i % 7) {
        case 0: kinds += QStringLiteral("| %1 | `code %1` and **bold** | [f%1](src/f%1.cpp) |\n").arg(i); break;
        case 1: kinds += QStringLiteral("| %1 | a \\| b | `x \\| y` |\n").arg(i); break;
        case 2: kinds += QStringLiteral("| %1 |  |  |\n").arg(i); break;
        case 3: kinds += QStringLiteral("| %1 | wider | than | the | header |\n").arg(i); break;
        case 4: kinds += QStringLiteral("| %1 | سطر %1 در main.cpp | مقدار |\n").arg(i); break;
        case 5: kinds += QStringLiteral("| %1 |\n").arg(i); break;
        default: kinds += QStringLiteral("| %1 | *it* ~~s~~ <b>%1</b> | plain words %1 |\n").arg(i); break;
        }
    }
    QTest::newRow("150 rows of every kind of cell, 617 at a time") << kinds << 617 << QString() << QString();
    const int rowsOf16 = 16 * runLine;
    QTest::newRow("150 rows, 16 rows at a time") << runs << rowsOf16 << QString() << QString();
    QTest::newRow("150 rows, 16 rows and 5 characters at a time") << runs << rowsOf16 + 5 << QString() << QString();
    QTest::newRow("150 rows, 17 rows at a time") << runs << rowsOf16 + runLine << QString() << QString();
    QTest::newRow("140 right to left rows, 1,009 at a time") << persianRuns << 1009 << QString() << QString();
    QTest::newRow("150 rows, CRLF, cut between CR and LF")
        << QString(runs).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) << runLine + 1 << QString() << QString();
    QTest::newRow("150 rows, finalized with other rows than streamed")
        << runs << 31 << QString(runs.left(runs.indexOf(QStringLiteral("| 100 |"))) + QStringLiteral("| 999 | a much wider last row's cell | end |\n"))
        << QString();
    QTest::newRow("150 rows, finalized as prose")
        << runs << 31 << QString(runs).replace(QStringLiteral("|-----|--------|------|"), QStringLiteral("not a table"))
        << QString();
    QString html = QStringLiteral("| n | what | more |\n|---|---|---|\n");
    for (int i = 0; i < 150; ++i)
        html += i % 5 == 2 ? QStringLiteral("| %1 | <b>not bold</b> &amp; <img src=x> | ![pic](p%1.png) [l](https://e.org/%1) |\n").arg(i)
                           : QStringLiteral("| %1 | **b** `c|d` \\| e | ~~s~~ *i* |\n").arg(i);
    QTest::newRow("150 rows, HTML-looking text, images and links in cells, 19 at a time") << html << 19 << QString() << QString();
    QString unevenRuns = QStringLiteral("| a | b | c |\n|---|---|---|\n");
    for (int i = 0; i < 150; ++i)
        unevenRuns += i % 3 == 1 ? QStringLiteral("| %1 |\n").arg(i) : i % 3 == 2 ? QStringLiteral("| %1 | x | y | more | most |\n").arg(i) : QStringLiteral("| %1 | x | y |\n").arg(i);
    QTest::newRow("150 rows of fewer and more cells than the header, 11 at a time") << unevenRuns << 11 << QString() << QString();
    QString mixedRuns = QStringLiteral("| name | value |\n|---|---|\n");
    for (int i = 0; i < 75; ++i)
        mixedRuns += QStringLiteral("| سطر %1 | value %1 |\n| row %1 | مقدار %1 |\n").arg(i);
    QTest::newRow("150 rows, left to right and right to left cells in turn, 9 at a time") << mixedRuns << 9 << QString() << QString();
    QTest::newRow("150 rows, then a code fence and another long table, 23 at a time")
        << QString(runs + QStringLiteral("```sh\nls | wc\n```\n") + runs) << 23 << QString() << QString();
    QString longLine = QStringLiteral("| k | v |\n|---|---|\n");
    for (int i = 0; i < 150; ++i)
        longLine += i == 90 ? QStringLiteral("| %1 | ").arg(i) + QString(3000, QLatin1Char('y')) + QStringLiteral(" |\n")
                            : QStringLiteral("| %1 | short |\n").arg(i);
    QTest::newRow("150 rows, one of 3000 unbreakable characters after the first run, 97 at a time")
        << longLine << 97 << QString() << QString();
    // Cells whose copies are blank: empty, spaces only, a no-break space, a
    // tab, and a late row widening a column.
    QString blank = QStringLiteral("| k | v | w |\n|---|---|---|\n");
    for (int i = 0; i < 150; ++i)
        blank += i % 4 == 0 ? QStringLiteral("| %1 |  |    |\n").arg(i)
                 : i % 4 == 1 ? QStringLiteral("| %1 | \u00a0 | a\tb |\n").arg(i)
                 : i == 110  ? QStringLiteral("| %1 | a later wider **cell** | `x` |\n").arg(i)
                             : QStringLiteral("| %1 | | [l](https://e.org) |\n").arg(i);
    QTest::newRow("150 rows of empty and blank cells, 29 at a time") << blank << 29 << QString() << QString();
    // Paints of many rows each: the new rows render a few at a time, the
    // same markup with other words in it, and must show as the one table.
    QTest::newRow("600 rows, 1500 characters at a time") << many << 1500 << QString() << QString();
    QTest::newRow("150 rows of marks, code and pipes, 2100 characters at a time") << html << 2100 << QString() << QString();
    QTest::newRow("150 rows of fewer and more cells, 500 characters at a time") << unevenRuns << 500 << QString() << QString();
    QTest::newRow("150 rows, left to right and right to left cells, 700 characters at a time")
        << mixedRuns << 700 << QString() << QString();
    QTest::newRow("140 right to left rows, 1200 characters at a time") << persianRuns << 1200 << QString() << QString();
    QTest::newRow("150 rows of empty and blank cells, 700 characters at a time") << blank << 700 << QString() << QString();
    QString aligned = QStringLiteral("| left | centre | right |\n|:-----|:------:|------:|\n");
    for (int i = 0; i < 203; ++i)
        aligned += i % 7 == 3 ? QStringLiteral("| `a|b` %1 | **bold** [l](src/f%1.cpp) | \\| |\n").arg(i)
                   : i % 7 == 5 ? QStringLiteral("| %1 |  | *it* | extra | more |\n").arg(i)
                                : QStringLiteral("| %1 | c%1 | d |\n").arg(i);
    QTest::newRow("203 aligned rows of mixed cells, 1111 characters at a time, then prose in the same step")
        << QString(aligned + QStringLiteral("after the table, **bold**\n")) << 1111 << QString() << QString();
    QTest::newRow("203 aligned rows of mixed cells, 700 characters at a time, the dark theme midway")
        << aligned << 700 << QString() << QStringLiteral("dark@| 100 |");
    QTest::newRow("203 aligned rows of mixed cells, 977 characters at a time, right to left midway")
        << aligned << 977 << QString() << QStringLiteral("rtl@| 150 |");
    // Rows wider in glyphs than those before though no longer in
    // characters (nor in words): wide letters, CJK, emoji, bold and code.
    QString narrowGlyphs = QStringLiteral("| n   | square | note |\n|-----|--------|------|\n");
    for (int i = 0; i < 150; ++i)
        narrowGlyphs += QStringLiteral("| %1 | %2  | iiii |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i * i, 5, 10, QLatin1Char('0'));
    const auto glyphs = [&narrowGlyphs](std::initializer_list<std::pair<int, QString>> rowsOf) {
        QString t = narrowGlyphs;
        for (const auto &[n, note] : rowsOf) {
            const QString from = QStringLiteral("| %1 | %2  | iiii |").arg(n, 3, 10, QLatin1Char('0')).arg(n * n, 5, 10, QLatin1Char('0'));
            t.replace(from, QString(from).replace(QStringLiteral("| iiii |"), QStringLiteral("| ") + note + QStringLiteral(" |")));
        }
        return t;
    };
    const int glyphLine = int(narrowGlyphs.indexOf(QLatin1Char('\n')) + 1);
    QTest::newRow("150 rows, wide letters of the same length after the first runs, 7 at a time")
        << glyphs({{100, QStringLiteral("WWWW")}, {140, QStringLiteral("MMMM")}}) << 7 << QString() << QString();
    QTest::newRow("150 rows, CJK and emoji of fewer characters after the first runs, 7 rows at a time")
        << glyphs({{90, QStringLiteral("表格行")}, {120, QStringLiteral("😀😀")}}) << 7 * glyphLine << QString() << QString();
    QTest::newRow("150 rows, bold and code of the same text after the first runs, 11 at a time")
        << glyphs({{80, QStringLiteral("**WiWi**")}, {110, QStringLiteral("`iiii`")}}) << 11 << QString() << QString();
    QTest::newRow("150 rows, the paint that first cuts them brings wide letters, 7 rows at a time")
        << glyphs({{62, QStringLiteral("WWWW")}}) << 7 * glyphLine << QString() << QString();
    QTest::newRow("150 rows, the first cut ends in a row of wide letters still coming, 7 rows and a half at a time")
        << glyphs({{65, QStringLiteral("WWWW")}}) << 7 * glyphLine + glyphLine / 2 + 4 << QString() << QString();
    QTest::newRow("150 rows, a widening row cut in its cell at a paint, 7 rows and 20 characters at a time")
        << widened << 7 * runLine + 20 << QString() << QString();
    QTest::newRow("150 rows, a column that narrows after the first runs, 13 at a time")
        << glyphs({{10, QStringLiteral("a much wider early note")}}) << 13 << QString() << QString();
    QTest::newRow("150 rows, the window narrowed at the widening row")
        << widened << 7 << QString() << QStringLiteral("narrow@| 100 |");
    QTest::newRow("150 rows, the window widened at the widening row")
        << widened << 7 << QString() << QStringLiteral("wide@| 100 |");
    QTest::newRow("150 rows, the dark theme at the widening row") << widened << 7 << QString() << QStringLiteral("dark@| 100 |");
    QTest::newRow("150 rows, the application font changed at the widening row")
        << widened << 7 << QString() << QStringLiteral("font@| 100 |");
    QTest::newRow("150 rows, right to left window at the widening row")
        << widened << 7 << QString() << QStringLiteral("rtl@| 100 |");
    QString persianWide = persianRuns;
    persianWide.replace(QStringLiteral("| سطر 100 | مقدار 100 در main.cpp | **نکته** `x` |"),
                        QStringLiteral("| سطر 100 | مقدار 100 در main.cpp | **نکته** `x` یک یادداشت بلندتر با English words |"));
    QTest::newRow("140 right to left rows, a mixed wider row after the first runs, 11 at a time")
        << persianWide << 11 << QString() << QString();
    // The first table's last rows and the second's first ones in one paint,
    // the second's first cut bringing a wider row.
    QTest::newRow("150 rows, then another whose first cut brings wider rows, 9 rows at a time")
        << QString(runs + QStringLiteral("\n") + cutWider) << 9 * runLine << QString() << QString();
    QTest::newRow("150 rows ending and another starting with a wider row in one paint, 700 at a time")
        << QString(widened + QStringLiteral("\n") + glyphs({{3, QStringLiteral("WWWW")}, {70, QStringLiteral("表格行")}})) << 700
        << QString() << QString();
    // A row still coming wider than it ends: a link's address and an open
    // mark show as text until they close.
    const QString linked = glyphs({{62, QStringLiteral("[x](https://example.org/a/long/unbroken/address/of/it)")},
                                   {100, QStringLiteral("**WWWWWWWWWWWW** [y](https://example.org/another/long/address/here)")}});
    QTest::newRow("150 rows, rows wider while coming than once whole, at the first cut and later, 11 at a time")
        << linked << 11 << QString() << QString();
    QTest::newRow("150 rows, rows wider while coming than once whole, 7 rows and 30 characters at a time")
        << linked << 7 * glyphLine + 30 << QString() << QString();
    // What changes lands on the paint that first cuts the table.
    QTest::newRow("150 rows, the window narrowed at the paint that first cuts them and brings wider rows")
        << cutWider << 7 * runLine << QString() << QStringLiteral("narrow@| 061 |");
    QTest::newRow("150 rows, the window widened at the paint that first cuts them and brings wider rows")
        << cutWider << 7 * runLine << QString() << QStringLiteral("wide@| 061 |");
    QTest::newRow("150 rows, the application font changed at the paint that first cuts them and brings wider rows")
        << cutWider << 7 * runLine << QString() << QStringLiteral("font@| 061 |");
    QTest::newRow("150 rows, the dark theme at the paint that first cuts them and brings wider rows")
        << cutWider << 7 * runLine << QString() << QStringLiteral("dark@| 061 |");
    QTest::newRow("150 rows, right to left window at the paint that first cuts them and brings wider rows")
        << cutWider << 7 * runLine << QString() << QStringLiteral("rtl@| 061 |");
    QTest::newRow("150 rows, the paint that first cuts them brings CJK and emoji, 7 rows at a time")
        << glyphs({{62, QStringLiteral("表格行")}, {63, QStringLiteral("😀😀")}}) << 7 * glyphLine << QString() << QString();
}


// Streamed lists, in the columns of addStreamedTableRows.
void addStreamedListRows()
{
    QString bullets;
    for (int i = 0; i < 30; ++i)
        bullets += QStringLiteral("- item %1 of the list\n").arg(i, 3, 10, QLatin1Char('0'));
    const int line = int(bullets.indexOf(QLatin1Char('\n')) + 1);
    QString numbered;
    for (int i = 1; i <= 14; ++i)
        numbered += QStringLiteral("%1. step %1\n").arg(i);
    QString marked;
    for (int i = 0; i < 8; ++i)
        marked += QStringLiteral("- **bold %1** and `code` in [the file](src/f%1.cpp) at src/f%1.cpp:%1\n").arg(i);
    QString persian;
    for (int i = 0; i < 8; ++i)
        persian += QStringLiteral("- مورد %1 در main.cpp\n").arg(i);
    QTest::newRow("list, an item at a time") << bullets << line << QString() << QString();
    QTest::newRow("numbered list, an empty quote, a numbered list, 5 at a time")
        << QString(numbered + QStringLiteral(">\n") + numbered) << 5 << QString() << QString();
    QTest::newRow("list, an empty quote, a list, 4 at a time")
        << QString(bullets + QStringLiteral(">\n") + bullets) << 4 << QString() << QString();
    QString longer;
    for (int i = 0; i < 150; ++i)
        longer += QStringLiteral("- item %1\n").arg(i, 3, 10, QLatin1Char('0'));
    QTest::newRow("a list of 150 items, an item at a time") << longer << 11 << QString() << QString();
    QTest::newRow("a list of 150 items, 4 at a time") << longer << 4 << QString() << QString();
    QTest::newRow("a list of 150 items, 23 at a time, the answer ends in its last item")
        << QString(longer.chopped(1)) << 23 << QString() << QString();
    QString counted;
    for (int i = 1; i <= 150; ++i)
        counted += QStringLiteral("%1. item\n").arg(i);
    QTest::newRow("a numbered list of 150 items, 5 at a time") << counted << 5 << QString() << QString();
    QTest::newRow("list, each delta cut in the middle of an item") << bullets << line + 7 << QString() << QString();
    QTest::newRow("list, 3 characters at a time") << bullets << 3 << QString() << QString();
    QTest::newRow("numbered list, a character at a time, cuts inside the markers")
        << numbered << 1 << QString() << QString();
    QTest::newRow("numbered list starting at 7, 2 at a time")
        << QStringLiteral("7. seven\n8. eight\n9. nine\n10. ten\n11. eleven\n12. twelve\n") << 2 << QString() << QString();
    QTest::newRow("nested items, cuts inside the nested markers' indent, a character at a time")
        << QStringLiteral("- top\n  - nested\n    - deeper\n  - back\n- top again\n   1. numbered inside\n- last\n") << 1
        << QString() << QString();
    QTest::newRow("items with marks, code, links and citations, 3 at a time") << marked << 3 << QString() << QString();
    QTest::newRow("items with images, 6 at a time")
        << QStringLiteral("- one ![image](pic.png) after it\n- two\n- ![x](a.png)\n- three\n- four\n- five\n- six\n") << 6
        << QString() << QString();
    QTest::newRow("a lazy continuation line between items, 4 at a time")
        << QStringLiteral("- one\n- two\nlazily continued\n- three\n- four\n- five\n") << 4 << QString() << QString();
    QTest::newRow("items of several lines, 5 at a time")
        << QStringLiteral("- one\n  more of one\n- two\n- three\n  more of three\n  and more\n- four\n- five\n- six\n- seven\n")
        << 5
        << QString() << QString();
    QTest::newRow("a loose list, blank lines between items, 2 at a time")
        << QStringLiteral("- one\n\n- two\n\n\n- three\n  \n- four\n\n- five\n") << 2 << QString() << QString();
    QTest::newRow("a list switching from - to * and +, 3 at a time")
        << QStringLiteral("- one\n- two\n* three\n* four\n+ five\n- six\n") << 3 << QString() << QString();
    QTest::newRow("a numbered list switching from 1. to 1), 3 at a time")
        << QStringLiteral("1. one\n2. two\n3) three\n4) four\n5. five\n") << 3 << QString() << QString();
    QTest::newRow("bullets, then numbers, then bullets, 4 at a time")
        << QStringLiteral("- one\n- two\n1. three\n2. four\n- five\n- six\n") << 4 << QString() << QString();
    QTest::newRow("list, right to left items, 4 at a time") << persian << 4 << QString() << QString();
    QTest::newRow("list, left to right and right to left items in turn, 2 at a time")
        << QStringLiteral("- first\n- دوم\n- third\n- چهارم\n- fifth\n") << 2 << QString() << QString();
    QTest::newRow("list after prose, 7 at a time, prose right after its last item")
        << QString(QStringLiteral("Steps:\n") + bullets.left(8 * line) + QStringLiteral("after the list\n")) << 7 << QString()
        << QString();
    QTest::newRow("list after a heading, a blank line and a heading after it, 6 at a time")
        << QString(QStringLiteral("## Steps\n") + bullets.left(8 * line) + QStringLiteral("\n### Next\n")) << 6 << QString()
        << QString();
    QTest::newRow("list ended by a fence, 5 at a time")
        << QString(bullets.left(6 * line) + QStringLiteral("```sh\nls\n```\n- after the card\n- and more\n")) << 5
        << QString() << QString();
    QTest::newRow("list ended by the answer's end, no newline after its last item")
        << QString(bullets.left(8 * line).chopped(1)) << 4 << QString() << QString();
    QTest::newRow("list, the answer ends inside a marker") << QString(numbered.left(40) + QStringLiteral("\n1")) << 3
                                                           << QString() << QString();
    QTest::newRow("list, finalized with other items than streamed")
        << bullets << 9 << QString(bullets.left(bullets.size() - 3 * line) + QStringLiteral("- another end\n")) << QString();
    QTest::newRow("list, finalized with more items than streamed")
        << bullets.left(bullets.size() - 2 * line + 4) << 9 << QString(bullets + QStringLiteral("- one more\n")) << QString();
    QTest::newRow("list, the dark theme in its middle") << bullets << 6 << QString() << QStringLiteral("dark@- item 012");
    QTest::newRow("list, the application font changed in its middle")
        << numbered << 4 << QString() << QStringLiteral("font@7. step");
    QTest::newRow("list, right to left window from its middle") << bullets << 6 << QString() << QStringLiteral("rtl@- item 012");
    // Long lists across the 64-item runs, with what stands at the boundary.
    const auto run = linesFrom;
    const QString head = run(0, 62, QStringLiteral("- item %1\n"));
    QTest::newRow("130 items, nested items at the 64th, 3 at a time")
        << QString(head + QStringLiteral("- item 62\n  - nested 63\n    - deeper 64\n  - nested 65\n") + run(66, 130, QStringLiteral("- item %1\n")))
        << 3 << QString() << QString();
    QTest::newRow("130 items, an item of several lines at the 64th, 5 at a time")
        << QString(head + QStringLiteral("- item 62\n- item 63\n  more of 63\n- item 64\n") + run(65, 130, QStringLiteral("- item %1\n")))
        << 5 << QString() << QString();
    QTest::newRow("130 items, loose at the 64th, 2 at a time")
        << QString(head + QStringLiteral("- item 62\n\n- item 63\n\n\n- item 64\n  \n- item 65\n") + run(66, 130, QStringLiteral("- item %1\n")))
        << 2 << QString() << QString();
    QTest::newRow("130 items, the marker changing at the 64th, 7 at a time")
        << QString(run(0, 64, QStringLiteral("- item %1\n")) + run(64, 66, QStringLiteral("* item %1\n")) + run(66, 130, QStringLiteral("+ item %1\n")))
        << 7 << QString() << QString();
    QTest::newRow("130 numbered items, 1. to 1) at the 64th, 6 at a time")
        << QString(run(1, 64, QStringLiteral("%1. item\n")) + run(64, 131, QStringLiteral("%1) item\n"))) << 6 << QString() << QString();
    QTest::newRow("numbered from 0, a character at a time") << run(0, 12, QStringLiteral("%1. item\n")) << 1 << QString() << QString();
    QTest::newRow("numbered from 999999999, 2 at a time")
        << QStringLiteral("999999999. one\n9. two\n9. three\n9. four\n") << 2 << QString() << QString();
    QTest::newRow("ten digits after a list are words, 2 at a time")
        << QStringLiteral("1. one\n2. two\n1000000000. words\n3. three\n") << 2 << QString() << QString();
    // Lists that do not start at 1 write their numbers out in their items.
    QTest::newRow("numbered from 7, later numbers skipping and repeating, a character at a time")
        << QStringLiteral("7. seven\n7. eight\n20. nine\n3. ten\n1. eleven\n1. twelve\n") << 1 << QString() << QString();
    QTest::newRow("numbered from 7 with 7) markers, a character at a time")
        << QStringLiteral("7) seven\n8) eight\n9) nine\n10) ten\n11) eleven\n") << 1 << QString() << QString();
    QTest::newRow("numbered from 0, the third item renumbered as 1, 3 at a time")
        << run(0, 9, QStringLiteral("%1. item\n")) << 3 << QString() << QString();
    QTest::newRow("150 items numbered from 7, 5 at a time") << run(7, 157, QStringLiteral("%1. step %1\n")) << 5 << QString()
                                                            << QString();
    QTest::newRow("150 items numbered from 7, the 64th cut inside its marker, 3 at a time")
        << run(7, 157, QStringLiteral("%1. s\n")) << 3 << QString() << QString();
    QTest::newRow("130 items numbered from 7, the dark theme after the 64th")
        << run(7, 137, QStringLiteral("%1. step %1\n")) << 7 << QString() << QStringLiteral("dark@75. step");
    QTest::newRow("130 right to left items numbered from 7, 7 at a time")
        << run(7, 137, QStringLiteral("%1. \u0645\u0648\u0631\u062F %1 \u062F\u0631 main.cpp\n")) << 7 << QString() << QString();
    QTest::newRow("numbered from 7, finalized with more items than streamed")
        << QStringLiteral("7. a\n8. b\n9. c\n10") << 2 << QStringLiteral("7. a\n8. b\n9. c\n10. d\n11. e\n") << QString();
    QTest::newRow("200 items, a lazy line at the 64th and the 128th, 9 at a time")
        << QString(run(0, 64, QStringLiteral("- item %1\n")) + QStringLiteral("lazy\n") + run(64, 128, QStringLiteral("- item %1\n"))
                   + QStringLiteral("lazy again\n") + run(128, 200, QStringLiteral("- item %1\n")))
        << 9 << QString() << QString();
    QTest::newRow("90 items holding a fence, a table and a quote, 4 at a time")
        << QString(run(0, 63, QStringLiteral("- item %1\n")) + QStringLiteral("- with code\n  ```sh\n  ls\n  ```\n- with a table\n  | a | b |\n  |---|---|\n  | 1 | 2 |\n- with a quote\n  > quoted\n")
                   + run(66, 90, QStringLiteral("- item %1\n")))
        << 4 << QString() << QString();
    QTest::newRow("a table, a long list right after it, a table right after the list, 8 at a time")
        << QString(QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n") + run(0, 70, QStringLiteral("- item %1\n"))
                   + QStringLiteral("| c | d |\n|---|---|\n| 3 | 4 |\n"))
        << 8 << QString() << QString();
    QTest::newRow("70 items, a heading at the 66th, prose after, 5 at a time")
        << QString(run(0, 66, QStringLiteral("- item %1\n")) + QStringLiteral("## Heading\n") + run(66, 70, QStringLiteral("- item %1\n")) + QStringLiteral("Prose.\n"))
        << 5 << QString() << QString();
    QTest::newRow("70 items, a lone - at the answer's end") << QString(run(0, 70, QStringLiteral("- item %1\n")) + QStringLiteral("-")) << 3 << QString() << QString();
    QTest::newRow("70 numbered items, a lone 71. at the answer's end")
        << QString(run(1, 71, QStringLiteral("%1. item\n")) + QStringLiteral("71.")) << 4 << QString() << QString();
    QTest::newRow("task-like items, a character at a time")
        << QStringLiteral("- [ ] open\n- [x] done\n- [ ]\n- [] odd\n") << 1 << QString() << QString();
    QTest::newRow("70 items, then -- , ---, * * * and ***, 3 at a time")
        << QString(run(0, 70, QStringLiteral("- item %1\n")) + QStringLiteral("-- \n- after\n---\n- again\n* * *\n- more\n***\n- end\n"))
        << 3 << QString() << QString();
    QTest::newRow("70 items ending in CRLF, 5 at a time") << run(0, 70, QStringLiteral("- item %1\r\n")) << 5 << QString() << QString();
    QTest::newRow("130 right to left items, 7 at a time") << run(0, 130, QStringLiteral("- مورد %1 در main.cpp\n")) << 7 << QString() << QString();
    QTest::newRow("130 items, the dark theme after the 64th")
        << run(0, 130, QStringLiteral("- item %1\n")) << 6 << QString() << QStringLiteral("dark@- item 70");
    QTest::newRow("130 items, right to left after the 64th")
        << run(0, 130, QStringLiteral("- item %1\n")) << 6 << QString() << QStringLiteral("rtl@- item 70");
    QTest::newRow("130 items, the font changed after the 64th")
        << run(0, 130, QStringLiteral("- item %1\n")) << 6 << QString() << QStringLiteral("font@- item 70");
    QTest::newRow("130 items, finalized with 70")
        << run(0, 130, QStringLiteral("- item %1\n")) << 8 << run(0, 70, QStringLiteral("- item %1\n")) << QString();
    QTest::newRow("130 items, finalized with the 65th changed")
        << run(0, 130, QStringLiteral("- item %1\n")) << 8
        << QString(run(0, 65, QStringLiteral("- item %1\n")) + QStringLiteral("- another\n") + run(66, 130, QStringLiteral("- item %1\n")))
        << QString();
    QTest::newRow("items with separators, a tab, blanks and direction marks across the 64th, 3 at a time")
        << QString(head + QStringLiteral("- a\u2028b\n- c\u2029d\n- e\rf\n- g\vh\n- tab\there\n- \u00A0no-break\n- x\u200Fy\u200E\n- <b>not bold</b> & &amp; \\*\n- `code` **b** *i* ~~s~~\n")
                   + run(68, 80, QStringLiteral("- item %1\n")))
        << 3 << QString() << QString();
    // Lists from 1 longer than a run: Qt numbers the first run, the
    // browser the runs after it.
    const QString fromOne = run(1, 131, QStringLiteral("%1. step %1\n"));
    QTest::newRow("230 items numbered from 1, 19 at a time") << run(1, 231, QStringLiteral("%1. step %1\n")) << 19
                                                              << QString() << QString();
    QTest::newRow("1010 items numbered from 1, 97 at a time") << run(1, 1011, QStringLiteral("%1. s\n")) << 97
                                                                << QString() << QString();
    QTest::newRow("130 items numbered from 1, a word at a time") << fromOne << 5 << QString() << QString();
    QTest::newRow("130 items numbered from 1 with 1) markers, 9 at a time") << run(1, 131, QStringLiteral("%1) step %1\n")) << 9
                                                                      << QString() << QString();
    QTest::newRow("130 right to left items numbered from 1, 7 at a time")
        << run(1, 131, QStringLiteral("%1. \u0645\u0648\u0631\u062F %1 \u062F\u0631 main.cpp\n")) << 7 << QString() << QString();
    QTest::newRow("100 wrapped items numbered from 1, 41 at a time")
        << run(1, 101, QStringLiteral("%1. a long step that goes on and on, ").append(QStringLiteral("with more words after it, ").repeated(5)).append(QStringLiteral("end\n")))
        << 41 << QString() << QString();
    QString marksFirst;
    for (int i = 1; i <= 100; ++i)
        marksFirst += i % 3 == 0 ? QStringLiteral("%1. **bold %1** words\n").arg(i)
                      : i % 3 == 1 ? QStringLiteral("%1. `code %1` words\n").arg(i)
                                   : QStringLiteral("%1. *slanted %1* words\n").arg(i);
    QTest::newRow("100 items numbered from 1 starting with bold, code or slanted words, 13 at a time")
        << marksFirst << 13 << QString() << QString();
    QTest::newRow("130 items numbered from 1, nested items after the 64th, 5 at a time")
        << QString(run(1, 70, QStringLiteral("%1. step %1\n")) + QStringLiteral("70. step 70\n   - nested\n   - more\n")
                   + run(71, 131, QStringLiteral("%1. step %1\n")))
        << 5 << QString() << QString();
    QTest::newRow("130 items numbered from 1, prose after, 11 at a time")
        << QString(fromOne + QStringLiteral("\nAnd prose after the list.\n")) << 11 << QString() << QString();
    QTest::newRow("130 items numbered from 1, an empty quote, 70 numbered from 1, 9 at a time")
        << QString(fromOne + QStringLiteral(">\n") + run(1, 71, QStringLiteral("%1. again %1\n"))) << 9 << QString() << QString();
    QTest::newRow("130 items numbered from 1, the dark theme after the 64th")
        << fromOne << 7 << QString() << QStringLiteral("dark@75. step");
    QTest::newRow("130 items numbered from 1, items selected after the 64th")
        << fromOne << 7 << QString() << QStringLiteral("select@75. step");
    QTest::newRow("130 items numbered from 1, right to left after the 64th")
        << fromOne << 7 << QString() << QStringLiteral("rtl@75. step");
    QTest::newRow("130 items numbered from 1, the font changed after the 64th")
        << fromOne << 7 << QString() << QStringLiteral("font@75. step");
    QTest::newRow("130 items numbered from 1, the window narrowed after the 64th")
        << fromOne << 7 << QString() << QStringLiteral("narrow@75. step");
    QTest::newRow("130 items numbered from 1, finalized with the 100th changed")
        << fromOne << 8
        << QString(run(1, 100, QStringLiteral("%1. step %1\n")) + QStringLiteral("100. another\n") + run(101, 131, QStringLiteral("%1. step %1\n")))
        << QString();
    // Lists from 1 as a careless or hostile answer writes them.
    QTest::newRow("130 loose items numbered from 1, a blank line between, 9 at a time")
        << run(1, 131, QStringLiteral("%1. step %1\n\n")) << 9 << QString() << QString();
    QTest::newRow("130 items numbered from 1, each written 1., 7 at a time")
        << run(1, 131, QStringLiteral("1. step %1\n")) << 7 << QString() << QString();
    QTest::newRow("130 items numbered from 1 ending in CRLF, 6 at a time")
        << run(1, 131, QStringLiteral("%1. step %1\r\n")) << 6 << QString() << QString();
    QTest::newRow("65 items numbered from 1, a character at a time")
        << run(1, 66, QStringLiteral("%1. s\n")) << 1 << QString() << QString();
    QTest::newRow("199 items numbered from 1, 193 characters at a time")
        << run(1, 200, QStringLiteral("%1. s%1\n")) << 64 * 3 + 1 << QString() << QString();
    QTest::newRow("130 items numbered from 1, zoomed in after the 64th")
        << run(1, 131, QStringLiteral("%1. step %1\n")) << 7 << QString() << QStringLiteral("zoom@75. step");
    QTest::newRow("130 items numbered from 1, an empty item after the 64th, 5 at a time")
        << QString(run(1, 70, QStringLiteral("%1. step %1\n")) + QStringLiteral("70.  \n") + run(71, 131, QStringLiteral("%1. step %1\n")))
        << 5 << QString() << QString();
    QTest::newRow("130 items numbered from 1 with HTML-looking text and links, 11 at a time")
        << run(1, 131, QStringLiteral("%1. <b>not bold</b> &amp; [link %1](https://x.org/%1) ![pic](p%1.png)\n")) << 11 << QString() << QString();
    QTest::newRow("130 items numbered from 1 each starting with an image, 11 at a time")
        << run(1, 131, QStringLiteral("%1. ![pic](p%1.png) step\n")) << 11 << QString() << QString();
    QTest::newRow("130 items numbered from 1 with mixed directions, 7 at a time")
        << QString(run(1, 131, QStringLiteral("%1. step %1\n")).replace(QStringLiteral("step 7"), QStringLiteral("\u0645\u0648\u0631\u062F 7")))
        << 7 << QString() << QString();
    QTest::newRow("130 items numbered from 1, a paragraph, then 130 numbered from 1 again, 13 at a time")
        << QString(run(1, 131, QStringLiteral("%1. step %1\n")) + QStringLiteral("\nA paragraph between.\n\n") + run(1, 131, QStringLiteral("%1. again %1\n")))
        << 13 << QString() << QString();
    QTest::newRow("130 items numbered from 1, a paragraph, then the list resumed at 131, 13 at a time")
        << QString(run(1, 131, QStringLiteral("%1. step %1\n")) + QStringLiteral("\nA paragraph between.\n\n") + run(131, 200, QStringLiteral("%1. again %1\n")))
        << 13 << QString() << QString();
    QTest::newRow("130 items numbered from 1, a code fence after, 17 at a time")
        << QString(run(1, 131, QStringLiteral("%1. step %1\n")) + QStringLiteral("```sh\nls\n```\n")) << 17 << QString() << QString();
    QTest::newRow("130 items numbered from 1 nested under a bullet, 9 at a time")
        << QString(QStringLiteral("- top\n") + run(1, 131, QStringLiteral("   %1. sub %1\n"))) << 9 << QString() << QString();
    QTest::newRow("130 items numbered from 1, a numbered list from 1 nested after the 70th, 5 at a time")
        << QString(run(1, 71, QStringLiteral("%1. step %1\n")) + QStringLiteral("   1. sub a\n   2. sub b\n")
                   + run(71, 131, QStringLiteral("%1. step %1\n")))
        << 5 << QString() << QString();
    QTest::newRow("130 items numbered from 1, 70 numbered from 1 nested under the 3rd, 5 at a time")
        << QString(run(1, 4, QStringLiteral("%1. step %1\n")) + run(1, 71, QStringLiteral("   %1. sub %1\n"))
                   + run(4, 131, QStringLiteral("%1. step %1\n")))
        << 5 << QString() << QString();
    QTest::newRow("130 items numbered from 1, items selected in a focused browser after the 64th")
        << run(1, 131, QStringLiteral("%1. step %1\n")) << 7 << QString() << QStringLiteral("focusselect@75. step");
    QTest::newRow("130 items numbered from 1, stopped inside the 101st")
        << run(1, 131, QStringLiteral("%1. step %1\n")) << 9 << QString(run(1, 101, QStringLiteral("%1. step %1\n")) + QStringLiteral("101. st"))
        << QString();
    QTest::newRow("130 items numbered from 1, finalized with the 60th changed")
        << run(1, 131, QStringLiteral("%1. step %1\n")) << 9
        << QString(run(1, 60, QStringLiteral("%1. step %1\n")) + QStringLiteral("60. another\n") + run(61, 131, QStringLiteral("%1. step %1\n")))
        << QString();
    QTest::newRow("130 items numbered from 1, the window widened after the 64th")
        << run(1, 131, QStringLiteral("%1. step %1\n")) << 7 << QString() << QStringLiteral("wide@75. step");
    QTest::newRow("130 items numbered from 1, a line after that is not an item")
        << QString(run(1, 131, QStringLiteral("%1. step %1\n")) + QStringLiteral("131.5 is not an item\n")) << 9 << QString() << QString();
    QTest::newRow("130 items numbered from 1, finalized as other text")
        << run(1, 131, QStringLiteral("%1. step %1\n")) << 9 << run(1, 131, QStringLiteral("%1) step %1\n")) << QString();
    QTest::newRow("130 items, then a card and a table")
        << QString(run(0, 130, QStringLiteral("- item %1\n")) + QStringLiteral("```sh\nls\n```\n| a | b |\n|---|---|\n| 1 | 2 |\nThe end.\n"))
        << 11 << QString() << QString();
}

// Each form the clipboard holds, as format and data, but ODF's, which
// differs from copy to copy.
QStringList clipboardForms()
{
    QStringList out;
    if (const QMimeData *data = QApplication::clipboard()->mimeData()) {
        for (const QString &format : data->formats()) {
            if (format != QLatin1String("application/vnd.oasis.opendocument.text"))
                out << format << QString::fromUtf8(data->data(format));
        }
    }
    return out;
}

// What copying `browser`'s selection puts on the clipboard, as text and
// HTML, if anything; by Ctrl+C when `byKey`.
std::optional<std::pair<QString, QString>> copiedSelection(QTextBrowser *browser, bool byKey = false)
{
    QApplication::clipboard()->clear();
    if (byKey)
        QTest::keyClick(browser->viewport(), Qt::Key_C, Qt::ControlModifier);
    else
        browser->copy();
    const QMimeData *data = QApplication::clipboard()->mimeData();
    if (!data)
        return std::nullopt;
    return std::pair(data->text(), data->html());
}

// The same for `browser`'s text from `start` to `end` (its end when -1).
std::pair<QString, QString> copiedRange(QTextBrowser *browser, int start, int end, bool byKey = false)
{
    QTextDocument *doc = browser->document();
    QTextCursor cursor(doc);
    cursor.setPosition(qMin(start, doc->characterCount() - 1));
    cursor.setPosition(end < 0 ? doc->characterCount() - 1 : qMin(end, doc->characterCount() - 1), QTextCursor::KeepAnchor);
    browser->setTextCursor(cursor);
    return copiedSelection(browser, byKey).value_or(std::pair(QString(), QString()));
}

// The same for blocks `from` to `to`, whole (to the end when `to` is -1).
std::pair<QString, QString> copiedBlocks(QTextBrowser *browser, int from, int to, bool byKey = false)
{
    QTextDocument *doc = browser->document();
    const QTextBlock last = doc->findBlockByNumber(to);
    return copiedRange(browser, doc->findBlockByNumber(from).position(),
                       to < 0 ? -1 : last.position() + last.length() - 1, byKey);
}

} // namespace

void TestAssistantBlocks::streamedAnswerEqualsTheWholeRendering_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QString>("midway");
    const QString rich = richAnswer();
    QTest::newRow("every block kind, a character at a time") << rich << 1 << QString() << QString();
    QTest::newRow("every block kind, 7 characters at a time") << rich << 7 << QString() << QString();
    QTest::newRow("every block kind, 64 characters at a time") << rich << 64 << QString() << QString();
    QTest::newRow("every block kind in one delta") << rich << int(rich.size()) << QString() << QString();
    QTest::newRow("ends inside an open fence")
        << QStringLiteral("Run this:\n\n```bash\nseq 1 3\necho done") << 5 << QString() << QString();
    QTest::newRow("an item's open fence ended by a paragraph's line, 3 characters at a time")
        << QStringLiteral("Steps:\n\n- build\n  ```sh build.sh\n  make\nThen the **tests** run, see `make check` and more words.\n\nDone.")
        << 3 << QString() << QString();
    QTest::newRow("ends in a list without a newline") << QStringLiteral("Two:\n\n- one\n- two") << 3 << QString() << QString();
    QString many;
    for (int i = 0; i < 60; ++i)
        many += QStringLiteral("Paragraph %1 says **something** about `item_%1` at some length so it wraps.\n\n").arg(i);
    QTest::newRow("sixty paragraphs, 13 characters at a time") << many << 13 << QString() << QString();
    const QString paragraph = longParagraph();
    QTest::newRow("one long paragraph in one delta") << paragraph << int(paragraph.size()) << QString() << QString();
    QTest::newRow("one long paragraph in one delta, its line ended at the end")
        << paragraph << int(paragraph.size()) << QString(paragraph + QLatin1Char('\n')) << QString();
    // Plain lines join the open paragraph in place; lines that start a
    // block, or hold marks, have it rendered again.
    QString plainLines;
    for (int i = 0; i < 120; ++i)
        plainLines += QStringLiteral("word%1 alpha beta, gamma (delta) it's done.\n").arg(i);
    QTest::newRow("one paragraph of plain lines, 37 characters at a time") << plainLines << 37 << QString() << QString();
    QTest::newRow("one paragraph of plain lines, a line at a time") << plainLines << 44 << QString() << QString();
    QTest::newRow("plain lines, then marks, one spanning two lines, 11 at a time")
        << QStringLiteral("alpha beta\ngamma delta\n**bold\nacross** lines\nmore words\n`code` end\nlast words\n") << 11 << QString()
        << QString();
    QTest::newRow("a heading, an item and a lazy line, each followed by plain lines, 5 at a time")
        << QStringLiteral("Intro words\n# Title\nnext words\nmore\n- item\nlazy words\nmore lazy\n1. one\ntwo words\n") << 5 << QString()
        << QString();
    QTest::newRow("plain lines, then a rule, items and indented code, a character at a time")
        << QStringLiteral("words here\n---\nwords again\n___\nmore\n- a\nwords\n2) b\nwords\n    code\nafter\n") << 1 << QString()
        << QString();
    QTest::newRow("plain lines, a rule as the last line, a character at a time")
        << QStringLiteral("words here\nmore words\n---\n") << 1 << QString() << QString();
    QTest::newRow("a heading, a plain line after it as the last line, 3 at a time")
        << QStringLiteral("Intro words\n\n# Title\nnext words\n") << 3 << QString() << QString();
    QTest::newRow("a list item, a plain line after it as the last line, 3 at a time")
        << QStringLiteral("Intro words\n\n- item\nnext words") << 3 << QString() << QString();
    QTest::newRow("plain lines with blanks around their words, 4 at a time")
        << QStringLiteral("alpha beta \n gamma delta\nend  words\n  \nnew para\nand more \n\nlast\n") << 4 << QString() << QString();
    QTest::newRow("plain lines ending in a confidence word, 6 at a time")
        << QStringLiteral("the value is\nhigh\nand more words\nconfidence here\nlow end\n") << 6 << QString() << QString();
    QTest::newRow("Persian plain lines, 4 at a time")
        << QStringLiteral("این یک خط است\nو خط دوم اینجاست\nسومین خط\n\nبند دوم\nادامه\n") << 4 << QString() << QString();
    QString list;
    for (int i = 0; i < 300; ++i)
        list += QStringLiteral("- item %1 with `code_%1` and **bold**\n").arg(i);
    QTest::newRow("one list of 300 items, 5 characters at a time") << QString(QStringLiteral("Items:\n\n") + list + QStringLiteral("\ndone\n")) << 5 << QString() << QString();
    QString table = QStringLiteral("| n | square |\n|---|---|\n");
    for (int i = 0; i < 200; ++i)
        table += QStringLiteral("| %1 | %2 |\n").arg(i).arg(i * i);
    QTest::newRow("one table of 200 rows, 9 characters at a time") << table << 9 << QString() << QString();
    QTest::newRow("stopped inside a table row") << QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4") << 2 << QString() << QString();
    QTest::newRow("stopped inside an inline code span") << QStringLiteral("Call `frobnicate(x") << 3 << QString() << QString();
    QTest::newRow("stopped inside a fence marker") << QStringLiteral("Code:\n\n``") << 1 << QString() << QString();
    QTest::newRow("fence right after a list item") << QStringLiteral("- step\n```sh\nls\n```\nafter\n") << 3 << QString() << QString();
    QTest::newRow("fence inside a list item") << QStringLiteral("1. step\n\n   ```sh\n   ls\n   ```\n2. next\n") << 2 << QString() << QString();
    QTest::newRow("lazy line after a list item") << QStringLiteral("- item\ncontinued lazily\n\nnext para\n") << 2 << QString() << QString();
    // Blocks finished while a prose segment streams, and open ends that
    // shrink or change their first block's kind.
    QString moving;
    for (int i = 0; i < 12; ++i)
        moving += QStringLiteral("# H%1\nWords %1.\n\nMore %1 **b**.\n").arg(i);
    QTest::newRow("blocks finished several times in one paint, 29 at a time") << moving << 29 << QString() << QString();
    QTest::newRow("paragraphs that become setext headings, a character at a time")
        << QStringLiteral("Intro words.\n\nA title line\n===\n\nAfter it.\n\nSecond title\n---\nend\n") << 1 << QString() << QString();
    QTest::newRow("a paragraph line that becomes a list item, a character at a time")
        << QStringLiteral("Intro.\n\n1. first\n2. second\n\nEnd.\n") << 1 << QString() << QString();
    QTest::newRow("a paragraph line that becomes a table, a character at a time")
        << QStringLiteral("Intro.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nEnd.\n") << 1 << QString() << QString();
    QTest::newRow("an open end that shrinks to a fence's marks, a character at a time")
        << QStringLiteral("Intro.\n\nWords\n``x`` then\n\nMore\n```sh\nls\n```\nafter\n") << 1 << QString() << QString();
    QTest::newRow("a list that goes on after a blank line, 2 at a time")
        << QStringLiteral("Intro.\n\n- a\n\n- b\n\nPara.\n\n- c\nlazy\n\nEnd.\n") << 2 << QString() << QString();
    QTest::newRow("a fence opening in the middle of a paint, 11 at a time")
        << QStringLiteral("Intro words here.\n\nMore words\n```sh\nls\n```\nAfter.\n\nEnd.\n") << 11 << QString() << QString();
    QTest::newRow("blocks finished while streaming, the VS Code light theme from the middle") << moving << 13 << QString() << QStringLiteral("vscodelight");
    QTest::newRow("blocks finished while streaming, the VS Code dark theme from the middle") << moving << 13 << QString() << QStringLiteral("vscodedark");
    QTest::newRow("blocks finished while streaming, right to left from the middle") << moving << 13 << QString() << QStringLiteral("rtl");
    QTest::newRow("Persian paragraphs and headings, 5 at a time")
        << QStringLiteral("# سرآغاز\nاین تابع `sum()` در فایل است.\n\nبند دوم **مهم** است.\n\n## پایان\nواژه‌های آخر.\n") << 5 << QString() << QString();
    QTest::newRow("heading and rule straight after prose") << QStringLiteral("some prose\n# Head\nmore\n---\nend\n") << 2 << QString() << QString();
    QTest::newRow("quote continued lazily") << QStringLiteral("> quoted\nlazy\n\nplain\n") << 2 << QString() << QString();
    QTest::newRow("blank lines holding spaces") << QStringLiteral("one\n   \ntwo\n\t\n- a\n  \n- b\n") << 2 << QString() << QString();
    QTest::newRow("CRLF line ends") << QStringLiteral("one\r\n\r\n- a\r\n- b\r\n\r\n```\r\nx\r\n```\r\nend\r\n") << 3 << QString() << QString();
    QTest::newRow("Persian prose with inline code, 3 at a time")
        << QStringLiteral("این تابع `sum()` در فایل است.\n\n- مورد `a.cpp` یک\n- مورد دو\n\nپایان **مهم**.\n") << 3 << QString() << QString();
    QTest::newRow("final text differs: a tool call written as text removed")
        << QStringLiteral("Before.\n\n<tool_call>{\"x\":1}</tool_call>\n\nAfter.\n") << 4 << QStringLiteral("Before.\n\nAfter.\n") << QString();
    QTest::newRow("a list then a paragraph, 3 at a time")
        << QStringLiteral("Steps:\n\n- keep the lock\n- write the entry\n\nThen it is **done**.\n") << 3 << QString() << QString();
    QTest::newRow("a list then a paragraph without a blank, 2 at a time")
        << QStringLiteral("- one\n- two\nafter the list\n") << 2 << QString() << QString();
    QTest::newRow("an ordered list then a heading and a quote, 4 at a time")
        << QStringLiteral("1. first\n2. second\n\n3. third\n## Next\n\n> quoted\n- again\n") << 4 << QString() << QString();
    QTest::newRow("nested list items then prose, 5 at a time")
        << QStringLiteral("- outer\n  - inner `x`\n    - deeper\n- outer two\n\nProse after.\n") << 5 << QString() << QString();
    QTest::newRow("a list ending mid-stream, then a table")
        << QStringLiteral("- a\n- b\n\nText between.\n\n| k | v |\n|---|---|\n| 1 | 2 |\n\n- c\n1. d\n    code line\nend\n") << 6 << QString() << QString();
    QString start;
    for (int i = 0; i < 40; ++i)
        start += QStringLiteral("Paragraph %1 of a long answer, with **bold** words.\n\n").arg(i);
    start += QStringLiteral("A paragraph the cut goes thro");
    QTest::newRow("final text goes on from the stream: a long answer's end after its start")
        << start << 97 << QString(start + TextCut::marker(123456) + QStringLiteral("ugh, then its end.\n\n- last item\n"))
        << QString();
    QString lines;
    for (int i = 0; i < 200; ++i)
        lines += QStringLiteral("Line %1 of one long paragraph, written out to fill a reply.\n").arg(i);
    QTest::newRow("final text goes on from the stream: one long paragraph ended, then the cut")
        << lines << int(lines.size()) << QString(lines + TextCut::marker(5000) + QStringLiteral("ph, then its end."))
        << QString();
    QTest::newRow("final text goes on from the stream: the cut right after a paragraph's words")
        << lines.chopped(1) << 501 << QString(lines.chopped(1) + TextCut::marker(5000) + QStringLiteral("the end.\n\n- last\n"))
        << QString();
    QTest::newRow("final text goes on from the stream: the stream holds a cut of its own")
        << QString(lines + TextCut::marker(77).mid(1) + lines.left(300)) << 997
        << QString(lines + TextCut::marker(77).mid(1) + lines.left(300) + TextCut::marker(9) + QStringLiteral("end"))
        << QString();
    QTest::newRow("final text goes on from the stream: the cut falls inside a code fence")
        << QString(start + QStringLiteral(".\n\n```cpp\nint a;\nint b")) << 31
        << QString(start + QStringLiteral(".\n\n```cpp\nint a;\nint b") + TextCut::marker(4321) + QStringLiteral("c;\n```\nafter\n"))
        << QString();
    QTest::newRow("final text goes on from the stream: the cut falls inside a list")
        << QString(start + QStringLiteral(".\n\n- one\n- tw")) << 29
        << QString(start + QStringLiteral(".\n\n- one\n- tw") + TextCut::marker(77) + QStringLiteral("o\n- three\n\nend\n"))
        << QString();
    QTest::newRow("final text goes on from the stream: cards, a table and a list after the cut")
        << start << 97
        << QString(start + TextCut::marker(999) + QStringLiteral("ugh.\n\n```sh\na\n```\n```py\nb\n```\n| k | v |\n|---|---|\n| 1 | 2 |\n\n- x\n- y\nend\n"))
        << QString();
    QTest::newRow("indented code streamed, blank lines after it in the final text")
        << QStringLiteral("    int x = 1;\n    int y = 2;") << 5 << QStringLiteral("    int x = 1;\n    int y = 2;\n\n\n")
        << QString();
    QTest::newRow("indented code after a card, its line ended, blank lines then a cut")
        << QStringLiteral("```sh\nls\n```\n    indented one\n") << 4
        << QString(QStringLiteral("```sh\nls\n```\n    indented one\n\n") + TextCut::marker(321) + QStringLiteral("the end.\n"))
        << QString();
    QTest::newRow("one long paragraph in one delta, window narrower after its last paint, blank lines after it")
        << paragraph << int(paragraph.size()) << QString(paragraph + QStringLiteral("\n\n")) << QStringLiteral("narrow");
    QTest::newRow("one long paragraph in one delta, right to left after its last paint, blank lines after it")
        << paragraph << int(paragraph.size()) << QString(paragraph + QStringLiteral("\n\n")) << QStringLiteral("rtl");
    QTest::newRow("CRLF words, blank lines then a cut")
        << QStringLiteral("words then\r\n") << 3 << QString(QStringLiteral("words then\r\n\r\n") + TextCut::marker(5) + QStringLiteral("end\r\n")) << QString();
    QTest::newRow("a cut's marker as the open end's last line, the end after it")
        << QStringLiteral("words\n[… 5 characters cut]") << 3 << QStringLiteral("words\n[… 5 characters cut]\nend") << QString();
    QTest::newRow("stopped mid-word, finalised with another text")
        << QStringLiteral("First para.\n\n- a\n- b\n\nHello wor") << 3 << QStringLiteral("First para.\n\n- a\n- c\n\nHello there, **all**.\n")
        << QString();
    QTest::newRow("words then a link whose target holds blanks")
        << QStringLiteral("See [the sum test](tests sum test) and `x` then *it* and a &amp; b \\* c <b>.\n") << 1 << QString() << QString();
    QTest::newRow("a list turns into a paragraph and back, numbers restart")
        << QStringLiteral("1. one\n2. two\n\nprose words here\n\n1. again\n3. three\n\n5. five\n| a | b |\n|---|---|\n| 1 | 2 |\n")
        << 2 << QString() << QString();
    const QString marked = QStringLiteral(
        "Intro with *src/a.cpp:12* and `<&>\"'`.\n\n| f `g` | [l](src/x.cpp) **b** |\n|:--|--:|\n| src/b.cpp:3 | ~~s~~ HIGH |\n\n"
        "## Second src/c.cpp:4 *em*\n\n> - quoted item `q`\n> - another\n\n| only | header |\n|---|---|\n\n"
        "- مورد **یک** src/d.cpp:5\n- two\n\n---\nend\n");
    QTest::newRow("pieces starting with a table, a heading and quoted list lines, marks in them, 3 at a time")
        << marked << 3 << QString() << QString();
    QTest::newRow("pieces starting with a table, a heading and quoted list lines, dark theme at the heading")
        << marked << 3 << QString() << QStringLiteral("dark@## Second");
    QTest::newRow("mixed direction words appended in place")
        << QStringLiteral("The function این تابع is in main and در فایل است ok.\n\nاین تابع uses the cafe\u0301 now \U0001F600 end.\n")
        << 1 << QString() << QString();
    QTest::newRow("Persian list continued lazily after a cut point, with a joiner")
        << QStringLiteral("مقدمه.\n\n- مورد یک\n- مورد دو\nمی\u200cخواهم ادامه بدهم\n\nپاراگراف بعدی با `code` و **مهم**.\n- again\n")
        << 2 << QString() << QString();
    QString cards;
    for (int i = 0; i < 6; ++i)
        cards += QStringLiteral("Paragraph %1 says how `step_%1()` takes the **lock** before it writes, long enough to wrap.\n\n"
                                "A second paragraph %1 tells why the entry is whole when the reader comes.\n\n"
                                "```sh\necho %1\n```\nShort %1.\n```sh\nls %1\n```\n")
                     .arg(i);
    QTest::newRow("long prose over several paints, then short prose between two cards, 48 at a time") << cards << 48 << QString() << QString();
    QTest::newRow("long prose over several paints, then short prose between two cards, 150 at a time") << cards << 150 << QString() << QString();
    const QString around = QStringLiteral("```sh\nfirst card\n```\n```py\nsecond card\n```\n\n```\nthird\n```\n"
                                          "Prose after three cards, long enough to wrap across the row at least once here.\n\n"
                                          "- a list\n- that ends\n\n```sh\nlast\n```\n");
    QTest::newRow("cards first, back to back, an empty run between, a card last, 5 at a time") << around << 5 << QString() << QString();
    QString growing = QStringLiteral("Intro.\n\n```cpp src/a.cpp\n");
    for (int i = 0; i < 20; ++i)
        growing += QStringLiteral("int line%1 = %1;\n").arg(i);
    growing += QStringLiteral("```\nBetween.\n```\none\ntwo\nthree\n```\n```py\n```\n```sh\n\n```\nEnd.\n");
    QTest::newRow("cards with and without a path, empty and blank ones, their code past the height cap, 4 at a time")
        << growing << 4 << QString() << QString();
    QTest::newRow("cards with and without a path, empty and blank ones, their code past the height cap, 37 at a time")
        << growing << 37 << QString() << QString();
    const QString crlfCard = QStringLiteral("one\r\n```sh\r\nalpha\r\nbeta\r\ngamma\r\n```\r\nend\r\n");
    QTest::newRow("CRLF line ends in a card, each cut between its two characters, 4 at a time") << crlfCard << 4 << QString() << QString();
    QTest::newRow("CRLF line ends in a card, some cut between their two characters, 9 at a time") << crlfCard << 9 << QString() << QString();
    QTest::newRow("a card whose fence opens at a paint's end, its code in the next paint")
        << QStringLiteral("Intro.\n```sh\nls\npwd\n```\nafter\n") << 13 << QString() << QString();
    // Long cards: a paint adds only what came since the last one.
    QString longCode = QStringLiteral("Intro.\n\n```cpp src/long.cpp\n");
    QString longCrlf = QStringLiteral("Intro.\r\n\r\n```cpp src/long.cpp\r\n");
    for (int i = 0; i < 400; ++i) {
        longCode += QStringLiteral("    int value%1 = compute(%1); // line %1\n").arg(i);
        longCrlf += QStringLiteral("    int value%1 = compute(%1);\r\n").arg(i);
    }
    QTest::newRow("a long card, 97 characters at a time") << QString(longCode + QStringLiteral("```\nafter\n")) << 97 << QString() << QString();
    QTest::newRow("a long CRLF card, cuts between the two characters of some line ends, 7 at a time")
        << QString(longCrlf + QStringLiteral("```\r\nafter\r\n")) << 7 << QString() << QString();
    QTest::newRow("a long card whose closing fence is cut after one and after two of its marks, a character at a time")
        << QString(longCode.right(400).prepend(QStringLiteral("```sh\n")) + QStringLiteral("```\n``\nafter\n")) << 1 << QString()
        << QString();
    QTest::newRow("a long CRLF card whose closing fence is cut, a character at a time")
        << QString(longCrlf.right(300).prepend(QStringLiteral("```sh\r\n")) + QStringLiteral("```\r\nafter\r\n")) << 1
        << QString() << QString();
    QTest::newRow("a long card left open, finalized with other code than streamed")
        << longCode << 101 << QString(longCode.left(longCode.size() - 40) + QStringLiteral("int other;\n```\nafter\n")) << QString();
    QTest::newRow("a long card left open, finalized with its end") << longCode << 101
                                                               << QString(longCode + QStringLiteral("int last;\n```\nafter\n"))
                                                               << QString();
    QTest::newRow("a long card, the dark theme in its middle")
        << QString(longCode + QStringLiteral("```\nafter\n")) << 97 << QString() << QStringLiteral("dark@int value200 ");
    QTest::newRow("a long CRLF card, the application font changed in its middle")
        << QString(longCrlf + QStringLiteral("```\r\nafter\r\n")) << 7 << QString() << QStringLiteral("font@int value200 ");
    // Each line as long as the others, so that a delta of one line's length
    // ends at each line's end, or at the same place inside each.
    QString rows = QStringLiteral("| n   | square | note |\n|-----|--------|------|\n");
    for (int i = 0; i < 150; ++i)
        rows += QStringLiteral("| %1 | %2  | row  |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i * i, 5, 10, QLatin1Char('0'));
    const int row = int(rows.indexOf(QLatin1Char('\n')) + 1);
    QTest::newRow("a table streamed a row at a time") << rows << row << QString() << QString();
    QTest::newRow("a table streamed a row at a time, each cut in the middle of a row")
        << QString(QStringLiteral("Squares:\n\n") + rows) << row << QString() << QString();
    QTest::newRow("a table streamed 3 characters at a time, prose after it")
        << QString(rows + QStringLiteral("\nafter the table\n")) << 3 << QString() << QString();
    QTest::newRow("a card streamed, the dark theme inside its code")
        << growing << 6 << QString() << QStringLiteral("dark@int line5");
    QTest::newRow("a card streamed, right to left inside its code")
        << growing << 6 << QString() << QStringLiteral("rtl@int line5");
    QTest::newRow("cards back to back, a list and a card last, all in one delta") << around << int(around.size()) << QString() << QString();
    QTest::newRow("several cards in each paint, 40 at a time") << around << 40 << QString() << QString();
    QTest::newRow("dark theme once several cards are in: one paint renders them all again")
        << around << 40 << QString() << QStringLiteral("dark@last");
    QTest::newRow("one delta ends inside the second card it opened")
        << QStringLiteral("Run:\n\n```sh\nmake\n```\n```cpp\nint a;\nint b") << 200 << QString() << QString();
    QTest::newRow("window wider while a card streams, prose after it")
        << cards << 9 << QString() << QStringLiteral("wide@echo 3");
    QTest::newRow("window narrower while a card streams, prose after it")
        << cards << 9 << QString() << QStringLiteral("narrow@echo 3");
    QTest::newRow("window wider right after a card closes")
        << cards << 9 << QString() << QStringLiteral("wide@```\nShort 2");
    QTest::newRow("right to left while a card streams") << cards << 9 << QString() << QStringLiteral("rtl@echo 3");
    QTest::newRow("window wider right after prose follows a card") << cards << 48 << QString() << QStringLiteral("wide@Short 2");
    QTest::newRow("window narrower right after a new paragraph starts") << cards << 9 << QString()
                                                                        << QStringLiteral("narrow@A second paragraph 3");
    QTest::newRow("a very narrow window while a card streams") << cards << 9 << QString() << QStringLiteral("tiny@echo 2");
    QTest::newRow("cards made in a window narrower than a new widget")
        << cards << 9 << QString() << QStringLiteral("tiny@Paragraph 0 says");
    QTest::newRow("cards made after a switch to the dark theme, each in one delta")
        << cards << 150 << QString() << QStringLiteral("dark@Paragraph 0 says");
    QTest::newRow("a card with a path and one without, their code growing a few characters at a time")
        << QStringLiteral("Before.\n\n```cpp src/module1.cpp\nvoid a();\nint b;\nint c;\n```\nBetween.\n\n```\nplain\nlines\n```\nafter\n")
        << 6 << QString() << QString();
    QTest::newRow("a fence opened by the last line, no newline after it")
        << QStringLiteral("Words first.\n\n```sh src/run.sh") << 4 << QString() << QString();
    QTest::newRow("a card closed by the last line, no newline after it")
        << QStringLiteral("Words first.\n\n```sh src/run.sh\nls\nmake\n```") << 4 << QString() << QString();
    QTest::newRow("a card's code holding a line that starts as a fence, each in one delta")
        << QStringLiteral("```cpp src/a.cpp\nint a;\n``\n`` x\nint b;\n```\nafter\n") << 1 << QString() << QString();
    QTest::newRow("a card with a long path in a very narrow window")
        << QStringLiteral("Words.\n\n```cpp src/very/long/path/to/some/module/implementation_file_name.cpp\nint a;\n```\nafter\n")
        << 5 << QString() << QStringLiteral("tiny@Words");
    QTest::newRow("cards made while the window is right to left, switched back midway")
        << cards << 9 << QString() << QStringLiteral("ltr@Paragraph 2");
    QTest::newRow("dark theme while a card streams") << cards << 9 << QString() << QStringLiteral("dark@echo 3");
    QTest::newRow("dark theme from the middle of the stream") << rich << 11 << QString() << QStringLiteral("dark");
    QTest::newRow("right to left window from the middle of the stream") << rich << 11 << QString() << QStringLiteral("rtl");
    QTest::newRow("window narrower from the middle of the stream") << rich << 11 << QString() << QStringLiteral("narrow");
    QTest::newRow("font smoothing turned off from the middle of the stream") << rich << 11 << QString() << QStringLiteral("smoothing");
    QTest::newRow("application font changed while a card streams") << cards << 9 << QString() << QStringLiteral("font@echo 3");
    QTest::newRow("window narrower in a long list's middle")
        << QString(QStringLiteral("Items:\n\n") + list.left(3000) + QStringLiteral("\nafter the list, some more words to wrap.\n")) << 7 << QString()
        << QStringLiteral("narrow");
    // "paced": the view's own paint timer takes the deltas in.
    QString burst;
    for (int i = 0; i < 40; ++i)
        burst += QStringLiteral("## Part %1\n\nThe change in `src/m%1.cpp` moves the **check** before the loop.\n\n"
                                "- keep the lock\n- release it\n\n| file | lines |\n|---|---|\n| a%1.cpp | 12 |\n\n"
                                "```cpp src/m%1.cpp\nvoid step%1();\n```\n\n")
                     .arg(i);
    QTest::newRow("a burst of many pieces in one delta, painted by the view's timer")
        << burst << int(burst.size()) << QString() << QStringLiteral("paced");
    QTest::newRow("a burst of many pieces in deltas of 3000, painted by the view's timer")
        << burst << 3000 << QString() << QStringLiteral("paced");
    QTest::newRow("a burst of many pieces that ends inside a card, painted by the view's timer")
        << QString(burst + QStringLiteral("```sh\nmake")) << int(burst.size()) << QString() << QStringLiteral("paced");
    // "unpainted": the answer ends before the view's first paint.
    QTest::newRow("every block kind in one delta, finished before any paint")
        << rich << int(rich.size()) << QString() << QStringLiteral("unpainted");
    QTest::newRow("every block kind, 64 characters at a time, finished before any paint")
        << rich << 64 << QString() << QStringLiteral("unpainted");
    QTest::newRow("a card first, then prose, finished before any paint")
        << QStringLiteral("```sh\nls\n```\nAfter the card, **prose** with `code`.\n\n- a\n- b\n") << 9 << QString()
        << QStringLiteral("unpainted");
    QTest::newRow("one long paragraph, finished before any paint")
        << paragraph << int(paragraph.size()) << QString() << QStringLiteral("unpainted");
    QTest::newRow("a stream ending on two closing marks, finalized with the fence closed and prose after")
        << QStringLiteral("```sh src/a.sh\nls\n``") << 1 << QStringLiteral("```sh src/a.sh\nls\n```\nafter\n") << QString();
    QTest::newRow("a CRLF stream ending between the two characters of a line end, finalized with the fence closed")
        << QStringLiteral("```sh src/a.sh\r\nls\r\nmake\r") << 2 << QStringLiteral("```sh src/a.sh\r\nls\r\nmake\r\n```\r\nafter\r\n")
        << QString();
    QTest::newRow("right-to-left code, marks and surrogate pairs cut between their halves, a character at a time")
        << QStringLiteral("\u0633\u0644\u0627\u0645\n\n```text notes/fa.txt\n\u0633\u0644\u0627\u0645 \u0651\u064b\n\U0001F600\U0001F44D\U0001F3FD\ne\u0301\n``\n```\n\u067e\u0627\u06cc\u0627\u0646\n")
        << 1 << QString() << QStringLiteral("rtl@\u0651");
    // The first delta ends where the second's words go in place.
    QTest::newRow("a line ending in a link whose target holds a blank, then plain lines")
        << QStringLiteral("See [the file](src/my file.cpp)\nand then more plain words here.\n") << 31 << QString() << QString();
    QTest::newRow("a link whose target holds a blank, then words on its line")
        << QStringLiteral("See [the file](src/my file.cpp) and then more plain words.\n") << 31 << QString() << QString();
    QTest::newRow("a line ending in a blank and a no-break space, then words on it")
        << QStringLiteral("Totals of the run: 10 \u00a0000 files were read in all.\n") << 23 << QString() << QString();
    QTest::newRow("a long single code line, 64 at a time")
        << QString(QStringLiteral("```js src/min.js\n") + QString(QStringLiteral("var a=f(1,b);")).repeated(600) + QStringLiteral("\n```\nafter\n"))
        << 64 << QString() << QString();
    addStreamedTableRows();
    {
        // The view follows the end until a widened column leaves the runs
        // above to be pinned later; then the change comes.
        QString widened = QStringLiteral("| n   | square | note |\n|-----|--------|------|\n");
        for (int i = 0; i < 150; ++i)
            widened += QStringLiteral("| %1 | %2  | %3 |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i * i, 5, 10, QLatin1Char('0'))
                           .arg(i == 100 ? QStringLiteral("a row that widens **its** column `late`") : QStringLiteral("row "));
        widened += QStringLiteral("after the table, **bold**\n\n```sh\nls | wc\n```\n");
        for (const char *what : {"page up", "wheel", "top", "dark", "narrow", "wide", "font", "rtl"}) {
            QTest::newRow(qPrintable(QStringLiteral("150 rows, runs waiting to be pinned, then ") + QLatin1String(what)))
                << widened << 17 << QString() << QStringLiteral("waiting ") + QLatin1String(what);
        }
        QTest::newRow("150 rows with CRLF line ends, runs waiting to be pinned, then page up")
            << QString(widened).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) << 17 << QString() << QStringLiteral("waiting page up");
        QString uneven = QStringLiteral("| a | b | c |\n|---|---|---|\n");
        for (int i = 0; i < 150; ++i)
            uneven += i % 3 == 1 ? QStringLiteral("| %1 |\n").arg(i, 3, 10, QLatin1Char('0'))
                      : i % 3 == 2 ? QStringLiteral("| %1 | x | y | more |\n").arg(i, 3, 10, QLatin1Char('0'))
                                   : QStringLiteral("| %1 | x | %2 |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i == 99 ? QStringLiteral("wider **late** `cell`") : QStringLiteral("y"));
        QTest::newRow("150 rows of fewer and more cells, runs waiting to be pinned, then page up")
            << uneven << 17 << QString() << QStringLiteral("waiting page up");
        // A late row's long cell takes room from the column beside it,
        // whose cells above then wrap; rows before it widened a column.
        QString narrows = QStringLiteral("| n | what | more |\n|---|---|---|\n");
        for (int i = 0; i < 150; ++i)
            narrows += QStringLiteral("| %1 | %2 | %3 |\n").arg(i)
                           .arg(QStringLiteral("several words of a cell that fits on one line %1").arg(i % 7))
                           .arg(i == 120 ? QString(QStringLiteral("a late cell of many words ")).repeated(8) : QStringLiteral("x"));
        narrows += QStringLiteral("after the table\n");
        for (const char *what : {"page up", "top"}) {
            QTest::newRow(qPrintable(QStringLiteral("150 rows, runs waiting to be pinned, a later column narrowing, then ") + QLatin1String(what)))
                << narrows << 17 << QString() << QStringLiteral("waiting ") + QLatin1String(what);
        }
    }
    QString wide = QStringLiteral("| k | v |\n|---|---|\n");
    for (int i = 0; i < 12; ++i)
        wide += QStringLiteral("| %1 | ").arg(i) + QString(QStringLiteral("wordy cell text ")).repeated(i + 1) + QStringLiteral("|\n");
    QTest::newRow("table of growing cells, the window narrowed in its middle")
        << wide << 13 << QString() << QStringLiteral("narrow@| 6 |");
    QTest::newRow("table of growing cells, the window widened in its middle")
        << wide << 13 << QString() << QStringLiteral("wide@| 6 |");
    QTest::newRow("table of growing cells, painted by the paint timer") << wide << 9 << QString() << QStringLiteral("paced");
    QTest::newRow("table of growing cells, right to left from its middle")
        << wide << 13 << QString() << QStringLiteral("rtl@| 6 |");
    addStreamedListRows();
    addStreamedQuoteRows();
    QString items;
    for (int i = 0; i < 40; ++i)
        items += QStringLiteral("- item %1 with a few words after it\n").arg(i);
    QTest::newRow("list, painted by the paint timer") << items << 9 << QString() << QStringLiteral("paced");
    QTest::newRow("list, the window narrowed in its middle") << items << 13 << QString() << QStringLiteral("narrow@- item 20");
    QString longList;
    for (int i = 0; i < 140; ++i)
        longList += QStringLiteral("- item %1 with a few words after it\n").arg(i);
    QTest::newRow("140 items, painted by the paint timer") << longList << 17 << QString() << QStringLiteral("paced");
    QTest::newRow("140 items, the window narrowed after the 64th") << longList << 13 << QString() << QStringLiteral("narrow@- item 70 ");
    QTest::newRow("140 items, the window widened after the 64th") << longList << 13 << QString() << QStringLiteral("wide@- item 70 ");
    QTest::newRow("140 items, the stream begun right to left, left to right after the 64th")
        << longList << 13 << QString() << QStringLiteral("ltr@- item 70 ");
    const QString turns = laterLineDecides();
    QTest::newRow("blocks a later line decides, 5 at a time") << turns << 5 << QString() << QString();
    QTest::newRow("blocks a later line decides, a character at a time") << turns << 1 << QString() << QString();
    QTest::newRow("blocks a later line decides, 97 at a time") << turns << 97 << QString() << QString();
    QTest::newRow("blocks a later line decides, dark theme in the third table")
        << turns << 7 << QString() << QStringLiteral("dark@| h2 |");
    QTest::newRow("blocks a later line decides, new font in the fourth list")
        << turns << 7 << QString() << QStringLiteral("font@- item 3.2");
    QTest::newRow("blocks a later line decides, right to left from the second quote")
        << turns << 7 << QString() << QStringLiteral("rtl@> quote 1");
    QTest::newRow("blocks a later line decides, the final text longer")
        << turns << 11 << QString(turns + QStringLiteral("| late | row |\n|---|---|\n| 1 | 2 |\nlast words\n")) << QString();
    // A fence ends each prose segment: the next one is walked from its start.
    QString fenced;
    for (int i = 0; i < 4; ++i)
        fenced += QStringLiteral("- a %1\n- b %1\n| t | u |\n|---|---|\n| 1 | 2 |\nwords %1\n```\ncode %1\n```\n> after %1\nlazy\n# H %1\n").arg(i);
    QTest::newRow("prose segments between fences, 3 at a time") << fenced << 3 << QString() << QString();
}

// The answer streamed in pieces, painted after each, and once final looks
// pixel for pixel as the same answer rendered whole.
void TestAssistantBlocks::streamedAnswerEqualsTheWholeRendering()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(QString, final);
    QFETCH(QString, midway);
    if (final.isEmpty())
        final = text;
    // "ltr": the stream begins right to left.
    if (midway.startsWith(QLatin1String("ltr")))
        QApplication::setLayoutDirection(Qt::RightToLeft);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    const bool paced = midway == QLatin1String("paced");
    const bool unpainted = midway == QLatin1String("unpainted");
    if (paced || unpainted)
        midway.clear();
    auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    bool switched = false;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        // "follow@words": the view reads along at the end until then;
        // "waiting what": until a widened column leaves runs above it to
        // be pinned, and then the switch comes.
        const bool waiting = midway.startsWith(QLatin1String("waiting "));
        if ((midway.startsWith(QLatin1String("follow@")) && at <= text.indexOf(midway.mid(7))) || (waiting && !switched)) {
            QCoreApplication::processEvents();
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        }
        view->appendAssistantDelta(text.mid(at, chunk));
        if (paced)
            QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
        else if (!unpainted)
            view->flushStreamPaint();
        // "what@words": the switch comes once the stream holds the words.
        const qsizetype mark = midway.indexOf(QLatin1Char('@'));
        const QString what = waiting ? midway.mid(8) : mark < 0 ? midway : midway.left(mark);
        const qsizetype when = mark < 0 ? text.size() / 2 : text.indexOf(midway.mid(mark + 1));
        if (!switched && !midway.isEmpty() && (waiting ? !view->m_build.tableWaiting.isEmpty() : at + chunk > when)) {
            switched = true;
            if (what == QLatin1String("dark"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            else if (what == QLatin1String("vscodelight"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeLight);
            else if (what == QLatin1String("vscodedark"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeDark);
            else if (what == QLatin1String("narrow"))
                view->resize(430, 900);
            else if (what == QLatin1String("tiny"))
                view->resize(70, 900);
            else if (what == QLatin1String("wide"))
                view->resize(980, 900);
            else if (what == QLatin1String("smoothing") || what == QLatin1String("font"))
                changeFont(what);
            else if (what == QLatin1String("ltr"))
                QApplication::setLayoutDirection(Qt::LeftToRight);
            else if (what == QLatin1String("select"))
                // What is selected while it streams is not the answer's.
                ;
            else if (what == QLatin1String("click") && view->m_build.tail)
                QTest::mouseClick(view->m_build.tail->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
            else if (what == QLatin1String("top"))
                view->verticalScrollBar()->setValue(0);
            else if (what == QLatin1String("page up")) {
                QTest::keyClick(view.get(), Qt::Key_PageUp);
                QTest::keyClick(view.get(), Qt::Key_PageUp);
            } else if (what == QLatin1String("wheel") && view->m_build.tail) {
                // Handed on to the parents while none takes it, as the
                // application hands on a user's wheel.
                QPoint at = view->m_build.tail->viewport()->rect().center();
                for (QWidget *w = view->m_build.tail->viewport(); w; w = w->parentWidget()) {
                    QWheelEvent wheel(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * 12), Qt::NoButton, Qt::NoModifier,
                                      Qt::NoScrollPhase, false);
                    if ((QApplication::sendEvent(w, &wheel) && wheel.isAccepted()) || w->isWindow())
                        break;
                    at = w->mapToParent(at);
                }
            } else if (what == QLatin1String("stop"))
                view->endAssistantStream();
            else if (what == QLatin1String("follow"))
                ;
            else
                QApplication::setLayoutDirection(Qt::RightToLeft);
            QCoreApplication::processEvents();
            // Scrolled to runs that waited, the window shows what a fresh
            // paint of it draws.
            if (waiting && (what == QLatin1String("page up") || what == QLatin1String("wheel") || what == QLatin1String("top"))) {
                QVERIFY(view->verticalScrollBar()->value() < view->verticalScrollBar()->maximum());
                const QImage shown = onScreen(view.get());
                const QImage drawn = fresh(view.get());
                if (shown != drawn) {
                    QVERIFY(TestShots::savePixmap(QPixmap::fromImage(shown), QStringLiteral("transcript"), QStringLiteral("waiting-shown")));
                    QVERIFY(TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("waiting-fresh")));
                }
                QVERIFY(shown == drawn);
            }
        }
    }
    // The runs waited before the change.
    if (midway.startsWith(QLatin1String("waiting ")))
        QVERIFY(switched);
    view->finalizeAssistantStream(final);
    view->appendBubble(QStringLiteral("agent"), {}, final);
    QCOMPARE(view->itemCount(), 2);
    const auto partsOf = [](QWidget *block) {
        QStringList names;
        for (QWidget *w : blockParts(block))
            names << w->objectName();
        return names;
    };
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(partsOf(view->itemAt(1).content), partsOf(view->itemAt(0).content), 10000);
    QCoreApplication::processEvents();
    QWidget *streamed = view->itemAt(0).content;
    QWidget *whole = view->itemAt(1).content;
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("streamed-differs-"), QStringLiteral("whole-reference-")));
    // Each card copies the code the same card made whole copies.
    const auto copiedCode = [](QWidget *block) {
        QStringList code;
        for (QWidget *w : blockParts(block)) {
            if (w->objectName() != QLatin1String("chatCodeCard"))
                continue;
            QApplication::clipboard()->setText(QStringLiteral("before"));
            QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("chatCodeCopy")), Qt::LeftButton);
            code << QApplication::clipboard()->text();
        }
        return code;
    };
    QCOMPARE(copiedCode(streamed), copiedCode(whole));
    // The pictures hold the answer's text, not an empty box.
    const QImage a = picture(streamed);
    int inked = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x)
            inked += qAlpha(a.pixel(x, y)) > 200 && qAbs(qGray(a.pixel(x, y)) - qGray(a.pixel(0, 0))) > 100;
    }
    QVERIFY2(inked > 40, qPrintable(QString::number(inked)));
    if (QByteArray(QTest::currentDataTag()).startsWith("every block kind, 7"))
        QVERIFY(TestShots::savePixmap(streamed->grab(), QStringLiteral("transcript"), QStringLiteral("streamed-final")));
}

void TestAssistantBlocks::streamedListCopiesAsTheWholeRendering_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    const QString bullets = linesFrom(0, 150, QStringLiteral("- item %1 with **bold** words\n"));
    const QString numbered = linesFrom(1, 151, QStringLiteral("%1. step %1\n"));
    const QString persian = linesFrom(0, 150, QStringLiteral("- مورد %1 در main.cpp\n"));
    QTest::newRow("150 bullets, all of it") << bullets << 0 << -1;
    QTest::newRow("150 bullets, items 60 to 70") << bullets << 60 << 70;
    QTest::newRow("150 bullets, items 127 to 129") << bullets << 127 << 129;
    QTest::newRow("150 numbered items, items 60 to 70") << numbered << 60 << 70;
    // Past the first 64 the browser draws the numbers: copied, they are
    // Qt's list's again.
    QTest::newRow("150 numbered items, all of it") << numbered << 0 << -1;
    QTest::newRow("150 numbered items, items 100 to 110") << numbered << 100 << 110;
    QTest::newRow("150 numbered items, items 127 to 129") << numbered << 127 << 129;
    QTest::newRow("150 right to left items numbered from 1, items 60 to 70")
        << linesFrom(1, 151, QStringLiteral("%1. مورد %1 در main.cpp\n")) << 60 << 70;
    // A paint just before the list's last newline, then a heading whole:
    // the open end that shows the list becomes the segment's browser.
    QTest::newRow("150 bullets, a heading after them, items 60 to 70")
        << QString(bullets.chopped(1) + QStringLiteral("\u200B\n## After the list\n")) << 60 << 70;
    QTest::newRow("150 right to left bullets, items 60 to 70") << persian << 60 << 70;
    // Selections that start and end at the runs' edges, or span three.
    const QString twoHundred = linesFrom(1, 201, QStringLiteral("%1. step %1\n"));
    QTest::newRow("200 numbered items, items 63 to 64") << twoHundred << 63 << 64;
    QTest::newRow("200 numbered items, items 64 to 64") << twoHundred << 64 << 64;
    QTest::newRow("200 numbered items, items 65 to 199") << twoHundred << 65 << 199;
    QTest::newRow("200 numbered items, items 128 to 128") << twoHundred << 128 << 128;
    QTest::newRow("150 numbered items with 1) markers, items 100 to 110")
        << linesFrom(1, 151, QStringLiteral("%1) step %1\n")) << 100 << 110;
    QTest::newRow("150 numbered items ending in CRLF, items 100 to 110")
        << linesFrom(1, 151, QStringLiteral("%1. step %1\r\n")) << 100 << 110;
    QTest::newRow("150 numbered items starting with code or bold, items 100 to 110")
        << linesFrom(1, 151, QStringLiteral("%1. `code %1` and **bold**\n")) << 100 << 110;
    QTest::newRow("150 items numbered from 0, items 100 to 110")
        << linesFrom(0, 150, QStringLiteral("%1. step %1\n")) << 100 << 110;
    QString fromSeven;
    for (int i = 7; i < 157; ++i)
        fromSeven += QStringLiteral("%1. step **%1**\n").arg(i);
    QString persianFromSeven;
    for (int i = 7; i < 157; ++i)
        persianFromSeven += QStringLiteral("%1. مورد %1 در main.cpp\n").arg(i);
    QTest::newRow("150 items numbered from 7, all of it") << fromSeven << 0 << -1;
    QTest::newRow("150 items numbered from 7, items 60 to 70") << fromSeven << 60 << 70;
    QTest::newRow("150 right to left items numbered from 7, items 127 to 129") << persianFromSeven << 127 << 129;
}

// A long list streamed and finished copies, as plain text and as HTML, and
// reads to a screen reader as the same answer rendered whole.
void TestAssistantBlocks::streamedListCopiesAsTheWholeRendering()
{
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(int, to);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    // "\u200B": a paint there, then the rest in one delta; not in the text.
    const qsizetype paintAt = text.indexOf(QChar(0x200B));
    text.remove(QChar(0x200B));
    // The list the open end showed last: the end of the stream renders
    // nothing again, so it is still there once the answer is finished.
    QPointer<QTextList> shown;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype next = paintAt > at ? qMin(at + 5, paintAt) : paintAt == at ? text.size() : at + 5;
        view->appendAssistantDelta(text.mid(at, next - at));
        view->flushStreamPaint();
        if (QTextBrowser *tail = view->m_build.tail; tail && tail->document()->lastBlock().textList())
            shown = tail->document()->lastBlock().textList();
        at = next;
    }
    QVERIFY(shown);
    view->finalizeAssistantStream(text);
    QVERIFY(shown);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    const auto body = onlyBody;
    QTextBrowser *streamed = body(view->itemAt(0).content);
    QTextBrowser *whole = body(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    const auto copied = [&](QTextBrowser *browser) { return copiedBlocks(browser, from, to); };
    const auto [streamedText, streamedHtml] = copied(streamed);
    const auto [wholeText, wholeHtml] = copied(whole);
    QVERIFY(!wholeText.isEmpty());
    QCOMPARE(streamedText, wholeText);
    QCOMPARE(streamedHtml, wholeHtml);
    // Every other form of the copy too.
    const auto forms = [&](QTextBrowser *browser) {
        (void)copied(browser);
        return clipboardForms();
    };
    QCOMPARE(forms(streamed), forms(whole));
    // Lists rendered whole copy as they are, each on its own; only numbers
    // written out in the items copy otherwise.
    if (!wholeText.trimmed().front().isDigit()) {
        static const QRegularExpression marks(QStringLiteral("[\\x{2066}-\\x{2069}]"));
        QCOMPARE(wholeHtml, whole->textCursor().selection().toHtml().remove(marks));
    }
    // Numbers written out in the items copy as paragraphs that read so, not
    // as items of a list another editor would give a bullet.
    if (wholeText.trimmed().front().isDigit()) {
        QTextDocument pasted;
        pasted.setHtml(wholeHtml);
        QCOMPARE(pasted.toPlainText(), wholeText);
        for (QTextBlock block = pasted.begin(); block.isValid(); block = block.next())
            QVERIFY2(!block.textList(), qPrintable(block.text()));
    }
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(streamed);
    QAccessibleInterface *b = QAccessible::queryAccessibleInterface(whole);
    QVERIFY(a && b && a->textInterface() && b->textInterface());
    QCOMPARE(a->textInterface()->characterCount(), b->textInterface()->characterCount());
    QCOMPARE(a->textInterface()->text(0, a->textInterface()->characterCount()),
             b->textInterface()->text(0, b->textInterface()->characterCount()));
    for (int block : {0, 63, 64, 65, 127, 128, 149}) {
        const int at = streamed->document()->findBlockByNumber(block).position();
        int s1 = 0, e1 = 0, s2 = 0, e2 = 0;
        QCOMPARE(a->textInterface()->attributes(at, &s1, &e1), b->textInterface()->attributes(at, &s2, &e2));
        QCOMPARE(std::pair(s1, e1), std::pair(s2, e2));
    }
    // Laid out at another width, its items and numbers stand as the whole's.
    streamed->setTextCursor(QTextCursor(streamed->document()));
    whole->setTextCursor(QTextCursor(whole->document()));
    view->resize(430, 900);
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("list-copy-differs-"), QStringLiteral("list-copy-reference-")));
}

void TestAssistantBlocks::streamedTableCopiesAsTheWholeRendering_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ended");
    // The selection, from the middle of cell (row, 1) to the middle of
    // cell (row, 2) of the one table; all of it when -1.
    QTest::addColumn<int>("fromRow");
    QTest::addColumn<int>("toRow");
    // How a user selects, then copies by Ctrl+C: all by "keys" (Ctrl+A),
    // or with the mouse: "drag" from one end to the other, "shift" click at
    // the first and Shift+click at the other, "double" or "triple" click at
    // the first; "held": a press at the first while the stream goes on, let
    // go at the other once it ended (the whole: dragged), or a press in the
    // table "let" go while rows still come, then a drag from the first;
    // "keys midway": all by Ctrl+A once the table is in runs, the stream
    // going on; "menu early": dragged over while the table is still one
    // run, copied once it ended by the window's Edit menu; "copied
    // waiting": as "copied midway", the view following the end until a
    // widened column leaves runs above it to be pinned; "right midway":
    // a right click into it once it is in runs, its release going to the
    // context menu that opened on the press, then all by Ctrl+A; "menu then
    // scroll": a left press there whose release a menu took, then the
    // view's scroll bar held down while the rest streams. "drag …" by
    // the click, once it ended: "out, scrolled" held out of the browser
    // while the view scrolls; otherwise dragged over three rows first,
    // "there and back" by the other row, "narrowed while held", then a
    // "Shift+click" at the other, the "dark" theme, or "a click out of it"
    // and a drag again; "to the cell's end, then a reader" starting.
    // "shift, then keys": Shift+click, then Shift+Down and Shift+End;
    // "shift alone": a Shift+click with no click before; "shift midway": a
    // click, then a Shift+click into the run being written while it
    // streams, copied then; "click midway": a plain click at the first while
    // it streams in three runs or more, once past it ("late": a run past it), then
    // Shift+click at the other once it ended.
    QTest::addColumn<QString>("how");
    // A screen reader: started "after" the stream, before the first touch,
    // "midway" once the table is in runs, "waiting" once the view following
    // its end left runs above to be pinned, "after a click" into it while
    // it streams, or running "throughout" it; the text it reads is checked
    // first.
    QTest::addColumn<QString>("reader");
    // A click into the table's first run while the stream goes on.
    QTest::addColumn<bool>("clickedMidway");
    QString rows = QStringLiteral("| n | file | note |\n|---|:---:|---:|\n");
    for (int i = 0; i < 150; ++i)
        rows += QStringLiteral("| %1 | `src/f%1.cpp` | **bold** and *it* |\n").arg(i);
    QString persian = QStringLiteral("| نام | مقدار |\n|---|---|\n");
    for (int i = 0; i < 140; ++i)
        persian += QStringLiteral("| سطر %1 | مقدار %1 در main.cpp |\n").arg(i);
    const QString keys = QStringLiteral("keys");
    const QString shift = QStringLiteral("shift");
    const QString none;
    QTest::newRow("150 rows of code and marks") << rows << false << -1 << -1 << keys << none << false;
    QTest::newRow("150 rows, the stream ended without its final text") << rows << true << -1 << -1 << keys << none << false;
    QTest::newRow("150 rows, prose after them") << QString(QStringLiteral("Intro\n\n") + rows + QStringLiteral("after **them**\n")) << false << -1 << -1 << keys << none << false;
    QTest::newRow("140 right to left rows") << persian << false << -1 << -1 << keys << none << false;
    QTest::newRow("150 rows, cells of rows 60 to 70") << rows << false << 60 << 70 << shift << none << false;
    QTest::newRow("150 rows, cells of rows 10 to 140") << rows << false << 10 << 140 << shift << none << false;
    QTest::newRow("150 rows, cells of rows 63 to 64") << rows << false << 63 << 64 << shift << none << false;
    QTest::newRow("150 rows, cells of rows 100 to 110, in one run") << rows << false << 100 << 110 << shift << none << false;
    QTest::newRow("150 rows, the stream ended, cells of rows 50 to 130") << rows << true << 50 << 130 << shift << none << false;
    QTest::newRow("140 right to left rows, cells of rows 60 to 70") << persian << false << 60 << 70 << shift << none << false;
    QTest::newRow("150 rows, rows 60 to 70 dragged over") << rows << false << 60 << 70 << QStringLiteral("drag") << none << false;
    QTest::newRow("150 rows, rows 100 to 103 dragged over, in one run") << rows << false << 100 << 103 << QStringLiteral("drag") << none << false;
    QTest::newRow("150 rows, a word of row 100 double clicked") << rows << false << 100 << 100 << QStringLiteral("double") << none << false;
    QTest::newRow("150 rows, clicked in row 100, then Shift and a click in row 110")
        << rows << false << 100 << 110 << QStringLiteral("shift by the click") << none << false;
    QTest::newRow("150 rows, clicked in row 100, then Shift and a click in row 110, then Shift+Down and Shift+End")
        << rows << false << 100 << 110 << QStringLiteral("shift, then keys by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, Shift and a click in row 30 the first touch")
        << rows << true << 0 << 30 << QStringLiteral("shift alone by the click") << none << false;
    QTest::newRow("150 rows, prose before them, the stream ended, Shift and a click in row 100 the first touch")
        << QString(QStringLiteral("Intro\n\n") + rows) << true << 0 << 100 << QStringLiteral("shift alone by the click") << none << false;
    QTest::newRow("150 rows, clicked in row 70, then Shift and a click in row 20")
        << rows << false << 70 << 20 << QStringLiteral("shift by the click") << none << false;
    // Row 63 of the one table is the last of the first run.
    QTest::newRow("150 rows, clicked at the end of row 63, then Shift and a click in row 100")
        << rows << false << 62 << 99 << QStringLiteral("shift from the cell's end by the click") << none << false;
    QTest::newRow("150 rows, the stream stopped, clicked at the end of row 63, then Shift and a click in row 20")
        << rows << true << 62 << 19 << QStringLiteral("shift from the cell's end by the click") << none << false;
    // Its last cells end in right to left words: their end is where a click
    // at the left of the words lands.
    QString rightToLeftWords = QStringLiteral("| نام | مقدار |\n|---|---|\n");
    for (int i = 0; i < 140; ++i)
        rightToLeftWords += QStringLiteral("| سطر %1 در main.cpp | مقدار نوشته شده |\n").arg(i);
    QTest::newRow("140 right to left rows, clicked at the end of row 63, then Shift and a click in row 100")
        << rightToLeftWords << false << 62 << 99 << QStringLiteral("shift from the cell's end by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, rows 100 to 140 dragged over with no click before")
        << rows << true << 100 << 140 << QStringLiteral("drag by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, rows 100 to 110 dragged over with no click before, in one run")
        << rows << true << 100 << 110 << QStringLiteral("drag by the click") << none << false;
    QTest::newRow("140 right to left rows, rows 70 to 80 dragged over with no click before, in one run")
        << persian << false << 70 << 80 << QStringLiteral("drag by the click") << none << false;
    const QString byDrag = QStringLiteral("drag by the click");
    QTest::newRow("150 rows, the stream ended, rows 62 to 63 dragged over with no click before, over the first run's end")
        << rows << true << 62 << 63 << byDrag << none << false;
    QTest::newRow("150 rows, the stream ended, rows 0 to 5 dragged over with no click before, in the first run")
        << rows << true << 0 << 5 << byDrag << none << false;
    QTest::newRow("150 rows, the stream ended, rows 140 to 145 dragged over with no click before, in the last run")
        << rows << true << 140 << 145 << byDrag << none << false;
    QTest::newRow("150 rows, the stream ended, rows 140 to 100 dragged over backwards with no click before")
        << rows << true << 140 << 100 << byDrag << none << false;
    QTest::newRow("150 rows, the stream ended, a drag from row 100 to the end of row 126, then a screen reader starting")
        << rows << true << 100 << 126 << QStringLiteral("drag to the cell's end, then a reader by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, a drag from row 100, the window narrowed while it is held, let go at row 110")
        << rows << true << 100 << 110 << QStringLiteral("drag, narrowed while held by the click") << none << false;
    // Rows from 151 are the second table's.
    const QString twoTables = rows + QStringLiteral("\n") + rows;
    QTest::newRow("two tables of 150 rows, the stream ended, rows 100 to 105 of the second dragged over, in one run")
        << twoTables << true << 251 << 256 << byDrag << none << false;
    QTest::newRow("two tables of 150 rows, the first clicked into while streaming, rows 100 to 105 of the second dragged over, in one run")
        << twoTables << false << 251 << 256 << byDrag << none << true;
    QTest::newRow("150 rows, the stream ended, a drag in rows 100 to 103, a click in row 107, then rows 100 to 110 dragged over")
        << rows << true << 100 << 110 << QStringLiteral("drag, then a click out of it by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, a drag from row 20 out above the browser, the view scrolled to row 100")
        << rows << true << 20 << 100 << QStringLiteral("drag out, scrolled by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, a drag in row 100 to row 140 and back, in one run")
        << rows << true << 100 << 140 << QStringLiteral("drag there and back by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, a drag in rows 100 to 103, a click in row 101, then Shift and a click in row 110")
        << rows << true << 100 << 110 << QStringLiteral("drag, then a click in it and Shift+click by the click") << none << false;
    QTest::newRow("140 right to left rows, the stream ended, a drag in rows 100 to 103, a click in row 101, then Shift and a click in row 110")
        << persian << true << 100 << 110 << QStringLiteral("drag, then a click in it and Shift+click by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, a drag in rows 100 to 103, then Shift and a click in row 140")
        << rows << true << 100 << 140 << QStringLiteral("drag, then Shift+click by the click") << none << false;
    QTest::newRow("150 rows, the stream ended, a drag in rows 100 to 103, then the dark theme")
        << rows << true << 100 << 140 << QStringLiteral("drag, then dark by the click") << none << false;
    QTest::newRow("140 right to left rows, clicked in row 90, a screen reader starting, then Shift and a click in row 95")
        << persian << false << 90 << 95 << QStringLiteral("reader shift by the click") << none << false;
    QTest::newRow("150 rows, a cell of row 100 triple clicked") << rows << false << 100 << 100 << QStringLiteral("triple") << none << false;
    // A double or triple click, and what follows it, on the finished table
    // with no touch before but the click's; rows 64 to 127 of the one table
    // are its second run.
    QTest::newRow("150 rows, a word of row 100 double clicked, in one run")
        << rows << false << 100 << 100 << QStringLiteral("double by the click") << none << false;
    QTest::newRow("140 right to left rows, a word of row 100 double clicked, in one run")
        << persian << false << 100 << 100 << QStringLiteral("double by the click") << none << false;
    QTest::newRow("150 rows, a cell of row 100 triple clicked, in one run")
        << rows << false << 100 << 100 << QStringLiteral("triple by the click") << none << false;
    QTest::newRow("140 right to left rows, a cell of row 100 triple clicked, in one run")
        << persian << false << 100 << 100 << QStringLiteral("triple by the click") << none << false;
    QTest::newRow("150 rows, the last cell of row 127 triple clicked, its block reaching past the run")
        << rows << false << 126 << 126 << QStringLiteral("triple from the cell's end by the click") << none << false;
    QTest::newRow("150 rows, a word of row 100 double clicked, dragged by words to row 103, in one run")
        << rows << false << 100 << 103 << QStringLiteral("double, then drag by the click") << none << false;
    QTest::newRow("150 rows, a word of row 100 double clicked, dragged by words to row 140")
        << rows << false << 100 << 140 << QStringLiteral("double, then drag by the click") << none << false;
    QTest::newRow("140 right to left rows, a word of row 100 double clicked, dragged by words back to row 30")
        << persian << false << 100 << 30 << QStringLiteral("double, then drag by the click") << none << false;
    QTest::newRow("150 rows, a cell of row 100 triple clicked, dragged by blocks to row 103, in one run")
        << rows << false << 100 << 103 << QStringLiteral("triple, then drag by the click") << none << false;
    QTest::newRow("150 rows, a cell of row 100 triple clicked, dragged by blocks to row 140")
        << rows << false << 100 << 140 << QStringLiteral("triple, then drag by the click") << none << false;
    QTest::newRow("150 rows, a word of row 100 double clicked, then Shift and a click in row 20")
        << rows << false << 100 << 20 << QStringLiteral("double, then Shift+click by the click") << none << false;
    // The word at the end of the first run's last cell: the rows joining
    // the first run go in right after it.
    QTest::newRow("150 rows, the last word of row 63 double clicked, dragged by words to row 140")
        << rows << false << 62 << 139 << QStringLiteral("double, then drag from the cell's end by the click") << none << false;
    QTest::newRow("150 rows, the last word of row 63 double clicked, then Shift and a click in row 100")
        << rows << false << 62 << 99 << QStringLiteral("double, then Shift+click from the cell's end by the click") << none << false;
    QTest::newRow("150 rows, a word of row 100 double clicked, then the context menu's Copy")
        << rows << false << 100 << 100 << QStringLiteral("double, then the menu's Copy by the click") << none << false;
    QTest::newRow("140 right to left rows, a word of row 100 double clicked, then the context menu's Copy")
        << persian << false << 100 << 100 << QStringLiteral("double, then the menu's Copy by the click") << none << false;
    QTest::newRow("150 rows, a word of row 100 double clicked, then the Menu key's menu and its Copy")
        << rows << false << 100 << 100 << QStringLiteral("double, then the Menu key's Copy by the click") << none << false;
    QTest::newRow("150 rows, a word of row 100 double clicked, then the context menu's Select All")
        << rows << false << 100 << 100 << QStringLiteral("double, then the menu's Select All by the click") << none << false;
    QTest::newRow("150 rows, a screen reader starting after the stream") << rows << false << -1 << -1 << keys << QStringLiteral("after") << false;
    QTest::newRow("150 rows, the stream stopped, a screen reader starting after it")
        << rows << true << -1 << -1 << keys << QStringLiteral("after") << false;
    QTest::newRow("140 right to left rows, a screen reader running throughout the stream") << persian << true << 60 << 70 << QStringLiteral("drag") << QStringLiteral("throughout") << false;
    QTest::newRow("150 rows, a screen reader starting while they stream in runs") << rows << false << 60 << 70 << shift << QStringLiteral("midway") << false;
    QTest::newRow("150 rows, a screen reader starting while runs wait to be pinned") << rows << false << 60 << 70 << shift << QStringLiteral("waiting") << false;
    QString linked = QStringLiteral("| n | link | more |\n|---|---|---|\n");
    for (int i = 0; i < 150; ++i)
        linked += QStringLiteral("| %1 | [f%1](src/f%1.cpp) and ![pic](p%1.png) | <b>%1</b> &amp; ~~gone~~ |\n").arg(i);
    QTest::newRow("150 rows of links, images and HTML-looking text") << linked << false << -1 << -1 << keys << none << false;
    QTest::newRow("150 rows, clicked into while streaming, rows 60 to 140 dragged over") << rows << false << 60 << 140 << QStringLiteral("drag") << none << true;
    QTest::newRow("150 rows, clicked into while streaming, then a screen reader starting, rows 60 to 140 dragged over")
        << rows << false << 60 << 140 << QStringLiteral("drag") << QStringLiteral("after a click") << true;
    QTest::newRow("150 rows, a drag from row 10 held while they stream, let go at row 140") << rows << false << 10 << 140 << QStringLiteral("held") << none << true;
    QTest::newRow("150 rows, a press held while they stream, let go at row 110, rows 60 to 140 dragged over") << rows << false << 60 << 140 << QStringLiteral("let") << none << true;
    QTest::newRow("150 rows, all selected by Ctrl+A while streaming") << rows << false << -1 << -1 << QStringLiteral("keys midway") << none << true;
    QTest::newRow("150 rows, rows 10 to 20 dragged over before the first run ended, copied from the Edit menu")
        << rows << false << 10 << 20 << QStringLiteral("menu early") << none << false;
    QTest::newRow("150 rows, all copied with no event while streaming") << rows << false << -1 << -1
                                                                        << QStringLiteral("copied midway") << none << true;
    QTest::newRow("150 rows, the view following their end, all copied with no event while the first run waits") << rows << false << -1 << -1
                                                                        << QStringLiteral("copied waiting") << none << true;
    QTest::newRow("150 rows, pressed while streaming, the release taken by a menu, the scroll bar held") << rows << false << -1 << -1
                                                                              << QStringLiteral("menu then scroll") << none << true;
    QTest::newRow("150 rows, clicked in row 10 while streaming, then Shift and a click into the run being written")
        << rows << false << 20 << 30 << QStringLiteral("shift midway") << none << true;
    const QString clickMidway = QStringLiteral("click midway");
    QTest::newRow("150 rows, clicked in row 10 while the third run streams, then Shift and a click in row 30 once they ended")
        << rows << false << 10 << 30 << clickMidway << none << true;
    QTest::newRow("150 rows, clicked in row 135 of the run being written, then Shift and a click in row 145 once they ended")
        << rows << false << 135 << 145 << clickMidway << none << true;
    QTest::newRow("150 rows, clicked in row 100 while the third run streams, then Shift and a click in row 140 once they ended")
        << rows << false << 100 << 140 << clickMidway << none << true;
    QTest::newRow("150 rows, clicked in row 70 a run later, then Shift and a click in row 20 once the stream ended")
        << rows << true << 70 << 20 << QStringLiteral("click midway late") << none << true;
    QTest::newRow("140 right to left rows, clicked in row 130 of the run being written, then Shift and a click in row 60 once they ended")
        << persian << false << 130 << 60 << clickMidway << none << true;
    QTest::newRow("150 rows, right clicked while streaming, the menu closed") << rows << false << -1 << -1
                                                                              << QStringLiteral("right midway") << none << true;
}

// A table streamed past a run of rows selects, draws selected and copies,
// as plain text and as HTML, as the same answer rendered whole, its one
// table, by whatever way a user selects it; a screen reader reads it so.
void TestAssistantBlocks::streamedTableCopiesAsTheWholeRendering()
{
    QFETCH(QString, text);
    QFETCH(bool, ended);
    QFETCH(int, fromRow);
    QFETCH(int, toRow);
    QFETCH(QString, how);
    QFETCH(QString, reader);
    QFETCH(bool, clickedMidway);
    const auto quiet = qScopeGuard([] { QAccessible::setActive(false); });
    auto view = streamingView(720, 900);
    QVERIFY(view);
    if (reader == QLatin1String("throughout"))
        QAccessible::setActive(true);
    if (how == QLatin1String("menu then scroll"))
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The Edit menu acts on the focused widget: the drag focuses the browser.
    const bool menu = how == QLatin1String("menu early");
    TopBar bar(UiServices{});
    const auto menuAction = [&bar](const QString &label) -> QAction * {
        for (QMenu *m : bar.findChildren<QMenu *>()) {
            for (QAction *action : m->actions()) {
                if (action->text() == label)
                    return action;
            }
        }
        return nullptr;
    };
    if (menu) {
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view.get(), 10000));
    }
    // Where the one table's cell (row, column) starts, `into` characters on,
    // in a document holding it as one table or in tables of runs of rows.
    const auto cellAt = [](QTextDocument *doc, int row, int column, int into) {
        for (QTextFrame *frame : doc->rootFrame()->childFrames()) {
            auto *table = qobject_cast<QTextTable *>(frame);
            if (!table)
                continue;
            if (row < table->rows())
                return table->cellAt(row, qMin(column, table->columns() - 1)).firstCursorPosition().position() + into;
            row -= table->rows();
        }
        return -1;
    };
    // Where the last cell of the one table's row `row` ends.
    const auto cellEnd = [](QTextDocument *doc, int row) {
        for (QTextFrame *frame : doc->rootFrame()->childFrames()) {
            auto *table = qobject_cast<QTextTable *>(frame);
            if (!table)
                continue;
            if (row < table->rows())
                return table->cellAt(row, table->columns() - 1).lastCursorPosition().position();
            row -= table->rows();
        }
        return -1;
    };
    const auto pointAt = [](QTextBrowser *browser, int position) {
        QTextCursor at(browser->document());
        at.setPosition(position);
        return browser->cursorRect(at).center();
    };
    // The text so far rendered whole in `so`, a second view: its browser.
    const auto renderedWhole = [&view](ChatTranscriptView *so) -> QTextBrowser * {
        so->resize(720, 900);
        so->appendBubble(QStringLiteral("agent"), {}, view->m_build.tailText);
        if (!QTest::qWaitFor([so] { return so->itemAt(0).content && so->itemAt(0).realized; }, 10000))
            return nullptr;
        return so->itemAt(0).content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    };
    qsizetype runs = 0;
    bool clicked = false;
    bool readWhileStreaming = false;
    bool readerOn = reader == QLatin1String("throughout");
    QPointer<QTextBrowser> held;
    QPointer<QScrollBar> scrollHeld;
    const bool waiting = how == QLatin1String("copied waiting");
    for (qsizetype at = 0; at < text.size(); at += 41) {
        if ((waiting && !clicked) || (reader == QLatin1String("waiting") && !readerOn)) {
            QCoreApplication::processEvents();
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        }
        view->appendAssistantDelta(text.mid(at, 41));
        view->flushStreamPaint();
        runs = qMax(runs, view->m_build.tableRuns.size());
        if (clicked && how.startsWith(QLatin1String("click midway")) && view->m_build.table) {
            QTextDocument *doc = view->m_build.table->document();
            auto *browser = qobject_cast<QTextBrowser *>(doc->parent());
            QVERIFY(browser);
            QCOMPARE(doc->rootFrame()->childFrames().size(), view->m_build.tableRuns.size());
            QCOMPARE(browser->textCursor().position(), cellAt(doc, fromRow + 1, 1, 3));
            QVERIFY(!browser->textCursor().hasSelection());
        }
        // A screen reader starting joins the open table at once.
        if (((reader == QLatin1String("midway") && runs > 1) || (reader == QLatin1String("waiting") && !view->m_build.tableWaiting.isEmpty())
             || (reader == QLatin1String("after a click") && clicked && runs > 1))
            && !readerOn) {
            QAccessible::setActive(true);
            readerOn = true;
            QVERIFY(view->m_build.table);
            QCOMPARE(view->m_build.table->document()->rootFrame()->childFrames().size(), 1);
            runs = 1;
        }
        if (menu && !clicked && view->m_build.table && view->m_build.tableRuns.size() == 1
            && view->m_build.table->rows() > toRow + 5) {
            auto *browser = qobject_cast<QTextBrowser *>(view->m_build.table->document()->parent());
            QVERIFY(browser);
            const QPoint from = pointAt(browser, cellAt(browser->document(), fromRow + 1, 1, 3));
            const QPoint to = pointAt(browser, cellAt(browser->document(), toRow + 1, 2, 4));
            QTest::mousePress(browser->viewport(), Qt::LeftButton, {}, from);
            QTest::mouseMove(browser->viewport(), (from + to) / 2);
            QTest::mouseMove(browser->viewport(), to);
            QTest::mouseRelease(browser->viewport(), Qt::LeftButton, {}, to);
            QVERIFY(browser->textCursor().hasSelection());
            clicked = true;
        }
        // A screen reader running reads the open table in runs as its text
        // so far renders: its one table.
        int tableRows = 0;
        for (const QTextTable *run : std::as_const(view->m_build.tableRuns))
            tableRows += run ? run->rows() : 0;
        if (readerOn && tableRows > 70 && view->m_build.tail && !readWhileStreaming) {
            const auto [read, rendered] = openEndReads(view.get());
            QVERIFY(!rendered.isEmpty());
            QCOMPARE(read, rendered);
            readWhileStreaming = true;
        }
        if (clickedMidway && !clicked && runs > 1 && view->m_build.table && (!waiting || !view->m_build.tableWaiting.isEmpty())) {
            // A press in row 10, let go at once or "held": the table goes on
            // after it.
            auto *browser = qobject_cast<QTextBrowser *>(view->m_build.table->document()->parent());
            QVERIFY(browser);
            if (how == QLatin1String("keys midway")) {
                QTest::keyClick(browser, Qt::Key_A, Qt::ControlModifier);
                QCOMPARE(view->m_build.table->document()->rootFrame()->childFrames().size(), 1);
                clicked = true;
                runs = 0;
                continue;
            }
            if (how == QLatin1String("copied midway") || waiting) {
            // Selected and copied with no event of the browser's own, as
            // the window's Edit menu does, while it streams in runs.
            browser->selectAll();
            const auto copied = copiedSelection(browser);
            QVERIFY(copied);
            auto so = newView();
            QVERIFY(so);
            QTextBrowser *rendered = renderedWhole(so.get());
            QVERIFY(rendered);
            rendered->selectAll();
            const auto whole = copiedSelection(rendered);
            QVERIFY(whole);
            QCOMPARE(copied->first, whole->first);
            QCOMPARE(copied->second, whole->second);
            clicked = true;
            runs = 0;
            continue;
        }
        if (how == QLatin1String("menu then scroll")) {
            // A left press on the table whose release a menu took (opened
            // from the keyboard meanwhile); then the view's scroll bar is
            // held down while the rest streams.
            const QPoint at = pointAt(browser, cellAt(browser->document(), 11, 1, 2));
            QTest::mousePress(browser->viewport(), Qt::LeftButton, {}, at);
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, browser->viewport()->mapToGlobal(at));
            QApplication::sendEvent(browser, &menu);
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu *>(QApplication::activePopupWidget()), 10000);
            QWidget *popup = QApplication::activePopupWidget();
            QTest::mouseRelease(popup, Qt::LeftButton, {}, popup->mapFromGlobal(browser->viewport()->mapToGlobal(at)));
            popup->close();
            QScrollBar *bar = view->verticalScrollBar();
            QVERIFY(bar && bar->isVisible());
            scrollHeld = bar;
            QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() - 2));
            clicked = true;
            runs = 0;
            continue;
        }
        if (how.startsWith(QLatin1String("click midway"))) {
            // A plain click in cell (fromRow, 1) once the table is in three
            // runs and past it (the row then maybe in the run being
            // written), or "late", a run later: it joins nothing and the
            // cursor stays in the cell.
            if (view->m_build.tableRuns.size() < 3 || tableRows <= fromRow + (how.endsWith(QLatin1String(" late")) ? 66 : 4))
                continue;
            QTextDocument *doc = browser->document();
            const QList<QPointer<QTextTable>> runsBefore = view->m_build.tableRuns;
            const int at = cellAt(doc, fromRow + 1, 1, 3);
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, pointAt(browser, at));
            QCOMPARE(QApplication::focusWidget(), browser);
            QCOMPARE(doc->rootFrame()->childFrames().size(), runsBefore.size());
            QCOMPARE(view->m_build.tableRuns, runsBefore);
            QCOMPARE(browser->textCursor().position(), at);
            QVERIFY(!browser->textCursor().hasSelection());
            clicked = true;
            continue;
        }
        if (how == QLatin1String("shift midway")) {
            // A click in row 10, then Shift and a click into the run the
            // stream writes in: it selects as the text so far rendered
            // whole, from the click's cell.
            QTextDocument *doc = browser->document();
            int before = 0;
            for (const QTextTable *run : std::as_const(view->m_build.tableRuns))
                before += run && run != view->m_build.table ? run->rows() : 0;
            if (view->m_build.table->rows() < 3)
                continue;
            const qsizetype frames = doc->rootFrame()->childFrames().size();
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, pointAt(browser, cellAt(doc, 11, 1, 2)));
            QCOMPARE(doc->rootFrame()->childFrames().size(), frames);
            const QPoint to = pointAt(browser, cellAt(doc, before + 1, 2, 4));
            QVERIFY(browser->cursorForPosition(to).currentTable() == view->m_build.table);
            QTest::keyPress(browser, Qt::Key_Shift);
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::ShiftModifier, to);
            QTest::keyRelease(browser, Qt::Key_Shift, Qt::ShiftModifier);
            QCOMPARE(doc->rootFrame()->childFrames().size(), 1);
            const auto cellOf = [doc](int position) {
                QTextCursor at(doc);
                at.setPosition(position);
                const QTextTable *table = at.currentTable();
                return table ? std::pair(table->cellAt(position).row(), table->cellAt(position).column()) : std::pair(-1, -1);
            };
            QCOMPARE(cellOf(browser->textCursor().anchor()), std::pair(11, 1));
            QCOMPARE(cellOf(browser->textCursor().position()), std::pair(before + 1, 2));
            const auto copied = copiedSelection(browser);
            QVERIFY(copied);
            auto so = newView();
            QVERIFY(so);
            QTextBrowser *rendered = renderedWhole(so.get());
            QVERIFY(rendered);
            QTest::mouseClick(rendered->viewport(), Qt::LeftButton, {}, pointAt(rendered, cellAt(rendered->document(), 11, 1, 2)));
            QTest::mouseClick(rendered->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                              pointAt(rendered, cellAt(rendered->document(), before + 1, 2, 4)));
            const auto whole = copiedSelection(rendered);
            QVERIFY(whole);
            QVERIFY(!whole->first.isEmpty());
            QCOMPARE(copied->first, whole->first);
            QCOMPARE(copied->second, whole->second);
            clicked = true;
            runs = 0;
            continue;
        }
        if (how == QLatin1String("right midway")) {
                // As a window system sends it: the menu opens on the press
                // and takes the release.
                const QPoint at = pointAt(browser, cellAt(browser->document(), 11, 1, 2));
                QTest::mousePress(browser->viewport(), Qt::RightButton, {}, at);
                QContextMenuEvent menu(QContextMenuEvent::Mouse, at, browser->viewport()->mapToGlobal(at));
                QApplication::sendEvent(browser->viewport(), &menu);
                QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu *>(QApplication::activePopupWidget()), 10000);
                QWidget *popup = QApplication::activePopupWidget();
                QTest::mouseRelease(popup, Qt::RightButton, {}, popup->mapFromGlobal(browser->viewport()->mapToGlobal(at)));
                popup->close();
                // The right press and the menu select nothing: the runs stay.
                QCOMPARE(view->m_build.table->document()->rootFrame()->childFrames().size(), view->m_build.tableRuns.size());
                QVERIFY(view->m_build.tableRuns.size() > 1);
                clicked = true;
                runs = 0;
                continue;
            }
            held = how == QLatin1String("held") || how == QLatin1String("let") ? browser : nullptr;
            const bool dragOn = how == QLatin1String("held");
            const QPoint at = pointAt(browser, cellAt(browser->document(), dragOn ? fromRow + 1 : 11, 1, dragOn ? 3 : 2));
            const QList<QPointer<QTextTable>> runsBefore = view->m_build.tableRuns;
            QTest::mousePress(browser->viewport(), Qt::LeftButton, {}, at);
            if (!held)
                QTest::mouseRelease(browser->viewport(), Qt::LeftButton, {}, at);
            // The press joined nothing: the runs are as before it.
            QCOMPARE(view->m_build.table->document()->rootFrame()->childFrames().size(), view->m_build.tableRuns.size());
            QCOMPARE(view->m_build.tableRuns, runsBefore);
            QCOMPARE(view->m_build.tableRuns.constLast(), view->m_build.table);
            clicked = true;
            runs = 0;
        } else if (held && how == QLatin1String("let")) {
            // The press is held where it was, let go while rows still come.
            if (tableRows > 110) {
                QTest::mouseRelease(held->viewport(), Qt::LeftButton, {},
                                    pointAt(held, cellAt(held->document(), 11, 1, 2)));
                held = nullptr;
            }
        } else if (held) {
            // The held drag goes down over the rows as they come.
            QTest::mouseMove(held->viewport(), pointAt(held, held->document()->characterCount() - 1));
        }
    }
    if (scrollHeld)
        QTest::mouseRelease(scrollHeld, Qt::LeftButton, {}, QPoint(scrollHeld->width() / 2, scrollHeld->height() - 2));
    // Copied while runs waited to be pinned.
    if (waiting)
        QVERIFY(clicked);
    // While a screen reader runs, nothing is cut.
    if (reader == QLatin1String("throughout") || reader == QLatin1String("midway") || reader == QLatin1String("waiting")
        || reader == QLatin1String("after a click")) {
        QCOMPARE(runs, 1);
        QVERIFY(readWhileStreaming);
    } else {
        // Nothing is cut once a press was held on the table while rows came.
        if (held || how == QLatin1String("let"))
            QCOMPARE(runs, 1);
        else
            QVERIFY2(runs > 2, qPrintable(QString::number(runs)));
    }
    if (ended)
        view->endAssistantStream();
    else
        view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    const auto bodies = [](QWidget *block) { return block->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody")); };
    // A new theme makes both blocks anew: these then stand for the new ones.
    auto streamed = bodies(view->itemAt(0).content);
    auto whole = bodies(view->itemAt(1).content);
    QCOMPARE(streamed.size(), whole.size());
    bool cut = false;
    for (QTextBrowser *browser : streamed)
        cut = cut || browser->document()->rootFrame()->childFrames().size() > 1;
    // Joined at the stream's end, while the reader runs.
    QVERIFY(cut || how == QLatin1String("held") || how == QLatin1String("let") || reader == QLatin1String("throughout")
            || reader == QLatin1String("midway") || reader == QLatin1String("waiting") || reader == QLatin1String("after a click"));
    if (reader == QLatin1String("after"))
        QAccessible::setActive(true);
    const auto reads = [](QTextBrowser *browser) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(browser);
        return a && a->textInterface() ? a->textInterface()->text(0, a->textInterface()->characterCount()) : QString();
    };
    for (qsizetype i = 0; i < streamed.size(); ++i) {
        const bool runsHere = streamed.at(i)->document()->rootFrame()->childFrames().size() > 1;
        QTRY_COMPARE_WITH_TIMEOUT(streamed.at(i)->size(), whole.at(i)->size(), 10000);
        // A screen reader reads it as the one table before anything else.
        if (!reader.isEmpty()) {
            QVERIFY(!reads(whole.at(i)).isEmpty());
            QCOMPARE(reads(streamed.at(i)), reads(whole.at(i)));
        }
        const auto range = [&](QTextBrowser *browser) {
            QTextDocument *doc = browser->document();
            QWidget *area = browser->viewport();
            if (menu) {
                // The streamed one is focused and selected since its drag.
                if (!streamed.contains(browser)) {
                    const QPoint from = pointAt(browser, cellAt(doc, fromRow + 1, 1, 3));
                    const QPoint to = pointAt(browser, cellAt(doc, toRow + 1, 2, 4));
                    QTest::mousePress(area, Qt::LeftButton, {}, from);
                    QTest::mouseMove(area, (from + to) / 2);
                    QTest::mouseMove(area, to);
                    QTest::mouseRelease(area, Qt::LeftButton, {}, to);
                }
                if (!QTest::qWaitFor([browser] { return QApplication::focusWidget() == browser; }, 10000))
                    return std::pair(QStringLiteral("(not focused)"), QString());
                QApplication::clipboard()->clear();
                menuAction(QStringLiteral("&Copy"))->trigger();
                const QMimeData *data = QApplication::clipboard()->mimeData();
                return data ? std::pair(data->text(), data->html()) : std::pair(QString(), QString());
            }
            // "… by the click": the click gives the focus, and the first
            // touch that selects makes the runs one table.
            const bool byClick = how.endsWith(QLatin1String(" by the click"));
            QString act = byClick ? how.chopped(13) : how;
            // Selected again once it ended.
            if (act == QLatin1String("shift midway"))
                act = QStringLiteral("shift");
            const bool clickedThen = act.startsWith(QLatin1String("click midway"));
            if (!byClick && !clickedThen)
                browser->setFocus();
            const bool inRuns = doc->rootFrame()->childFrames().size() > 1;
            // "… from the cell's end": the click lands at the end of the
            // row's last cell.
            const bool fromEnd = act.endsWith(QLatin1String(" from the cell's end"));
            if (fromEnd)
                act.chop(20);
            if (fromRow < 0) {
                QTest::keyClick(browser, Qt::Key_A, Qt::ControlModifier);
            } else {
                const QPoint from = pointAt(browser, fromEnd ? cellEnd(doc, fromRow + 1) : cellAt(doc, fromRow + 1, 1, 3));
                const QPoint to = pointAt(browser, cellAt(doc, toRow + 1, 2, 4));
                const bool dragged = act.startsWith(QLatin1String("drag"));
                // Whether the places at two points lie in one table run.
                const auto oneRunOf = [browser](QPoint a, QPoint b) {
                    return browser->cursorForPosition(a).currentTable() == browser->cursorForPosition(b).currentTable();
                };
                if (byClick && !dragged && act != QLatin1String("shift alone")) {
                    // A plain click into a finished table's later run puts
                    // the cursor there and leaves the runs as they are.
                    QTest::mouseClick(area, Qt::LeftButton, {}, from);
                    if (QApplication::focusWidget() != browser)
                        return std::pair(QStringLiteral("(not focused by the click)"), QString());
                    if (inRuns && doc->rootFrame()->childFrames().size() == 1)
                        return std::pair(QStringLiteral("(joined by a plain click)"), QString());
                }
                if (act == QLatin1String("reader shift")) {
                    // A screen reader starting joins the runs under the
                    // click's cursor.
                    QAccessible::setActive(true);
                    if (doc->rootFrame()->childFrames().size() != 1)
                        return std::pair(QStringLiteral("(not joined for the reader)"), QString());
                    act = QStringLiteral("shift");
                }
                if (act == QLatin1String("held") && browser == held) {
                    QTest::mouseMove(area, to);
                    QTest::mouseRelease(area, Qt::LeftButton, {}, to);
                } else if (act == QLatin1String("drag") || act == QLatin1String("held") || act == QLatin1String("let")) {
                    const bool oneRun = oneRunOf(from, to);
                    QTest::mousePress(area, Qt::LeftButton, {}, from);
                    QTest::mouseMove(area, (from + to) / 2);
                    QTest::mouseMove(area, to);
                    QTest::mouseRelease(area, Qt::LeftButton, {}, to);
                    // A drag within one run of a finished table selects its
                    // cells there, the runs left as they are.
                    if (byClick && inRuns && oneRun && doc->rootFrame()->childFrames().size() == 1)
                        return std::pair(QStringLiteral("(joined by a drag within one run)"), QString());
                } else if (act == QLatin1String("drag out, scrolled")) {
                    // Held above the browser, out of it, while the view
                    // scrolls the other row under the mouse: Qt's scrolling
                    // drag, which no move event tells of, goes there.
                    const QPoint out(from.x(), -20);
                    QScrollBar *bar = view->verticalScrollBar();
                    const int by = to.y() - out.y();
                    if (!QTest::qWaitFor([&] { return bar->maximum() > 2 * by; }, 10000))
                        return std::pair(QStringLiteral("(the view does not scroll)"), QString());
                    // Short of the end, where the view would follow more.
                    if (bar->value() + by > bar->maximum() - 100)
                        bar->setValue(bar->maximum() - by - 100);
                    const QPoint cursorWas = QCursor::pos();
                    const auto putBack = qScopeGuard([cursorWas] { QCursor::setPos(cursorWas); });
                    QTest::mousePress(area, Qt::LeftButton, {}, from);
                    QCursor::setPos(area->mapToGlobal(out));
                    QTest::mouseMove(area, out);
                    const int before = browser->textCursor().position();
                    bar->setValue(bar->value() + by);
                    if (!QTest::qWaitFor([&] { return browser->textCursor().position() != before; }, 10000))
                        return std::pair(QStringLiteral("(the scrolling drag selected nothing more)"), QString());
                    QTest::mouseRelease(area, Qt::LeftButton, {}, area->mapFromGlobal(QCursor::pos()));
                } else if (act == QLatin1String("drag to the cell's end, then a reader")) {
                    // To the end of the last cell of the other row, where
                    // the run holding it ends.
                    int row = toRow + 1;
                    QPoint end;
                    for (QTextFrame *frame : doc->rootFrame()->childFrames()) {
                        auto *table = qobject_cast<QTextTable *>(frame);
                        if (!table)
                            continue;
                        if (row < table->rows()) {
                            end = pointAt(browser, table->cellAt(row, table->columns() - 1).lastPosition());
                            break;
                        }
                        row -= table->rows();
                    }
                    QTest::mousePress(area, Qt::LeftButton, {}, from);
                    QTest::mouseMove(area, (from + end) / 2);
                    QTest::mouseMove(area, end);
                    QTest::mouseRelease(area, Qt::LeftButton, {}, end);
                    QAccessible::setActive(true);
                } else if (dragged) {
                    // A drag within one run, then what follows it.
                    const QPoint near = pointAt(browser, cellAt(doc, fromRow + 4, 2, 4));
                    QTest::mousePress(area, Qt::LeftButton, {}, from);
                    QTest::mouseMove(area, near);
                    if (act == QLatin1String("drag there and back")) {
                        QTest::mouseMove(area, to);
                        QTest::mouseMove(area, near);
                    }
                    QPoint end = near;
                    if (act == QLatin1String("drag, narrowed while held")) {
                        view->resize(430, 900);
                        if (!QTest::qWaitFor([&] { return browser->width() < 430; }, 10000))
                            return std::pair(QStringLiteral("(not narrowed)"), QString());
                        QCoreApplication::processEvents();
                        end = pointAt(browser, cellAt(doc, toRow + 1, 2, 4));
                        QTest::mouseMove(area, end);
                    }
                    QTest::mouseRelease(area, Qt::LeftButton, {}, end);
                    if (act == QLatin1String("drag, then Shift+click")) {
                        QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, to);
                    } else if (act == QLatin1String("drag, then dark")) {
                        const bool ofStream = streamed.contains(browser);
                        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
                        QCoreApplication::processEvents();
                        streamed = bodies(view->itemAt(0).content);
                        whole = bodies(view->itemAt(1).content);
                        if (streamed.size() != whole.size() || i >= streamed.size())
                            return std::pair(QStringLiteral("(blocks made anew apart)"), QString());
                        browser = (ofStream ? streamed : whole).at(i);
                        doc = browser->document();
                        area = browser->viewport();
                    } else if (act == QLatin1String("drag, then a click in it and Shift+click")) {
                        // A click into the selection, which might have dragged
                        // it, puts the cursor; Shift+click selects from there.
                        QTest::mouseClick(area, Qt::LeftButton, {}, pointAt(browser, cellAt(doc, fromRow + 2, 1, 3)));
                        if (inRuns && doc->rootFrame()->childFrames().size() == 1)
                            return std::pair(QStringLiteral("(joined by a click into a selection within one run)"), QString());
                        QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, to);
                        if (inRuns && doc->rootFrame()->childFrames().size() == 1)
                            return std::pair(QStringLiteral("(joined by a Shift+click within one run)"), QString());
                    } else if (act == QLatin1String("drag, then a click out of it")) {
                        // A plain click out of the selection only puts the
                        // cursor, as a first click does; then the drag again.
                        QTest::mouseClick(area, Qt::LeftButton, {}, pointAt(browser, cellAt(doc, fromRow + 8, 0, 1)));
                        if (browser->textCursor().hasSelection())
                            return std::pair(QStringLiteral("(still selected after a click out of it)"), QString());
                        if (inRuns && doc->rootFrame()->childFrames().size() == 1)
                            return std::pair(QStringLiteral("(joined by a plain click out of a selection)"), QString());
                        QTest::mousePress(area, Qt::LeftButton, {}, from);
                        QTest::mouseMove(area, (from + to) / 2);
                        QTest::mouseMove(area, to);
                        QTest::mouseRelease(area, Qt::LeftButton, {}, to);
                    }
                } else if (clickedThen) {
                    // The streamed one keeps the cursor of the click made
                    // while it streamed; the other is clicked there now.
                    if (!streamed.contains(browser))
                        QTest::mouseClick(area, Qt::LeftButton, {}, from);
                    else if (browser->textCursor().position() != cellAt(doc, fromRow + 1, 1, 3))
                        return std::pair(QStringLiteral("(the cursor left the cell clicked while streaming)"), QString());
                    const bool oneRun = oneRunOf(from, to) && doc->rootFrame()->childFrames().size() > 1;
                    QTest::keyPress(browser, Qt::Key_Shift);
                    QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, to);
                    QTest::keyRelease(browser, Qt::Key_Shift, Qt::ShiftModifier);
                    if (oneRun && doc->rootFrame()->childFrames().size() == 1)
                        return std::pair(QStringLiteral("(joined by a Shift+click within one run)"), QString());
                } else if (act == QLatin1String("shift") || act == QLatin1String("shift, then keys") || act == QLatin1String("shift alone")) {
                    if (!byClick)
                        QTest::mouseClick(area, Qt::LeftButton, {}, from);
                    // With no click before, from the cursor where it was.
                    QTextCursor anchor(doc);
                    anchor.setPosition(browser->textCursor().anchor());
                    const bool oneRun = (act == QLatin1String("shift alone") ? anchor.currentTable() == browser->cursorForPosition(to).currentTable()
                                                                              : oneRunOf(from, to))
                                        && doc->rootFrame()->childFrames().size() > 1;
                    // The Shift key goes down first, as a user's does.
                    QTest::keyPress(browser, Qt::Key_Shift);
                    QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, to);
                    QTest::keyRelease(browser, Qt::Key_Shift, Qt::ShiftModifier);
                    // Within the run of the click, it selects as in the one
                    // table, the runs left as they are.
                    if (byClick && oneRun && doc->rootFrame()->childFrames().size() == 1)
                        return std::pair(QStringLiteral("(joined by a Shift+click within one run)"), QString());
                    // Then keys with Shift, which join the runs under it.
                    if (act == QLatin1String("shift, then keys")) {
                        QTest::keyClick(browser, Qt::Key_Down, Qt::ShiftModifier);
                        QTest::keyClick(browser, Qt::Key_End, Qt::ShiftModifier);
                        if (doc->rootFrame()->childFrames().size() != 1)
                            return std::pair(QStringLiteral("(not joined by a key)"), QString());
                    }
                } else {
                    // The second press, then Qt's double click.
                    if (byClick)
                        QTest::mousePress(area, Qt::LeftButton, {}, from);
                    QTest::mouseDClick(area, Qt::LeftButton, {}, from);
                    const bool triple = act.startsWith(QLatin1String("triple"));
                    // Within one run of a finished table, a double click
                    // selects its word, and the third click its cell's
                    // block, as in the one table: the runs stay.
                    const bool staysInRun = byClick && inRuns && !fromEnd;
                    if (staysInRun && doc->rootFrame()->childFrames().size() == 1)
                        return std::pair(QStringLiteral("(joined by a double click within one run)"), QString());
                    if (triple) {
                        QTest::mouseRelease(area, Qt::LeftButton, {}, from);
                        QTest::mousePress(area, Qt::LeftButton, {}, from);
                        if (staysInRun && doc->rootFrame()->childFrames().size() == 1)
                            return std::pair(QStringLiteral("(joined by a triple click within one run)"), QString());
                    }
                    if (act.endsWith(QLatin1String(", then drag"))) {
                        // Held on, by words (or blocks) over to the other row.
                        const bool oneRun = oneRunOf(from, to);
                        QTest::mouseMove(area, (from + to) / 2);
                        QTest::mouseMove(area, to);
                        QTest::mouseRelease(area, Qt::LeftButton, {}, to);
                        if (staysInRun && oneRun && doc->rootFrame()->childFrames().size() == 1)
                            return std::pair(QStringLiteral("(joined by a drag by words within one run)"), QString());
                    } else {
                        QTest::mouseRelease(area, Qt::LeftButton, {}, from);
                    }
                    if (act.endsWith(QLatin1String(", then Shift+click"))) {
                        QTest::keyPress(browser, Qt::Key_Shift);
                        QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, to);
                        QTest::keyRelease(browser, Qt::Key_Shift, Qt::ShiftModifier);
                    } else if (act.endsWith(QLatin1String(", then the menu's Copy")) || act.endsWith(QLatin1String(", then the menu's Select All"))
                               || act.endsWith(QLatin1String(", then the Menu key's Copy"))) {
                        if (act.endsWith(QLatin1String("Menu key's Copy"))) {
                            // By the keyboard, as Qt gives it: the key,
                            // which the browser ignores, then the menu at
                            // the cursor.
                            QTest::keyPress(browser, Qt::Key_Menu);
                            const QPoint at = browser->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
                            QContextMenuEvent event(QContextMenuEvent::Keyboard, at, browser->mapToGlobal(at));
                            QApplication::sendEvent(browser, &event);
                            QTest::keyRelease(browser, Qt::Key_Menu);
                        } else {
                            // A right press there, the menu opening on it
                            // as a window system opens it, then its Copy.
                            QTest::mousePress(area, Qt::RightButton, {}, from);
                            QContextMenuEvent event(QContextMenuEvent::Mouse, from, area->mapToGlobal(from));
                            QApplication::sendEvent(area, &event);
                        }
                        if (!QTest::qWaitFor([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }, 10000))
                            return std::pair(QStringLiteral("(no menu)"), QString());
                        auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                        if (!act.endsWith(QLatin1String("Menu key's Copy")))
                            QTest::mouseRelease(popup, Qt::RightButton, {}, popup->mapFromGlobal(area->mapToGlobal(from)));
                        if (staysInRun && doc->rootFrame()->childFrames().size() == 1)
                            return std::pair(QStringLiteral("(joined by the context menu)"), QString());
                        const bool all = act.endsWith(QLatin1String("Select All"));
                        QAction *copy = nullptr;
                        for (QAction *action : popup->actions())
                            copy = action->objectName() == QLatin1String(all ? "select-all" : "edit-copy") ? action : copy;
                        if (!copy || !copy->isEnabled())
                            return std::pair(QStringLiteral("(no such action in the menu)"), QString());
                        QApplication::clipboard()->clear();
                        // As the menu runs a chosen action: closed first.
                        popup->close();
                        copy->trigger();
                        // All of it selected, as the one table.
                        if (all && inRuns && doc->rootFrame()->childFrames().size() != 1)
                            return std::pair(QStringLiteral("(not joined by the menu's Select All)"), QString());
                        if (all)
                            act = QStringLiteral("all");
                        if (!all && staysInRun && doc->rootFrame()->childFrames().size() == 1)
                            return std::pair(QStringLiteral("(joined by the menu's Copy)"), QString());
                        if (!all) {
                            const QMimeData *data = QApplication::clipboard()->mimeData();
                            return data ? std::pair(data->text(), data->html()) : std::pair(QString(), QString());
                        }
                    }
                }
            }
            // Ctrl+C of a selection within one run copies it as the one
            // table, the runs left as they are.
            const bool copiedInRun = doc->rootFrame()->childFrames().size() > 1 && (act.startsWith(QLatin1String("double"))
                                     || act.startsWith(QLatin1String("triple")));
            QApplication::clipboard()->clear();
            // Copied with no event of the browser's, as the window system's
            // selection takes a drag's: what stays in runs copies as one.
            if ((byClick && (act.startsWith(QLatin1String("drag")) || (act == QLatin1String("shift") && doc->rootFrame()->childFrames().size() > 1)))
                || (clickedThen && doc->rootFrame()->childFrames().size() > 1))
                browser->copy();
            else
                QTest::keyClick(area, Qt::Key_C, Qt::ControlModifier);
            if (copiedInRun && doc->rootFrame()->childFrames().size() == 1)
                return std::pair(QStringLiteral("(joined by Ctrl+C within one run)"), QString());
            const QMimeData *data = QApplication::clipboard()->mimeData();
            return data ? std::pair(data->text(), data->html()) : std::pair(QString(), QString());
        };
        // Selected while it streamed: it draws as the whole selected so,
        // before a touch.
        if (how == QLatin1String("keys midway")) {
            // The selection grew with the rows that came.
            const QTextCursor kept = streamed.at(i)->textCursor();
            QCOMPARE(kept.selectionEnd() - kept.selectionStart(), streamed.at(i)->document()->characterCount() - 1);
            QTest::keyClick(whole.at(i), Qt::Key_A, Qt::ControlModifier);
            view->setFocus();
            QVERIFY(looksAlike(streamed.at(i), whole.at(i), QStringLiteral("table-selected-midway-streamed-differs-"),
                               QStringLiteral("table-selected-midway-whole-reference-")));
        }
        const auto [streamedText, streamedHtml] = range(streamed.at(i));
        const auto [wholeText, wholeHtml] = range(whole.at(i));
        QVERIFY(!wholeText.isEmpty());
        QCOMPARE(streamedText, wholeText);
        QCOMPARE(streamedHtml, wholeHtml);
        // Selected, it draws as the whole does.
        QTRY_COMPARE_WITH_TIMEOUT(streamed.at(i)->size(), whole.at(i)->size(), 10000);
        QVERIFY(looksAlike(streamed.at(i), whole.at(i), QStringLiteral("table-selected-streamed-differs-"),
                           QStringLiteral("table-selected-whole-reference-")));
        if (runsHere) {
            const QByteArray tag = QTest::currentDataTag();
            if (tag == "150 rows of code and marks" || tag == "140 right to left rows, cells of rows 60 to 70"
                || tag == "150 rows, rows 60 to 70 dragged over"
                || tag == "150 rows, clicked at the end of row 63, then Shift and a click in row 100"
                || tag == "150 rows, clicked in row 10 while the third run streams, then Shift and a click in row 30 once they ended"
                || tag == "150 rows, the stream ended, a drag in rows 100 to 103, a click in row 107, then rows 100 to 110 dragged over"
                || tag == "140 right to left rows, a word of row 100 double clicked, in one run"
                || tag == "150 rows, a cell of row 100 triple clicked, in one run")
                QVERIFY(TestShots::saveAsShown(streamed.at(i), QStringLiteral("transcript"),
                                               QStringLiteral("table-runs-selected-by-%1%2")
                                                   .arg(QString(how).remove(QLatin1Char('\'')).replace(QLatin1Char(' '), QLatin1Char('-')),
                                                        tag.startsWith("140") ? QStringLiteral("-rtl") : QString())));
        }
        // And a screen reader reads it as the one table (one starting now
        // joins what no touch did).
        QAccessible::setActive(true);
        QCOMPARE(reads(streamed.at(i)), reads(whole.at(i)));
    }
}

void TestAssistantBlocks::clickedStreamingTableActsAsTheWhole_data()
{
    QTest::addColumn<QString>("text");
    // When the plain click comes: "third run" once the table is in three
    // runs and past the row, "first cut" at the paint that first cut it,
    // "last row" into the row the stream still writes.
    QTest::addColumn<QString>("when");
    // The one table's row clicked in (cell 1, three characters in), and the
    // other row of a Shift+click or a drag.
    QTest::addColumn<int>("fromRow");
    QTest::addColumn<int>("toRow");
    // What the user does right after the click, while it still streams.
    QTest::addColumn<QString>("act");
    // Characters a delta.
    QTest::addColumn<int>("chunk");
    QString rows = QStringLiteral("| n | file | note |\n|---|:---:|---:|\n");
    for (int i = 0; i < 150; ++i)
        rows += QStringLiteral("| %1 | `src/f%1.cpp` | **bold** and *it* |\n").arg(i);
    QString persian = QStringLiteral("| نام | مقدار |\n|---|---|\n");
    for (int i = 0; i < 140; ++i)
        persian += QStringLiteral("| سطر %1 | مقدار %1 در main.cpp |\n").arg(i);
    const QString third = QStringLiteral("third run");
    QTest::newRow("row 10, then Right") << rows << third << 10 << 30 << QStringLiteral("Right") << 41;
    QTest::newRow("row 10, then Shift+Right three times") << rows << third << 10 << 30 << QStringLiteral("Shift+Right") << 41;
    QTest::newRow("row 100, then Shift+Down") << rows << third << 100 << 30 << QStringLiteral("Shift+Down") << 41;
    QTest::newRow("row 100, then a letter and Shift+End") << rows << third << 100 << 30 << QStringLiteral("x, Shift+End") << 41;
    QTest::newRow("row 10, then Shift+click in row 120") << rows << third << 10 << 120 << QStringLiteral("Shift+click") << 41;
    QTest::newRow("row 70, then Shift+click in row 20") << rows << third << 70 << 20 << QStringLiteral("Shift+click") << 41;
    QTest::newRow("row 10, then a drag to row 100") << rows << third << 10 << 100 << QStringLiteral("drag") << 41;
    QTest::newRow("row 100, then a double click there") << rows << third << 100 << 100 << QStringLiteral("double") << 41;
    QTest::newRow("row 100, then a triple click there") << rows << third << 100 << 100 << QStringLiteral("triple") << 41;
    QTest::newRow("right to left, row 100, then a double click there") << persian << third << 100 << 100 << QStringLiteral("double") << 41;
    QTest::newRow("row 100, then a double click there, then Shift+click in row 20")
        << rows << third << 100 << 20 << QStringLiteral("double, Shift+click") << 41;
    QTest::newRow("row 10, then Ctrl+A") << rows << third << 10 << 10 << QStringLiteral("Ctrl+A") << 41;
    QTest::newRow("row 10, then the context menu, then Shift+Right") << rows << third << 10 << 10 << QStringLiteral("menu") << 41;
    QTest::newRow("row 10, then a screen reader, then Shift+Right") << rows << third << 10 << 10 << QStringLiteral("reader") << 41;
    QTest::newRow("row 10, then a narrower window, then Shift+Right") << rows << third << 10 << 10 << QStringLiteral("narrow") << 41;
    QTest::newRow("row 10, a click in row 100, then Shift+Right") << rows << third << 10 << 100 << QStringLiteral("click again") << 41;
    QTest::newRow("row 60 at the first cut, then Shift+Right") << rows << QStringLiteral("first cut") << 60 << 10 << QStringLiteral("Shift+Right") << 41;
    QTest::newRow("the row still coming, then Shift+Right") << rows << QStringLiteral("last row") << -1 << 10 << QStringLiteral("Shift+Right") << 41;
    QTest::newRow("the row still coming, then Right") << rows << QStringLiteral("last row") << -1 << 10 << QStringLiteral("Right") << 41;
    QTest::newRow("the row still coming, then Shift+click in row 20") << rows << QStringLiteral("last row") << -1 << 20 << QStringLiteral("Shift+click") << 41;
    QTest::newRow("right to left, row 100, then Shift+Left") << persian << third << 100 << 10 << QStringLiteral("Shift+Left") << 41;
    QTest::newRow("right to left, row 20, then Shift+click in row 120") << persian << third << 20 << 120 << QStringLiteral("Shift+click") << 41;
    QTest::newRow("row 10, then Shift+Right, 700 at a time") << rows << third << 10 << 10 << QStringLiteral("Shift+Right") << 700;
}

// A plain click into a long table while it streams, then whatever the user
// does next, selects and copies as the same clicks and keys on the text so
// far rendered whole, and as on the finished answer rendered whole; the
// cursor keeps its cell through the paints after it.
void TestAssistantBlocks::clickedStreamingTableActsAsTheWhole()
{
    QFETCH(QString, text);
    QFETCH(QString, when);
    QFETCH(int, fromRow);
    QFETCH(int, toRow);
    QFETCH(QString, act);
    QFETCH(int, chunk);
    const auto quiet = qScopeGuard([] { QAccessible::setActive(false); });
    auto view = streamingView(720, 900);
    QVERIFY(view);
    auto *timer = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(timer);
    // The rows of the one table before each of `doc`'s tables.
    const auto tables = [](QTextDocument *doc) {
        QList<QTextTable *> out;
        for (QTextFrame *frame : doc->rootFrame()->childFrames()) {
            if (auto *table = qobject_cast<QTextTable *>(frame))
                out << table;
        }
        return out;
    };
    const auto cellAt = [&](QTextDocument *doc, int row, int column, int into) {
        for (QTextTable *table : tables(doc)) {
            if (row < table->rows())
                return table->cellAt(row, qMin(column, table->columns() - 1)).firstPosition() + into;
            row -= table->rows();
        }
        return -1;
    };
    // A place as (row of the one table, column, characters in), or its
    // characters from the end of the document out of the tables.
    const auto spotOf = [&](QTextDocument *doc, int position) {
        int before = 0;
        for (QTextTable *table : tables(doc)) {
            const QTextTableCell cell = table->cellAt(position);
            if (cell.isValid())
                return QStringLiteral("%1,%2,%3").arg(before + cell.row()).arg(cell.column()).arg(position - cell.firstPosition());
            before += table->rows();
        }
        const QList<QTextTable *> all = tables(doc);
        if (all.isEmpty() || position < all.constFirst()->firstPosition())
            return QStringLiteral("at%1").arg(position);
        return QStringLiteral("end-%1").arg(doc->characterCount() - position);
    };
    const auto spots = [&](QTextBrowser *browser) {
        const QTextCursor c = browser->textCursor();
        return spotOf(browser->document(), c.anchor()) + QLatin1Char(' ') + spotOf(browser->document(), c.position());
    };
    const auto pointAt = [](QTextBrowser *browser, int position) {
        QTextCursor at(browser->document());
        at.setPosition(position);
        return browser->cursorRect(at).center();
    };
    int clickedRow = fromRow;
    // What the user does after the click, on either browser.
    const auto doAct = [&](QTextBrowser *browser, ChatTranscriptView *in) {
        QWidget *area = browser->viewport();
        QTextDocument *doc = browser->document();
        const QPoint from = pointAt(browser, cellAt(doc, clickedRow + 1, 1, 3));
        const int other = cellAt(doc, toRow + 1, 2, 4);
        if (other < 0)
            return false;
        const QPoint to = pointAt(browser, other);
        if (act == QLatin1String("Right")) {
            QTest::keyClick(browser, Qt::Key_Right);
        } else if (act == QLatin1String("Shift+Right") || act == QLatin1String("Shift+Left")) {
            for (int i = 0; i < 3; ++i)
                QTest::keyClick(browser, act == QLatin1String("Shift+Right") ? Qt::Key_Right : Qt::Key_Left, Qt::ShiftModifier);
        } else if (act == QLatin1String("Shift+Down")) {
            QTest::keyClick(browser, Qt::Key_Down, Qt::ShiftModifier);
        } else if (act == QLatin1String("x, Shift+End")) {
            QTest::keyClick(browser, Qt::Key_X);
            QTest::keyClick(browser, Qt::Key_End, Qt::ShiftModifier);
        } else if (act == QLatin1String("Shift+click")) {
            QTest::keyPress(browser, Qt::Key_Shift);
            QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, to);
            QTest::keyRelease(browser, Qt::Key_Shift, Qt::ShiftModifier);
        } else if (act == QLatin1String("drag")) {
            QTest::mousePress(area, Qt::LeftButton, {}, from);
            QTest::mouseMove(area, (from + to) / 2);
            QTest::mouseMove(area, to);
            QTest::mouseRelease(area, Qt::LeftButton, {}, to);
        } else if (act == QLatin1String("double") || act == QLatin1String("triple")) {
            QTest::mouseDClick(area, Qt::LeftButton, {}, from);
            if (act == QLatin1String("triple"))
                QTest::mouseClick(area, Qt::LeftButton, {}, from);
        } else if (act == QLatin1String("double, Shift+click")) {
            QTest::mouseDClick(area, Qt::LeftButton, {}, from);
            QTest::mouseRelease(area, Qt::LeftButton, {}, from);
            QTest::keyPress(browser, Qt::Key_Shift);
            QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, to);
            QTest::keyRelease(browser, Qt::Key_Shift, Qt::ShiftModifier);
        } else if (act == QLatin1String("Ctrl+A")) {
            QTest::keyClick(browser, Qt::Key_A, Qt::ControlModifier);
        } else if (act == QLatin1String("click again")) {
            QTest::mouseClick(area, Qt::LeftButton, {}, to);
            QTest::keyClick(browser, Qt::Key_Right, Qt::ShiftModifier);
        } else {
            if (act == QLatin1String("menu")) {
                const qsizetype frames = doc->rootFrame()->childFrames().size();
                QContextMenuEvent menu(QContextMenuEvent::Mouse, from, area->mapToGlobal(from));
                QApplication::sendEvent(area, &menu);
                if (!QTest::qWaitFor([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }, 10000))
                    return false;
                QApplication::activePopupWidget()->close();
                // The menu, opened and closed, joins none of the runs.
                if (doc->rootFrame()->childFrames().size() != frames)
                    return false;
            } else if (act == QLatin1String("reader")) {
                QAccessible::setActive(true);
            } else if (act == QLatin1String("dark")) {
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            } else if (act == QLatin1String("rtl")) {
                QApplication::setLayoutDirection(Qt::RightToLeft);
            } else if (act == QLatin1String("narrow")) {
                in->resize(430, 900);
                if (!QTest::qWaitFor([browser] { return browser->width() < 430; }, 10000))
                    return false;
            } else if (act == QLatin1String("stop") && in == view.get()) {
                view->endAssistantStream();
            }
            const QPointer<QTextBrowser> still(browser);
            QCoreApplication::processEvents();
            if (!still)
                return false;
            QTest::keyClick(browser, Qt::Key_Right, Qt::ShiftModifier);
        }
        return true;
    };
    // The same click and act on `text` rendered whole in a view of its own.
    const auto onTheWhole = [&](const QString &shown, const QString &wantSpots, const std::optional<std::pair<QString, QString>> &copied) {
        auto so = newView();
        QVERIFY(so);
        so->resize(act == QLatin1String("narrow") ? 430 : 720, 900);
        so->appendBubble(QStringLiteral("agent"), {}, shown);
        QTRY_VERIFY_WITH_TIMEOUT(so->itemAt(0).content && so->itemAt(0).realized, 10000);
        QTextBrowser *whole = so->itemAt(0).content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
        QVERIFY(whole);
        QTest::mouseClick(whole->viewport(), Qt::LeftButton, {}, pointAt(whole, cellAt(whole->document(), clickedRow + 1, 1, 3)));
        QVERIFY(doAct(whole, so.get()));
        QCOMPARE(wantSpots, spots(whole));
        const auto theirs = copiedSelection(whole);
        QCOMPARE(copied.has_value(), theirs.has_value());
        if (copied) {
            QCOMPARE(copied->first, theirs->first);
            QCOMPARE(copied->second, theirs->second);
        }
    };
    QPointer<QTextBrowser> browser;
    QString kept;
    bool stopped = false;
    int cuts = 0;
    for (qsizetype at = 0; at < text.size() && !stopped; at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        // Painted by the stream's own timer.
        QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 10000);
        const auto &b = view->m_build;
        if (kept.size()) {
            // The browser stays, made anew by no paint.
            QVERIFY2(browser, "the clicked browser went");
            // Every later paint leaves the cursor and selection where they were.
            QCOMPARE(spots(browser), kept);
            continue;
        }
        if (!b.table)
            continue;
        int rows = 0;
        for (const QTextTable *run : std::as_const(b.tableRuns))
            rows += run ? run->rows() : 0;
        cuts = qMax(cuts, int(b.tableRuns.size()));
        const bool now = when == QLatin1String("first cut") ? b.tableRuns.size() == 2
                         : when == QLatin1String("last row") ? b.tableRuns.size() >= 3 && b.tableLastRow
                                                              : b.tableRuns.size() >= 3 && rows > fromRow + 4;
        if (!now)
            continue;
        auto *tail = qobject_cast<QTextBrowser *>(b.table->document()->parent());
        QVERIFY(tail);
        if (when == QLatin1String("last row"))
            clickedRow = rows - 2;
        QTextDocument *doc = tail->document();
        const QList<QPointer<QTextTable>> runsBefore = b.tableRuns;
        const int place = cellAt(doc, clickedRow + 1, 1, 3);
        QTest::mouseClick(tail->viewport(), Qt::LeftButton, {}, pointAt(tail, place));
        QCOMPARE(QApplication::focusWidget(), tail);
        QCOMPARE(b.tableRuns, runsBefore);
        QCOMPARE(tail->textCursor().position(), place);
        // Right away, while it streams.
        browser = tail;
        QVERIFY2(doAct(tail, view.get()) && browser, "the clicked browser went");
        // A double or triple click in a run the stream no longer writes
        // joins none.
        if (act == QLatin1String("double") || act == QLatin1String("triple")) {
            QCOMPARE(b.tableRuns, runsBefore);
            QCOMPARE(doc->rootFrame()->childFrames().size(), runsBefore.size());
        }
        stopped = act == QLatin1String("stop");
        kept = spots(tail);
        const auto copied = copiedSelection(tail);
        onTheWhole(stopped ? view->m_build.tailText : tailShows(view.get()), kept, copied);
        if (QTest::currentTestFailed())
            return;
        // Copying made nothing move.
        QVERIFY2(browser, "the clicked browser went");
        QCOMPARE(spots(browser), kept);
    }
    QVERIFY(browser);
    QVERIFY2(cuts >= 2, qPrintable(QString::number(cuts)));
    if (!stopped)
        view->finalizeAssistantStream(text);
    QCOMPARE(spots(browser), kept);
    // The finished answer beside it, clicked and acted on the same way.
    view->appendBubble(QStringLiteral("agent"), {}, stopped ? QString() : text);
    if (!stopped) {
        QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
        QTextBrowser *whole = view->itemAt(1).content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
        QVERIFY(whole);
        // Both with the cursor and selection as the user left them: the
        // streamed one drawn as the whole one is.
        whole->setFocus();
        QTest::mouseClick(whole->viewport(), Qt::LeftButton, {}, pointAt(whole, cellAt(whole->document(), clickedRow + 1, 1, 3)));
        QVERIFY(doAct(whole, view.get()));
        if (act != QLatin1String("Right") && act != QLatin1String("click again"))
            QCOMPARE(spotOf(whole->document(), whole->textCursor().anchor()), kept.section(QLatin1Char(' '), 0, 0));
        const QTextCursor select = whole->textCursor();
        browser->setFocus();
        QTRY_COMPARE_WITH_TIMEOUT(browser->size(), whole->size(), 10000);
        QCOMPARE(spots(browser), kept);
        const auto mine = copiedSelection(browser);
        // The whole one selected as the streamed one is, by places.
        QTextCursor same(whole->document());
        same.setPosition(select.anchor());
        same.setPosition(select.position(), QTextCursor::KeepAnchor);
        whole->setTextCursor(same);
        if (mine) {
            const auto theirs = copiedSelection(whole);
            QVERIFY(theirs);
            QCOMPARE(mine->first, theirs->first);
            QCOMPARE(mine->second, theirs->second);
        }
        const QByteArray tag = QTest::currentDataTag();
        if (tag == "row 10, then Shift+click in row 120" || tag == "right to left, row 20, then Shift+click in row 120"
)
            QVERIFY(TestShots::saveAsShown(browser, QStringLiteral("transcript"),
                                           QStringLiteral("table-clicked-streaming-then-%1").arg(QString::fromLatin1(tag).replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(',')))));
        QVERIFY(looksAlike(browser, whole, QStringLiteral("table-clicked-streaming-differs-"), QStringLiteral("table-clicked-whole-reference-")));
    }
}

void TestAssistantBlocks::longTablesStreamedOneAfterAnotherLookAsRenderedWhole_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("midway");
    QTest::newRow("the first finished") << false << QString();
    QTest::newRow("the first stopped in its second run") << true << QString();
    QTest::newRow("the first stopped, the window narrowed during the second") << true << QStringLiteral("narrow");
    QTest::newRow("the first finished, the dark theme during the second") << false << QStringLiteral("dark");
    QTest::newRow("the first stopped in its second run, clicked into while it streamed") << true << QStringLiteral("clicked");
    QTest::newRow("the first finished, clicked into while it streamed its third run") << false << QStringLiteral("clicked");
    QTest::newRow("the first finished, clicked into the row still coming in its third run") << false << QStringLiteral("clicked in the coming row");
    QTest::newRow("the first finished, clicked into the row still coming at the end of its full second run") << false << QStringLiteral("clicked in the coming row of a full run");
}

// A long table streamed into runs, finished or stopped, then another answer
// streaming a long table: each looks and copies as its text rendered whole.
void TestAssistantBlocks::longTablesStreamedOneAfterAnotherLookAsRenderedWhole()
{
    QFETCH(bool, stopped);
    QFETCH(QString, midway);
    QString first = QStringLiteral("| n | file | note |\n|---|---|---|\n");
    for (int i = 0; i < 150; ++i)
        first += QStringLiteral("| %1 | `src/f%1.cpp` | **bold** and *it* |\n").arg(i);
    QString second = QStringLiteral("| k | what |\n|---|---|\n");
    for (int i = 0; i < 140; ++i)
        second += QStringLiteral("| %1 | ").arg(i) + QString(QStringLiteral("words of the second table ")).repeated(1 + i % 4) + QStringLiteral("|\n");
    auto view = streamingView(720, 900);
    QVERIFY(view);
    if (stopped)
        first = first.left(first.indexOf(QStringLiteral("| 100 |")) + 9);
    // A click while the first streams in runs, in row 10 or in the row
    // still coming: the cursor stays in its cell through what follows.
    QPointer<QTextBrowser> clicked;
    QPointer<QTextTable> clickedIn;
    std::pair<int, int> clickedCell(-1, -1);
    const auto cellOfCursor = [](QTextBrowser *browser) {
        const QTextCursor at = browser->textCursor();
        const QTextTable *table = at.currentTable();
        return table ? std::pair(table->cellAt(at).row(), table->cellAt(at).column()) : std::pair(-1, -1);
    };
    const bool full = midway == QLatin1String("clicked in the coming row of a full run");
    const bool coming = full || midway == QLatin1String("clicked in the coming row");
    for (qsizetype at = 0; midway.startsWith(QLatin1String("clicked")) && at < first.size(); at += 37) {
        view->appendAssistantDelta(first.mid(at, 37));
        view->flushStreamPaint();
        QTextTable *open = view->m_build.table;
        if (clicked || !open || view->m_build.tableRuns.size() <= (stopped || full ? 1 : 2))
            continue;
        if (coming && (!view->m_build.tableLastRow || open->cellAt(open->rows() - 1, 0).firstCursorPosition().block().text().isEmpty()))
            continue;
        // The next rows go into a run of their own.
        if (full && open->rows() != view->m_build.tableRuns.constFirst()->rows())
            continue;
        clicked = qobject_cast<QTextBrowser *>(open->document()->parent());
        QVERIFY(clicked);
        const auto *firstRun = qobject_cast<QTextTable *>(clicked->document()->rootFrame()->childFrames().constFirst());
        QVERIFY(firstRun);
        QTextCursor cell(clicked->document());
        cell.setPosition(coming ? open->cellAt(open->rows() - 1, 0).firstPosition() + 1 : firstRun->cellAt(11, 1).firstPosition() + 2);
        QTest::mouseClick(clicked->viewport(), Qt::LeftButton, {}, clicked->cursorRect(cell).center());
        clickedIn = clicked->textCursor().currentTable();
        clickedCell = cellOfCursor(clicked);
        QCOMPARE(clickedCell, coming ? std::pair(open->rows() - 1, 0) : std::pair(11, 1));
    }
    if (midway.startsWith(QLatin1String("clicked")))
        QVERIFY(clicked && clickedIn);
    else
        streamInChunks(view.get(), first, 37);
    if (stopped)
        view->endAssistantStream();
    else
        view->finalizeAssistantStream(first);
    view->beginAssistantStream(QStringLiteral("Agent"));
    for (qsizetype at = 0; at < second.size(); at += 53) {
        view->appendAssistantDelta(second.mid(at, 53));
        view->flushStreamPaint();
        if (at < second.size() / 2 && at + 53 >= second.size() / 2) {
            if (midway == QLatin1String("narrow"))
                view->resize(430, 900);
            else if (midway == QLatin1String("dark"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            QCoreApplication::processEvents();
        }
    }
    view->finalizeAssistantStream(second);
    view->appendBubble(QStringLiteral("agent"), {}, first);
    view->appendBubble(QStringLiteral("agent"), {}, second);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemCount() == 4 && view->itemAt(3).content && view->itemAt(3).realized, 10000);
    for (int i : {0, 1}) {
        QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(i).content && view->itemAt(i + 2).content && view->itemAt(i + 2).realized, 10000);
        QWidget *streamed = view->itemAt(i).content;
        QWidget *whole = view->itemAt(i + 2).content;
        QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
        QVERIFY(looksAlike(streamed, whole, QStringLiteral("tables-after-another-differs-"), QStringLiteral("tables-after-another-whole-")));
        QTextBrowser *a = onlyBody(streamed);
        QTextBrowser *b = onlyBody(whole);
        QVERIFY(a && b);
        // A theme switch makes the blocks again from their text, as one table.
        if (midway != QLatin1String("dark"))
            QVERIFY(a->document()->rootFrame()->childFrames().size() > 1);
        if (i == 0 && clicked) {
            QCOMPARE(a, clicked.data());
            QCOMPARE(a->textCursor().currentTable(), clickedIn.data());
            QCOMPARE(cellOfCursor(a), clickedCell);
        }
        QCOMPARE(copiedRange(a, 0, -1), copiedRange(b, 0, -1));
    }
}

void TestAssistantBlocks::listsOneUnderAnotherCopyApart_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    const QString bullets = linesFrom(0, 100, QStringLiteral("- item %1 with **bold** words\n"));
    const QString numbered = linesFrom(1, 101, QStringLiteral("%1. step %1\n"));
    // An empty quote ends a list and shows nothing: the list after it is
    // another, right under the first.
    QTest::newRow("100 bullets, an empty quote, 100 bullets, all of it")
        << QString(bullets + QStringLiteral(">\n") + bullets) << 0 << -1;
    QTest::newRow("100 bullets, an empty quote, 100 bullets, items 60 to 130")
        << QString(bullets + QStringLiteral(">\n") + bullets) << 60 << 130;
    QTest::newRow("100 numbered items, an empty quote, 100 numbered items, items 90 to 110")
        << QString(numbered + QStringLiteral(">\n") + numbered) << 90 << 110;
    QTest::newRow("3 numbered items, an empty quote, 3 numbered items, all of it")
        << QStringLiteral("1. a\n2. b\n3. c\n>\n1. d\n2. e\n3. f\n") << 0 << -1;
}

// Two lists one right under the other copy, streamed or rendered whole,
// as Qt copies the two: a copy joins only the runs a stream made.
void TestAssistantBlocks::listsOneUnderAnotherCopyApart()
{
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(int, to);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    streamInChunks(view.get(), text, 5);
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    const auto body = onlyBody;
    QTextBrowser *streamed = body(view->itemAt(0).content);
    QTextBrowser *whole = body(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    const auto lists = [](QTextDocument *doc) {
        QList<QList<int>> items;
        const QTextList *open = nullptr;
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            if (block.textList() && block.textList() != open)
                items.append(QList<int>());
            open = block.textList();
            if (open)
                items.last() << block.blockNumber();
        }
        return items;
    };
    QCOMPARE(lists(whole->document()).size(), 2);
    static const QRegularExpression marks(QStringLiteral("[\\x{2066}-\\x{2069}]"));
    const auto copied = [&](QTextBrowser *browser) { return copiedBlocks(browser, from, to, true); };
    const auto [wholeText, wholeHtml] = copied(whole);
    const auto [streamedText, streamedHtml] = copied(streamed);
    QVERIFY(!wholeText.isEmpty());
    QCOMPARE(wholeHtml, whole->textCursor().selection().toHtml().remove(marks));
    QCOMPARE(streamedText, wholeText);
    QCOMPARE(streamedHtml, wholeHtml);
}

void TestAssistantBlocks::streamedProseIsCutWhereTheWholeWalkCuts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("midway");
    QTest::addColumn<int>("leastCommits");
    const QString turns = laterLineDecides();
    QTest::newRow("blocks a later line decides, 3 at a time") << turns << 3 << QString() << 15;
    QTest::newRow("blocks a later line decides, a line at a time") << turns << 16 << QString() << 15;
    QTest::newRow("blocks a later line decides, 61 at a time") << turns << 61 << QString() << 15;
    QTest::newRow("blocks a later line decides, dark theme in the third table")
        << turns << 7 << QStringLiteral("dark@| h2 |") << 15;
    QTest::newRow("blocks a later line decides, new font in the fourth list")
        << turns << 7 << QStringLiteral("font@- item 3.2") << 15;
    QString fenced;
    for (int i = 0; i < 4; ++i)
        fenced += QStringLiteral("- a %1\n- b %1\n| t | u |\n|---|---|\n| 1 | 2 |\nwords %1\n```\ncode %1\n```\n> after %1\nlazy\n# H %1\n").arg(i);
    QTest::newRow("prose segments between fences, 3 at a time") << fenced << 3 << QString() << 4;
    QTest::newRow("every block kind, 5 at a time") << richAnswer() << 5 << QString() << 9;
}

// After each paint the streamed prose is cut where a walk of all of its open
// text cuts: the walk that goes on from the paint before misses no cut and
// makes none of its own.
void TestAssistantBlocks::streamedProseIsCutWhereTheWholeWalkCuts()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(QString, midway);
    QFETCH(int, leastCommits);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    const qsizetype mark = midway.indexOf(QLatin1Char('@'));
    const QString what = midway.left(mark);
    const qsizetype when = mark < 0 ? -1 : text.indexOf(midway.mid(mark + 1));
    int commits = 0;
    qsizetype committed = 0;
    qsizetype expected = 0;
    QString seen;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        if (when >= 0 && at <= when && at + chunk > when) {
            if (what == QLatin1String("dark"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            else
                changeFont(what);
            QCoreApplication::processEvents();
            view->flushStreamPaint();
        }
        // The whole walk, cut as the view cut before its walk went on from
        // the last paint: a new segment starts it again.
        const QString &prose = view->m_build.prose;
        if (!prose.startsWith(seen))
            expected = 0;
        seen = prose;
        const QStringList lines = prose.mid(expected).split(QLatin1Char('\n'));
        const QList<qsizetype> fresh = TranscriptMarkdown::freshLines(lines);
        qsizetype length = 0;
        qsizetype cutAt = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0 && fresh.contains(i) && TranscriptMarkdown::startsFlatBlock(lines.at(i)))
                cutAt = length;
            length += lines.at(i).size() + 1;
        }
        if (!prose.mid(expected, cutAt).trimmed().isEmpty())
            expected += cutAt;
        QVERIFY2(view->m_build.committed == expected,
                 qPrintable(QStringLiteral("%1 characters in: %2 taken, the whole walk takes %3\n%4")
                                .arg(at + chunk)
                                .arg(view->m_build.committed)
                                .arg(expected)
                                .arg(prose)));
        commits += expected > committed;
        committed = expected;
    }
    QVERIFY2(commits >= leastCommits, qPrintable(QString::number(commits)));
    view->finalizeAssistantStream(text);
}

void TestAssistantBlocks::longCodeLinesShowFromTheirStart_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<QString>("change");
    const QString longLine = QStringLiteral("int value = ") + QString(QStringLiteral("alpha + beta + ")).repeated(20) + QStringLiteral("gamma;");
    const QString card = QStringLiteral("Intro.\n\n```cpp src/a.cpp\n") + longLine + QStringLiteral("\nshort();\n```\nafter\n");
    QString tall = QStringLiteral("Intro.\n\n```\n");
    for (int i = 0; i < 22; ++i)
        tall += (i == 7 ? longLine : QStringLiteral("line %1").arg(i)) + QLatin1Char('\n');
    tall += QStringLiteral("```\nafter\n");
    QTest::newRow("left to right, 5 at a time") << card << 5 << false << QString();
    QTest::newRow("right to left, 5 at a time") << card << 5 << true << QString();
    QTest::newRow("right to left, a character at a time") << card << 1 << true << QString();
    QTest::newRow("right to left, in one delta") << card << int(card.size()) << true << QString();
    QTest::newRow("right to left, past the height cap, 7 at a time") << tall << 7 << true << QString();
    QTest::newRow("right to left, wrap turned off inside the long line") << card << 5 << true << QStringLiteral("wrap off");
    QTest::newRow("right to left, window narrower inside the long line") << card << 5 << true << QStringLiteral("narrow");
    QTest::newRow("right to left, window wider inside the long line") << card << 5 << true << QStringLiteral("wide");
    QTest::newRow("right to left from inside the long line") << card << 5 << false << QStringLiteral("rtl");
    QTest::newRow("right to left, dark theme inside the long line") << card << 5 << true << QStringLiteral("dark");
    const QString persian = QStringLiteral("مقدمه.\n\n```py\n# این توضیح به فارسی است و تا نیمه‌ی کارت می‌رسد\nx = 1\n") + longLine
                            + QStringLiteral("\n```\nپایان\n");
    QTest::newRow("a first line of right-to-left words, 4 at a time") << persian << 4 << false << QString();
    QTest::newRow("right to left, a first line of right-to-left words, 4 at a time") << persian << 4 << true << QString();
    QTest::newRow("right to left, a first line of right-to-left words, in one delta")
        << persian << int(persian.size()) << true << QString();
    QTest::newRow("right to left, the fence left open, finalized with its end")
        << card.left(card.indexOf(QLatin1String("short"))) << 5 << true << QStringLiteral("longer");
}

// Code lines wider than their card, wrap off: the card shows them from
// their start, streamed or made whole, in either direction, through a
// change of width, direction, theme or wrap while they stream.
void TestAssistantBlocks::longCodeLinesShowFromTheirStart()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(bool, rtl);
    QFETCH(QString, change);
    if (rtl)
        QApplication::setLayoutDirection(Qt::RightToLeft);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setCodeWordWrap(change == QLatin1String("wrap off"));
    const qsizetype when = text.indexOf(QLatin1String("alpha + beta + alpha"));
    bool changed = false;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        if (changed || at + chunk <= when)
            continue;
        changed = true;
        if (change == QLatin1String("wrap off"))
            view->setCodeWordWrap(false);
        else if (change == QLatin1String("narrow"))
            view->resize(430, 900);
        else if (change == QLatin1String("wide"))
            view->resize(980, 900);
        else if (change == QLatin1String("rtl"))
            QApplication::setLayoutDirection(Qt::RightToLeft);
        else if (change == QLatin1String("dark"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        QCoreApplication::processEvents();
    }
    const QString final = change == QLatin1String("longer") ? text + QStringLiteral("short();\n```\nafter\n") : text;
    view->finalizeAssistantStream(final);
    view->appendBubble(QStringLiteral("agent"), {}, final);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    settle();
    QWidget *streamed = view->itemAt(0).content;
    QWidget *whole = view->itemAt(1).content;
    // How far the part shown is from the lines' start.
    const auto fromStart = [](QWidget *block) {
        auto *body = block->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
        if (!body)
            return -1;
        const QScrollBar *bar = body->horizontalScrollBar();
        return body->isRightToLeft() ? bar->maximum() - bar->value() : bar->value();
    };
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(whole->findChild<QPlainTextEdit *>()->horizontalScrollBar()->maximum() > 0);
    QCOMPARE(fromStart(streamed), 0);
    QCOMPARE(fromStart(whole), 0);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("long-lines-streamed-"), QStringLiteral("long-lines-whole-")));
}

void TestAssistantBlocks::shownCodeScrollBarLooksAsOneStyledAtOnce_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<bool>("across");
    QString wide;
    for (int i = 0; i < 4; ++i)
        wide += QStringLiteral("int v%1 = alpha + beta + gamma + delta + epsilon + zeta + eta + theta + iota + kappa + lambda + mu;\n").arg(i);
    const QString tall = linesFrom(0, 40, QStringLiteral("step(%1);\n"));
    QTest::newRow("streamed, lines wider than the card") << wide << true << true;
    QTest::newRow("streamed, more lines than the card shows") << tall << true << false;
    QTest::newRow("made whole, more lines than the card shows") << tall << false << false;
}

// A code card's scroll bar that shows looks as one styled when made: the
// dark theme's colours, not the plain style's.
void TestAssistantBlocks::shownCodeScrollBarLooksAsOneStyledAtOnce()
{
    QFETCH(QString, code);
    QFETCH(bool, streamed);
    QFETCH(bool, across);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setCodeWordWrap(false);
    const QString text = QStringLiteral("Some code:\n\n```cpp\n") + code + QStringLiteral("```\n");
    if (streamed) {
        for (qsizetype at = 0; at < text.size(); at += 40) {
            view->appendAssistantDelta(text.mid(at, 40));
            view->flushStreamPaint();
        }
    }
    view->finalizeAssistantStream(text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).content && view->itemAt(0).realized, 10000);
    settle();
    auto *body = view->itemAt(0).content->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    QVERIFY(body);
    QScrollBar *bar = across ? body->horizontalScrollBar() : body->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 10000);
    // The same body made alone in the card, styled at once.
    auto *reference = new QPlainTextEdit(body->parentWidget());
    reference->setObjectName(body->objectName());
    reference->setPalette(body->palette());
    reference->setFrameShape(body->frameShape());
    reference->setLineWrapMode(body->lineWrapMode());
    reference->setPlainText(code);
    reference->setGeometry(body->geometry());
    reference->show();
    reference->raise();
    settle();
    QScrollBar *styled = across ? reference->horizontalScrollBar() : reference->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(styled->isVisible(), 10000);
    QCOMPARE(styled->size(), bar->size());
    styled->setRange(bar->minimum(), bar->maximum());
    styled->setPageStep(bar->pageStep());
    styled->setValue(bar->value());
    QVERIFY(bar->testAttribute(Qt::WA_WState_Polished));
    QCOMPARE(bar->palette(), styled->palette());
    const QImage shown = bar->grab().toImage();
    const QImage expected = styled->grab().toImage();
    if (shown != expected) {
        (void)TestShots::savePixmap(QPixmap::fromImage(shown), QStringLiteral("transcript"), QStringLiteral("code-bar-shown"));
        (void)TestShots::savePixmap(QPixmap::fromImage(expected), QStringLiteral("transcript"), QStringLiteral("code-bar-styled"));
    }
    QCOMPARE(shown, expected);
    delete reference;
    QVERIFY(TestShots::saveAsShown(view.get(), QStringLiteral("transcript"),
                                   QStringLiteral("code-card-scroll-bar-") + (across ? QStringLiteral("across") : QStringLiteral("down"))));
}

void TestAssistantBlocks::begunStreamShowsNothingBeforeItsWords_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("ended without a word") << QStringLiteral("end");
    QTest::newRow("finished with an empty text") << QStringLiteral("empty");
    QTest::newRow("finished with blanks only") << QStringLiteral("blank");
    QTest::newRow("theme changed, then a word") << QStringLiteral("theme");
}

// A stream begun, its model still silent: the row shows no piece, and
// none is left behind once the stream ends without words.
void TestAssistantBlocks::begunStreamShowsNothingBeforeItsWords()
{
    QFETCH(QString, end);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    settle();
    QWidget *block = view->itemAt(0).content;
    QVERIFY(block);
    QVERIFY(blockParts(block).isEmpty());
    const auto shown = [&view](QWidget *under) {
        int n = 0;
        for (QWidget *w : under->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            n += w->isVisibleTo(view.get());
        return n;
    };
    QCOMPARE(shown(block), 0);
    if (end == QLatin1String("end")) {
        view->endAssistantStream();
        QTRY_COMPARE_WITH_TIMEOUT(block->findChildren<QTextBrowser *>().size(), 0, 10000);
        QVERIFY(blockParts(block).isEmpty());
    } else if (end == QLatin1String("theme")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        settle();
        view->appendAssistantDelta(QStringLiteral("Hello"));
        view->flushStreamPaint();
        QWidget *now = view->itemAt(0).content;
        QVERIFY(now);
        QCOMPARE(shown(now), 1);
        QCOMPARE(blockParts(now).size(), 1);
        view->finalizeAssistantStream(QStringLiteral("Hello"));
        QCOMPARE(view->itemAt(0).browser->toPlainText(), QStringLiteral("Hello"));
    } else {
        const QPointer<QWidget> gone(block);
        view->finalizeAssistantStream(end == QLatin1String("empty") ? QString() : QStringLiteral(" \n\n "));
        QTRY_VERIFY_WITH_TIMEOUT(gone.isNull(), 10000);
        QCOMPARE(view->itemCount(), 0);
    }
}

void TestAssistantBlocks::answerLooksWholeWhateverChangedBeforeItsWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("change");
    const QString rich = richAnswer();
    const QString words = QStringLiteral("Plain **bold** *italic* `code` words that go on long enough to wrap across the row.\n\n- a\n- b\n");
    QTest::newRow("font smoothing turned off") << words << 5 << QStringLiteral("smoothing");
    QTest::newRow("font smoothing turned off, every block kind") << rich << 64 << QStringLiteral("smoothing");
    QTest::newRow("application font changed") << words << 5 << QStringLiteral("font");
    QTest::newRow("dark theme") << words << 5 << QStringLiteral("dark");
    QTest::newRow("VS Code dark theme") << rich << 64 << QStringLiteral("vscodedark");
    QTest::newRow("VS Code light theme") << words << 5 << QStringLiteral("vscodelight");
    QTest::newRow("right to left") << words << 5 << QStringLiteral("rtl");
    QTest::newRow("window narrower") << words << 5 << QStringLiteral("narrow");
    QTest::newRow("window wider") << rich << 64 << QStringLiteral("wide");
    QTest::newRow("the stream ended, another begun") << words << 5 << QStringLiteral("again");
    QTest::newRow("begun twice") << words << 5 << QStringLiteral("twice");
    QTest::newRow("begun with motion on") << rich << 64 << QStringLiteral("motion");
    QTest::newRow("first words a code fence") << QStringLiteral("```sh\nls\n```\nafter\n") << 3 << QString();
    QTest::newRow("first words a table") << QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n") << 3 << QString();
    QTest::newRow("first words a list") << QStringLiteral("- one\n- two\n\nafter\n") << 2 << QString();
    QTest::newRow("first words right to left") << QStringLiteral("این تابع `sum()` است.\n") << 2 << QString();
    QTest::newRow("first words an image") << QStringLiteral("![pic](no/such.png) and words\n") << 2 << QString();
    QTest::newRow("first words a link") << QStringLiteral("[the test](tests/sum_test.cpp) says so\n") << 2 << QString();
    QTest::newRow("only blanks, then words") << QStringLiteral("  \n\n   \nwords at last\n") << 1 << QString();
}

// Whatever changed while the model was still silent, the answer streamed
// after it looks as the same answer rendered whole, and the row holds no
// browser besides those the whole rendering has.
void TestAssistantBlocks::answerLooksWholeWhateverChangedBeforeItsWords()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(QString, change);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    settle();
    if (change == QLatin1String("smoothing") || change == QLatin1String("font")) {
        changeFont(change);
    } else if (change == QLatin1String("dark")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    } else if (change == QLatin1String("vscodedark")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeDark);
    } else if (change == QLatin1String("vscodelight")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeLight);
    } else if (change == QLatin1String("rtl")) {
        QApplication::setLayoutDirection(Qt::RightToLeft);
    } else if (change == QLatin1String("narrow")) {
        view->resize(430, 900);
    } else if (change == QLatin1String("wide")) {
        view->resize(980, 900);
    } else if (change == QLatin1String("again")) {
        view->endAssistantStream();
        view->clear();
        view->beginAssistantStream(QStringLiteral("Agent"));
    } else if (change == QLatin1String("motion")) {
        view->clear();
        view->setMotionEnabled(true);
        view->beginAssistantStream(QStringLiteral("Agent"));
    } else if (change == QLatin1String("twice")) {
        view->clear();
        view->beginAssistantStream(QStringLiteral("Agent"));
        view->clear();
        view->beginAssistantStream(QStringLiteral("Agent"));
    }
    settle();
    QCOMPARE(view->itemCount(), 1);
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
    }
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QCOMPARE(view->itemCount(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QWidget *streamed = view->itemAt(0).content;
    QWidget *whole = view->itemAt(1).content;
    QTRY_COMPARE_WITH_TIMEOUT(blockParts(streamed).size(), blockParts(whole).size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(streamed->findChildren<QTextBrowser *>().size(), whole->findChildren<QTextBrowser *>().size(),
                              10000);
    for (QTextBrowser *b : view->findChildren<QTextBrowser *>())
        QVERIFY2(!b->toPlainText().startsWith(QLatin1String("a a a")), qPrintable(b->toPlainText()));
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("streamed-differs-"), QStringLiteral("whole-reference-")));
}

void TestAssistantBlocks::answerAfterAThemeSwitchLooksAsInAViewMadeAfterIt_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<bool>("streamed");
    QTest::newRow("dark, streamed") << QStringLiteral("dark") << true;
    QTest::newRow("dark, added whole") << QStringLiteral("dark") << false;
    QTest::newRow("VS Code dark, streamed") << QStringLiteral("vscodedark") << true;
}

// A view that showed answers in one theme renders the next answer, after a
// switch, with the new theme's prose style, as a view made after it does.
void TestAssistantBlocks::answerAfterAThemeSwitchLooksAsInAViewMadeAfterIt()
{
    QFETCH(QString, theme);
    QFETCH(bool, streamed);
    const QString text = richAnswer();
    auto before = streamingView(720, 900);
    QVERIFY(before);
    for (qsizetype at = 0; at < text.size(); at += 64) {
        before->appendAssistantDelta(text.mid(at, 64));
        before->flushStreamPaint();
    }
    before->finalizeAssistantStream(text);
    settle();
    m_theme->applyResolvedTheme(theme == QLatin1String("dark") ? ThemeManager::ResolvedTheme::Dark
                                                                : ThemeManager::ResolvedTheme::VsCodeDark);
    QCoreApplication::processEvents();
    if (streamed) {
        before->beginAssistantStream(QStringLiteral("Agent"));
        for (qsizetype at = 0; at < text.size(); at += 64) {
            before->appendAssistantDelta(text.mid(at, 64));
            before->flushStreamPaint();
        }
        before->finalizeAssistantStream(text);
    } else {
        before->appendBubble(QStringLiteral("agent"), {}, text);
    }
    auto after = newView();
    QVERIFY(after);
    after->resize(720, 900);
    after->setMotionEnabled(false);
    // Two answers, as the first view holds: the same column width.
    after->appendBubble(QStringLiteral("agent"), {}, text);
    after->appendBubble(QStringLiteral("agent"), {}, text);
    QCOMPARE(before->itemCount(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(before->itemAt(1).content && before->itemAt(1).realized, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(after->itemAt(1).content && after->itemAt(1).realized, 10000);
    QWidget *mine = before->itemAt(1).content;
    QWidget *fresh = after->itemAt(1).content;
    QTRY_COMPARE_WITH_TIMEOUT(mine->size(), fresh->size(), 10000);
    QVERIFY(looksAlike(mine, fresh, QStringLiteral("after-switch-differs-"), QStringLiteral("made-after-switch-")));
}

void TestAssistantBlocks::answerStreamedThroughAChangeLooksAsInAViewMadeAfterIt_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("when");
    QTest::addColumn<int>("chunk");
    // "midway": half the answer painted; "first": the stream begun, no word
    // yet; "between": after a first answer, before the second's words;
    // "hidden": the view hidden through the change, shown at the end;
    // "twin": a second view streams the same answer alongside.
    for (const char *change : {"dark", "vscodedark", "vscodelight", "light", "persian", "font", "smoothing", "nowrap"}) {
        for (const char *when : {"midway", "first", "between", "hidden", "twin"})
            QTest::addRow("%s, %s", change, when) << QString::fromLatin1(change) << QString::fromLatin1(when) << 23;
    }
    QTest::newRow("dark, midway, a character at a time") << QStringLiteral("dark") << QStringLiteral("midway") << 1;
    QTest::newRow("dark then light again, midway") << QStringLiteral("darklight") << QStringLiteral("midway") << 23;
    QTest::newRow("persian, midway, in one delta each side") << QStringLiteral("persian") << QStringLiteral("midway") << 100000;
}

// Whatever changed while an answer streamed, or before it, the finished
// answer looks as the same answer in a view made after the change.
void TestAssistantBlocks::answerStreamedThroughAChangeLooksAsInAViewMadeAfterIt()
{
    QFETCH(QString, change);
    QFETCH(QString, when);
    QFETCH(int, chunk);
    const QFont appFont = QApplication::font();
    const auto restoreFont = qScopeGuard([appFont] { QApplication::setFont(appFont); });
    if (change == QLatin1String("light"))
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    const QString text = richAnswer() + QStringLiteral("See src/sum.cpp:4 and [the test](tests/sum_test.cpp).\n```sh\n")
        + QStringLiteral("echo a long line of code ").repeated(8) + QStringLiteral("\n```\nlast words\n");
    // "nowrap": code lines no longer wrap.
    const bool wrap = change != QLatin1String("nowrap");
    const auto apply = [&](ChatTranscriptView *view) {
        if (change == QLatin1String("dark") || change == QLatin1String("darklight"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        else if (change == QLatin1String("vscodedark"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeDark);
        else if (change == QLatin1String("vscodelight"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeLight);
        else if (change == QLatin1String("light"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        else if (change == QLatin1String("persian")) {
            QApplication::setLayoutDirection(Qt::RightToLeft);
            QEvent language(QEvent::LanguageChange);
            QCoreApplication::sendEvent(view, &language);
        } else if (!wrap) {
            view->setCodeWordWrap(false);
        } else {
            changeFont(change);
        }
        QCoreApplication::processEvents();
        if (change == QLatin1String("darklight")) {
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
            QCoreApplication::processEvents();
        }
    };
    auto view = streamingView(720, 900);
    QVERIFY(view);
    std::unique_ptr<ChatTranscriptView> twin;
    if (when == QLatin1String("twin")) {
        twin = streamingView(720, 900);
        QVERIFY(twin);
    }
    const auto feed = [&](qsizetype from, qsizetype to) {
        for (qsizetype at = from; at < to; at += chunk) {
            const QString piece = text.mid(at, qMin<qsizetype>(chunk, to - at));
            for (ChatTranscriptView *v : {view.get(), twin.get()}) {
                if (!v)
                    continue;
                v->appendAssistantDelta(piece);
                v->flushStreamPaint();
            }
        }
    };
    int answers = 1;
    if (when == QLatin1String("between")) {
        feed(0, text.size());
        view->finalizeAssistantStream(text);
        settle();
        view->beginAssistantStream(QStringLiteral("Agent"));
        answers = 2;
    }
    const bool half = when == QLatin1String("midway") || when == QLatin1String("hidden") || when == QLatin1String("twin");
    if (half)
        feed(0, text.size() / 2);
    else
        settle();
    if (when == QLatin1String("hidden"))
        view->hide();
    apply(view.get());
    if (twin && change == QLatin1String("persian")) {
        QEvent language(QEvent::LanguageChange);
        QCoreApplication::sendEvent(twin.get(), &language);
    }
    if (twin)
        twin->setCodeWordWrap(wrap);
    feed(half ? text.size() / 2 : 0, text.size());
    const auto same = [&](ChatTranscriptView *v, ChatTranscriptView *ref, const QString &name) {
        const int row = v->itemCount() - 1;
        QTRY_VERIFY_WITH_TIMEOUT(v->itemAt(row).content && v->itemAt(row).realized, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(ref->itemAt(row).content && ref->itemAt(row).realized, 10000);
        QWidget *mine = v->itemAt(row).content;
        QWidget *fresh = ref->itemAt(row).content;
        QTRY_COMPARE_WITH_TIMEOUT(mine->size(), fresh->size(), 10000);
        QVERIFY(looksAlike(mine, fresh, name + QStringLiteral("-differs-"), name + QStringLiteral("-fresh-")));
    };
    // Still streaming, it shows what a view made after the change shows
    // with the same words streamed in one paint.
    if (when != QLatin1String("hidden")) {
        auto live = newView();
        QVERIFY(live);
        live->resize(720, 900);
        live->setMotionEnabled(false);
        live->setCodeWordWrap(wrap);
        for (int i = 1; i < answers; ++i)
            live->appendBubble(QStringLiteral("agent"), {}, text);
        live->beginAssistantStream(QStringLiteral("Agent"));
        live->appendAssistantDelta(text);
        live->flushStreamPaint();
        for (ChatTranscriptView *v : {view.get(), twin.get()}) {
            if (v)
                same(v, live.get(), QStringLiteral("streaming-through-change"));
            if (QTest::currentTestFailed())
                return;
        }
    }
    for (ChatTranscriptView *v : {view.get(), twin.get()}) {
        if (v)
            v->finalizeAssistantStream(text);
    }
    if (when == QLatin1String("hidden")) {
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }
    auto after = newView();
    QVERIFY(after);
    after->resize(720, 900);
    after->setMotionEnabled(false);
    after->setCodeWordWrap(wrap);
    for (int i = 0; i < answers; ++i)
        after->appendBubble(QStringLiteral("agent"), {}, text);
    QCOMPARE(view->itemCount(), answers);
    for (ChatTranscriptView *v : {view.get(), twin.get()}) {
        if (!v)
            continue;
        QTRY_VERIFY_WITH_TIMEOUT(v->itemAt(answers - 1).content && v->itemAt(answers - 1).realized, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(after->itemAt(answers - 1).content && after->itemAt(answers - 1).realized, 10000);
        QWidget *mine = v->itemAt(answers - 1).content;
        QWidget *fresh = after->itemAt(answers - 1).content;
        QTRY_COMPARE_WITH_TIMEOUT(mine->size(), fresh->size(), 10000);
        QVERIFY(looksAlike(mine, fresh, QStringLiteral("through-change-differs-"), QStringLiteral("made-after-change-")));
    }
}

void TestAssistantBlocks::documentsGoWithTheirBrowsers_data()
{
    QTest::addColumn<int>("switches");
    QTest::newRow("one theme") << 0;
    QTest::newRow("a switch before each of six answers") << 6;
}

// However often the theme changed between answers, the view holds no text
// document but those its widgets show and the one new browsers copy.
void TestAssistantBlocks::documentsGoWithTheirBrowsers()
{
    QFETCH(int, switches);
    auto view = newView();
    QVERIFY(view);
    view->setMotionEnabled(false);
    const QString text = richAnswer();
    for (int i = 0; i < qMax(switches, 3); ++i) {
        if (switches)
            m_theme->applyResolvedTheme(i % 2 ? ThemeManager::ResolvedTheme::Light : ThemeManager::ResolvedTheme::VsCodeDark);
        QCoreApplication::processEvents();
        view->beginAssistantStream(QStringLiteral("Agent"));
        for (qsizetype at = 0; at < text.size(); at += 97) {
            view->appendAssistantDelta(text.mid(at, 97));
            view->flushStreamPaint();
        }
        view->finalizeAssistantStream(text);
    }
    const auto loose = [&view] {
        int n = 0;
        for (QTextDocument *doc : view->findChildren<QTextDocument *>()) {
            // A text edit's own document hangs under its control.
            QObject *up = doc->parent();
            if (up && !up->isWidgetType())
                up = up->parent();
            const auto *edit = qobject_cast<QTextEdit *>(up);
            const auto *plain = qobject_cast<QPlainTextEdit *>(up);
            const bool shown = (edit && edit->document() == doc) || (plain && plain->document() == doc)
                || qobject_cast<QLabel *>(up);
            n += !shown;
        }
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(loose() <= 1, 10000);
    view->clear();
    QTRY_VERIFY_WITH_TIMEOUT(view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody")).isEmpty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(loose() <= 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(view->findChildren<QTextEdit *>().isEmpty(), 10000);
}

// A long answer's finished blocks are rendered once: the browser keeps them
// while only the open paragraph is rendered again.
void TestAssistantBlocks::finishedAnswerChangedAfterItsEndLooksAsInAViewMadeAfterIt_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("streamed");
    // A list of 150 items numbered from 1 as the answer instead.
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<bool>("longTable");
    // A quote of 200 lines as the answer instead, streamed so that it keeps
    // the parts it was cut into.
    QTest::addColumn<bool>("quote");
    // Each change comes after the answer ended and was painted, so its
    // blocks hold the glyphs shaped before it.
    for (bool streamed : {true, false}) {
        const char *how = streamed ? "streamed" : "added whole";
        QTest::addRow("another application font, %s", how) << QStringLiteral("font") << streamed << false << false << false;
        QTest::addRow("the application font's size only, %s", how) << QStringLiteral("size") << streamed << false << false << false;
        QTest::addRow("font smoothing off, %s", how) << QStringLiteral("smoothing") << streamed << false << false << false;
        QTest::addRow("no hinting, %s", how) << QStringLiteral("hinting") << streamed << false << false << false;
        QTest::addRow("dark theme, %s", how) << QStringLiteral("dark") << streamed << false << false << false;
        QTest::addRow("another application font set around a switch to the dark theme, %s", how) << QStringLiteral("fontdark") << streamed << false << false << false;
        QTest::addRow("VS Code light theme, %s", how) << QStringLiteral("vscodelight") << streamed << false << false << false;
        QTest::addRow("right to left, %s", how) << QStringLiteral("rtl") << streamed << false << false << false;
        QTest::addRow("window narrower, %s", how) << QStringLiteral("narrow") << streamed << false << false << false;
        QTest::addRow("window wider, %s", how) << QStringLiteral("wide") << streamed << false << false << false;
        QTest::addRow("all selected then cleared, %s", how) << QStringLiteral("select") << streamed << false << false << false;
        QTest::addRow("citation hovered then left, %s", how) << QStringLiteral("hover") << streamed << false << false << false;
        for (const char *change : {"font", "dark", "rtl", "narrow", "select"})
            QTest::addRow("150 items numbered from 1, %s, %s", change, how) << QString::fromLatin1(change) << streamed << true << false << false;
    }
    // A table longer than a run of rows, streamed into tables of a run each.
    for (const char *change : {"narrow", "wide", "dark", "rtl", "font", "select", "twice", "stop", "clicked narrow", "clicked wide", "clicked then narrowed", "pressed then narrowed", "reader then narrowed"})
        QTest::addRow("a table of 150 rows, %s, streamed", change) << QString::fromLatin1(change) << true << false << true << false;
    // "waiting ...": rows of one line each, the view following their end
    // until a widened column leaves the runs above to be pinned later.
    for (const char *change : {"waiting stop", "waiting narrow", "waiting dark", "waiting font", "waiting select", "waiting rtl"})
        QTest::addRow("a table of 150 rows, %s, streamed", change) << QString::fromLatin1(change) << true << false << true << false;
    for (const char *change : {"font", "hinting", "dark", "rtl", "narrow"})
        QTest::addRow("a quote of 200 lines, %s, streamed", change) << QString::fromLatin1(change) << true << false << false << true;
}

// Whatever changed after an answer ended and was painted, every later paint
// of it shows what a view made after the change shows of the same answer.
void TestAssistantBlocks::finishedAnswerChangedAfterItsEndLooksAsInAViewMadeAfterIt()
{
    QFETCH(QString, change);
    QFETCH(bool, streamed);
    QFETCH(bool, numbered);
    QFETCH(bool, longTable);
    QFETCH(bool, quote);
    const bool pressedRow = change.startsWith(QLatin1String("pressed "));
    const bool readerRow = change.startsWith(QLatin1String("reader "));
    const QFont appFont = QApplication::font();
    const auto restoreFont = qScopeGuard([appFont] { QApplication::setFont(appFont); });
    // The answer ends in the list: the streamed block keeps the list as it
    // streamed, not rendered again.
    QString text = quote ? fileQuote()
        : numbered ? linesFrom(1, 151, QStringLiteral("%1. step %1 of the list\n"))
        : richAnswer() + QStringLiteral("See src/sum.cpp:4 and [the test](tests/sum_test.cpp).\n\n")
        + QStringLiteral("A long paragraph of words that wraps over several lines in the column. ").repeated(6)
        + QStringLiteral("\n\nlast words\n");
    const bool waitingRow = change.startsWith(QLatin1String("waiting "));
    if (longTable) {
        text = QStringLiteral("Files:\n\n| file | lines | note |\n|---|---|---|\n");
        for (int i = 0; i < 150; ++i)
            text += QStringLiteral("| src/file%1.cpp | %1 | `fine` and **more** words%2 |\n")
                        .arg(i)
                        .arg(waitingRow ? QString() : QString(QStringLiteral(" that wrap the column at any width")).repeated(i % 4 + 2));
    }
    auto view = streamingView(720, 900);
    QVERIFY(view);
    if (streamed && quote) {
        for (qsizetype at = 0; at < text.size(); at += 97) {
            view->appendAssistantDelta(text.mid(at, 97));
            view->flushStreamPaint();
            QCoreApplication::processEvents();
        }
        view->finalizeAssistantStream(text);
        // The finished quote holds the parts it streamed in.
        QTextBrowser *body = onlyBody(view->itemAt(0).content);
        QVERIFY(body);
        int parts = 0;
        for (QTextBlock block = body->document()->begin(); block.isValid(); block = block.next())
            parts += block.blockFormat().hasProperty(QTextFormat::UserProperty + 1) ? 1 : 0;
        QVERIFY(parts > 0);
    } else if (streamed) {
        // "clicked ...": a click into the table once it stands in three
        // runs, "then narrowed": the window at once; the rows after it
        // widen no column.
        // "pressed ...": the press is held, at two runs (later rows widen
        // columns), over the narrowing and 30 more steps; "reader ...": a
        // screen reader starts there instead and runs to the end.
        const bool press = pressedRow;
        const bool reader = change.startsWith(QLatin1String("reader "));
        const auto readerOff = qScopeGuard([] { QAccessible::setActive(false); });
        bool click = change.startsWith(QLatin1String("clicked ")) || press || reader;
        QPointer<QTextBrowser> held;
        QPoint heldAt;
        int release = -1;
        bool waited = false;
        for (qsizetype at = 0; at < text.size(); at += 23) {
            if (waitingRow && !waited) {
                QCoreApplication::processEvents();
                view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
            }
            view->appendAssistantDelta(text.mid(at, 23));
            view->flushStreamPaint();
            waited = waited || !view->m_build.tableWaiting.isEmpty();
            // Held over the next paint, the press joins all of the table.
            if (held && release == 1)
                QCOMPARE(held->document()->rootFrame()->childFrames().size(), 1);
            if (held && --release == 0) {
                QTest::mouseRelease(held->viewport(), Qt::LeftButton, {}, heldAt);
                held = nullptr;
            }
            if (click && view->m_build.table && view->m_build.tableRuns.size() > (press || reader ? 1 : 2)) {
                auto *browser = qobject_cast<QTextBrowser *>(view->m_build.table->document()->parent());
                QVERIFY(browser);
                QTextCursor cell(view->m_build.tableRuns.constFirst()->cellAt(10, 0).firstCursorPosition());
                const qsizetype runsBefore = view->m_build.tableRuns.size();
                if (reader) {
                    QAccessible::setActive(true);
                } else if (press) {
                    held = browser;
                    heldAt = browser->cursorRect(cell).center();
                    release = 30;
                    QTest::mousePress(browser->viewport(), Qt::LeftButton, {}, heldAt);
                } else {
                    QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, browser->cursorRect(cell).center());
                }
                // A click or press joins nothing; a reader joins all.
                QCOMPARE(browser->document()->rootFrame()->childFrames().size(), reader ? 1 : runsBefore);
                click = false;
                if (change.endsWith(QLatin1String(" then narrowed"))) {
                    view->resize(430, 900);
                    QCoreApplication::processEvents();
                }
            }
        }
        if (held)
            QTest::mouseRelease(held->viewport(), Qt::LeftButton, {}, heldAt);
        QVERIFY(waited || !waitingRow);
        if (change.startsWith(QLatin1String("clicked ")) || press || reader || waitingRow)
            change = change.mid(change.indexOf(QLatin1Char(' ')) + 1);
        // "stop": the stream stopped, its final text never given.
        if (change == QLatin1String("stop"))
            view->endAssistantStream();
        else
            view->finalizeAssistantStream(text);
    } else {
        view->endAssistantStream();
        view->clear();
        view->appendBubble(QStringLiteral("agent"), {}, text);
    }
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).content && view->itemAt(0).realized, 10000);
    settle();
    QWidget *mine = view->itemAt(0).content;
    const QImage before = picture(mine);
    QVERIFY(!before.isNull());
    const auto browsers = mine->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    QVERIFY(!browsers.isEmpty());
    // The long table stands in tables of a run of rows each.
    // A press held on it, or a reader, keeps it one table to its end.
    if (longTable && !pressedRow && !readerRow)
        QVERIFY(browsers.constLast()->document()->rootFrame()->childFrames().size() > 1);
    QSize size(change == QLatin1String("then narrowed") ? 430 : 720, 900);
    if (change == QLatin1String("font")) {
        changeFont(change);
    } else if (change == QLatin1String("size")) {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() + 4);
        QApplication::setFont(font);
    } else if (change == QLatin1String("smoothing")) {
        changeFont(change);
    } else if (change == QLatin1String("hinting")) {
        QFont font = QApplication::font();
        font.setHintingPreference(QFont::PreferNoHinting);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
        QApplication::setFont(font);
    } else if (change == QLatin1String("dark")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    } else if (change == QLatin1String("fontdark")) {
        changeFont(QStringLiteral("font"));
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        QApplication::setFont(QFont(QStringLiteral("DejaVu Serif"), 13));
    } else if (change == QLatin1String("vscodelight")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeLight);
    } else if (change == QLatin1String("rtl")) {
        QApplication::setLayoutDirection(Qt::RightToLeft);
        QEvent language(QEvent::LanguageChange);
        QCoreApplication::sendEvent(view.get(), &language);
    } else if (change == QLatin1String("narrow") || change == QLatin1String("wide")) {
        size = change == QLatin1String("narrow") ? QSize(430, 900) : QSize(980, 900);
        view->resize(size);
    } else if (change == QLatin1String("twice")) {
        // Narrowed, painted, then wider than at first.
        view->resize(430, 900);
        settle();
        size = QSize(980, 900);
        view->resize(size);
    } else if (change == QLatin1String("select")) {
        for (QTextBrowser *b : browsers) {
            QTextCursor all(b->document());
            all.select(QTextCursor::Document);
            b->setTextCursor(all);
        }
        settle();
        QVERIFY(picture(mine) != before);
        for (QTextBrowser *b : browsers) {
            QTextCursor none(b->document());
            b->setTextCursor(none);
        }
    } else if (change == QLatin1String("hover")) {
        QTextBrowser *linked = nullptr;
        QPoint at;
        for (QTextBrowser *b : browsers) {
            for (QTextBlock block = b->document()->begin(); block.isValid() && !linked; block = block.next()) {
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    if (!it.fragment().charFormat().isAnchor())
                        continue;
                    QTextCursor c(b->document());
                    c.setPosition(it.fragment().position() + 1);
                    linked = b;
                    at = b->cursorRect(c).center();
                    break;
                }
            }
        }
        QVERIFY(linked);
        QTest::mouseMove(linked->viewport(), at);
        settle();
        QTest::mouseMove(linked->viewport(), QPoint(1, 1));
    }
    settle();
    // A theme or direction switch may build the row anew.
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).content && view->itemAt(0).realized, 10000);
    mine = view->itemAt(0).content;
    auto after = newView();
    QVERIFY(after);
    after->resize(size);
    after->setMotionEnabled(false);
    after->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(after->itemAt(0).content && after->itemAt(0).realized, 10000);
    QWidget *reference = after->itemAt(0).content;
    QTRY_COMPARE_WITH_TIMEOUT(mine->size(), reference->size(), 10000);
    QVERIFY(looksAlike(mine, reference, QStringLiteral("changed-after-end-differs-"), QStringLiteral("made-after-change-")));

    // What the window shows, not only a fresh grab of the row.
    QVERIFY(looksAlike(view.get(), after.get(), QStringLiteral("changed-after-end-window-differs-"),
                       QStringLiteral("made-after-change-window-")));
    // What the window last painted, not a paint made for the grab.
    settle();
    QTRY_VERIFY_WITH_TIMEOUT(onScreen(view.get()) == fresh(view.get()), 10000);
}

void TestAssistantBlocks::finishedBlocksStayLaidOut()
{
    auto view = newView();
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    const auto paragraph = [](int i) {
        return QStringLiteral("Paragraph %1 holds a few words about the change.\n\n").arg(i);
    };
    for (int i = 0; i < 5; ++i) {
        view->appendAssistantDelta(paragraph(i));
        view->flushStreamPaint();
    }
    QTextBrowser *main = view->itemAt(0).browser;
    QVERIFY(main);
    QTextBlock first = main->document()->begin();
    QVERIFY2(first.text().startsWith(QLatin1String("Paragraph 0")), qPrintable(main->toPlainText()));
    first.setUserState(4242);
    int openChars = 0;
    for (int i = 5; i < 400; ++i) {
        view->appendAssistantDelta(paragraph(i).left(20));
        view->flushStreamPaint();
        view->appendAssistantDelta(paragraph(i).mid(20));
        view->flushStreamPaint();
        for (QTextBrowser *tail : shownOpenEnds(view->itemAt(0).content, view.get()))
            openChars = qMax(openChars, int(tail->toPlainText().size()));
    }
    // The first paragraph is the very block it was: never set again.
    QCOMPARE(view->itemAt(0).browser, main);
    QCOMPARE(main->document()->begin().userState(), 4242);
    QVERIFY(main->toPlainText().contains(QLatin1String("Paragraph 398")));
    // What is rendered again at a paint stays one paragraph long.
    QVERIFY2(openChars < 200, qPrintable(QString::number(openChars)));
}

namespace {

// The part of a viewport its widgets painted, in the viewport's coordinates.
class PaintedRegion final : public QObject {
public:
    explicit PaintedRegion(QWidget *viewport)
        : m_viewport(viewport)
    {
        qApp->installEventFilter(this);
    }
    ~PaintedRegion() override { qApp->removeEventFilter(this); }
    QRegion region;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (widget != m_viewport && !m_viewport->isAncestorOf(widget))
            return false;
        for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
            region += QRect(widget->mapTo(m_viewport, r.topLeft()), r.size()).intersected(m_viewport->rect());
        return false;
    }

private:
    QWidget *m_viewport;
};

qint64 areaOf(const QRegion &region)
{
    qint64 area = 0;
    for (const QRect &r : region)
        area += qint64(r.width()) * r.height();
    return area;
}

} // namespace

void TestAssistantBlocks::streamPaintDrawsOnlyWhatChanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QString prose;
    for (int i = 0; i < 12; ++i)
        prose += QStringLiteral("Paragraph %1 tells how the **lock** is taken in `step_%1()` and why it wraps.\n\n").arg(i);
    QTest::newRow("paragraphs, 23 characters at a time") << prose << 23;
    QString code = QStringLiteral("Then:\n\n```cpp src/a.cpp\n");
    for (int i = 0; i < 30; ++i)
        code += QStringLiteral("int value%1 = compute(%1);\n").arg(i);
    code += QStringLiteral("```\n\nDone.\n");
    QTest::newRow("a code card, 17 characters at a time") << code << 17;
    QString sections;
    for (int i = 0; i < 6; ++i)
        sections += QStringLiteral("## Step %1\n\n- keep the entry\n- drop the lock\n\n| file | n |\n|---|---|\n| a%1 | 1 |\n\n").arg(i);
    QTest::newRow("headings, lists and tables, 11 characters at a time") << sections << 11;
}

// Once a streamed answer fills the view, a paint draws what changed: the
// strip the view scrolls into sight and the open end, not the whole view
// (the follow-scroll moved rows that drew everything again each frame).
void TestAssistantBlocks::streamPaintDrawsOnlyWhatChanged()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    QString filler;
    for (int i = 0; i < 60; ++i)
        filler += QStringLiteral("Earlier paragraph %1 of the answer, long enough to take a line or two here.\n\n").arg(i);
    view->appendAssistantDelta(filler);
    view->flushStreamPaint();
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 10000);
    settle();
    const qint64 whole = qint64(view->viewport()->width()) * view->viewport()->height();
    PaintedRegion painted(view->viewport());
    int paints = 0;
    int wholeViews = 0;
    QStringList after;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        painted.region = QRegion();
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        settle();
        if (painted.region.isEmpty())
            continue;
        ++paints;
        if (areaOf(painted.region) * 2 >= whole) {
            ++wholeViews;
            after << text.mid(0, at + chunk).right(24);
        }
    }
    // It still follows the end and draws. Finished blocks going into their
    // browser draw it again (the text layout updates all of it), so a few
    // paints may take the view; the others draw the strip and the open end.
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(paints > 5);
    QVERIFY2(wholeViews * 4 <= paints,
             qPrintable(QStringLiteral("%1 of %2 paints drew half the view or more, after: %3")
                            .arg(wholeViews)
                            .arg(paints)
                            .arg(after.join(QLatin1String(" / ")))));
    view->finalizeAssistantStream(filler + text);
}

void TestAssistantBlocks::bigStreamStepDrawsEachWidgetOnce_data()
{
    QTest::addColumn<QString>("part");
    // About three of the view's heights of parts a step.
    QTest::addColumn<int>("perStep");
    QTest::newRow("paragraphs")
        << QStringLiteral("Paragraph %1 tells how the **lock** is taken in `step_%1()` and why it wraps at the row's end "
                          "when the words run on past it.\n\n")
        << 30;
    QTest::newRow("code cards with a path between paragraphs")
        << QStringLiteral("Part %1 moves the check in `src/a%1.cpp` before the loop.\n\n```cpp src/a%1.cpp\n"
                          "void step%1(Entry &e)\n{\n    e.write();\n}\n```\n\n")
        << 10;
    QTest::newRow("headings, lists and tables")
        << QStringLiteral("## Step %1\n\n- keep the entry\n- drop the lock\n\n| file | n |\n|---|---|\n| a%1 | 1 |\n\n")
        << 10;
}

// A stream step that adds more than the view shows, the view following the
// end, draws each widget in the view once: laid out level by level, each
// level and then the follow-scroll drew them again, and a code card's new
// title twice. The answer ends as the same answer made at once shows.
void TestAssistantBlocks::bigStreamStepDrawsEachWidgetOnce()
{
    QFETCH(QString, part);
    QFETCH(int, perStep);
    auto view = streamingView(720, 420);
    QVERIFY(view);
    const auto parts = [&part](int from, int to) {
        QString text;
        for (int i = from; i < to; ++i)
            text += part.arg(i);
        return text;
    };
    const int steps = 8;
    QString text = parts(0, perStep);
    view->appendAssistantDelta(text);
    view->flushStreamPaint();
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && bar->maximum() > 0 && bar->value() == bar->maximum(), 10000);
    settle();

    QHash<QObject *, int> paints;
    const auto counter = [&paints, port = view->viewport()](QObject *watched, QEvent *event) {
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && (watched == port || port->isAncestorOf(static_cast<QWidget *>(watched))))
            ++paints[watched];
    };
    struct Filter final : QObject {
        std::function<void(QObject *, QEvent *)> seen;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            seen(watched, event);
            return false;
        }
    } filter;
    filter.seen = counter;
    qApp->installEventFilter(&filter);
    auto *due = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(due);
    int step = 0;
    int drawn = 0;
    QStringList twice;
    // Runs after the view's own paint step: what was drawn since the last
    // one is that step's drawing.
    connect(due, &QTimer::timeout, view.get(), [&] {
        for (auto it = paints.cbegin(); it != paints.cend(); ++it) {
            if (it.value() > 1)
                twice << QStringLiteral("step %1: %2 drawn %3 times").arg(step).arg(it.key()->objectName()).arg(it.value());
        }
        drawn += paints.isEmpty() ? 0 : 1;
        paints.clear();
        if (++step < steps) {
            const QString more = parts(step * perStep, (step + 1) * perStep);
            text += more;
            view->appendAssistantDelta(more);
        }
    });
    view->appendAssistantDelta(parts(perStep, 2 * perStep));
    text += parts(perStep, 2 * perStep);
    // A step's pieces may take more than one paint, the last of them with
    // nothing left to draw: the stream is caught up once its timer rests.
    QTRY_VERIFY_WITH_TIMEOUT(step >= steps && !due->isActive(), 20000);
    settle();
    for (auto it = paints.cbegin(); it != paints.cend(); ++it) {
        if (it.value() > 1)
            twice << QStringLiteral("last step: %1 drawn %2 times").arg(it.key()->objectName()).arg(it.value());
    }
    qApp->removeEventFilter(&filter);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY2(drawn >= steps / 2, qPrintable(QString::number(drawn)));
    QVERIFY2(twice.isEmpty(), qPrintable(twice.mid(0, 12).join(QLatin1String("; "))));

    view->finalizeAssistantStream(text);
    auto whole = newView();
    QVERIFY(whole);
    whole->resize(view->size());
    whole->setMotionEnabled(false);
    whole->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(whole->itemAt(0).content && whole->itemAt(0).realized, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(view->itemAt(0).content->size(), whole->itemAt(0).content->size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(whole->verticalScrollBar()->value(), whole->verticalScrollBar()->maximum(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("big-steps-streamed-") + tag));
    QVERIFY(TestShots::save(whole.get(), QStringLiteral("transcript"), QStringLiteral("big-steps-whole-") + tag));
    QVERIFY(looksAlike(view.get(), whole.get(), QStringLiteral("big-steps-streamed-differs-"),
                       QStringLiteral("big-steps-whole-reference-")));
}

void TestAssistantBlocks::bigStepsShowWhatAFreshPaintShows_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<int>("perStep");
    QTest::addColumn<QString>("during");
    // What the answer starts with, before the first part.
    QTest::addColumn<QString>("start");
    const QString prose = QStringLiteral("Paragraph %1 tells how the **lock** is taken in `step_%1()` and why it wraps at "
                                         "the row's end when the words run on past it.\n\n");
    // Cut where a step ends: inside a fence, inside a table's row.
    const QString fence = QStringLiteral("Part %1 moves the check.\n\n```cpp src/a%1.cpp\nvoid step%1(Entry &e)\n{\n"
                                         "    e.write();\n    e.flush();\n    e.close();\n");
    const QString fenceEnd = QStringLiteral("}\n```\n\n");
    const QString row = QStringLiteral("## Step %1\n\n| file | n |\n|---|---|\n| a%1 | 1 |\n| b%1 ");
    QTest::newRow("paragraphs") << prose << 30 << QString() << QString();
    QTest::newRow("each step ends inside a code fence")
        << fenceEnd + fence << 6 << QString() << QStringLiteral("```cpp src/first.cpp\nvoid first()\n{\n");
    QTest::newRow("each step ends inside a table row")
        << QStringLiteral("| 2 |\n\n") + row << 8 << QString() << QStringLiteral("| file | n |\n|---|---|\n| first ");
    QTest::newRow("steps of ten views, then a burst of thirty") << prose << 100 << QStringLiteral("stall") << QString();
    QTest::newRow("scrolled up midway") << prose << 30 << QStringLiteral("up") << QString();
    QTest::newRow("text selected midway") << prose << 30 << QStringLiteral("select") << QString();
    QTest::newRow("text selected in the open end midway") << prose << 30 << QStringLiteral("select tail") << QString();
    QTest::newRow("the window narrower midway") << prose << 30 << QStringLiteral("narrow") << QString();
    QTest::newRow("a window lower than a line") << prose << 3 << QStringLiteral("low") << QString();
    QTest::newRow("the window hidden midway") << prose << 30 << QStringLiteral("hide") << QString();
    QTest::newRow("the dark theme midway") << prose << 30 << QStringLiteral("dark") << QString();
    QTest::newRow("right to left midway") << prose << 30 << QStringLiteral("rtl") << QString();
    QTest::newRow("a second view streaming beside it") << prose << 30 << QStringLiteral("second") << QString();
    QTest::newRow("a second answer below a finished one") << prose << 30 << QStringLiteral("above") << QString();
    QTest::newRow("another font midway") << prose << 30 << QStringLiteral("font") << QString();
    QTest::newRow("the window taller midway") << prose << 30 << QStringLiteral("taller") << QString();
    QTest::newRow("a link clicked midway")
        << QStringLiteral("Paragraph %1 points to [the notes of %1](https://example.com/notes/%1) and wraps at the row's "
                          "end when the words run on past it.\n\n")
        << 30 << QStringLiteral("link") << QString();
}

// Steps of several views' heights each, the view following the end: after
// each, what the window shows is what a fresh paint draws, the end is
// followed unless the user scrolled away, a place or selection the user made
// holds, and the finished answer looks as the same answer made at once.
void TestAssistantBlocks::bigStepsShowWhatAFreshPaintShows()
{
    QFETCH(QString, part);
    QFETCH(int, perStep);
    QFETCH(QString, during);
    QFETCH(QString, start);
    const int height = during == QLatin1String("low") ? 14 : 420;
    auto view = streamingView(720, height);
    QVERIFY(view);
    std::unique_ptr<ChatTranscriptView> second;
    if (during == QLatin1String("second")) {
        second = streamingView(720, height);
        QVERIFY(second);
    }
    const auto parts = [&part](int from, int to) {
        QString text;
        for (int i = from; i < to; ++i)
            text += part.arg(i);
        return text;
    };
    QString earlier;
    if (during == QLatin1String("above")) {
        earlier = parts(0, perStep);
        view->appendAssistantDelta(earlier);
        view->flushStreamPaint();
        view->finalizeAssistantStream(earlier);
        view->beginAssistantStream(QStringLiteral("Agent"));
    }
    QScrollBar *bar = view->verticalScrollBar();
    QString text;
    QString selected;
    QTextBrowser *chosen = nullptr;
    int held = -1;
    const int steps = 6;
    for (int step = 0; step < steps; ++step) {
        const bool midway = step == 2;
        if (midway && during == QLatin1String("up")) {
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
            settle();
            QVERIFY(!view->sticksToBottom());
            held = bar->value();
        }
        if (midway && during.startsWith(QLatin1String("select"))) {
            const bool tail = during.endsWith(QLatin1String("tail"));
            const auto bodies = view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
            for (QTextBrowser *b : bodies) {
                if (b->isVisible() && b->visibleRegion().boundingRect().height() > 30 && b->property("streamTail").toBool() == tail)
                    chosen = b;
            }
            QVERIFY(chosen);
            const QRect seen = chosen->viewport()->visibleRegion().boundingRect();
            const QPoint from(seen.left() + 4, seen.top() + 8);
            QTest::mousePress(chosen->viewport(), Qt::LeftButton, {}, from);
            QTest::mouseMove(chosen->viewport(), from + QPoint(120, 0));
            QTest::mouseRelease(chosen->viewport(), Qt::LeftButton, {}, from + QPoint(160, 0));
            selected = chosen->textCursor().selectedText();
            QVERIFY2(!selected.isEmpty(), "nothing selected");
        }
        if (midway && during == QLatin1String("link")) {
            QSignalSpy clicked(view.get(), &ChatTranscriptView::citationClicked);
            const auto bodies = view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
            QPoint at;
            QTextBrowser *target = nullptr;
            for (QTextBrowser *b : bodies) {
                if (!b->isVisible() || b->property("streamTail").toBool())
                    continue;
                const QRegion seen = b->viewport()->visibleRegion();
                for (QTextCursor found = b->document()->find(QStringLiteral("notes of")); !found.isNull() && !target;
                     found = b->document()->find(QStringLiteral("notes of"), found)) {
                    const QPoint c = b->cursorRect(found).center() - QPoint(8, 0);
                    if (seen.contains(c)) {
                        target = b;
                        at = c;
                    }
                }
            }
            QVERIFY(target);
            QTest::mouseClick(target->viewport(), Qt::LeftButton, {}, at);
            QTRY_COMPARE_WITH_TIMEOUT(clicked.size(), 1, 10000);
            QVERIFY(clicked.first().first().toUrl().path().startsWith(QLatin1String("/notes/")));
            QVERIFY(view->sticksToBottom());
        }
        if (midway && during == QLatin1String("narrow"))
            view->resize(560, height);
        if (midway && during == QLatin1String("hide"))
            view->hide();
        if (midway && during == QLatin1String("dark"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        if (midway && during == QLatin1String("rtl"))
            QApplication::setLayoutDirection(Qt::RightToLeft);
        if (midway && during == QLatin1String("font"))
            changeFont(during);
        if (midway && during == QLatin1String("taller"))
            view->resize(720, 2 * height);
        if (step == steps - 1 && during == QLatin1String("hide")) {
            view->show();
            QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        }
        const int count = during == QLatin1String("stall") && step == 3 ? 3 * perStep : perStep;
        const QString more = (step == 0 ? start : QString()) + parts(step * perStep, step * perStep + count);
        text += more;
        view->appendAssistantDelta(more);
        if (second)
            second->appendAssistantDelta(more);
        view->flushStreamPaint();
        if (second)
            second->flushStreamPaint();
        settle();
        if (!view->isVisible())
            continue;
        if (held >= 0)
            QCOMPARE(bar->value(), held);
        else if (step > 0)
            QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
        // The text went on into the segment's browser: the selection with it.
        if (chosen) {
            QTextBrowser *holder = selectingBody(view.get());
            QVERIFY(holder);
            QCOMPARE(holder->textCursor().selectedText(), selected);
            chosen = holder;
        }
        for (ChatTranscriptView *v : {view.get(), second.get()}) {
            if (!v)
                continue;
            const QImage shown = onScreen(v);
            const QImage drawn = fresh(v);
            if (shown != drawn) {
                QVERIFY(TestShots::savePixmap(QPixmap::fromImage(shown), QStringLiteral("transcript"), QStringLiteral("big-step-shown")));
                QVERIFY(TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("big-step-fresh")));
            }
            QVERIFY2(shown == drawn, qPrintable(QStringLiteral("step %1, at %2 of %3").arg(step).arg(v->verticalScrollBar()->value())
                                                    .arg(v->verticalScrollBar()->maximum())));
        }
    }
    view->finalizeAssistantStream(text);
    if (second)
        second->finalizeAssistantStream(text);
    if (held >= 0)
        bar->setValue(bar->maximum());
    auto whole = newView();
    QVERIFY(whole);
    whole->resize(view->size());
    whole->setMotionEnabled(false);
    if (!earlier.isEmpty())
        whole->appendBubble(QStringLiteral("agent"), {}, earlier);
    whole->appendBubble(QStringLiteral("agent"), {}, text);
    const int last = earlier.isEmpty() ? 0 : 1;
    QTRY_VERIFY_WITH_TIMEOUT(whole->itemAt(last).content && whole->itemAt(last).realized, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(view->itemAt(last).content->size(), whole->itemAt(last).content->size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(whole->verticalScrollBar()->value(), whole->verticalScrollBar()->maximum(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
    if (chosen)
        chosen->setTextCursor(QTextCursor(chosen->document()));
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("big-steps-after-") + tag));
    QVERIFY(looksAlike(view.get(), whole.get(), QStringLiteral("big-steps-after-differs-"),
                       QStringLiteral("big-steps-after-reference-")));
    if (second)
        QVERIFY(looksAlike(second.get(), whole.get(), QStringLiteral("big-steps-beside-differs-"),
                           QStringLiteral("big-steps-beside-reference-")));
}

void TestAssistantBlocks::openEndSelectionStaysWhileTheStreamGoesOn_data()
{
    QTest::addColumn<QString>("before");
    // Selected with the mouse in the open end: the prose's or the open card's.
    QTest::addColumn<QString>("select");
    QTest::addColumn<bool>("inCode");
    // Each streamed in a paint of its own after the selection.
    QTest::addColumn<QStringList>("after");
    // What stays selected and what Ctrl+C copies.
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("during");
    // The answer's final text when another than the one streamed.
    QTest::addColumn<QString>("final");
    QString many;
    for (int i = 0; i < 40; ++i)
        many += QStringLiteral("Paragraph %1 tells how the lock is taken and why it wraps at the row's end.\n\n").arg(i);
    const QString paragraph = QStringLiteral("A finished paragraph.\n\nThe open paragraph tells how the lock");
    QTest::newRow("a paragraph's words, small steps")
        << paragraph << QStringLiteral("open paragraph") << false
        << QStringList{QStringLiteral(" is"), QStringLiteral(" taken"), QStringLiteral(" and freed.\n\nThe next"), QStringLiteral(" one.")}
        << QStringLiteral("open paragraph") << QString() << QString();
    QTest::newRow("a paragraph's words, one big step")
        << paragraph << QStringLiteral("open paragraph") << false
        << QStringList{QStringLiteral(" is taken and freed.\n\n") + many + QStringLiteral("The last")}
        << QStringLiteral("open paragraph") << QString() << QString();
    QTest::newRow("up to the open end's last letter")
        << paragraph << QStringLiteral("the lock") << false
        << QStringList{QStringLiteral(" is taken"), QStringLiteral(".\n\n") + many}
        << QStringLiteral("the lock") << QString() << QString();
    QTest::newRow("a bold mark closes over the selection")
        << QStringLiteral("It takes the **lock fi") << QStringLiteral("takes the **lock") << false
        << QStringList{QStringLiteral("rst** and"), QStringLiteral(" then writes.")}
        << QStringLiteral("takes the lock") << QString() << QString();
    QTest::newRow("only a bold mark selected")
        << QStringLiteral("It is **") << QStringLiteral("**") << false
        << QStringList{QStringLiteral("bold"), QStringLiteral("** now.")}
        << QString() << QString() << QString();
    QTest::newRow("an open list item")
        << QStringLiteral("Steps:\n\n- keep the lock\n- write the entry") << QStringLiteral("the entry") << false
        << QStringList{QStringLiteral(" out\n- flush"), QStringLiteral(" it\n- close it\n\nDone.")}
        << QStringLiteral("the entry") << QString() << QString();
    QTest::newRow("a heading becomes a paragraph and a list")
        << QStringLiteral("Notes on it:\n-") << QStringLiteral("Notes on") << false
        << QStringList{QStringLiteral(" first point"), QStringLiteral("\n- second point\n\nEnd.")}
        << QStringLiteral("Notes on") << QString() << QString();
    QTest::newRow("an open quote")
        << QStringLiteral("> the quoted line goes\n> on here") << QStringLiteral("quoted line") << false
        << QStringList{QStringLiteral(" and on\n> more"), QStringLiteral("\n\nAfter.")}
        << QStringLiteral("quoted line") << QString() << QString();
    QTest::newRow("a table row completes")
        << QStringLiteral("| file | n |\n|---|---|\n| alpha.cpp | 1 |\n| beta.cpp | 2") << QStringLiteral("beta.cpp") << false
        << QStringList{QStringLiteral(" |\n| gamma"), QStringLiteral(".cpp | 3 |\n\nAfter.")}
        << QStringLiteral("beta.cpp") << QString() << QString();
    QTest::newRow("an open code card")
        << QStringLiteral("Text.\n\n```cpp\nint main()\n{\n    return") << QStringLiteral("return") << true
        << QStringList{QStringLiteral(" 0;\n"), QStringLiteral("}\n```\n\nAfter the code.")}
        << QStringLiteral("return") << QString() << QString();
    QTest::newRow("a fence opens under the open end")
        << QStringLiteral("Intro words here") << QStringLiteral("words here") << false
        << QStringList{QStringLiteral("\n\n```cpp\nint x"), QStringLiteral(" = 1;\n```\n\nAfter.")}
        << QStringLiteral("words here") << QString() << QString();
    QTest::newRow("right to left words")
        << QStringLiteral("این تابع در فایل اصلی") << QStringLiteral("تابع در") << false
        << QStringList{QStringLiteral(" است و"), QStringLiteral(" قفل را می‌گیرد.\n\nبعد")}
        << QStringLiteral("تابع در") << QStringLiteral("rtl") << QString();
    QTest::newRow("scrolled away after selecting")
        << many + QStringLiteral("The open paragraph tells how") << QStringLiteral("open paragraph") << false
        << QStringList{QStringLiteral(" the lock is taken.\n\n") + many, QStringLiteral("The end.")}
        << QStringLiteral("open paragraph") << QStringLiteral("scroll") << QString();
    // Marks and a link's address go as they close; the same characters
    // coming later are not the ones selected.
    QTest::newRow("a link's address selected, the same word comes after")
        << QStringLiteral("Read [guide](guide") << QStringLiteral("guide") << false
        << QStringList{QStringLiteral(") and the guide")}
        << QString() << QString() << QString();
    QTest::newRow("a bold mark selected, another opens after")
        << QStringLiteral("It is **") << QStringLiteral("**") << false
        << QStringList{QStringLiteral("bold** and **")}
        << QString() << QString() << QString();
    QString longLine = QStringLiteral("**");
    for (int i = 0; longLine.size() < 3200; ++i)
        longLine += i == 30 ? QStringLiteral("the marked words ") : QStringLiteral("filler %1 ").arg(i);
    QTest::newRow("a bold mark closes over a long open line")
        << longLine << QStringLiteral("marked words") << false
        << QStringList{QStringLiteral("end** and"), QStringLiteral(" more.")}
        << QStringLiteral("marked words") << QString() << QString();
    // A long paragraph with marks goes on from its last piece, put in anew
    // at each paint: a selection in that piece or over its start.
    QTest::newRow("marked paragraph, its last piece selected")
        << QStringLiteral("It takes the `lock` and *marks* the entry") << QStringLiteral("entry") << false
        << QStringList{QStringLiteral(" as `done` and"), QStringLiteral(" **writes** it [out](out.md) and more"),
                       QStringLiteral(" words.\n\nNext.")}
        << QStringLiteral("entry") << QString() << QString();
    QTest::newRow("marked paragraph, over its last piece's start")
        << QStringLiteral("It takes the `lock` and *marks* the `entry` as wri") << QStringLiteral("as wri") << false
        << QStringList{QStringLiteral("tten `now`"), QStringLiteral(" and *then* more.")}
        << QStringLiteral("as wri") << QString() << QString();
    QTest::newRow("the window narrowed after selecting")
        << paragraph << QStringLiteral("open paragraph") << false
        << QStringList{QStringLiteral(" is taken and the entry is written in the meantime.\n\nThe next"), QStringLiteral(" one.")}
        << QStringLiteral("open paragraph") << QStringLiteral("narrow") << QString();
    QTest::newRow("the final text is another")
        << paragraph << QStringLiteral("open paragraph") << false
        << QStringList{QStringLiteral(" is taken.")}
        << QStringLiteral("open paragraph") << QString()
        << QStringLiteral("A finished paragraph, redone.\n\nThe open paragraph tells how the lock is taken.");
}

// A selection the user makes in what is still being written keeps the same
// characters selected, and Ctrl+C copies them, while more comes and after
// the answer's end, wherever the stream moves its text.
void TestAssistantBlocks::openEndSelectionStaysWhileTheStreamGoesOn()
{
    QFETCH(QString, before);
    QFETCH(QString, select);
    QFETCH(bool, inCode);
    QFETCH(QStringList, after);
    QFETCH(QString, kept);
    QFETCH(QString, during);
    QFETCH(QString, final);
    if (during == QLatin1String("rtl"))
        QApplication::setLayoutDirection(Qt::RightToLeft);
    const auto restore = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
    auto view = streamingView(720, 420);
    QVERIFY(view);
    auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    QString text;
    const auto streamed = [&](const QString &delta) {
        text += delta;
        view->appendAssistantDelta(delta);
        QVERIFY(paint->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
        settle();
    };
    streamed(before);
    if (QTest::currentTestFailed())
        return;
    // The open end: the prose browser still written, or the open card's body.
    QWidget *open = nullptr;
    if (inCode) {
        const auto bodies = view->findChildren<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
        QVERIFY(!bodies.isEmpty());
        open = bodies.constLast();
    } else {
        for (QTextBrowser *b : view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"))) {
            if (b->property("streamTail").toBool() && !b->isHidden())
                open = b;
        }
    }
    QVERIFY(open);
    auto *prose = qobject_cast<QTextBrowser *>(open);
    auto *code = qobject_cast<QPlainTextEdit *>(open);
    QTextDocument *doc = prose ? prose->document() : code->document();
    // The last of twins: the words repeated before it must not take it.
    const QTextCursor found = doc->find(select, doc->characterCount(), QTextDocument::FindBackward);
    QVERIFY2(!found.isNull(), qPrintable(doc->toPlainText()));
    const auto pointAt = [&](int position) {
        QTextCursor at(doc);
        at.setPosition(position);
        const QRect caret = prose ? prose->cursorRect(at) : code->cursorRect(at);
        return QPoint(caret.left(), caret.center().y());
    };
    QWidget *port = prose ? prose->viewport() : code->viewport();
    // Right to left, the selection's start is its right end: dragged all the same.
    const QPoint from = pointAt(found.selectionStart());
    const QPoint to = pointAt(found.selectionEnd());
    QTest::mousePress(port, Qt::LeftButton, {}, from);
    QTest::mouseMove(port, (from + to) / 2);
    QTest::mouseMove(port, to);
    QTest::mouseRelease(port, Qt::LeftButton, {}, to);
    const auto selection = [&]() -> std::pair<QWidget *, QString> {
        QWidget *holder = nullptr;
        QString shown;
        for (QTextBrowser *b : view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"))) {
            if (b->isVisibleTo(view.get()) && b->textCursor().hasSelection()) {
                if (holder)
                    return {nullptr, QStringLiteral("two selections")};
                holder = b;
                shown = b->textCursor().selectedText();
            }
        }
        for (QPlainTextEdit *b : view->findChildren<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))) {
            if (b->isVisibleTo(view.get()) && b->textCursor().hasSelection()) {
                if (holder)
                    return {nullptr, QStringLiteral("two selections")};
                holder = b;
                shown = b->textCursor().selectedText();
            }
        }
        return {holder, shown};
    };
    QCOMPARE(selection().second, select);
    const auto copied = [&]() {
        QWidget *holder = selection().first;
        if (!holder)
            return QStringLiteral("no selection");
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(holder, Qt::Key_C, Qt::ControlModifier);
        return QGuiApplication::clipboard()->text();
    };
    // A part of a list item copies with the line break before it, as it
    // does in a finished answer: later copies give what this one gave.
    const QString copy = copied();
    QVERIFY2(copy == select || copy == QLatin1Char('\n') + select, qPrintable(copy));
    const QString keptCopy = kept == select ? copy : kept;
    // Where there is a selection clipboard (X11), it holds what is selected.
    QClipboard *clipboard = QGuiApplication::clipboard();
    const bool primary = clipboard->supportsSelection();
    if (primary)
        QCOMPARE(clipboard->text(QClipboard::Selection), copy);
    QScrollBar *bar = view->verticalScrollBar();
    int held = -1;
    if (during == QLatin1String("narrow")) {
        view->resize(360, view->height());
        settle();
        QCOMPARE(selection().second, select);
    }
    if (during == QLatin1String("scroll")) {
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        settle();
        QVERIFY(!view->sticksToBottom());
        held = bar->value();
    }
    for (qsizetype i = 0; i < after.size(); ++i) {
        streamed(after.at(i));
        if (QTest::currentTestFailed())
            return;
        // A bold mark's characters go once it closes; the words stay.
        const QString now = selection().second;
        QVERIFY2(now == kept || (now == select && i + 1 < after.size()), qPrintable(QStringLiteral("step %1: %2").arg(i).arg(now)));
        if (i == 0) {
            QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"),
                                    QStringLiteral("open-end-selection-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
        }
        if (held >= 0)
            QCOMPARE(bar->value(), held);
    }
    const auto holds = [&]() {
        if (kept.isEmpty()) {
            // Nothing of it is left: nothing is selected, and the selection
            // clipboard keeps none of what went.
            QVERIFY(!selection().first);
            QCOMPARE(selection().second, QString());
            if (primary)
                QVERIFY(clipboard->text(QClipboard::Selection).isEmpty());
            return;
        }
        if (primary)
            QCOMPARE(clipboard->text(QClipboard::Selection), keptCopy);
        QCOMPARE(copied(), keptCopy);
    };
    holds();
    if (QTest::currentTestFailed())
        return;
    view->finalizeAssistantStream(final.isEmpty() ? text : final);
    settle();
    QCOMPARE(selection().second, kept);
    holds();
    if (held >= 0)
        QCOMPARE(bar->value(), held);
}

void TestAssistantBlocks::placeInAnAnswerStaysWhenItsBlockIsMadeAnew_data()
{
    // The characters selected, clicked before, or in the piece given the
    // focus; "Copy" is the code card's button.
    QTest::addColumn<QString>("target");
    // "select" with the mouse, "select away" and then the focus taken
    // elsewhere, "select held" with the button still down over the switch
    // and the drag going on after it, "click" for a caret, "focus" as Tab
    // gives it.
    QTest::addColumn<QString>("how");
    // "theme", "font", "direction" or "language", as the application
    // switches them; "theme twice", to dark and back before the user goes
    // on; "wrap", code lines no longer wrapped, which keeps the block.
    QTest::addColumn<QString>("change");
    // Switched while the answer streams, which goes on and ends after it.
    QTest::addColumn<bool>("streaming");
    const QString prose = QStringLiteral("Intro paragraph");
    const QString cell = QStringLiteral("takes the lock");
    const QString item = QStringLiteral("write the entry");
    const QString code = QStringLiteral("lockAll");
    const QString rtl = QStringLiteral("تابع در");
    const QString open = QStringLiteral("open paragraph");
    const QString copy = QStringLiteral("Copy");
    const QString select = QStringLiteral("select");
    const QString click = QStringLiteral("click");
    const QString focus = QStringLiteral("focus");
    const QString theme = QStringLiteral("theme");
    QTest::newRow("finished, prose selected, theme") << prose << select << theme << false;
    QTest::newRow("finished, code body selected, theme") << code << select << theme << false;
    QTest::newRow("finished, table cell selected, theme") << cell << select << theme << false;
    QTest::newRow("finished, list item selected, theme") << item << select << theme << false;
    QTest::newRow("finished, right to left selected, theme") << rtl << select << theme << false;
    QTest::newRow("finished, clicked caret, theme") << item << click << theme << false;
    QTest::newRow("finished, focused prose, theme") << cell << focus << theme << false;
    QTest::newRow("finished, focused copy button, theme") << copy << focus << theme << false;
    QTest::newRow("finished, prose selected, font") << prose << select << QStringLiteral("font") << false;
    QTest::newRow("finished, code body selected, direction") << code << select << QStringLiteral("direction") << false;
    QTest::newRow("finished, code body selected, wrap") << code << select << QStringLiteral("wrap") << false;
    QTest::newRow("finished, list item selected, focus gone, language")
        << item << QStringLiteral("select away") << QStringLiteral("language") << false;
    const QString held = QStringLiteral("select held");
    QTest::newRow("finished, prose drag held, theme") << prose << held << theme << false;
    QTest::newRow("finished, code body drag held, language") << code << held << QStringLiteral("language") << false;
    QTest::newRow("streaming, open end drag held, theme") << open << held << theme << true;
    QTest::newRow("finished, code body drag held, theme twice") << code << held << QStringLiteral("theme twice") << false;
    QTest::newRow("streaming, open end selected, theme") << open << select << theme << true;
    QTest::newRow("streaming, finished table cell selected, theme") << cell << select << theme << true;
    QTest::newRow("streaming, code body selected, font") << code << select << QStringLiteral("font") << true;
    QTest::newRow("streaming, clicked caret, direction") << prose << click << QStringLiteral("direction") << true;
    QTest::newRow("streaming, focused open end, language") << open << focus << QStringLiteral("language") << true;
}

// An answer made anew for another theme, font, language or direction keeps
// the user's selection on the same characters, with Ctrl+C copying them, a
// click's caret where it was and the keyboard focus, in a finished answer
// and in one still streaming, while it goes on and after its end.
void TestAssistantBlocks::placeInAnAnswerStaysWhenItsBlockIsMadeAnew()
{
    QFETCH(QString, target);
    QFETCH(QString, how);
    QFETCH(QString, change);
    QFETCH(bool, streaming);
    const QFont appFont = QApplication::font();
    const auto restoreFont = qScopeGuard([appFont] { QApplication::setFont(appFont); });
    std::optional<LocaleManager> locale;
    const auto restoreLanguage = qScopeGuard([&] {
        if (locale)
            m_settings->setLanguage(QStringLiteral("en"));
    });
    auto view = newView();
    QVERIFY(view);
    view->resize(720, 420);
    view->setMotionEnabled(false);
    QString earlier;
    for (int i = 0; i < 8; ++i)
        earlier += QStringLiteral("Earlier answer, paragraph %1, that fills the view above.\n\n").arg(i);
    view->appendBubble(QStringLiteral("agent"), {}, earlier);
    view->beginAssistantStream(QStringLiteral("Agent"));
    auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    const QStringList steps{
        QStringLiteral("Intro paragraph about the lock.\n\nاین تابع در فایل اصلی قفل را می‌گیرد.\n\n"
                       "| file | role |\n|---|---|\n| alpha.cpp | takes the lock |\n| beta.cpp | frees it |\n\n"),
        QStringLiteral("Steps:\n\n- keep the lock\n- write the entry\n- flush it\n\n"
                       "```cpp\nint main()\n{\n    return lockAll();\n}\n```\n\n"),
        QStringLiteral("The open paragraph tells how the lock"),
        QStringLiteral(" is freed.\n\nDone, with one more paragraph.")};
    QString text;
    const auto streamed = [&](const QString &delta) {
        text += delta;
        view->appendAssistantDelta(delta);
        QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
        settle();
    };
    for (qsizetype i = 0; i < (streaming ? 3 : 4); ++i) {
        streamed(steps.at(i));
        if (QTest::currentTestFailed())
            return;
    }
    if (!streaming) {
        view->finalizeAssistantStream(text);
        settle();
    }
    const int row = view->itemCount() - 1;
    // The piece of the answer's block that holds `target`, and where it stands.
    const auto pieceWith = [&]() -> std::pair<QWidget *, int> {
        QWidget *block = view->itemAt(row).content;
        if (!block)
            return {};
        if (target == QLatin1String("Copy"))
            return {block->findChild<QPushButton *>(QStringLiteral("chatCodeCopy")), -1};
        for (QTextBrowser *b : block->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"))) {
            if (b->isVisibleTo(block) && b->toPlainText().contains(target))
                return {b, int(b->toPlainText().indexOf(target))};
        }
        for (QPlainTextEdit *b : block->findChildren<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))) {
            if (b->isVisibleTo(block) && b->toPlainText().contains(target))
                return {b, int(b->toPlainText().indexOf(target))};
        }
        return {};
    };
    const auto [piece, at] = pieceWith();
    QVERIFY(piece);
    auto *prose = qobject_cast<QTextBrowser *>(piece);
    auto *code = qobject_cast<QPlainTextEdit *>(piece);
    view->ensureWidgetVisible(piece);
    settle();
    const auto pointAt = [&](int position) {
        QTextCursor c(prose ? prose->document() : code->document());
        c.setPosition(position);
        const QRect caret = prose ? prose->cursorRect(c) : code->cursorRect(c);
        return QPoint(caret.left(), caret.center().y());
    };
    QWidget *port = prose ? prose->viewport() : code ? code->viewport() : nullptr;
    const bool selecting = how.startsWith(QLatin1String("select"));
    // Held, the drag goes through the window, where Qt gives its moves to
    // the widget pressed: half of it before the switch.
    QString selected = target;
    const bool dragHeld = how == QLatin1String("select held");
    QWindow *window = view->windowHandle();
    const auto inWindow = [&](int position) { return port->mapTo(view.get(), pointAt(position)); };
    if (dragHeld) {
        selected = target.left(target.size() / 2);
        QTest::mousePress(window, Qt::LeftButton, {}, inWindow(at));
        QTest::mouseMove(window, inWindow(at + 1));
        QTest::mouseMove(window, inWindow(at + int(selected.size())));
    } else if (selecting) {
        const QPoint from = pointAt(at);
        const QPoint to = pointAt(at + int(target.size()));
        QTest::mousePress(port, Qt::LeftButton, {}, from);
        QTest::mouseMove(port, (from + to) / 2);
        QTest::mouseMove(port, to);
        QTest::mouseRelease(port, Qt::LeftButton, {}, to);
        if (how == QLatin1String("select away")) {
            piece->clearFocus();
            QTRY_VERIFY_WITH_TIMEOUT(!QApplication::focusWidget(), 10000);
        }
    } else if (how == QLatin1String("click")) {
        QTest::mouseClick(port, Qt::LeftButton, {}, pointAt(at));
    } else {
        piece->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(piece->hasFocus(), 10000);
    }
    const auto cursorIn = [](QWidget *w) {
        if (auto *b = qobject_cast<QTextBrowser *>(w))
            return b->textCursor();
        if (auto *b = qobject_cast<QPlainTextEdit *>(w))
            return b->textCursor();
        return QTextCursor();
    };
    // Every answer piece in the view with a selection, and what it shows.
    const auto selections = [&]() {
        QList<std::pair<QWidget *, QString>> all;
        QList<QWidget *> pieces;
        for (QTextBrowser *b : view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody")))
            pieces << b;
        for (QPlainTextEdit *b : view->findChildren<QPlainTextEdit *>(QStringLiteral("chatCodeBody")))
            pieces << b;
        for (QWidget *w : std::as_const(pieces)) {
            if (w->isVisibleTo(view.get()) && cursorIn(w).hasSelection())
                all.append({w, cursorIn(w).selectedText()});
        }
        return all;
    };
    const auto copied = [&](QWidget *holder) {
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(holder, Qt::Key_C, Qt::ControlModifier);
        return QGuiApplication::clipboard()->text();
    };
    QString copy;
    if (selecting) {
        QCOMPARE(selections().size(), 1);
        QCOMPARE(selections().constFirst().second, selected);
        copy = copied(piece);
        QVERIFY2(copy == selected || copy == QLatin1Char('\n') + selected, qPrintable(copy));
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    const bool primary = selecting && clipboard->supportsSelection();
    const bool focused = piece->hasFocus();
    QWidget *const focusBefore = QApplication::focusWidget();
    if (how == QLatin1String("focus"))
        QVERIFY(focused);
    QScrollBar *bar = view->verticalScrollBar();
    const int held = bar->value();
    const bool stuck = view->sticksToBottom();
    // The user's place, as it stands now in the answer's block.
    const auto holds = [&](const QString &when) {
        QWidget *block = view->itemAt(row).content;
        const auto [now, nowAt] = pieceWith();
        QVERIFY2(now, qPrintable(when));
        const QList<std::pair<QWidget *, QString>> shown = selections();
        if (selecting) {
            QVERIFY2(shown.size() == 1, qPrintable(when + QStringLiteral(": %1 selections").arg(shown.size())));
            QCOMPARE(shown.constFirst().first, now);
            QCOMPARE(shown.constFirst().second, selected);
            QCOMPARE(copied(now), copy);
            // A drag gives it at its release.
            if (primary && !QGuiApplication::mouseButtons().testFlag(Qt::LeftButton))
                QCOMPARE(clipboard->text(QClipboard::Selection), copy);
        } else {
            QVERIFY2(shown.isEmpty(), qPrintable(when));
        }
        if (how == QLatin1String("click"))
            QCOMPARE(cursorIn(now).position(), nowAt);
        if (focused) {
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget(), 10000);
            QVERIFY2(QApplication::focusWidget() == now,
                     qPrintable(when + QStringLiteral(": focus on ") + QApplication::focusWidget()->objectName()));
        } else {
            QCOMPARE(QApplication::focusWidget(), focusBefore);
        }
        QVERIFY(block->isAncestorOf(now));
    };
    holds(QStringLiteral("before"));
    QWidget *const was = view->itemAt(row).content;
    if (change == QLatin1String("theme")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    } else if (change == QLatin1String("theme twice")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        settle();
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    } else if (change == QLatin1String("font")) {
        changeFont(change);
    } else if (change == QLatin1String("direction")) {
        QApplication::setLayoutDirection(Qt::RightToLeft);
    } else if (change == QLatin1String("wrap")) {
        view->setCodeWordWrap(false);
    } else {
        locale.emplace(m_settings);
        m_settings->setLanguage(QStringLiteral("fa_IR"));
    }
    if (change != QLatin1String("wrap"))
        QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(row).content != was, 10000);
    settle();
    if (dragHeld) {
        // On to the end, in the piece of the new block, and let go.
        holds(QStringLiteral("made anew, held"));
        if (QTest::currentTestFailed())
            return;
        port = pieceWith().first;
        port = prose ? qobject_cast<QTextBrowser *>(port)->viewport() : qobject_cast<QPlainTextEdit *>(port)->viewport();
        prose = qobject_cast<QTextBrowser *>(port->parentWidget());
        code = qobject_cast<QPlainTextEdit *>(port->parentWidget());
        QTest::mouseMove(window, inWindow(at + int(target.size()) - 1));
        QTest::mouseMove(window, inWindow(at + int(target.size())));
        QTest::mouseRelease(window, Qt::LeftButton, {}, inWindow(at + int(target.size())));
        settle();
        copy.replace(selected, target);
        selected = target;
    }
    holds(QStringLiteral("made anew"));
    if (QTest::currentTestFailed())
        return;
    // Made anew again from the block made anew.
    if (change == QLatin1String("theme") && !streaming) {
        QWidget *const first = view->itemAt(row).content;
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(row).content != first, 10000);
        settle();
        holds(QStringLiteral("made anew again"));
        if (QTest::currentTestFailed())
            return;
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        settle();
    }
    // The view stays where the user read; a new font moves what is above.
    if (stuck)
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
    else if (change != QLatin1String("font"))
        QCOMPARE(bar->value(), held);
    if (selecting && (change == QLatin1String("theme") || change == QLatin1String("language")))
        QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"),
                                QStringLiteral("kept-selection-")
                                    + QString::fromUtf8(QTest::currentDataTag()).replace(QLatin1String(", "), QLatin1String("-")).replace(QLatin1Char(' '), QLatin1Char('-'))));
    if (!streaming)
        return;
    streamed(steps.constLast());
    if (QTest::currentTestFailed())
        return;
    holds(QStringLiteral("streamed on"));
    if (QTest::currentTestFailed())
        return;
    view->finalizeAssistantStream(text);
    settle();
    holds(QStringLiteral("finished"));
}



// A drag in the open end held over paints that finish its paragraph goes
// on from where it was pressed, and the selection stays once it is let go.
void TestAssistantBlocks::dragHeldInTheOpenEndGoesOnFromItsPress()
{
    auto view = streamingView(720, 420);
    QVERIFY(view);
    auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    QString text;
    const auto streamed = [&](const QString &delta) {
        text += delta;
        view->appendAssistantDelta(delta);
        QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
        settle();
    };
    streamed(QStringLiteral("A finished paragraph.\n\nThe open paragraph tells how the lock"));
    QTextBrowser *open = nullptr;
    for (QTextBrowser *b : view->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"))) {
        if (b->property("streamTail").toBool() && !b->isHidden())
            open = b;
    }
    QVERIFY(open);
    const auto pointAt = [open](const QString &word, bool end) {
        const QTextCursor found = open->document()->find(word);
        QTextCursor at(open->document());
        at.setPosition(end ? found.selectionEnd() : found.selectionStart());
        const QRect caret = open->cursorRect(at);
        return QPoint(caret.left(), caret.center().y());
    };
    const QPoint from = pointAt(QStringLiteral("open"), false);
    QTest::mousePress(open->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(open->viewport(), pointAt(QStringLiteral("open paragraph"), true));
    QCOMPARE(open->textCursor().selectedText(), QStringLiteral("open paragraph"));
    // Whole lines that would move the paragraph on into the browser above.
    streamed(QStringLiteral(" is taken.\n\nThe next paragraph starts here.\n\nAnd one"));
    QCOMPARE(open->textCursor().selectedText(), QStringLiteral("open paragraph"));
    const QPoint to = pointAt(QStringLiteral("paragraph tells"), true);
    QTest::mouseMove(open->viewport(), to);
    QTest::mouseRelease(open->viewport(), Qt::LeftButton, {}, to);
    QCOMPARE(open->textCursor().selectedText(), QStringLiteral("open paragraph tells"));
    streamed(QStringLiteral(" more.\n\nThe last one.\n\nAnd"));
    QTextBrowser *holder = selectingBody(view.get());
    QVERIFY(holder);
    QCOMPARE(holder->textCursor().selectedText(), QStringLiteral("open paragraph tells"));
    view->finalizeAssistantStream(text);
    holder = selectingBody(view.get());
    QVERIFY(holder);
    QCOMPARE(holder->textCursor().selectedText(), QStringLiteral("open paragraph tells"));
}

// A drag held in the last piece of a long marked paragraph, which each
// paint puts in anew, goes on from where it was pressed.
void TestAssistantBlocks::dragHeldInAMarkedParagraphGoesOnFromItsPress()
{
    auto view = streamingView(720, 420);
    QVERIFY(view);
    auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    QString text;
    const auto streamed = [&](const QString &delta) {
        text += delta;
        view->appendAssistantDelta(delta);
        QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
        settle();
    };
    // The lone star keeps the last piece open from its word on.
    streamed(QStringLiteral("It takes the `lock` and **keeps** it, then *marks the entry as writ"));
    QTextBrowser *open = view->m_build.tail;
    QVERIFY(open);
    QVERIFY(view->m_build.inlineTail == open);
    const auto pointAt = [open](const QString &word, bool end) {
        const QTextCursor found = open->document()->find(word);
        QTextCursor at(open->document());
        at.setPosition(end ? found.selectionEnd() : found.selectionStart());
        const QRect caret = open->cursorRect(at);
        return QPoint(caret.left(), caret.center().y());
    };
    QTest::mousePress(open->viewport(), Qt::LeftButton, {}, pointAt(QStringLiteral("entry"), false));
    QTest::mouseMove(open->viewport(), pointAt(QStringLiteral("entry as"), true));
    QCOMPARE(open->textCursor().selectedText(), QStringLiteral("entry as"));
    streamed(QStringLiteral("ten* with `code` and"));
    QCOMPARE(open->textCursor().selectedText(), QStringLiteral("entry as"));
    streamed(QStringLiteral(" **more** words"));
    QCOMPARE(open->textCursor().selectedText(), QStringLiteral("entry as"));
    const QPoint to = pointAt(QStringLiteral("written"), true);
    QTest::mouseMove(open->viewport(), to);
    QTest::mouseRelease(open->viewport(), Qt::LeftButton, {}, to);
    QCOMPARE(open->textCursor().selectedText(), QStringLiteral("entry as written"));
    streamed(QStringLiteral(" and *on*"));
    QTextBrowser *holder = selectingBody(view.get());
    QVERIFY(holder);
    QCOMPARE(holder->textCursor().selectedText(), QStringLiteral("entry as written"));
    view->finalizeAssistantStream(text);
    holder = selectingBody(view.get());
    QVERIFY(holder);
    QCOMPARE(holder->textCursor().selectedText(), QStringLiteral("entry as written"));
}

// Scrolled up in a streaming answer of many cards, the view stays where the
// user reads at every paint while the block is made anew for a theme.
std::unique_ptr<ChatTranscriptView> TestAssistantBlocks::streamedCards(int cards, const QString &code)
{
    auto view = streamingView(720, 500);
    if (!view)
        return view;
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QString text;
    for (int i = 0; i < cards; ++i)
        text += QStringLiteral("```\n%1%2\n```\n").arg(code).arg(i);
    view->appendAssistantDelta(text);
    if (!paint || !QTest::qWaitFor([paint] { return !paint->isActive(); }, 10000))
        return nullptr;
    settle();
    return view;
}

void TestAssistantBlocks::blockMadeAnewByTheme(ChatTranscriptView *view)
{
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    QWidget *const was = view->itemAt(0).content;
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).content != was, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
    settle();
}

void TestAssistantBlocks::scrollPlaceStaysAtEachPaintWhenAStreamingBlockIsMadeAnew()
{
    auto view = streamedCards(60, QStringLiteral("place"));
    QVERIFY(view);
    QScrollBar *bar = view->verticalScrollBar();
    QVERIFY(bar->maximum() > 1000);
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    bar->setValue(bar->maximum() / 2);
    settle();
    QVERIFY(!view->sticksToBottom());
    const int held = bar->value();
    QList<int> painted;
    PaintsInside watch(view.get(), [&] { painted << bar->value(); });
    blockMadeAnewByTheme(view.get());
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(bar->value(), held);
    QVERIFY(!painted.isEmpty());
    QVERIFY2(painted.count(held) == painted.size(), qPrintable(QStringLiteral("held %1, painted at %2").arg(held).arg(
        [&] { QStringList s; for (int v : painted) s << QString::number(v); return s.join(QLatin1Char(' ')); }())));
}

// Following the end of a streaming answer, a theme switch that makes its
// block anew shows the block whole at every paint: made again a few pieces
// a paint, the view showed its start growing back to its end.
void TestAssistantBlocks::followedEndStaysAtEachPaintWhenAStreamingBlockIsMadeAnew()
{
    auto view = streamedCards(60, QStringLiteral("followed"));
    QVERIFY(view);
    QVERIFY(view->sticksToBottom());
    QStringList short_;
    PaintsInside watch(view.get(), [&] {
        const QWidget *block = view->itemAt(0).content;
        const qsizetype cards = block ? block->findChildren<QWidget *>(QStringLiteral("chatCodeCard")).size() : 0;
        if (cards != 60)
            short_ << QString::number(cards);
    });
    blockMadeAnewByTheme(view.get());
    if (QTest::currentTestFailed())
        return;
    QVERIFY(view->sticksToBottom());
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    QVERIFY2(short_.isEmpty(), qPrintable(QStringLiteral("painted with cards: ") + short_.join(QLatin1Char(' '))));
}

void TestAssistantBlocks::markedParagraphGoesOnInPlace_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    // How often the open end may be rendered anew from its start; -1: any.
    QTest::addColumn<int>("anew");
    QString marked;
    for (int i = 0; marked.size() < 1400; ++i)
        marked += QStringLiteral("`keep%1` **the** *lock* [while](https://x.test/%1) it ~~runs~~ ").arg(i);
    QTest::newRow("marks every few words, 7 at a time") << marked << 7 << 3;
    QTest::newRow("marks every few words, 13 at a time") << marked << 13 << 3;
    QString lines;
    for (int i = 0; lines.size() < 1400; ++i)
        lines += QStringLiteral("`keep` `the` **lock** while %1").arg(i) + (i % 3 == 2 ? QStringLiteral("\n") : QStringLiteral(" "));
    QTest::newRow("marks over soft line breaks, 9 at a time") << lines << 9 << 3;
    QString rtl;
    for (int i = 0; rtl.size() < 1200; ++i)
        rtl += QStringLiteral("هذا نص `src/file%1.cpp` **عربي** طويل *جدا* [رابط](https://x.test/%1) ").arg(i);
    QTest::newRow("right to left words with marks, 11 at a time") << rtl << 11 << 3;
    // What a piece may not be cut after: marks open over a blank or a line
    // break, a link's spaced target, a lone star, a confidence word, a
    // citation, an entity, a no-break blank, direction marks.
    QString edges;
    for (int i = 0; i < 6; ++i)
        edges += QStringLiteral("See [the long label](https://x.test/a b%1) and **bold\nacross** lines, 2 * 3 is *six*, "
                                "~/path ~~gone~~ rated high confidence, src/a%1.cpp:12 now, Fish &amp chips,\u00a0tight "
                                "\u202bembedded\u202c end `code\nover` lines high\n")
                     .arg(i);
    // A blank at a mark's inner end and the one after it show as one.
    QString blankEnds;
    for (int i = 0; blankEnds.size() < 900; ++i)
        blankEnds += QStringLiteral("It is *marked * here, **bold ** there, [a link ](https://x.test/%1) and ~~gone ~~ now %1 ").arg(i);
    QTest::newRow("marks ending in a blank, 5 at a time") << blankEnds << 5 << -1;
    QTest::newRow("marks cut at their edges, 5 at a time") << edges << 5 << -1;
    QTest::newRow("marks cut at their edges, 3 at a time") << edges << 3 << -1;
}

// One long paragraph of marked words goes on at its end: a paint renders
// the words that came, not all of the paragraph again. At each paint the
// open end shows what its text renders whole, and the answer once final
// reads, copies and looks as the same answer finalized at once.
void TestAssistantBlocks::markedParagraphGoesOnInPlace()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(int, anew);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    int paints = 0;
    int renderedAnew = 0;
    QStringList wrong;
    QTextBrowser *marked = nullptr;
    // After each paint of the real paint timer: a first block the paint did
    // not keep was rendered anew.
    connect(paint, &QTimer::timeout, view.get(), [&] {
        QTextBrowser *tail = view->m_build.tail;
        if (!tail || !tail->isVisible())
            return;
        ++paints;
        QTextDocument *doc = tail->document();
        if (tail != marked || doc->begin().userState() != 91)
            ++renderedAnew;
        doc->begin().setUserState(91);
        marked = tail;
        QTextDocument whole;
        whole.setDefaultStyleSheet(doc->defaultStyleSheet());
        whole.setDefaultFont(doc->defaultFont());
        whole.setHtml(ChatTranscriptView::proseHtml(tailShows(view.get())));
        if (doc->toPlainText() != whole.toPlainText() || !blockFormatsDiffer(doc, &whole).isEmpty())
            wrong << tailShows(view.get()).right(40);
    });
    qsizetype at = 0;
    QTimer feeder;
    feeder.setInterval(4);
    connect(&feeder, &QTimer::timeout, view.get(), [&] {
        view->appendAssistantDelta(text.mid(at, chunk));
        at += chunk;
        if (at >= text.size())
            feeder.stop();
    });
    feeder.start();
    QTRY_VERIFY_WITH_TIMEOUT(!feeder.isActive() && !paint->isActive(), 20000);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(" | "))));
    QVERIFY2(paints > 10, qPrintable(QString::number(paints)));
    if (anew >= 0)
        QVERIFY2(renderedAnew <= anew, qPrintable(QStringLiteral("%1 of %2 paints").arg(renderedAnew).arg(paints)));
    // The mark is the test's, not the answer's: a copy carries it.
    if (marked)
        marked->document()->begin().setUserState(-1);
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QCoreApplication::processEvents();
    QWidget *streamed = view->itemAt(0).content;
    QWidget *whole = view->itemAt(1).content;
    const auto bodies = [](QWidget *block) {
        QList<QTextBrowser *> found;
        for (QWidget *w : blockParts(block)) {
            if (auto *b = qobject_cast<QTextBrowser *>(w))
                found << b;
        }
        return found;
    };
    const QList<QTextBrowser *> mine = bodies(streamed);
    const QList<QTextBrowser *> theirs = bodies(whole);
    QCOMPARE(mine.size(), theirs.size());
    for (qsizetype i = 0; i < mine.size(); ++i) {
        QCOMPARE(mine.at(i)->toPlainText(), theirs.at(i)->toPlainText());
        mine.at(i)->selectAll();
        theirs.at(i)->selectAll();
        const auto copied = copiedSelection(mine.at(i));
        const auto reference = copiedSelection(theirs.at(i));
        QVERIFY(copied && reference);
        QCOMPARE(copied->first, reference->first);
        QCOMPARE(copied->second, reference->second);
    }
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("marked-differs-"), QStringLiteral("marked-reference-")));
}

void TestAssistantBlocks::openEndTakesPlainWordsInPlace_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("added");
    // In place: also the rows whose words close a mark, a link or a style
    // the text before held open: the piece from the word that opened it is
    // rendered again.
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("words of a paragraph") << QStringLiteral("The change moves") << QStringLiteral(" the check, (then) the loop.") << true;
    QTest::newRow("words after the line's blank") << QStringLiteral("Earlier words.\n\nThe change ") << QStringLiteral("moves it") << true;
    QTest::newRow("words of a list item") << QStringLiteral("Steps:\n\n- keep the") << QStringLiteral(" lock while writing") << true;
    QTest::newRow("words of a heading") << QStringLiteral("## Part") << QStringLiteral(" two of it") << true;
    QTest::newRow("Persian words") << QStringLiteral("این تابع") << QStringLiteral(" در فایل است") << true;
    QTest::newRow("only blanks") << QStringLiteral("Some words") << QStringLiteral("   ") << true;
    QTest::newRow("a bold mark closes") << QStringLiteral("A **bold") << QStringLiteral("** word") << true;
    QTest::newRow("a citation forms") << QStringLiteral("See src/a.cpp") << QStringLiteral(":12 now") << true;
    QTest::newRow("a code span opens") << QStringLiteral("Call") << QStringLiteral(" `run`") << false;
    QTest::newRow("a confidence word gets its style") << QStringLiteral("Rated high") << QStringLiteral(" confidence") << true;
    QTest::newRow("a confidence word ends the text") << QStringLiteral("The risk is") << QStringLiteral(" low") << true;
    QTest::newRow("a new line") << QStringLiteral("One line") << QStringLiteral("\n# Head") << false;
    QTest::newRow("a table row") << QStringLiteral("| a | b |\n|---|---|\n| 1 | two") << QStringLiteral(" three") << true;
    QTest::newRow("a table's next rows") << QStringLiteral("| a | b |\n|---|---|\n| 1 | two |")
                                          << QStringLiteral("\n| 3 | *four* |\n| 5 | [six](src/a.cpp) |") << true;
    QTest::newRow("a table's next row, complete") << QStringLiteral("| a | b |\n|---|---|\n| 1 | two |")
                                                   << QStringLiteral("\n| 3 | *four* |") << true;
    QTest::newRow("prose after a table's last row") << QStringLiteral("| a | b |\n|---|---|\n| 1 | two |")
                                                     << QStringLiteral("\nafter it") << false;
    QTest::newRow("two blanks inside") << QStringLiteral("Some") << QStringLiteral(" words  apart") << false;
    QTest::newRow("a line without a letter yet") << QStringLiteral("12") << QStringLiteral(" apples") << false;
    QTest::newRow("a quote") << QStringLiteral("> quoted") << QStringLiteral(" words") << false;
    QTest::newRow("a link's spaced target closes") << QStringLiteral("See [the test](tests sum") << QStringLiteral(" file) now") << true;
    QTest::newRow("a link's target closes on the next line") << QStringLiteral("See [the test](tests\nsum") << QStringLiteral(" file) now") << true;
    QTest::newRow("a styled confidence word goes on as a longer word") << QStringLiteral("The risk is high") << QStringLiteral("er than before") << true;
    QTest::newRow("a styled confidence word ends the text in capitals") << QStringLiteral("Rated LOW") << QStringLiteral("ER now") << true;
    QTest::newRow("a link's target closes at once") << QStringLiteral("See [the test](tests") << QStringLiteral(")") << true;
    QTest::newRow("a combining mark after a letter") << QStringLiteral("Visit the cafe") << QStringLiteral("\u0301 now") << true;
    QTest::newRow("a surrogate pair split across deltas") << QStringLiteral("Smile \U0001F600 and \xD83D") << QStringLiteral("\xDE00 more") << true;
    QTest::newRow("an entity split across deltas") << QStringLiteral("Fish &amp") << QStringLiteral("; chips") << true;
    QTest::newRow("Persian words after a left to right start") << QStringLiteral("The file") << QStringLiteral(" این تابع") << true;
}

// The open end takes plain words added to its last line without being
// rendered again, and looks as the whole open text rendered anew; anything
// that may render otherwise is rendered again.
void TestAssistantBlocks::openEndTakesPlainWordsInPlace()
{
    QFETCH(QString, start);
    QFETCH(QString, added);
    QFETCH(bool, inPlace);
    auto view = streamingView(640, 480);
    QVERIFY(view);
    const auto openEnd = [&]() -> QTextBrowser * {
        const QList<QTextBrowser *> shown = shownOpenEnds(view.get(), view.get());
        return shown.isEmpty() ? nullptr : shown.first();
    };
    view->appendAssistantDelta(start);
    view->flushStreamPaint();
    QTextBrowser *tail = openEnd();
    QVERIFY(tail);
    tail->document()->begin().setUserState(77);
    view->appendAssistantDelta(added);
    view->flushStreamPaint();
    QCOMPARE(openEnd(), tail);
    QCOMPARE(tail->document()->begin().userState() == 77, inPlace);
    QCoreApplication::processEvents();
    // Beside the same open text rendered whole.
    const QString open = view->m_build.tailText;
    QVERIFY2(open.endsWith(added), qPrintable(open));
    std::unique_ptr<QTextBrowser> whole(view->makeProseBrowser(QString(), tail->parentWidget()));
    whole->ensurePolished();
    whole->setHtml(ChatTranscriptView::markdownToHtml(open));
    whole->document()->setTextWidth(tail->document()->textWidth());
    whole->setFixedSize(tail->size());
    QCOMPARE(tail->toPlainText(), whole->toPlainText());
    QCOMPARE(tail->document()->size(), whole->document()->size());
    QCOMPARE(picture(tail), picture(whole.get()));
}

void TestAssistantBlocks::wordsOnTheSameLineLeaveTheBlockAsItWas_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("added");
    QTest::addColumn<bool>("grows");
    const QString earlier = QStringLiteral("A first paragraph, finished.\n\n```sh\nls\n```\n");
    QTest::newRow("words of a paragraph after a card") << QString(earlier + QStringLiteral("The change moves"))
                                                      << QStringLiteral(" the check") << false;
    QTest::newRow("words of a list item") << QStringLiteral("Steps:\n\n- keep the") << QStringLiteral(" lock") << false;
    QTest::newRow("Persian words") << QStringLiteral("این تابع") << QStringLiteral(" در فایل") << false;
    QString many;
    for (int i = 0; i < 40; ++i)
        many += QStringLiteral(" word%1").arg(i);
    QTest::newRow("words that wrap onto new lines") << QString(earlier + QStringLiteral("The change moves")) << many << true;
}

// Plain words that leave the open end's height as it was leave its block
// alone: no piece is laid out again. Words that wrap grow it to its text.
void TestAssistantBlocks::wordsOnTheSameLineLeaveTheBlockAsItWas()
{
    QFETCH(QString, start);
    QFETCH(QString, added);
    QFETCH(bool, grows);
    auto view = streamingView(640, 480);
    QVERIFY(view);
    view->appendAssistantDelta(start);
    view->flushStreamPaint();
    settle();
    const QList<QTextBrowser *> ends = shownOpenEnds(view.get(), view.get());
    QCOMPARE(ends.size(), 1);
    QTextBrowser *tail = ends.first();
    const int height = tail->height();
    QWidget *block = view->itemAt(0).content;
    QVERIFY(block);
    struct Requests final : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::LayoutRequest;
            return false;
        }
    } requests;
    block->installEventFilter(&requests);
    view->appendAssistantDelta(added);
    view->flushStreamPaint();
    QCoreApplication::processEvents();
    block->removeEventFilter(&requests);
    QVERIFY2(view->m_build.tailText.endsWith(added), qPrintable(view->m_build.tailText));
    QCOMPARE(tail->height() > height, grows);
    QCOMPARE(tail->height(), int(std::ceil(tail->document()->size().height())) + 2);
    QCOMPARE(requests.count > 0, grows);
}

void TestAssistantBlocks::cardsOfOnePaintPlaceTheBlockOnce_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("added");
    QTest::addColumn<int>("cards");
    QTest::newRow("two cards") << QStringLiteral("Intro words.\n\n") << QStringLiteral("```sh\necho 1\n```\n```sh\necho 2\n```\n") << 2;
    QTest::newRow("three cards after a finished paragraph")
        << QStringLiteral("A paragraph.\n\n```sh\nls\n```\n")
        << QStringLiteral("```py\nprint(1)\n```\n```sh\nseq 3\n```\n```\nplain\n```\n") << 4;
    QTest::newRow("a closed card, then one still open") << QStringLiteral("Run:\n\n")
                                                       << QStringLiteral("```sh\nmake\n```\n```cpp\nint a;\nint b") << 2;
    QTest::newRow("a card, then the open prose after it")
        << QStringLiteral("Run:\n\n") << QStringLiteral("```sh\nmake\n```\nThen the words after it.\n\nAnd more") << 1;
    QTest::newRow("a card, then finished paragraphs and their open end")
        << QStringLiteral("Run:\n\n")
        << QStringLiteral("```sh\nls\n```\nFirst paragraph.\n\nSecond paragraph.\n\n- a list\n- of two\n\nThird") << 1;
    QTest::newRow("prose after a finished card that two more follow")
        << QStringLiteral("A paragraph.\n\n```sh\nls\n```\nWords.\n\n")
        << QStringLiteral("More words.\n\n```py\nprint(1)\n```\nAfter it.\n\n```sh\nseq 3\n```\nThe end") << 3;
}

// The cards one paint brings are placed together: each shown on its own
// laid the whole block out again, every piece of it, once per card.
void TestAssistantBlocks::cardsOfOnePaintPlaceTheBlockOnce()
{
    QFETCH(QString, start);
    QFETCH(QString, added);
    QFETCH(int, cards);
    auto view = streamingView(640, 480);
    QVERIFY(view);
    view->appendAssistantDelta(start);
    view->flushStreamPaint();
    settle();
    QWidget *block = view->itemAt(0).content;
    QVERIFY(block);
    struct Resizes final : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::Resize;
            return false;
        }
    } resizes;
    block->installEventFilter(&resizes);
    view->appendAssistantDelta(added);
    view->flushStreamPaint();
    QCoreApplication::processEvents();
    block->removeEventFilter(&resizes);
    settle();
    QCOMPARE(resizes.count, 1);
    // Every card shows, whole, below the one before it.
    QList<QWidget *> shown;
    for (QWidget *card : block->findChildren<QWidget *>(QStringLiteral("chatCodeCard"), Qt::FindDirectChildrenOnly)) {
        if (card->isVisible())
            shown.append(card);
    }
    QCOMPARE(shown.size(), cards);
    std::sort(shown.begin(), shown.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
    for (qsizetype i = 0; i < shown.size(); ++i) {
        QCOMPARE(shown.at(i)->height(), shown.at(i)->sizeHint().height());
        QVERIFY(block->rect().contains(shown.at(i)->geometry()));
        if (i > 0)
            QVERIFY(shown.at(i)->y() >= shown.at(i - 1)->geometry().bottom());
    }
}

void TestAssistantBlocks::aFinishedListLeavesTheOpenEnd_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("after");
    QString bullets;
    QString numbers;
    QString nested;
    for (int i = 0; i < 40; ++i) {
        bullets += QStringLiteral("- item %1 of the list\n").arg(i);
        numbers += QStringLiteral("%1. item %1 of the list\n").arg(i + 1);
        nested += QStringLiteral("%1- item %2 of the list\n").arg(i % 2 ? QStringLiteral("  ") : QString()).arg(i);
    }
    QTest::newRow("bullets, a blank, then a paragraph") << bullets + QStringLiteral("\n") << QStringLiteral("The answer goes on");
    QTest::newRow("numbers, then a paragraph at once") << numbers << QStringLiteral("The answer goes on");
    QTest::newRow("nested items, then a heading") << nested + QStringLiteral("\n") << QStringLiteral("## The answer goes on");
}

// Once a whole line ends a list, the list is finished: it goes into the
// finished blocks and is no longer rendered again with each paint of what
// follows.
void TestAssistantBlocks::aFinishedListLeavesTheOpenEnd()
{
    QFETCH(QString, list);
    QFETCH(QString, after);
    auto view = newView();
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    const QString text =
        QStringLiteral("Intro.\n\n") + list + after + QStringLiteral(" with more words\nand a second line of them.\n");
    qsizetype openChars = 0;
    for (qsizetype at = 0; at < text.size(); at += 7) {
        view->appendAssistantDelta(text.mid(at, 7));
        view->flushStreamPaint();
        // From the first whole line after the list.
        if (!view->itemAt(0).streamText.contains(QLatin1String("more words\n")))
            continue;
        for (QTextBrowser *tail : shownOpenEnds(view->itemAt(0).content, view.get()))
            openChars = qMax(openChars, qsizetype(tail->toPlainText().size()));
    }
    QVERIFY2(openChars > 0 && openChars < 80, qPrintable(QString::number(openChars)));
    QVERIFY(view->itemAt(0).browser->toPlainText().contains(QLatin1String("item 39 of the list")));
}

void TestAssistantBlocks::listGoingOnKeepsItsOpenEndShort_data()
{
    QTest::addColumn<QString>("item");
    QTest::newRow("bullets going on at their content") << QStringLiteral("- item %1 of the list\n  goes on here\n");
    QTest::newRow("numbers going on at their content") << QStringLiteral("%1. item %1 of the list\n   goes on here\n");
    QTest::newRow("nested bullets going on") << QStringLiteral("- item %1\n  - under it\n    goes on here\n");
    QTest::newRow("bullets going on with a tab") << QStringLiteral("- item %1 of the list\n\tgoes on here\n");
}

// A list whose items go on on lines of their own is committed as it
// streams: its open end holds the last item or two, never all of the list,
// which each paint would render anew.
void TestAssistantBlocks::listGoingOnKeepsItsOpenEndShort()
{
    QFETCH(QString, item);
    auto view = newView();
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    QString text = QStringLiteral("Intro.\n\n");
    for (int i = 0; i < 40; ++i)
        text += item.arg(i + 1);
    qsizetype openChars = 0;
    for (qsizetype at = 0; at < text.size(); at += 7) {
        view->appendAssistantDelta(text.mid(at, 7));
        view->flushStreamPaint();
        if (!view->itemAt(0).streamText.contains(QLatin1String("item 10")))
            continue;
        for (QTextBrowser *tail : shownOpenEnds(view->itemAt(0).content, view.get()))
            openChars = qMax(openChars, qsizetype(tail->toPlainText().size()));
    }
    QVERIFY2(openChars > 0 && openChars < 160, qPrintable(QString::number(openChars)));
    view->finalizeAssistantStream(text);
    settle();
    auto whole = newView();
    QVERIFY(whole);
    whole->beginAssistantStream(QStringLiteral("Agent"));
    whole->finalizeAssistantStream(text);
    settle();
    const QStringList read = piecesAsRead(view->itemAt(0).content);
    QCOMPARE(read, piecesAsRead(whole->itemAt(0).content));
    QVERIFY(read.join(QLatin1Char('\n')).contains(QLatin1String("item 40")));
}

// A long answer streams its start only and ends as start, marker and end:
// the blocks built while it streamed stay, and only what follows them is
// rendered.
void TestAssistantBlocks::cutAnswerGoesOnFromItsStreamedStart()
{
    auto view = newView();
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    QString start;
    for (int i = 0; i < 30; ++i)
        start += QStringLiteral("Paragraph %1 holds a few words about the change.\n\n").arg(i);
    start += QStringLiteral("The last paragraph of the start is cut in the mid");
    view->appendAssistantDelta(start);
    view->flushStreamPaint();
    QTextBrowser *main = view->itemAt(0).browser;
    QVERIFY(main);
    QWidget *block = view->itemAt(0).content;
    main->document()->begin().setUserState(4242);
    const QString final = start + TextCut::marker(987654) + QStringLiteral("dle, and here is the end.");
    view->finalizeAssistantStream(final);
    QCoreApplication::processEvents();
    const ChatTranscriptView::Item &item = view->itemAt(0);
    QCOMPARE(item.text, final);
    QCOMPARE(item.content, block);
    QCOMPARE(item.browser, main);
    QCOMPARE(main->document()->begin().userState(), 4242);
    QString shown;
    for (QTextBrowser *b : block->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody")))
        shown += b->toPlainText() + QLatin1Char('\n');
    QVERIFY2(shown.contains(QStringLiteral("[… 987654 characters cut]")), qPrintable(shown.right(200)));
    QVERIFY(shown.contains(QLatin1String("here is the end.")));
    QVERIFY(shown.contains(QLatin1String("Paragraph 0 holds")));
}

// A long paragraph streamed into a transcript with no scroll bar yet is
// laid out first at the width the row has once the scroll bar shows, never
// at the wider width of the moment, and not again in a new browser when
// the answer ends.
void TestAssistantBlocks::longParagraphEndsAtTheWidthItStreamedAt()
{
    auto view = newView();
    QVERIFY(view);
    QVERIFY(!view->verticalScrollBar()->isVisible());
    view->beginAssistantStream(QStringLiteral("Agent"));
    const QString text = longParagraph();
    view->appendAssistantDelta(text);
    view->flushStreamPaint();
    QTextBrowser *tail = view->itemAt(0).browser;
    QVERIFY(tail);
    const qreal first = tail->document()->textWidth();
    QList<qreal> widths;
    connect(tail->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [&widths, tail] { widths << tail->document()->textWidth(); });
    QTRY_VERIFY(view->verticalScrollBar()->isVisible());
    QTRY_COMPARE(tail->viewport()->width(), int(first));
    QCoreApplication::processEvents();
    // Never at the wider width the row has until the scroll bar shows.
    for (const qreal width : std::as_const(widths))
        QVERIFY2(width <= first, qPrintable(QStringLiteral("laid out at %1, shown at %2").arg(width).arg(first)));
    widths.clear();
    view->finalizeAssistantStream(text + QLatin1Char('\n'));
    QCoreApplication::processEvents();
    QTextBrowser *shown = view->itemAt(0).browser;
    QVERIFY(shown);
    QCOMPARE(shown->toPlainText().right(8), QStringLiteral("The end."));
    QCOMPARE(shown->document()->textWidth(), first);
    QCOMPARE(shown->viewport()->width(), int(first));
    // The end lays it out at no other width.
    for (const qreal width : std::as_const(widths))
        QCOMPARE(width, first);
    // The streamed browser holds the answer; none was made to lay it out anew.
    QCOMPARE(shown, tail);
}

void TestAssistantBlocks::scrolledUpWhileStreamingShowsWhatAFreshPaintShows_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("during");
    QTest::addColumn<bool>("answerAbove");
    QTest::newRow("a page up, then 9 characters at a time") << 9 << QString() << false;
    QTest::newRow("a line up at every delta") << 13 << QStringLiteral("line") << false;
    QTest::newRow("a page up, the window narrower midway") << 11 << QStringLiteral("resize") << false;
    QTest::newRow("a page up, the dark theme midway") << 17 << QStringLiteral("dark") << false;
    QTest::newRow("a page up below a finished answer, the dark theme midway") << 17 << QStringLiteral("dark") << true;
    QTest::newRow("a page up, right to left midway") << 17 << QStringLiteral("rtl") << false;
    QTest::newRow("a page up, then a line down every third delta") << 7 << QStringLiteral("down") << false;
    QTest::newRow("a second answer below a finished one, a line up at every delta") << 13 << QStringLiteral("line") << true;
}

// Scrolled up by hand while an answer streams, the place holds and what the
// window shows (scrolled by copying pixels, strips drawn) is what a fresh
// paint of the same view draws.
void TestAssistantBlocks::scrolledUpWhileStreamingShowsWhatAFreshPaintShows()
{
    QFETCH(int, chunk);
    QFETCH(QString, during);
    QFETCH(bool, answerAbove);
    auto view = newView();
    QVERIFY(view);
    view->resize(720, 600);
    view->setMotionEnabled(false);
    QString filler;
    for (int i = 0; i < 80; ++i)
        filler += QStringLiteral("Earlier paragraph %1 with **bold** and `code_%1`, long enough to wrap once here.\n\n").arg(i);
    if (answerAbove) {
        view->beginAssistantStream(QStringLiteral("Agent"));
        view->appendAssistantDelta(filler);
        view->flushStreamPaint();
        view->finalizeAssistantStream(filler);
    }
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->appendAssistantDelta(filler);
    view->flushStreamPaint();
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 10000);
    settle();
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    settle();
    QVERIFY(!view->sticksToBottom());
    QString text;
    for (int i = 0; i < 14; ++i)
        text += QStringLiteral("New paragraph %1 says how `step_%1()` holds the **lock** while it writes the entry.\n\n- item %1\n- more\n\n").arg(i);
    int compared = 0;
    bool switched = false;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        const bool midway = !switched && at >= text.size() / 2;
        switched = switched || midway;
        if (during == QLatin1String("line") && bar->value() > bar->singleStep())
            bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        if (midway && during == QLatin1String("resize"))
            view->resize(560, 600);
        if (midway && during == QLatin1String("dark"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        if (midway && during == QLatin1String("rtl"))
            QApplication::setLayoutDirection(Qt::RightToLeft);
        if (during == QLatin1String("down") && (at / chunk) % 3 == 0)
            bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        settle();
        const int held = bar->value();
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        settle();
        if ((during != QLatin1String("resize") && during != QLatin1String("rtl")) || !midway)
            QCOMPARE(bar->value(), held);
        if ((at / chunk) % 5 != 0)
            continue;
        const QImage shown = onScreen(view.get());
        QVERIFY(!shown.isNull());
        const QImage drawn = fresh(view.get());
        if (shown != drawn) {
            QVERIFY(TestShots::savePixmap(QPixmap::fromImage(shown), QStringLiteral("transcript"), QStringLiteral("scrolled-shown")));
            QVERIFY(TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("scrolled-fresh")));
        }
        QVERIFY2(shown == drawn, qPrintable(QStringLiteral("at %1, scrolled to %2 of %3").arg(at).arg(bar->value()).arg(bar->maximum())));
        ++compared;
    }
    QVERIFY(compared > 3);
    QVERIFY(!view->sticksToBottom());
    if (QByteArray(QTest::currentDataTag()).startsWith("a line up"))
        QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("scrolled-up-while-streaming")));
    if (QByteArray(QTest::currentDataTag()).startsWith("a page up below"))
        QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("scrolled-up-through-a-theme-switch")));
    view->finalizeAssistantStream(filler + text);
}

void TestAssistantBlocks::followedEndShowsWhatAFreshPaintShows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QString prose;
    for (int i = 0; i < 30; ++i)
        prose += QStringLiteral("Paragraph %1 tells how the **lock** is taken in `step_%1()` and why it wraps here.\n\n").arg(i);
    QTest::newRow("paragraphs past the view's end, 13 characters at a time") << prose << 13;
    QString heads;
    for (int i = 0; i < 8; ++i)
        heads += QStringLiteral("Some words of part %1.\n## Part %1\nMore words *here*.\n\n> a quote %1\n\n").arg(i);
    QTest::newRow("headings and quotes straight after prose, 7 at a time") << heads << 7;
    QString mixed;
    for (int i = 0; i < 6; ++i)
        mixed += QStringLiteral("- keep %1\n- release %1\n\nThen it is **done** %1.\n\n| a | b |\n|---|---|\n| %1 | 2 |\n\n"
                                "---\nاین تابع `sum_%1()` در فایل است.\n\n")
                     .arg(i);
    QTest::newRow("lists, tables, rules and Persian, 11 at a time") << mixed << 11;
    QTest::newRow("paragraphs past the view's end, 90 characters at a time") << prose << 90;
    QString list;
    for (int i = 0; i < 150; ++i)
        list += QStringLiteral("- item %1 with **bold** and `code_%1`\n").arg(i);
    QTest::newRow("150 items past the view's end, 7 at a time") << list << 7;
    QString cards;
    for (int i = 0; i < 5; ++i)
        cards += QStringLiteral("Paragraph %1 says how `step_%1()` takes the **lock**, long enough to wrap the row.\n\n"
                                "A second paragraph %1 tells why.\n\n```sh\necho %1\n```\nShort %1.\n```sh\nls %1\n```\n"
                                "```py\nprint(%1)\n```\n## Head %1\n- item %1\n\n")
                     .arg(i);
    QTest::newRow("prose, cards back to back and prose reusing the open end, 9 at a time") << cards << 9;
    QTest::newRow("prose, cards back to back and prose reusing the open end, 41 at a time") << cards << 41;
}

// Following the end as it streams, what the window shows after each paint
// (finished blocks joining the browser, only what changed drawn) is what a
// fresh paint of the same view draws.
void TestAssistantBlocks::followedEndShowsWhatAFreshPaintShows()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    auto view = streamingView(720, 600);
    QVERIFY(view);
    int compared = 0;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        settle();
        const QImage shown = onScreen(view.get());
        QVERIFY(!shown.isNull());
        const QImage drawn = fresh(view.get());
        if (shown != drawn) {
            QVERIFY(TestShots::savePixmap(QPixmap::fromImage(shown), QStringLiteral("transcript"), QStringLiteral("followed-shown")));
            QVERIFY(TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("followed-fresh")));
        }
        QVERIFY2(shown == drawn, qPrintable(QStringLiteral("at %1 of %2").arg(at).arg(text.size())));
        ++compared;
    }
    QVERIFY(compared > 3);
    QVERIFY(view->sticksToBottom());
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("followed-end-while-streaming")));
    view->finalizeAssistantStream(text);
}

void TestAssistantBlocks::streamedAnswerReadsInTheWholeRenderingsOrder_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    const QString cards = QStringLiteral("First words of the answer, long enough to wrap the row of the view once.\n\n"
                                         "Second paragraph with a [link](https://example.org/a).\n\n```sh\necho one\n```\n"
                                         "Words after the card with [another link](https://example.org/b).\n\n"
                                         "```py\nprint(2)\n```\nThe last words.\n");
    QTest::newRow("prose after cards, 6 at a time") << cards << 6;
    QTest::newRow("prose after cards, 90 at a time") << cards << 90;
    QTest::newRow("a card last, after prose that had a link, 7 at a time")
        << QStringLiteral("Words with a [link](https://example.org/c) first.\n\n```sh\nls\n```\nMore [words](https://example.org/d).\n```sh\npwd\n```\n")
        << 7;
}

// A screen reader walks a block's parts, Tab walks its controls: both go
// top down in a streamed answer as in the same answer rendered whole.
void TestAssistantBlocks::streamedAnswerReadsInTheWholeRenderingsOrder()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        QCoreApplication::processEvents();
        // While it streams too, the parts read top down.
        QWidget *block = view->itemAt(0).content;
        QList<QWidget *> shown;
        for (QObject *o : block->children()) {
            if (auto *w = qobject_cast<QWidget *>(o); w && w->isVisibleTo(block))
                shown << w;
        }
        QList<QWidget *> placed;
        for (QWidget *w : blockParts(block)) {
            if (w->isVisibleTo(block))
                placed << w;
        }
        QVERIFY2(shown == placed, qPrintable(QStringLiteral("at %1").arg(at)));
    }
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QCoreApplication::processEvents();
    const auto said = [](QObject *o) {
        if (auto *browser = qobject_cast<QTextBrowser *>(o))
            return browser->toPlainText().left(12);
        if (auto *button = qobject_cast<QPushButton *>(o))
            return button->text();
        if (auto *body = qobject_cast<QPlainTextEdit *>(o))
            return body->toPlainText().left(12);
        return o->objectName();
    };
    const auto readOrder = [&](QWidget *block) { return readingOrderOf(block, said, false); };
    const auto tabOrder = [&](QWidget *block) { return tabOrderOf(view->window(), block, said); };
    QWidget *streamed = view->itemAt(0).content;
    QWidget *whole = view->itemAt(1).content;
    QVERIFY(readOrder(whole).size() > 4);
    QCOMPARE(readOrder(streamed), readOrder(whole));
    QCOMPARE(tabOrder(streamed), tabOrder(whole));
    // No browser is left behind hidden, the links answer a click, a copy
    // of all of a browser holds its words.
    const auto browsers = [](QWidget *block) {
        QStringList out;
        for (QWidget *part : blockParts(block)) {
            auto *browser = qobject_cast<QTextBrowser *>(part);
            if (!browser)
                continue;
            QSignalSpy clicked(browser, &QTextBrowser::anchorClicked);
            QTextCursor at = browser->document()->find(QStringLiteral("link"));
            if (at.isNull())
                at = browser->document()->find(QStringLiteral("words"));
            if (!at.isNull() && at.charFormat().isAnchor()) {
                at.setPosition(at.selectionStart() + 1);
                QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, browser->cursorRect(at).center());
            }
            browser->selectAll();
            browser->copy();
            out << QStringLiteral("%1 %2 %3").arg(clicked.size() ? clicked.at(0).at(0).toUrl().toString() : QStringLiteral("-"),
                                                  QApplication::clipboard()->text(), browser->accessibleName());
            browser->moveCursor(QTextCursor::Start);
        }
        return out;
    };
    QCOMPARE(streamed->findChildren<QTextBrowser *>().size(), whole->findChildren<QTextBrowser *>().size());
    const QStringList seen = browsers(whole);
    QVERIFY2(seen.join(QLatin1Char(' ')).count(QStringLiteral("https://example.org/")) >= 2, qPrintable(seen.join(QLatin1Char('|'))));
    QCOMPARE(browsers(streamed), seen);
}

void TestAssistantBlocks::secondAnswerAfterOneEndingInACard_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("narrowAt");
    QTest::newRow("first answer finished, second streams") << false << -1;
    QTest::newRow("first answer stopped right after its card, second streams") << true << -1;
    QTest::newRow("first answer finished, the window narrower as the second's prose follows its card") << false << 2;
}

// A second turn's answer, after one whose end was a card, shows at each
// paint what a fresh paint shows and ends as the answer rendered whole.
void TestAssistantBlocks::secondAnswerAfterOneEndingInACard()
{
    QFETCH(bool, stopped);
    QFETCH(int, narrowAt);
    auto view = streamingView(720, 600);
    QVERIFY(view);
    const QString first = QStringLiteral("Run it with words that wrap the row of the view at least once or twice.\n\n```sh\nmake\n```\n");
    streamInChunks(view.get(), first, 8);
    if (stopped)
        view->endAssistantStream();
    else
        view->finalizeAssistantStream(first);
    settle();
    QCOMPARE(view->itemAt(0).content->findChildren<QTextBrowser *>().size(), 1);
    const QString second = QStringLiteral("Then it says how **it** went.\n\n```sh\nls\n```\nThe words after, with `code`.\n\n"
                                          "A last paragraph, long enough to wrap the row of the view once.\n");
    view->beginAssistantStream(QStringLiteral("Agent"));
    int step = 0;
    for (qsizetype at = 0; at < second.size(); at += 6, ++step) {
        if (narrowAt >= 0 && second.mid(0, at).count(QStringLiteral("```")) == narrowAt && view->width() == 720)
            view->resize(520, 600);
        view->appendAssistantDelta(second.mid(at, 6));
        view->flushStreamPaint();
        settle();
        const QImage shown = onScreen(view.get());
        const QImage drawn = fresh(view.get());
        if (shown != drawn)
            QVERIFY(TestShots::savePixmap(QPixmap::fromImage(shown), QStringLiteral("transcript"), QStringLiteral("second-answer-shown")));
        QVERIFY2(shown == drawn, qPrintable(QStringLiteral("at %1").arg(at)));
    }
    view->finalizeAssistantStream(second);
    view->appendBubble(QStringLiteral("agent"), {}, second);
    const int n = view->itemCount();
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(n - 1).content && view->itemAt(n - 1).realized, 10000);
    QWidget *streamed = view->itemAt(n - 2).content;
    QWidget *whole = view->itemAt(n - 1).content;
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    (void)QTest::qWaitFor([&] { return picture(streamed) == picture(whole); }, 10000);
    QCOMPARE(streamed->findChildren<QTextBrowser *>().size(), whole->findChildren<QTextBrowser *>().size());
    QVERIFY(picture(streamed) == picture(whole));
}

void TestAssistantBlocks::proseHtmlMakesTheWholeRenderingsDocument_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("theme");
    const std::pair<const char *, const char *> cases[] = {
        {"paragraphs", "a\nb\n\nc"},
        {"headings after a paragraph", "para\n# One *i*\n## Two\n### Three\nmore"},
        {"lists", "- a\n- b `code`\n\n1. one\n2. two\n- c"},
        {"citation in a list item", "- see src/a.cpp:12 here\n- and [the file](src/b.cpp)"},
        {"table cell with code and a citation", "| f | g |\n|---|---|\n| `a.cpp` | src/b.cpp:3 |\n| x |"},
        {"quote and rule", "> quote **b** [l](https://a)\n\n---\n\nafter"},
        {"code in prose", "run `ls -la` and **bold `x`** ~~s~~\n\n    indented\n\n```\nfenced"},
        {"badges and confidence", "**FACT** x **GAP** y **INFERENCE** z **RECOMMENDATION** w, HIGH confidence (low)"},
        {"right to left",
         "سلام src/a.cpp:2\n\n- یک\n\n> دو\n\n| الف | b |\n|---|---|\n"
         "| ۱ | 2 |\n\n### سه"},
        {"nested and numbered lists", "3. three\n4. four\n   - under four\n     - deeper\n\n7) seven\n- \n* star\n+ plus"},
        {"quote holding list lines", "> - a\n> - b src/q.cpp:4\n\n> 1. x *i*\n\nplain"},
        {"table cells with marks", "| a `<&>\"'` | *i* [l](src/x.cpp) **b** |\n|:--|--:|\n| src/a.cpp:12 | ~~s~~ `c` |\n"
                                   "| [w](https://x.y/a.cpp:1) | **FACT** HIGH |"},
        {"table without body rows", "| h1 | h2 |\n|---|---|\n\nafter"},
        {"headings holding marks", "# H1 src/a.cpp:1\n## H2 *em* `c`\n### H3 [l](u) **b**\n#### four"},
        {"code spans of markup characters", "`<b>&amp;</b>` and `\"'` and `a<b` [`g`](h) `src/d.cpp:5`"},
        {"citations inside emphasis", "*src/a.cpp:12* **src/b.h:3** ~~src/c.cpp:4~~ [*e*](f) C:\\x\\y.h:4"},
        {"breaks, rules and escapes", "one  \ntwo\\\nthree\n\n***\n___\n\n\\*no\\* &amp; <b>raw</b> \\[a\\](b)"},
        {"a very long word",
         "averyveryveryveryveryveryveryveryveryveryveryveryveryveryveryveryveryverylong/path/src/f.cpp:99 end"},
        {"right to left list items and links",
         "- مورد **یک** src/a.cpp:3\n- item two\n- [پیوند](src/b.cpp) `کد`\n\n## عنوان *کج*\n\nاین متن with English و LOW"},
    };
    const std::pair<const char *, ThemeManager::ResolvedTheme> themes[] = {
        {"light", ThemeManager::ResolvedTheme::Light},
        {"dark", ThemeManager::ResolvedTheme::Dark},
        {"VS Code light", ThemeManager::ResolvedTheme::VsCodeLight},
        {"VS Code dark", ThemeManager::ResolvedTheme::VsCodeDark},
    };
    for (const auto &[themeName, theme] : themes) {
        for (const auto &[name, text] : cases)
            QTest::addRow("%s, %s", name, themeName) << QString::fromUtf8(text) << int(theme);
    }
}

// In a document holding the style sheet, as a prose browser's does, the
// prose's HTML makes the blocks, characters, lists and tables that the
// rendering with every style inline makes.
void TestAssistantBlocks::proseHtmlMakesTheWholeRenderingsDocument()
{
    QFETCH(QString, text);
    QFETCH(int, theme);
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme(theme));
    const auto document = [](const QString &html) {
        auto doc = std::make_unique<QTextDocument>();
        doc->setDefaultStyleSheet(ChatTranscriptView::markdownStyleSheet());
        doc->setHtml(html);
        return doc;
    };
    const auto whole = document(ChatTranscriptView::markdownToHtml(text));
    const auto prose = document(ChatTranscriptView::proseHtml(text));
    QVERIFY(ChatTranscriptView::proseHtml(text).size() < ChatTranscriptView::markdownToHtml(text).size());
    QCOMPARE(prose->blockCount(), whole->blockCount());
    for (QTextBlock a = whole->begin(), b = prose->begin(); a.isValid(); a = a.next(), b = b.next()) {
        QCOMPARE(b.text(), a.text());
        QVERIFY2(b.blockFormat() == a.blockFormat(), qPrintable(a.text()));
        QVERIFY2(b.charFormat() == a.charFormat(), qPrintable(a.text()));
        QCOMPARE(bool(b.textList()), bool(a.textList()));
        if (a.textList())
            QVERIFY(b.textList()->format() == a.textList()->format());
        QTextBlock::iterator j = b.begin();
        for (QTextBlock::iterator i = a.begin(); !i.atEnd(); ++i, ++j) {
            QVERIFY(!j.atEnd());
            QCOMPARE(j.fragment().text(), i.fragment().text());
            QVERIFY2(j.fragment().charFormat() == i.fragment().charFormat(), qPrintable(i.fragment().text()));
        }
        QVERIFY(j.atEnd());
    }
    const auto frames = [](QTextDocument *doc) {
        QList<QTextFrame *> out{doc->rootFrame()};
        for (qsizetype i = 0; i < out.size(); ++i)
            out += out.at(i)->childFrames();
        return out;
    };
    const QList<QTextFrame *> a = frames(whole.get());
    const QList<QTextFrame *> b = frames(prose.get());
    QCOMPARE(b.size(), a.size());
    for (qsizetype i = 0; i < a.size(); ++i) {
        QVERIFY(b.at(i)->frameFormat() == a.at(i)->frameFormat());
        auto *tableA = qobject_cast<QTextTable *>(a.at(i));
        auto *tableB = qobject_cast<QTextTable *>(b.at(i));
        QCOMPARE(bool(tableB), bool(tableA));
        for (int r = 0; tableA && r < tableA->rows(); ++r) {
            for (int c = 0; c < tableA->columns(); ++c)
                QVERIFY(tableB->cellAt(r, c).format() == tableA->cellAt(r, c).format());
        }
    }
    QCOMPARE(prose->toHtml(), whole->toHtml());
}

void TestAssistantBlocks::streamedCardsShowWhatAFreshPaintShows_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("change");
    QString cards;
    for (int i = 0; i < 4; ++i)
        cards += QStringLiteral("Paragraph %1 says how `step_%1()` takes the **lock**, long enough to wrap the row.\n\n"
                                "```cpp src/very/long/path/to/some/module_%1/implementation_file.cpp\nvoid a%1();\nint b%1;\n``\nint c;\n```\n"
                                "Short %1.\n```\nplain %1\n```\n```sh\nls %1\n```\n")
                     .arg(i);
    const QString persian = QStringLiteral("این تابع `sum()` در فایل است.\n\n```cpp src/main.cpp\nint main() { return 0; }\n```\n"
                                           "- مورد اول\n\n```\nخط\n```\nپایان.\n");
    const QString light = QStringLiteral("light");
    const QString dark = QStringLiteral("dark");
    const QString vsDark = QStringLiteral("vscodedark");
    const QString vsLight = QStringLiteral("vscodelight");
    QTest::newRow("cards with long paths, 5 at a time") << light << cards << 5 << 720 << QString();
    QTest::newRow("cards in a window narrower than their titles, 37 at a time") << light << cards << 37 << 300 << QString();
    QTest::newRow("window narrower while the cards stream") << light << cards << 5 << 720 << QStringLiteral("narrow");
    QTest::newRow("a very narrow window while the cards stream") << light << cards << 5 << 720 << QStringLiteral("tiny");
    QTest::newRow("a short window wider while the cards stream") << light << cards << 5 << 720 << QStringLiteral("shortwide");
    QTest::newRow("right to left while the cards stream, several in a paint") << light << cards << 37 << 300 << QStringLiteral("rtl");
    QTest::newRow("the newest card's Copy hovered at every paint") << light << cards << 5 << 720 << QStringLiteral("hover");
    QTest::newRow("dark theme, the newest card's Copy focused at every paint") << dark << cards << 5 << 720 << QStringLiteral("tab");
    QTest::newRow("dark theme, switched to light while the cards stream") << dark << cards << 5 << 720 << QStringLiteral("theme");
    QTest::newRow("dark theme, window wider while the cards stream") << dark << cards << 5 << 720 << QStringLiteral("wide");
    QTest::newRow("dark theme, Persian with cards, 3 at a time") << dark << persian << 3 << 520 << QString();
    QTest::newRow("VS Code dark theme, Persian with cards, then left to right") << vsDark << persian << 3 << 520 << QStringLiteral("rtl");
    QTest::newRow("VS Code dark theme, a short window wider while the cards stream")
        << vsDark << cards << 5 << 720 << QStringLiteral("shortwide");
    QTest::newRow("VS Code light theme, switched to dark while the cards stream") << vsLight << cards << 5 << 720 << QStringLiteral("theme");
    QTest::newRow("VS Code light theme, Persian with cards, the newest card hovered")
        << vsLight << persian << 3 << 520 << QStringLiteral("hover");
    QTest::newRow("code lines not wrapping, cards in a narrow window") << light << cards << 5 << 300 << QStringLiteral("nowrap");
    QTest::newRow("code lines not wrapping, window narrower while the cards stream")
        << light << cards << 11 << 720 << QStringLiteral("nowrap narrow");
    QTest::newRow("dark theme, code lines not wrapping, window wider while the cards stream")
        << dark << cards << 11 << 720 << QStringLiteral("nowrap wide");
    QTest::newRow("VS Code light theme, code lines not wrapping, right to left while the cards stream")
        << vsLight << cards << 11 << 720 << QStringLiteral("nowrap rtl");
    QTest::newRow("scrolled a page up while the cards stream") << light << cards << 5 << 720 << QStringLiteral("up");
    QTest::newRow("dark theme, scrolled a page up while the cards stream, several in a paint")
        << dark << cards << 23 << 720 << QStringLiteral("up");
}

// Cards streamed in any theme and direction, through a change of width,
// direction or theme, hovered or focused: after each paint the window shows
// what a fresh paint draws; once final, the block looks, reads and acts
// (Copy, Apply) as the same answer rendered whole.
void TestAssistantBlocks::streamedCardsShowWhatAFreshPaintShows()
{
    QFETCH(QString, theme);
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(int, width);
    QFETCH(QString, change);
    const auto themeOf = [](const QString &name) {
        if (name == QLatin1String("dark"))
            return ThemeManager::ResolvedTheme::Dark;
        if (name == QLatin1String("vscodedark"))
            return ThemeManager::ResolvedTheme::VsCodeDark;
        if (name == QLatin1String("vscodelight"))
            return ThemeManager::ResolvedTheme::VsCodeLight;
        return ThemeManager::ResolvedTheme::Light;
    };
    m_theme->applyResolvedTheme(themeOf(theme));
    if (text.contains(QStringLiteral("این")))
        QApplication::setLayoutDirection(Qt::RightToLeft);
    const int height = change == QLatin1String("shortwide") ? 200 : 600;
    auto view = streamingView(width, height);
    QVERIFY(view);
    if (change.startsWith(QLatin1String("nowrap"))) {
        view->setCodeWordWrap(false);
        change = change.mid(7);
    }
    settle();
    bool switched = false;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        settle();
        if (!switched && at >= text.size() / 3) {
            switched = true;
            if (change == QLatin1String("narrow"))
                view->resize(view->width() * 2 / 3, height);
            else if (change == QLatin1String("wide") || change == QLatin1String("shortwide"))
                view->resize(view->width() + 260, height);
            else if (change == QLatin1String("tiny"))
                view->resize(70, height);
            else if (change == QLatin1String("rtl"))
                QApplication::setLayoutDirection(QApplication::isRightToLeft() ? Qt::LeftToRight : Qt::RightToLeft);
            else if (change == QLatin1String("up"))
                view->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
            else if (change == QLatin1String("theme"))
                m_theme->applyResolvedTheme(ThemeManager::isDarkTheme(themeOf(theme)) ? ThemeManager::ResolvedTheme::Light
                                                                                    : ThemeManager::ResolvedTheme::Dark);
            settle();
        }
        if (change == QLatin1String("hover") || change == QLatin1String("tab")) {
            const auto copies = view->itemAt(0).content->findChildren<QPushButton *>(QStringLiteral("chatCodeCopy"));
            if (!copies.isEmpty()) {
                QPushButton *copy = copies.last();
                if (change == QLatin1String("hover"))
                    QTest::mouseMove(copy, copy->rect().center());
                else
                    copy->setFocus(Qt::TabFocusReason);
                settle();
            }
        }
        const QImage shown = onScreen(view.get());
        const QImage drawn = fresh(view.get());
        if (shown != drawn) {
            const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
            (void)TestShots::savePixmap(QPixmap::fromImage(shown), QStringLiteral("transcript"), QStringLiteral("cards-shown-") + tag);
            (void)TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("cards-fresh-") + tag);
        }
        QVERIFY2(shown == drawn, qPrintable(QStringLiteral("at %1 of %2").arg(at).arg(text.size())));
    }
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    if (QApplication::focusWidget())
        QApplication::focusWidget()->clearFocus();
    QTest::mouseMove(view->viewport(), QPoint(2, 2));
    const int last = view->itemCount() - 1;
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(last).content && view->itemAt(last).realized, 10000);
    QWidget *streamed = view->itemAt(0).content;
    QWidget *whole = view->itemAt(last).content;
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("cards-streamed-"), QStringLiteral("cards-whole-")));
    const auto titles = [](QWidget *block) {
        QStringList out;
        for (QLabel *l : block->findChildren<QLabel *>(QStringLiteral("chatCodeTitle")))
            out << l->text() + QLatin1Char('|') + l->toolTip();
        for (QPushButton *b : block->findChildren<QPushButton *>())
            out << b->objectName() + QLatin1Char('|') + b->text() + QLatin1Char('|') + QString::number(b->isVisibleTo(block))
                    + QLatin1Char('|') + QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name);
        return out;
    };
    QCOMPARE(titles(streamed), titles(whole));
    const auto clicked = [&view](QWidget *block) {
        QStringList out;
        QSignalSpy applied(view.get(), &ChatTranscriptView::applyCodeRequested);
        for (QPushButton *b : block->findChildren<QPushButton *>()) {
            if (!b->isVisibleTo(block))
                continue;
            QApplication::clipboard()->clear();
            QTest::mouseClick(b, Qt::LeftButton);
            out << b->objectName() + QLatin1Char('=') + QApplication::clipboard()->text();
        }
        for (const QList<QVariant> &a : applied)
            out << a.at(0).toString() + QLatin1Char('>') + a.at(1).toString();
        return out;
    };
    const QStringList got = clicked(streamed);
    QVERIFY(!got.isEmpty());
    QVERIFY2(!got.contains(QStringLiteral("chatCodeCopy=")), qPrintable(got.join(QLatin1Char('\n'))));
    QCOMPARE(got, clicked(whole));
    settle();
    const QImage shown = onScreen(view.get());
    const QImage drawn = fresh(view.get());
    QVERIFY(shown == drawn);
}

void TestAssistantBlocks::transcriptShowsItsColumnsColourAroundTheRows_data()
{
    QTest::addColumn<int>("theme");
    QTest::addColumn<QString>("setup");
    using T = ThemeManager::ResolvedTheme;
    QTest::newRow("light theme") << int(T::Light) << QString();
    QTest::newRow("dark theme") << int(T::Dark) << QString();
    QTest::newRow("VS Code light theme") << int(T::VsCodeLight) << QString();
    QTest::newRow("VS Code dark theme") << int(T::VsCodeDark) << QString();
    QTest::newRow("dark theme, an empty chat") << int(T::Dark) << QStringLiteral("empty");
    QTest::newRow("VS Code dark theme, a column narrower than the window") << int(T::VsCodeDark) << QStringLiteral("capped");
    QTest::newRow("light theme, right to left, a column narrower than the window")
        << int(T::Light) << QStringLiteral("capped rtl");
    QTest::newRow("dark theme with less transparency") << int(T::Dark) << QStringLiteral("opaque");
    QTest::newRow("light theme switched to dark with the rows in") << int(T::Light) << QStringLiteral("switched");
}

// Around and between the rows the window shows the colour the theme gives
// the transcript's column, and where the column does not reach, its sheet's.
void TestAssistantBlocks::transcriptShowsItsColumnsColourAroundTheRows()
{
    QFETCH(int, theme);
    QFETCH(QString, setup);
    if (setup.contains(QLatin1String("opaque")))
        m_settings->setPreference(QStringLiteral("reduce_transparency"), true);
    const auto undo = qScopeGuard([this] { m_settings->setPreference(QStringLiteral("reduce_transparency"), false); });
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme(theme));
    if (setup.contains(QLatin1String("rtl")))
        QApplication::setLayoutDirection(Qt::RightToLeft);
    auto view = streamingView(900, 500);
    QVERIFY(view);
    if (setup.contains(QLatin1String("capped")))
        view->setColumnMaxWidth(500);
    if (!setup.contains(QLatin1String("empty"))) {
        const QString text = QStringLiteral("Words of the answer.\n\n```sh src/run.sh\nls\n```\nMore words.\n");
        view->appendAssistantDelta(text);
        view->flushStreamPaint();
        view->finalizeAssistantStream(text);
        view->appendSystem(QStringLiteral("system line"));
    }
    if (setup.contains(QLatin1String("switched")))
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    settle();
    auto *sheet = view->findChild<QWidget *>(QStringLiteral("chatTranscriptInner"));
    auto *column = view->findChild<QWidget *>(QStringLiteral("chatTranscriptColumn"));
    QVERIFY(sheet && column);
    const QColor columnColour = column->palette().color(column->backgroundRole());
    const QColor sheetColour = sheet->palette().color(sheet->backgroundRole());
    QTRY_VERIFY_WITH_TIMEOUT(onScreen(view.get()) == fresh(view.get()), 10000);
    const QImage shown = onScreen(view.get());
    const QRect inColumn(column->mapTo(view.get(), QPoint(0, 0)), column->size());
    // The column's margin, above its first row, and the room left of it.
    const QPoint margin = inColumn.topLeft() + QPoint(3, 2);
    QCOMPARE(QColor(shown.pixel(margin)).name(), columnColour.name());
    const QPoint below(inColumn.center().x(), qMin(inColumn.bottom() - 3, shown.height() - 3));
    QCOMPARE(QColor(shown.pixel(below)).name(), columnColour.name());
    if (inColumn.left() > 3)
        QCOMPARE(QColor(shown.pixel(inColumn.left() - 3, 10)).name(), sheetColour.name());
    if (setup.contains(QLatin1String("capped")))
        QVERIFY(inColumn.left() > 3);
    if (setup.contains(QLatin1String("switched")))
        QCOMPARE(columnColour.name(), QStringLiteral("#141413"));
}

void TestAssistantBlocks::outsideTextShowsWhatAParseShows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("midway");
    const QString marks = QStringLiteral("a \uE100 b [x](#vorlex-href-0) **\uE101** [\uE102](u) c\n\n"
                                         "- d #vorlex-href-1 [e](f) **g**\n- [#vorlex-href-0](h)\n\nafter [i](j)");
    const QString controls = QStringLiteral("[a\uFDD0b](u) and **c\uFDD1d** \u202Eevil\u202C \u2066x\u2069 a\u200Bb "
                                            "**\U0001F600**\u0301 e\u0301 \U0001F468\u200D\U0001F469\n\nnext [k](l)");
    const QString tags = QStringLiteral("<b>x</b> &amp; &nbsp; <a href=\"q\">y</a> `<i>` [a`b](x`y) x.cpp:12 "
                                        "[t](http://h/high/x) HIGH confidence\n\n| a | [b](c) |\n|---|---|\n| <td> | `d` |\n");
    const QString rtl = QStringLiteral("سلام **\uE100** [پیوند](src/b.cpp)\n\nhello [x](#vorlex-href-0) `کد`\n\n> سلام [q](r)");
    for (const auto &[name, text] : {std::pair{"placeholders and link marks as text", marks}, std::pair{"frame marks and controls", controls},
                                     std::pair{"tags and entities as text", tags}, std::pair{"right to left holding marks", rtl}}) {
        QTest::addRow("%s, 3 characters at a time", name) << text << 3 << QString();
        QTest::addRow("%s, in one delta", name) << text << int(text.size()) << QString();
    }
    QTest::newRow("marks as text, the theme changed midway") << marks << 5 << QStringLiteral("dark");
    QTest::newRow("marks as text, the VS Code light theme midway") << marks << 5 << QStringLiteral("vscodelight");
    QTest::newRow("frame marks and controls, the theme changed midway") << controls << 4 << QStringLiteral("dark");
    QTest::newRow("marks as text, the font changed midway") << marks << 5 << QStringLiteral("font");
    QTest::newRow("marks as text, the direction changed midway") << marks << 5 << QStringLiteral("rtl");
}

// Model output holding what the fill uses itself: streamed, finished and
// restored, each body holds what a parse of its HTML holds, and no text
// shows or links where another would.
void TestAssistantBlocks::outsideTextShowsWhatAParseShows()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(QString, midway);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    const auto leaks = [&text](QWidget *under) {
        QStringList found;
        for (QTextBrowser *b : under->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"))) {
            for (QTextBlock block = b->document()->begin(); block.isValid(); block = block.next()) {
                if (block.charFormat().anchorHref().startsWith(QLatin1String("#vorlex-href-")))
                    found << QStringLiteral("block link ") + block.text();
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    const QString href = it.fragment().charFormat().anchorHref();
                    if (href.startsWith(QLatin1String("#vorlex-href-")) && !text.contains(QStringLiteral("](%1)").arg(href)))
                        found << QStringLiteral("link ") + href;
                }
                for (const QChar c : block.text()) {
                    if (c.unicode() >= 0xE100 && c.unicode() <= 0xF8FF && !text.contains(c))
                        found << QStringLiteral("placeholder in ") + block.text();
                }
            }
        }
        return found;
    };
    bool switched = false;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        QCOMPARE(leaks(view->itemAt(0).content), QStringList());
        if (!switched && !midway.isEmpty() && at > text.size() / 2) {
            switched = true;
            if (midway == QLatin1String("dark"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            else if (midway == QLatin1String("vscodelight"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeLight);
            else if (midway == QLatin1String("font"))
                changeFont(midway);
            else
                QApplication::setLayoutDirection(Qt::RightToLeft);
            QCoreApplication::processEvents();
        }
    }
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QCoreApplication::processEvents();
    const auto selected = [](QTextDocument *doc) {
        QTextCursor all(doc);
        all.select(QTextCursor::Document);
        return QTextDocumentFragment(all).toHtml();
    };
    for (int row : {0, 1}) {
        QCOMPARE(leaks(view->itemAt(row).content), QStringList());
        const auto bodies = view->itemAt(row).content->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
        QCOMPARE(bodies.size(), 1);
        QTextDocument *shown = bodies.first()->document();
        QTextDocument parsed;
        parsed.setDefaultStyleSheet(shown->defaultStyleSheet());
        parsed.setDefaultFont(shown->defaultFont());
        parsed.setDocumentMargin(shown->documentMargin());
        parsed.setIndentWidth(shown->indentWidth());
        parsed.setHtml(ChatTranscriptView::proseHtml(text));
        QCOMPARE(shown->toHtml(), parsed.toHtml());
        QCOMPARE(shown->toRawText(), parsed.toRawText());
        QCOMPARE(selected(shown), selected(&parsed));
        QCOMPARE(blockFormatsDiffer(shown, &parsed), QString());
        // And as the old path draws it, in the same browser at its size.
        QTextBrowser *body = bodies.first();
        const QImage filled = body->grab().toImage();
        body->setHtml(ChatTranscriptView::proseHtml(text));
        QCoreApplication::processEvents();
        const QImage drawn = body->grab().toImage();
        if (drawn != filled && !qEnvironmentVariableIsEmpty("RS_SHOTS")) {
            filled.save(QStringLiteral("/tmp/rs-filled-%1.png").arg(row));
            drawn.save(QStringLiteral("/tmp/rs-parsed-%1.png").arg(row));
        }
        QVERIFY(drawn == filled);
    }
}

void TestAssistantBlocks::streamedPiecesStackWhateverChangedAbove_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("the first prose grows between two paints") << QStringLiteral("grow");
    QTest::newRow("the first prose shrinks between two paints") << QStringLiteral("shrink");
    QTest::newRow("the first card is hidden between two paints") << QStringLiteral("hide");
    QTest::newRow("the first card is hidden, then shown again") << QStringLiteral("hide show");
    QTest::newRow("the window narrows between two paints") << QStringLiteral("narrow");
}

// A streamed block keeps its pieces' places between paints: a piece far
// above the open end that changes meanwhile still moves all below it, and
// the pieces shown stand top down 4 px apart across the block, as a box
// would stack them.
void TestAssistantBlocks::streamedPiecesStackWhateverChangedAbove()
{
    QFETCH(QString, change);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    QString text;
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("Paragraph %1 of the answer, with **bold** words.\n\n```sh\necho %1\nmake\n```\n\n").arg(i);
    streamInChunks(view.get(), text, 37);
    settle();
    QWidget *block = view->itemAt(0).content;
    QVERIFY(block);
    const QList<QWidget *> parts = blockParts(block);
    QVERIFY(parts.size() >= 8);
    QWidget *prose = parts.at(0);
    QWidget *card = parts.at(1);
    QCOMPARE(prose->objectName(), QStringLiteral("chatAssistantBody"));
    QCOMPARE(card->objectName(), QStringLiteral("chatCodeCard"));
    for (const QString &step : change.split(QLatin1Char(' '))) {
        if (step == QLatin1String("grow"))
            prose->setFixedHeight(prose->height() + 57);
        else if (step == QLatin1String("shrink"))
            prose->setFixedHeight(qMax(10, prose->height() - 9));
        else if (step == QLatin1String("hide"))
            card->hide();
        else if (step == QLatin1String("show"))
            card->show();
        else if (step == QLatin1String("narrow"))
            view->resize(480, 900);
        settle();
        streamInChunks(view.get(), QStringLiteral("More words of the open end, "), 9);
        settle();
    }
    const auto stacked = [block]() -> QString {
        int bottom = -4;
        for (QWidget *piece : blockParts(block)) {
            if (piece->isHidden())
                continue;
            if (piece->y() != bottom + 4 || piece->x() != 0 || piece->width() != block->width())
                return QStringLiteral("%1 at %2,%3 width %4, expected 0,%5 width %6")
                    .arg(piece->objectName())
                    .arg(piece->x())
                    .arg(piece->y())
                    .arg(piece->width())
                    .arg(bottom + 4)
                    .arg(block->width());
            bottom = piece->y() + piece->height();
        }
        return bottom <= block->height() ? QString() : QStringLiteral("the block ends above its last piece");
    };
    QTRY_COMPARE_WITH_TIMEOUT(stacked(), QString(), 10000);
}

void TestAssistantBlocks::streamedBlockStandsStackedAtEveryPaint_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("chunk");
    const QString mixed = QStringLiteral("Intro with **bold** words.\n\n```cpp src/a.cpp\nint a;\nint b;\nint c;\n```\n"
                                         "Between the cards, a paragraph\nof two lines.\n\n```\nno path here\n```\n\n"
                                         "- one\n- two\n\nThe end of it.\n");
    QTest::newRow("prose and cards") << mixed << QString() << 7;
    QTest::newRow("prose and cards, a line a paint") << mixed << QString() << 1;
    QTest::newRow("only code") << QStringLiteral("```py\nprint(1)\nprint(2)\nprint(3)\n```\n") << QString() << 3;
    QTest::newRow("a fence never closed") << QStringLiteral("Start.\n```sh\necho 1\necho 2\necho 3\necho 4") << QString() << 5;
    QTest::newRow("only prose with empty lines")
        << QStringLiteral("First.\n\n\n\nSecond line\n\n\n\n\nThird.\n\n") << QString() << 2;
    QTest::newRow("a cut marker") << QStringLiteral("Head of it\nand more\n[… 42 characters cut]\ntail of it\n") << QString() << 4;
    QTest::newRow("empty lines between cards")
        << QStringLiteral("```\na\n```\n\n\n\n```\nb\n```\n\n\n") << QString() << 3;
    QTest::newRow("a theme change halfway") << mixed << QStringLiteral("theme") << 9;
    QTest::newRow("a font change halfway") << mixed << QStringLiteral("font") << 9;
    QTest::newRow("narrower halfway") << mixed << QStringLiteral("narrow") << 9;
    QTest::newRow("narrower, then wider") << mixed << QStringLiteral("narrow wide") << 9;
    QTest::newRow("right to left") << QStringLiteral("این تابع است.\n\n```cpp src/main.cpp\nint main();\n```\n- مورد اول\n- second\n")
                                   << QStringLiteral("rtl") << 5;
    QTest::newRow("a scroll bar appears") << mixed.repeated(4) << QStringLiteral("short") << 11;
    QTest::newRow("the first card's code changed above the open end") << mixed << QStringLiteral("code") << 9;
    QTest::newRow("the first card's Apply hidden above the open end") << mixed << QStringLiteral("apply") << 9;
    QTest::newRow("the view hidden for a paint, then shown again") << mixed << QStringLiteral("away back") << 9;
    QTest::newRow("the first card taken out of the block") << mixed << QStringLiteral("delete") << 9;
    QTest::newRow("the open end deleted later") << mixed << QStringLiteral("tail") << 9;
}

// At each paint of a streamed answer, not only once the stream settles,
// its browsers and cards stand as a top-down box stacks them, whatever
// changed.
void TestAssistantBlocks::streamedBlockStandsStackedAtEveryPaint()
{
    QFETCH(QString, text);
    QFETCH(QString, change);
    QFETCH(int, chunk);
    if (change == QLatin1String("rtl"))
        QApplication::setLayoutDirection(Qt::RightToLeft);
    const QFont before = QApplication::font();
    const auto restoreFont = qScopeGuard([&] { QApplication::setFont(before); });
    auto view = streamingView(720, change == QLatin1String("short") ? 300 : 900);
    QVERIFY(view);
    const qsizetype half = text.size() / 2;
    QStringList steps = change.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        if (at >= half && !steps.isEmpty()) {
            const QString step = steps.takeFirst();
            QWidget *block = view->itemAt(0).content;
            if (step == QLatin1String("theme"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            else if (step == QLatin1String("font"))
                changeFont(step);
            else if (step == QLatin1String("narrow"))
                view->resize(430, view->height());
            else if (step == QLatin1String("wide"))
                view->resize(900, view->height());
            else if (auto *card = block->findChild<QWidget *>(QStringLiteral("chatCodeCard")); card && step == QLatin1String("code"))
                card->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))->setFixedHeight(130);
            else if (card && step == QLatin1String("apply"))
                card->findChild<QWidget *>(QStringLiteral("chatCodeApply"))->hide();
            else if (card && step == QLatin1String("delete"))
                delete card;
            else if (step == QLatin1String("away"))
                view->hide();
            else if (step == QLatin1String("back"))
                view->show();
            for (QTextBrowser *end : shownOpenEnds(block, view.get())) {
                if (step == QLatin1String("tail"))
                    end->deleteLater();
            }
            settle();
            QTRY_COMPARE_WITH_TIMEOUT(unstacked(view->itemAt(0).content), QString(), 10000);
        }
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        const QString now = unstacked(view->itemAt(0).content);
        QVERIFY2(now.isEmpty(), qPrintable(QStringLiteral("after %1 characters: %2").arg(at + chunk).arg(now)));
        if (at % (chunk * 5) == 0) {
            settle();
            const QString settled = unstacked(view->itemAt(0).content);
            QVERIFY2(settled.isEmpty(), qPrintable(QStringLiteral("settled after %1: %2").arg(at + chunk).arg(settled)));
        }
    }
    settle();
    QTRY_COMPARE_WITH_TIMEOUT(unstacked(view->itemAt(0).content), QString(), 10000);
    view->finalizeAssistantStream(text);
    QTRY_COMPARE_WITH_TIMEOUT(unstacked(view->itemAt(0).content), QString(), 10000);
}

void TestAssistantBlocks::aBurstOfDeltasIsOnePaint_data()
{
    QTest::addColumn<QString>("burst");
    QTest::addColumn<int>("size");
    QTest::newRow("words of a paragraph, a character each")
        << QStringLiteral("The change moves the check before the loop, so the reader never sees a half-written entry.") << 1;
    QTest::newRow("paragraphs, a list and a card, 7 characters each")
        << QStringLiteral("First paragraph.\n\nSecond one, with `code`.\n\n- one\n- two\n\n```sh run.sh\nmake\nmake test\n```\n"
                          "After the card, the open end")
        << 7;
}

// Deltas that come faster than the stream paints show at its next paint, in
// one: none is drawn on its own.
void TestAssistantBlocks::aBurstOfDeltasIsOnePaint()
{
    QFETCH(QString, burst);
    QFETCH(int, size);
    auto view = streamingView(640, 480);
    QVERIFY(view);
    view->appendAssistantDelta(QStringLiteral("Before the burst.\n\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!view->m_streamPaintTimer->isActive(), 10000);
    settle();
    QWidget *block = view->itemAt(0).content;
    QVERIFY(block);
    const QString shownBefore = view->m_build.tailText;
    const qsizetype piecesBefore = view->m_build.placed.size();
    QSignalSpy paints(view->m_streamPaintTimer, &QTimer::timeout);
    // Each delta as the engine posts it, what it posts delivered between.
    for (qsizetype at = 0; at < burst.size(); at += size) {
        view->appendAssistantDelta(burst.mid(at, size));
        QCoreApplication::sendPostedEvents();
    }
    // Nothing of it is drawn yet.
    QCOMPARE(view->m_build.tailText, shownBefore);
    QCOMPARE(view->m_build.placed.size(), piecesBefore);
    QTRY_VERIFY_WITH_TIMEOUT(!paints.isEmpty() && !view->m_streamPaintTimer->isActive(), 10000);
    settle();
    QCOMPARE(paints.size(), 1);
    // That one paint drew all of it.
    QVERIFY2(view->m_build.tailText.endsWith(burst.section(QLatin1Char('\n'), -1)), qPrintable(view->m_build.tailText));
    view->finalizeAssistantStream(QStringLiteral("Before the burst.\n\n") + burst);
    QTRY_VERIFY_WITH_TIMEOUT(!view->m_streamPaintTimer->isActive(), 10000);
    QVERIFY2(unstacked(view->itemAt(0).content).isEmpty(), qPrintable(unstacked(view->itemAt(0).content)));
}

void TestAssistantBlocks::pieceAboveTheOpenOnesChangedJustBeforeAPaint_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("chunk");
    const QString mixed = QStringLiteral("Intro with **bold** words.\n\n```cpp src/a.cpp\nint a;\nint b;\n```\n"
                                         "Between the cards, a paragraph\nof two lines.\n\n```\nno path here\n```\n\n"
                                         "- one\n- two\n\nAn open paragraph that goes on and on with words, "
                                         "more words and more of them, to the end of it.\n");
    // Its card's own layout run first: until it runs, Qt's box would not
    // see the new height either.
    QTest::newRow("first card's code taller") << mixed << QStringLiteral("code settle") << 9;
    QTest::newRow("first card's Apply hidden") << mixed << QStringLiteral("apply") << 9;
    QTest::newRow("first prose taller") << mixed << QStringLiteral("grow") << 9;
    QTest::newRow("first card hidden") << mixed << QStringLiteral("hide") << 9;
    QTest::newRow("first card hidden, shown again") << mixed << QStringLiteral("hide show") << 9;
    QTest::newRow("narrower") << mixed << QStringLiteral("narrow") << 9;
    QTest::newRow("narrower, then wider") << mixed << QStringLiteral("narrow wide") << 9;
    QTest::newRow("dark theme") << mixed << QStringLiteral("theme") << 9;
    QTest::newRow("Persian") << mixed << QStringLiteral("persian") << 9;
    QTest::newRow("right to left") << mixed << QStringLiteral("rtl") << 9;
    QTest::newRow("code wrap off") << mixed << QStringLiteral("wrap") << 9;
    QTest::newRow("first prose selected") << mixed << QStringLiteral("select") << 9;
    QTest::newRow("stopped") << mixed << QStringLiteral("stop") << 9;
    QTest::newRow("a burst of pieces") << mixed.repeated(3) << QStringLiteral("burst") << 9;
    QTest::newRow("a card closes with its last code") << mixed << QString() << 23;
    QTest::newRow("a line a paint") << mixed << QString() << 1;
    QTest::newRow("a second answer") << mixed << QStringLiteral("next") << 9;
}

// A finished piece above the open ones that changes its height just before
// a paint, its own layout not yet run: the paint places the block from that
// piece on, and the block stands stacked after each paint and ends as the
// same answer made whole.
void TestAssistantBlocks::pieceAboveTheOpenOnesChangedJustBeforeAPaint()
{
    QFETCH(QString, text);
    QFETCH(QString, change);
    QFETCH(int, chunk);
    std::optional<LocaleManager> locale;
    const auto restoreLanguage = qScopeGuard([&] {
        if (locale)
            m_settings->setLanguage(QStringLiteral("en"));
    });
    auto view = streamingView(720, 900);
    QVERIFY(view);
    auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    const qsizetype half = text.size() / 2;
    QStringList steps = change.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const bool settleAfter = steps.removeAll(QStringLiteral("settle")) > 0;
    int paints = 0;
    const auto checkPaint = [&](qsizetype at) {
        ++paints;
        const QString now = unstacked(view->itemAt(0).content);
        return now.isEmpty() ? QString() : QStringLiteral("paint %1, after %2 characters: %3").arg(paints).arg(at).arg(now);
    };
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        QString delta = text.mid(at, chunk);
        // Before a paint that ends a line: one that moves nothing places nothing.
        if (at >= half && !steps.isEmpty() && delta.contains(QLatin1Char('\n'))) {
            const QString step = steps.takeFirst();
            QWidget *block = view->itemAt(0).content;
            auto *card = block->findChild<QWidget *>(QStringLiteral("chatCodeCard"));
            QVERIFY(card);
            auto *prose = qobject_cast<QTextBrowser *>(blockParts(block).constFirst());
            QVERIFY(prose);
            if (step == QLatin1String("code"))
                card->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))->setFixedHeight(130);
            else if (step == QLatin1String("apply"))
                card->findChild<QWidget *>(QStringLiteral("chatCodeApply"))->hide();
            else if (step == QLatin1String("grow"))
                prose->setFixedHeight(prose->height() + 57);
            else if (step == QLatin1String("hide"))
                card->hide();
            else if (step == QLatin1String("show"))
                card->show();
            else if (step == QLatin1String("narrow"))
                view->resize(430, view->height());
            else if (step == QLatin1String("wide"))
                view->resize(900, view->height());
            else if (step == QLatin1String("theme"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            else if (step == QLatin1String("persian")) {
                locale.emplace(m_settings);
                m_settings->setLanguage(QStringLiteral("fa_IR"));
            } else if (step == QLatin1String("rtl"))
                QApplication::setLayoutDirection(Qt::RightToLeft);
            else if (step == QLatin1String("wrap"))
                view->setCodeWordWrap(false);
            else if (step == QLatin1String("select"))
                prose->selectAll();
            else if (step == QLatin1String("burst")) {
                delta = text.mid(at);
                at = text.size();
            }
            if (settleAfter)
                settle();
            if (step == QLatin1String("stop")) {
                view->appendAssistantDelta(delta);
                view->endAssistantStream();
                break;
            }
            if (step == QLatin1String("next")) {
                view->appendAssistantDelta(text.mid(at));
                view->finalizeAssistantStream(text);
                view->beginAssistantStream(QStringLiteral("Agent"));
                view->appendAssistantDelta(text.left(chunk * 3));
                break;
            }
        }
        view->appendAssistantDelta(delta);
        view->flushStreamPaint();
        QString fault = checkPaint(at + delta.size());
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        // Behind, the next paints come at once.
        for (int guard = 0; guard < 200 && paint->isActive() && paint->interval() == 0; ++guard) {
            view->flushStreamPaint();
            fault = checkPaint(at + delta.size());
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
        }
    }
    QVERIFY2(steps.isEmpty(), qPrintable(steps.join(QLatin1Char(' '))));
    settle();
    QTRY_COMPARE_WITH_TIMEOUT(unstacked(view->itemAt(0).content), QString(), 10000);
    if (change == QLatin1String("next")) {
        QTRY_VERIFY_WITH_TIMEOUT(view->itemCount() == 2 && !paint->isActive(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(unstacked(view->itemAt(1).content), QString(), 10000);
        return;
    }
    if (change != QLatin1String("stop")) {
        view->finalizeAssistantStream(text);
        QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).streaming, 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(unstacked(view->itemAt(0).content), QString(), 10000);
    // Changed by hand, a piece is no longer one the whole rendering makes.
    if (QStringList{QStringLiteral("code"), QStringLiteral("apply"), QStringLiteral("grow"), QStringLiteral("hide"),
                    QStringLiteral("select"), QStringLiteral("stop")}
            .contains(change.section(QLatin1Char(' '), 0, 0)))
        return;
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    const auto placesOf = [](QWidget *block) {
        QStringList places;
        for (QWidget *w : blockParts(block)) {
            if (!w->isHidden())
                places << QStringLiteral("%1 %2,%3 %4x%5").arg(w->objectName()).arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height());
        }
        places << QStringLiteral("block %1x%2").arg(block->width()).arg(block->height());
        return places;
    };
    QTRY_COMPARE_WITH_TIMEOUT(placesOf(view->itemAt(0).content), placesOf(view->itemAt(1).content), 10000);
}

void TestAssistantBlocks::manyCardsStreamedFastLeaveTheGuiThreadFree_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("cards");
    QTest::newRow("ended with the last delta") << QString() << 5000;
    // The next part of the turn begins 50 ms after the end, while the
    // paints are still behind it.
    QTest::newRow("the next stream begins after the end") << QStringLiteral("next") << 5000;
    // The stream is closed after its final text, its paints behind.
    QTest::newRow("stopped after the end") << QStringLiteral("stopped") << 5000;
    // The answer comes whole, with no delta before it, as from a model that
    // does not stream.
    QTest::newRow("finalized whole, no delta before") << QStringLiteral("whole") << 5000;
    // The end fits again only what it changed: fitting every piece of the
    // answer held the GUI thread for longer than a frame.
    QTest::newRow("the end fits none of the cards again") << QStringLiteral("counted") << 600;
    // The final text is another than the one streamed: the chat page took
    // out thinking written as text, or the answer came out otherwise.
    QTest::newRow("thinking taken out at the end") << QStringLiteral("thinking") << 3000;
    QTest::newRow("another final text altogether") << QStringLiteral("other") << 2000;
}

// An answer of thousands of tiny cards arriving faster than cards are made:
// the GUI thread still answers a 5 ms timer within a second throughout
// (each paint made all the cards that came since the last, longer each
// time, and then the end made all the rest at once), and the answer ends
// as the same text finished at once shows it.
void TestAssistantBlocks::manyCardsStreamedFastLeaveTheGuiThreadFree()
{
    QFETCH(QString, change);
    QFETCH(int, cards);
    const int kCards = cards;
    // Characters a millisecond: cards come faster than they are made.
    constexpr int kFeedRate = 200;
    QString text;
    for (int i = 0; i < kCards; ++i)
        text += QStringLiteral("```\nx%1\n```\n").arg(i);
    if (change == QLatin1String("theme"))
        text.prepend(QStringLiteral("Some **words** first.\n\n"));
    // What ends the stream, when it is not what streamed.
    QString final = text;
    if (change == QLatin1String("thinking"))
        text.prepend(QStringLiteral("<thinking>plan the cards</thinking>\n"));
    if (change == QLatin1String("other"))
        final.replace(QLatin1Char('x'), QLatin1Char('y'));
    auto view = streamingView(720, 900);
    QVERIFY(view);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    QElapsedTimer wall;
    QElapsedTimer sincePing;
    qint64 longest = 0;
    QTimer ping;
    ping.setInterval(5);
    connect(&ping, &QTimer::timeout, view.get(), [&] {
        longest = qMax(longest, sincePing.restart());
    });
    // Due by the clock, as from a model: a GUI thread held back takes all
    // that came meanwhile at once.
    qsizetype sent = 0;
    bool changed = false;
    qint64 refitBefore = -1;
    QTimer feeder;
    feeder.setInterval(5);
    connect(&feeder, &QTimer::timeout, view.get(), [&] {
        if (change == QLatin1String("whole")) {
            feeder.stop();
            sent = text.size();
            view->finalizeAssistantStream(text);
            return;
        }
        const qsizetype due = qMin(text.size(), qsizetype(wall.elapsed() * kFeedRate));
        if (due > sent) {
            view->appendAssistantDelta(text.mid(sent, due - sent));
            sent = due;
        }
        if (!changed && sent >= text.size() / 2 && change == QLatin1String("theme")) {
            changed = true;
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            // The switch restyles every card shown, in its own call: what
            // is timed is the stream's paints after it.
            sincePing.restart();
        }
        if (sent >= text.size()) {
            feeder.stop();
            if (change != QLatin1String("counted"))
                view->finalizeAssistantStream(final);
            if (change == QLatin1String("next")) {
                QTimer::singleShot(50, view.get(), [&] {
                    view->beginAssistantStream(QStringLiteral("Agent"));
                    view->appendAssistantDelta(QStringLiteral("The next part."));
                });
            } else if (change == QLatin1String("stopped")) {
                view->endAssistantStream();
            }
        }
    });
    wall.start();
    sincePing.start();
    ping.start();
    feeder.start();
    if (change == QLatin1String("counted")) {
        // Ended once its paints caught up: the answer's width is settled.
        QTRY_VERIFY_WITH_TIMEOUT(!feeder.isActive() && !paint->isActive(), 120000);
        settle();
        refitBefore = view->refitPieces();
        view->finalizeAssistantStream(text);
    }
    const bool next = change == QLatin1String("next");
    QTRY_VERIFY_WITH_TIMEOUT(!feeder.isActive() && !view->itemAt(0).streaming && (!next || view->itemCount() == 2)
                                 && !paint->isActive(),
                             120000);
    settle();
    ping.stop();
    QVERIFY2(longest < 1000, qPrintable(QStringLiteral("the GUI thread was held %1 ms").arg(longest)));
    if (next)
        QCOMPARE(piecesAsRead(view->itemAt(1).content), QStringList{QStringLiteral("prose: The next part.")});
    if (change == QLatin1String("counted")) {
        // The last card closes at the end, already fitted as it is made.
        const qint64 refitted = view->refitPieces() - refitBefore;
        QVERIFY2(refitBefore >= 0 && refitted < 10,
                 qPrintable(QStringLiteral("the end fitted %1 pieces again").arg(refitted)));
    }
    const QStringList streamed = piecesAsRead(view->itemAt(0).content);
    QCOMPARE(streamed.size(), kCards + (change == QLatin1String("theme") ? 1 : 0));
    auto whole = streamingView(720, 900);
    QVERIFY(whole);
    finishWhole(*whole, final);
    QCOMPARE(streamed, piecesAsRead(whole->itemAt(0).content));
}

void TestAssistantBlocks::endWhilePaintsAreBehindFinishesTheAnswer_data()
{
    // What comes after the end and before the paints caught up with it.
    QTest::addColumn<QString>("then");
    for (const char *then : {"a later message, truncated after", "a later message", "a tool row", "another stream",
                             "stopped", "theme", "language", "hidden", "narrowed", "ended again",
                             // The next part of the turn, while the answer before waits for its paints.
                             "another stream, ended", "another stream, stopped", "another stream, a tool row after it",
                             "another stream, then one more", "another stream, theme", "another stream, language",
                             "another stream, hidden", "another stream, truncated", "another stream, stopped, ended again"})
        QTest::newRow(then) << QString::fromLatin1(then);
}

// The final text of an answer of many cards comes while its paints are
// behind: whatever comes next, the answer ends as the same text finished at
// once shows it, and nothing is left streaming.
void TestAssistantBlocks::endWhilePaintsAreBehindFinishesTheAnswer()
{
    QFETCH(QString, then);
    std::optional<LocaleManager> locale;
    const auto restoreLanguage = qScopeGuard([&] {
        if (locale)
            m_settings->setLanguage(QStringLiteral("en"));
    });
    QString text = QStringLiteral("Cards follow.\n\n");
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("```\nbehind%1\n```\n").arg(i);
    text += QStringLiteral("\nThe last words, with `code` and **marks**.");
    auto view = streamingView(720, 600);
    QVERIFY(view);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    view->appendAssistantDelta(text);
    view->finalizeAssistantStream(text);
    // Its paints are behind: the end waits for them.
    QVERIFY(view->itemAt(0).streaming);
    if (then.startsWith(QLatin1String("a later message"))) {
        view->appendUserMessage(QStringLiteral("And then?"), QStringLiteral("later"));
        if (then.contains(QLatin1String("truncated")))
            QVERIFY(view->truncateAfterUserTask(QStringLiteral("later")));
    } else if (then == QLatin1String("a tool row")) {
        view->appendToolCard(QStringLiteral("Shell"),
                             {{QStringLiteral("tool_call_id"), QStringLiteral("s1")},
                              {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("command"), QStringLiteral("make")}}}},
                             false);
    } else if (then.startsWith(QLatin1String("another stream"))) {
        const auto has = [&](const char *what) { return then.contains(QLatin1String(what)); };
        if (has("truncated"))
            view->appendUserMessage(QStringLiteral("And then?"), QStringLiteral("later"));
        view->beginAssistantStream(QStringLiteral("Agent"));
        view->appendAssistantDelta(QStringLiteral("Next "));
        if (has("tool row")) {
            view->appendToolCard(QStringLiteral("Shell"),
                                 {{QStringLiteral("tool_call_id"), QStringLiteral("s2")},
                                  {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("command"), QStringLiteral("ls")}}}},
                                 false);
        }
        view->appendAssistantDelta(QStringLiteral("answer."));
        if (has("one more")) {
            view->beginAssistantStream(QStringLiteral("Agent"));
            view->appendAssistantDelta(QStringLiteral("Last "));
            view->appendAssistantDelta(QStringLiteral("answer."));
        }
        if (has("ended") && !has("stopped"))
            view->finalizeAssistantStream(QStringLiteral("Next answer."));
        if (has("stopped"))
            view->endAssistantStream();
        if (has("ended again"))
            view->finalizeAssistantStream(QStringLiteral("Next answer."));
        if (has("theme"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        if (has("language")) {
            locale.emplace(m_settings);
            m_settings->setLanguage(QStringLiteral("fa_IR"));
        }
        if (has("hidden"))
            view->hide();
        if (has("truncated"))
            QVERIFY(view->truncateAfterUserTask(QStringLiteral("later")));
        // Deltas after the truncation have no stream to go to.
        if (has("truncated"))
            view->appendAssistantDelta(QStringLiteral(" Lost."));
    } else if (then == QLatin1String("stopped")) {
        view->endAssistantStream();
    } else if (then == QLatin1String("theme")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    } else if (then == QLatin1String("language")) {
        locale.emplace(m_settings);
        m_settings->setLanguage(QStringLiteral("fa_IR"));
    } else if (then == QLatin1String("hidden")) {
        view->hide();
    } else if (then == QLatin1String("narrowed")) {
        view->resize(420, 600);
    } else if (then == QLatin1String("ended again")) {
        view->finalizeAssistantStream(text);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).streaming && !paint->isActive(), 10000);
    settle();
    QCOMPARE(view->itemAt(0).text, text);
    const QStringList streamed = piecesAsRead(view->itemAt(0).content);
    auto whole = streamingView(720, 600);
    QVERIFY(whole);
    finishWhole(*whole, text);
    QCOMPARE(streamed, piecesAsRead(whole->itemAt(0).content));
    if (!then.startsWith(QLatin1String("another stream")))
        return;
    if (then.contains(QLatin1String("hidden"))) {
        view->show();
        settle();
    }
    // The rows after it, in order, each answer shown once and whole.
    const auto rowsAfter = [&] {
        QStringList rows;
        for (int i = 1; i < view->itemCount(); ++i) {
            const auto &row = view->itemAt(i);
            const bool answer = row.kind == ChatTranscriptView::Assistant;
            rows << QStringLiteral("%1 %2 %3")
                        .arg(int(row.kind))
                        .arg(answer && row.streaming ? QStringLiteral("open") : QStringLiteral("ended"))
                        .arg(answer ? piecesAsRead(row.content).join(QLatin1Char('|')) : QString());
        }
        return rows;
    };
    const QString assistant = QString::number(int(ChatTranscriptView::Assistant));
    const QString open = then == QLatin1String("another stream") || then.contains(QLatin1String("tool row"))
                                 || then.contains(QLatin1String("theme")) || then.contains(QLatin1String("language"))
                                 || then.contains(QLatin1String("hidden"))
                             ? QStringLiteral("open")
                             : QStringLiteral("ended");
    QStringList expected;
    if (then.contains(QLatin1String("truncated"))) {
        expected << QStringLiteral("%1 ended ").arg(int(ChatTranscriptView::User));
    } else if (then.contains(QLatin1String("one more"))) {
        expected << assistant + QStringLiteral(" ended prose: Next answer.")
                 << assistant + QStringLiteral(" open prose: Last answer.");
    } else {
        expected << assistant + QStringLiteral(" %1 prose: Next answer.").arg(open);
        if (then.contains(QLatin1String("tool row")))
            expected << QStringLiteral("%1 ended ").arg(int(ChatTranscriptView::Tool));
    }
    QTRY_COMPARE_WITH_TIMEOUT(rowsAfter(), expected, 10000);
}

void TestAssistantBlocks::waitingStreamsEndInOrderWhateverComes_data()
{
    // Steps after the first answer's end waits for its paints, ';' apart:
    // begin, d:TEXT (a delta), fin:TEXT, end, tool, user, trunc, error,
    // think, clear, font, theme, hide, show, narrow, many (a delta of cards).
    QTest::addColumn<QString>("steps");
    // The rows after the first answer: "kind open|ended pieces".
    QTest::addColumn<QStringList>("rows");
    const QString a = QString::number(int(ChatTranscriptView::Assistant));
    const QString u = QString::number(int(ChatTranscriptView::User));
    const QString t = QString::number(int(ChatTranscriptView::Tool));
    QTest::newRow("an end before any delta") << QStringLiteral("begin;fin:Next answer.")
                                             << QStringList{a + QStringLiteral(" ended prose: Next answer.")};
    QTest::newRow("deltas after its end") << QStringLiteral("begin;d:Next ;d:answer.;fin:Next answer.;d: Lost.")
                                          << QStringList{a + QStringLiteral(" ended prose: Next answer.")};
    QTest::newRow("finalized empty") << QStringLiteral("begin;d:Next;fin:") << QStringList{};
    QTest::newRow("finalized empty, a tool row after") << QStringLiteral("begin;d:Next;tool;fin:")
                                                       << QStringList{t + QStringLiteral(" ended ")};
    QTest::newRow("three, the middle empty")
        << QStringLiteral("begin;d:One.;fin:One.;begin;fin:;begin;d:Three.;fin:Three.")
        << QStringList{a + QStringLiteral(" ended prose: One."), a + QStringLiteral(" ended prose: Three.")};
    QTest::newRow("three, each open")
        << QStringLiteral("begin;d:One.;begin;d:Two.;begin;d:Three.")
        << QStringList{a + QStringLiteral(" ended prose: One."), a + QStringLiteral(" ended prose: Two."),
                       a + QStringLiteral(" open prose: Three.")};
    QTest::newRow("a user message between, then a truncation below")
        << QStringLiteral("begin;d:Next answer.;user;trunc;begin;d:New.;fin:New.")
        << QStringList{a + QStringLiteral(" ended prose: Next answer."), u + QStringLiteral(" ended "),
                       a + QStringLiteral(" ended prose: New.")};
    QTest::newRow("an error row, then the next")
        << QStringLiteral("begin;d:Next answer.;error;fin:Next answer.")
        << QStringList{a + QStringLiteral(" ended prose: Next answer."),
                       QString::number(int(ChatTranscriptView::Error)) + QStringLiteral(" ended ")};
    QTest::newRow("a thinking row, then another stream")
        << QStringLiteral("begin;d:One.;fin:One.;think;begin;d:Two.;fin:Two.")
        << QStringList{a + QStringLiteral(" ended prose: One."), QString::number(int(ChatTranscriptView::Thinking)) + QStringLiteral(" ended "),
                       a + QStringLiteral(" ended prose: Two.")};
    QTest::newRow("cleared, then a new stream") << QStringLiteral("begin;d:Gone.;clear;begin;d:Fresh.;fin:Fresh.")
                                                << QStringList{QStringLiteral("cleared ") + a + QStringLiteral(" ended prose: Fresh.")};
    QTest::newRow("a font") << QStringLiteral("begin;d:Next answer.;font;fin:Next answer.")
                            << QStringList{a + QStringLiteral(" ended prose: Next answer.")};
    QTest::newRow("two waiting, theme, hidden, narrowed, shown")
        << QStringLiteral("begin;d:One.;begin;theme;hide;narrow;d:Two.;show;fin:Two.")
        << QStringList{a + QStringLiteral(" ended prose: One."), a + QStringLiteral(" ended prose: Two.")};
    QTest::newRow("a waiting stream of many cards") << QStringLiteral("begin;many;fin")
                                                    << QStringList{a + QStringLiteral(" ended many")};
    QTest::newRow("a waiting stream of many cards, left open") << QStringLiteral("begin;many")
                                                               << QStringList{a + QStringLiteral(" open many")};
}

// Whatever a chat page does while an answer's end waits for its paints, the
// rows end in order, each answer as its text finalized at once shows it,
// and the GUI thread is never held long.
void TestAssistantBlocks::waitingStreamsEndInOrderWhateverComes()
{
    QFETCH(QString, steps);
    QFETCH(QStringList, rows);
    const QFont fontBefore = QApplication::font();
    const auto restoreFont = qScopeGuard([&] { QApplication::setFont(fontBefore); });
    QString text = QStringLiteral("Cards follow.\n\n");
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("```\nbehind%1\n```\n").arg(i);
    text += QStringLiteral("\nThe last words.");
    QString many;
    for (int i = 0; i < 1500; ++i)
        many += QStringLiteral("```\nm%1\n```\n").arg(i);
    auto view = newView();
    QVERIFY(view);
    view->resize(720, 600);
    view->setMotionEnabled(false);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    view->appendUserMessage(QStringLiteral("First"), QStringLiteral("first"));
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->appendAssistantDelta(text);
    view->finalizeAssistantStream(text);
    QVERIFY(view->itemAt(1).streaming);
    QElapsedTimer sincePing;
    qint64 longest = 0;
    QTimer ping;
    ping.setInterval(5);
    connect(&ping, &QTimer::timeout, view.get(), [&] { longest = qMax(longest, sincePing.restart()); });
    sincePing.start();
    ping.start();
    QString collected;
    bool cleared = false;
    for (const QString &step : steps.split(QLatin1Char(';'))) {
        if (step == QLatin1String("begin")) {
            view->beginAssistantStream(QStringLiteral("Agent"));
            collected.clear();
        } else if (step.startsWith(QLatin1String("d:"))) {
            view->appendAssistantDelta(step.mid(2));
            collected += step.mid(2);
        } else if (step == QLatin1String("many")) {
            view->appendAssistantDelta(many);
            collected += many;
        } else if (step == QLatin1String("fin")) {
            view->finalizeAssistantStream(collected);
        } else if (step == QLatin1String("fin:many")) {
            view->finalizeAssistantStream(many);
        } else if (step.startsWith(QLatin1String("fin:"))) {
            view->finalizeAssistantStream(step.mid(4));
        } else if (step == QLatin1String("end")) {
            view->endAssistantStream();
        } else if (step == QLatin1String("tool")) {
            view->appendToolCard(QStringLiteral("Shell"),
                                 {{QStringLiteral("tool_call_id"), QStringLiteral("s9")},
                                  {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("command"), QStringLiteral("ls")}}}},
                                 false);
        } else if (step == QLatin1String("user")) {
            view->appendUserMessage(QStringLiteral("And then?"), QStringLiteral("later"));
        } else if (step == QLatin1String("trunc")) {
            QVERIFY(view->truncateAfterUserTask(QStringLiteral("later")));
        } else if (step == QLatin1String("error")) {
            view->showTurnError(QStringLiteral("It failed."), true);
        } else if (step == QLatin1String("think")) {
            view->appendThinkingDelta(QStringLiteral("Hmm."));
            view->finishThinking();
        } else if (step == QLatin1String("clear")) {
            view->clear();
            cleared = true;
        } else if (step == QLatin1String("font")) {
            changeFont(step);
        } else if (step == QLatin1String("theme")) {
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            sincePing.restart();
        } else if (step == QLatin1String("hide")) {
            view->hide();
        } else if (step == QLatin1String("show")) {
            view->show();
        } else if (step == QLatin1String("narrow")) {
            view->resize(430, 600);
        }
    }
    const int first = cleared ? 0 : 1;
    const bool leftOpen = !rows.isEmpty() && rows.constLast().contains(QLatin1String(" open "));
    QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive() || leftOpen, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemCount() > first && !view->itemAt(first).streaming
                                 && (leftOpen || !view->itemAt(view->itemCount() - 1).streaming),
                             20000);
    if (leftOpen)
        QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(view->itemCount() - 1).streamText.size() > 0 && !paint->isActive(), 20000);
    settle();
    ping.stop();
    qInfo("longest gap %lld ms", longest);
    if (!cleared) {
        QCOMPARE(view->itemAt(1).text, text);
        auto whole = streamingView(720, 600);
        finishWhole(*whole, text);
        QCOMPARE(piecesAsRead(view->itemAt(1).content), piecesAsRead(whole->itemAt(0).content));
    }
    QString manyRead;
    {
        auto whole = streamingView(720, 600);
        finishWhole(*whole, many);
        manyRead = piecesAsRead(whole->itemAt(0).content).join(QLatin1Char('|'));
    }
    QStringList got;
    for (int i = cleared ? 0 : 2; i < view->itemCount(); ++i) {
        const auto &row = view->itemAt(i);
        const bool answer = row.kind == ChatTranscriptView::Assistant;
        QString pieces = answer ? piecesAsRead(row.content).join(QLatin1Char('|')) : QString();
        if (!manyRead.isEmpty() && pieces == manyRead)
            pieces = QStringLiteral("many");
        got << QStringLiteral("%1%2 %3 %4")
                   .arg(cleared && i == 0 ? QStringLiteral("cleared ") : QString())
                   .arg(int(row.kind))
                   .arg(answer && row.streaming ? QStringLiteral("open") : QStringLiteral("ended"))
                   .arg(pieces.left(300));
    }
    QCOMPARE(got, rows);
    QVERIFY2(longest < 1000, qPrintable(QStringLiteral("the GUI thread was held %1 ms").arg(longest)));
}

void TestAssistantBlocks::anotherFinalTextKeepsThePiecesItShares_data()
{
    // What streamed and the final text, as the chat page ends a stream once
    // it took out what the model wrote as thinking or as tool calls; how
    // many of the streamed pieces the final block still shows; whether the
    // final text comes while the paints are still behind the stream.
    QTest::addColumn<QString>("streamed");
    QTest::addColumn<QString>("final");
    QTest::addColumn<int>("kept");
    QTest::addColumn<bool>("behind");
    QString cards;
    for (int i = 0; i < 30; ++i)
        cards += QStringLiteral("```cpp src/f%1.cpp\nint f%1();\n```\n").arg(i);
    const QString intro = QStringLiteral("Intro with **marks**.\n\n");
    const QString outro = QStringLiteral("\nThe end, with `code`.");
    const QString thinking = QStringLiteral("<thinking>plan the cards</thinking>\n");
    const QString call = QStringLiteral("\nNow the call.\n```tool_call\n{\"name\": \"Read\", \"arguments\": {}}\n```\n");
    QTest::newRow("thinking taken from the start") << thinking + intro + cards + outro << intro + cards + outro << 31
                                                   << false;
    // Made by the paints after the end: which pieces they made is not told.
    QTest::newRow("thinking taken, paints behind") << thinking + intro + cards + outro << intro + cards + outro << -1
                                                   << true;
    QTest::newRow("a tool call taken from the end") << intro + cards + call << intro + cards + QStringLiteral("\nNow the call.\n")
                                                    << 31 << false;
    QTest::newRow("thinking and a tool call taken") << thinking + intro + cards + call
                                                    << intro + cards + QStringLiteral("\nNow the call.\n") << 30 << false;
    QString middle = intro + cards;
    middle.replace(QStringLiteral("```cpp src/f9.cpp\nint f9();\n```\n"),
                   QStringLiteral("```cpp src/f9.cpp\nint f9();\n```\nA call between.\n```tool_call\n{}\n```\n"));
    QTest::newRow("a call taken from the middle") << middle + outro << intro + cards + outro << 32 << false;
    QTest::newRow("cards taken from the end") << intro + cards + outro
                                              << intro + cards.left(cards.indexOf(QStringLiteral("```cpp src/f27"))) << 28
                                              << false;
    QString changed = intro + cards + outro;
    changed.replace(QStringLiteral("int f12();"), QStringLiteral("int g12();"));
    QTest::newRow("one card's code other") << intro + cards + outro << changed << 31 << false;
    // More to make than a paint makes: the paints make those left, in
    // their places, and the pieces both texts share stay.
    QString many;
    for (int i = 0; i < 12; ++i)
        many += QStringLiteral("```\nnew%1\n```\n").arg(i);
    QTest::newRow("many new pieces in the middle") << intro + cards + outro
                                                   << intro + cards.left(cards.indexOf(QStringLiteral("```cpp src/f5.")))
                                                          + many + cards.mid(cards.indexOf(QStringLiteral("```cpp src/f5.")))
                                                          + outro
                                                   << 32 << false;
    // A long answer the chat page cut, its thinking taken out: the cards of
    // its start stay, whatever its kept end has to make.
    QTest::newRow("thinking taken from a cut answer")
        << thinking + intro + cards << intro + cards + QStringLiteral("\n[… 5000 characters cut]\n") + many << 30 << false;
    // Headers the model wrote with a control character: their language and
    // path join to the same characters, and still name other cards. Ended
    // at once, the prose after the card is shown as the answer ends.
    QTest::newRow("a header's language and path other, joined alike")
        << intro + QStringLiteral("```a\x1f""b c\nint x;\n```\n") + outro
        << intro + QStringLiteral("```a b\x1f""c\nint x;\n```\n") + outro << 2 << false;
    QTest::newRow("another text altogether") << intro + cards + outro
                                             << QStringLiteral("Nothing alike.\n\n```\nother\n```\n") << 0 << false;
}

// The final text differs from what streamed: the answer ends as that text
// finished at once shows it, the streamed pieces it shares are the same
// widgets still, and nothing is left streaming. Made whole again, an answer
// of thousands of cards held the GUI thread for seconds.
void TestAssistantBlocks::anotherFinalTextKeepsThePiecesItShares()
{
    QFETCH(QString, streamed);
    QFETCH(QString, final);
    QFETCH(int, kept);
    QFETCH(bool, behind);
    auto view = streamingView(720, 600);
    QVERIFY(view);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    view->appendAssistantDelta(streamed);
    if (!behind)
        QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
    // The user reads the last card's code, selected, while it ends.
    QList<QPointer<QWidget>> before;
    for (QWidget *piece : blockParts(view->itemAt(0).content))
        before.append(piece);
    QPointer<QPlainTextEdit> selected;
    if (!behind && !before.isEmpty()) {
        for (qsizetype i = before.size() - 1; i >= 0 && !selected; --i) {
            if (before.at(i)->objectName() == QLatin1String("chatCodeCard"))
                selected = before.at(i)->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
        }
        QVERIFY(selected);
        selected->selectAll();
    }
    const QString selection = selected ? selected->textCursor().selectedText() : QString();
    view->finalizeAssistantStream(final);
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).streaming && !paint->isActive(), 10000);
    settle();
    QCOMPARE(view->itemAt(0).text, final);
    auto whole = streamingView(720, 600);
    QVERIFY(whole);
    finishWhole(*whole, final);
    QCOMPARE(piecesAsRead(view->itemAt(0).content), piecesAsRead(whole->itemAt(0).content));
    int still = 0;
    for (QWidget *piece : blockParts(view->itemAt(0).content))
        still += before.contains(piece);
    if (kept >= 0)
        QCOMPARE(still, kept);
    QVERIFY2(unstacked(view->itemAt(0).content).isEmpty(), qPrintable(unstacked(view->itemAt(0).content)));
    // A selection in a piece both texts share stays on the same code.
    if (selected)
        QCOMPARE(selected->textCursor().selectedText(), selection);
}

void TestAssistantBlocks::fenceHeaderHidesNothingAfterIt_data()
{
    // A card's fence header as the model wrote it, the card's title, and
    // the path Apply writes (none: no Apply).
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("applied");
    const QString nul(QChar(0));
    const QString lone(QChar(0xd800));
    QTest::newRow("a language and a path") << "cpp src/a.cpp" << "src/a.cpp" << "src/a.cpp";
    QTest::newRow("a unit separator in the path") << "a b\x1f" "c" << "b\\x1fc" << "b\x1f" "c";
    QTest::newRow("a unit separator in the language") << "a\x1f" "b c" << "c" << "c";
    QTest::newRow("an escape sequence in the path") << "sh run\x1b[31m.sh" << "run\\x1b[31m.sh" << "run\x1b[31m.sh";
    QTest::newRow("a carriage return in the path") << "txt a\rb.txt" << "a\\x0db.txt" << "a\rb.txt";
    QTest::newRow("a control of the upper range in the path")
        << QStringLiteral("py a\u009b" "b.py") << "a\\xc2\\x9bb.py" << QStringLiteral("a\u009b" "b.py");
    QTest::newRow("a line separator in the path")
        << QStringLiteral("txt a\u2028" "b.txt") << "a\\xe2\\x80\\xa8b.txt" << QStringLiteral("a\u2028" "b.txt");
    QTest::newRow("a paragraph separator in the language")
        << QStringLiteral("x\u2029" "y") << "x\\xe2\\x80\\xa9y" << QString();
    QTest::newRow("a right-to-left override in the path")
        << QStringLiteral("sh report\u202etxt.sh") << "report\\xe2\\x80\\xaetxt.sh" << QStringLiteral("report\u202etxt.sh");
    QTest::newRow("blanks inside the path kept") << "txt my  notes.txt" << "my  notes.txt" << "my  notes.txt";
    QTest::newRow("a tab between language and path") << "py\tsrc/t.py" << "src/t.py" << "src/t.py";
    QTest::newRow("blanks at the header's ends") << "  cpp src/e.cpp \t" << "src/e.cpp" << "src/e.cpp";
    QTest::newRow("only control characters") << "\x1f\x1e" << "\\x1f\\x1e" << QString();
    QTest::newRow("a path with a control and lines") << "12:20:src/x\x07.cpp" << "src/x\\x07.cpp" << "src/x\x07.cpp";
    QTest::newRow("a Windows path") << "src\\win\x1f.cpp" << "src\\win\\x1f.cpp" << "src\\win\x1f.cpp";
    // No file is named so: the title shows it, nothing opens or writes it.
    QTest::newRow("a NUL in the path") << "c a" + nul + "b.c" << "a\\x00b.c" << QString();
    QTest::newRow("a lone surrogate in the path") << "c a" + lone + "b.c" << "a" + lone + "b.c" << QString();
    QTest::newRow("a lone surrogate in a path with lines") << "3:4:a" + lone + ".c" << "a" + lone + ".c" << QString();
}

// Nothing a fence header holds hides what follows its card, ended at once,
// streamed or shown again from the stored text; its characters show as
// text and Apply writes the path it names.
void TestAssistantBlocks::fenceHeaderHidesNothingAfterIt()
{
    QFETCH(QString, header);
    QFETCH(QString, title);
    QFETCH(QString, applied);
    const QString text = QStringLiteral("Before the card.\n\n```") + header
                         + QStringLiteral("\nint x;\n```\nAfter the card, with `code`.");
    const QStringList expected{QStringLiteral("prose: Before the card."), QStringLiteral("card %1: int x;").arg(title),
                               QStringLiteral("prose: After the card, with \u2066code\u2069.")};
    auto whole = streamingView(720, 600);
    QVERIFY(whole);
    finishWhole(*whole, text);
    // As it ends, not a turn of events later.
    QCOMPARE(piecesAsRead(whole->itemAt(0).content), expected);
    if (QTest::currentDataTag() == QByteArray("a right-to-left override in the path"))
        QVERIFY(TestShots::saveAsShown(whole.get(), QStringLiteral("transcript"), QStringLiteral("card-header-controls")));
    auto streamed = streamingView(720, 600);
    QVERIFY(streamed);
    stream(streamed.get(), text, 1);
    finishWhole(*streamed, text);
    QCOMPARE(piecesAsRead(streamed->itemAt(0).content), expected);
    auto reopened = newView();
    QVERIFY(reopened);
    reopened->appendBubble(QStringLiteral("agent"), QStringLiteral("Agent"), text);
    QTRY_COMPARE_WITH_TIMEOUT(piecesAsRead(reopened->itemAt(0).content), expected, 10000);
    for (ChatTranscriptView *view : {whole.get(), streamed.get(), reopened.get()}) {
        const auto *card = view->itemAt(0).content->findChild<QWidget *>(QStringLiteral("chatCodeCard"));
        QVERIFY(card);
        auto *apply = card->findChild<QPushButton *>(QStringLiteral("chatCodeApply"));
        const auto *label = card->findChild<QLabel *>(QStringLiteral("chatCodeTitle"));
        QCOMPARE(apply != nullptr, !applied.isEmpty());
        QCOMPARE(label->property("openPath").toString(), applied);
        if (!apply)
            continue;
        QSignalSpy wrote(view, &ChatTranscriptView::applyCodeRequested);
        QTest::mouseClick(apply, Qt::LeftButton);
        QCOMPARE(wrote.size(), 1);
        QCOMPARE(wrote.at(0).at(0).toString(), applied);
        QCOMPARE(wrote.at(0).at(1).toString(), QStringLiteral("int x;"));
    }
}

void TestAssistantBlocks::fenceLinesMakeTheCardsMarkdownReads_data()
{
    // A whole answer, the pieces it shows, and the path each card's Apply
    // writes (empty: no Apply).
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QStringList>("applied");
    const QString after = QStringLiteral("\nAfter.");
    const auto card = [](const QString &title, const QString &code) {
        return QStringLiteral("card %1: %2").arg(title, code);
    };
    const QString end = QStringLiteral("prose: After.");
    // Markdown's info string loses only spaces and tabs at its ends: any
    // other blank there is part of the name the header gives.
    QTest::newRow("a no-break space ending the path")
        << QStringLiteral("```txt a.txt\u00a0\nx\n```") + after
        << QStringList{card(QStringLiteral("a.txt\u00a0"), "x"), end} << QStringList{QStringLiteral("a.txt\u00a0")};
    QTest::newRow("an ideographic space ending the path")
        << QStringLiteral("```txt a.txt\u3000\nx\n```") + after
        << QStringList{card(QStringLiteral("a.txt\u3000"), "x"), end} << QStringList{QStringLiteral("a.txt\u3000")};
    QTest::newRow("a line separator ending the path")
        << QStringLiteral("```txt a.txt\u2028\nx\n```") + after
        << QStringList{card("a.txt\\xe2\\x80\\xa8", "x"), end} << QStringList{QStringLiteral("a.txt\u2028")};
    QTest::newRow("a path ending in dots") << "```txt notes..\nx\n```" + after
                                           << QStringList{card("notes..", "x"), end} << QStringList{"notes.."};
    QTest::newRow("a header of blanks only") << "```  \t \nx\n```" + after << QStringList{card("code", "x"), end}
                                             << QStringList{QString()};
    // The header follows the whole fence, however long.
    QTest::newRow("a longer fence's path") << "````src/a.py\nx = 1\n````" + after
                                           << QStringList{card("src/a.py", "x = 1"), end} << QStringList{"src/a.py"};
    QTest::newRow("a longer tilde fence's language and path")
        << "~~~~~ sh run.sh\nls\n~~~~~" + after << QStringList{card("run.sh", "ls"), end} << QStringList{"run.sh"};
    QTest::newRow("a tilde fence holds backtick lines")
        << "~~~ md doc.md\n```\nls\n```\n~~~" + after << QStringList{card("doc.md", "```\nls\n```"), end}
        << QStringList{"doc.md"};
    // A fence closes only at a run of its character at least as long, with
    // nothing after it: a shorter run, or one with words, is a code line.
    QTest::newRow("a shorter fence inside a longer one")
        << "````md doc.md\n```sh\nls\n```\n````" + after << QStringList{card("doc.md", "```sh\nls\n```"), end}
        << QStringList{"doc.md"};
    QTest::newRow("a closing line with words") << "```sh run.sh\nls\n``` not closed\npwd\n```" + after
                                               << QStringList{card("run.sh", "ls\n``` not closed\npwd"), end}
                                               << QStringList{"run.sh"};
    QTest::newRow("a longer closing run") << "```sh run.sh\nls\n`````" + after
                                          << QStringList{card("run.sh", "ls"), end} << QStringList{"run.sh"};
    QTest::newRow("a tilde run does not close a backtick fence")
        << "```sh run.sh\nls\n~~~\n```" + after << QStringList{card("run.sh", "ls\n~~~"), end}
        << QStringList{"run.sh"};
    // A backtick run with a backtick after it is no fence: what follows
    // stays prose, not the code of a card that never closes. A code span
    // closes only at a run as long as its opening one: these are text.
    QTest::newRow("a line opening with a backtick run and a backtick after it")
        << "```a`b is no fence." + after << QStringList{QStringLiteral("prose: ```a`b is no fence. After.")}
        << QStringList{};
    QTest::newRow("a code span of two backticks holding one")
        << "Run `` a`b `` now." + after << QStringList{QStringLiteral("prose: Run \u2066a`b\u2069 now. After.")}
        << QStringList{};
    QTest::newRow("a run of two with no run of two after it")
        << "a ``b` c`" + after << QStringList{QStringLiteral("prose: a ``b\u2066 c\u2069 After.")} << QStringList{};
    // Four columns of indentation make a line indented code, not a fence:
    // a tab counts to the next multiple of four. Only spaces and tabs are
    // indentation: after another blank the line is a paragraph's.
    QTest::newRow("a fence indented four spaces")
        << "Text:\n\n    ```sh run.sh\n    ls\n    ```" + after
        << QStringList{QStringLiteral("prose: Text:\n```sh run.sh\nls\n```\nAfter.")} << QStringList{};
    QTest::newRow("a closing fence indented by a tab")
        << "```sh run.sh\nls\n\t```\n```" + after << QStringList{card("run.sh", "ls\n\t```"), end}
        << QStringList{"run.sh"};
    QTest::newRow("a no-break space before a fence")
        << QStringLiteral("\u00a0```sh a.sh\nx") + after << QStringList{QStringLiteral("prose: ```sh a.sh x After.")}
        << QStringList{};
    QTest::newRow("a line separator before a fence")
        << QStringLiteral("\u2028```sh a.sh\nx") + after << QStringList{QStringLiteral("prose: ```sh a.sh x After.")}
        << QStringList{};
    // In a list item a fence may stand up to three columns past the item's
    // content; four past it, it is the item's indented code. A line less
    // indented than the content ends the item.
    QTest::newRow("fences in a list item, three and seven past its content")
        << "1. Step:\n      ```sh run.sh\n      ls\n      ```\n\n          ```\n          x" + after
        << QStringList{QStringLiteral("prose: Step:"), card("run.sh", "      ls"),
                       QStringLiteral("prose:       ```\n      x\nAfter.")}
        << QStringList{"run.sh"};
    QTest::newRow("a fence indented four after a list item's end")
        << "- a\n\nText.\n\n    ```\n    x\n    ```" + after
        << QStringList{QStringLiteral("prose: a\nText.\n```\nx\n```\nAfter.")} << QStringList{};
    // A fence belongs to the innermost item whose content it stands within
    // three columns of, not only to the last item opened: nested items end
    // at a line less indented than their content, their parents go on.
    QTest::newRow("a wide number's fence after its nested bullet")
        << "10. Install:\n    - run it\n\n    ```sh install.sh\n    ./install.sh\n    ```" + after
        << QStringList{QStringLiteral("prose: 10. Install:\nrun it"), card("install.sh", "    ./install.sh"), end}
        << QStringList{"install.sh"};
    QTest::newRow("a fence in the middle one of three nested items")
        << "1. a\n   - b\n     - c\n\n     ```sh run.sh\n     ls\n     ```" + after
        << QStringList{QStringLiteral("prose: a\nb\nc"), card("run.sh", "     ls"), end} << QStringList{"run.sh"};
    QTest::newRow("a fence in a wide number's item")
        << "100. Step:\n     ```sh run.sh\n     ls\n     ```" + after
        << QStringList{QStringLiteral("prose: 100. Step:"), card("run.sh", "     ls"), end} << QStringList{"run.sh"};
    QTest::newRow("a fence in an item with a tab after its marker")
        << "-\tStep:\n    ```sh run.sh\n    ls\n    ```" + after
        << QStringList{QStringLiteral("prose: Step:"), card("run.sh", "    ls"), end} << QStringList{"run.sh"};
    QTest::newRow("an item's fence indented by a tab")
        << "- Step:\n\t```sh run.sh\n\tls\n\t```" + after
        << QStringList{QStringLiteral("prose: Step:"), card("run.sh", "\tls"), end} << QStringList{"run.sh"};
    // A fenced block takes no lazy line: a line left of its item's content
    // ends the item and the fence in it, and is read after them; blank
    // lines do not. A closing run there still closes the item's fence.
    QTest::newRow("an open fence in an item ended by a line left of its content")
        << "- a\n  ```sh a.sh\n  ls\n\n  pwd" + after
        << QStringList{QStringLiteral("prose: a"), card("a.sh", "  ls\n\n  pwd"), end} << QStringList{"a.sh"};
    QTest::newRow("a numbered item's open fence ended by a line two columns in")
        << "1. Step:\n   ```sh a.sh\n   ls\n  Next." + after
        << QStringList{QStringLiteral("prose: Step:"), card("a.sh", "   ls"), QStringLiteral("prose: Next. After.")}
        << QStringList{"a.sh"};
    QTest::newRow("a nested item's open fence ended at its parent's content")
        << "- a\n  - b\n    ```sh b.sh\n    ls\n  c" + after
        << QStringList{QStringLiteral("prose: a\nb"), card("b.sh", "    ls"), QStringLiteral("prose: c After.")}
        << QStringList{"b.sh"};
    QTest::newRow("an item's fence closed at the margin, the next one ended by the other fence kind")
        << "- a\n  ```sh a.sh\n  ls\n```\n- b\n  ```sh b.sh\n  pwd\n~~~sh c.sh\nx\n~~~" + after
        << QStringList{QStringLiteral("prose: a"), card("a.sh", "  ls"), QStringLiteral("prose: b"), card("b.sh", "  pwd"),
                       card("c.sh", "x"), end}
        << QStringList{"a.sh", "b.sh", "c.sh"};
    // A line left of the content that could open a fence, or a closing run
    // too short or with words, ends the item and opens its own card.
    QTest::newRow("a nested item's open fence ended at its grandparent's content")
        << "- a\n  - b\n    ```sh b.sh\n    ls\nc" + after
        << QStringList{QStringLiteral("prose: a\nb"), card("b.sh", "    ls"), QStringLiteral("prose: c After.")}
        << QStringList{"b.sh"};
    QTest::newRow("an item's fence ended by a closing run with an info string, which opens a card")
        << "- a\n  ```sh a.sh\n  ls\n```sh b.sh\npwd\n```" + after
        << QStringList{QStringLiteral("prose: a"), card("a.sh", "  ls"), card("b.sh", "pwd"), end}
        << QStringList{"a.sh", "b.sh"};
    QTest::newRow("an item's fence ended by a shorter run at the margin, which opens a card")
        << "- a\n  ````sh a.sh\n  ls\n```" + after
        << QStringList{QStringLiteral("prose: a"), card("a.sh", "  ls"), card("code", "After.")}
        << QStringList{"a.sh", QString()};
    QTest::newRow("an item's closing run four past its content is code")
        << "- a\n  ```sh a.sh\n  ls\n      ```" + after
        << QStringList{QStringLiteral("prose: a"), card("a.sh", "  ls\n      ```"), end}
        << QStringList{"a.sh"};
    QTest::newRow("a code span of one backtick holding a run of two")
        << "Use `a``b` here." + after << QStringList{QStringLiteral("prose: Use \u2066a``b\u2069 here. After.")}
        << QStringList{};
    // Attributes in braces name a class, not a file.
    QTest::newRow("an attribute list") << "```{.python}\nx = 1\n```" + after
                                       << QStringList{card("{.python}", "x = 1"), end} << QStringList{QString()};
    QTest::newRow("an attribute list with a file name")
        << "```{.python .numberLines}\nx = 1\n```" + after << QStringList{card("{.python .numberLines}", "x = 1"), end}
        << QStringList{QString()};
}

// A fence line opens and closes a card as markdown reads it, and the card's
// Apply writes the path its header names, ended at once, streamed or shown
// again from the stored text.
void TestAssistantBlocks::fenceLinesMakeTheCardsMarkdownReads()
{
    QFETCH(QString, text);
    QFETCH(QStringList, pieces);
    QFETCH(QStringList, applied);
    auto whole = streamingView(720, 600);
    QVERIFY(whole);
    finishWhole(*whole, text);
    QCOMPARE(piecesAsRead(whole->itemAt(0).content), pieces);
    auto streamed = streamingView(720, 600);
    QVERIFY(streamed);
    stream(streamed.get(), text, 1);
    finishWhole(*streamed, text);
    QCOMPARE(piecesAsRead(streamed->itemAt(0).content), pieces);
    auto reopened = newView();
    QVERIFY(reopened);
    reopened->appendBubble(QStringLiteral("agent"), QStringLiteral("Agent"), text);
    QTRY_COMPARE_WITH_TIMEOUT(piecesAsRead(reopened->itemAt(0).content), pieces, 10000);
    for (ChatTranscriptView *view : {whole.get(), streamed.get(), reopened.get()}) {
        QStringList wrote;
        const auto cards = view->itemAt(0).content->findChildren<QWidget *>(QStringLiteral("chatCodeCard"));
        for (QWidget *card : cards) {
            auto *apply = card->findChild<QPushButton *>(QStringLiteral("chatCodeApply"));
            if (!apply) {
                wrote << QString();
                continue;
            }
            QSignalSpy spy(view, &ChatTranscriptView::applyCodeRequested);
            QTest::mouseClick(apply, Qt::LeftButton);
            QCOMPARE(spy.size(), 1);
            wrote << spy.at(0).at(0).toString();
        }
        QCOMPARE(wrote, applied);
    }
}

void TestAssistantBlocks::anotherFinalTextEndsAsItsWholeRendering_data()
{
    // What streamed, the final text, and what the user does as it ends.
    QTest::addColumn<QString>("streamed");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QString>("then");
    QString cards;
    for (int i = 0; i < 20; ++i)
        cards += QStringLiteral("```cpp src/f%1.cpp\nint f%1();\n```\n").arg(i);
    const QString intro = QStringLiteral("Intro with **marks** and a [link](https://example.org/a).\n\n");
    const QString outro = QStringLiteral("\nThe end, with `code`.");
    const auto with = [&](QString text, const QString &from, const QString &to) { return text.replace(from, to); };
    const QString all = intro + cards + outro;
    QTest::newRow("a card in the middle other")
        << all << with(all, QStringLiteral("int f9();"), QStringLiteral("int g9();")) << QString();
    QTest::newRow("a card's language other")
        << all << with(all, QStringLiteral("```cpp src/f9.cpp"), QStringLiteral("```py src/f9.cpp")) << QString();
    QTest::newRow("a card's path other")
        << all << with(all, QStringLiteral("```cpp src/f9.cpp"), QStringLiteral("```cpp src/g9.cpp")) << QString();
    QTest::newRow("the first card other")
        << all << with(all, QStringLiteral("int f0();"), QStringLiteral("int g0();")) << QString();
    QTest::newRow("several places other")
        << all
        << with(with(with(all, QStringLiteral("int f2();"), QStringLiteral("int g2();")), QStringLiteral("int f11();"),
                     QStringLiteral("int g11();")),
                QStringLiteral("The end"), QStringLiteral("An end"))
        << QString();
    QTest::newRow("only a trailing line break less") << all + QStringLiteral("\n") << all << QString();
    QTest::newRow("only blank lines more") << all << with(all, QStringLiteral(".\n\n"), QStringLiteral(".\n\n\n\n"))
                                           << QString();
    QTest::newRow("a fence left open, closed in the final")
        << intro + cards + QStringLiteral("```sh\nls -l") << intro + cards + QStringLiteral("```sh\nls -l\n```\nDone.")
        << QString();
    QTest::newRow("a fence left open, taken out") << intro + cards + QStringLiteral("Now.\n```tool_call\n{\"name\": ")
                                                  << intro + cards + QStringLiteral("Now.\n") << QString();
    QTest::newRow("a card between prose taken, the prose joins")
        << with(all, QStringLiteral("```cpp src/f19.cpp\nint f19();\n```\n"),
                QStringLiteral("Before.\n```tool_call\n{}\n```\nAfter.\n"))
        << with(all, QStringLiteral("```cpp src/f19.cpp\nint f19();\n```\n"), QStringLiteral("Before.\nAfter.\n"))
        << QString();
    QString same;
    for (int i = 0; i < 10; ++i)
        same += QStringLiteral("```\nsame\n```\n");
    QTest::newRow("repeated cards, one taken from the start")
        << QStringLiteral("A.\n\n") + same + QStringLiteral("```\nodd\n```\n") + same
        << QStringLiteral("A.\n\n") + same.mid(13) + QStringLiteral("```\nodd\n```\n") + same + same.left(13) << QString();
    QString many = all;
    for (int i = 1; i < 20; i += 2)
        many.replace(QStringLiteral("int f%1();").arg(i), QStringLiteral("int h%1();").arg(i));
    QTest::newRow("more to make than a paint makes") << all << many << QString();
    QTest::newRow("a theme on the end") << all << with(all, QStringLiteral("int f9();"), QStringLiteral("int g9();"))
                                        << QStringLiteral("theme");
    QTest::newRow("code wrap on the end") << all << many << QStringLiteral("wrap");
    QTest::newRow("narrowed on the end") << all << many << QStringLiteral("narrow");
    const QString middle = with(all, QStringLiteral("int f9();"), QStringLiteral("int g9();"));
    QTest::newRow("ended while the paints are behind") << all << many << QStringLiteral("behind");
    QTest::newRow("a next stream while the paints are behind") << all << many << QStringLiteral("next");
    QTest::newRow("another font on the end") << all << many << QStringLiteral("font");
    QTest::newRow("right to left on the end") << all << middle << QStringLiteral("rtl");
    QTest::newRow("hidden on the end") << all << many << QStringLiteral("hidden");
    QTest::newRow("a dropped card's button focused") << all << middle << QStringLiteral("focus");
    QTest::newRow("a dropped card's code selected") << all << middle << QStringLiteral("select");
    QTest::newRow("cleared while the dropped pieces wait") << all << many << QStringLiteral("clear");
    // Pieces still to be made when the next stream begins, or another
    // final text comes.
    QTest::newRow("a next stream while pieces wait to be made") << all << many << QStringLiteral("next later");
    QTest::newRow("another final text while pieces wait to be made") << all << many << QStringLiteral("again");
}

// An answer ended with another text than it streamed ends as that text
// finished at once: the same pieces read by a screen reader and by Tab in
// the same order, at the same places, drawn the same.
void TestAssistantBlocks::anotherFinalTextEndsAsItsWholeRendering()
{
    QFETCH(QString, streamed);
    QFETCH(QString, final);
    QFETCH(QString, then);
    auto view = streamingView(720, 600);
    QVERIFY(view);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    view->appendAssistantDelta(streamed);
    const bool behind = then == QLatin1String("behind") || then == QLatin1String("next");
    if (then == QLatin1String("next later"))
        then = QStringLiteral("next");
    if (!behind)
        QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
    const QFont appFont = QApplication::font();
    const auto restoreFont = qScopeGuard([appFont] { QApplication::setFont(appFont); });
    // The user scrolled up to the card the final text makes anew and works in it.
    QPointer<QWidget> touched;
    int scrolled = -1;
    if (then == QLatin1String("focus") || then == QLatin1String("select")) {
        for (QWidget *piece : blockParts(view->itemAt(0).content)) {
            auto *body = piece->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
            if (body && body->toPlainText() == QLatin1String("int f9();"))
                touched = piece;
        }
        QVERIFY(touched);
        settle();
        view->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
        view->verticalScrollBar()->setValue(touched->mapTo(view->widget(), QPoint()).y() - 100);
        settle();
        scrolled = view->verticalScrollBar()->value();
        QVERIFY2(scrolled > 0 && scrolled < view->verticalScrollBar()->maximum() && !view->sticksToBottom(),
                 qPrintable(QStringLiteral("%1 of %2").arg(scrolled).arg(view->verticalScrollBar()->maximum())));
        if (then == QLatin1String("focus")) {
            auto *copy = touched->findChild<QAbstractButton *>();
            QVERIFY(copy);
            copy->setFocus(Qt::TabFocusReason);
            QVERIFY(copy->hasFocus());
        } else {
            auto *body = touched->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
            body->selectAll();
        }
    }
    if (then == QLatin1String("hidden"))
        view->hide();
    qint64 longest = 0;
    QElapsedTimer gap;
    QTimer tick;
    tick.setInterval(5);
    connect(&tick, &QTimer::timeout, view.get(), [&] { longest = qMax(longest, gap.restart()); });
    gap.start();
    tick.start();
    if (then == QLatin1String("again"))
        view->finalizeAssistantStream(QString(streamed).replace(QStringLiteral("int f"), QStringLiteral("long f")));
    view->finalizeAssistantStream(final);
    if (then == QLatin1String("theme"))
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    if (then == QLatin1String("wrap"))
        view->setCodeWordWrap(true);
    if (then == QLatin1String("narrow"))
        view->resize(480, 600);
    if (then == QLatin1String("font"))
        changeFont(then);
    if (then == QLatin1String("rtl"))
        QApplication::setLayoutDirection(Qt::RightToLeft);
    if (then == QLatin1String("next")) {
        view->beginAssistantStream(QStringLiteral("Agent"));
        view->appendAssistantDelta(QStringLiteral("Next."));
        view->finalizeAssistantStream(QStringLiteral("Next."));
    }
    if (then == QLatin1String("clear")) {
        QCoreApplication::processEvents();
        view->clear();
        QCOMPARE(view->itemCount(), 0);
        view->beginAssistantStream(QStringLiteral("Agent"));
        view->appendAssistantDelta(QStringLiteral("After."));
        view->finalizeAssistantStream(QStringLiteral("After."));
        QTRY_COMPARE_WITH_TIMEOUT(piecesAsRead(view->itemAt(0).content), QStringList{QStringLiteral("prose: After.")}, 10000);
        return;
    }
    if (then == QLatin1String("hidden")) {
        QCoreApplication::processEvents();
        view->show();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).streaming && !paint->isActive(), 10000);
    if (then == QLatin1String("next"))
        QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(1).streaming && view->itemAt(1).text == QLatin1String("Next."), 10000);
    // The pieces it no longer shows go.
    const auto strays = [&] {
        QWidget *block = view->itemAt(0).content;
        int n = 0;
        for (QWidget *child : block->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            n += !blockParts(block).contains(child);
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(strays(), 0, 10000);
    tick.stop();
    qInfo("longest GUI gap %lld ms", longest);
    settle();
    // A new direction makes the block anew, later.
    QWidget *block = view->itemAt(0).content;
    QCOMPARE(view->itemAt(0).text, final);
    // Nothing jumps for the card made anew; what the user had goes on in it.
    if (scrolled >= 0) {
        QCOMPARE(view->verticalScrollBar()->value(), scrolled);
        QWidget *focused = QApplication::focusWidget();
        if (then == QLatin1String("focus"))
            QVERIFY2(focused && block->isAncestorOf(focused) && focused->isVisibleTo(block),
                     qPrintable(focused ? focused->objectName() + focused->metaObject()->className() : QStringLiteral("none")));
        QList<QPlainTextEdit *> selecting;
        for (QPlainTextEdit *body : block->findChildren<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))) {
            if (body->textCursor().hasSelection())
                selecting.append(body);
        }
        QVERIFY(selectingBody(view.get()) == nullptr);
        if (then == QLatin1String("select")) {
            QCOMPARE(selecting.size(), 1);
            QVERIFY(selecting.constFirst()->isVisibleTo(block));
            QCOMPARE(selecting.constFirst()->toPlainText(), QStringLiteral("int g9();"));
            QTextCursor none = selecting.constFirst()->textCursor();
            none.clearSelection();
            selecting.constFirst()->setTextCursor(none);
        }
    }
    auto whole = streamingView(then == QLatin1String("narrow") ? 480 : 720, 600);
    QVERIFY(whole);
    if (then == QLatin1String("wrap"))
        whole->setCodeWordWrap(true);
    finishWhole(*whole, final);
    settle();
    QWidget *alike = whole->itemAt(0).content;
    QCOMPARE(piecesAsRead(block), piecesAsRead(alike));
    QVERIFY2(unstacked(block).isEmpty(), qPrintable(unstacked(block)));
    const auto said = [](QObject *o) {
        if (auto *browser = qobject_cast<QTextBrowser *>(o))
            return browser->toPlainText().left(16);
        if (auto *button = qobject_cast<QAbstractButton *>(o))
            return button->text() + button->toolTip();
        if (auto *body = qobject_cast<QPlainTextEdit *>(o))
            return body->toPlainText().left(16);
        return o->objectName();
    };
    const auto readOrder = [&](QWidget *under) { return readingOrderOf(under, said, true); };
    const auto tabOrder = [&](ChatTranscriptView *in, QWidget *under) { return tabOrderOf(in->window(), under, said); };
    QCOMPARE(tabOrder(view.get(), block), tabOrder(whole.get(), alike));
    QCOMPARE(readOrder(block), readOrder(alike));
    const QImage drawn = block->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage expected = alike->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (drawn != expected) {
        QVERIFY(TestShots::savePixmap(QPixmap::fromImage(drawn), QStringLiteral("transcript"), QStringLiteral("final-other-drawn")));
        QVERIFY(TestShots::savePixmap(QPixmap::fromImage(expected), QStringLiteral("transcript"), QStringLiteral("final-other-whole")));
    }
    QVERIFY(drawn == expected);
    if (then == QLatin1String("theme"))
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
}

void TestAssistantBlocks::focusedCardButtonStaysWhenAStreamingBlockIsMadeAnew_data()
{
    QTest::addColumn<QString>("change");
    // The stream still open, or its end waiting for its paints.
    QTest::addColumn<bool>("ended");
    QTest::newRow("theme, streaming") << QStringLiteral("theme") << false;
    QTest::newRow("language, streaming") << QStringLiteral("language") << false;
    QTest::newRow("theme, end pending") << QStringLiteral("theme") << true;
}

// The keyboard on a card's Copy button far down a streaming answer stays on
// that card's button when the block is made anew for a theme or language.
void TestAssistantBlocks::focusedCardButtonStaysWhenAStreamingBlockIsMadeAnew()
{
    QFETCH(QString, change);
    QFETCH(bool, ended);
    std::optional<LocaleManager> locale;
    const auto restoreLanguage = qScopeGuard([&] {
        if (locale)
            m_settings->setLanguage(QStringLiteral("en"));
    });
    QString text;
    for (int i = 0; i < 30; ++i)
        text += QStringLiteral("```\ncard%1\n```\n").arg(i);
    auto view = streamingView(720, 600);
    QVERIFY(view);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    view->appendAssistantDelta(text);
    QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
    settle();
    const auto buttons = [&] {
        return view->itemAt(0).content->findChildren<QPushButton *>(QStringLiteral("chatCodeCopy"));
    };
    QCOMPARE(buttons().size(), 30);
    QPushButton *copy = buttons().at(25);
    view->ensureWidgetVisible(copy);
    copy->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(copy->hasFocus(), 10000);
    const auto codeOf = [](QWidget *button) {
        QWidget *card = button;
        while (card && card->objectName() != QLatin1String("chatCodeCard"))
            card = card->parentWidget();
        auto *body = card ? card->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody")) : nullptr;
        return body ? body->toPlainText() : QString();
    };
    QCOMPARE(codeOf(copy), QStringLiteral("card25"));
    if (ended) {
        // More cards, and the end, in one go: the paints are behind it.
        QString more;
        for (int i = 30; i < 60; ++i)
            more += QStringLiteral("```\ncard%1\n```\n").arg(i);
        view->appendAssistantDelta(more);
        text += more;
        view->finalizeAssistantStream(text);
        QVERIFY(view->itemAt(0).streaming);
    }
    QWidget *const was = view->itemAt(0).content;
    if (change == QLatin1String("theme")) {
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    } else {
        locale.emplace(m_settings);
        m_settings->setLanguage(QStringLiteral("fa_IR"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).content != was, 10000);
    settle();
    QWidget *focus = QApplication::focusWidget();
    QVERIFY2(focus && focus->objectName() == QLatin1String("chatCodeCopy"),
             qPrintable(QStringLiteral("focus on %1").arg(focus ? focus->objectName() : QStringLiteral("nothing"))));
    QVERIFY(view->itemAt(0).content->isAncestorOf(focus));
    QCOMPARE(codeOf(focus), QStringLiteral("card25"));
    if (ended) {
        QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).streaming && !paint->isActive(), 10000);
        QCOMPARE(QApplication::focusWidget(), focus);
    }
}

void TestAssistantBlocks::openCardShowsCopiesAndAppliesTheCodeSoFar_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("midway");
    QString lines;
    for (int i = 0; i < 30; ++i)
        lines += QStringLiteral("int v%1 = f(%1);\n").arg(i);
    QString crlf = lines;
    crlf.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QTest::newRow("backticks, the closing fence cut after each mark")
        << QString(QStringLiteral("Run:\n```sh src/run.sh\n") + lines + QStringLiteral("```\nafter\n")) << 1 << QString();
    QTest::newRow("tildes holding backtick lines, closed by tildes")
        << QStringLiteral("```\nno\n```\n~~~cpp src/a.cpp\nint a;\n```\n``\nint b;\n~~\n~~~\nafter\n") << 1 << QString();
    QTest::newRow("a fence of four backticks, closed by three, 2 at a time")
        << QStringLiteral("````py src/p.py\nx = 1\n```\nafter\n") << 2 << QString();
    QTest::newRow("indented fences, a line indented by a tab is code, no close")
        << QStringLiteral("   ```cpp src/i.cpp\n    int a;\n  \n\t```\nafter\n") << 1 << QString();
    QTest::newRow("a fence inside a list item")
        << QStringLiteral("- step one\n  ```sh src/s.sh\n  make\n  make check\n  ```\n- step two\n") << 3 << QString();
    // A line begun left of the item's content ends the card as soon as it
    // can no longer be a closing run; marks alone may still close it.
    QTest::newRow("an item's fence ended by a line left of its content, the next closed at the margin")
        << QStringLiteral("- step\n  ```sh src/s.sh\n  make\n\n  make check\nafter it\n- two\n  ```sh src/t.sh\n  t\n```\nend\n")
        << 1 << QString();
    // Marks begun left of an item's content keep the card open while they
    // may still close it; the card ends as soon as they cannot.
    QTest::newRow("an item's fences ended by a tilde run and a shorter run at the margin")
        << QStringLiteral("- a\n  ```sh a.sh\n  ls\n~~~ x\n```sh b.sh\nb\n``\n```\n- c\n  ````sh c.sh\n  c\n```sh d.sh\nd\n```\nend\n") << 1 << QString();
    QTest::newRow("an item's closing run that grows words, then two marks left of a numbered item's content")
        << QStringLiteral("- a\n  ```sh a.sh\n  ls\n``` x\ny\n```\n1. n\n   ```sh n.sh\n   m\n  ``\n```\nz\n") << 1 << QString();
    QTest::newRow("the answer ends after two marks left of an item's content")
        << QStringLiteral("- a\n  ```sh a.sh\n  ls\n``") << 1 << QString();
    QTest::newRow("an info string with a path holding blanks, cut everywhere")
        << QStringLiteral("```cpp src/dir with blanks/a b.cpp\nint a;\n```\n") << 1 << QString();
    QTest::newRow("a fence that never closes, its last line cut")
        << QString(QStringLiteral("```sh src/run.sh\n") + lines + QStringLiteral("echo do")) << 5 << QString();
    QTest::newRow("CRLF line ends, a character at a time")
        << QString(QStringLiteral("```sh src/run.sh\r\n") + crlf + QStringLiteral("``\r\n```\r\nafter\r\n")) << 1 << QString();
    QTest::newRow("CRLF line ends, 2 at a time")
        << QString(QStringLiteral("x\r\n```sh src/run.sh\r\n") + crlf + QStringLiteral("```\r\nafter\r\n")) << 2 << QString();
    QTest::newRow("lone CR line ends and blank lines, a character at a time")
        << QStringLiteral("```sh src/cr.sh\n\na\rb\r\r\n\rc\r\n  \r```\nafter\n") << 1 << QString();
    QTest::newRow("closing marks after blanks, a paragraph separator and a no-break space")
        << QStringLiteral("```sh src/ws.sh\nint a;\n \u00a0``\n\u2029``\n  ```\nafter\n") << 1 << QString();
    QTest::newRow("a closing fence with words after its marks")
        << QStringLiteral("```sh src/w.sh\nls\n```not code\nafter\n") << 1 << QString();
    QTest::newRow("right-to-left code lines with marks and pairs of surrogates, a character at a time")
        << QStringLiteral("```text notes/fa.txt\n\u0633\u0644\u0627\u0645 \u0651\u064b\n\U0001F600\U0001F44D\U0001F3FD\ne\u0301\n``\n```\nafter\n")
        << 1 << QString();
    QTest::newRow("two cards back to back, the second opened right after the first closes")
        << QStringLiteral("```sh src/a.sh\na\n```\n```sh src/b.sh\nb\n``\n```\n") << 1 << QString();
    QTest::newRow("the dark theme while the closing fence shows two of its marks")
        << QString(QStringLiteral("```sh src/run.sh\n") + lines + QStringLiteral("``` \nafter\n")) << 1 << QStringLiteral("dark@``` ");
    QString big;
    for (int i = 0; i < 2000; ++i)
        big += QStringLiteral("    int value%1 = compute(%1, other); // c\r\n").arg(i);
    QTest::newRow("2,000 CRLF lines, 2047 at a time")
        << QString(QStringLiteral("```cpp src/big.cpp\r\n") + big + QStringLiteral("``` \r\nafter\r\n")) << 2047 << QString();
    QTest::newRow("the application font changed inside a CRLF card")
        << QString(QStringLiteral("```sh src/run.sh\r\n") + crlf + QStringLiteral("```\r\n")) << 3 << QStringLiteral("font@v20");
}

// While a card streams, after every paint, each card of the block shows the
// code a whole rendering of the text so far holds, and its Copy and Apply
// give exactly that code.
void TestAssistantBlocks::openCardShowsCopiesAndAppliesTheCodeSoFar()
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(QString, midway);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    QSignalSpy applied(view.get(), &ChatTranscriptView::applyCodeRequested);
    const auto shownAs = [](const QString &code) {
        QTextDocument doc;
        doc.setPlainText(code);
        return doc.toPlainText();
    };
    const qsizetype mark = midway.indexOf(QLatin1Char('@'));
    const qsizetype when = mark < 0 ? -1 : text.indexOf(midway.mid(mark + 1));
    bool switched = false;
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        if (!switched && when >= 0 && at + chunk > when) {
            switched = true;
            if (midway.startsWith(QLatin1String("dark")))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            else
                changeFont(QStringLiteral("font"));
            QCoreApplication::processEvents();
            view->flushStreamPaint();
        }
        const QString soFar = text.left(at + chunk);
        // A line not yet begun shows nothing.
        QList<Seg> code;
        for (const Seg &s : ChatTranscriptView::splitMarkdown(soFar.endsWith(QLatin1Char('\n')) ? soFar.chopped(1) : soFar)) {
            if (s.isCode)
                code << s;
        }
        QList<QWidget *> cards;
        for (QWidget *w : blockParts(view->itemAt(0).content)) {
            if (w->objectName() == QLatin1String("chatCodeCard"))
                cards << w;
        }
        // A fence's first line still cut shows no card yet.
        QVERIFY2(cards.size() == code.size() || cards.size() + 1 == code.size(), qPrintable(soFar));
        for (qsizetype i = 0; i < cards.size(); ++i) {
            const QString where = QStringLiteral("card %1 after %2 characters").arg(i).arg(soFar.size());
            auto *body = cards.at(i)->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
            QVERIFY(body);
            QCOMPARE(body->toPlainText(), shownAs(code.at(i).text));
            QApplication::clipboard()->setText(QStringLiteral("before"));
            QTest::mouseClick(cards.at(i)->findChild<QPushButton *>(QStringLiteral("chatCodeCopy")), Qt::LeftButton);
            QVERIFY2(QApplication::clipboard()->text() == code.at(i).text, qPrintable(where));
            auto *apply = cards.at(i)->findChild<QPushButton *>(QStringLiteral("chatCodeApply"));
            if (!code.at(i).path.isEmpty()) {
                QVERIFY2(apply && !apply->isHidden(), qPrintable(where));
                applied.clear();
                QTest::mouseClick(apply, Qt::LeftButton);
                QCOMPARE(applied.size(), 1);
                QCOMPARE(applied.at(0).at(0).toString(), code.at(i).path);
                QVERIFY2(applied.at(0).at(1).toString() == code.at(i).text, qPrintable(where));
            }
        }
    }
    // Right after the end, the same.
    view->finalizeAssistantStream(text);
    QList<Seg> code;
    for (const Seg &s : ChatTranscriptView::splitMarkdown(text)) {
        if (s.isCode)
            code << s;
    }
    QList<QWidget *> cards;
    for (QWidget *w : blockParts(view->itemAt(0).content)) {
        if (w->objectName() == QLatin1String("chatCodeCard"))
            cards << w;
    }
    QCOMPARE(cards.size(), code.size());
    for (qsizetype i = 0; i < cards.size(); ++i) {
        QCOMPARE(cards.at(i)->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))->toPlainText(), shownAs(code.at(i).text));
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(cards.at(i)->findChild<QPushButton *>(QStringLiteral("chatCodeCopy")), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), code.at(i).text);
    }
}

namespace {

// A quote of `lines` lines of about 60 characters: past a screen's worth it
// is held in blocks cut where its lines start.
QString longQuote(int lines)
{
    QString quote;
    for (int i = 0; i < lines; ++i)
        quote += QStringLiteral("> keep the lock in src/file%1.cpp while `entry` is written\n").arg(i);
    return quote;
}

// Streamed quotes, in the columns of addStreamedTableRows.
void addStreamedQuoteRows()
{
    const QString quote = longQuote(200);
    const int line = int(quote.indexOf(QLatin1Char('\n')) + 1);
    QString marked;
    for (int i = 0; i < 60; ++i)
        marked += QStringLiteral("> a **bold %1** word, *slanted* and `code %1` in it, ~~struck~~ too\n").arg(i);
    QString linked;
    for (int i = 0; i < 60; ++i)
        linked += i % 9 == 4 ? QStringLiteral("> see [the file](src/f%1.cpp) at src/f%1.cpp:%1\n").arg(i)
                             : QStringLiteral("> at src/f%1.cpp:%1 and https://example.org/%1?q=a*b\n").arg(i);
    QString persian;
    for (int i = 0; i < 60; ++i)
        persian += QStringLiteral("> سطر %1 از نقل قول در main.cpp نوشته شده است\n").arg(i);
    QString turns;
    for (int i = 0; i < 60; ++i)
        turns += i % 7 == 5 ? QStringLiteral("> سطر %1 در main.cpp\n").arg(i) : QStringLiteral("> line %1 of the quote, in words\n").arg(i);
    QString across;
    for (int i = 0; i < 40; ++i)
        across += QStringLiteral("> words of line %1 and **bold going\n> on** here, `code going\n> on` there, low\n> confidence\n").arg(i);
    QString stars;
    for (int i = 0; i < 80; ++i)
        stars += i % 8 == 3   ? QStringLiteral("> a lone * star in line %1 of the text\n").arg(i)
                 : i % 8 == 5 ? QStringLiteral("> closed by * this one in line %1\n").arg(i)
                              : QStringLiteral("> line %1 of the text, in words\n").arg(i);
    QString empties;
    for (int i = 0; i < 40; ++i)
        empties += QStringLiteral("> line %1 with words\n>\n>    \n").arg(i);
    QString words;
    for (int i = 0; i < 30; ++i)
        words += QStringLiteral("> ") + QString(QStringLiteral("x")).repeated(150 + 7 * i) + QStringLiteral("\n");
    // Lines break at the soft hyphens, which show only where a line ends.
    QString hyphens;
    for (int i = 0; i < 40; ++i)
        hyphens += QStringLiteral("> ") + QString(QStringLiteral("syllable\u00ad")).repeated(12) + QString::number(i) + QStringLiteral("\n");
    // A bracket between right to left words takes their direction, at the
    // start of a line too.
    QString brackets = QStringLiteral("> The quote starts left to right, in English words.\n");
    for (int i = 0; i < 50; ++i)
        brackets += QStringLiteral("> سطر (%1) متن سطر (%2) متن\n").arg(i).arg(i + 100);
    // A paint ends right after the ">" that opens a quote after a blank line.
    QString apart = longQuote(30) + QStringLiteral(">\n\n>");
    apart.insert(apart.indexOf(QLatin1Char('\n')), QString((9 - apart.size() % 9) % 9, QLatin1Char(' ')));
    QString plain;
    for (int i = 0; i < 200; ++i)
        plain += QStringLiteral("> line %1 of the text, in plain words\n").arg(i);
    QTest::newRow("quote ending in an empty line, a blank line, another quote, 9 at a time")
        << QString(apart + QStringLiteral(" a quote of its own, in words\n") + longQuote(30)) << 9 << QString() << QString();
    QTest::newRow("quote ending in an empty line, a blank line, the answer's last quote, 9 at a time")
        << QString(apart + QStringLiteral(" the last words")) << 9 << QString() << QString();
    QTest::newRow("quote of numbers first, then right to left lines, 5 at a time")
        << QString(QStringLiteral("> 1.\n> 2.\n") + persian.left(1500)) << 5 << QString() << QString();
    QTest::newRow("quote, a right to left override in its first line, 7 at a time")
        << QString(QStringLiteral("> a \u202Eturned words here\n") + plain) << 7 << QString() << QString();
    QTest::newRow("quote, a right to left isolate left open in its first line, 7 at a time")
        << QString(QStringLiteral("> a \u2067turned words here\n") + plain) << 7 << QString() << QString();
    QTest::newRow("quote, a line at a time") << longQuote(40) << line << QString() << QString();
    QTest::newRow("quote, words of soft hyphens only, 23 at a time") << hyphens << 23 << QString() << QString();
    QTest::newRow("quote left to right, then right to left words with numbers in brackets, 9 at a time")
        << QString(longQuote(40) + brackets) << 9 << QString() << QString();
    QTest::newRow("quote, each delta cut in the middle of a line") << longQuote(40) << line + 17 << QString() << QString();
    QTest::newRow("quote, a character at a time, cuts inside the markers") << longQuote(30) << 1 << QString() << QString();
    QTest::newRow("a quote of 200 lines, 37 at a time") << quote << 37 << QString() << QString();
    QTest::newRow("a quote of 200 lines, 3 lines at a time") << quote << 3 * line << QString() << QString();
    QTest::newRow("a quote of 200 lines, 1 KB at a time") << quote << 1024 << QString() << QString();
    // The second quote is cut as the first, under the first's parts.
    QTest::newRow("two quotes of 200 lines, one under the other, 1 KB at a time")
        << QString(quote + QStringLiteral("\n") + quote) << 1024 << QString() << QString();
    QTest::newRow("two quotes of 200 lines, the window narrowed in the second")
        << QString(quote + QStringLiteral("\n") + QString(quote).replace(QStringLiteral("src/file"), QStringLiteral("src/path")))
        << 1024 << QString() << QStringLiteral("narrow@path120.cpp");
    QTest::newRow("two quotes of 120 lines, prose between them, 211 at a time")
        << QString(longQuote(120) + QStringLiteral("\nAnd prose between the quotes, in words.\n\n") + longQuote(120)) << 211
        << QString() << QString();
    const QString q = longQuote(120);
    QTest::newRow("three quotes of 120 lines, a blank line between each, 307 at a time")
        << QString(q + QStringLiteral("\n") + q + QStringLiteral("\n") + q) << 307 << QString() << QString();
    QTest::newRow("two quotes of 120 lines, two blank lines between them, 211 at a time")
        << QString(q + QStringLiteral("\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("two quotes of 120 lines, a list between them, 211 at a time")
        << QString(q + QStringLiteral("\n- an item\n- another item\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("two quotes of 120 lines, the second finalized as prose")
        << QString(q + QStringLiteral("\n") + q) << 211 << QString(q + QStringLiteral("\n") + QString(q).remove(QStringLiteral("> "))) << QString();
    QTest::newRow("two quotes of 120 lines, finalized with a line of the first other than streamed")
        << QString(q + QStringLiteral("\n") + q) << 211
        << QString(QString(q).replace(QStringLiteral("src/file10.cpp"), QStringLiteral("src/other.cpp")) + QStringLiteral("\n") + q) << QString();
    QTest::newRow("two quotes of 120 lines, right to left from the second")
        << QString(q + QStringLiteral("\n") + QString(q).replace(QStringLiteral("src/file"), QStringLiteral("src/path"))) << 211 << QString()
        << QStringLiteral("rtl@src/path60");
    QTest::newRow("two quotes of 120 lines, the window narrowed between them")
        << QString(q + QStringLiteral("\nAnd prose between the quotes, in words.\n\n") + q) << 211 << QString()
        << QStringLiteral("narrow@And prose");
    QTest::newRow("quote holding bold, slanted, code and struck words, 3 at a time") << marked << 3 << QString() << QString();
    QTest::newRow("quote holding citations and addresses, links among them, 11 at a time") << linked << 11 << QString() << QString();
    QTest::newRow("quote, marks, code and a confidence word going over lines, 5 at a time")
        << across << 5 << QString() << QString();
    QTest::newRow("quote, a star in one line closed two lines on, 9 at a time") << stars << 9 << QString() << QString();
    QTest::newRow("quote, right to left lines, 4 at a time") << persian << 4 << QString() << QString();
    QTest::newRow("quote, left to right lines and right to left ones among them, 6 at a time")
        << turns << 6 << QString() << QString();
    QTest::newRow("quote, empty quote lines between its lines, 2 at a time") << empties << 2 << QString() << QString();
    QTest::newRow("quote, lines of one word longer than the window, 7 at a time") << words << 7 << QString() << QString();
    QTest::newRow("quote after prose, ended by a blank line and prose, 13 at a time")
        << QString(QStringLiteral("Some words first.\n\n") + quote + QStringLiteral("\nAnd prose after the quote.\n")) << 13
        << QString() << QString();
    // Each kind of block before a long quote of the same segment, which
    // the open end then shows after them.
    QTest::newRow("a paragraph, then a quote of 120 lines, 211 at a time")
        << QString(QStringLiteral("Some words first, in a paragraph.\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("a list, then a quote of 120 lines, 97 at a time")
        << QString(QStringLiteral("- an item\n- another item\n\n") + q) << 97 << QString() << QString();
    QTest::newRow("a numbered list, then a quote of 120 lines, 211 at a time")
        << QString(QStringLiteral("1. an item\n2. another item\n3. a third\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("a table, then a quote of 120 lines, 97 at a time")
        << QString(QStringLiteral("| file | lines |\n|---|---|\n| a.cpp | 1 |\n| b.cpp | 2 |\n\n") + q) << 97 << QString() << QString();
    QTest::newRow("a heading, then a quote of 120 lines, 211 at a time")
        << QString(QStringLiteral("## Before the quote\n") + q) << 211 << QString() << QString();
    QTest::newRow("a short quote and prose, then a quote of 120 lines, 211 at a time")
        << QString(QStringLiteral("> a short quote\n\nSome words.\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("a quote, a lazy line, then a quote of 120 lines, 211 at a time")
        << QString(longQuote(30) + QStringLiteral("lazy words\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("a paragraph, then a quote of 120 lines, the dark theme in its middle")
        << QString(QStringLiteral("Some words first, in a paragraph.\n\n") + q) << 211 << QString() << QStringLiteral("dark@file60.cpp");
    QTest::newRow("a paragraph, then a quote of 120 lines, right to left window from its middle")
        << QString(QStringLiteral("Some words first, in a paragraph.\n\n") + q) << 211 << QString() << QStringLiteral("rtl@file60.cpp");
    QTest::newRow("a paragraph, then a quote of 120 lines, the window narrowed in its middle")
        << QString(QStringLiteral("Some words first, in a paragraph.\n\n") + q) << 211 << QString() << QStringLiteral("narrow@file60.cpp");
    QTest::newRow("a paragraph, then a quote of 120 lines, finalized with other last lines")
        << QString(QStringLiteral("Some words first, in a paragraph.\n\n") + q) << 211
        << QString(QStringLiteral("Some words first, in a paragraph.\n\n") + q.left(q.size() - 3 * line) + QStringLiteral("> other last line\n"))
        << QString();
    // Attacks on the open end moving under the blocks above.
    const QString first = QStringLiteral("Some words first, in a paragraph.\n\n");
    QTest::newRow("a paragraph, then a quote of 200 lines, its first 30 lines in one delta")
        << QString(first + quote) << int(first.size() + 30 * line) << QString() << QString();
    QTest::newRow("a paragraph, then a nested quote of 120 lines, 211 at a time")
        << QString(first + QString(q).replace(QStringLiteral("> "), QStringLiteral("> > "))) << 211 << QString() << QString();
    QTest::newRow("a paragraph, then a quote of 120 lines, CRLF line ends, 211 at a time")
        << QString(first + q).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) << 211 << QString() << QString();
    QTest::newRow("a code fence and prose, then a quote of 120 lines, 97 at a time")
        << QString(QStringLiteral("```sh\nls -l\n```\nSome words.\n\n") + q) << 97 << QString() << QString();
    QTest::newRow("a table still growing, then a quote of 120 lines, 97 at a time")
        << QString(QStringLiteral("| file | lines |\n|---|---|\n| a.cpp | 1 |\n") + q) << 97 << QString() << QString();
    QTest::newRow("a list item and its lazy line, then a quote of 120 lines, 97 at a time")
        << QString(QStringLiteral("- an item\nlazy words\n\n") + q) << 97 << QString() << QString();
    QTest::newRow("a list item, a quote of 120 lines inside it, 97 at a time")
        << QString(QStringLiteral("- an item\n\n") + QString(q).replace(QStringLiteral("> "), QStringLiteral("  > "))) << 97 << QString() << QString();
    QTest::newRow("a paragraph, then a quote of 120 lines, a lazy line and a heading after it")
        << QString(first + q + QStringLiteral("lazy words\n## After\n")) << 211 << QString() << QString();
    QTest::newRow("a paragraph, then a quote of 40 lines interrupted by a fence, 60 more")
        << QString(first + longQuote(40) + QStringLiteral("```sh\nls\n```\n") + longQuote(60)) << 211 << QString() << QString();
    QTest::newRow("a paragraph, then a quote of 120 lines, the dark theme at its switch")
        << QString(first + q) << 211 << QString() << QStringLiteral("dark@file50.cpp");
    QTest::newRow("a paragraph, then a quote of 120 lines, another font at its switch")
        << QString(first + q) << 211 << QString() << QStringLiteral("font@file50.cpp");
    QTest::newRow("a paragraph, then a quote of 120 lines, the window narrowed at its switch")
        << QString(first + q) << 211 << QString() << QStringLiteral("narrow@file50.cpp");
    QTest::newRow("a right to left paragraph, then a left to right quote of 120 lines")
        << QString(QStringLiteral("این یک پاراگراف پیش از نقل قول است.\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("two quotes of 120 lines after prose, a table between them")
        << QString(first + q + QStringLiteral("\n| a | b |\n|---|---|\n| 1 | 2 |\n\n") + q) << 211 << QString() << QString();
    QTest::newRow("a paragraph, then a quote of 120 lines, finalized with another paragraph")
        << QString(first + q) << 211 << QString(QStringLiteral("Other words, another paragraph.\n\n") + q) << QString();
    QTest::newRow("quote ended by a heading, 13 at a time")
        << QString(quote + QStringLiteral("## After the quote\n\nwords\n")) << 13 << QString() << QString();
    QTest::newRow("quote, lazy continuation lines after it, 4 at a time")
        << QString(longQuote(60) + QStringLiteral("lazy words\nmore lazy words\n> quoted again\n")) << 4 << QString() << QString();
    QTest::newRow("quote ended by the answer's end, no newline after its last line")
        << QString(quote.chopped(1)) << 29 << QString() << QString();
    QTest::newRow("quote, finalized with other lines than streamed")
        << quote << 41 << QString(quote.left(quote.size() - 3 * line) + QStringLiteral("> other last line\n")) << QString();
    QTest::newRow("quote, finalized with more lines than streamed")
        << QString(quote.left(quote.size() - 2 * line + 9)) << 41 << QString(quote + QStringLiteral("> one more\n")) << QString();
    QTest::newRow("quote, the dark theme in its middle") << quote << 31 << QString() << QStringLiteral("dark@file120.cpp");
    QTest::newRow("quote, the application font changed in its middle")
        << quote << 31 << QString() << QStringLiteral("font@file120.cpp");
    QTest::newRow("quote, right to left window from its middle")
        << quote << 31 << QString() << QStringLiteral("rtl@file120.cpp");
    QTest::newRow("quote, the window narrowed in its middle") << quote << 31 << QString() << QStringLiteral("narrow@file120.cpp");
    QTest::newRow("quote, the window widened in its middle") << quote << 31 << QString() << QStringLiteral("wide@file120.cpp");
    // Right to left quotes long enough to be cut, left to right words and
    // numbers at their lines' ends and starts.
    QString rightToLeft;
    QString mixed;
    QString embedded;
    for (int i = 0; i < 240; ++i) {
        rightToLeft += QStringLiteral("> سطر %1 از نقل قول در main.cpp نوشته شده است\n").arg(i);
        mixed += i % 3 == 0   ? QStringLiteral("> سطر %1 از نقل قول with English words at its end, v2.%1\n").arg(i)
                 : i % 3 == 1 ? QStringLiteral("> 12 English words first, then سطر %1 متن (%1) است\n").arg(i)
                              : QStringLiteral("> سطر %1 «نقل» در `src/f%1.cpp` و ۱۲۳ است، -%1%\n").arg(i);
        embedded += i == 30 ? QStringLiteral("> سطر %1 \u202Bembedded words and more words\n").arg(i)
                            : QStringLiteral("> سطر %1 از نقل قول در main.cpp نوشته شده است\n").arg(i);
    }
    QTest::newRow("right to left quote of 240 lines, 41 at a time") << rightToLeft << 41 << QString() << QString();
    QTest::newRow("right to left quote, left to right words and numbers at its lines' ends, 37 at a time")
        << mixed << 37 << QString() << QString();
    QTest::newRow("right to left quote, its lines of left to right words, 37 at a time")
        << linesFrom(0, 240, QStringLiteral("> سطر %1 keep the lock in the file while its entry is written\n")) << 37 << QString()
        << QString();
    QTest::newRow("right to left quote, an embedding left open in a line, 43 at a time")
        << embedded << 43 << QString() << QString();
    QTest::newRow("right to left quote, the window narrowed in its middle")
        << rightToLeft << 41 << QString() << QStringLiteral("narrow@سطر 120 ");
    // A closing isolate mark before an opening one: as many of each, and
    // still one left open over the rest of the quote.
    QString reopened;
    QString bidiShaped;
    for (int i = 0; i < 240; ++i) {
        reopened += i == 30 ? QStringLiteral("> سطر %1 \u2069 و \u2066 سطر از نقل قول در main.cpp نوشته شده است\n").arg(i)
                            : QStringLiteral("> سطر %1 از نقل قول در main.cpp نوشته شده است\n").arg(i);
        bidiShaped += QStringLiteral("> سَطرٌ %1 از نقلِ 👍🏽 قول در main.cpp نوشتهٔ شده است\u200F\n").arg(i);
    }
    QTest::newRow("right to left quote, an isolate opened after a lone closing mark, 43 at a time")
        << reopened << 43 << QString() << QString();
    QTest::newRow("right to left quote, combining marks, emoji and a right to left mark in its lines, 43 at a time")
        << bidiShaped << 43 << QString() << QString();
}

} // namespace

void TestAssistantBlocks::streamedTableShowsAtEachPaintWhatItsTextRenders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QString>("midway");
    addStreamedTableRows();
}

void TestAssistantBlocks::streamedTableShowsAtEachPaintWhatItsTextRenders()
{
    showsAtEachPaintWhatItsTextRenders([](QTextDocument *doc) -> QObject * {
        const QList<QTextFrame *> frames = doc->rootFrame()->childFrames();
        return frames.isEmpty() ? nullptr : qobject_cast<QTextTable *>(frames.constLast());
    });
}

void TestAssistantBlocks::clickIntoStreamingTableActsAsOnTheWhole_data()
{
    QTest::addColumn<QString>("text");
    // Rows the table has when the click comes, the cell clicked (row of
    // the one table, header 0) and the characters into it.
    QTest::addColumn<int>("when");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("into");
    // What the user does right after the click, still while it streams.
    QTest::addColumn<QString>("then");
    QString rows = QStringLiteral("| n   | square | note |\n|-----|--------|------|\n");
    for (int i = 0; i < 150; ++i)
        rows += QStringLiteral("| %1 | %2  | row  |\n").arg(i, 3, 10, QLatin1Char('0')).arg(i * i, 5, 10, QLatin1Char('0'));
    QString persian = QStringLiteral("| نام | مقدار |\n|---|---|\n");
    for (int i = 0; i < 150; ++i)
        persian += QStringLiteral("| سطر %1 | مقدار %1 در main.cpp |\n").arg(i);
    QTest::newRow("in row 10, nothing after") << rows << 140 << 10 << 2 << QString();
    QTest::newRow("in row 10, a letter typed at once") << rows << 140 << 10 << 2 << QStringLiteral("letter");
    QTest::newRow("in row 10, Shift+Right twice") << rows << 140 << 10 << 1 << QStringLiteral("shift right");
    QTest::newRow("in row 10, Down") << rows << 140 << 10 << 1 << QStringLiteral("down");
    QTest::newRow("in row 10, Ctrl+A") << rows << 140 << 10 << 1 << QStringLiteral("select all");
    QTest::newRow("in row 5, during the first cut into runs") << rows << 66 << 5 << 2 << QString();
    QTest::newRow("in row 70, then a click in row 130 of another run") << rows << 140 << 70 << 3 << QStringLiteral("second click");
    QTest::newRow("in row 100, then a drag to row 104") << rows << 140 << 100 << 1 << QStringLiteral("drag");
    QTest::newRow("right to left, in row 80, Shift+Left") << persian << 140 << 80 << 2 << QStringLiteral("shift left");
    QTest::newRow("in the row being written at row 100") << rows << 100 << -1 << 1 << QString();
    QTest::newRow("in the row being written at row 130") << rows << 130 << -1 << 2 << QString();
}

// A plain click into a long table while it streams puts the caret in the
// cell clicked, where it stays; what the user does then ends as on the same
// table rendered whole.
void TestAssistantBlocks::clickIntoStreamingTableActsAsOnTheWhole()
{
    QFETCH(QString, text);
    QFETCH(int, when);
    QFETCH(int, row);
    // -1: the table's last row then, which the stream may still be writing.
    const bool lastRow = row < 0;
    QFETCH(int, into);
    QFETCH(QString, then);
    const auto cellAt = [](QTextDocument *doc, int r, int column, int at) {
        for (QTextFrame *frame : doc->rootFrame()->childFrames()) {
            auto *table = qobject_cast<QTextTable *>(frame);
            if (!table)
                continue;
            if (r < table->rows())
                return table->cellAt(r, column).firstCursorPosition().position() + at;
            r -= table->rows();
        }
        return -1;
    };
    const auto pointAt = [](QTextBrowser *browser, int position) {
        QTextCursor at(browser->document());
        at.setPosition(position);
        return browser->cursorRect(at).center();
    };
    // The same acts on a browser: the click, then `then`.
    const auto act = [&](QTextBrowser *browser) {
        QTextDocument *doc = browser->document();
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, pointAt(browser, cellAt(doc, row, 1, into)));
        if (then == QLatin1String("letter"))
            QTest::keyClick(browser, Qt::Key_X);
        else if (then == QLatin1String("shift right") || then == QLatin1String("shift left")) {
            const Qt::Key key = then.endsWith(QLatin1String("right")) ? Qt::Key_Right : Qt::Key_Left;
            QTest::keyClick(browser, key, Qt::ShiftModifier);
            QTest::keyClick(browser, key, Qt::ShiftModifier);
        } else if (then == QLatin1String("down"))
            QTest::keyClick(browser, Qt::Key_Down);
        else if (then == QLatin1String("select all"))
            QTest::keyClick(browser, Qt::Key_A, Qt::ControlModifier);
        else if (then == QLatin1String("second click"))
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, pointAt(browser, cellAt(doc, 130, 2, 1)));
        else if (then == QLatin1String("drag")) {
            const QPoint from = pointAt(browser, cellAt(doc, row, 1, into));
            const QPoint to = pointAt(browser, cellAt(doc, row + 4, 2, 2));
            QTest::mousePress(browser->viewport(), Qt::LeftButton, {}, from);
            QMouseEvent move(QEvent::MouseMove, to, browser->viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(browser->viewport(), &move);
            QTest::mouseRelease(browser->viewport(), Qt::LeftButton, {}, to);
        }
    };
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.get(), 10000));
    QTextBrowser *browser = nullptr;
    int caret = -1;
    qsizetype at = 0;
    for (; at < text.size(); at += 41) {
        const QString shownBefore = view->m_build.tailText;
        view->appendAssistantDelta(text.mid(at, 41));
        // The stream's own paint timer paints it.
        QTRY_VERIFY_WITH_TIMEOUT(view->m_build.tailText != shownBefore || !view->m_streamPaintTimer->isActive(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!view->m_streamPaintTimer->isActive(), 10000);
        if (!view->m_build.table)
            continue;
        QTextDocument *doc = view->m_build.table->document();
        const auto *current = qobject_cast<QTextBrowser *>(doc->parent());
        int rowsNow = 0;
        for (QTextFrame *frame : doc->rootFrame()->childFrames())
            rowsNow += qobject_cast<QTextTable *>(frame) ? qobject_cast<QTextTable *>(frame)->rows() : 0;
        if (!browser && rowsNow >= when && rowsNow > row + 1) {
            browser = const_cast<QTextBrowser *>(current);
            if (lastRow)
                row = rowsNow - 1;
            if (then.isEmpty() || lastRow) {
                const QList<QPointer<QTextTable>> runsBefore = view->m_build.tableRuns;
                act(browser);
                QCOMPARE(view->m_build.tableRuns, runsBefore);
                caret = cellAt(doc, row, 1, into);
                QCOMPARE(browser->textCursor().position(), caret);
            } else {
                act(browser);
            }
            continue;
        }
        // The caret stays where the click put it through the paints after.
        if (caret >= 0 && current == browser)
            QCOMPARE(browser->textCursor().position(), cellAt(doc, row, 1, into));
    }
    QVERIFY(browser);
    QPointer<QTextBrowser> streamed = browser;
    view->finalizeAssistantStream(text);
    QCoreApplication::processEvents();
    QVERIFY(streamed);
    // A copy uses it whole: joined then, but for a selection within one
    // run, which copies as the one table with the runs left as they are.
    QTextCursor selectedFrom(streamed->document());
    selectedFrom.setPosition(streamed->textCursor().anchor());
    QTextCursor selectedTo(streamed->document());
    selectedTo.setPosition(streamed->textCursor().position());
    const bool inOneRun = streamed->textCursor().hasSelection() && selectedFrom.currentTable()
                          && selectedFrom.currentTable() == selectedTo.currentTable()
                          && streamed->document()->rootFrame()->childFrames().size() > 1;
    QApplication::clipboard()->clear();
    QTest::keyClick(streamed, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QApplication::clipboard()->text();
    QCOMPARE(streamed->document()->rootFrame()->childFrames().size() > 1, inOneRun);
    // Its places compare with the whole's once it is one table.
    view->joinBeforeUse(streamed->document());
    QCOMPARE(streamed->document()->rootFrame()->childFrames().size(), 1);
    const QString selectedThen = streamed->textCursor().selectedText();
    // The same text rendered whole, the same done to it.
    auto whole = newView();
    QVERIFY(whole);
    whole->resize(720, 900);
    whole->show();
    QVERIFY(QTest::qWaitForWindowExposed(whole.get(), 10000));
    whole->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(whole->itemAt(0).content && whole->itemAt(0).realized, 10000);
    QTextBrowser *one = whole->itemAt(0).content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    QVERIFY(one);
    if (then == QLatin1String("second click") || then == QLatin1String("drag")) {
        // Those rows are out of view in a view of the whole: put them in it.
        one->setMinimumHeight(streamed->height());
    }
    act(one);
    QCOMPARE(streamed->document()->toPlainText(), one->document()->toPlainText());
    QCOMPARE(streamed->textCursor().position(), one->textCursor().position());
    QCOMPARE(streamed->textCursor().anchor(), one->textCursor().anchor());
    QCOMPARE(selectedThen, one->textCursor().selectedText());
    QApplication::clipboard()->clear();
    QTest::keyClick(one, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(copied, QApplication::clipboard()->text());
    const QByteArray tag = QTest::currentDataTag();
    if (tag == "in row 10, Shift+Right twice" || tag == "right to left, in row 80, Shift+Left") {
        // The selected cell in view, its window active again (the whole
        // one took that).
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view.get(), 10000));
        streamed->setFocus();
        const int y = streamed->viewport()->mapTo(view->viewport(), streamed->cursorRect().center()).y();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + y - view->viewport()->height() / 2);
        QCoreApplication::processEvents();
        QVERIFY(TestShots::saveAsShown(view.get(), QStringLiteral("transcript"),
                                       QStringLiteral("table-clicked-midway-%1").arg(then.contains(QLatin1String("left")) ? QStringLiteral("rtl") : QStringLiteral("light"))));
        const int y1 = one->viewport()->mapTo(whole->viewport(), one->cursorRect().center()).y();
        whole->verticalScrollBar()->setValue(whole->verticalScrollBar()->value() + y1 - whole->viewport()->height() / 2);
        QCoreApplication::processEvents();
        QVERIFY(TestShots::saveAsShown(whole.get(), QStringLiteral("transcript"),
                                       QStringLiteral("table-clicked-midway-whole-%1").arg(then.contains(QLatin1String("left")) ? QStringLiteral("rtl") : QStringLiteral("light"))));
    }
}

void TestAssistantBlocks::streamedListShowsAtEachPaintWhatItsTextRenders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QString>("midway");
    addStreamedListRows();
}

void TestAssistantBlocks::streamedListShowsAtEachPaintWhatItsTextRenders()
{
    showsAtEachPaintWhatItsTextRenders([](QTextDocument *doc) -> QObject * { return doc->lastBlock().textList(); });
}

void TestAssistantBlocks::streamedQuoteShowsAtEachPaintWhatItsTextRenders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("final");
    QTest::addColumn<QString>("midway");
    addStreamedQuoteRows();
}

void TestAssistantBlocks::streamedQuoteShowsAtEachPaintWhatItsTextRenders()
{
    showsAtEachPaintWhatItsTextRenders({});
}

void TestAssistantBlocks::streamedQuoteCopiesAsTheWholeRendering_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("cuts");
    // Whether the finished answer still holds the quote's parts.
    QTest::addColumn<bool>("kept");
    // When a screen reader starts: "later" (after another width), "first"
    // (before it), "throughout" (before the stream) or "midway" (once the
    // stream cut the quote, which it then joins at once).
    QTest::addColumn<QString>("reader");
    // How a user first touches the finished answer: a third click ("click"),
    // Ctrl+A ("keys") or the context menu's Select All ("menu").
    QTest::addColumn<QString>("touch");
    // Its lines break at blanks, where the stream cuts it, at the width the
    // view ends at.
    const QString quote = fileQuote();
    QString persian;
    QString mixed;
    for (int i = 0; i < 240; ++i) {
        persian += QStringLiteral("> سطر %1 از نقل قول در main.cpp نوشته شده است\n").arg(i);
        mixed += i % 2 ? QStringLiteral("> سطر %1 با English words و main.cpp در میان متن است\n").arg(i)
                       : QStringLiteral("> سطر %1 از نقل قول در متن نوشته شده است\n").arg(i);
    }
    const QString later = QStringLiteral("later");
    QTest::newRow("a quote of 200 lines, all of it") << quote << 0 << -1 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("a quote of 200 lines, over its first cuts") << quote << 1500 << 4200 << false << true << true << later << QStringLiteral("click");
    QTest::newRow("a quote of 200 lines, its last words") << quote << 11000 << -1 << false << true << true << later << QStringLiteral("menu");
    QTest::newRow("a quote of 200 lines, the stream ended without its final text")
        << quote << 700 << 9000 << true << true << true << later << QStringLiteral("click");
    QTest::newRow("a quote of 200 lines, a screen reader starting before another width")
        << quote << 0 << -1 << false << true << true << QStringLiteral("first") << QStringLiteral("keys");
    QTest::newRow("a quote of 200 lines, the stream stopped, a screen reader starting after it")
        << quote << 0 << -1 << true << true << true << QStringLiteral("first") << QStringLiteral("keys");
    QTest::newRow("a quote of 200 lines, a screen reader starting while it streams in parts")
        << quote << 1500 << 4200 << false << true << false << QStringLiteral("midway") << QStringLiteral("click");
    // A reader reads the block: while one runs the stream cuts nothing.
    QTest::newRow("a quote of 200 lines, a screen reader running throughout")
        << quote << 1500 << 4200 << false << false << false << QStringLiteral("throughout") << QStringLiteral("click");
    QTest::newRow("a quote of 200 lines, a heading after it")
        << QString(quote + QStringLiteral("## After the quote\n")) << 0 << -1 << false << true << false << later << QStringLiteral("click");
    QTest::newRow("a right to left quote of 240 lines, all of it") << persian << 0 << -1 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("a right to left quote of 240 lines, over its cuts") << persian << 1500 << 6200 << false << true << true << later << QStringLiteral("menu");
    QTest::newRow("a right to left quote, left to right words in its lines, all of it")
        << mixed << 0 << -1 << false << true << true << later << QStringLiteral("click");
    QTest::newRow("a quote of 200 lines, a blank line and prose after it")
        << QString(quote + QStringLiteral("\nAnd prose after the quote, in words.\n")) << 0 << -1 << false << true << true << later << QStringLiteral("menu");
    QTest::newRow("a quote of 200 lines, a code fence right after it")
        << QString(quote + QStringLiteral("```sh\nls -l\n```\n")) << 0 << -1 << false << true << true << later << QStringLiteral("keys");
    QString paragraphs;
    for (int i = 0; i < 200; ++i)
        paragraphs += QStringLiteral("> keep the lock in file %1 while `entry` is written, then\n%2").arg(i).arg(i % 5 == 4 ? QStringLiteral(">\n") : QString());
    QTest::newRow("a quote of 200 lines in paragraphs, an empty quote line after every fifth")
        << paragraphs << 0 << -1 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("two quotes of 200 lines, one under the other")
        << QString(quote + QStringLiteral("\n") + quote) << 0 << -1 << false << true << true << later << QStringLiteral("click");
    QTest::newRow("two quotes of 200 lines, prose between them")
        << QString(quote + QStringLiteral("\nAnd prose between the quotes.\n\n") + quote) << 2000 << 16000 << false << true << true
        << later << QStringLiteral("keys");
    QTest::newRow("two quotes of 200 lines, the stream stopped in the second's middle")
        << QString(quote + QStringLiteral("\n") + quote.left(5020)) << 10000 << -1 << true << true << true << later << QStringLiteral("menu");
    // A long quote after anything the answer's browser already holds keeps
    // its parts too: the blocks above it are what the open end goes on
    // after.
    QTest::newRow("two quotes of 200 lines, two blank lines between them")
        << QString(quote + QStringLiteral("\n\n") + quote) << 10000 << 16000 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("two quotes of 200 lines, a lazy line ending the first")
        << QString(quote + QStringLiteral("lazy words\n\n") + quote) << 10000 << 16000 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("a quote of 200 lines after a line of prose")
        << QString(QStringLiteral("Some words first.\n\n") + quote) << 100 << 6000 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("a quote of 200 lines after a paragraph, its end selected")
        << QString(QStringLiteral("Some words first, in a paragraph of their own.\n\n") + quote) << 11000 << -1 << false << true << true << later
        << QStringLiteral("menu");
    QTest::newRow("a paragraph, then a quote of 200 lines, a code fence right after it")
        << QString(QStringLiteral("Some words first.\n\n") + quote + QStringLiteral("```sh\nls -l\n```\n")) << 0 << -1 << false << true << true
        << later << QStringLiteral("click");
    QTest::newRow("a short quote, then one of 200 lines")
        << QString(QStringLiteral("> a short quote\n\n") + quote) << 100 << 6000 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("two quotes of 200 lines, a list between them")
        << QString(quote + QStringLiteral("\n- an item\n- another item\n\n") + quote) << 10000 << 16000 << false << true << true
        << later << QStringLiteral("click");
    QTest::newRow("a list, then a quote of 200 lines")
        << QString(QStringLiteral("- an item\n- another item\n\n") + quote) << 10 << 6000 << false << true << true << later << QStringLiteral("click");
    QTest::newRow("a numbered list, then a quote of 200 lines, the stream ended without its final text")
        << QString(QStringLiteral("1. an item\n2. another item\n\n") + quote) << 10 << 9000 << true << true << true << later
        << QStringLiteral("keys");
    QTest::newRow("a table, then a quote of 200 lines")
        << QString(QStringLiteral("| file | lines |\n|---|---|\n| a.cpp | 1 |\n| b.cpp | 2 |\n\n") + quote) << 0 << 6000 << false << true
        << true << later << QStringLiteral("keys");
    QTest::newRow("a heading, then a quote of 200 lines")
        << QString(QStringLiteral("## Before the quote\n") + quote) << 0 << -1 << false << true << true << later << QStringLiteral("click");
    QTest::newRow("a heading and a line, then a quote of 200 lines right under the line")
        << QString(QStringLiteral("## Before the quote\nSome words.\n") + quote) << 0 << -1 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("a paragraph, then a quote, the stream stopped soon after its switch")
        << QString(QStringLiteral("Some words first.\n\n") + quote.left(160 * 59)) << 0 << -1 << true << true << true << later << QStringLiteral("keys");
    QTest::newRow("a paragraph, then a nested quote of 200 lines")
        << QString(QStringLiteral("Some words first.\n\n") + QString(quote).replace(QStringLiteral("> "), QStringLiteral("> > "))) << 0 << -1 << false
        << true << true << later << QStringLiteral("click");
    QTest::newRow("a table still growing, then a quote of 200 lines")
        << QString(QStringLiteral("| file | lines |\n|---|---|\n| a.cpp | 1 |\n") + quote) << 0 << -1 << false << true << true << later
        << QStringLiteral("keys");
    QTest::newRow("a paragraph, then a quote of 200 lines, CRLF line ends")
        << QString(QStringLiteral("Some words first.\n\n") + quote).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) << 0 << -1 << false
        << true << true << later << QStringLiteral("keys");
    // A reader reads the block: the quote moves under the paragraph uncut.
    QTest::newRow("a paragraph, then a quote of 200 lines, a screen reader running throughout")
        << QString(QStringLiteral("Some words first.\n\n") + quote) << 1500 << 4200 << false << false << false << QStringLiteral("throughout")
        << QStringLiteral("click");
    // The view hidden (another tab) from the quote's first lines to the end.
    QTest::newRow("a paragraph, then a quote of 200 lines, streamed while the view is hidden")
        << QString(QStringLiteral("Some words first.\n\n") + quote) << 0 << -1 << false << true << true << later << QStringLiteral("keys");
    QTest::newRow("a right to left paragraph, then a right to left quote of 240 lines")
        << QString(QStringLiteral("این یک پاراگراف پیش از نقل قول است.\n\n") + persian) << 100 << 6000 << false << true << true << later
        << QStringLiteral("menu");
}

// A long quote streamed and finished copies, as plain text and as HTML,
// selects by a third click, reads to a screen reader and lays out at another
// width as the same answer rendered whole. Its end leaves the parts it was
// cut into as they are: made one block again, it was laid out anew at once.
void TestAssistantBlocks::streamedQuoteCopiesAsTheWholeRendering()
{
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, ended);
    QFETCH(bool, cuts);
    QFETCH(bool, kept);
    QFETCH(QString, reader);
    QFETCH(QString, touch);
    const auto quiet = qScopeGuard([] { QAccessible::setActive(false); });
    auto view = streamingView(720, 900);
    QVERIFY(view);
    // The scroll bar is there from the start: one that came partway narrowed
    // the answer, and what that width's join left to the end depended on
    // how many lines came after it.
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    if (reader == QLatin1String("throughout"))
        QAccessible::setActive(true);
    int cut = 0;
    const bool hidden = QByteArray(QTest::currentDataTag()).endsWith("while the view is hidden");
    for (qsizetype at = 0; at < text.size(); at += 97) {
        if (hidden && at == 97 * 3)
            view->hide();
        view->appendAssistantDelta(text.mid(at, 97));
        view->flushStreamPaint();
        // Shown as a paint shows it: the scroll bar comes, and the width
        // the stream ends at is the one the answer keeps.
        QCoreApplication::processEvents();
        if (QTextBrowser *tail = view->m_build.tail; tail && view->m_build.quote)
            cut = qMax(cut, tail->document()->blockCount() - 1 - view->m_build.quoteFirst);
        if (reader == QLatin1String("midway") && cut > 2 && !QAccessible::isActive()) {
            QAccessible::setActive(true);
            QTextBrowser *tail = view->m_build.tail;
            QVERIFY(tail);
            QCOMPARE(tail->document()->blockCount() - 1 - view->m_build.quoteFirst, 0);
            // Its text so far, read as it renders whole.
            const auto [read, rendered] = openEndReads(view.get());
            QVERIFY(!rendered.isEmpty());
            QCOMPARE(read, rendered);
        }
    }
    // The selections go over blocks the stream cut.
    QVERIFY2((cut > 2) == cuts, qPrintable(QString::number(cut)));
    // Copied while it streams, the open end reads as its text rendered whole.
    if (QTextBrowser *tail = view->m_build.tail; tail && tail->isVisible()) {
        QTextDocument so;
        so.setDefaultStyleSheet(tail->document()->defaultStyleSheet());
        so.setDefaultFont(tail->document()->defaultFont());
        so.setHtml(ChatTranscriptView::proseHtml(tailShows(view.get())));
        QTextCursor all(&so);
        all.select(QTextCursor::Document);
        tail->selectAll();
        QApplication::clipboard()->clear();
        tail->copy();
        const QMimeData *data = QApplication::clipboard()->mimeData();
        QVERIFY(data);
        QCOMPARE(data->text(), QTextDocumentFragment(all).toPlainText().remove(QRegularExpression(QStringLiteral("[\\x{2066}-\\x{2069}]"))));
    }
    if (ended)
        view->endAssistantStream();
    else
        view->finalizeAssistantStream(text);
    if (hidden) {
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get(), 10000));
    }
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    const auto body = onlyBody;
    QTextBrowser *streamed = body(view->itemAt(0).content);
    QTextBrowser *whole = body(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    streamed->setTextCursor(QTextCursor(streamed->document()));
    // The end laid nothing out again: the parts the quote streamed in stay,
    // and draw as the one block.
    QCOMPARE(streamed->document()->blockCount() > whole->document()->blockCount(), kept);
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("streamed-differs-"), QStringLiteral("whole-reference-")));
    const bool twoQuotes = QByteArray(QTest::currentDataTag()).startsWith("two quotes");
    const bool afterParagraph = QByteArray(QTest::currentDataTag()) == "a quote of 200 lines after a paragraph, its end selected";
    if (twoQuotes)
        QVERIFY(TestShots::save(streamed, QStringLiteral("transcript"),
                                QStringLiteral("two-quotes-kept-%1").arg(touch == QLatin1String("click") ? 1 : 2)));
    if (afterParagraph)
        QVERIFY(TestShots::save(streamed, QStringLiteral("transcript"), QStringLiteral("paragraph-then-quote-kept")));
    // The same characters: the streamed quote holds a block break at each cut.
    const auto shownAt = [](QTextDocument *doc, int at) {
        if (at < 0)
            return at;
        int cuts = 0;
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            if (block.blockFormat().hasProperty(QTextFormat::UserProperty + 1)) {
                if (block.position() - cuts - 1 > at)
                    break;
                ++cuts;
            }
        }
        return at + cuts;
    };
    const auto [streamedText, streamedHtml]
        = copiedRange(streamed, shownAt(streamed->document(), from), shownAt(streamed->document(), to));
    const auto [wholeText, wholeHtml] = copiedRange(whole, from, to);
    QVERIFY(!wholeText.isEmpty());
    QCOMPARE(streamedText, wholeText);
    QCOMPARE(streamedHtml, wholeHtml);
    // Where the first cut past the 2,000th character starts, in the whole
    // rendering's characters: a user's first touch makes the parts one.
    int cutAt = -1;
    int cutsBefore = 0;
    for (QTextBlock block = streamed->document()->begin(); block.isValid() && cutAt < 0; block = block.next()) {
        if (!block.blockFormat().hasProperty(QTextFormat::UserProperty + 1))
            continue;
        if (const int at = block.position() - ++cutsBefore; at > 2000)
            cutAt = at;
    }
    // Every other form of the copy too.
    const auto forms = [&](QTextBrowser *browser, int start, int end) {
        (void)copiedRange(browser, start, end);
        return clipboardForms();
    };
    QCOMPARE(forms(streamed, shownAt(streamed->document(), from), shownAt(streamed->document(), to)),
             forms(whole, from, to));
    const auto readsAsTheWhole = [&] {
        QAccessible::setActive(true);
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(streamed);
        QAccessibleInterface *b = QAccessible::queryAccessibleInterface(whole);
        QVERIFY(a && b && a->textInterface() && b->textInterface());
        QCOMPARE(a->textInterface()->characterCount(), b->textInterface()->characterCount());
        QCOMPARE(a->textInterface()->text(0, a->textInterface()->characterCount()),
                 b->textInterface()->text(0, b->textInterface()->characterCount()));
        for (int at : {0, from, 2000, 4000, 8000}) {
            at = qMin(at, a->textInterface()->characterCount() - 1);
            int s1 = 0, e1 = 0, s2 = 0, e2 = 0;
            QCOMPARE(a->textInterface()->attributes(at, &s1, &e1), b->textInterface()->attributes(at, &s2, &e2));
            QCOMPARE(std::pair(s1, e1), std::pair(s2, e2));
        }
    };
    if (reader == QLatin1String("first")) {
        readsAsTheWhole();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(streamed->document()->blockCount(), whole->document()->blockCount());
        QVERIFY(looksAlike(streamed, whole, QStringLiteral("streamed-differs-"), QStringLiteral("whole-reference-")));
    }
    // Selected all by a user, by Ctrl+A or by the context menu's Select
    // All, it draws and copies as the whole does.
    const auto selectAllBy = [](QTextBrowser *browser, const QString &how) {
        browser->setTextCursor(QTextCursor(browser->document()));
        browser->setFocus();
        if (how == QLatin1String("menu")) {
            const QPoint at = browser->viewport()->rect().center();
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, browser->viewport()->mapToGlobal(at));
            QApplication::sendEvent(browser, &menu);
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu *>(QApplication::activePopupWidget()), 10000);
            auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QAction *all = popup->findChild<QAction *>(QStringLiteral("select-all"));
            QVERIFY(all);
            all->trigger();
            popup->close();
        } else {
            QTest::keyClick(browser, Qt::Key_A, Qt::ControlModifier);
        }
        QVERIFY(browser->textCursor().hasSelection());
    };
    const auto copiedByKey = [](QTextBrowser *browser) {
        QApplication::clipboard()->clear();
        QTest::keyClick(browser, Qt::Key_C, Qt::ControlModifier);
        const QMimeData *data = QApplication::clipboard()->mimeData();
        return data ? std::pair(data->text(), data->html()) : std::pair(QString(), QString());
    };
    // The lines where the stream cut, found in the whole rendering, which
    // draws as the streamed answer does: right of (left of, right to left)
    // the line a part ends with, and two lines into the next part.
    QRectF line;
    QPoint past;
    QPoint down;
    if (cutAt > 0) {
        QTextDocument *doc = whole->document();
        const QTextBlock block = doc->findBlock(cutAt);
        const QTextLayout *lines = block.layout();
        const int next = lines->lineForTextPosition(cutAt - block.position()).lineNumber();
        QVERIFY(next > 0 && next + 2 < lines->lineCount());
        const QPointF top = doc->documentLayout()->blockBoundingRect(block).topLeft();
        line = lines->lineAt(next - 1).naturalTextRect().translated(top);
        const bool rightToLeft = block.textDirection() == Qt::RightToLeft;
        past = QPoint(int(rightToLeft ? line.left() - 4 : line.right() + 4), int(line.center().y()));
        down = lines->lineAt(next + 2).naturalTextRect().translated(top).center().toPoint();
    }
    const auto dragFromPast = [&](QTextBrowser *browser) {
        QWidget *port = browser->viewport();
        QTest::mousePress(port, Qt::LeftButton, {}, past);
        QTest::mouseMove(port, (past + down) / 2);
        QTest::mouseMove(port, down);
        QTest::mouseRelease(port, Qt::LeftButton, {}, down);
    };
    if (touch == QLatin1String("click") && cutAt > 0) {
        // A drag from past the end of a line a part ends.
        dragFromPast(streamed);
        dragFromPast(whole);
        QVERIFY(looksAlike(streamed, whole, QStringLiteral("dragged-streamed-differs-"),
                           QStringLiteral("dragged-whole-reference-")));
        if (QByteArray(QTest::currentDataTag()) == "a quote of 200 lines, over its first cuts" || twoQuotes)
            QVERIFY(TestShots::save(streamed, QStringLiteral("transcript"),
                                    twoQuotes ? QStringLiteral("two-quotes-kept-dragged") : QStringLiteral("quote-kept-dragged-over-a-cut")));
        QCOMPARE(copiedByKey(streamed), copiedByKey(whole));
        streamed->setTextCursor(QTextCursor(streamed->document()));
        whole->setTextCursor(QTextCursor(whole->document()));
    }
    if (touch != QLatin1String("click")) {
        selectAllBy(streamed, touch);
        selectAllBy(whole, touch);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(looksAlike(streamed, whole, QStringLiteral("selected-streamed-differs-"),
                           QStringLiteral("selected-whole-reference-")));
        if (const QByteArray tag = QTest::currentDataTag(); tag == "a quote of 200 lines, all of it"
            || tag == "a right to left quote of 240 lines, over its cuts" || twoQuotes || afterParagraph)
            QVERIFY(TestShots::save(streamed, QStringLiteral("transcript"),
                                    QStringLiteral("%3-kept-selected-all-by-%1%2")
                                        .arg(touch, tag.startsWith("a right") ? QStringLiteral("-rtl") : QString(),
                                             twoQuotes        ? QStringLiteral("two-quotes")
                                             : afterParagraph ? QStringLiteral("paragraph-then-quote")
                                                              : QStringLiteral("quote"))));
        QCOMPARE(copiedByKey(streamed), copiedByKey(whole));
        streamed->setTextCursor(QTextCursor(streamed->document()));
        whole->setTextCursor(QTextCursor(whole->document()));
    }
    // A third click on the quote's later lines selects all the quote, as in
    // the quote rendered whole, and copies it alike.
    {
        QStyleHints *hints = QGuiApplication::styleHints();
        const int interval = hints->mouseDoubleClickInterval();
        hints->setMouseDoubleClickInterval(10000);
        const auto guard = qScopeGuard([hints, interval] { hints->setMouseDoubleClickInterval(interval); });
        QTextCursor late(whole->document());
        late.setPosition(qMin(8000, whole->document()->characterCount() - 1));
        const QPoint point = whole->cursorRect(late).center();
        const auto thirdClick = [&](QTextBrowser *browser) {
            QWidget *port = browser->viewport();
            QTest::mouseClick(port, Qt::LeftButton, {}, point);
            QTest::mouseDClick(port, Qt::LeftButton, {}, point);
            QTest::mouseRelease(port, Qt::LeftButton, {}, point);
            QTest::mouseClick(port, Qt::LeftButton, {}, point);
            QApplication::clipboard()->clear();
            browser->copy();
            const QMimeData *data = QApplication::clipboard()->mimeData();
            return data ? std::pair(data->text(), data->html()) : std::pair(QString(), QString());
        };
        const auto [wholeBlock, wholeBlockHtml] = thirdClick(whole);
        const auto [streamedBlock, streamedBlockHtml] = thirdClick(streamed);
        // A whole quote, not a line: a row may hold two.
        QVERIFY2(wholeBlock.size() > text.size() / 3, qPrintable(QString::number(wholeBlock.size())));
        QCOMPARE(streamedBlock, wholeBlock);
        QCOMPARE(streamedBlockHtml, wholeBlockHtml);
    }
    // Selected all, and by a drag from past the end of the line a cut
    // follows, or from a third click on down, it shows and copies as the
    // whole does.
    if (kept) {
        // Each way of selecting is tried, whichever fails.
        QStringList differs;
        const auto plain = [](QTextBrowser *browser) { browser->setTextCursor(QTextCursor(browser->document())); };
        selectAllBy(streamed, QStringLiteral("keys"));
        selectAllBy(whole, QStringLiteral("keys"));
        if (!looksAlike(streamed, whole, QStringLiteral("selected-streamed-differs-"), QStringLiteral("selected-whole-reference-")))
            differs << QStringLiteral("Select All draws otherwise");
        plain(streamed);
        plain(whole);
        QVERIFY(cutAt > 0);
        const auto dragged = [&](QTextBrowser *browser, bool thirdClick) {
            plain(browser);
            QWidget *port = browser->viewport();
            const QPoint at = thirdClick ? down - QPoint(0, int(line.height() * 2)) : past;
            if (thirdClick) {
                QTest::mouseClick(port, Qt::LeftButton, {}, at);
                QTest::mouseDClick(port, Qt::LeftButton, {}, at);
                QTest::mouseRelease(port, Qt::LeftButton, {}, at);
            }
            QTest::mousePress(port, Qt::LeftButton, {}, at);
            QTest::mouseMove(port, (at + down) / 2);
            QTest::mouseMove(port, down);
            QTest::mouseRelease(port, Qt::LeftButton, {}, down);
            QApplication::clipboard()->clear();
            browser->copy();
            const QMimeData *data = QApplication::clipboard()->mimeData();
            return data ? data->text() : QString();
        };
        QStyleHints *hints = QGuiApplication::styleHints();
        const int interval = hints->mouseDoubleClickInterval();
        hints->setMouseDoubleClickInterval(10000);
        const auto guard = qScopeGuard([hints, interval] { hints->setMouseDoubleClickInterval(interval); });
        const QString wholeDrag = dragged(whole, false);
        QVERIFY(!wholeDrag.isEmpty());
        if (const QString mine = dragged(streamed, false); mine != wholeDrag)
            differs << QStringLiteral("a drag from past a cut line's end copies %1 characters, not %2: starts \"%3\", not \"%4\"")
                           .arg(mine.size()).arg(wholeDrag.size()).arg(mine.left(12), wholeDrag.left(12));
        const QString wholeBlockDrag = dragged(whole, true);
        QVERIFY2(wholeBlockDrag.size() > text.size() / 3, qPrintable(QString::number(wholeBlockDrag.size())));
        if (const QString mine = dragged(streamed, true); mine != wholeBlockDrag)
            differs << QStringLiteral("a drag on from a third click copies %1 characters, not %2").arg(mine.size()).arg(wholeBlockDrag.size());
        plain(streamed);
        plain(whole);
        // Ctrl and the wheel zoom a read-only text in and back out.
        const auto zoom = [](QTextBrowser *browser, int steps) {
            const QPoint at = browser->viewport()->rect().center();
            QWheelEvent wheel(at, browser->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                              Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(browser->viewport(), &wheel);
        };
        zoom(streamed, 2);
        zoom(whole, 2);
        if (!looksAlike(streamed, whole, QStringLiteral("zoomed-streamed-differs-"), QStringLiteral("zoomed-whole-reference-")))
            differs << QStringLiteral("zoomed by Ctrl and the wheel, it draws otherwise");
        zoom(streamed, -2);
        zoom(whole, -2);
        QVERIFY2(differs.isEmpty(), qPrintable(differs.join(QStringLiteral("; "))));
    }
    // Laid out at another width, it breaks its lines as the whole does.
    view->resize(430, 900);
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QCOMPARE(streamed->document()->blockCount(), whole->document()->blockCount());
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("streamed-differs-"), QStringLiteral("whole-reference-")));
    if (reader != QLatin1String("first"))
        readsAsTheWhole();
}

// A user who selected a few early lines of a long quote while it streams,
// copied them and went on to type elsewhere leaves the selection drawn
// there: the lines that come after it are still cut, or each of them lays
// the rest of the quote out again until the end.
void TestAssistantBlocks::quoteCutsGoOnPastASelectionLeftBehind()
{
    const QString text = fileQuote();
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *elsewhere = new QLineEdit(view->window());
    elsewhere->show();
    QPointer<QTextBrowser> selectedIn;
    QString selectedText;
    int partsAtSelection = -1;
    int partsAtEnd = -1;
    for (qsizetype at = 0; at < text.size(); at += 97) {
        view->appendAssistantDelta(text.mid(at, 97));
        view->flushStreamPaint();
        QCoreApplication::processEvents();
        QTextBrowser *tail = view->m_build.tail;
        if (!tail || !view->m_build.quote)
            continue;
        partsAtEnd = tail->document()->blockCount() - 1 - view->m_build.quoteFirst;
        if (selectedIn || at < text.size() / 4)
            continue;
        tail->setFocus();
        QTextCursor from(tail->document());
        from.setPosition(900);
        QTextCursor to(tail->document());
        to.setPosition(1400);
        QWidget *port = tail->viewport();
        QTest::mousePress(port, Qt::LeftButton, {}, tail->cursorRect(from).center());
        QTest::mouseMove(port, tail->cursorRect(to).center());
        QTest::mouseRelease(port, Qt::LeftButton, {}, tail->cursorRect(to).center());
        QTest::keyClick(tail, Qt::Key_C, Qt::ControlModifier);
        elsewhere->setFocus(Qt::MouseFocusReason);
        QVERIFY(tail->textCursor().hasSelection());
        selectedText = tail->textCursor().selectedText();
        partsAtSelection = tail->document()->blockCount() - 1 - view->m_build.quoteFirst;
        selectedIn = tail;
    }
    QVERIFY(selectedIn);
    // Three quarters of the quote came after the selection, far past it.
    QVERIFY2(partsAtEnd > partsAtSelection + 2,
             qPrintable(QStringLiteral("%1 parts at the selection, %2 at the end").arg(partsAtSelection).arg(partsAtEnd)));
    QCOMPARE(selectedIn->textCursor().selectedText(), selectedText);
}

// A selection made in a long quote while it streams holds the cuts back;
// once the user clears it by a click the stream cuts the rest again, and its
// end keeps the parts.
void TestAssistantBlocks::quoteCutsResumeOnceASelectionIsCleared()
{
    const QString text = fileQuote();
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    enum { Before, Selected, Cleared } state = Before;
    int partsAtClear = -1;
    int partsAtEnd = -1;
    for (qsizetype at = 0; at < text.size(); at += 97) {
        view->appendAssistantDelta(text.mid(at, 97));
        view->flushStreamPaint();
        QCoreApplication::processEvents();
        QTextBrowser *tail = view->m_build.tail;
        if (!tail || !view->m_build.quote)
            continue;
        const int parts = tail->document()->blockCount() - 1 - view->m_build.quoteFirst;
        partsAtEnd = parts;
        if (state == Before && at > text.size() / 4) {
            tail->setFocus();
            QTextCursor from(tail->document());
            from.setPosition(900);
            QTextCursor to(tail->document());
            to.setPosition(1400);
            QWidget *port = tail->viewport();
            QTest::mousePress(port, Qt::LeftButton, {}, tail->cursorRect(from).center());
            QTest::mouseMove(port, tail->cursorRect(to).center());
            QTest::mouseRelease(port, Qt::LeftButton, {}, tail->cursorRect(to).center());
            QVERIFY(tail->textCursor().hasSelection());
            state = Selected;
        } else if (state == Selected && at > text.size() / 2) {
            QTextCursor in(tail->document());
            in.setPosition(600);
            QTest::mouseClick(tail->viewport(), Qt::LeftButton, {}, tail->cursorRect(in).center());
            QVERIFY(!tail->textCursor().hasSelection());
            partsAtClear = tail->document()->blockCount() - 1 - view->m_build.quoteFirst;
            state = Cleared;
        }
    }
    QCOMPARE(state, Cleared);
    // A quarter of the quote came after the clear: it is cut again.
    QVERIFY2(partsAtEnd > partsAtClear + 2, qPrintable(QStringLiteral("%1 parts at the clear, %2 at the end").arg(partsAtClear).arg(partsAtEnd)));
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QTextBrowser *streamed = onlyBody(view->itemAt(0).content);
    QTextBrowser *whole = onlyBody(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    // The end laid nothing out again.
    QVERIFY(streamed->document()->blockCount() > whole->document()->blockCount());
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
}

void TestAssistantBlocks::quoteSelectedWhileItStreamsLooksAsTheWhole_data()
{
    // How a user selects in the open quote while it streams: "keys" (Ctrl+A)
    // or "drag" (over lines the stream already cut).
    QTest::addColumn<QString>("how");
    QTest::newRow("selected all by Ctrl+A midway") << QStringLiteral("keys");
    QTest::newRow("dragged over its lines midway") << QStringLiteral("drag");
    // Pressed midway and dragged on to the newest line while the rest
    // comes, let go after the end.
    QTest::newRow("dragged on while it streams") << QStringLiteral("held");
    // Two quotes: a click in the first, kept above the second, then Shift
    // and a click in the second while it streams.
    QTest::newRow("from the first quote to the second by a click and a Shift click") << QStringLiteral("across");
    // A paragraph above it: dragged from the paragraph into its lines.
    QTest::newRow("dragged from the paragraph above it into its lines midway") << QStringLiteral("above");
    // Selected in its first lines, before it is long enough to be cut: the
    // open end then goes on in the browser of the paragraph above.
    QTest::newRow("a paragraph above it, selected in its first lines") << QStringLiteral("early");
    // Pressed in its first lines, under a paragraph, and dragged on to the
    // newest line while the open end goes on in the paragraph's browser.
    QTest::newRow("a paragraph above it, pressed in its first lines and dragged on") << QStringLiteral("heldearly");
    // Clicked in its first lines, under a paragraph, then Shift and a click
    // near its end once it has ended: the selection starts at the click.
    QTest::newRow("a paragraph above it, clicked in its first lines, Shift and a click at the end") << QStringLiteral("clickshift");
}

// A selection made in a long quote while it streams stays as the user made
// it while more lines come and after the end: it draws, and copies, as the
// same selection in the quote rendered whole, before and after a key joins
// the parts the stream went on cutting it into.
void TestAssistantBlocks::quoteSelectedWhileItStreamsLooksAsTheWhole()
{
    QFETCH(QString, how);
    QString text = fileQuote();
    if (how == QLatin1String("across"))
        text += QStringLiteral("\n") + text;
    const bool holds = how == QLatin1String("held") || how == QLatin1String("heldearly");
    const bool clickShift = how == QLatin1String("clickshift");
    const bool early = how == QLatin1String("early") || how == QLatin1String("heldearly") || clickShift;
    QString clicked;
    if (how == QLatin1String("above") || early)
        text.prepend(QStringLiteral("Some words first, in a paragraph of their own.\n\n"));
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const qsizetype midway = early ? 400 : text.size() * (how == QLatin1String("across") ? 3 : 2) / 4;
    bool selected = false;
    QPointer<QTextBrowser> held;
    for (qsizetype at = 0; at < text.size(); at += 97) {
        view->appendAssistantDelta(text.mid(at, 97));
        view->flushStreamPaint();
        QCoreApplication::processEvents();
        QTextBrowser *tail = view->m_build.tail;
        if (holds && selected && tail && view->m_build.quote) {
            QTextCursor end(tail->document());
            end.movePosition(QTextCursor::End);
            QTest::mouseMove(tail->viewport(), tail->cursorRect(end).center());
            held = tail;
        }
        if (selected || at < midway || !tail || !view->m_build.quote)
            continue;
        QVERIFY2(early || tail->document()->blockCount() > 1, qPrintable(QStringLiteral("%1 blocks, first %2, at %3, visible %4").arg(tail->document()->blockCount()).arg(view->m_build.quoteFirst).arg(at).arg(tail->isVisible())));
        selected = true;
        tail->setFocus();
        if (how == QLatin1String("keys")) {
            QTest::keyClick(tail, Qt::Key_A, Qt::ControlModifier);
        } else if (holds) {
            QTextCursor from(tail->document());
            from.setPosition(early ? 40 : 900);
            QTest::mousePress(tail->viewport(), Qt::LeftButton, {}, tail->cursorRect(from).center());
            QTextCursor end(tail->document());
            end.movePosition(QTextCursor::End);
            QTest::mouseMove(tail->viewport(), tail->cursorRect(end).center());
        } else if (clickShift) {
            QTextCursor at(tail->document());
            at.setPosition(40);
            QTest::mouseClick(tail->viewport(), Qt::LeftButton, {}, tail->cursorRect(at).center());
            clicked = tail->document()->toPlainText().mid(tail->textCursor().position(), 20);
            continue;
        } else if (how == QLatin1String("across")) {
            QTextCursor from(tail->document());
            from.setPosition(900);
            QTextCursor to(tail->document());
            to.setPosition(tail->document()->characterCount() - 300);
            QWidget *port = tail->viewport();
            QTest::mouseClick(port, Qt::LeftButton, {}, tail->cursorRect(from).center());
            QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, tail->cursorRect(to).center());
        } else {
            QTextCursor from(tail->document());
            from.setPosition(how == QLatin1String("above") ? 10 : early ? 40 : 900);
            QTextCursor to(tail->document());
            to.setPosition(early ? tail->document()->characterCount() - 40 : 2400);
            QWidget *port = tail->viewport();
            QTest::mousePress(port, Qt::LeftButton, {}, tail->cursorRect(from).center());
            QTest::mouseMove(port, tail->cursorRect(to).center());
            QTest::mouseRelease(port, Qt::LeftButton, {}, tail->cursorRect(to).center());
        }
        QVERIFY(tail->textCursor().hasSelection());
    }
    QVERIFY(selected);
    view->finalizeAssistantStream(text);
    if (held) {
        QTextCursor end(held->document());
        end.movePosition(QTextCursor::End);
        QTest::mouseRelease(held->viewport(), Qt::LeftButton, {}, held->cursorRect(end).center());
    }
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QTextBrowser *streamed = onlyBody(view->itemAt(0).content);
    QTextBrowser *whole = onlyBody(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    if (clickShift) {
        QTextCursor to(streamed->document());
        to.setPosition(streamed->document()->characterCount() - 300);
        QTest::mouseClick(streamed->viewport(), Qt::LeftButton, Qt::ShiftModifier, streamed->cursorRect(to).center());
    }
    const int parts = streamed->document()->blockCount() - whole->document()->blockCount();
    // The whole rendering's position of a streamed one: a cut is a block break.
    const auto wholeAt = [](QTextDocument *doc, int at) {
        int cuts = 0;
        for (QTextBlock block = doc->begin(); block.isValid() && block.position() <= at; block = block.next())
            cuts += block.blockFormat().hasProperty(QTextFormat::UserProperty + 1) ? 1 : 0;
        return at - cuts;
    };
    const QTextCursor mine = streamed->textCursor();
    QVERIFY(mine.hasSelection());
    // Dragged on to the newest line, let go at the end: it reaches the end.
    if (holds)
        QCOMPARE(mine.selectionEnd(), streamed->document()->characterCount() - 1);
    if (clickShift)
        QVERIFY2(mine.selectedText().startsWith(clicked), qPrintable(mine.selectedText().left(40) + QStringLiteral(" | ") + clicked));
    QTextCursor same(whole->document());
    same.setPosition(wholeAt(streamed->document(), mine.anchor()));
    same.setPosition(wholeAt(streamed->document(), mine.position()), QTextCursor::KeepAnchor);
    whole->setTextCursor(same);
    const QString selectedText = same.selectedText();
    view->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    // Each check is made, whichever fails.
    QStringList differs;
    if (!looksAlike(streamed, whole, QStringLiteral("selected-midway-streamed-differs-"),
                    QStringLiteral("selected-midway-whole-reference-")))
        differs << QStringLiteral("with %1 parts kept, the selection draws otherwise").arg(parts);
    // A key on it joins the parts: the selection and the picture stay.
    streamed->setFocus();
    QTest::keyClick(streamed, Qt::Key_Shift);
    if (streamed->document()->blockCount() != whole->document()->blockCount())
        differs << QStringLiteral("a key left %1 blocks, not %2").arg(streamed->document()->blockCount()).arg(whole->document()->blockCount());
    if (streamed->textCursor().selectedText() != selectedText)
        differs << QStringLiteral("the joined selection holds %1 characters, not %2")
                       .arg(streamed->textCursor().selectedText().size()).arg(selectedText.size());
    view->setFocus();
    if (!looksAlike(streamed, whole, QStringLiteral("selected-joined-streamed-differs-"),
                    QStringLiteral("selected-joined-whole-reference-")))
        differs << QStringLiteral("joined, the selection draws otherwise");
    QVERIFY2(differs.isEmpty(), qPrintable(differs.join(QStringLiteral("; "))));
}

void TestAssistantBlocks::touchOnTheStreamingQuote_data()
{
    // How the user touches the open quote once half of it has come.
    QTest::addColumn<QString>("how");
    // Whether that touch makes its parts one block.
    QTest::addColumn<bool>("joins");
    QTest::newRow("a click") << QStringLiteral("click") << false;
    QTest::newRow("a click, then another") << QStringLiteral("twice") << false;
    QTest::newRow("a double click") << QStringLiteral("double") << true;
    QTest::newRow("a click with Shift") << QStringLiteral("shift") << true;
    QTest::newRow("a right click") << QStringLiteral("right") << true;
    QTest::newRow("a click, then Shift+Down") << QStringLiteral("keys") << true;
    // Another width lays the quote out again, clicked or not.
    QTest::newRow("a click, then the window narrowed") << QStringLiteral("narrow") << true;
    QTest::newRow("a click, then the dark theme") << QStringLiteral("dark") << false;
}

// A click that only puts the cursor in the open quote leaves the parts the
// stream cut it into, and the stream goes on cutting it: joined at each
// click, all of it was laid out again each time. A touch that selects joins
// them first. Either way the finished answer looks as the whole rendering.
void TestAssistantBlocks::touchOnTheStreamingQuote()
{
    QFETCH(QString, how);
    QFETCH(bool, joins);
    const QString text = fileQuote();
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.get(), 10000));
    QStyleHints *hints = QGuiApplication::styleHints();
    const int interval = hints->mouseDoubleClickInterval();
    const auto guard = qScopeGuard([hints, interval] { hints->setMouseDoubleClickInterval(interval); });
    int touched = 0;
    int partsAfter = 0;
    for (qsizetype at = 0; at < text.size(); at += 97) {
        view->appendAssistantDelta(text.mid(at, 97));
        view->flushStreamPaint();
        QCoreApplication::processEvents();
        QTextBrowser *tail = view->m_build.tail;
        const bool due = touched == 0 ? at >= text.size() / 2 : how == QLatin1String("twice") && touched == 1 && at >= text.size() * 3 / 4;
        if (!due || !tail || !view->m_build.quote)
            continue;
        QTextDocument *doc = tail->document();
        const int before = doc->blockCount();
        QVERIFY2(before > 1, qPrintable(QString::number(before)));
        QTextCursor on(doc);
        on.setPosition(900);
        QWidget *port = tail->viewport();
        const QPoint point = tail->cursorRect(on).center();
        // Clicks apart are not a double click.
        hints->setMouseDoubleClickInterval(how == QLatin1String("double") ? 10000 : 1);
        if (how == QLatin1String("double"))
            QTest::mouseDClick(port, Qt::LeftButton, {}, point);
        else if (how == QLatin1String("shift"))
            QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, point);
        else
            QTest::mouseClick(port, how == QLatin1String("right") ? Qt::RightButton : Qt::LeftButton, {}, point);
        // The key that selects after a plain click, with no press between.
        if (how == QLatin1String("keys"))
            QTest::keyClick(tail, Qt::Key_Down, Qt::ShiftModifier);
        if (how == QLatin1String("narrow"))
            view->resize(430, 900);
        else if (how == QLatin1String("dark"))
            m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        QCOMPARE(doc->blockCount() < before, joins);
        ++touched;
        partsAfter = doc->blockCount();
    }
    QCOMPARE(touched, how == QLatin1String("twice") ? 2 : 1);
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    QTextBrowser *streamed = onlyBody(view->itemAt(0).content);
    QTextBrowser *whole = onlyBody(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    // The stream went on cutting after the touch.
    QVERIFY2(streamed->document()->blockCount() > partsAfter,
             qPrintable(QStringLiteral("%1 blocks, %2 after the touch").arg(streamed->document()->blockCount()).arg(partsAfter)));
    streamed->setTextCursor(QTextCursor(streamed->document()));
    view->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QVERIFY(looksAlike(streamed, whole, QStringLiteral("touched-streamed-differs-"), QStringLiteral("touched-whole-reference-")));
}

// A screen reader running while a long quote streams reads, at each paint,
// the open end's text as the same text rendered whole: no line break where
// the stream cut the quote.
void TestAssistantBlocks::streamedQuoteReadsToAReaderAsItsTextRenders_data()
{
    QTest::addColumn<QString>("text");
    // Characters streamed before the reader starts.
    QTest::addColumn<int>("from");
    const QString quote = fileQuote();
    QTest::newRow("a reader running from before the stream") << quote << 0;
    QTest::newRow("a reader starting once the quote is cut") << quote << 7760;
    QTest::newRow("a reader starting in a second quote, the first kept above it")
        << QString(quote + QStringLiteral("\n") + quote) << 17460;
    QTest::newRow("a reader starting in the prose between two quotes")
        << QString(quote + QStringLiteral("\nAnd prose between the quotes, in words.\n\n") + quote) << int((quote.size() + 20 + 96) / 97 * 97);
    QTest::newRow("a reader starting once a quote after a paragraph is cut")
        << QString(QStringLiteral("Some words first, in a paragraph of their own.\n\n") + quote) << 7760;
}

void TestAssistantBlocks::streamedQuoteReadsToAReaderAsItsTextRenders()
{
    QFETCH(QString, text);
    QFETCH(int, from);
    const auto quiet = qScopeGuard([] { QAccessible::setActive(false); });
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    int checked = 0;
    const auto readsAsRendered = [&](qsizetype at) {
        QTextBrowser *tail = view->m_build.tail;
        QTextDocument so;
        so.setDefaultStyleSheet(tail->document()->defaultStyleSheet());
        so.setDefaultFont(tail->document()->defaultFont());
        so.setHtml(ChatTranscriptView::proseHtml(tailShows(view.get())));
        QTextCursor all(&so);
        all.select(QTextCursor::Document);
        const QString rendered = all.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(tail);
        QVERIFY(reader && reader->textInterface());
        const int count = reader->textInterface()->characterCount();
        const QString read = reader->textInterface()->text(0, count);
        QVERIFY2(read == rendered, qPrintable(QStringLiteral("after %1 characters: reads %2 lines, not %3; alike but for them: %4")
                                                  .arg(at).arg(read.count(QLatin1Char('\n')) + 1)
                                                  .arg(rendered.count(QLatin1Char('\n')) + 1).arg(QString(read).remove(QLatin1Char('\n')) == QString(rendered).remove(QLatin1Char('\n')))));
        ++checked;
    };
    if (from == 0)
        QAccessible::setActive(true);
    for (qsizetype at = 0; at < text.size(); at += 97) {
        if (from > 0 && at == from) {
            // Read at once, before the next paint, as it stands: the open
            // end was cut before.
            QTextBrowser *tail = view->m_build.tail;
            QVERIFY(tail && tail->isVisible() && tail->document()->blockCount() > 2);
            QAccessible::setActive(true);
            readsAsRendered(at);
            if (QTest::currentTestFailed())
                return;
        }
        view->appendAssistantDelta(text.mid(at, 97));
        view->flushStreamPaint();
        QCoreApplication::processEvents();
        QTextBrowser *tail = view->m_build.tail;
        // Past where the stream cuts such a quote when no reader runs.
        if (!tail || !tail->isVisible() || at < from || at < 3900 || at % (97 * 10))
            continue;
        readsAsRendered(at + 97);
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(checked > 1);
}

// `text` streamed 97 characters a paint into a view whose scroll bar shows
// from the start, finished, and the same text rendered whole under it; the
// view stays empty when that fails.
void TestAssistantBlocks::streamBesideWhole(const QString &text, std::unique_ptr<ChatTranscriptView> *out)
{
    auto view = streamingView(720, 900);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    for (qsizetype at = 0; at < text.size(); at += 97) {
        view->appendAssistantDelta(text.mid(at, 97));
        view->flushStreamPaint();
        QCoreApplication::processEvents();
    }
    view->finalizeAssistantStream(text);
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1).content && view->itemAt(1).realized, 10000);
    *out = std::move(view);
}

// A finished long quote still in parts shows the pointer a link shows,
// and opens the link, wherever the mouse is over it, as the whole does.
void TestAssistantBlocks::keptQuoteShowsItsLinksUnderTheMouseAsTheWhole()
{
    QString text;
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("> keep the lock in [the notes on file %1](https://example.com/notes/%1) while it is written\n").arg(i);
    std::unique_ptr<ChatTranscriptView> view;
    streamBesideWhole(text, &view);
    QVERIFY(view);
    QTextBrowser *streamed = onlyBody(view->itemAt(0).content);
    QTextBrowser *whole = onlyBody(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    QVERIFY2(streamed->document()->blockCount() > whole->document()->blockCount() + 2,
             qPrintable(QString::number(streamed->document()->blockCount())));
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    QStringList differs;
    const int height = whole->height();
    QPoint link;
    for (int y = 8; y < height; y += height / 37) {
        for (int x = 4; x < whole->width(); x += 23) {
            const QPoint at(x, y);
            // Sent to the viewport: QTest moves the system's pointer to
            // where the transcript may show another row.
            for (QTextBrowser *browser : {streamed, whole}) {
                QMouseEvent move(QEvent::MouseMove, at, browser->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, {});
                QApplication::sendEvent(browser->viewport(), &move);
            }
            const auto mine = streamed->viewport()->cursor().shape();
            const auto theirs = whole->viewport()->cursor().shape();
            if (theirs == Qt::PointingHandCursor && y > height / 2)
                link = at;
            if (mine != theirs)
                differs << QStringLiteral("(%1,%2) %3 not %4 [%5|%6]").arg(x).arg(y).arg(int(mine)).arg(int(theirs)).arg(streamed->anchorAt(at), whole->anchorAt(at));
        }
    }
    // Still in parts: the mouse alone joins nothing.
    QVERIFY(streamed->document()->blockCount() > whole->document()->blockCount());
    // A click on a link in the quote's later parts opens that link.
    QVERIFY(!link.isNull());
    const auto opened = [link](QTextBrowser *browser) {
        QSignalSpy spy(browser, &QTextBrowser::anchorClicked);
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, link);
        return spy.size() == 1 ? spy.at(0).at(0).toUrl() : QUrl();
    };
    const QUrl wholeLink = opened(whole);
    QVERIFY(wholeLink.isValid());
    if (const QUrl mine = opened(streamed); mine != wholeLink)
        differs << QStringLiteral("a click opens %1, not %2").arg(mine.toString(), wholeLink.toString());
    QVERIFY2(differs.isEmpty(), qPrintable(QString::number(differs.size()) + QStringLiteral(" points: ") + differs.mid(0, 40).join(QStringLiteral("; "))));
}

// A finished long quote still in parts, reached by Tab and selected all
// from the window's Edit menu, draws and copies as the whole does.
void TestAssistantBlocks::keptQuoteSelectedFromTheEditMenuLooksAsTheWhole_data()
{
    // How the answer got the focus the menu acts on: "tab", or "click" (a
    // click's focus, then the menu shown over it and closed).
    QTest::addColumn<QString>("focus");
    QTest::newRow("focused by Tab") << QStringLiteral("tab");
    QTest::newRow("focused by a click") << QStringLiteral("click");
}

void TestAssistantBlocks::keptQuoteSelectedFromTheEditMenuLooksAsTheWhole()
{
    QFETCH(QString, focus);
    const QString text = fileQuote();
    std::unique_ptr<ChatTranscriptView> view;
    streamBesideWhole(text, &view);
    QVERIFY(view);
    QTextBrowser *streamed = onlyBody(view->itemAt(0).content);
    QTextBrowser *whole = onlyBody(view->itemAt(1).content);
    QVERIFY(streamed && whole);
    const int parts = streamed->document()->blockCount() - whole->document()->blockCount();
    QVERIFY(parts > 0);
    QTRY_COMPARE_WITH_TIMEOUT(streamed->size(), whole->size(), 10000);
    TopBar bar(UiServices{});
    const auto menuAction = [&bar](const QString &label) -> QAction * {
        for (QMenu *menu : bar.findChildren<QMenu *>()) {
            for (QAction *action : menu->actions()) {
                if (action->text() == label)
                    return action;
            }
        }
        return nullptr;
    };
    QAction *selectAll = menuAction(QStringLiteral("Select &All"));
    QAction *copy = menuAction(QStringLiteral("&Copy"));
    QVERIFY(selectAll && copy);
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    const auto fromTheMenu = [&](QTextBrowser *browser) {
        QVERIFY(browser->focusPolicy() & Qt::TabFocus);
        if (focus == QLatin1String("click")) {
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), browser, 10000);
            QMenu *menu = qobject_cast<QMenu *>(selectAll->parent());
            QVERIFY(menu);
            menu->popup(browser->mapToGlobal(QPoint(30, 30)));
            QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 10000);
            menu->hide();
        } else {
            browser->setFocus(Qt::TabFocusReason);
        }
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), browser, 10000);
        selectAll->trigger();
        QVERIFY(browser->textCursor().hasSelection());
    };
    fromTheMenu(streamed);
    fromTheMenu(whole);
    QStringList differs;
    view->setFocus();
    if (!looksAlike(streamed, whole, QStringLiteral("menu-selected-streamed-differs-"),
                    QStringLiteral("menu-selected-whole-reference-")))
        differs << QStringLiteral("with %1 parts kept, Select All draws otherwise").arg(parts);
    const auto copied = [&](QTextBrowser *browser) {
        browser->setFocus(Qt::TabFocusReason);
        QApplication::clipboard()->clear();
        copy->trigger();
        const QMimeData *data = QApplication::clipboard()->mimeData();
        return data ? std::pair(data->text(), data->html()) : std::pair(QString(), QString());
    };
    if (copied(streamed) != copied(whole))
        differs << QStringLiteral("Copy puts other text on the clipboard");
    QVERIFY2(differs.isEmpty(), qPrintable(differs.join(QStringLiteral("; "))));
}

// Ctrl and the wheel, or a zoom key, over an answer do what they do over the
// rest of the transcript: its text keeps its font, height and picture.
void TestAssistantBlocks::ctrlWheelOverAnAnswerDoesAsOverTheTranscript_data()
{
    // The part of the answer under the wheel: its prose, or its code block.
    QTest::addColumn<bool>("code");
    QTest::newRow("over its prose") << false;
    QTest::newRow("over its code block") << true;
}

void TestAssistantBlocks::ctrlWheelOverAnAnswerDoesAsOverTheTranscript()
{
    QFETCH(bool, code);
    auto view = newView();
    QVERIFY(view);
    view->resize(720, 500);
    view->setMotionEnabled(false);
    QString text;
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("Paragraph %1 keeps `src/main.cpp` open while the lock is held.\n\n").arg(i);
    if (code)
        text += QStringLiteral("```sh\nls -l src\n```\n");
    view->appendBubble(QStringLiteral("agent"), {}, text);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).content && view->itemAt(0).realized, 10000);
    QTextBrowser *answer = onlyBody(view->itemAt(0).content);
    QVERIFY(answer);
    auto *codeBody = view->itemAt(0).content->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    QVERIFY(!code || codeBody);
    QWidget *under = code ? codeBody->viewport() : answer->viewport();
    const QFont codeFont = codeBody ? codeBody->font() : QFont();
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > bar->pageStep(), 10000);
    const QFont font = answer->document()->defaultFont();
    const QSize size = answer->size();
    const QImage before = answer->grab().toImage();
    // Handed on to the parents while none takes it, as the application
    // hands on a user's wheel; the scroll bar's value after it.
    const auto wheel = [bar](QWidget *over, Qt::KeyboardModifiers modifiers, int steps) {
        bar->setValue(bar->maximum() / 2);
        QPoint at = over->rect().center();
        for (QWidget *w = over; w; w = w->parentWidget()) {
            QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton, modifiers,
                              Qt::NoScrollPhase, false);
            if ((QApplication::sendEvent(w, &event) && event.isAccepted()) || w->isWindow())
                break;
            at = w->mapToParent(at);
        }
        return bar->value();
    };
    QWidget *beside = view->itemAt(0).content;
    for (int steps : {2, -2}) {
        const int scrolled = wheel(under, Qt::ControlModifier, steps);
        // The code keeps its size too: zoomed alone, it took a size of its
        // own beside the rest of the answer.
        if (codeBody)
            QCOMPARE(codeBody->font(), codeFont);
        QVERIFY2(scrolled != bar->maximum() / 2, qPrintable(QString::number(scrolled)));
        QCOMPARE(scrolled, wheel(beside, Qt::ControlModifier, steps));
        QCOMPARE(answer->document()->defaultFont(), font);
    }
    answer->setFocus();
    for (const QKeySequence::StandardKey key : {QKeySequence::ZoomIn, QKeySequence::ZoomOut}) {
        const QKeySequence sequence(key);
        QVERIFY(!sequence.isEmpty());
        QTest::keySequence(answer, sequence);
        QCOMPARE(answer->document()->defaultFont(), font);
    }
    bar->setValue(0);
    QTRY_COMPARE_WITH_TIMEOUT(answer->size(), size, 10000);
    QCOMPARE(answer->grab().toImage(), before);
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"),
                            code ? QStringLiteral("answer-code-after-ctrl-wheel") : QStringLiteral("answer-after-ctrl-wheel")));
}

// At each paint the open end's document holds and draws what its text
// rendered whole does, and a table or list it ends with stays the same
// while only rows or items join it.
void TestAssistantBlocks::showsAtEachPaintWhatItsTextRenders(const std::function<QObject *(QTextDocument *)> &last)
{
    QFETCH(QString, text);
    QFETCH(int, chunk);
    QFETCH(QString, midway);
    auto view = streamingView(720, 900);
    QVERIFY(view);
    const qsizetype mark = midway.indexOf(QLatin1Char('@'));
    const QString what = midway.left(mark);
    const qsizetype when = mark < 0 ? -1 : text.indexOf(midway.mid(mark + 1));
    const auto drawn = [](QTextDocument *doc) {
        QImage image(doc->size().toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        doc->drawContents(&painter);
        return image;
    };
    // Pictures of the table streaming and finished, light, dark and right
    // to left, for a person to look over.
    const QByteArray tag = QTest::currentDataTag();
    const QString shot = tag == "table, a row at a time"                        ? QStringLiteral("table-%1-light")
                         : tag == "table, the dark theme in its middle"         ? QStringLiteral("table-%1-dark")
                         : tag == "table, right to left window from its start" ? QStringLiteral("table-%1-rtl")
                         : tag == "150 rows, the dark theme after the first run" ? QStringLiteral("table-runs-%1-dark")
                         : tag == "140 right to left rows, 11 at a time"        ? QStringLiteral("table-runs-%1-rtl")
                         : tag == "140 rows wider than the view, their columns wrapping, 23 at a time" ? QStringLiteral("table-runs-%1-wrapping")
                         : tag == "150 rows, the paint that first cuts them brings wider rows, 7 rows at a time" ? QStringLiteral("table-runs-%1-cut-wider")
                         : tag == "150 rows, wide letters of the same length after the first runs, 7 at a time" ? QStringLiteral("table-runs-%1-glyphs")
                         : tag == "150 rows, the paint that first cuts them brings CJK and emoji, 7 rows at a time" ? QStringLiteral("table-runs-%1-cut-cjk")
                         : tag == "a list of 150 items, 4 at a time"           ? QStringLiteral("list-%1-light")
                         : tag == "130 items, the dark theme after the 64th"   ? QStringLiteral("list-%1-dark")
                         : tag == "130 right to left items, 7 at a time"       ? QStringLiteral("list-%1-rtl")
                         : tag == "150 items numbered from 7, 5 at a time"    ? QStringLiteral("list-from-7-%1-light")
                         : tag == "130 items numbered from 7, the dark theme after the 64th" ? QStringLiteral("list-from-7-%1-dark")
                         : tag == "130 right to left items numbered from 7, 7 at a time" ? QStringLiteral("list-from-7-%1-rtl")
                         : tag == "230 items numbered from 1, 19 at a time"    ? QStringLiteral("list-from-1-%1-light")
                         : tag == "130 items numbered from 1, the dark theme after the 64th" ? QStringLiteral("list-from-1-%1-dark")
                         : tag == "130 right to left items numbered from 1, 7 at a time" ? QStringLiteral("list-from-1-%1-rtl")
                         : tag == "130 items numbered from 1, items selected after the 64th" ? QStringLiteral("list-from-1-%1-selected")
                         : tag == "130 items numbered from 1, zoomed in after the 64th" ? QStringLiteral("list-from-1-%1-zoomed")
                         : tag == "130 items numbered from 1 each starting with an image, 11 at a time" ? QStringLiteral("list-from-1-%1-images")
                         : tag == "quote, the dark theme in its middle"         ? QStringLiteral("quote-%1-dark")
                         : tag == "a quote of 200 lines, 37 at a time"          ? QStringLiteral("quote-%1-light")
                         : tag == "right to left quote of 240 lines, 41 at a time" ? QStringLiteral("quote-%1-rtl")
                                                                                 : QString();
    QPointer<QObject> before;
    int kept = 0;
    QPointer<QObject> firstBefore;
    int keptFirst = 0;
    // "select": from then on each picture is taken with items selected.
    bool selecting = false;
    // Paints whose list numbers the browser draws, in a row that says so.
    int numberedPaints = 0;
    qsizetype runs = 0;
    // Paints that left runs out of view to be pinned later.
    int waited = 0;
    // The part of a browser's document in view.
    const auto shownOf = [](QTextBrowser *browser) {
        const QPoint scrolled(browser->horizontalScrollBar()->value(), browser->verticalScrollBar()->value());
        return QRectF(browser->viewport()->visibleRegion().boundingRect().translated(scrolled));
    };
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        // Read along at the end until then, as the view follows it when
        // events run between paints.
        if ((what == QLatin1String("top") || what == QLatin1String("follow")) && at <= when) {
            QCoreApplication::processEvents();
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        }
        view->appendAssistantDelta(text.mid(at, chunk));
        view->flushStreamPaint();
        if (!shot.isEmpty() && at < text.size() * 3 / 4 && at + chunk >= text.size() * 3 / 4)
            QVERIFY(TestShots::saveAsShown(view.get(), QStringLiteral("transcript"), shot.arg(QStringLiteral("streaming"))));
        if (when >= 0 && at <= when && at + chunk > when) {
            if (what == QLatin1String("dark"))
                m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
            else if (what == QLatin1String("font"))
                changeFont(what);
            else if (what == QLatin1String("narrow") || what == QLatin1String("wide"))
                view->resize(what == QLatin1String("narrow") ? 430 : 980, 900);
            else if (what == QLatin1String("select") || what == QLatin1String("focusselect"))
                selecting = true;
            else if (what == QLatin1String("zoom") && view->m_build.tail)
                view->m_build.tail->zoomIn(3);
            else if (what == QLatin1String("follow"))
                // From here on nothing scrolls it.
                ;
            else if (what == QLatin1String("top") && view->m_build.tail) {
                // The paint of a widening row shows the table's end; then
                // the user scrolls up to its start.
                QVERIFY(!view->m_build.tableWaiting.isEmpty());
                view->verticalScrollBar()->setValue(0);
                (void)view->grab();
                const QRectF shown = shownOf(view->m_build.tail);
                QVERIFY(!shown.isEmpty());
                QTextDocument *doc = view->m_build.tail->document();
                for (QTextTable *run : std::as_const(view->m_build.tableWaiting))
                    QVERIFY(!run || !shown.intersects(doc->documentLayout()->frameBoundingRect(run)));
                ++waited;
            } else if (what == QLatin1String("click") && view->m_build.tail) {
                QVERIFY(view->m_build.tableRuns.size() > 1);
                const QList<QPointer<QTextTable>> runsBefore = view->m_build.tableRuns;
                QTest::mouseClick(view->m_build.tail->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
                // The click joined nothing: the runs are as before it.
                QCOMPARE(view->m_build.tableRuns, runsBefore);
                QCOMPARE(view->m_build.tail->document()->rootFrame()->childFrames().size(), runsBefore.size());
            } else
                QApplication::setLayoutDirection(Qt::RightToLeft);
            QCoreApplication::processEvents();
            // Laid out at its new width before the next paint, it shows
            // what its text renders whole too.
            if (what == QLatin1String("narrow") || what == QLatin1String("wide")) {
                QTextBrowser *tail = view->m_build.tail;
                QTextDocument *doc = tail ? tail->document() : nullptr;
                if (doc && tail->isVisible() && view->m_build.quote == doc) {
                    QTextDocument whole;
                    whole.setDefaultStyleSheet(doc->defaultStyleSheet());
                    whole.setDefaultFont(doc->defaultFont());
                    whole.setDocumentMargin(doc->documentMargin());
                    whole.setDefaultTextOption(doc->defaultTextOption());
                    whole.setTextWidth(doc->textWidth());
                    whole.setHtml(ChatTranscriptView::proseHtml(tailShows(view.get())));
                    QCOMPARE(doc->blockCount(), whole.blockCount());
                    QCOMPARE(doc->size(), whole.size());
                }
            }
            view->flushStreamPaint();
        }
        runs = qMax(runs, view->m_build.tableRuns.size());
        QTextBrowser *tail = view->m_build.tail;
        if (!tail || !tail->isVisible() || view->m_build.tailText.isEmpty())
            continue;
        // What the open end shows is the text so far, or all of it but a
        // last line held back.
        {
            const QString so = text.left(at + chunk);
            const QString shownText = view->m_build.tailText;
            const qsizetype lastLine = so.lastIndexOf(QLatin1Char('\n'));
            QVERIFY2(so.endsWith(shownText) || (lastLine > 0 && so.left(lastLine).endsWith(shownText)),
                     qPrintable(QString(shownText.right(60) + QStringLiteral(" | ") + so.right(60)).replace(QLatin1Char('\n'), QLatin1Char('~'))));
        }
        // A row under a table shows once its first cell is closed, never
        // as a paragraph under it first.
        const QString so = text.left(at + chunk);
        const qsizetype cut = so.lastIndexOf(QLatin1Char('\n'));
        const QString coming = so.mid(cut + 1).trimmed();
        const bool under = cut > 0 && !so.left(cut).mid(so.left(cut).lastIndexOf(QLatin1Char('\n')) + 1).trimmed().isEmpty();
        if (under && coming.startsWith(QLatin1Char('|')) && coming.indexOf(QLatin1Char('|'), 1) < 0) {
            QTextDocument above;
            above.setHtml(ChatTranscriptView::proseHtml(so.left(cut)));
            const QList<QTextFrame *> frames = above.rootFrame()->childFrames();
            if (!frames.isEmpty() && qobject_cast<QTextTable *>(frames.constLast())
                && frames.constLast()->lastPosition() + 1 == above.lastBlock().position()) {
                QVERIFY2(!view->m_build.tailText.endsWith(so.mid(cut)),
                         qPrintable(QString(so.right(60)).replace(QLatin1Char('\n'), QLatin1Char('~'))));
            }
        }
        // Nor does an item under an item before its marker is whole.
        static const QRegularExpression marker(QStringLiteral("^\\s*(?:[-*+]|\\d{1,9}[.)]?)\\s*$"));
        const QString item = so.left(cut).mid(so.left(cut).lastIndexOf(QLatin1Char('\n')) + 1).trimmed();
        if (cut > 0 && marker.match(so.mid(cut + 1)).hasMatch() && !coming.isEmpty()
            && QRegularExpression(QStringLiteral("^(?:[-*+]|\\d{1,9}[.)])\\s")).match(item).hasMatch()) {
            QTextDocument above;
            above.setHtml(ChatTranscriptView::proseHtml(so.left(cut)));
            if (above.lastBlock().textList())
                QVERIFY2(!view->m_build.tailText.endsWith(so.mid(cut)),
                         qPrintable(QString(so.right(60)).replace(QLatin1Char('\n'), QLatin1Char('~'))));
        }
        QTextDocument *doc = tail->document();
        QTextDocument whole;
        whole.setDefaultStyleSheet(doc->defaultStyleSheet());
        whole.setDefaultFont(doc->defaultFont());
        whole.setDocumentMargin(doc->documentMargin());
        whole.setDefaultTextOption(doc->defaultTextOption());
        whole.setIndentWidth(doc->indentWidth());
        whole.setTextWidth(doc->textWidth());
        whole.setHtml(ChatTranscriptView::proseHtml(tailShows(view.get())));
        // The empty block after a table draws nothing, and the parse gives
        // it the direction of what it parsed last: only its place counts.
        if (doc->lastBlock().length() == 1 && whole.lastBlock().length() == 1)
            QTextCursor(whole.lastBlock()).setBlockFormat(doc->lastBlock().blockFormat());
        // A quote cut into blocks holds the text and runs of its one block,
        // whose format its first block keeps.
        std::unique_ptr<QTextDocument> joined;
        const int quoteFrom = whole.lastBlock().blockNumber();
        if (!last && doc->blockCount() > whole.blockCount()) {
            joined.reset(doc->clone());
            QVERIFY(joined->findBlockByNumber(quoteFrom).blockFormat().hasProperty(QTextFormat::BlockQuoteLevel));
            // Each part after a quote's first goes on from the one before.
            QTextCursor join(joined.get());
            for (QTextBlock block = joined->lastBlock(); block.isValid();) {
                const QTextBlock above = block.previous();
                if (block.blockFormat().hasProperty(QTextFormat::UserProperty + 1)) {
                    join.setPosition(block.position() - 1);
                    join.deleteChar();
                }
                block = above;
            }
        }
        const QString differs = blockFormatsDiffer(joined ? joined.get() : doc, &whole,
                                                   view->m_build.tailKept.isNull() ? -1 : view->m_build.tailKept.position());
        QVERIFY2(differs.isEmpty(), qPrintable(differs + QStringLiteral(" after ") + view->m_build.tailText.right(80)));
        // Blocks in lists of the same formats, with the same numbers: a
        // numbered item in the same list. A run of bullets may be in lists
        // of their own, which draw as one.
        // A run of a list from 1 after its first has no marker of Qt's: the
        // browser draws its numbers, which only its picture shows.
        bool numbersDrawn = false;
        QList<QTextList *> mine;
        QList<QTextList *> theirs;
        for (QTextBlock x = doc->begin(), y = whole.begin(); x.isValid(); x = x.next(), y = y.next()) {
            QTextList *a = x.textList();
            QTextList *b = y.textList();
            QVERIFY2(!a == !b, qPrintable(x.text()));
            if (!a)
                continue;
            QTextListFormat format = a->format();
            const bool drawsNumbers = b->format().style() == QTextListFormat::ListDecimal
                                      && format.style() == QTextListFormat::ListStyleUndefined;
            if (drawsNumbers) {
                format.setStyle(QTextListFormat::ListDecimal);
                const auto properties = format.properties();
                for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
                    if (it.key() >= QTextFormat::UserProperty)
                        format.clearProperty(it.key());
                }
                // It goes on from the list above, which Qt numbers.
                QVERIFY2(!mine.isEmpty() && mine.constLast()->format() == b->format(), qPrintable(x.text()));
                numbersDrawn = true;
            }
            QCOMPARE(format, b->format());
            // Markers Qt does not count: bullets, and numbers written out in
            // the items' text, which draw nothing of the list's own.
            const QTextListFormat::Style style = b->format().style();
            if (style == QTextListFormat::ListStyleUndefined)
                continue;
            if (!drawsNumbers)
                QCOMPARE(a->itemText(x), b->itemText(y));
            if (style == QTextListFormat::ListDisc || style == QTextListFormat::ListCircle
                || style == QTextListFormat::ListSquare)
                continue;
            if (drawsNumbers)
                a = mine.constLast();
            else
                QCOMPARE(a->itemNumber(x), b->itemNumber(y));
            if (!mine.contains(a))
                mine << a;
            if (!theirs.contains(b))
                theirs << b;
            QCOMPARE(mine.indexOf(a), theirs.indexOf(b));
        }
        if (numbersDrawn) {
            // The open end beside a browser showing its text rendered whole,
            // with the same items selected once the row selects.
            std::unique_ptr<QTextBrowser> reference(view->makeProseBrowser(QString(), tail->parentWidget()));
            reference->ensurePolished();
            reference->setHtml(ChatTranscriptView::proseHtml(tailShows(view.get())));
            reference->document()->setDefaultFont(doc->defaultFont());
            reference->document()->setTextWidth(doc->textWidth());
            reference->setFixedSize(tail->size());
            const QTextCursor was = tail->textCursor();
            if (selecting) {
                // From inside an item to the first character of the one
                // after the next: the first item's marker is not selected.
                const int blocks = doc->blockCount();
                QTextCursor select(doc);
                select.setPosition(doc->findBlockByNumber(qMax(0, blocks - 5)).position() + 2);
                select.setPosition(doc->findBlockByNumber(qMax(0, blocks - 3)).position() + 1, QTextCursor::KeepAnchor);
                tail->setTextCursor(select);
                QTextCursor same(reference->document());
                same.setPosition(select.anchor());
                same.setPosition(select.position(), QTextCursor::KeepAnchor);
                reference->setTextCursor(same);
            }
            // Focused, a selection takes the active colours: each browser
            // is pictured with the focus in turn.
            const bool focused = what == QLatin1String("focusselect") && selecting;
            if (focused) {
                QApplication::setActiveWindow(tail->window());
                tail->setFocus(Qt::OtherFocusReason);
                QTRY_VERIFY_WITH_TIMEOUT(tail->hasFocus(), 10000);
            }
            const QImage mine = picture(tail);
            if (focused) {
                reference->show();
                reference->setFocus(Qt::OtherFocusReason);
                QTRY_VERIFY_WITH_TIMEOUT(reference->hasFocus(), 10000);
            }
            const bool alike = mine == picture(reference.get());
            if (selecting && !shot.isEmpty() && at < text.size() * 3 / 4 && at + chunk >= text.size() * 3 / 4)
                QVERIFY(TestShots::save(tail, QStringLiteral("transcript"), QStringLiteral("list-from-1-items-selected")));
            if (!alike) {
                (void)TestShots::save(tail, QStringLiteral("transcript"), QStringLiteral("numbers-streamed-differ"));
                (void)TestShots::save(reference.get(), QStringLiteral("transcript"), QStringLiteral("numbers-whole-reference"));
            }
            tail->setTextCursor(was);
            QVERIFY2(alike, qPrintable(view->m_build.tailText.right(80)));
            ++numberedPaints;
        } else {
            // Runs out of view may wait for the paint that shows them: none
            // is in view, and pinned, nothing of the document moves.
            if (!view->m_build.tableWaiting.isEmpty()) {
                const QRectF shown = shownOf(tail);
                for (QTextTable *run : std::as_const(view->m_build.tableWaiting))
                    QVERIFY(!run || !shown.intersects(doc->documentLayout()->frameBoundingRect(run)));
                const QSizeF size = doc->size();
                view->pinWaitingRuns(doc);
                QCOMPARE(doc->size(), size);
                ++waited;
            }
            QVERIFY2(drawn(doc) == drawn(&whole), qPrintable(view->m_build.tailText.right(80)));
        }
        if (last) {
            QObject *shown = last(doc);
            kept += shown && shown == before;
            before = shown;
            // A paint of more rows than a run starts a new last run: the
            // first then is what stays.
            const QList<QTextFrame *> frames = doc->rootFrame()->childFrames();
            QObject *first = frames.isEmpty() ? nullptr : qobject_cast<QTextTable *>(frames.constFirst());
            keptFirst += first && first == firstBefore;
            firstBefore = first;
        } else {
            // A quote's first block keeps a mark only while it is not made
            // anew.
            QTextBlock first = doc->findBlockByNumber(quoteFrom);
            kept += first.userState() == 7;
            first.setUserState(whole.lastBlock().blockFormat().hasProperty(QTextFormat::BlockQuoteLevel) ? 7 : -1);
        }
    }
    // Rows or items joined the shown table or list in place rather than a
    // new rendering.
    if (chunk >= 500 && last)
        QVERIFY2(keptFirst > 2, qPrintable(QString::number(keptFirst)));
    else
        QVERIFY2(kept > 2, qPrintable(QString::number(kept)));
    if (QByteArray(QTest::currentDataTag()).contains("numbered from 1"))
        QVERIFY2(numberedPaints > 0, "no paint drew a list's numbers");
    // A table of more rows than a run streamed into tables of a run each.
    const QByteArray rowTag = QTest::currentDataTag();
    if (rowTag.startsWith("150 rows") || rowTag.startsWith("140 ") || rowTag.startsWith("a table of 100 columns"))
        QVERIFY2(runs > 1, qPrintable(QString::number(runs)));
    // A column widened with the first runs out of view left them waiting.
    if (what == QLatin1String("top") || what == QLatin1String("follow"))
        QVERIFY2(waited > 1, qPrintable(QString::number(waited)));
    if (!shot.isEmpty()) {
        view->finalizeAssistantStream(text);
        QVERIFY(TestShots::saveAsShown(view.get(), QStringLiteral("transcript"), shot.arg(QStringLiteral("finished"))));
    }
}

// The paint by paint comparisons take most of this file's time, and the
// clicks and selections in a streaming answer much of the rest: they run as
// tests of their own, so that no part nears the time limit.
VORLEX_TEST_GUI_MAIN_THREE_PARTS(TestAssistantBlocks, "tst_assistantpaints",
                                 (QStringList{QStringLiteral("streamedAnswerEqualsTheWholeRendering"),
                                              QStringLiteral("streamedListShowsAtEachPaintWhatItsTextRenders"),
                                              QStringLiteral("placeInAnAnswerStaysWhenItsBlockIsMadeAnew"),
                                              QStringLiteral("anotherFinalTextKeepsThePiecesItShares"),
                                              QStringLiteral("fenceHeaderHidesNothingAfterIt"),
                                              QStringLiteral("fenceLinesMakeTheCardsMarkdownReads"),
                                              QStringLiteral("anotherFinalTextEndsAsItsWholeRendering")}),
                                 "tst_assistanttables",
                                 (QStringList{QStringLiteral("streamedTableShowsAtEachPaintWhatItsTextRenders")}),
                                 "tst_assistantclicks",
                                 (QStringList{QStringLiteral("clickIntoStreamingTableActsAsOnTheWhole"),
                                              QStringLiteral("clickedStreamingTableActsAsTheWhole"),
                                              QStringLiteral("openEndSelectionStaysWhileTheStreamGoesOn"),
                                              QStringLiteral("streamedTableCopiesAsTheWholeRendering")}))
#include "tst_assistantblocks.moc"
