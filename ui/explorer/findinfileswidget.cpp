/*
 * Searches the workspace for text and, on request, replaces the matches on disk. Both start with
 * the same grep on a worker thread: a search fills the result tree, while a replace collects the
 * files hit, asks the user, rewrites them on a worker and then searches again. m_generation is
 * raised at each start and compared in each callback, so a run overtaken by a newer one no longer
 * touches the widget. Rows carry path, line and match position as item data, from which the
 * delegate paints and activation opens the file.
 */
#include "ui/explorer/findinfileswidget.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/events/eventbus.h"
#include "core/search/filetextscan.h"
#include "core/search/workspacesearch.h"
#include "core/text/workspacetext.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "ui/explorer/findmatchline.h"
#include "ui/explorer/glyphbutton.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

namespace {

// Hits asked for by a search, each of which becomes a row. A replace asks for up to 500 but only
// needs to know their files.
constexpr int kSearchLimit = 200;
constexpr int kReplaceLimit = 500;
// 512 KiB. The search, the scan and the write-back all get this same limit, and rewrite skips
// larger files by it too.
constexpr qint64 kMaxFileBytes = 524288;
// Files whose new text is held at once before one sync.
constexpr qsizetype kReplaceBatch = 64;
// Counted in UTF-16 units, not bytes. It bounds the text sent along with an event, not what is
// written to disk.
constexpr int kEventTextLimit = 262144;

QToolButton *makeToggle(QWidget *parent, const QString &objectName)
{
    // Its text is a picture ("Aa", ".*"), the same in every language.
    auto *button = new GlyphButton(parent);
    button->setObjectName(objectName);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    // Reachable with the Tab key, while a click leaves the focus in the field being typed in.
    button->setFocusPolicy(Qt::TabFocus);
    button->setFixedSize(22, 22);
    return button;
}

// UserRole holds the path and UserRole + 1 the line number, so these begin at + 2. File rows never
// get them, and the delegate tells the two kinds of row apart by that.
constexpr int kMatchStartRole = Qt::UserRole + 2;
constexpr int kMatchLengthRole = Qt::UserRole + 3;
constexpr int kLineTextRole = Qt::UserRole + 4;

// A hit row: its line number, then the line with the match kept in view and marked.
class MatchRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // A file row's path reads left to right in every language, and is cut
    // at its end.
    QString displayText(const QVariant &value, const QLocale &locale) const override
    {
        return LocaleManager::leftToRight(QStyledItemDelegate::displayText(value, locale));
    }

    // Paints a hit row in two passes. The style first draws the row without its text, background
    // and selection included; then the number, the text before the match, the match and the text
    // after it are drawn side by side.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (!index.data(kMatchStartRole).isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // Without this the style would draw the row's own text underneath the pieces drawn below.
        opt.text.clear();
        const QWidget *widget = opt.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        const QRect box = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).adjusted(2, 0, -2, 0);
        const QFontMetrics metrics(opt.font);
        const bool selected = opt.state & QStyle::State_Selected;
        const QColor ink = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const BrandPalette brand = BrandPalette::current();
        const QString number = QString::number(index.data(Qt::UserRole + 1).toInt()) + QStringLiteral(": ");
        MatchLine line;
        line.text = index.data(kLineTextRole).toString();
        line.matchStart = index.data(kMatchStartRole).toInt();
        line.matchLength = index.data(kMatchLengthRole).toInt();
        const int numberWidth = metrics.horizontalAdvance(number);
        // Only the width left beside the number is offered. A box of 200 pixels with a number of
        // 30 leaves 170; a box narrower than the number gives 0, not a negative width.
        const MatchLineParts parts = elideAroundMatch(line, metrics, std::max(0, box.width() - numberWidth));
        // The view goes on painting with the same painter, so font, direction, pen, brush and
        // render hint must be put back by the restore() at the end.
        painter->save();
        painter->setFont(opt.font);
        // Code reads left to right in every language.
        painter->setLayoutDirection(Qt::LeftToRight);
        const int total = numberWidth + metrics.horizontalAdvance(parts.before + parts.match + parts.after);
        // In a right-to-left window the whole block moves to the right edge. QRect::right() is the
        // last pixel inside, hence the + 1: for a box from 0 to 199 and a total of 120, x starts
        // at 200 - 120 = 80.
        int x = opt.direction == Qt::RightToLeft ? box.right() + 1 - total : box.left();
        // Each call moves x past what it drew, so the pieces must be drawn in reading order.
        const auto draw = [&](const QString &text, const QColor &colour) {
            painter->setPen(colour);
            const int w = metrics.horizontalAdvance(text);
            painter->drawText(QRect(x, box.top(), w, box.height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                              text);
            x += w;
        };
        draw(number, selected ? ink : brand.textMuted);
        draw(parts.before, ink);
        if (!parts.match.isEmpty()) {
            const int w = metrics.horizontalAdvance(parts.match);
            QColor mark = brand.accent;
            mark.setAlpha(selected ? 110 : 70);
            // The mark reaches one pixel past the match on both sides. It is painted before the
            // text, which would otherwise lie under the tint.
            const QRect markRect(x - 1, box.center().y() - metrics.height() / 2, w + 2, metrics.height());
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(mark);
            painter->drawRoundedRect(markRect, 3, 3);
            draw(parts.match, selected ? ink : brand.textStrong);
        }
        draw(parts.after, ink);
        painter->restore();
    }
};

