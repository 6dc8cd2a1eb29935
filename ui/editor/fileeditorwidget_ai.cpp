// The file page's inline AI: ghost text from the backend's chat completions
// (else the language server) and the inline edit bar.

#include "ui/editor/fileeditorwidget.h"

#include "core/account/apiclient.h"
#include "core/account/apireply.h"
#include "core/account/sessionmanager.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/settings/userpreferences.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/inlineai.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSizePolicy>
#include <QTextBlock>
#include <QTimer>

namespace {

// Joined to the trimmed base URL by plain concatenation, so the leading slash is the separator
// between them.
const QString kChatPath = QStringLiteral("/api/v1/ai/chat/completions");

} // namespace

// Both Return in the field and the submit button lead to submitInlineEdit, so that method has to
// cope with a second call while an edit is still running. The bar starts hidden and showInlineEdit
// reveals it.
void FileEditorWidget::buildInlineBar(QLayout *layout)
{
    m_inlineBar = new QWidget(this);
    m_inlineBar->setObjectName(QStringLiteral("inlineEditBar"));
    auto *row = new QHBoxLayout(m_inlineBar);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(6);
    m_inlineField = new QLineEdit(m_inlineBar);
    m_inlineField->setObjectName(QStringLiteral("inlineEditInstruction"));
    m_inlineStatus = new QLabel(m_inlineBar);
    m_inlineStatus->setObjectName(QStringLiteral("inlineEditStatus"));
    m_inlineEditButton = new QPushButton(m_inlineBar);
    m_inlineEditButton->setObjectName(QStringLiteral("inlineEditSubmit"));
    m_inlineEscButton = new QPushButton(m_inlineBar);
    m_inlineEscButton->setObjectName(QStringLiteral("inlineEditEsc"));
    // A long message wraps beside the field instead of squeezing it.
    m_inlineField->setMinimumWidth(180);
    m_inlineStatus->setWordWrap(true);
    m_inlineStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_inlineField, 3);
    row->addWidget(m_inlineStatus, 2);
    row->addWidget(m_inlineEditButton);
    row->addWidget(m_inlineEscButton);
    m_inlineBar->hide();
    layout->addWidget(m_inlineBar);

    connect(m_inlineField, &QLineEdit::returnPressed, this, &FileEditorWidget::submitInlineEdit);
    connect(m_inlineEditButton, &QPushButton::clicked, this, &FileEditorWidget::submitInlineEdit);
    connect(m_inlineEscButton, &QPushButton::clicked, this, &FileEditorWidget::hideInlineEdit);
}

namespace {
// Kept as an untranslated array so that one pointer serves both as the source text for tr() and as
// the code handed to a CodedReply. The macro only marks the string for translation, in the context
// that tr() uses in this class.
const char kSignIn[] = QT_TRANSLATE_NOOP("FileEditorWidget", "Sign in to apply an in-place edit.");
} // namespace

// The variant for callers that need only text or error: it wraps the callback and drops the third
// argument of postCodedChatCompletions.
void FileEditorWidget::postChatCompletions(const QJsonArray &messages, int maxTokens,
                                           std::function<void(const QString &, const QString &)> callback)
{
    // Tested before wrapping, because the lambda around an empty callback would itself count as
    // set and calling through it would throw.
    if (!callback)
        return;
    postCodedChatCompletions(messages, maxTokens,
                             [callback = std::move(callback)](const QString &text, const QString &error,
                                                              const char *) { callback(text, error); });
}

