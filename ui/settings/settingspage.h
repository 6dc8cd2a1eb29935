#pragma once

#include "core/account/billingresult.h"
#include "core/account/entitlementsinfo.h"
#include "ui/window/uiservices.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class ModelPickerPopup;
class ModelPickerTrigger;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QVBoxLayout;
class SettingsPrefsPanel;
struct ModelsResult;
class QTimer;
class UsageMeter;

// The workbench's settings page: a navigation column of thirteen sections
// beside their pages. Every control writes through the settings store the
// moment its edit is complete; there is no Apply step. Needs the settings
// store; uses the service client, the session and the entitlements when given.
class SettingsPage final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(const UiServices &services, QWidget *parent = nullptr);

    void showSection(const QString &id);
    void retranslateUi();
    void setAccountInfo(bool signedIn, const QString &displayName, const QString &email);

    [[nodiscard]] QString currentSectionId() const;
    [[nodiscard]] bool isDirty() const { return m_dirty; }
    // Delays of a watched payment's status polling: before the first request,
    // and after each answer that is not final (2.5 s and 3 s unless set).
    void setPaymentPollDelays(int firstMs, int nextMs);

signals:
    void signInRequested();
    void signOutRequested();
    void dirtyChanged(bool dirty);
    void openFileRequested(const QString &absolutePath);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Section {
        QString id;
        QWidget *page = nullptr;
        QLabel *title = nullptr;
        QLabel *lede = nullptr;
        QVBoxLayout *body = nullptr;
        SettingsPrefsPanel *panel = nullptr;
    };

    // Frame
    void buildUi();
    void loadFromSettings();
    void onSectionChanged(int row);
    void applySearchFilter(const QString &text);
    void updateDirtyState();
    void applyResponsiveLayout();
    void connectServices();
    Section &section(const QString &id);
    SettingsPrefsPanel *addPanel(const QString &id);
    // Runs `apply` now and again at every retranslation.
    void onRetranslate(const std::function<void()> &apply);
    QLabel *fieldLabel(QWidget *parent);

    // General and Appearance
    void buildGeneral();
    void buildAppearance();
    void onLanguageChanged(int index);
    void onThemeChanged(int index);

    // Agents
    void buildAgents();
    void loadAgents();
    void onAiTimeoutChanged(int ms);
    void onAgentAutoApplyChanged(bool on);
    void onAgentPermissionChanged(int index);
    void onShellConfineChanged(bool on);
    void onShellDenyNetworkChanged(bool on);
    void onShellSandboxChanged(int index);
    void onAgentProtocolChanged(int index);
    void onShellDenyEditingFinished();
    void onShellAllowEditingFinished();
    void saveKey(QLineEdit *field, QLabel *error, bool (AppSettings::*setter)(const QString &, QString *));
    void setKeyText(QLineEdit *field, QLabel *error, const QString &stored);

    // The key fields. Their values live in the secure store, which may wait
    // seconds on the keyring: it is read and written off the GUI thread, one
    // job after another so that a read never overtakes the write before it.
    struct KeyJobResult {
        QStringList keys; // OpenAI, Anthropic, Google, web search
        bool stored = false;
        QString keyringIssue;
    };
    struct KeyJob {
        std::function<KeyJobResult()> work;
        std::function<void(const KeyJobResult &)> done;
        bool read = false;
    };
    void loadKeys();
    void queueKeyJob(KeyJob job);
    void runNextKeyJob();
    void refreshKeyFields();

    // Network
    void buildNetwork();
    void loadNetwork();
    void onOfficialApiToggled(bool official);
    void onApiUrlTextChanged(const QString &text);
    void onApiUrlEditingFinished();
    void refreshApiUrlControls();
    void onLocalApiChanged();
    void onWebSearchProviderChanged(int index);
    void onWebSearchApiKeyEditingFinished();

    // Models
    void buildModels();
    void refreshModelTriggers();
    void openDefaultModelPicker(QWidget *anchor);
    void onDefaultModelChosen(const QString &id);
    void rebuildEnabledModelsList();
    void setCatalogModelEnabled(const QString &id, bool on);
    void applyCatalogModelRowEnabled(QWidget *row, bool enabled);
    void updateEnabledModelsActions(int disabled);
    void showModelListHint(const QString &text);
    void refreshAiModels();
    void renderAiModels(const ModelsResult &result);
    [[nodiscard]] QString selectedModelId() const;

    // MCP, hooks and skills
    void buildMcp();
    void buildSkills();
    void refreshMcpList();
    void onMcpTransportChanged(int index);
    void onMcpAdd();
    void onMcpRemove();
    void onMcpReload();
    void refreshMcpAfterReload(const std::function<void()> &then = {});
    void refreshHooksStatus();
    void onHooksReload();
    void refreshSkillsList();
    void onSkillNew();
    void onSkillOpen(const QString &path);
    void onSkillDelete(const QString &path, const QString &name);
    [[nodiscard]] QString projectRoot() const;

    // Extra folders and settings tools
    void buildTools();
    void refreshExtraFolders();
    void onExtraFolderAdd();
    void onExtraFolderRemove();
    void persistExtraFolders();
    void importVsCodeSettings();
    void createIgnoreFile();
    void runNetworkDiagnostics();

    // Plans and checkout
    void buildPlans();
    void renderPlans(const PlansResult &result);
    void selectPlan(const QString &code);
    void checkoutPlan(const QString &code);
    void refreshPlanCardSelection();
    [[nodiscard]] bool selectedPlanIsFree() const;
    [[nodiscard]] bool freePlanClaimable() const;
    [[nodiscard]] bool isCurrentPlan(const QString &code) const;
    void renderGateways(const GatewaysResult &result);
    [[nodiscard]] QString selectedGatewayId() const;
    void syncCheckoutControls();
    void updateCheckoutSummary();
    void buySelectedPlan();
    void openPhoneVerify(bool resumePurchase);
    void onCheckoutFinished(const CheckoutResult &result);
    void pollPaymentStatus();
    void onPaymentFinished(const PaymentStatusResult &result);
    void setPaymentBusy(bool busy);
    void buildBilling();
    void refreshBillingHistory();
    void renderTopupPackages(const TopupPackagesResult &result);
    void buySelectedTopup();
    void renderInvoices(const InvoiceListResult &result);
    void payOpenInvoice(int invoiceId);
    void renderPayments(const PaymentListResult &result);
    void showHistorySignedOut();

    // Account and plan status
    void buildAccount();
    void buildPlanStatus();
    void syncAccountFromSession();
    void renderEntitlements(const EntitlementsInfo &info);
    void refreshPlans();
    // After a payment went through: the account's figures are fetched anew, not from the throttled cache.
    void refreshAfterPayment();
    // Runs `use` with the stored access token, read off the GUI thread.
    void withAccessToken(const std::function<void(const QString &)> &use);

    UiServices m_services;
    AppSettings *m_settings = nullptr;

    QHBoxLayout *m_root = nullptr;
    QWidget *m_nav = nullptr;
    QLabel *m_navTitle = nullptr;
    QLineEdit *m_search = nullptr;
    QListWidget *m_sectionList = nullptr;
    QStackedWidget *m_stack = nullptr;
    QList<Section> m_sections;
    QList<std::function<void()>> m_retranslators;

    bool m_loading = false;
    bool m_dirty = false;
    bool m_signedIn = false;
    QString m_accountName;
    QString m_accountEmail;

    // General and Appearance
    QComboBox *m_languageCombo = nullptr;
    QComboBox *m_themeCombo = nullptr;

    // Agents
    QLabel *m_modeChip = nullptr;
    ModelPickerTrigger *m_agentModelTrigger = nullptr;
    QSpinBox *m_timeoutSpin = nullptr;
    QCheckBox *m_autoApplyCheck = nullptr;
    QComboBox *m_permissionCombo = nullptr;
    QCheckBox *m_debugPromptCheck = nullptr;
    QCheckBox *m_confineCheck = nullptr;
    QPlainTextEdit *m_denyEdit = nullptr;
    QPlainTextEdit *m_allowEdit = nullptr;
    QComboBox *m_sandboxCombo = nullptr;
    QCheckBox *m_denyNetworkCheck = nullptr;
    QComboBox *m_protocolCombo = nullptr;
    QLabel *m_planMeta = nullptr;
    QCheckBox *m_openAiCheck = nullptr;
    QLineEdit *m_openAiKey = nullptr;
    QLabel *m_openAiKeyError = nullptr;
    QLineEdit *m_openAiBaseUrl = nullptr;
    QCheckBox *m_anthropicCheck = nullptr;
    QLineEdit *m_anthropicKey = nullptr;
    QLabel *m_anthropicKeyError = nullptr;
    QCheckBox *m_googleCheck = nullptr;
    QLineEdit *m_googleKey = nullptr;
    QLabel *m_googleKeyError = nullptr;

    // Network
    QCheckBox *m_officialCheck = nullptr;
    QLineEdit *m_apiUrlEdit = nullptr;
    QLabel *m_customWarning = nullptr;
    QLabel *m_apiUrlError = nullptr;
    QCheckBox *m_localApiCheck = nullptr;
    QLineEdit *m_localApiHost = nullptr;
    QSpinBox *m_localApiPort = nullptr;
    QLabel *m_localApiHostError = nullptr;
    QComboBox *m_webSearchCombo = nullptr;
    QLineEdit *m_webSearchKey = nullptr;
    QLabel *m_webSearchKeyError = nullptr;

    // Key fields
    QList<KeyJob> m_keyJobs;
    bool m_keyJobRunning = false;
    bool m_keysLoaded = false;
    // Which save of a field came last: a read that began before it does not
    // overwrite the field, nor does an older save's answer.
    quint64 m_keySaveSerial = 0;
    QHash<QLineEdit *, quint64> m_keySaves;

    // Models
    ModelPickerTrigger *m_modelsTrigger = nullptr;
    QLineEdit *m_modelSearch = nullptr;
    QWidget *m_modelList = nullptr;
    QVBoxLayout *m_modelListLayout = nullptr;
    QLabel *m_modelListHint = nullptr;
    QPushButton *m_showModelsButton = nullptr;
    QPushButton *m_enableAllButton = nullptr;
    bool m_showAllModels = true;
    QPointer<ModelPickerPopup> m_modelPopup;

    // MCP and hooks
    QListWidget *m_mcpList = nullptr;
    QLabel *m_mcpStatus = nullptr;
    QLineEdit *m_mcpName = nullptr;
    QComboBox *m_mcpTransport = nullptr;
    QLineEdit *m_mcpCommand = nullptr;
    QLineEdit *m_mcpArgs = nullptr;
    QLineEdit *m_mcpUrl = nullptr;
    QLabel *m_hooksStatus = nullptr;

    // Extra folders and settings tools
    QLabel *m_extraFoldersInfo = nullptr;
    QListWidget *m_extraFoldersList = nullptr;
    QPushButton *m_extraFolderAdd = nullptr;
    QPushButton *m_extraFolderRemove = nullptr;
    QLabel *m_diagnosticsResult = nullptr;

    // Plans and checkout
    QString m_selectedPlanCode;
    QList<PlanInfo> m_loadedPlans;
    int m_pendingPaymentId = 0;
    int m_paymentPollCount = 0;
    bool m_resumePurchaseAfterVerify = false;
    // The number was verified in this page's dialog: an account record read
    // before that (the cache shown at a refresh) must not take it back.
    bool m_phoneVerifiedHere = false;
    // One payment at a time: a checkout request out blocks every pay button,
    // and a watched payment has one poll chain.
    bool m_paymentBusy = false;
    bool m_pollInFlight = false;
    QTimer *m_pollTimer = nullptr;
    int m_pollFirstDelayMs = 2500;
    int m_pollNextDelayMs = 3000;
    QWidget *m_plansList = nullptr;
    QLabel *m_plansStatus = nullptr;
    QLabel *m_checkoutTitle = nullptr;
    QLabel *m_gatewayLabel = nullptr;
    QComboBox *m_gatewayCombo = nullptr;
    QLabel *m_gatewayHint = nullptr;
    QLabel *m_checkoutSummary = nullptr;
    QLabel *m_billingStatus = nullptr;
    QLabel *m_phoneStatus = nullptr;
    QPushButton *m_verifyMobileButton = nullptr;
    QPushButton *m_continueButton = nullptr;
    QPushButton *m_checkStatusButton = nullptr;
    QString m_selectedTopupCode;
    QLabel *m_topupHint = nullptr;
    QComboBox *m_topupCombo = nullptr;
    QPushButton *m_topupButton = nullptr;
    QWidget *m_invoicesList = nullptr;
    QWidget *m_paymentsList = nullptr;

    // Account and plan status
    EntitlementsInfo m_entitlements;
    QLabel *m_accountStatus = nullptr;
    QLabel *m_accountDetail = nullptr;
    QPushButton *m_accountButton = nullptr;
    QLabel *m_planSummary = nullptr;
    QLabel *m_walletLabel = nullptr;
    QLabel *m_renewalLabel = nullptr;
    UsageMeter *m_usageMeter = nullptr;

    // Skills
    QLabel *m_skillsInfo = nullptr;
    QWidget *m_skillsList = nullptr;
};
