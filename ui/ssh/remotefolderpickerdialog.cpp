/*
 * Lets the user walk through the folders of a remote host and accept the one on show. Each move,
 * whether typed, by double click or by Up, goes through loadPath(), which runs the lister on a
 * worker thread and passes the answer to applyListing() on the GUI thread. m_currentPath is the
 * last folder listed successfully, and the children, Up and OK all work from it. A request counter
 * drops answers to requests that have been replaced.
 */
#include "ui/ssh/remotefolderpickerdialog.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// A listed folder under the shown one. Not through fileBackendJoin, which
// trims: a name may begin or end with blanks.
QString childPath(const QString &folder, const QString &name)
{
    // cleanPath drops a trailing slash except at a root, hence the two cases: "/srv/" and "app"
    // give "/srv/app", while "/" and "etc" give "/etc" without a double slash.
    const QString base = QDir::cleanPath(folder);
    return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
}

// String-level parent of a remote path. Windows hosts answer with drive
// paths ("C:\Users\dev") and a typed relative path is relative to the
// remote home: neither may be resolved against this computer's folders.
QString parentPath(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')))
        return fileBackendParent(path);
    const bool drive = path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':');
    QString p = path;
    // Trailing separators are cut first so that the search below finds the one before the last
    // name. The limit of 3 keeps the backslash of "C:\", which is part of the drive root.
    while (p.size() > (drive ? 3 : 1) && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))))
        p.chop(1);
    const qsizetype cut = qMax(p.lastIndexOf(QLatin1Char('/')), p.lastIndexOf(QLatin1Char('\\')));
    if (cut < 0)
        return {};
    // "C:\Users\dev" is cut at index 8 and gives "C:\Users"; that is cut at 2, where the separator
    // is kept, and gives "C:\". The root "C:\" gives itself, which goUp() checks for. "src/app/"
    // gives "src", and "src" has no separator and gives an empty string.
    return drive && cut == 2 ? p.left(3) : p.left(cut);
}
} // namespace

RemoteFolderPickerDialog::RemoteFolderPickerDialog(const QString &hostLabel, const QString &startPath, Lister lister,
                                                   QWidget *parent)
    : QDialog(parent)
    , m_lister(std::move(lister))
{
    setObjectName(QStringLiteral("remoteFolderPickerDialog"));
    setWindowTitle(tr("Open Folder"));
    setModal(true);
    setMinimumSize(520, 420);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    m_title = new QLabel(tr("Open a folder on %1").arg(hostLabel), this);
    m_title->setObjectName(QStringLiteral("authTitle"));
    m_title->setTextFormat(Qt::PlainText);
    auto *hint = new QLabel(tr("Folders are listed from the remote filesystem. No local copy is created."), this);
    hint->setObjectName(QStringLiteral("sectionHint"));
    hint->setWordWrap(true);

    m_up = new QPushButton(tr("Up"), this);
    m_path = new QLineEdit(this);
    m_path->setPlaceholderText(tr("/home/user/project"));
    auto *pathRow = new QHBoxLayout;
    pathRow->addWidget(m_up);
    pathRow->addWidget(m_path, 1);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("remoteFolderList"));
    m_list->setAlternatingRowColors(true);
    // The folders are read by the title that says whose they are.
    m_list->setAccessibleName(m_title->text());

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("mutedLabel"));
    m_status->setWordWrap(true);
    // Error texts carry what the remote shell printed: never markup.
    m_status->setTextFormat(Qt::PlainText);

    auto *cancel = new QPushButton(tr("Cancel"), this);
    m_ok = new QPushButton(tr("OK"), this);
    m_ok->setObjectName(QStringLiteral("authPrimaryButton"));
    m_ok->setDefault(true);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(m_ok);

    layout->addWidget(m_title);
    layout->addWidget(hint);
    layout->addLayout(pathRow);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_status);
    layout->addLayout(row);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ok, &QPushButton::clicked, this, &RemoteFolderPickerDialog::tryOpen);
    connect(m_up, &QPushButton::clicked, this, &RemoteFolderPickerDialog::goUp);
    // Blanks at the end belong to the folder's name; those before the path are typing.
    connect(m_path, &QLineEdit::returnPressed, this, [this] { loadPath(withoutLeadingBlanks(m_path->text())); });
    connect(m_list, &QListWidget::itemDoubleClicked, this, &RemoteFolderPickerDialog::enterSelected);
    connect(m_list, &QListWidget::itemSelectionChanged, this, &RemoteFolderPickerDialog::syncOpenEnabled);

    // Comes last because loadPath() writes to the status label, the list and the buttons, which
    // must exist by then.
    loadPath(startPath);
}

