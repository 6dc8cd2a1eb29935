/*
 * Builds the tool cards of the settings page and carries out what their buttons ask for: managing
 * the workspace's extra folders, taking over the theme from VS Code, creating the ignore file and
 * pinging the server. buildTools makes the widgets and connects them; the other methods run as
 * slots or as helpers of those slots. A folder edit goes to the workspace first, then into the
 * settings, then back into the list. File work runs through AsyncWork, whose second lambda reports
 * the outcome in a section's lede or asks for the file to be opened.
 */
#include "ui/settings/settingspage.h"

#include "core/account/apiclient.h"
#include "core/app/asyncwork.h"
#ifndef Q_OS_WIN
#include "core/app/beneathfs.h"
#endif
#include "core/settings/appsettings.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "ui/settings/settingsbuilders.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <memory>
#include <optional>

using namespace SettingsUi;

namespace {
// Makes a button without a caption: buildTools sets the captions in its retranslate callback, so a
// language change reaches them. The buttons share one object name, so that name cannot single one
// out.
QPushButton *ghostButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("ghostButton"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}
} // namespace

void SettingsPage::buildTools()
{
    // General: extra folders, then the VS Code import.
    Section &general = section(QStringLiteral("general"));
    QWidget *foldersCard = makeCard(general.page);
    // The cast is needed for addLayout, which plain QLayout lacks. It relies on makeCard giving
    // the card a QVBoxLayout; with another layout type the pointer would be null.
    auto *foldersBox = qobject_cast<QVBoxLayout *>(foldersCard->layout());
    auto *foldersTitle = new QLabel(foldersCard);
    foldersTitle->setObjectName(QStringLiteral("settingsCardTitle"));
    m_extraFoldersInfo = new QLabel(foldersCard);
    m_extraFoldersInfo->setObjectName(QStringLiteral("mutedLabel"));
    m_extraFoldersInfo->setWordWrap(true);
    // Plain text keeps the "<name>" in the hint readable and shows a workspace error literally,
    // where automatic detection could take either for markup.
    m_extraFoldersInfo->setTextFormat(Qt::PlainText);
    m_extraFoldersList = new QListWidget(foldersCard);
    m_extraFoldersList->setObjectName(QStringLiteral("settingsMcpList"));
    m_extraFoldersList->setMinimumHeight(88);
    m_extraFolderAdd = ghostButton(foldersCard);
    m_extraFolderRemove = ghostButton(foldersCard);
    auto *folderButtons = new QHBoxLayout;
    folderButtons->setSpacing(8);
    folderButtons->addWidget(m_extraFolderAdd);
    folderButtons->addWidget(m_extraFolderRemove);
    folderButtons->addStretch(1);
    foldersBox->addWidget(foldersTitle);
    foldersBox->addWidget(m_extraFoldersInfo);
    foldersBox->addWidget(m_extraFoldersList);
    foldersBox->addLayout(folderButtons);
    general.body->addWidget(foldersCard);

    QWidget *importCard = makeCard(general.page);
    QPushButton *importButton = ghostButton(importCard);
    importCard->layout()->addWidget(importButton);
    general.body->addWidget(importCard);

    // Indexing: the ignore file.
    Section &indexing = section(QStringLiteral("indexing"));
    QWidget *ignoreCard = makeCard(indexing.page);
    QPushButton *ignoreButton = ghostButton(ignoreCard);
    ignoreCard->layout()->addWidget(ignoreButton);
    indexing.body->addWidget(ignoreCard);

    // Network: diagnostics, the section's last card.
    Section &network = section(QStringLiteral("network"));
    QWidget *diagnosticsCard = makeCard(network.page);
    QPushButton *diagnosticsButton = ghostButton(diagnosticsCard);
    m_diagnosticsResult = new QLabel(diagnosticsCard);
    m_diagnosticsResult->setObjectName(QStringLiteral("mutedLabel"));
    m_diagnosticsResult->setWordWrap(true);
    m_diagnosticsResult->setTextFormat(Qt::PlainText);
    diagnosticsCard->layout()->addWidget(diagnosticsButton);
    diagnosticsCard->layout()->addWidget(m_diagnosticsResult);
    network.body->addWidget(diagnosticsCard);

    // The local pointers are captured by value because they go out of scope when buildTools
    // returns, while this callback has to work on later language changes. The list's "(None)" and
    // "(No workspace open)" rows are written by refreshExtraFolders, not here.
    onRetranslate([=, this] {
        foldersTitle->setText(tr("Extra folders"));
        m_extraFoldersList->setAccessibleName(tr("Extra folders"));
        m_extraFoldersInfo->setText(tr("Add secondary folders to this workspace (indexed as @extra/<name>/…). Open a "
                                       "primary folder first."));
        m_extraFolderAdd->setText(tr("Add folder"));
        m_extraFolderRemove->setText(tr("Remove"));
        importButton->setText(tr("Import settings from VS Code"));
        ignoreButton->setText(tr("Create / edit .vorlexignore"));
        diagnosticsButton->setText(tr("Run network diagnostics"));
    });

    connect(m_extraFolderAdd, &QPushButton::clicked, this, &SettingsPage::onExtraFolderAdd);
    connect(m_extraFolderRemove, &QPushButton::clicked, this, &SettingsPage::onExtraFolderRemove);
    connect(importButton, &QPushButton::clicked, this, &SettingsPage::importVsCodeSettings);
    connect(ignoreButton, &QPushButton::clicked, this, &SettingsPage::createIgnoreFile);
    connect(diagnosticsButton, &QPushButton::clicked, this, &SettingsPage::runNetworkDiagnostics);
    if (m_services.apiClient)
        connect(m_services.apiClient, &ApiClient::diagnosticsFinished, this,
                [this](const DiagnosticsResult &result) { m_diagnosticsResult->setText(result.message); });
    // The refresh reads the workspace's state afresh, so the list and its buttons follow whatever
    // the change was.
    if (m_services.workspace)
        connect(m_services.workspace, &WorkspaceService::workspaceChanged, this, &SettingsPage::refreshExtraFolders);
}

