/*
 * Holds fixed lists of tool names and adjusts a list of tools to a model. hotToolsForMode picks
 * between a list for agent work and the shorter one from askHotTools, while rivodeNamespaceTools
 * gives a further list that overlaps neither. Separately, applyToAllowlist reduces the model name
 * to a family key and removes the edit tools that don't suit it through removeEquivalent. The
 * functions keep no changeable state, so they can be called in any order.
 */
#include "core/context/modetoolcatalog.h"

namespace {

// Brings different spellings of a model name to one form, so that the tests below need few
// patterns. " vendor/Some_Model " becomes "some-model": trimmed, lower case, only the part after
// the last slash, and hyphens for underscores.
QString modelFamilyKey(const QString &model)
{
    QString m = model.trimmed().toLower();
    const int slash = int(m.lastIndexOf(QLatin1Char('/')));
    if (slash >= 0)
        m = m.mid(slash + 1);
    m.replace(QLatin1Char('_'), QLatin1Char('-'));
    return m;
}

} // namespace

namespace RivodeToolCatalog {

QStringList hotToolsForMode(const QString &mode)
{
    // Trimming and lower-casing make " Plan " match too. A mode not named in the test below, an
    // empty one included, gets the full agent list with Shell and the edit tools.
    const QString m = mode.trimmed().toLower();
    if (m == QLatin1String("ask") || m == QLatin1String("chat") || m == QLatin1String("plan"))
        return askHotTools();
    static const QStringList agentHot{QStringLiteral("Shell"),           QStringLiteral("Read"),
                                      QStringLiteral("Write"),           QStringLiteral("StrReplace"),
                                      QStringLiteral("ApplyPatch"),      QStringLiteral("Grep"),
                                      QStringLiteral("Glob"),            QStringLiteral("AskQuestion"),
                                      QStringLiteral("GetDynamicTools"), QStringLiteral("CallDynamicTool")};
    return agentHot;
}

QStringList askHotTools()
{
    // Compared with the agent list, this one lacks Shell, Write, StrReplace and ApplyPatch. A tool
    // added here belongs in the agent list as well if both kinds of mode are to offer it.
    static const QStringList askHot{QStringLiteral("Read"),        QStringLiteral("Grep"),
                                    QStringLiteral("Glob"),        QStringLiteral("AskQuestion"),
                                    QStringLiteral("GetDynamicTools"), QStringLiteral("CallDynamicTool")};
    return askHot;
}

} // namespace RivodeToolCatalog

namespace RivodeEditSurface {

// Removes each entry equal to the name in any letter case, duplicates included; a null list is
// ignored.
void removeEquivalent(QStringList *list, const QString &name)
{
    if (!list)
        return;
    // Going from the back means a removal shifts only entries already visited, so none is skipped.
    for (int i = int(list->size()) - 1; i >= 0; --i) {
        if (list->at(i).compare(name, Qt::CaseInsensitive) == 0)
            list->removeAt(i);
    }
}

// Works on its own copy of the list and only ever removes names. A list that never had ApplyPatch
// won't gain it here, even when the other edit tools are taken away.
QStringList applyToAllowlist(QStringList list, const QString &model)
{
    const QString m = modelFamilyKey(model);
    // The pattern may occur anywhere in the key, so longer names with a suffix match as well. The
    // spelling without a hyphen needs its own test, since modelFamilyKey replaces underscores but
    // inserts nothing.
    if (m.contains(QLatin1String("gpt-5")) || m.contains(QLatin1String("gpt5"))) {
        for (const char *name : {"Write", "StrReplace", "PiWrite", "PiEdit"})
            removeEquivalent(&list, QString::fromLatin1(name));
    } else {
        removeEquivalent(&list, QStringLiteral("ApplyPatch"));
    }
    // This test stands apart from the branch above: such a model loses ApplyPatch there and
    // EditNotebook here.
    if (m.contains(QLatin1String("gemini-3")) || m.contains(QLatin1String("gemini3")))
        removeEquivalent(&list, QStringLiteral("EditNotebook"));
    return list;
}

} // namespace RivodeEditSurface

QStringList RivodeToolCatalog::rivodeNamespaceTools()
{
    // These names should stay out of the two hot lists, or a tool would be offered both directly
    // and through the namespace. The list is built once and is the same for every mode.
    static const QStringList tools{
        QStringLiteral("Await"),          QStringLiteral("AwaitShell"),         QStringLiteral("Delete"),
        QStringLiteral("EditNotebook"),   QStringLiteral("TodoWrite"),          QStringLiteral("ReadTodos"),
        QStringLiteral("ReadLints"),      QStringLiteral("SwitchMode"),         QStringLiteral("Task"),
        QStringLiteral("WebSearch"),      QStringLiteral("WebFetch"),           QStringLiteral("XSearch"),
        QStringLiteral("CodeLineage"),    QStringLiteral("SemanticSearch"),     QStringLiteral("Ls"),
        QStringLiteral("CreatePlan"),     QStringLiteral("ComputerUse"),        QStringLiteral("CreateAgent"),
        QStringLiteral("CreateTask"),     QStringLiteral("SendToTask"),         QStringLiteral("CommunicateUpdate"),
        QStringLiteral("UpdateCurrentStep"), QStringLiteral("SendFinalSummary"), QStringLiteral("SendToUser"),
        QStringLiteral("GenerateImage"),  QStringLiteral("GenerateVideo"),      QStringLiteral("CreateGoal"),
        QStringLiteral("UpdateGoal"),     QStringLiteral("SearchConversations"), QStringLiteral("ConnectScm"),
        QStringLiteral("SetActiveBranch"), QStringLiteral("ReadMcpResource"),   QStringLiteral("FetchMcpResource"),
        QStringLiteral("ListMcpResources"), QStringLiteral("McpAuth"),          QStringLiteral("RecordScreen"),
        QStringLiteral("ApplyAgentDiff")};
    return tools;
}
