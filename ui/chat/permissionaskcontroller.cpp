#include "ui/chat/permissionaskcontroller.h"

#include "core/prefs/commandcoverage.h"
#include "core/prefs/prefruntime.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace {

// Past this the box shows the start and keeps the whole text under "Show Details".
constexpr qsizetype kShownChars = 600;

QString visible(const QString &text)
{
    return PermissionAskController::visibleText(text);
}

QString stringAt(const QJsonObject &object, const char *key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isString() ? v.toString().trimmed() : QString();
}

QJsonObject shownArguments(const QJsonObject &arguments)
{
    QJsonObject out;
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        if (!it.key().startsWith(QLatin1Char('_')))
            out.insert(it.key(), it.value());
    }
    return out;
}

} // namespace

PermissionAskController::PermissionAskController(PermissionEngine *engine, QWidget *dialogParent, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_dialogParent(dialogParent)
{
    if (m_engine)
        connect(m_engine, &PermissionEngine::askRequested, this, &PermissionAskController::onAskRequested);
}

void PermissionAskController::setInlineHandler(InlineHandler handler)
{
    m_inlineHandler = std::move(handler);
}

void PermissionAskController::onAskRequested(const PermissionAsk &ask)
{
    if (!m_engine || ask.id.isEmpty() || m_inFlight.contains(ask.id))
        return;
    m_inFlight.insert(ask.id);
    // Handled on the next turn, so an ask answered in the meantime (the local
    // API, a second emission's handler) is not shown at all.
    QTimer::singleShot(0, this, [this, ask] { handle(ask); });
}

void PermissionAskController::handle(const PermissionAsk &ask)
{
    bool pending = false;
    const QList<PermissionAsk> asks = m_engine->pendingAsks();
    for (const PermissionAsk &candidate : asks) {
        if (candidate.id == ask.id) {
            pending = true;
            break;
        }
    }
    if (pending) {
        // A copy: the handler may replace itself while it runs.
        const InlineHandler handler = m_inlineHandler;
        if (!handler || !handler(ask))
            showDialog(ask);
    }
    m_inFlight.remove(ask.id);
}

QString PermissionAskController::askedText(const PermissionAsk &ask)
{
    const QJsonObject arguments = ask.context.value(QStringLiteral("arguments")).toObject();
    const struct {
        const char *key;
        QString label;
    } subjects[] = {
        {"command", tr("Command: %1")},
        {"path", tr("Path: %1")},
        {"url", tr("URL: %1")},
    };
    for (const QJsonObject &source : {ask.context, arguments}) {
        for (const auto &subject : subjects) {
            const QString value = stringAt(source, subject.key);
            if (value.isEmpty())
                continue;
            QString asked = subject.label.arg(visible(value));
            if (qstrcmp(subject.key, "command") == 0) {
                // Where and with what it runs, as the chat card shows it: the
                // folder decides which files it reads, the variables and input
                // as the engine took them from the call.
                const QString folder = stringAt(ask.context, "working_directory");
                asked += QLatin1Char('\n')
                    + (folder.isEmpty() ? tr("Folder: the shell's current folder") : tr("Folder: %1").arg(visible(folder)));
                const CommandExtras extras = CommandExtras::fromArguments(ask.context);
                for (const auto &variable : extras.environment)
                    asked += QLatin1Char('\n')
                        + tr("Environment: %1").arg(visible(variable.first + QLatin1Char('=') + variable.second));
                if (!extras.standardInput.isEmpty())
                    asked += QLatin1Char('\n') + tr("Standard input: %1").arg(visible(extras.standardInput));
            }
            return asked;
        }
    }
    const QJsonObject shown = shownArguments(arguments);
    if (shown.isEmpty())
        return QString();
    return tr("Arguments: %1")
        .arg(visible(QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact))));
}

QString PermissionAskController::visibleText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t u = text.at(i).unicode();
        qsizetype width = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            u = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        // Controls, and the characters that draw nothing or move others
        // (direction marks, zero-width spaces and joiners, tags, line and
        // paragraph separators): the words shown are the words that run.
        const QChar::Category category = QChar::category(u);
        const bool control = (u < 0x20 && u != u'\n' && u != u'\t') || u == 0x7F || (u >= 0x80 && u < 0xA0);
        // Joiners between two letters of a script that joins (Persian, an
        // emoji sequence) are part of the word as it reads.
        const bool joins = (u == 0x200C || u == 0x200D) && i > 0 && i + 1 < text.size()
            && text.at(i - 1).unicode() > 0x7F && text.at(i + 1).unicode() > 0x7F
            && text.at(i - 1).category() != QChar::Other_Format && text.at(i + 1).category() != QChar::Other_Format;
        const bool hidden = (category == QChar::Other_Format && !joins) || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph;
        if (control || hidden)
            out += u > 0xFFFF ? QStringLiteral("\\U%1").arg(uint(u), 8, 16, QLatin1Char('0'))
                              : QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            out += text.mid(i, width);
        i += width - 1;
    }
    return out;
}