// Checks the settings and URL, waits for the stored session, then hands over to
// sendChatCompletions. The callback gets text, error and the untranslated source of the error when
// the wording is the page's own, or null when it is not. It may run before this method returns, as
// for a missing session, so callers set up their state first. A request overtaken while waiting
// for the token never calls back.
void FileEditorWidget::postCodedChatCompletions(const QJsonArray &messages, int maxTokens, CodedReply callback)
{
    if (!callback)
        return;
    AppSettings *settings = m_services.settings;
    if (!settings || !m_network) {
        callback(QString(), tr("unavailable"), QT_TR_NOOP("unavailable"));
        return;
    }
    const QString base = settings->apiBaseUrl().trimmed();
    // The bearer token goes to the backend only over a channel that keeps it secret.
    if (!AppSettings::isTrustedApiUrl(base)) {
        callback(QString(), tr("Untrusted API URL"), QT_TR_NOOP("Untrusted API URL"));
        return;
    }
    // The token budget alone tells a ghost from an edit: 256 or less is a ghost, 257 is an edit.
    // sendChatCompletions repeats the same test to pick the reply slot and deadline, so the two
    // must stay equal.
    const bool ghost = maxTokens <= 256;
    // Separate counters let a new ghost overtake an older ghost without cancelling a waiting edit,
    // and the other way round.
    const quint64 post = ghost ? ++m_ghostPosts : ++m_editPosts;
    SessionManager *session = m_services.session;
    if (!session) {
        callback(QString(), tr(kSignIn), kSignIn);
        return;
    }
    // The token from the session's memory once the stored session is read,
    // never the keyring; sent only while the page lives.
    session->whenSessionLoaded(this, [this, session, base, messages, maxTokens, ghost, post, callback] {
        // Overtaken or withdrawn: whoever asked has moved on.
        if (post != (ghost ? m_ghostPosts : m_editPosts))
            return;
        const QString token = session->accessToken();
        if (token.isEmpty()) {
            callback(QString(), tr(kSignIn), kSignIn);
            return;
        }
        sendChatCompletions(base, token, messages, maxTokens, callback);
    });
}

// Sends the request and keeps at most one reply in flight for ghosts and one for edits. The
// callback runs once the reply finishes, or at once if no request could be started.
void FileEditorWidget::sendChatCompletions(const QString &base, const QString &token, const QJsonArray &messages,
                                           int maxTokens, const CodedReply &callback)
{
    AppSettings *settings = m_services.settings;
    QNetworkRequest request(QUrl(base + kChatPath, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    PrefRuntime::applyHttp(&request, false);
    QString model = settings->aiModel().trimmed();
    if (model.isEmpty())
        model = PrefRuntime::cloudDefaultModel();

    ApiClient::Credentials credentials;
    credentials.accessToken = token;
    QString refusal;
    QNetworkReply *reply = ApiClient::sendCredentialed(m_network, request, "POST",
                                                       InlineAi::requestBody(model, messages, maxTokens), credentials,
                                                       &refusal);
    // No reply means nothing was sent; the reason is in refusal and has no source string to
    // translate again, hence the null code.
    if (!reply) {
        callback(QString(), refusal, nullptr);
        return;
    }
    const bool ghost = maxTokens <= 256;
    // A reference to the member itself, so the lines below clear and refill whichever slot this
    // kind of request uses.
    QPointer<QNetworkReply> &slot = ghost ? m_ghostReply : m_editReply;
    if (slot) {
        QNetworkReply *older = slot;
        // Emptied before the abort, because abort() emits finished and runs the older reply's
        // handler right here. That callback then reports an error, which onGhostResult or the
        // edit's counter test discards as outdated.
        slot = nullptr;
        older->abort();
        older->deleteLater();
    }
    slot = reply;
    // A whole-call deadline and a cap on the answer, which is read on this thread.
    ApiClient::bound(reply, ghost ? InlineAi::kGhostAbortMs : m_editAbortMs, ApiReply::kMaxAnswerBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, ghost, callback] {
        // Cleared only if the slot still holds this reply; a newer request may already own it.
        if (ghost && m_ghostReply == reply)
            m_ghostReply = nullptr;
        if (!ghost && m_editReply == reply)
            m_editReply = nullptr;
        // Deletion waits for the event loop, so the reply can still be read in the rest of this
        // handler.
        reply->deleteLater();
        // Asked before the general cancelled test, so a specific reason for the ending wins over
        // plain "cancelled".
        if (const QString ended = ApiClient::endedText(reply); !ended.isEmpty()) {
            callback(QString(), ended, nullptr);
            return;
        }
        if (reply->error() == QNetworkReply::OperationCanceledError) {
            callback(QString(), tr("cancelled"), QT_TR_NOOP("cancelled"));
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Read before the status is judged, since the body of a failed answer is what errorText
        // works from.
        const QByteArray body = reply->readAll();
        const QString redirect = ApiClient::refusedRedirectText(reply);
        if (!redirect.isEmpty()) {
            callback(QString(), redirect, nullptr);
            return;
        }
        // A reply without an HTTP status gives 0 here and so counts as failed; 200 to 299 pass.
        if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
            callback(QString(), InlineAi::errorText(body, reply->errorString()), nullptr);
            return;
        }
        // Success is an empty error, not a non-empty text: the text may be blank, and both callers
        // test for that.
        callback(InlineAi::cleanReply(InlineAi::replyText(body)), QString(), nullptr);
    });
}

// The preferences below apply to explicit and automatic requests alike. An explicit request goes
// straight to the language server; an automatic one tries the AI ghost first.
void FileEditorWidget::requestCompletion(bool explicitRequest)
{
    AppSettings *settings = m_services.settings;
    if (!settings || !m_view || m_view->isReadOnly())
        return;
    if (!settings->boolPref(QStringLiteral("tab_enabled")))
        return;
    const QStringList ignored = settings->listPref(QStringLiteral("tab_ignored_files"));
    if (!ignored.isEmpty() && UserPreferences::matchesGlobList(m_path, ignored))
        return;
    const QString fileName = QFileInfo(m_path).fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // The lowercased part after the last dot: "Main.CPP" gives "cpp", "a.tar.gz" gives "gz", and
    // "Makefile" gives an empty string.
    const QString suffix = dot >= 0 ? fileName.mid(dot + 1).toLower() : QString();
    if (settings->listPref(QStringLiteral("tab_disabled_languages")).contains(suffix))
        return;
    if (!settings->boolPref(QStringLiteral("tab_suggestions_while_commenting"))) {
        // Judged by how the caret's line begins after trimming: "  // note" is held back, while "x
        // = 1; // note" is not.
        const QString line = m_view->textCursor().block().text().trimmed();
        if (line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1Char('#'))
            || line.startsWith(QLatin1Char('*')))
            return;
    }
    if (explicitRequest) {
        requestLspCompletion(true);
        return;
    }
    // False means no AI request was made. After true, onGhostResult does the falling back, so the
    // server is not asked twice.
    if (!requestAiGhost())
        requestLspCompletion(false);
}