void RemoteFolderPickerDialog::loadPath(const QString &path)
{
    if (!m_lister) {
        m_status->setText(tr("Remote listing is unavailable."));
        m_ok->setEnabled(false);
        return;
    }
    // The path field stays usable during a listing, so a second request can start before the first
    // has answered. Only the answer with the newest number is applied, in whatever order they
    // arrive.
    const quint64 serial = ++m_request;
    m_status->setText(tr("Listing…"));
    m_list->setEnabled(false);
    m_up->setEnabled(false);
    // Return in the path field also reaches the dialog, which clicks its default button. With OK
    // disabled here first, that key press loads the typed path and does not accept the folder
    // shown before.
    m_ok->setEnabled(false);
    AsyncWork::run<SshRemoteDirList>(
        this, [lister = m_lister, path] { return lister(path); },
        [this, serial](const SshRemoteDirList &list) { applyListing(serial, list); });
}

void RemoteFolderPickerDialog::applyListing(quint64 serial, const SshRemoteDirList &list)
{
    if (serial != m_request)
        return;
    m_list->setEnabled(true);
    if (list.ok) {
        // The folder reported by the answer becomes the current one, not the path asked for, and
        // the child paths below are built from it.
        m_currentPath = list.directory;
        m_path->setText(m_currentPath);
        m_list->clear();
        for (const SshRemoteDirEntry &entry : list.entries) {
            auto *item = new QListWidgetItem(entry.name, m_list);
            item->setData(Qt::UserRole, childPath(m_currentPath, entry.name));
        }
        m_status->setText(tr("%n folders", nullptr, int(list.entries.size())));
    } else {
        // A failure keeps m_currentPath and the rows of the last good listing, so the user can go
        // on from there. If the very first listing fails, the path is still empty: OK stays
        // disabled, while Up is enabled and leads to "/".
        m_status->setText(list.message.isEmpty() ? tr("Could not list that remote folder.") : list.message);
    }
    m_up->setEnabled(m_currentPath != QLatin1String("/") && m_currentPath != QLatin1String("~"));
    syncOpenEnabled();
}

void RemoteFolderPickerDialog::goUp()
{
    const QString parent = parentPath(m_currentPath);
    // Falls back to "/" when there is no parent to go to: from an empty path, from a single
    // relative name such as "src", or from a drive root, which is its own parent.
    if (parent.isEmpty() || parent == m_currentPath)
        loadPath(QStringLiteral("/"));
    else
        loadPath(parent);
}

void RemoteFolderPickerDialog::enterSelected()
{
    // The full path was stored with the row when it was added, so the displayed name is not joined
    // again here.
    if (const QListWidgetItem *item = m_list->currentItem())
        loadPath(item->data(Qt::UserRole).toString());
}

void RemoteFolderPickerDialog::syncOpenEnabled()
{
    // What counts is that a folder has been listed; selecting a row makes no difference.
    m_ok->setEnabled(!m_currentPath.isEmpty());
}

void RemoteFolderPickerDialog::tryOpen()
{
    if (m_currentPath.isEmpty())
        return;
    accept();
}
