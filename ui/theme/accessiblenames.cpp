// Accessible names of glyph and icon controls, taken from their tips as the
// tips are set, so both follow the window's language.
#include "ui/theme/accessiblenames.h"

#include <QAbstractButton>
#include <algorithm>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QPointer>
#include <QTabBar>
#include <QToolButton>
#include <QTextDocument>
#include <QWidget>

namespace {

// The name and description this helper gave: a control whose names differ
// was named by hand.
const char *const kGivenName = "vorlexTipName";
const char *const kGivenDescription = "vorlexTipDescription";

bool hasLetter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isLetter(); });
}

QString plainTip(const QString &tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip.trimmed();
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText().trimmed();
}

bool namedByTip(const QWidget *w)
{
    if (const auto *button = qobject_cast<const QAbstractButton *>(w))
        return !hasLetter(button->text());
    return qobject_cast<const QComboBox *>(w) == nullptr && w->focusPolicy() != Qt::NoFocus;
}

// A text field's placeholder says what goes in it.
QString placeholderOf(const QWidget *w)
{
    if (const auto *line = qobject_cast<const QLineEdit *>(w))
        return line->placeholderText();
    if (const auto *text = qobject_cast<const QTextEdit *>(w))
        return text->placeholderText();
    if (const auto *plain = qobject_cast<const QPlainTextEdit *>(w))
        return plain->placeholderText();
    return {};
}

// A tab bar names its scroll buttons once, when it is made: after a switch
// of language they spoke the old one. Qt's own words are used.
void renameScrollButtons(QTabBar *tabs)
{
    for (QToolButton *button : tabs->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly)) {
        if (button->objectName() == QLatin1String("ScrollLeftButton"))
            button->setAccessibleName(QCoreApplication::translate("QTabBar", "Scroll Left"));
        else if (button->objectName() == QLatin1String("ScrollRightButton"))
            button->setAccessibleName(QCoreApplication::translate("QTabBar", "Scroll Right"));
    }
}

class TipFollower final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!watched->isWidgetType())
            return false;
        const QEvent::Type type = event->type();
        if (type == QEvent::LanguageChange) {
            if (auto *tabs = qobject_cast<QTabBar *>(watched))
                renameScrollButtons(tabs);
        }
        if (type == QEvent::ToolTipChange || type == QEvent::Show || type == QEvent::FocusIn) {
            AccessibleNames::name(static_cast<QWidget *>(watched));
        } else if (type == QEvent::LanguageChange && !placeholderOf(static_cast<QWidget *>(watched)).isEmpty()) {
            // The placeholder is translated after this event: named once it is.
            QPointer<QWidget> field = static_cast<QWidget *>(watched);
            QMetaObject::invokeMethod(
                watched, [field] { AccessibleNames::name(field); }, Qt::QueuedConnection);
        }
        return false;
    }
};

} // namespace

QString AccessibleNames::headOfTip(const QString &tip)
{
    QString head = tip;
    for (const QString &stop : {QStringLiteral("\n"), QStringLiteral(" ("), QStringLiteral(" \u00b7 "),
                                QStringLiteral(" \u2014 ")}) {
        const qsizetype at = head.indexOf(stop);
        if (at > 0)
            head.truncate(at);
    }
    return head.trimmed();
}

void AccessibleNames::name(QWidget *control)
{
    if (!control || !(qobject_cast<QAbstractButton *>(control) || control->focusPolicy() != Qt::NoFocus))
        return;
    const QString given = control->property(kGivenName).toString();
    // Named by hand: left as it is.
    if (!control->accessibleName().isEmpty() && control->accessibleName() != given)
        return;
    const QString tip = plainTip(control->toolTip());
    const bool byTip = namedByTip(control) && !tip.isEmpty();
    // A field without a tip is read by its placeholder, without its ellipsis.
    QString placeholder = byTip ? QString() : placeholderOf(control).trimmed();
    if (placeholder.endsWith(QChar(0x2026)))
        placeholder.chop(1);
    const QString name = byTip ? headOfTip(tip) : placeholder;
    if (control->accessibleName() != name) {
        control->setAccessibleName(name);
        control->setProperty(kGivenName, name);
    }
    const QString givenDescription = control->property(kGivenDescription).toString();
    if (control->accessibleDescription().isEmpty() || control->accessibleDescription() == givenDescription) {
        const QString description = byTip && tip != name ? tip : QString();
        if (control->accessibleDescription() != description) {
            control->setAccessibleDescription(description);
            control->setProperty(kGivenDescription, description);
        }
    }
}

void AccessibleNames::install()
{
    static QPointer<TipFollower> follower;
    if (follower || !qApp)
        return;
    follower = new TipFollower(qApp);
    qApp->installEventFilter(follower);
}
