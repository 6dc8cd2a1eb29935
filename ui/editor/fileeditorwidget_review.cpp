// The file page's review of an agent write staged for its file: the view
// zone above the text with Jump, Accept and Reject.

#include "ui/editor/fileeditorwidget.h"

#include "core/prefs/prefruntime.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/pendingwritesstore.h"
#include "ui/editor/codeeditorview.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>

// Builds the zone hidden and adds it to the layout it is given; refreshViewZone() decides later
// whether it shows and writes its label. The three buttons only start the matching methods below,
// and each of those checks again that a write is staged, so a click that comes late does nothing.
void FileEditorWidget::buildViewZone(QLayout *layout)
{
    m_viewZone = new QWidget(this);
    m_viewZone->setObjectName(QStringLiteral("editorViewZone"));
    auto *row = new QHBoxLayout(m_viewZone);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    m_viewZoneLabel = new QLabel(m_viewZone);
    m_viewZoneLabel->setObjectName(QStringLiteral("mutedLabel"));
    m_jumpButton = new QPushButton(m_viewZone);
    m_jumpButton->setObjectName(QStringLiteral("viewZoneJump"));
    m_acceptButton = new QPushButton(m_viewZone);
    m_acceptButton->setObjectName(QStringLiteral("viewZoneAccept"));
    m_rejectButton = new QPushButton(m_viewZone);
    m_rejectButton->setObjectName(QStringLiteral("viewZoneReject"));
    // The stretch of 1 gives the label all spare width and keeps the buttons together at the far
    // end.
    row->addWidget(m_viewZoneLabel, 1);
    row->addWidget(m_jumpButton);
    row->addWidget(m_acceptButton);
    row->addWidget(m_rejectButton);
    m_viewZone->hide();
    layout->addWidget(m_viewZone);

    connect(m_jumpButton, &QPushButton::clicked, this, &FileEditorWidget::jumpToPendingWrite);
    connect(m_acceptButton, &QPushButton::clicked, this, &FileEditorWidget::acceptPendingWrite);
    connect(m_rejectButton, &QPushButton::clicked, this, &FileEditorWidget::rejectPendingWrite);
}

// The first line index at which the staged text differs from the old one; 0
// when one is a prefix of the other.
int FileEditorWidget::firstChangedLine() const
{
    // Here 0 also stands for no staged write, so callers that must tell the two apart ask has()
    // first.
    if (!m_services.pendingWrites || !m_services.pendingWrites->has(m_path))
        return 0;
    const PendingWrite write = m_services.pendingWrites->get(m_path);
    const QStringList before = write.before.split(QLatin1Char('\n'));
    const QStringList after = write.content.split(QLatin1Char('\n'));
    // Only lines that both texts have are compared. "a\nb" against "a\nx\nc" gives 1. Text added
    // after a final line feed is found too: "a\n" splits into "a" and an empty piece, which
    // differs from the "b" of "a\nb" at index 1.
    const qsizetype common = qMin(before.size(), after.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (before.at(i) != after.at(i))
            return int(i);
    }
    return 0;
}

void FileEditorWidget::refreshViewZone()
{
    // A refresh may come before buildViewZone() has run; there is nothing to update then.
    if (!m_viewZone)
        return;
    if (!m_services.pendingWrites || !m_services.pendingWrites->has(m_path)) {
        m_viewZone->hide();
        return;
    }
    // The order of the cases matters: the forcing preference wins over the other one, and only
    // when neither settles it does the position of the change decide.
    if (PrefRuntime::forceViewZones()) {
        m_viewZone->show();
    } else if (!PrefRuntime::showViewZoneWhenClipped()) {
        m_viewZone->hide();
        return;
    } else {
        const bool visible = pendingHunkVisible();
        // The zone stands in for a change that is out of sight, so it hides as soon as the changed
        // line is in view.
        m_viewZone->setVisible(!visible);
        if (visible)
            return;
    }
    const PendingWrite write = m_services.pendingWrites->get(m_path);
    const QString name = QFileInfo(m_path).fileName();
    m_viewZoneLabel->setText(write.isNewFile ? tr("Pending agent create · %1").arg(name)
                                             : tr("Pending agent edit · %1").arg(name));
}

// With no view or no staged write the answer is true, which keeps the zone hidden, as there is
// nothing to point to.
bool FileEditorWidget::pendingHunkVisible() const
{
    if (!m_view || !m_services.pendingWrites || !m_services.pendingWrites->has(m_path))
        return true;
    const int line = firstChangedLine();
    // The index comes from the staged texts, not from the editor, which may hold fewer lines. With
    // 10 lines the last index is 9, so a change at index 10 counts as out of view.
    if (line >= m_view->lineCount())
        return false;
    const QTextCursor cursor = m_view->cursorAt(line + 1, 1);
    const QRect viewport(0, 0, m_view->viewport()->width(), m_view->viewport()->height());
    return m_view->cursorRect(cursor).intersects(viewport);
}

void FileEditorWidget::acceptPendingWrite()
{
    if (!m_services.pendingWrites || !m_services.pendingWrites->has(m_path))
        return;
    // The reload after an accept replaces the page's text: unsaved edits
    // would go without a word.
    if (m_dirty) {
        const QString question =
            tr("%1 has unsaved edits. Accepting the agent's change reloads the file and discards them.")
                .arg(fileNameInText());
        bool goOn = false;
        // A prompt set on the widget takes the place of the message box and answers true to go on.
        if (m_discardPrompt) {
            goOn = m_discardPrompt(question);
        } else {
            QMessageBox box(QMessageBox::Warning, tr("Accept"), question, QMessageBox::NoButton, this);
            QPushButton *discard = box.addButton(tr("Accept and discard my edits"), QMessageBox::DestructiveRole);
            box.addButton(QMessageBox::Cancel);
            // Cancel is the default, so pressing Enter without reading keeps the edits. Any way of
            // closing the box other than the discard button counts as no.
            box.setDefaultButton(QMessageBox::Cancel);
            box.exec();
            goOn = box.clickedButton() == discard;
        }
        // The write may have been decided elsewhere while the question was open.
        if (!goOn || !m_services.pendingWrites->has(m_path))
            return;
    }
    QString error;
    // The write is fetched after the question, so what is accepted is the one staged now. On
    // failure the page is not reloaded and unsaved edits stay.
    if (!AgentChangeReview::accept(FileChangeRecord::fromStagedWrite(m_services.pendingWrites->get(m_path)), &error)) {
        warn(tr("Accept"), error);
        return;
    }
    // Reload first: the zone's refresh measures against the text in the view.
    forceReload();
    refreshViewZone();
}

// Unlike accepting, this does not reload the page, so it asks nothing about unsaved edits.
void FileEditorWidget::rejectPendingWrite()
{
    if (!m_services.pendingWrites || !m_services.pendingWrites->has(m_path))
        return;
    QString error;
    if (!AgentChangeReview::reject(FileChangeRecord::fromStagedWrite(m_services.pendingWrites->get(m_path)), &error)) {
        warn(tr("Reject"), error);
        return;
    }
    refreshViewZone();
    applyDiagnosticSelections();
}

void FileEditorWidget::jumpToPendingWrite()
{
    if (!m_services.pendingWrites || !m_services.pendingWrites->has(m_path))
        return;
    gotoLine(firstChangedLine() + 1, 1);
}
