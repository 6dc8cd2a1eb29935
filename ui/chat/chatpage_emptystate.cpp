// The empty pane with its suggestion chips, and the links of the transcript:
// file references open in the editor, copy links fill the clipboard.

#include "ui/chat/chatpage.h"

#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/context/idecontextstore.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/chatflowlayout.h"
#include "ui/transcript/chattranscriptview.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrlQuery>
#include <QVBoxLayout>

// Fills the empty pane with suggestion chips, switches between that pane and the transcript, and
// acts on links clicked in the transcript. The chips are built once and then only rewritten:
// refreshEmptyChips stores a label and prompt on each one from the workspace and the editor's
// current file, and a click copies the stored prompt into the composer. refreshEmptyState works
// from current state alone, so it can be called again at will. Links end in the clipboard or in
// openCitationRequested, with m_citationSerial deciding whether a late path lookup still counts.
void ChatPage::buildEmptyChips()
{
    auto *box = qobject_cast<QVBoxLayout *>(m_emptyPane->layout());
    // A second call stops here because m_emptyChips is set. If the pane has no vertical box
    // layout, the chips stay null and refreshEmptyState takes its branch without chips.
    if (!box || m_emptyChips)
        return;
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    m_emptyChips = new QWidget(m_emptyPane);
    m_emptyChips->setObjectName(QStringLiteral("chatEmptyChips"));
    // Wide enough for one row of chips (refreshEmptyChips sets the width),
    // wrapping when the pane is narrower.
    m_emptyChips->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_emptyChips->setMinimumWidth(0);
    auto *flow = new ChatFlowLayout(m_emptyChips, 0, 8, 8);
    for (const char *key : {"explain", "bugs", "tests"}) {
        auto *chip = new QPushButton(m_emptyChips);
        chip->setObjectName(QStringLiteral("chatEmptyChip"));
        chip->setCursor(Qt::PointingHandCursor);
        // This untranslated key is how refreshEmptyChips tells the chips apart; it has to match
        // one of the keys compared there.
        chip->setProperty("labelKey", QString::fromLatin1(key));
        chip->setProperty("prompt", QString());
        flow->addWidget(chip);
        // The prompt is read at click time, so the chip uses whatever the last refresh stored. It
        // replaces the composer's text and is not sent.
        connect(chip, &QPushButton::clicked, this, [this, chip] {
            m_prompt->setPlainText(chip->property("prompt").toString());
            m_prompt->moveCursor(QTextCursor::End);
            focusComposer();
        });
    }
    // With stretch 100 against 1 on either side the chips get nearly all the width, up to their
    // maximum; the side stretches share the rest and keep them centred.
    row->addWidget(m_emptyChips, 100);
    row->addStretch(1);
    box->addLayout(row);
    box->addStretch(1);
    refreshEmptyChips();
}

void ChatPage::refreshEmptyState()
{
    // A reopened conversation is not empty while its history replays: the
    // suggestions would flash up before the first messages arrive.
    const bool replaying = !m_historyRestored && m_services.agentSessions
                           && m_services.agentSessions->store().messageCount(m_conversationId) > 0;
    const bool empty = m_transcript->itemCount() == 0 && !replaying;
    // Without chips the tips preferences are not consulted: the pane shows exactly when the
    // transcript is empty.
    if (!m_emptyChips) {
        m_emptyTitle->hide();
        m_emptyHint->hide();
        m_emptyPane->setVisible(empty);
        m_transcript->setVisible(!empty);
        syncEmptyComposerChrome();
        return;
    }
    // Both preferences must be on; without a settings object, tips count as on.
    const bool tips = !m_services.settings
                      || (m_services.settings->boolPref(QStringLiteral("tips_enabled"))
                          && m_services.settings->boolPref(QStringLiteral("show_empty_state_tips")));
    const bool showPane = empty && tips;
    m_emptyPane->setVisible(showPane);
    // This depends on emptiness alone, so with tips off an empty conversation has both the pane
    // and the transcript hidden here.
    m_transcript->setVisible(!empty);
    // Title and hint carry no text in this design; shown only when given one.
    m_emptyTitle->setVisible(showPane && !m_emptyTitle->text().isEmpty());
    m_emptyHint->setVisible(showPane && !m_emptyHint->text().isEmpty());
    if (showPane)
        refreshEmptyChips();
    m_emptyChips->setVisible(tips);
    syncEmptyComposerChrome();
}

