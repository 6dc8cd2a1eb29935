#pragma once

#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>

// Pieces the SSH dialogs share, named as the theme sheets select them.
namespace SshDialogParts {

// A label shown as text: host names and remote messages come from outside.
inline QLabel *label(const QString &objectName, const QString &text, QWidget *parent, bool wrap = false)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

// An editable host box that keeps what was typed.
inline QComboBox *hostCombo(const QStringList &hosts, const QString &placeholder, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->addItems(hosts);
    box->lineEdit()->setPlaceholderText(placeholder);
    // Enter must not swap what was typed for an item that differs in case.
    if (QCompleter *completer = box->completer())
        completer->setCaseSensitivity(Qt::CaseSensitive);
    return box;
}

} // namespace SshDialogParts
