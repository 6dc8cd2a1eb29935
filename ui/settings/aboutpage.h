#pragma once

#include "ui/window/uiservices.h"

#include <QWidget>

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

// The workbench page that introduces the product and reports on the
// installed build: the painted logo, a version chip that copies the version,
// feature tiles, build facts, links, diagnostics and the update button, which
// mirrors and drives the update service. Its look is the sheets' About
// section. Needs UiServices::theme, ::locale and ::update; without them the
// logo keeps the dark accent, the language is the system's and the update
// button only shows its fallback text.
class AboutPage final : public QWidget {
    Q_OBJECT
public:
    explicit AboutPage(const UiServices &services, QWidget *parent = nullptr);

    void retranslateUi();
    void refreshFacts();
    void refreshLogo();
    void syncUpdateButton();
    void onUpdateClicked();
    void copyVersion();
    void copyDiagnostics();
    void showCopiedFeedback(bool diagnostics);
    [[nodiscard]] QString diagnosticsText() const;
    void updateColumnWidth();
    void updateResponsiveLayout();

    static constexpr int kFeedbackMs = 1800;
    static constexpr int kMaxColumnWidth = 680;
    static constexpr int kMinColumnWidth = 240;
    static constexpr int kNarrowPageWidth = 600;
    static constexpr int kStackedColumnWidth = 560;

    [[nodiscard]] static QUrl websiteUrl();
    [[nodiscard]] static QUrl qtLicensingUrl();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void build();
    QPushButton *makeActionButton(const QString &objectName);
    QWidget *makeTile(QLabel **kicker, QLabel **title, QLabel **body);
    QWidget *makeFact(QLabel **label, QLabel **value);
    void restoreChip();
    [[nodiscard]] QString languageName() const;

    UiServices m_services;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_column = nullptr;
    QBoxLayout *m_heroLayout = nullptr;
    QBoxLayout *m_tilesLayout = nullptr;
    QBoxLayout *m_cardsLayout = nullptr;
    QLabel *m_logo = nullptr;
    QLabel *m_kicker = nullptr;
    QPushButton *m_versionChip = nullptr;
    QLabel *m_mutedChip = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_tagline = nullptr;
    QLabel *m_tileKickers[3] = {};
    QLabel *m_tileTitles[3] = {};
    QLabel *m_tileBodies[3] = {};
    QLabel *m_buildTitle = nullptr;
    QLabel *m_factLabels[5] = {};
    QLabel *m_factValues[5] = {};
    QLabel *m_resourcesTitle = nullptr;
    QPushButton *m_websiteButton = nullptr;
    QPushButton *m_updateButton = nullptr;
    QLabel *m_updateStatus = nullptr;
    QPushButton *m_licensingButton = nullptr;
    QPushButton *m_diagnosticsButton = nullptr;
    QLabel *m_copyStatus = nullptr;
    QLabel *m_footer = nullptr;
    QTimer *m_feedbackTimer = nullptr;
    bool m_feedbackForDiagnostics = false;
    QString m_versionText;
};
