/*
 * Turns hover, location, symbol and diagnostic records into JSON objects and reads them back. Both
 * directions of a record spell the same keys, so a key renamed in one has to be renamed in the
 * other. Reading does not fail: a value that is missing or of the wrong type gets a default, while
 * the lists drop locations without a path and symbols past a cap. Symbols nest, so their object
 * and list functions call each other down the tree.
 */
#include "core/lsp/lspmanager.h"

namespace {

// Counts for one array at a time, not for the whole tree: a symbol's children have their own 500.
constexpr qsizetype kMaxSymbolsPerArray = 500;

// A missing key or a value that is not a string, such as the number 5, reads as an empty string.
QString str(const QJsonObject &object, QLatin1String key)
{
    return object.value(key).toString();
}

int num(const QJsonObject &object, QLatin1String key, int fallback)
{
    return object.value(key).toInt(fallback);
}

// Start and end, the end defaulting to the start read.
void readRange(const QJsonObject &object, int *line, int *column, int *endLine, int *endColumn)
{
    *line = num(object, QLatin1String("line"), 1);
    *column = num(object, QLatin1String("column"), 1);
    *endLine = num(object, QLatin1String("end_line"), *line);
    *endColumn = num(object, QLatin1String("end_column"), *column);
}

} // namespace

QJsonObject LspManager::hoverToJson(const LspHoverInfo &hover)
{
    return {{QStringLiteral("contents"), hover.contents}, {QStringLiteral("valid"), hover.valid}};
}

LspHoverInfo LspManager::hoverFromJson(const QJsonObject &object)
{
    LspHoverInfo hover;
    hover.contents = str(object, QLatin1String("contents"));
    // An explicit boolean wins, even false beside a text. Without one, the hover is valid when its
    // text holds more than white space.
    hover.valid = object.value(QLatin1String("valid")).toBool(!hover.contents.trimmed().isEmpty());
    return hover;
}

QJsonObject LspManager::locationToJson(const LspLocation &location)
{
    return {
        {QStringLiteral("absolute_path"), location.absolutePath},
        {QStringLiteral("uri"), location.uri},
        {QStringLiteral("line"), location.line},
        {QStringLiteral("column"), location.column},
        {QStringLiteral("end_line"), location.endLine},
        {QStringLiteral("end_column"), location.endColumn},
    };
}

// An object with only "uri" and "line": 7 gets its path from the URI and the range 7:1 to 7:1.
LspLocation LspManager::locationFromJson(const QJsonObject &object)
{
    LspLocation location;
    location.absolutePath = str(object, QLatin1String("absolute_path"));
    location.uri = str(object, QLatin1String("uri"));
    readRange(object, &location.line, &location.column, &location.endLine, &location.endColumn);
    // Has to follow the reading of both fields. A path that was sent is kept even if the URI names
    // another file.
    if (location.absolutePath.isEmpty() && !location.uri.isEmpty())
        location.absolutePath = pathFromUri(location.uri);
    return location;
}

QJsonArray LspManager::locationsToJson(const QList<LspLocation> &locations)
{
    QJsonArray array;
    for (const LspLocation &location : locations)
        array.append(locationToJson(location));
    return array;
}

QList<LspLocation> LspManager::locationsFromJson(const QJsonArray &array)
{
    QList<LspLocation> locations;
    for (const QJsonValue &element : array) {
        const LspLocation location = locationFromJson(element.toObject());
        // An element that is not an object reads as an empty location and is dropped here too, so
        // the result can be shorter than the array.
        if (!location.absolutePath.isEmpty())
            locations.append(location);
    }
    return locations;
}

QJsonObject LspManager::symbolToJson(const LspDocumentSymbol &symbol)
{
    return {
        {QStringLiteral("name"), symbol.name},
        {QStringLiteral("detail"), symbol.detail},
        {QStringLiteral("kind"), symbol.kind},
        {QStringLiteral("line"), symbol.line},
        {QStringLiteral("column"), symbol.column},
        {QStringLiteral("end_line"), symbol.endLine},
        {QStringLiteral("end_column"), symbol.endColumn},
        {QStringLiteral("children"), symbolsToJson(symbol.children)},
    };
}

LspDocumentSymbol LspManager::symbolFromJson(const QJsonObject &object)
{
    LspDocumentSymbol symbol;
    symbol.name = str(object, QLatin1String("name"));
    symbol.detail = str(object, QLatin1String("detail"));
    // 0 lies outside the protocol's symbol kinds, which start at 1, so an absent kind stays
    // distinguishable.
    symbol.kind = num(object, QLatin1String("kind"), 0);
    readRange(object, &symbol.line, &symbol.column, &symbol.endLine, &symbol.endColumn);
    // The recursion ends at a symbol whose "children" is missing, empty or not an array.
    symbol.children = symbolsFromJson(object.value(QLatin1String("children")).toArray());
    return symbol;
}

QJsonArray LspManager::symbolsToJson(const QList<LspDocumentSymbol> &symbols)
{
    QJsonArray array;
    for (const LspDocumentSymbol &symbol : symbols)
        array.append(symbolToJson(symbol));
    return array;
}

QList<LspDocumentSymbol> LspManager::symbolsFromJson(const QJsonArray &array)
{
    QList<LspDocumentSymbol> symbols;
    for (const QJsonValue &element : array) {
        symbols.append(symbolFromJson(element.toObject()));
        // Checked after the append, so an array of 600 gives exactly 500 symbols, and the subtrees
        // of the other 100 are not read.
        if (symbols.size() >= kMaxSymbolsPerArray)
            break;
    }
    return symbols;
}

QJsonObject LspManager::diagnosticToJson(const LspDiagnostic &diagnostic)
{
    return {
        {QStringLiteral("absolute_path"), diagnostic.absolutePath},
        {QStringLiteral("relative_path"), diagnostic.relativePath},
        {QStringLiteral("message"), diagnostic.message},
        {QStringLiteral("source"), diagnostic.source},
        {QStringLiteral("severity"), diagnostic.severity},
        {QStringLiteral("line"), diagnostic.line},
        {QStringLiteral("column"), diagnostic.column},
        {QStringLiteral("end_line"), diagnostic.endLine},
        {QStringLiteral("end_column"), diagnostic.endColumn},
    };
}

LspDiagnostic LspManager::diagnosticFromJson(const QJsonObject &object)
{
    LspDiagnostic diagnostic;
    diagnostic.absolutePath = str(object, QLatin1String("absolute_path"));
    diagnostic.relativePath = str(object, QLatin1String("relative_path"));
    diagnostic.message = str(object, QLatin1String("message"));
    diagnostic.source = str(object, QLatin1String("source"));
    // A diagnostic without a usable severity gets 1, the protocol's number for an error.
    diagnostic.severity = num(object, QLatin1String("severity"), 1);
    readRange(object, &diagnostic.line, &diagnostic.column, &diagnostic.endLine, &diagnostic.endColumn);
    return diagnostic;
}