QString PermissionAskController::shellCommand(const PermissionAsk &ask)
{
    if (ask.permission != QLatin1String("terminal.execute"))
        return QString();
    return stringAt(ask.context, "command");
}

QStringList PermissionAskController::alwaysPrefixes(const PermissionAsk &ask)
{
    return grantShownAs(shellCommand(ask));
}

QStringList PermissionAskController::grantShownAs(const QString &command)
{
    // A command holding a character the question writes out gets no grant:
    // its words could not be shown as the grant would hold them.
    if (command.isEmpty() || visibleText(command) != command)
        return {};
    return grantPrefixes(command);
}

QString PermissionAskController::alwaysText(const PermissionAsk &ask)
{
    const QStringList prefixes = alwaysPrefixes(ask);
    if (prefixes.isEmpty())
        return QString();
    // The chat card's words: a grant made beside variables or input holds only with the same ones.
    const bool extras = !CommandExtras::fromArguments(ask.context).isEmpty();
    // Several names are granted each on its own, not only together.
    if (prefixes.size() > 1)
        return (extras ? tr("Always Allow: each of %1 runs without asking with these variables and input, "
                            "with any arguments, in any folder, until Vorlex quits")
                       : tr("Always Allow: each of %1 runs without asking, with any arguments, in any "
                            "folder, until Vorlex quits"))
            .arg(visible(prefixes.join(QStringLiteral(", "))));
    return (extras ? tr("Always Allow: %1 runs without asking with these variables and input, "
                        "with any arguments, in any folder, until Vorlex quits")
                   : tr("Always Allow: %1 runs without asking, with any arguments, in any "
                        "folder, until Vorlex quits"))
        .arg(visible(prefixes.join(QStringLiteral(", "))));
}

QString PermissionAskController::dialogText(const PermissionAsk &ask)
{
    const QString toolLine = ask.tool.isEmpty() ? QString() : tr("\nTool: %1").arg(visible(ask.tool));
    QString asked = askedText(ask);
    if (asked.size() > kShownChars)
        asked = asked.left(kShownChars) + QStringLiteral("…");
    QString askedLine = asked.isEmpty() ? QString() : QStringLiteral("\n") + asked;
    if (const QString always = alwaysText(ask); !always.isEmpty())
        askedLine += QStringLiteral("\n\n") + always;
    // One pass, so a "%" in the permission id, the tool name or the command stays literal.
    return tr("Vorlex needs permission:\n\n%1%2%3\n\nAllow this request?")
        .arg(visible(ask.permission), toolLine, askedLine);
}

void PermissionAskController::showDialog(const PermissionAsk &ask)
{
    QMessageBox box(QMessageBox::Question, tr("Permission request"), dialogText(ask), QMessageBox::NoButton,
                    m_dialogParent.data());
    box.setObjectName(QStringLiteral("permissionAskBox"));
    // Tool names, commands and permission ids come from the agent: never read as markup.
    box.setTextFormat(Qt::PlainText);
    const QString asked = askedText(ask);
    if (asked.size() > kShownChars)
        box.setDetailedText(asked);
    QPushButton *once = box.addButton(tr("Allow once"), QMessageBox::AcceptRole);
    once->setObjectName(QStringLiteral("permissionAllowOnce"));
    // A question to the user is answered once; the engine keeps no grant of it.
    // A command is granted as the chat card grants it: its program (and
    // subcommand) words, never all of terminal.execute.
    QPushButton *conversation = nullptr;
    QPushButton *always = nullptr;
    const QStringList prefixes = alwaysPrefixes(ask);
    if (ask.permission == QLatin1String("terminal.execute")) {
        if (!prefixes.isEmpty()) {
            always = box.addButton(tr("Always Allow"), QMessageBox::YesRole);
            always->setObjectName(QStringLiteral("permissionAlwaysAllow"));
        }
    } else if (!PermissionCatalog::isAgentInteraction(ask.permission)) {
        conversation = box.addButton(tr("Allow for this conversation"), QMessageBox::YesRole);
        conversation->setObjectName(QStringLiteral("permissionAllowConversation"));
    }
    QPushButton *deny = box.addButton(QMessageBox::No);
    // A stray Enter must never approve something the user has not read.
    box.setDefaultButton(deny);
    box.setEscapeButton(deny);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    QAbstractButton *clicked = box.clickedButton();
    const bool allow = clicked && (clicked == once || clicked == conversation || clicked == always);
    QJsonObject payload;
    if (conversation && clicked == conversation)
        payload.insert(QStringLiteral("grant_scope"), QStringLiteral("conversation"));
    if (always && clicked == always) {
        // The engine makes the grants with the variables and input it held
        // back; the session's rules take them for any other caller too.
        payload.insert(QStringLiteral("smart_always_prefixes"), QJsonArray::fromStringList(prefixes));
        for (const QString &prefix : prefixes)
            PrefRuntime::grantSmartCommandSession(prefix, CommandExtras::fromArguments(ask.context));
    }
    if (m_engine)
        (void)m_engine->resolveAsk(ask.id, allow, nullptr, nullptr, payload);
}