// Carries the outcome of a grep from the worker to the UI thread. A failure may come without an
// error text; the callbacks then show a general message.
struct SearchResult {
    bool ok = false;
    QString error;
    bool truncated = false;
    QList<FindInFilesWidget::MatchHit> hits;
};

// The worker half of both search and replace. Hits arrive with paths relative to the root and
// leave with both forms, the full one for opening and the relative one for showing.
SearchResult searchWorkspace(WorkspaceService *workspace, const WorkspaceGrepQuery &query)
{
    SearchResult result;
    // The callers pass a guarded pointer, which is null if the workspace was destroyed before the
    // worker got here. The default result then counts as a failed search.
    if (!workspace)
        return result;
    // A search running when the program ends is cut short there.
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(workspace).grep(query, [] { return AsyncWork::stopping(); });
    result.ok = outcome.ok;
    result.error = outcome.error_message;
    result.truncated = outcome.truncated;
    // With root /w, a hit in src/a.cpp gets the full path /w/src/a.cpp.
    const QString root = workspace->root();
    for (const WorkspaceSearchHit &hit : outcome.matches)
        result.hits.append({fileBackendJoin(root, hit.path), hit.path, hit.line, hit.snippet});
    return result;
}

// files counts those written, and occurrences the matches within them. errors counts files that
// could not be read, decoded or written. Files skipped for their size, a zero byte or a lack of
// change appear in none of the three.
struct ReplaceStats {
    int files = 0;
    int occurrences = 0;
    int errors = 0;
};

// Holds all that rewrite needs, so the worker never reads a widget or asks for the current
// workspace.
struct ReplaceJob {
    // Held, not watched: the backend stays alive until the job is done.
    std::shared_ptr<IFileBackend> backend;
    // Watched, unlike the backend: the bus may be gone by the time a file is written, and announce
    // then does nothing.
    QPointer<EventBus> bus;
    QString root;
    QStringList paths;
    QString replacement;
    // What the search looked for, by its own rules: what is replaced is
    // what was listed.
    std::shared_ptr<const TextScanSpec> spec;
};

// Tells listeners about one written file. Long texts are cut and flagged: a before of 300000
// characters is sent as its first 262144 with before_truncated set. bytes_written remains the full
// size, and created is false because a replace only changes existing files.
void announce(EventBus *bus, const QString &absolutePath, const QString &relativePath, const QString &before,
              const QString &after, qint64 bytes)
{
    if (!bus)
        return;
    bus->publish(QStringLiteral("workspace.file_written"), QString(),
                 {{QStringLiteral("path"), relativePath},
                  {QStringLiteral("absolute_path"), absolutePath},
                  {QStringLiteral("before"), before.left(kEventTextLimit)},
                  {QStringLiteral("after"), after.left(kEventTextLimit)},
                  {QStringLiteral("before_truncated"), before.size() > kEventTextLimit},
                  {QStringLiteral("after_truncated"), after.size() > kEventTextLimit},
                  {QStringLiteral("bytes_written"), bytes},
                  {QStringLiteral("created"), false}});
}

