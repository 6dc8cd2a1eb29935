/*
 * Turns the JSON results of language-server requests into the plain records the rest of the
 * program uses, and maps file paths to URIs and back. The parsers lean on Qt's JSON defaults: a
 * missing or wrongly typed value reads as an empty string, object or array, or as zero, so a null
 * result ends as an empty list or a record whose valid flag is false. Locations and workspace
 * symbols go through pathFromUri, and documentation goes through markupToPlain. Only the workspace
 * symbol parser depends on manager state, the current root.
 */
#include "core/lsp/lspmanager.h"

#include "core/app/filebackendpaths.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Counted in UTF-16 code units, since the text is cut with QString::left.
constexpr qsizetype kMaxHoverChars = 4000;
// Limits top-level symbols only; nested ones are held back by the next limit, which applies anew
// to each parent.
constexpr qsizetype kMaxDocumentSymbols = 500;
constexpr qsizetype kMaxSymbolChildren = 64;
constexpr qsizetype kMaxCompletionItems = 80;
constexpr qsizetype kMaxLocations = 200;

// Gives an empty string for an absent key or a non-string value, so callers test isEmpty() and
// need no type check.
QString str(const QJsonObject &object, QLatin1String key)
{
    return object.value(key).toString();
}

QJsonObject obj(const QJsonObject &object, QLatin1String key)
{
    return object.value(key).toObject();
}

// A 0-based server position as 1-based line and column.
void readPosition(const QJsonObject &position, int *line, int *column)
{
    *line = position.value(QLatin1String("line")).toInt(0) + 1;
    *column = position.value(QLatin1String("character")).toInt(0) + 1;
}

} // namespace

QString LspManager::fileUri(const QString &path)
{
    QString slashed = QDir::fromNativeSeparators(path);
    // Paths with a leading slash skip QFileInfo; the rest, drive-letter and relative ones alike,
    // are made absolute, relative ones against the process's current directory.
    if (!slashed.startsWith(QLatin1Char('/')))
        slashed = QFileInfo(slashed).absoluteFilePath();
    // Servers decode what they get: '#', '?' and '%' in a folder name must
    // travel encoded, as the root does.
    return QUrl::fromLocalFile(slashed).toString(QUrl::FullyEncoded);
}

// Decodes a file URI to a local path. Input that does not parse, or that has another scheme, comes
// back unchanged, so a result is not proof that a file exists on disk.
QString LspManager::pathFromUri(const QString &uri)
{
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid())
        return uri;
    const QString local = url.toLocalFile();
    if (local.isEmpty())
        return uri;
    if (local.startsWith(QLatin1Char('/')))
        return local;
    return QFileInfo(local).absoluteFilePath();
}

// Flattens the shapes a server may use for text: a plain string, an object with a "value" member,
// or an array mixing both. Arrays recurse, and empty parts are dropped so that they leave no stray
// blank lines between the joined ones. Markdown syntax is kept as it is.
QString LspManager::markupToPlain(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return value.toObject().value(QLatin1String("value")).toString();
    if (value.isArray()) {
        QStringList parts;
        for (const QJsonValue &element : value.toArray()) {
            const QString text = markupToPlain(element);
            if (!text.isEmpty())
                parts.append(text);
        }
        return parts.join(QStringLiteral("\n\n"));
    }
    return {};
}

LspHoverInfo LspManager::parseHoverResult(const QJsonValue &result)
{
    LspHoverInfo hover;
    if (!result.isObject())
        return hover;
    const QString text = markupToPlain(result.toObject().value(QLatin1String("contents")));
    // Trimming serves only this test; the stored text keeps its outer whitespace.
    if (text.trimmed().isEmpty())
        return hover;
    hover.valid = true;
    hover.contents = text.left(kMaxHoverChars);
    return hover;
}

LspSignatureHelp LspManager::parseSignatureHelpResult(const QJsonValue &result)
{
    LspSignatureHelp help;
    const QJsonObject object = result.toObject();
    const QJsonArray signatures = object.value(QLatin1String("signatures")).toArray();
    if (signatures.isEmpty())
        return help;
    int active = object.value(QLatin1String("activeSignature")).toInt(0);
    // An index outside the list falls back to the first signature; the list is known to be
    // non-empty here, so at() stays in range.
    if (active < 0 || active >= signatures.size())
        active = 0;
    const QJsonObject signature = signatures.at(active).toObject();
    help.label = str(signature, QLatin1String("label"));
    help.documentation = markupToPlain(signature.value(QLatin1String("documentation")));

    const QJsonArray parameters = signature.value(QLatin1String("parameters")).toArray();
    int parameter = object.value(QLatin1String("activeParameter")).toInt(0);
    if (parameter < 0 || parameter >= parameters.size())
        parameter = signature.value(QLatin1String("activeParameter")).toInt(0);
    if (parameter >= 0 && parameter < parameters.size()) {
        const QJsonObject info = parameters.at(parameter).toObject();
        const QJsonValue label = info.value(QLatin1String("label"));
        if (label.isString()) {
            help.activeParameterLabel = label.toString();
        } else if (label.isArray() && label.toArray().size() >= 2 && !help.label.isEmpty()) {
            // The label may be a pair of offsets into the signature label, end exclusive, in
            // UTF-16 units like QString's own. For "f(int a, int b)" the pair [9, 14] gives mid(9,
            // 5), which is "int b". Offsets that do not fit the label leave the parameter label
            // empty.
            const int start = label.toArray().at(0).toInt();
            const int end = label.toArray().at(1).toInt();
            if (start >= 0 && start <= end && end <= help.label.size())
                help.activeParameterLabel = help.label.mid(start, end - start);
        }
        const QString documentation = markupToPlain(info.value(QLatin1String("documentation")));
        // The parameter's text follows the signature's on a new line; the separator is added only
        // when there is something before it.
        if (!documentation.isEmpty()) {
            if (!help.documentation.isEmpty())
                help.documentation += QLatin1Char('\n');
            help.documentation += documentation;
        }
    }
    // A signature without a label has nothing to show, so it counts as no help even if
    // documentation was found.
    help.valid = !help.label.isEmpty();
    return help;
}

