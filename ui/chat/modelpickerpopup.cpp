#include "ui/chat/modelpickerpopup.h"

#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "core/settings/modelselection.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
const char kModelIdProperty[] = "modelId";
const char kSearchTextProperty[] = "searchText";
} // namespace

ModelPickerPopup::ModelPickerPopup(QWidget *parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
    , m_selectedId(ModelSelection::autoId())
{
    setObjectName(QStringLiteral("modelPickerPopup"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFrameShape(QFrame::StyledPanel);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);
    root->setSpacing(6);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("modelPickerSearch"));
    m_search->setClearButtonEnabled(true);
    m_search->installEventFilter(this);
    root->addWidget(m_search);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *host = new QWidget(scroll);
    host->setObjectName(QStringLiteral("modelPickerList"));
    m_listLayout = new QVBoxLayout(host);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(1);
    m_listLayout->addStretch(1);
    scroll->setWidget(host);
    root->addWidget(scroll, 1);

    m_addModels = new QPushButton(this);
    m_addModels->setObjectName(QStringLiteral("ghostButton"));
    m_addModels->setFlat(true);
    m_addModels->setCursor(Qt::PointingHandCursor);
    root->addWidget(m_addModels, 0, Qt::AlignLeft);
    connect(m_addModels, &QPushButton::clicked, this, [this] {
        hide();
        emit addModelsRequested();
    });
    connect(m_search, &QLineEdit::textChanged, this, &ModelPickerPopup::applyFilter);

    resize(300, 360);
}

void ModelPickerPopup::popupAt(QWidget *anchor, AppSettings *settings, const QString &currentId)
{
    m_settings = settings;
    const QString trimmed = currentId.trimmed();
    m_selectedId = trimmed.isEmpty() ? ModelSelection::autoId() : trimmed;
    m_search->setPlaceholderText(tr("Search models"));
    m_addModels->setText(tr("Add models"));
    m_search->clear();
    rebuildList();
    applyFilter();

    QPoint at = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height())) : QPoint(0, 0);
    if (const QScreen *screen = anchor ? anchor->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() - width())));
        at.setY(qBound(area.top(), at.y(), qMax(area.top(), area.bottom() - height())));
    }
    move(at);
    show();
    raise();
    m_search->setFocus(Qt::PopupFocusReason);
}

void ModelPickerPopup::rebuildList()
{
    for (QPushButton *row : std::as_const(m_rows))
        row->deleteLater();
    m_rows.clear();

    struct Entry {
        QString id;
        QString label;
        QString searchText;
    };
    QList<Entry> entries;
    entries.append({ModelSelection::autoId(), tr("Auto"), QStringLiteral("auto")});
    const QStringList enabledIds = m_settings ? m_settings->listPref(QStringLiteral("enabled_models")) : QStringList();
    const QList<CatalogModel> models = ModelCatalog::instance()->enabledModels(enabledIds);
    for (const CatalogModel &model : models) {
        const bool fast = m_settings ? m_settings->modelFast(model.id) : true;
        entries.append({model.id, ModelSelection::triggerLabel(model.id, ModelSelection::displayNameOf(model), fast),
                        model.id + QLatin1Char(' ') + model.displayName + QLatin1Char(' ') + model.description});
    }

    int at = 0;
    for (const Entry &entry : std::as_const(entries)) {
        // A push button paints its text as plain text: names from the server stay text.
        auto *row = new QPushButton(entry.label, m_listLayout->parentWidget());
        row->setObjectName(QStringLiteral("modelPickerRow"));
        row->setFlat(true);
        row->setCheckable(true);
        row->setChecked(entry.id == m_selectedId);
        row->setCursor(Qt::PointingHandCursor);
        row->setProperty(kModelIdProperty, entry.id);
        row->setProperty(kSearchTextProperty, entry.searchText.toLower());
        const QString id = entry.id;
        connect(row, &QPushButton::clicked, this, [this, id] { choose(id); });
        m_listLayout->insertWidget(at++, row);
        m_rows.append(row);
    }
}

void ModelPickerPopup::applyFilter()
{
    const QString needle = m_search->text().trimmed().toLower();
    for (QPushButton *row : std::as_const(m_rows))
        row->setVisible(needle.isEmpty() || row->property(kSearchTextProperty).toString().contains(needle));
}

void ModelPickerPopup::choose(const QString &id)
{
    m_selectedId = id;
    hide();
    emit modelChosen(id);
}

bool ModelPickerPopup::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            hide();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            for (QPushButton *row : std::as_const(m_rows)) {
                if (!row->isHidden()) {
                    choose(row->property(kModelIdProperty).toString());
                    return true;
                }
            }
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}