// Rebuilds the list from the workspace's current folders instead of patching it, so one method
// serves after an add, a removal and a workspace change. The guard covers a call made while there
// is no list yet; the two buttons are created together with it and need no check of their own.
void SettingsPage::refreshExtraFolders()
{
    if (!m_extraFoldersList)
        return;
    m_extraFoldersList->clear();
    WorkspaceService *workspace = m_services.workspace;
    const bool open = workspace && workspace->isOpen();
    m_extraFolderAdd->setEnabled(open);
    m_extraFolderRemove->setEnabled(open);
    if (!open) {
        // A placeholder row carries no Qt::UserRole data, which is how onExtraFolderRemove tells
        // it from a folder. The same goes for "(None)" below.
        m_extraFoldersList->addItem(tr("(No workspace open)"));
        return;
    }
    const QStringList folders = workspace->extraFolders();
    for (const QString &path : folders) {
        // The item adds itself to the list passed as its parent and belongs to it, so the clear()
        // above deletes it on the next refresh.
        auto *item = new QListWidgetItem(path, m_extraFoldersList);
        item->setData(Qt::UserRole, path);
    }
    if (folders.isEmpty())
        m_extraFoldersList->addItem(tr("(None)"));
}

// Lets the workspace decide whether a chosen folder is accepted. Settings and list are touched
// only after that, so a refused folder leaves both as they were. DontResolveSymlinks keeps the
// path as chosen: picking a link /a/link that points to /b gives /a/link.
void SettingsPage::onExtraFolderAdd()
{
    WorkspaceService *workspace = m_services.workspace;
    if (!workspace || !workspace->isOpen())
        return;
    const QString path = QFileDialog::getExistingDirectory(this, tr("Add Extra Folder"), workspace->root(),
                                                           QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // The dialog returns an empty path when it is cancelled.
    if (path.isEmpty())
        return;
    QString error;
    if (!workspace->addExtraFolder(path, &error)) {
        m_extraFoldersInfo->setText(error.isEmpty() ? tr("Could not add folder") : error);
        return;
    }
    persistExtraFolders();
    refreshExtraFolders();
}

void SettingsPage::onExtraFolderRemove()
{
    WorkspaceService *workspace = m_services.workspace;
    if (!workspace || !workspace->isOpen() || !m_extraFoldersList || !m_extraFoldersList->currentItem())
        return;
    // Copied out before the refresh below, which deletes the item it comes from.
    const QString path = m_extraFoldersList->currentItem()->data(Qt::UserRole).toString();
    if (path.isEmpty())
        return;
    // Has to come before persistExtraFolders, which stores what the workspace holds at that
    // moment; the other way round the removed folder would be saved again.
    workspace->removeExtraFolder(path);
    persistExtraFolders();
    refreshExtraFolders();
}

// Hands over the complete list together with the workspace's root, so a removal is recorded by the
// folder's absence: with /a and /b present, removing /b writes just /a.
void SettingsPage::persistExtraFolders()
{
    WorkspaceService *workspace = m_services.workspace;
    if (m_settings && workspace && workspace->isOpen())
        m_settings->setExtraFoldersForWorkspace(workspace->root(), workspace->extraFolders());
}

// Takes over a single value, the colour theme, from VS Code's user settings. The first lambda only
// reads bytes; parsing, settings and labels are left to the second.
void SettingsPage::importVsCodeSettings()
{
#ifdef Q_OS_WIN
    const QString path = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA")) + QStringLiteral("/Code/User/settings.json");
#else
    const QString path = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                             .filePath(QStringLiteral("Code/User/settings.json"));
#endif
    // Off the GUI thread and never from a pipe: a settings file on a slow disk, or a
    // named pipe standing in its place, would otherwise freeze the window.
    AsyncWork::run<std::optional<QByteArray>>(
        this,
        [path]() -> std::optional<QByteArray> {
            // 16 * 1024 * 1024 is 16,777,216 bytes, a bound on what one read may hold in memory.
            // On Windows read() stops there, so a longer file arrives cut off.
            constexpr qint64 kMaxSettingsBytes = 16 * 1024 * 1024;
#ifdef Q_OS_WIN
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
                return std::nullopt;
            return file.read(kMaxSettingsBytes);
#else
            return BeneathFs::readRegularFile(-1, QFile::encodeName(path), kMaxSettingsBytes,
                                              BeneathFs::FollowLinks | BeneathFs::WholeFileOnly);
#endif
        },
        [this, path](const std::optional<QByteArray> &bytes) {
            Section &general = section(QStringLiteral("general"));
            // No value means the read failed. An empty byte array is still a value: it passes this
            // check and stops at isObject() below.
            if (!bytes) {
                general.lede->setText(tr("Could not read VS Code settings at %1").arg(path));
                return;
            }
            // VS Code's own files often carry comments or trailing commas: such a
            // file is passed over without a word and changes nothing.
            const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
            if (!doc.isObject())
                return;
            // The dot belongs to one flat key and is not a path into nested objects. A missing key
            // or a value that is not a string gives an empty string, which goes through the same
            // theme lookup.
            const QString theme = doc.object().value(QStringLiteral("workbench.colorTheme")).toString();
            const std::optional<AppSettings::ThemeMode> mode = AppSettings::themeModeForVsCodeTheme(theme);
            // Saying "Imported" when nothing changed would report a failure as success.
            if (!mode) {
                general.lede->setText(tr("Nothing was imported: the VS Code theme has no match here."));
                return;
            }
            if (m_settings)
                m_settings->setThemeMode(*mode);
            general.lede->setText(tr("Imported theme preferences from VS Code."));
        });
}

// Creates the file with a one-line header or leaves an existing one untouched, and in both cases
// asks for it to be opened. A first click writes the header and gets ok; a second gets
// already_exists and opens the file with whatever it now holds.
void SettingsPage::createIgnoreFile()
{
    Section &indexing = section(QStringLiteral("indexing"));
    WorkspaceService *workspace = m_services.workspace;
    const std::shared_ptr<IFileBackend> backend = workspace ? workspace->sharedFileBackend() : nullptr;
    if (!workspace || !workspace->isOpen() || !backend) {
        indexing.lede->setText(tr("Open a workspace to edit .vorlexignore."));
        return;
    }
    const QString path = QDir(workspace->root()).filePath(QStringLiteral(".vorlexignore"));
    // Through the workspace's backend and only as a new file: a link already standing there is
    // never followed, so nothing is written outside the workspace.
    auto result = std::make_shared<FileIoResult>();
    // Held for the write once it starts; a backend already let go of is not written.
    const std::weak_ptr<IFileBackend> weak = backend;
    // No value is passed between these two lambdas, so they share result through its shared_ptr:
    // the first fills it in, the second reads it. If lock() fails, result stays as it was created.
    AsyncWork::run(
        this,
        [weak, path, result] {
            if (const std::shared_ptr<IFileBackend> guard = weak.lock())
                *result = guard->write(path, QByteArrayLiteral("# Vorlex ignore (gitignore syntax)\n"),
                                       IFileBackend::WriteMode::ExclusiveNew);
        },
        [this, path, result] {
            if (result->ok || result->code == QLatin1String("already_exists")) {
                emit openFileRequested(path);
                return;
            }
            section(QStringLiteral("indexing"))
                .lede->setText(tr("Could not create .vorlexignore: %1").arg(result->message));
        });
}

void SettingsPage::runNetworkDiagnostics()
{
    // Set before the ping starts, so that the answer, arriving through the connection made in
    // buildTools, replaces this text. Set afterwards, it could cover an answer that came at once.
    m_diagnosticsResult->setText(tr("Pinging vorlex-server…"));
    if (m_services.apiClient)
        m_services.apiClient->pingDiagnostics();
}
