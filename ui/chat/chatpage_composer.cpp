// Attached files with their pills, and the @-mention entries the composer
// records for the next prompt.

#include "ui/chat/chatpage.h"

#include "core/app/filebackendpaths.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/chatflowlayout.h"
#include "ui/chat/mentionpopup.h"

#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>

namespace {
constexpr int kMaxAttachments = 8;
}

void ChatPage::attachFile(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return;
    QString absolute;
    if (m_services.workspace && m_services.workspace->isOpen()) {
        const PathResolveResult resolved = m_services.workspace->resolvePath(trimmed, PathAccess::Read);
        absolute = resolved.ok ? resolved.absolutePath : trimmed;
    } else {
        absolute = QFileInfo(path).absoluteFilePath();
    }
    if (absolute.isEmpty() || m_attachments.contains(absolute)) {
        refreshAttachmentsLabel();
        return;
    }
    m_attachments.append(absolute);
    while (m_attachments.size() > kMaxAttachments)
        m_attachments.removeFirst();
    refreshAttachmentsLabel();
    focusComposer();
}

void ChatPage::pickAttachment()
{
    if (remoteWorkspace()) {
        QMessageBox::information(this, tr("Attach file"),
                                 tr("Use Explorer to attach a file on the remote host (right-click → Attach to Chat)."),
                                 QMessageBox::Ok);
        return;
    }
    const QString start = m_services.workspace && m_services.workspace->isOpen() ? m_services.workspace->root()
                                                                                 : QString();
    const QString chosen = QFileDialog::getOpenFileName(this, tr("Attach file"), start);
    if (!chosen.isEmpty())
        attachFile(chosen);
}

void ChatPage::refreshAttachmentsLabel()
{
    rebuildAttachmentPills();
    refreshChrome();
}

void ChatPage::rebuildAttachmentPills()
{
    if (!m_attachPills || !m_attachPillsLayout)
        return;
    while (QLayoutItem *item = m_attachPillsLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Hidden at once: a pill waiting for its deletion must not paint.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const QString &path : std::as_const(m_attachments)) {
        auto *pill = new QFrame(m_attachPills);
        pill->setObjectName(QStringLiteral("chatContextPill"));
        pill->setAttribute(Qt::WA_StyledBackground);
        auto *box = new QHBoxLayout(pill);
        box->setContentsMargins(4, 2, 2, 2);
        box->setSpacing(4);
        auto *label = new QLabel(fileBackendName(path), pill);
        label->setObjectName(QStringLiteral("chatContextPillLabel"));
        label->setTextFormat(Qt::PlainText);
        label->setToolTip(path);
        box->addWidget(label);
        auto *close = new QToolButton(pill);
        close->setObjectName(QStringLiteral("chatContextPillClose"));
        close->setText(QStringLiteral("\u00D7"));
        close->setAutoRaise(true);
        close->setCursor(Qt::PointingHandCursor);
        close->setToolTip(tr("Remove"));
        box->addWidget(close);
        connect(close, &QToolButton::clicked, this, [this, path] {
            m_attachments.removeAll(path);
            refreshAttachmentsLabel();
        });
        m_attachPillsLayout->addWidget(pill);
    }
    const bool any = !m_attachments.isEmpty();
    m_attachPills->setVisible(any);
    if (QWidget *wrap = findChild<QWidget *>(QStringLiteral("chatAttachPillsWrap")))
        wrap->setVisible(any);
}

void ChatPage::ensureMentionPopup()
{
    if (m_mentionPopup)
        return;
    m_mentionPopup = new MentionPopup(this);
    m_mentionPopup->setEditor(m_prompt);
    connect(m_mentionPopup, &MentionPopup::entryActivated, this, &ChatPage::applyMentionEntry);
}

// The workspace path index of the file candidates comes with the candidate
// list; until then there are no file candidates to index.
void ChatPage::rebuildMentionIndex()
{
    ++m_mentionIndexGeneration;
    m_mentionIndex.clear();
}

void ChatPage::applyMentionEntry(const MentionEntry &entry)
{
    if (entry.kind == MentionEntry::Header || !m_prompt)
        return;
    const QString text = m_prompt->toPlainText();
    const int cursor = m_prompt->textCursor().position();
    const qsizetype at = cursor > 0 ? text.lastIndexOf(QLatin1Char('@'), cursor - 1) : -1;
    if (at < 0)
        return;
    const QString inserted
        = QStringLiteral("@") + (entry.insertText.isEmpty() ? entry.label : entry.insertText) + QLatin1Char(' ');
    const QString next = text.left(at) + inserted + text.mid(cursor);
    m_prompt->setPlainText(next);
    QTextCursor c = m_prompt->textCursor();
    c.setPosition(int(at + inserted.size()));
    m_prompt->setTextCursor(c);
    if (m_mentionPopup)
        m_mentionPopup->hidePopup();
    if (entry.kind == MentionEntry::File) {
        if (m_services.workspace && m_services.workspace->isOpen())
            attachFile(QDir(m_services.workspace->root()).filePath(entry.target));
    } else if (entry.kind >= MentionEntry::Terminal && entry.kind <= MentionEntry::Browser) {
        m_appliedMentions.append(entry);
    }
}

void ChatPage::onComposerTextChanged()
{
    refreshChrome();
}