// Runs on a pool thread, always through the backend of the workspace the
// user confirmed for, never the one current by then.
ReplaceStats rewrite(const ReplaceJob &job)
{
    // Each file is read, decoded and changed in memory, then queued; flush writes the queue. A
    // file that fails adds to errors and the loop goes on with the next.
    ReplaceStats stats;
    static const QByteArray kBom("\xEF\xBB\xBF");
    IFileBackend *backend = job.backend.get();
    if (!backend || !job.spec)
        return stats;
    const TextFileScanner scanner(job.spec);
    struct Rewritten {
        QString path;
        QString content;
        QString next;
        int count = 0;
    };
    // The two lists grow and are cleared together: entry i of one belongs to entry i of the other
    // and to result i of the write. flush relies on this.
    QList<Rewritten> done;
    QList<WriteBackItem> items;
    // Written in batches that share one sync; each file only while it still
    // holds what was read, so an edit made meanwhile is never overwritten.
    const auto flush = [&] {
        const QList<FileIoResult> results = backend->writeBackAll(items, kMaxFileBytes);
        for (qsizetype i = 0; i < done.size(); ++i) {
            // value(i) copes with a result list shorter than the batch, where at(i) would be out
            // of range.
            if (!results.value(i).ok) {
                ++stats.errors;
                continue;
            }
            // Only files whose write succeeded are counted and announced; a refused one shows up
            // in errors alone.
            const Rewritten &file = done.at(i);
            ++stats.files;
            stats.occurrences += file.count;
            announce(job.bus.data(), file.path, fileBackendRelative(job.root, file.path), file.content, file.next,
                     items.at(i).bytes.size());
        }
        done.clear();
        items.clear();
    };
    for (const QString &path : job.paths) {
        const FileStat info = backend->stat(path);
        // Tested before reading, so a file above the limit is not loaded at all.
        if (info.size > kMaxFileBytes)
            continue;
        const FileIoResult read = backend->read(path, 0, -1);
        if (!read.ok) {
            ++stats.errors;
            continue;
        }
        // A zero byte is taken as the sign of a binary file, which is passed over without counting
        // as an error.
        if (read.data.contains('\0'))
            continue;
        QString decodeError;
        const QString content = RivodeStrReplace::decodeUtf8ForEdit(read.data, &decodeError);
        // Null is the sign of failure, and an empty string is not the same thing in Qt.
        if (content.isNull()) {
            // Writing a lossy decoding back would replace the undecodable bytes.
            ++stats.errors;
            continue;
        }
        int count = 0;
        const QString next = scanner.replaceAll(content, job.replacement, &count);
        // Replacing "foo" with "foo" finds matches but changes nothing, so the file is neither
        // written nor announced.
        if (count == 0 || next == content)
            continue;
        QByteArray bytes = next.toUtf8();
        // A file that began with a byte order mark gets one again, so the replace does not strip
        // it.
        if (read.data.startsWith(kBom))
            bytes.prepend(kBom);
        const QByteArray was = read.data;
        // The backend calls this when it is about to write. Raw bytes are compared, not decoded
        // text, so a difference the decoding would hide still counts. The bytes are captured by
        // value because the read result is gone by then.
        items.append({path, bytes, [was](const WriteBackFound &found) {
                          return found.regular && found.content && *found.content == was;
                      }});
        done.append({path, content, next, count});
        // 150 changed files are written as 64, 64 and 22.
        if (items.size() == kReplaceBatch)
            flush();
    }
    // Writes the remainder; without it the last 22 files of that example would stay unchanged.
    flush();
    return stats;
}

} // namespace

FindInFilesWidget::FindInFilesWidget(QWidget *parent)
    : FindInFilesWidget(UiServices{}, parent)
{
}

