/*
 * Builds the MCP server, hooks and skills sections of the settings page and handles their buttons.
 * The build functions create the widgets and keep in members those that later calls must reach,
 * while the refresh functions redraw them from the services in m_services. A server change is
 * written through the manager first, then a one-shot listener is armed, then a reload starts, and
 * the list is redrawn once the reload reports its end. Skill changes go straight through
 * SkillsProvider calls, after which the agent's prompt context is invalidated and the skill rows
 * are rebuilt.
 */
#include "ui/settings/settingspage.h"

#include "core/agent/agentengine.h"
#include "core/context/skillsprovider.h"
#include "core/hooks/hooksservice.h"
#include "core/mcp/mcpmanager.h"
#include "core/workspace/workspaceservice.h"
#include "ui/settings/settingsbuilders.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

using namespace SettingsUi;

namespace {
// Provider messages quote names from the repository: shown as typed.
void plainWarning(QWidget *parent, const QString &title, const QString &text)
{
    // Built by hand because the static QMessageBox::warning leaves no chance to set the text
    // format. With the default auto-detection, text that looks like tags would be rendered as rich
    // text. The format has to be set before exec(), which blocks until the box is closed.
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
} // namespace

// ---- MCP servers and hooks ----

void SettingsPage::buildMcp()
{
    // The card is parented to s.page and only later placed in s.body. The code below relies on
    // makeCard giving the card a QVBoxLayout, since the cast result is used directly.
    Section &s = section(QStringLiteral("mcp"));
    QWidget *card = makeCard(s.page);
    auto *box = qobject_cast<QVBoxLayout *>(card->layout());

    m_mcpList = new QListWidget(card);
    m_mcpList->setObjectName(QStringLiteral("settingsMcpList"));
    m_mcpList->setMinimumHeight(120);
    box->addWidget(m_mcpList);
    m_mcpStatus = new QLabel(card);
    m_mcpStatus->setObjectName(QStringLiteral("mutedLabel"));
    m_mcpStatus->setWordWrap(true);
    // The summary carries a path from the home folder and manager errors: never markup.
    m_mcpStatus->setTextFormat(Qt::PlainText);
    box->addWidget(m_mcpStatus);

    // Field labels start without text. They get it from the retranslate closure further down, so a
    // new field needs its label both here and there.
    QLabel *nameLabel = fieldLabel(card);
    m_mcpName = new QLineEdit(card);
    addField(card, nameLabel, m_mcpName);
    QLabel *transportLabel = fieldLabel(card);
    m_mcpTransport = new QComboBox(card);
    // The second argument is the item data, and the other functions work with that alone: it is
    // stored as the config's transport and compared with "sse". The visible label can change
    // freely, but the data strings must stay in step with those comparisons.
    m_mcpTransport->addItem(QStringLiteral("stdio"), QStringLiteral("stdio"));
    m_mcpTransport->addItem(QStringLiteral("SSE / HTTP"), QStringLiteral("sse"));
    addField(card, transportLabel, m_mcpTransport);
    QLabel *commandLabel = fieldLabel(card);
    m_mcpCommand = new QLineEdit(card);
    addField(card, commandLabel, m_mcpCommand);
    QLabel *argsLabel = fieldLabel(card);
    m_mcpArgs = new QLineEdit(card);
    addField(card, argsLabel, m_mcpArgs);
    QLabel *urlLabel = fieldLabel(card);
    m_mcpUrl = new QLineEdit(card);
    addField(card, urlLabel, m_mcpUrl);

    auto *buttons = new QHBoxLayout;
    auto *add = new QPushButton(card);
    add->setObjectName(QStringLiteral("primaryButton"));
    auto *remove = new QPushButton(card);
    remove->setObjectName(QStringLiteral("ghostButton"));
    auto *reload = new QPushButton(card);
    reload->setObjectName(QStringLiteral("ghostButton"));
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addWidget(reload);
    buttons->addStretch(1);
    box->addLayout(buttons, 0);
    auto *note = new QLabel(card);
    note->setObjectName(QStringLiteral("mutedLabel"));
    note->setWordWrap(true);
    box->addWidget(note);
    s.body->addWidget(card);

    QWidget *hooksCard = makeCard(s.page);
    auto *hooksBox = qobject_cast<QVBoxLayout *>(hooksCard->layout());
    auto *hooksTitle = new QLabel(hooksCard);
    hooksTitle->setObjectName(QStringLiteral("settingsPlanTitle"));
    m_hooksStatus = new QLabel(hooksCard);
    m_hooksStatus->setObjectName(QStringLiteral("mutedLabel"));
    m_hooksStatus->setWordWrap(true);
    m_hooksStatus->setTextFormat(Qt::PlainText);
    auto *hooksReload = new QPushButton(hooksCard);
    hooksReload->setObjectName(QStringLiteral("ghostButton"));
    hooksReload->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    hooksBox->addWidget(hooksTitle);
    hooksBox->addWidget(m_hooksStatus);
    hooksBox->addWidget(hooksReload, 0, Qt::AlignLeft);
    s.body->addWidget(hooksCard, 0);

    // The closure outlives this function, so it copies the pointers of the local labels and
    // buttons. The widgets themselves belong to their cards, not to this scope. Any visible fixed
    // text added to this section should be set here and not at construction, or it will not follow
    // a language change.
    onRetranslate([=, this] {
        m_mcpList->setAccessibleName(tr("MCP servers"));
        nameLabel->setText(tr("Server name"));
        transportLabel->setText(tr("Transport"));
        commandLabel->setText(tr("Command (stdio)"));
        argsLabel->setText(tr("Args (space-separated)"));
        urlLabel->setText(tr("URL (SSE)"));
        add->setText(tr("Add / update"));
        remove->setText(tr("Remove"));
        reload->setText(tr("Reload"));
        note->setText(tr("Project .vorlex/mcp.json still overrides user servers with the same name. Reload "
                         "reconnects stdio and SSE clients."));
        hooksTitle->setText(tr("Hooks"));
        hooksReload->setText(tr("Reload hooks"));
    });

    connect(add, &QPushButton::clicked, this, &SettingsPage::onMcpAdd);
    connect(remove, &QPushButton::clicked, this, &SettingsPage::onMcpRemove);
    connect(reload, &QPushButton::clicked, this, &SettingsPage::onMcpReload);
    connect(m_mcpTransport, &QComboBox::currentIndexChanged, this, &SettingsPage::onMcpTransportChanged);
    connect(hooksReload, &QPushButton::clicked, this, &SettingsPage::onHooksReload);
}

// Joins two sources by server name. The stored user configs decide which rows exist and in what
// order, and the manager's snapshots only add live state to them. A server that has a snapshot but
// no user entry, such as one that comes only from a project file, therefore gets no row.
void SettingsPage::refreshMcpList()
{
    McpManager *mcp = m_services.mcp;
    if (!m_mcpList || !mcp)
        return;
    m_mcpList->clear();
    const QList<McpServerConfig> servers = mcp->loadUserConfigs();
    QHash<QString, McpServerSnapshot> byName;
    for (const McpServerSnapshot &snapshot : mcp->snapshots())
        byName.insert(snapshot.name, snapshot);
    for (const McpServerConfig &server : servers) {
        // An explicit transport wins. Without one the URL decides: an entry with only a command is
        // shown as stdio, an entry with a URL as sse.
        const QString transport = !server.transport.isEmpty() ? server.transport
                                  : server.url.isEmpty()      ? QStringLiteral("stdio")
                                                              : QStringLiteral("sse");
        QString text = QStringLiteral("%1 · %2").arg(server.name, transport);
        // value() gives a default-constructed snapshot for a name the manager does not report. Its
        // status is then empty, and the row shows just name and transport.
        const McpServerSnapshot snapshot = byName.value(server.name);
        if (!snapshot.status.isEmpty()) {
            text += QStringLiteral(" · %1").arg(snapshot.status);
            // A ready server named "files" with three tools reads "files · stdio · ready (3
            // tools)". For other states the error follows the status, cut to 60 characters so that
            // a long message does not stretch the row.
            if (snapshot.status == QLatin1String("ready"))
                text += QStringLiteral(" (%1 tools)").arg(snapshot.tools.size());
            else if (!snapshot.error.isEmpty())
                text += QStringLiteral(" — %1").arg(snapshot.error.left(60));
        }
        // Passing the list as parent appends the item and hands its ownership to the list, which
        // deletes it on the next clear().
        auto *item = new QListWidgetItem(text, m_mcpList);
        // The row text is decorated with transport and status, so the bare name is kept apart as
        // item data. onMcpRemove reads it back as the key to delete.
        item->setData(Qt::UserRole, server.name);
    }
    // This replaces whatever message the label held, so a caller that wants its own final text
    // must set it after this function. Both values go into one arg() call, so a percent sequence
    // inside the path is not taken for a placeholder.
    m_mcpStatus->setText(tr("User config: %1 · %2").arg(McpManager::userConfigPath(), tr("%n server(s)", nullptr, int(servers.size()))));
}

// The index is ignored because the item data names the transport, which keeps the handler
// independent of the order of the entries. Disabled fields keep their text, so switching back and
// forth loses nothing, and onMcpAdd reads only the fields that belong to the chosen transport.
void SettingsPage::onMcpTransportChanged(int index)
{
    Q_UNUSED(index);
    if (!m_mcpTransport)
        return;
    const bool sse = m_mcpTransport->currentData().toString() == QLatin1String("sse");
    m_mcpCommand->setEnabled(!sse);
    m_mcpArgs->setEnabled(!sse);
    m_mcpUrl->setEnabled(sse);
}

// Arms a listener for the next reloadFinished only. Call it before each reload(), so that even a
// reload that ends at once is caught. The single-shot type keeps repeated edits from piling up
// connections, and using this page as context drops the connection if the page is destroyed first.
// The caller must have checked that the manager is not null.
void SettingsPage::refreshMcpAfterReload(const std::function<void()> &then)
{
    connect(
        m_services.mcp, &McpManager::reloadFinished, this,
        [this, then] {
            // The order matters: the refresh writes the summary into m_mcpStatus, so the callback
            // has to run afterwards for its own text to remain.
            refreshMcpList();
            if (then)
                then();
        },
        Qt::SingleShotConnection);
}

// Checks the form, stores the entry and restarts the servers. Every failed check writes its reason
// to the status label and returns before anything is stored, and the form fields are left as they
// were so the user can correct them.
void SettingsPage::onMcpAdd()
{
    McpManager *mcp = m_services.mcp;
    if (!mcp)
        return;
    McpServerConfig config;
    config.name = m_mcpName->text().trimmed();
    if (config.name.isEmpty()) {
        m_mcpStatus->setText(tr("Server name is required."));
        return;
    }
    config.transport = m_mcpTransport->currentData().toString();
    // Only the fields of the chosen transport are copied. Text left in the disabled fields stays
    // out of the config, so an sse entry is sent without command or args.
    if (config.transport == QLatin1String("sse")) {
        config.url = m_mcpUrl->text().trimmed();
        if (config.url.isEmpty()) {
            m_mcpStatus->setText(tr("SSE URL is required."));
            return;
        }
    } else {
        config.command = m_mcpCommand->text().trimmed();
        if (config.command.isEmpty()) {
            m_mcpStatus->setText(tr("stdio command is required."));
            return;
        }
        // The arguments are split on runs of whitespace: "-y   some-server" gives two entries,
        // "-y" and "some-server". Quotes have no special meaning, so a quoted value with a space
        // in it becomes two arguments. An empty field leaves config.args untouched.
        const QString args = m_mcpArgs->text().trimmed();
        if (!args.isEmpty())
            config.args = args.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    }
    // Only the named entry changes: its stored env and keys this page has no field for stay.
    QString error;
    // The reload is started only after a successful write. On failure the manager's error is shown
    // and the running servers are left alone.
    if (!mcp->putUserServer(config, &error)) {
        m_mcpStatus->setText(error);
        return;
    }
    // Listener first, then reload. The "Saved" text stays until the reload's end is reported, when
    // refreshMcpList puts the summary in its place.
    refreshMcpAfterReload();
    mcp->reload();
    m_mcpStatus->setText(tr("Saved %1. Starting servers…").arg(config.name));
}

void SettingsPage::onMcpRemove()
{
    McpManager *mcp = m_services.mcp;
    // With no row selected the button does nothing, and no message is shown.
    if (!mcp || !m_mcpList->currentItem())
        return;
    // Taken as a copy, because the later refresh clears the list and deletes the item, while the
    // name is still needed for the status text below.
    const QString name = m_mcpList->currentItem()->data(Qt::UserRole).toString();
    QString error;
    if (!mcp->removeUserServer(name, &error)) {
        m_mcpStatus->setText(error);
        return;
    }
    refreshMcpAfterReload();
    mcp->reload();
    m_mcpStatus->setText(tr("Removed %1. Reloading…").arg(name));
}

void SettingsPage::onMcpReload()
{
    McpManager *mcp = m_services.mcp;
    if (!mcp)
        return;
    // Set before the reload starts, so that it cannot overwrite the result text if the reload ends
    // at once.
    m_mcpStatus->setText(tr("Reloading MCP servers…"));
    // Unlike adding and removing, this passes a callback, so the label ends on the "Reloaded" text
    // and not on the summary that refreshMcpList has just written.
    refreshMcpAfterReload([this] { m_mcpStatus->setText(tr("Reloaded MCP servers.")); });
    mcp->reload();
}

// Always shows the fixed explanation first, then either the counts with the event names or a line
// saying that nothing is registered. With two events and three commands the last line starts "2
// event(s), 3 command(s):", followed by the names joined with commas.
void SettingsPage::refreshHooksStatus()
{
    HooksService *hooks = m_services.hooks;
    if (!m_hooksStatus || !hooks)
        return;
    QString text = tr("Loaded from ~/.vorlex/hooks.json (and project .vorlex/.rivode overlays).\nEvents: "
                      "sessionStart, sessionEnd, before/after tool hooks.\n");
    const QStringList events = hooks->registeredEvents();
    if (!events.isEmpty())
        text += tr("%1, %2: %3")
                    .arg(tr("%n event(s)", nullptr, int(events.size())),
                         tr("%n command(s)", nullptr, int(hooks->commandCount())), events.join(QStringLiteral(", ")));
    else
        text += tr("No hooks registered yet.");
    m_hooksStatus->setText(text);
}

void SettingsPage::onHooksReload()
{
    HooksService *hooks = m_services.hooks;
    if (!hooks)
        return;
    // The files are read off the GUI thread; the counts are right once the table is in place.
    connect(hooks, &HooksService::reloaded, this, &SettingsPage::refreshHooksStatus, Qt::SingleShotConnection);
    // Started only after the listener is connected, so the end of the reload cannot be missed.
    // Until then the label keeps showing the earlier counts.
    hooks->reload();
}

// ---- Skills ----

QString SettingsPage::projectRoot() const
{
    // An empty string stands for "no project open". The skill functions pass it on to
    // SkillsProvider as it is, and onSkillNew uses it to decide whether a project location can be
    // chosen.
    WorkspaceService *workspace = m_services.workspace;
    return workspace && workspace->isOpen() ? workspace->root() : QString();
}

void SettingsPage::buildSkills()
{
    Section &s = section(QStringLiteral("skills"));
    QWidget *card = makeCard(s.page);
    auto *box = qobject_cast<QVBoxLayout *>(card->layout());
    auto *buttons = new QHBoxLayout;
    auto *create = new QPushButton(card);
    create->setObjectName(QStringLiteral("primaryButton"));
    create->setCursor(Qt::PointingHandCursor);
    auto *refresh = new QPushButton(card);
    refresh->setObjectName(QStringLiteral("ghostButton"));
    refresh->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(create);
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    box->addLayout(buttons);
    m_skillsInfo = new QLabel(card);
    m_skillsInfo->setObjectName(QStringLiteral("mutedLabel"));
    m_skillsInfo->setWordWrap(true);
    box->addWidget(m_skillsInfo);
    // The rows live in a container of their own, so refreshSkillsList can empty this layout
    // without touching the buttons and the info line above it.
    m_skillsList = new QWidget(card);
    m_skillsList->setObjectName(QStringLiteral("settingsSkillList"));
    auto *listBox = new QVBoxLayout(m_skillsList);
    listBox->setContentsMargins(0, 4, 0, 4);
    listBox->setSpacing(2);
    box->addWidget(m_skillsList);
    s.body->addWidget(card);

    onRetranslate([=] {
        create->setText(tr("New Skill"));
        refresh->setText(tr("Refresh"));
    });
    connect(create, &QPushButton::clicked, this, &SettingsPage::onSkillNew);
    connect(refresh, &QPushButton::clicked, this, &SettingsPage::refreshSkillsList);
}

// Rebuilds every row from what the provider lists now, with nothing carried over from the previous
// rows. It returns early while the section has not been built, so it can be called at any time.
void SettingsPage::refreshSkillsList()
{
    if (!m_skillsList || !m_skillsList->layout())
        return;
    QLayout *list = m_skillsList->layout();
    clearLayout(list);
    const QList<SkillsProvider::ManagedSkill> skills = SkillsProvider::listManagedSkills(projectRoot());
    m_skillsInfo->setText(
        skills.isEmpty()
            ? tr("No skills yet. Create a user or project skill to teach the agent a workflow.")
            : tr("%n skill(s). User skills apply to every workspace; project skills stay in the repo.", nullptr,
                 int(skills.size())));
    for (const SkillsProvider::ManagedSkill &managed : skills) {
        const SkillItem &skill = managed.skill;
        auto *row = new QWidget(m_skillsList);
        row->setObjectName(QStringLiteral("settingsSkillRow"));
        auto *rowBox = new QHBoxLayout(row);
        rowBox->setContentsMargins(4, 6, 4, 6);
        rowBox->setSpacing(8);
        auto *column = new QWidget(row);
        auto *columnBox = new QVBoxLayout(column);
        columnBox->setContentsMargins(0, 0, 0, 0);
        columnBox->setSpacing(1);
        const QString origin = managed.origin == SkillsProvider::SkillOrigin::Project   ? tr("Project")
                               : managed.origin == SkillsProvider::SkillOrigin::BuiltIn ? tr("Built-in")
                                                                                        : tr("User");
        // Names and descriptions come from whatever repository is open: shown as typed, never as markup.
        auto *name = new QLabel(QStringLiteral("%1 · %2").arg(skill.name, origin), column);
        name->setObjectName(QStringLiteral("settingsModelName"));
        name->setTextFormat(Qt::PlainText);
        const QString description = skill.description.trimmed();
        // A skill without a description shows its path, so the second line is not left empty. The
        // "Manual" prefix is then put before whichever of the two was chosen.
        QString detailText = description.isEmpty() ? skill.path : description;
        if (skill.disableModelInvocation)
            detailText = tr("Manual · %1").arg(detailText);
        auto *detail = new QLabel(detailText, column);
        detail->setObjectName(QStringLiteral("mutedLabel"));
        detail->setWordWrap(true);
        detail->setTextFormat(Qt::PlainText);
        columnBox->addWidget(name);
        columnBox->addWidget(detail);
        rowBox->addWidget(column, 1);

        // Copied because the click handlers run long after the local skills list is gone.
        // Capturing the loop's references would leave them dangling.
        const QString path = skill.path;
        const QString skillName = skill.name;
        auto *open = new QPushButton(tr("Open"), row);
        open->setObjectName(QStringLiteral("ghostButton"));
        open->setCursor(Qt::PointingHandCursor);
        open->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(open, &QPushButton::clicked, this, [this, path] { onSkillOpen(path); });
        rowBox->addWidget(open, 0, Qt::AlignTop);
        // The provider decides what may be deleted. Other skills get a row with only the Open
        // button.
        if (managed.deletable) {
            auto *remove = new QPushButton(tr("Delete"), row);
            remove->setObjectName(QStringLiteral("ghostButton"));
            remove->setCursor(Qt::PointingHandCursor);
            remove->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            // The handler rebuilds this list while the button's click is still being delivered, so
            // the row must outlive that call.
            connect(remove, &QPushButton::clicked, this, [this, path, skillName] { onSkillDelete(path, skillName); });
            rowBox->addWidget(remove, 0, Qt::AlignTop);
        }
        list->addWidget(row);
    }
}

void SettingsPage::onSkillOpen(const QString &path)
{
    // The page does not open files itself but asks whoever listens to the signal. A blank path is
    // dropped here, so callers need not check for one.
    if (!path.trimmed().isEmpty())
        emit openFileRequested(path);
}

// Asks, deletes, then refreshes. If the deletion fails, the provider's error is shown and neither
// the agent's context nor the list is touched.
void SettingsPage::onSkillDelete(const QString &path, const QString &name)
{
    QMessageBox ask(QMessageBox::Question, tr("Delete Skill"), tr("Delete “%1”? This cannot be undone.").arg(name),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setTextFormat(Qt::PlainText);
    // With No as the default, pressing Enter by habit does not delete. Closing the box in any way
    // other than Yes also ends the function below.
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes)
        return;
    QString error;
    if (!SkillsProvider::deleteManagedSkill(path, &error, projectRoot())) {
        plainWarning(this, tr("Delete Skill"), error);
        return;
    }
    // Done only after a successful deletion, so that the agent does not go on working with a
    // prompt context built while the skill existed. The page also works without an agent.
    if (m_services.agent)
        m_services.agent->invalidatePromptContext();
    refreshSkillsList();
}

// Runs a modal dialog that lives on the stack. The fields are its children and are destroyed with
// it, but after exec() returns the dialog is only hidden, so their values can still be read for
// the request.
void SettingsPage::onSkillNew()
{
    QDialog dialog(this);
    dialog.setWindowTitle(tr("New Skill"));
    auto *form = new QFormLayout(&dialog);
    auto *name = new QLineEdit(&dialog);
    name->setObjectName(QStringLiteral("settingsSkillName"));
    name->setPlaceholderText(QStringLiteral("code-review"));
    auto *description = new QLineEdit(&dialog);
    description->setObjectName(QStringLiteral("settingsSkillDescription"));
    description->setPlaceholderText(tr("What this skill does and when to use it"));
    auto *location = new QComboBox(&dialog);
    location->setObjectName(QStringLiteral("settingsSkillLocation"));
    // The item data becomes request.projectScope: false for the user folder, true for the project.
    location->addItem(tr("User (~/.vorlex/skills)"), false);
    location->addItem(tr("Project (.vorlex/skills)"), true);
    // Without an open project the box is locked on its first entry, so projectScope can only be
    // false. This depends on the user location being added first.
    location->setEnabled(!projectRoot().isEmpty());
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(tr("Name"), name);
    form->addRow(tr("Description"), description);
    form->addRow(tr("Location"), location);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;

    SkillsProvider::SkillCreateRequest request;
    request.name = name->text();
    request.description = description->text();
    request.projectScope = location->currentData().toBool();
    // Name and description are passed on exactly as typed. Nothing is checked here, so a refusal
    // arrives as result.ok being false with its reason in result.error.
    const SkillCreateResult result = SkillsProvider::createUserSkill(request, projectRoot());
    if (!result.ok) {
        plainWarning(this, tr("New Skill"), result.error);
        return;
    }
    if (m_services.agent)
        m_services.agent->invalidatePromptContext();
    // The new skill is listed first and then opened for editing through the path that the provider
    // returned.
    refreshSkillsList();
    onSkillOpen(result.path);
}