// Raising the epoch makes an answer still under way outdated without aborting its request;
// onGhostResult drops it on arrival.
void FileEditorWidget::forgetGhost()
{
    ++m_ghostEpoch;
    if (m_view)
        m_view->setGhostText(QString());
}

void FileEditorWidget::scheduleGhostCompletion()
{
    forgetGhost();
    // Starting a running timer begins its wait again, so a burst of calls ends in a single
    // timeout.
    m_ghostTimer->start();
}

bool FileEditorWidget::requestAiGhost()
{
    AppSettings *settings = m_services.settings;
    if (!settings || !m_view)
        return false;
    // Signed out shows once the token is read: the ghost's answer is then an
    // error, and the language server is asked instead.
    const QString base = settings->apiBaseUrl().trimmed();
    if (base.isEmpty() || !AppSettings::isTrustedApiUrl(base))
        return false;
    const QString text = m_view->toPlainText();
    const int p = m_view->textCursor().position();
    // Up to 1800 characters before the caret: at position 2500 this takes 700 to 2499, at position
    // 100 it takes 0 to 99. The count must shrink with p, or text after the caret would slip into
    // the prefix.
    const QString prefix = text.mid(qMax(0, p - 1800), qMin(p, 1800));
    const QString suffix = text.mid(p, 900);
    if (prefix.trimmed().isEmpty())
        return false;
    // Counter and epoch are captured before posting, as the callback may run inside the call. The
    // counter marks the newest request, the epoch the state of text and caret it was made for.
    const quint64 counter = ++m_ghostCounter;
    const quint64 epoch = m_ghostEpoch;
    postChatCompletions(InlineAi::messages(InlineAi::ghostSystemMessage(),
                                           InlineAi::ghostUserMessage(m_path, prefix, suffix)),
                        InlineAi::kGhostMaxTokens, [this, counter, epoch](const QString &reply, const QString &error) {
                            onGhostResult(counter, epoch, reply, error);
                        });
    return true;
}

void FileEditorWidget::onGhostResult(quint64 counter, quint64 epoch, const QString &text, const QString &error)
{
    // Dropped without asking the language server, because the newer request brings its own answer
    // or fallback.
    if (counter != m_ghostCounter)
        return;
    // The insertion point moved or the text changed since: the answer
    // belongs elsewhere.
    if (epoch != m_ghostEpoch)
        return;
    if (!error.isEmpty() || text.trimmed().isEmpty()) {
        requestLspCompletion(false);
        return;
    }
    m_view->setGhostText(InlineAi::cutGhost(text));
}

void FileEditorWidget::showInlineEdit()
{
    // The bar moves the text down; the selection's toolbar would float over it.
    m_selectionToolbar->hide();
    m_inlineBar->show();
    m_inlineField->setFocus(Qt::OtherFocusReason);
    // The previous instruction stays in the field; selecting it lets typing replace it or Return
    // send it again.
    m_inlineField->selectAll();
}