FindInFilesWidget::FindInFilesWidget(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("findInFiles"));
    // retranslateUi fills the labels and fields that buildUi creates, so the order matters.
    buildUi();
    retranslateUi();
    // Opening or closing a folder decides whether the hint applies. The first check has already
    // been made by retranslateUi.
    if (m_services.workspace)
        connect(m_services.workspace, &WorkspaceService::workspaceChanged, this,
                &FindInFilesWidget::refreshOpenFolderHint);
}

// Creates the widgets without their translated texts, which come from retranslateUi; only the
// pictures on the toggles are set here.
void FindInFilesWidget::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    m_titleLabel = new QLabel(this);
    m_titleLabel->setObjectName(QStringLiteral("sidePanelTitle"));
    layout->addWidget(m_titleLabel);

    auto *queryRow = new QHBoxLayout;
    queryRow->setSpacing(4);
    m_query = new QLineEdit(this);
    m_query->setObjectName(QStringLiteral("findQuery"));
    m_matchCase = makeToggle(this, QStringLiteral("findOptionButton"));
    m_matchCase->setText(QStringLiteral("Aa"));
    m_regex = makeToggle(this, QStringLiteral("findOptionButton"));
    m_regex->setText(QStringLiteral(".*"));
    m_replaceToggle = makeToggle(this, QStringLiteral("findOptionButton"));
    m_replaceToggle->setText(QStringLiteral("\u21C4"));
    queryRow->addWidget(m_query, 1);
    queryRow->addWidget(m_matchCase);
    queryRow->addWidget(m_regex);
    queryRow->addWidget(m_replaceToggle);
    layout->addLayout(queryRow);

    m_replacePane = new QWidget(this);
    auto *replaceRow = new QHBoxLayout(m_replacePane);
    replaceRow->setContentsMargins(0, 0, 0, 0);
    replaceRow->setSpacing(4);
    m_replace = new QLineEdit(m_replacePane);
    m_replace->setObjectName(QStringLiteral("findQuery"));
    m_replaceAll = new QPushButton(m_replacePane);
    m_replaceAll->setObjectName(QStringLiteral("ghostButton"));
    m_replaceAll->setCursor(Qt::PointingHandCursor);
    replaceRow->addWidget(m_replace, 1);
    replaceRow->addWidget(m_replaceAll);
    // Matches the toggle, which starts unchecked. From then on only its toggled signal shows or
    // hides the pane.
    m_replacePane->hide();
    layout->addWidget(m_replacePane);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("mutedLabel"));
    m_statusLabel->setWordWrap(true);
    layout->addWidget(m_statusLabel);

    m_results = new QTreeWidget(this);
    m_results->setObjectName(QStringLiteral("findResults"));
    m_results->setHeaderHidden(true);
    m_results->setRootIsDecorated(true);
    // Lets the view measure one row for all, which holds as the delegate draws each hit on a
    // single line.
    m_results->setUniformRowHeights(true);
    m_results->setAnimated(true);
    m_results->setIndentation(12);
    m_results->setFocusPolicy(Qt::StrongFocus);
    // The view does not take ownership of a delegate, so the tree is made its parent and deletes
    // it.
    m_results->setItemDelegate(new MatchRowDelegate(m_results));
    layout->addWidget(m_results, 1);

    connect(m_replaceAll, &QPushButton::clicked, this, &FindInFilesWidget::runReplaceAll);
    connect(m_query, &QLineEdit::returnPressed, this, &FindInFilesWidget::runSearch);
    // Return in the replace field starts the replace at once, but files are written only after the
    // question is answered with yes.
    connect(m_replace, &QLineEdit::returnPressed, this, &FindInFilesWidget::runReplaceAll);
    connect(m_replaceToggle, &QToolButton::toggled, this, &FindInFilesWidget::toggleReplacePane);
    connect(m_results, &QTreeWidget::itemActivated, this, &FindInFilesWidget::onActivated);
    connect(m_results, &QTreeWidget::itemDoubleClicked, this, &FindInFilesWidget::onActivated);
}

