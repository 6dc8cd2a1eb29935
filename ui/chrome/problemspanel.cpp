#include "ui/chrome/problemspanel.h"

#include "core/app/filebackendpaths.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace {

const int kMessageChars = 160;

QString severityName(int severity)
{
    switch (severity) {
    case 1:
        return ProblemsPanel::tr("Error");
    case 2:
        return ProblemsPanel::tr("Warning");
    case 3:
        return ProblemsPanel::tr("Info");
    case 4:
        return ProblemsPanel::tr("Hint");
    default:
        return ProblemsPanel::tr("Note");
    }
}

} // namespace

ProblemsPanel::ProblemsPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("problemsPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(8, 6, 8, 4);
    headerLayout->setSpacing(8);
    m_status = new QLabel(header);
    m_status->setObjectName(QStringLiteral("mutedLabel"));
    m_status->setWordWrap(true);
    headerLayout->addWidget(m_status, 1);

    m_empty = new QLabel(this);
    m_empty->setObjectName(QStringLiteral("mutedLabel"));
    m_empty->setWordWrap(true);
    m_empty->setMargin(8);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("problemsList"));
    m_list->setUniformItemSizes(true);

    layout->addWidget(header);
    layout->addWidget(m_empty);
    layout->addWidget(m_list, 1);

    connect(m_list, &QListWidget::itemActivated, this, &ProblemsPanel::onActivated);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &ProblemsPanel::onActivated);
    retranslateUi();
}

QString ProblemsPanel::rowText(const LspDiagnostic &diagnostic)
{
    const QString file = shownName(!diagnostic.relativePath.isEmpty() ? diagnostic.relativePath
                                                                      : QFileInfo(diagnostic.absolutePath).fileName());
    QString message = diagnostic.message.simplified();
    if (message.size() > kMessageChars) {
        // Never keep half of a surrogate pair at the cut.
        message.truncate(message.at(kMessageChars - 1).isHighSurrogate() ? kMessageChars - 1 : kMessageChars);
    }
    return QStringLiteral("%1  %2:%3  %4")
        .arg(severityName(diagnostic.severity), file, QString::number(diagnostic.line), message);
}

void ProblemsPanel::setDiagnostics(const QList<LspDiagnostic> &diagnostics)
{
    m_diagnostics = diagnostics;
    m_reported = true;
    m_list->clear();
    if (diagnostics.isEmpty()) {
        m_empty->setText(tr("No problems reported for open files."));
        m_empty->show();
        return;
    }
    m_empty->hide();
    for (const LspDiagnostic &d : diagnostics) {
        auto *item = new QListWidgetItem(rowText(d), m_list);
        item->setData(Qt::UserRole, d.absolutePath);
        item->setData(Qt::UserRole + 1, d.line);
        item->setData(Qt::UserRole + 2, d.column);
        item->setData(Qt::ToolTipRole, d.message);
    }
}

void ProblemsPanel::setStatusText(const QString &text)
{
    m_status->setText(text);
}

void ProblemsPanel::focusList()
{
    m_list->setFocus(Qt::OtherFocusReason);
}

void ProblemsPanel::retranslateUi()
{
    m_list->setAccessibleName(tr("Problems"));
    if (!m_reported) {
        m_empty->setText(tr("No diagnostics yet."));
        return;
    }
    const int current = m_list->currentRow();
    setDiagnostics(m_diagnostics);
    if (current >= 0 && current < m_list->count())
        m_list->setCurrentRow(current);
}

void ProblemsPanel::onActivated()
{
    const QListWidgetItem *item = m_list->currentItem();
    if (!item)
        return;
    const QString path = item->data(Qt::UserRole).toString();
    if (path.isEmpty())
        return;
    emit openDiagnosticRequested(path, item->data(Qt::UserRole + 1).toInt(), item->data(Qt::UserRole + 2).toInt());
}