void ChatPage::refreshEmptyChips()
{
    if (!m_emptyChips)
        return;
    QString where = tr("this workspace");
    QString focus;
    if (m_services.workspace && m_services.workspace->isOpen()) {
        const QString root = m_services.workspace->root();
        // A root such as "/" has no file name, and the generic wording then stays.
        const QString name = QFileInfo(root).fileName();
        if (!name.isEmpty())
            where = name;
        const QString current = IdeContextStore::instance() ? IdeContextStore::instance()->currentFile() : QString();
        if (!current.isEmpty()) {
            // With root /w/app, /w/app/src/a.cpp becomes src/a.cpp. /w/lib/b.cpp would become
            // ../lib/b.cpp, so only b.cpp is used.
            focus = QDir(root).relativeFilePath(current);
            if (focus.isEmpty() || focus.startsWith(QLatin1String("..")))
                focus = QFileInfo(current).fileName();
        }
    }
    // Found by the object name given in buildEmptyChips; the two strings must change together.
    const auto chips = m_emptyChips->findChildren<QPushButton *>(QStringLiteral("chatEmptyChip"));
    for (QPushButton *chip : chips) {
        const QString key = chip->property("labelKey").toString();
        QString text;
        QString prompt;
        if (key == QLatin1String("explain")) {
            text = tr("Explain this folder");
            prompt = focus.isEmpty()
                         ? tr("Explain the structure of %1 and what I should know before editing.").arg(where)
                         : tr("Explain the structure of %1, focusing on %2 and what I should know before editing it.")
                               .arg(where, focus);
        } else if (key == QLatin1String("bugs")) {
            text = tr("Find bugs");
            prompt = focus.isEmpty() ? tr("Scan %1 for likely bugs and propose fixes.").arg(where)
                                     : tr("Scan %1 for likely bugs near %2 and propose fixes.").arg(where, focus);
        } else if (key == QLatin1String("tests")) {
            // %2 stands before %1 in the focused text, but the numbers decide: %1 is still the
            // workspace. Passing both to one arg() call also keeps a "%1" inside a file name from
            // being replaced.
            text = tr("Write tests");
            prompt = focus.isEmpty()
                         ? tr("Add tests for the most important untested behavior in %1.").arg(where)
                         : tr("Add tests for the most important untested behavior around %2 in %1.").arg(where, focus);
        } else {
            continue;
        }
        chip->setText(text);
        chip->setProperty("prompt", prompt);
    }
    // Measured after the texts are set, since the size hints depend on them. Hints of 120, 80 and
    // 90 give 128 + 88 + 98 = 314, less the gap after the last chip: 306. The 8 must match the
    // spacing given to ChatFlowLayout.
    int row = 0;
    for (QPushButton *chip : chips)
        row += chip->sizeHint().width() + 8;
    m_emptyChips->setMaximumWidth(qMax(0, row - 8));
}

void ChatPage::onCitationClicked(const QUrl &url)
{
    const bool workspaceOpen = m_services.workspace && m_services.workspace->isOpen();
    // Only a relative path with a workspace open is put under the root; anything else passes
    // through unchanged.
    const auto joined = [&](const QString &path) {
        return workspaceOpen && QDir::isRelativePath(path) ? QDir(m_services.workspace->root()).filePath(path) : path;
    };
    if (url.scheme() == QLatin1String("vorlex")) {
        const QUrlQuery query(url);
        if (url.host() == QLatin1String("copy")) {
            const QString text = query.queryItemValue(QStringLiteral("text"), QUrl::FullyDecoded);
            if (!text.isEmpty() && QGuiApplication::clipboard())
                QGuiApplication::clipboard()->setText(text);
        } else if (url.host() == QLatin1String("file")) {
            QString path = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
            if (path.isEmpty())
                return;
            bool ok = false;
            // A missing or non-numeric line becomes 0 here and 1 below, as does a negative one;
            // "12" stays 12.
            int line = query.queryItemValue(QStringLiteral("line")).toInt(&ok, 10);
            if (!ok)
                line = 0;
            path = joined(path);
            line = line > 0 ? line : 1;
            // If a first click takes serial 5 and a second takes 6 before the first path is
            // resolved, the first callback finds 6 and emits nothing.
            const quint64 serial = ++m_citationSerial;
            if (!workspaceOpen) {
                emit openCitationRequested(path, line);
                return;
            }
            // Only the latest click opens its file.
            resolveForReadAsync(path, [this, serial, line](const QString &resolved) {
                if (serial == m_citationSerial)
                    emit openCitationRequested(resolved, line);
            });
        }
        return;
    }
    // Counting here too drops a lookup still pending from an earlier click, which would otherwise
    // open its file after this one.
    ++m_citationSerial;
    QString path;
    if (url.isLocalFile()) {
        path = url.toLocalFile();
    } else if (url.scheme().size() == 1) {
        // A drive letter names an absolute path, never one under the root.
        path = url.scheme() + QLatin1Char(':') + url.path(QUrl::FullyDecoded);
        // QUrl reads c:/src/a.cpp as scheme "c" with path /src/a.cpp, so the two are put together
        // again.
        emit openCitationRequested(path, 1);
        return;
    } else if (url.scheme().isEmpty())
        path = url.path(QUrl::FullyDecoded).isEmpty() ? url.toString() : url.path(QUrl::FullyDecoded);
    else
        return;
    if (path.isEmpty())
        return;
    emit openCitationRequested(joined(path), 1);
}