// Sets the fixed texts and can be called again whenever the language changes. Of the status
// messages only a live one is worded anew; one given to setStatus stays as it was.
void FindInFilesWidget::retranslateUi()
{
    m_titleLabel->setText(tr("Search"));
    m_results->setAccessibleName(tr("Search results"));
    m_query->setPlaceholderText(tr("Search"));
    m_replace->setPlaceholderText(tr("Replace"));
    m_replaceAll->setText(tr("Replace all"));
    m_matchCase->setToolTip(tr("Match case"));
    m_regex->setToolTip(tr("Use regular expression"));
    m_replaceToggle->setToolTip(tr("Toggle replace"));
    if (m_liveStatus)
        m_statusLabel->setText(m_liveStatus());
    refreshOpenFolderHint();
}

// Compares the label with the hint itself, so another message, such as a result count, is neither
// cleared nor covered.
void FindInFilesWidget::refreshOpenFolderHint()
{
    // The hint asks for a folder: it shows only while none is open.
    const bool open = m_services.workspace && m_services.workspace->isOpen();
    const QString hint = tr("Open a folder, then search. Press Enter to run.");
    if (open && m_statusLabel->text() == hint)
        m_statusLabel->clear();
    else if (!open && m_statusLabel->text().isEmpty())
        m_statusLabel->setText(hint);
}

void FindInFilesWidget::focusQuery()
{
    m_query->setFocus(Qt::OtherFocusReason);
    m_query->selectAll();
}

// The handler answers the replace-all question instead of the message box; true means go on.
void FindInFilesWidget::setQuestionHandler(std::function<bool(const QString &, const QString &)> handler)
{
    m_question = std::move(handler);
}

// The live text has to go first, or the next retranslateUi would put an old result count over this
// message.
void FindInFilesWidget::setStatus(const QString &text)
{
    m_liveStatus = {};
    m_statusLabel->setText(text);
}

// Keeps a function instead of a string, run now and again by each retranslateUi. It outlives the
// caller, so it must hold its values by copy.
void FindInFilesWidget::setLiveStatus(std::function<QString()> text)
{
    m_liveStatus = std::move(text);
    m_statusLabel->setText(m_liveStatus ? m_liveStatus() : QString());
}

void FindInFilesWidget::toggleReplacePane(bool on)
{
    m_replacePane->setVisible(on);
    if (on)
        m_replace->setFocus(Qt::OtherFocusReason);
}

// Returns the reason why the pattern cannot be used, or an empty string when it can. Search and
// replace both ask here before starting.
QString FindInFilesWidget::refusal(bool forReplace) const
{
    const QString text = m_query->text();
    // A pattern of blanks is refused for a search. For a replace it passes this test, yet the next
    // one stops it unless it is a regular expression.
    if (forReplace ? text.isEmpty() : text.trimmed().isEmpty())
        return tr("Enter a search pattern.");
    // Blanks at the ends do not count: " a " has one character and is refused, "ab" passes. A
    // regular expression may be shorter.
    if (!m_regex->isChecked() && text.trimmed().size() < 2)
        return tr("Enter at least 2 characters.");
    if (m_regex->isChecked()) {
        // Compiled only to learn whether it is valid and what the error is, then thrown away.
        QRegularExpression re(text, m_matchCase->isChecked() ? QRegularExpression::NoPatternOption
                                                             : QRegularExpression::CaseInsensitiveOption);
        if (!re.isValid())
            return tr("Invalid regex: %1").arg(re.errorString());
    }
    return {};
}