// Accepts both symbol shapes and recurses into children. The flat shape has no "children", so its
// loop does not run.
LspDocumentSymbol LspManager::parseDocumentSymbol(const QJsonObject &object)
{
    LspDocumentSymbol symbol;
    symbol.name = str(object, QLatin1String("name"));
    symbol.detail = str(object, QLatin1String("detail"));
    symbol.kind = object.value(QLatin1String("kind")).toInt(0);
    // A DocumentSymbol sits at its name, a SymbolInformation at its location.
    QJsonObject range = obj(object, QLatin1String("selectionRange"));
    if (range.isEmpty())
        range = obj(object, QLatin1String("range"));
    if (range.isEmpty())
        range = obj(obj(object, QLatin1String("location")), QLatin1String("range"));
    readPosition(obj(range, QLatin1String("start")), &symbol.line, &symbol.column);
    readPosition(obj(range, QLatin1String("end")), &symbol.endLine, &symbol.endColumn);
    const QJsonArray children = object.value(QLatin1String("children")).toArray();
    // Keeps the first 64 children of this node; the rest are dropped without notice. Depth is not
    // limited here.
    const qsizetype kept = qMin(children.size(), kMaxSymbolChildren);
    symbol.children.reserve(kept);
    for (qsizetype i = 0; i < kept; ++i)
        symbol.children.append(parseDocumentSymbol(children.at(i).toObject()));
    return symbol;
}

QList<LspDocumentSymbol> LspManager::parseDocumentSymbolsResult(const QJsonValue &result)
{
    QList<LspDocumentSymbol> symbols;
    if (!result.isArray())
        return symbols;
    for (const QJsonValue &element : result.toArray()) {
        if (symbols.size() >= kMaxDocumentSymbols)
            break;
        symbols.append(parseDocumentSymbol(element.toObject()));
    }
    return symbols;
}

QList<LspWorkspaceSymbol> LspManager::parseWorkspaceSymbolsResult(const QJsonValue &result) const
{
    QList<LspWorkspaceSymbol> symbols;
    if (!result.isArray())
        return symbols;
    const QString root = m_workspace ? m_workspace->root() : QString();
    for (const QJsonValue &element : result.toArray()) {
        const QJsonObject object = element.toObject();
        LspWorkspaceSymbol symbol;
        symbol.name = str(object, QLatin1String("name"));
        // Nameless entries are skipped.
        if (symbol.name.isEmpty())
            continue;
        symbol.containerName = str(object, QLatin1String("containerName"));
        symbol.kind = object.value(QLatin1String("kind")).toInt(0);
        QJsonObject location = obj(object, QLatin1String("location"));
        // Without a nested location, "uri" and "range" are looked up on the element itself.
        if (location.isEmpty())
            location = object;
        symbol.absolutePath = pathFromUri(str(location, QLatin1String("uri")));
        // An empty root would make the inside test meaningless, so it is checked first;
        // relativePath then stays empty, as it does for files outside the root.
        if (!root.isEmpty() && filePathInsideRoot(symbol.absolutePath, root))
            symbol.relativePath = fileBackendRelative(root, symbol.absolutePath);
        readPosition(obj(obj(location, QLatin1String("range")), QLatin1String("start")), &symbol.line, &symbol.column);
        symbols.append(symbol);
    }
    return symbols;
}