void FileEditorWidget::hideInlineEdit()
{
    // An edit whose token is still being read is not sent.
    ++m_editPosts;
    if (m_editReply) {
        QNetworkReply *reply = m_editReply;
        // Cleared first, since abort() runs the finished handler at once and that handler compares
        // this slot with its reply.
        m_editReply = nullptr;
        reply->abort();
        reply->deleteLater();
    }
    m_inlineBar->hide();
    // Must follow the abort, whose callback can put an error into the label.
    setInlineStatus(std::function<QString()>());
    // Needed for an edit withdrawn while its token was being read: its callback never runs, so
    // nothing else would enable the button.
    m_inlineEditButton->setEnabled(true);
}

// Sends the selection with its surroundings and replaces it with the answer. With nothing
// selected, start equals end and the answer is inserted at the caret.
void FileEditorWidget::submitInlineEdit()
{
    AppSettings *settings = m_services.settings;
    if (!m_inlineField || !m_view || !settings)
        return;
    const QString instruction = m_inlineField->text().trimmed();
    if (instruction.isEmpty() || m_view->isReadOnly())
        return;
    // Signed out is told once the token is read off the GUI thread.
    const QString base = settings->apiBaseUrl().trimmed();
    if (base.isEmpty()) {
        setInlineStatus([] { return tr("Sign in to apply an in-place edit."); });
        return;
    }
    if (!AppSettings::isTrustedApiUrl(base)) {
        setInlineStatus([] { return tr("Untrusted API URL"); });
        return;
    }
    const QTextCursor cursor = m_view->textCursor();
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    // Qt separates the lines of a selection with U+2029. The raw form is kept for the later
    // comparison with another selectedText(), while the model receives ordinary newlines.
    const QString raw = cursor.selectedText();
    QString selected = raw;
    selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    const QString text = m_view->toPlainText();
    // The context is up to 800 characters before the selection and 1200 after it. A selection
    // starting at 300 sends 0 to 299 as the part before.
    const QString user = InlineAi::editUserMessage(m_path, instruction, selected,
                                                   text.mid(qMax(0, start - 800), qMin(start, 800)),
                                                   text.mid(end, 1200));

    // The range as two positions that follow later edits: the answer replaces
    // exactly what was sent, wherever it has moved to.
    m_editRange = QTextCursor(m_view->document());
    m_editRange.setPosition(start);
    m_editRange.setPosition(end, QTextCursor::KeepAnchor);
    m_editSentText = raw;
    // A reload can bring back identical text, so the load generation is compared as well as the
    // text.
    m_editLoadGeneration = m_loadGeneration;

    setInlineStatus([] { return tr("Editing…"); });
    m_inlineEditButton->setEnabled(false);
    // Return can submit again while the button is disabled; the raised counter leaves only the
    // latest submission able to change the page.
    const quint64 counter = ++m_editCounter;
    postCodedChatCompletions(InlineAi::messages(InlineAi::editSystemMessage(), user), InlineAi::kEditMaxTokens,
                        [this, counter](const QString &reply, const QString &error, const char *own) {
                            if (counter != m_editCounter)
                                return;
                            m_inlineEditButton->setEnabled(true);
                            if (!error.isEmpty()) {
                                // A server's own words are shown as they came.
                                if (own)
                                    setInlineStatus([own] { return tr(own); });
                                else
                                    setInlineStatus([error] { return error; });
                                return;
                            }
                            if (reply.trimmed().isEmpty()) {
                                setInlineStatus([] { return tr("No edit returned."); });
                                return;
                            }
                            // Typing elsewhere only shifts the range and the edit still lands; a
                            // change to the sent text, or a load since then, drops the answer.
                            if (m_editLoadGeneration != m_loadGeneration || m_editRange.isNull()
                                || m_editRange.selectedText() != m_editSentText) {
                                setInlineStatus([] {
                                    return tr("The text changed while the edit was running; the answer was dropped.");
                                });
                                return;
                            }
                            QTextCursor edit = m_editRange;
                            // Inserting through a cursor with a selection replaces that selection.
                            edit.insertText(reply);
                            m_view->setTextCursor(edit);
                            setDirty(true);
                            hideInlineEdit();
                        });
}

// Stores a function instead of finished text, so the words can be produced again through tr(). An
// empty function clears the label.
void FileEditorWidget::setInlineStatus(std::function<QString()> words)
{
    m_inlineWords = std::move(words);
    m_inlineStatus->setText(m_inlineWords ? m_inlineWords() : QString());
}