void FindInFilesWidget::runSearch()
{
    // A replace-all report stays in front of the refreshed results.
    const QString report = std::exchange(m_report, QString());
    // Old rows go before the checks, so a refused pattern does not leave the hits of an earlier
    // one on view.
    m_results->clear();
    WorkspaceService *workspace = m_services.workspace;
    if (!workspace || !workspace->isOpen()) {
        setStatus(tr("No workspace open."));
        emit openFolderRequested();
        return;
    }
    if (const QString refused = refusal(false); !refused.isEmpty()) {
        setStatus(refused);
        return;
    }
    setStatus(tr("Searching…"));
    // The callback keeps this number. Raising the counter makes callbacks of runs still under way
    // return without effect.
    const qint64 run = ++m_generation;
    WorkspaceGrepQuery query;
    query.query = m_query->text();
    query.regex = m_regex->isChecked();
    query.case_sensitive = m_matchCase->isChecked();
    query.max_results = kSearchLimit;
    query.max_file_bytes = kMaxFileBytes;
    QPointer<WorkspaceService> guarded = workspace;
    AsyncWork::run<SearchResult>(
        this, [guarded, query] { return searchWorkspace(guarded.data(), query); },
        [this, run, report, query](const SearchResult &result) {
            // An older, slower search could otherwise replace the rows of a newer one.
            if (run != m_generation)
                return;
            if (!result.ok && result.hits.isEmpty()) {
                // A failed search is no empty success.
                setStatus(result.error.isEmpty() ? tr("Search failed.") : result.error);
            } else {
                // Uses the query captured at the start, as the fields may have been edited while
                // the search ran.
                applyHits(result.hits, result.truncated, query);
            }
            // Has to follow the branch above, because it joins the report with the text just put
            // on the label. The joined message is a plain status and is not worded again after a
            // language switch.
            if (!report.isEmpty())
                setStatus(tr("%1 — %2").arg(report, m_statusLabel->text()));
        });
}

// Groups the hits under one row for each file, in the order of each file's first hit; hits of one
// file need not follow one another.
void FindInFilesWidget::applyHits(const QList<MatchHit> &hits, bool truncated, const WorkspaceGrepQuery &query)
{
    m_results->clear();
    QHash<QString, QTreeWidgetItem *> files;
    for (const MatchHit &hit : hits) {
        QTreeWidgetItem *file = files.value(hit.path);
        if (!file) {
            file = new QTreeWidgetItem(m_results, {shownName(hit.relativePath)});
            file->setData(0, Qt::UserRole, hit.path);
            file->setData(0, Qt::UserRole + 1, 1);
            file->setExpanded(true);
            files.insert(hit.path, file);
        }
        const MatchLine line = matchLineFor(hit.text, query.query, query.regex, query.case_sensitive);
        // The delegate paints hit rows from the roles set below. This text is what the item
        // reports elsewhere, for example to keyboard search or a screen reader.
        auto *match = new QTreeWidgetItem(file, {QStringLiteral("%1: %2").arg(hit.line).arg(line.text)});
        match->setData(0, Qt::UserRole, hit.path);
        match->setData(0, Qt::UserRole + 1, hit.line);
        match->setData(0, Qt::ToolTipRole, hit.text);
        match->setData(0, kLineTextRole, line.text);
        // Start and length refer to line.text, which is stored beside them, not to the full hit
        // text in the tooltip.
        match->setData(0, kMatchStartRole, line.matchStart);
        match->setData(0, kMatchLengthRole, line.matchLength);
    }
    // Worded again in the language of the moment after a switch.
    const int hitCount = int(hits.size());
    const int fileCount = int(files.size());
    // The counts are copied, as the hits are gone when the text is made again.
    setLiveStatus([hitCount, fileCount, truncated] {
        QString status = tr("%n results in %1", nullptr, hitCount).arg(tr("%n files", nullptr, fileCount));
        if (truncated)
            status += QLatin1Char(' ') + tr("(only the first %1 shown)").arg(hitCount);
        return status;
    });
}

void FindInFilesWidget::onActivated()
{
    QTreeWidgetItem *item = m_results->currentItem();
    if (!item)
        return;
    // A row without a line number gives 0 here, which qMax below raises to 1, the first line.
    const int line = item->data(0, Qt::UserRole + 1).toInt();
    const QString path = item->data(0, Qt::UserRole).toString();
    if (!path.isEmpty())
        emit openFileAt(path, qMax(1, line));
}