QList<LspCompletionItem> LspManager::parseCompletionResult(const QJsonValue &result)
{
    // The result is either a bare array or an object holding the array under "items"; anything
    // else leaves the list empty.
    QJsonArray items;
    if (result.isArray())
        items = result.toArray();
    else if (result.isObject())
        items = result.toObject().value(QLatin1String("items")).toArray();
    QList<LspCompletionItem> list;
    list.reserve(qMin(items.size(), kMaxCompletionItems));
    static const QRegularExpression placeholder(QStringLiteral("\\$\\{[^}]*\\}"));
    static const QRegularExpression tabStop(QStringLiteral("\\$\\d+"));
    for (const QJsonValue &element : items) {
        if (list.size() >= kMaxCompletionItems)
            break;
        const QJsonObject object = element.toObject();
        LspCompletionItem item;
        item.label = str(object, QLatin1String("label"));
        // Entries without a label are skipped and do not use up the limit, which counts accepted
        // items.
        if (item.label.isEmpty())
            continue;
        item.insertText = str(object, QLatin1String("insertText"));
        // The text to insert is taken from insertText, then from the text edit, then from the
        // label. Only the edit's new text is kept, not the range it would replace.
        if (item.insertText.isEmpty())
            item.insertText = str(obj(object, QLatin1String("textEdit")), QLatin1String("newText"));
        if (item.insertText.isEmpty())
            item.insertText = item.label;
        // Placeholders go first, together with their default text, then bare tab stops:
        // "print(${1:value})$0" becomes "print()$0" and then "print()".
        item.insertText.remove(placeholder);
        item.insertText.remove(tabStop);
        item.detail = str(object, QLatin1String("detail"));
        item.documentation = markupToPlain(object.value(QLatin1String("documentation")));
        item.kind = object.value(QLatin1String("kind")).toInt(0);
        for (const QJsonValue &edit : object.value(QLatin1String("additionalTextEdits")).toArray()) {
            const QString text = str(edit.toObject(), QLatin1String("newText"));
            if (!text.trimmed().isEmpty())
                item.additionalEditsText += text;
        }
        list.append(item);
    }
    return list;
}

// Accepts one location or an array, with elements in either the "uri" or the "targetUri" form.
QList<LspLocation> LspManager::parseLocationsResult(const QJsonValue &result)
{
    QList<LspLocation> list;
    const auto add = [&list](const QJsonObject &object) {
        QString uri = str(object, QLatin1String("uri"));
        QJsonObject range = obj(object, QLatin1String("range"));
        if (uri.isEmpty()) {
            uri = str(object, QLatin1String("targetUri"));
            // For a link, the selection range is preferred because it points at the name, while
            // targetRange spans the whole definition.
            range = obj(object, QLatin1String("targetSelectionRange"));
            if (range.isEmpty())
                range = obj(object, QLatin1String("targetRange"));
        }
        if (uri.isEmpty() || range.isEmpty())
            return;
        LspLocation location;
        location.uri = uri;
        location.absolutePath = pathFromUri(uri);
        readPosition(obj(range, QLatin1String("start")), &location.line, &location.column);
        readPosition(obj(range, QLatin1String("end")), &location.endLine, &location.endColumn);
        if (!location.absolutePath.isEmpty())
            list.append(location);
    };
    if (result.isObject()) {
        add(result.toObject());
    } else if (result.isArray()) {
        for (const QJsonValue &element : result.toArray()) {
            add(element.toObject());
            if (list.size() >= kMaxLocations)
                break;
        }
    }
    return list;
}

// Elements come as a bare command, whose "command" is a string, or as a code action, whose
// "command" is an object. Both end in the same record, in the server's order.
QList<LspCodeAction> LspManager::parseCodeActionsResult(const QJsonValue &result)
{
    QList<LspCodeAction> actions;
    if (!result.isArray())
        return actions;
    for (const QJsonValue &element : result.toArray()) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        LspCodeAction action;
        const QJsonValue command = object.value(QLatin1String("command"));
        // An "edit" or "kind" member marks a code action, so such an element takes the longer path
        // below even when its "command" is a string.
        const bool bareCommand = command.isString() && !object.contains(QLatin1String("edit"))
                                 && !object.contains(QLatin1String("kind"));
        if (bareCommand) {
            action.title = str(object, QLatin1String("title"));
            action.command = command.toString();
            action.arguments = object.value(QLatin1String("arguments")).toArray();
            action.hasCommand = !action.command.isEmpty();
            if (action.title.isEmpty())
                action.title = action.command;
            if (action.hasCommand)
                actions.append(action);
            continue;
        }
        if (!object.contains(QLatin1String("title")))
            continue;
        action.title = str(object, QLatin1String("title"));
        action.kind = str(object, QLatin1String("kind"));
        const QJsonValue edit = object.value(QLatin1String("edit"));
        if (edit.isObject()) {
            action.edit = edit.toObject();
            // An empty edit object counts as no edit, so hasEdit promises content to apply.
            action.hasEdit = !action.edit.isEmpty();
        }
        if (command.isObject()) {
            action.command = str(command.toObject(), QLatin1String("command"));
            action.arguments = command.toObject().value(QLatin1String("arguments")).toArray();
        } else if (command.isString()) {
            action.command = command.toString();
        }
        action.hasCommand = !action.command.isEmpty();
        // An action with neither edit nor command could do nothing when chosen, so it is not
        // listed.
        if (!action.hasEdit && !action.hasCommand)
            continue;
        if (action.title.isEmpty())
            action.title = action.kind.isEmpty() ? QStringLiteral("Code Action") : action.kind;
        actions.append(action);
    }
    return actions;
}