// Works in stages: a search finds the files, the user confirms, a worker rewrites them, and a new
// search shows what is left. Nothing is written before the confirmation.
void FindInFilesWidget::runReplaceAll()
{
    WorkspaceService *workspace = m_services.workspace;
    if (!workspace || !workspace->isOpen()) {
        setStatus(tr("No workspace open."));
        emit openFolderRequested();
        return;
    }
    if (const QString refused = refusal(true); !refused.isEmpty()) {
        setStatus(refused);
        return;
    }
    setStatus(tr("Preparing replace…"));
    const qint64 run = ++m_generation;
    WorkspaceGrepQuery query;
    query.query = m_query->text();
    query.regex = m_regex->isChecked();
    query.case_sensitive = m_matchCase->isChecked();
    query.max_results = kReplaceLimit;
    query.max_file_bytes = kMaxFileBytes;
    ReplaceJob job;
    job.replacement = m_replace->text();
    // Built now from the same fields as the query, so typing during the search does not change
    // what gets replaced.
    job.spec = std::make_shared<const TextScanSpec>(m_query->text(), m_regex->isChecked(), m_matchCase->isChecked(),
                                                    kMaxFileBytes);
    QPointer<WorkspaceService> guarded = workspace;
    // Kept to find out, after the question, whether the same folder is still open.
    const QString searchedRoot = workspace->root();
    AsyncWork::run<SearchResult>(
        this, [guarded, query] { return searchWorkspace(guarded.data(), query); },
        [this, run, job, guarded, searchedRoot](const SearchResult &result) mutable {
            if (run != m_generation)
                return;
            // Only a failure without hits ends here; one that found something goes on to the
            // question with what it has.
            if (!result.ok && result.hits.isEmpty()) {
                setStatus(result.error.isEmpty() ? tr("Search failed.") : result.error);
                return;
            }
            if (result.hits.isEmpty()) {
                setStatus(tr("No matches to replace."));
                return;
            }
            QStringList paths;
            // The list keeps the order and the set drops repeats: hits in a, a and b give the
            // paths a and b.
            QSet<QString> seen;
            for (const MatchHit &hit : result.hits) {
                if (!seen.contains(hit.path)) {
                    seen.insert(hit.path);
                    paths << hit.path;
                }
            }
            // Says "up to" because a listed file may still be skipped or refused, for instance
            // when it changes before the write.
            QString text = tr("Replace in up to %n file(s) (%1)?\nThis writes to disk and queues Changes.", nullptr,
                              int(paths.size()))
                               .arg(tr("%n listed matches", nullptr, int(result.hits.size())));
            if (result.truncated)
                text += QLatin1Char('\n')
                    + tr("The list stopped at %1 matches; every occurrence in the listed files is replaced, "
                         "files beyond the list are not.")
                          .arg(result.hits.size());
            const bool yes = m_question
                ? m_question(tr("Replace all"), text)
                : QMessageBox::question(this, tr("Replace all"), text, QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::No)
                    == QMessageBox::Yes;
            // The box runs an event loop, so a new search may have started while it was open. A
            // yes then belongs to an outdated list and is dropped.
            if (!yes || run != m_generation)
                return;
            setStatus(tr("Replacing…"));
            // The listed paths belong to the workspace searched, not to one opened since.
            if (!guarded || !guarded->isOpen() || guarded->root() != searchedRoot) {
                setStatus(tr("The workspace changed; search again before replacing."));
                return;
            }
            // From here on the job depends on this shared pointer and no longer on the workspace
            // object.
            job.backend = guarded->sharedFileBackend();
            if (!job.backend) {
                setStatus(tr("File backend missing."));
                return;
            }
            // The callback owns its copy of job and is mutable, which is why the remaining fields
            // can be filled in this late.
            job.bus = m_services.eventBus;
            job.root = guarded->root();
            job.paths = paths;
            AsyncWork::run<ReplaceStats>(
                this, [job] { return rewrite(job); },
                [this, run](const ReplaceStats &stats) {
                    // The files have been rewritten by now in any case; a newer run only
                    // suppresses the report and the refresh.
                    if (run != m_generation)
                        return;
                    QString status = tr("Replaced %n occurrence(s) in %1%2", nullptr, stats.occurrences)
                                         .arg(tr("%n file(s)", nullptr, stats.files),
                                              stats.errors > 0 ? tr(" (%n errors)", nullptr, stats.errors) : QString());
                    setStatus(status);
                    // Must be set before runSearch(), which takes the report at its start and
                    // empties the member, so it is shown with one search only.
                    m_report = status;
                    runSearch();
                });
        });
}
