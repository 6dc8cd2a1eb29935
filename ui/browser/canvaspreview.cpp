// The structured preview of a canvas: its recognised elements, found by
// pattern in the TSX text and drawn as HTML by kind, without running it.
#include "ui/browser/canvaspanel.h"

#include "ui/theme/brandpalette.h"

#include <QLocale>
#include <QRegularExpression>

namespace {

// The ampersand goes first: the later replacements add ampersands of their own, and in another
// order "<" would turn into "&amp;lt;". Text from the canvas goes through here once before it
// enters the page, so that a "<" in it shows as a character and does not start a tag.
QString escapeHtml(QString text)
{
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return text;
}

// Past this a table shows its first rows only.
constexpr qsizetype MaxPreviewTableRows = 500;
// The text view lays a table out in one piece on the GUI thread: a longer
// table goes in pieces of this many rows, of equal columns so they line up.
constexpr qsizetype PreviewTablePieceRows = 50;

// Writes a coordinate with the fewest digits that read back as the same double, and with a point
// for the decimals whatever the locale, as SVG attributes need.
QString number(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Finds each "<tag ...>...</tag>" and returns its inner text with nested tags taken out and white
// space collapsed, in source order. The word boundary keeps "Text" from matching "<TextInput". The
// lazy middle part ends at the first closing tag of that name. Elements left with no text are
// dropped, so an icon alone in a Pill draws no empty box.
QStringList captureTagTexts(const QString &text, const QString &tag)
{
    const QRegularExpression re(QStringLiteral("<%1\\b[^>]*>([\\s\\S]*?)</%1>").arg(tag),
                                QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression innerTag(QStringLiteral("<[^>]+>"));
    QStringList out;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        QString inner = it.next().captured(1).trimmed();
        inner.remove(innerTag);
        inner = inner.simplified();
        if (!inner.isEmpty())
            out.append(inner);
    }
    return out;
}

// Walks the text once and returns the contents of each single- or double-quoted literal. A literal
// ends only at the kind of quote that opened it, so "it's" stays one string. Empty literals are
// kept: ['a', '', 'b'] gives three cells and the columns stay in place.
QStringList parseQuotedStrings(const QString &text)
{
    QStringList out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar quote = text.at(i);
        if (quote != QLatin1Char('"') && quote != QLatin1Char('\''))
            continue;
        qsizetype j = i + 1;
        while (j < text.size() && text.at(j) != quote) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // literal. This can carry j past the end of the text, which the check after the loop
            // covers.
            if (text.at(j) == QLatin1Char('\\'))
                ++j;
            ++j;
        }
        // A quote that is never closed ends the scan; what was found before it is still returned.
        if (j >= text.size())
            break;
        QString inner = text.mid(i + 1, j - i - 1);
        inner.replace(QLatin1String("\\n"), QLatin1String("\n"));
        inner.replace(QLatin1String("\\\""), QLatin1String("\""));
        inner.replace(QLatin1String("\\'"), QLatin1String("'"));
        out.append(inner);
        // Continue from the closing quote, which the loop's own step then passes; otherwise it
        // would be read as the start of another literal.
        i = j;
    }
    return out;
}

// Draws each Table whose headers or rows are written as literal arrays in its attributes. A table
// fed from a variable has no array to match, yields neither headers nor rows and is left out. The
// palette comes in as an argument, so the function reads no shared state and can run on a worker
// thread.
QString renderTablesHtml(const QString &tsx, const BrandPalette &palette)
{
    static const QRegularExpression tableRe(QStringLiteral("<Table\\b([\\s\\S]*?)(?:/>|></Table>)"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression headersRe(QStringLiteral("headers=\\{\\s*(\\[[\\s\\S]*?\\])\\s*\\}"),
                                              QRegularExpression::CaseInsensitiveOption);
    // The array ends at the first "]" that is followed by "}", so the brackets that close single
    // rows do not end the match early.
    static const QRegularExpression rowsRe(QStringLiteral("rows=\\{\\s*(\\[[\\s\\S]*?\\])\\s*\\}"),
                                           QRegularExpression::CaseInsensitiveOption);
    // Matches brackets with no bracket inside, which picks the single rows out of the outer array:
    // [["a","b"],["c","d"]] gives ["a","b"] and ["c","d"].
    static const QRegularExpression rowArr(QStringLiteral("\\[[^\\[\\]]*\\]"));
    QString html;
    for (auto it = tableRe.globalMatch(tsx); it.hasNext();) {
        const QString attrs = it.next().captured(1);
        const QStringList headers = parseQuotedStrings(headersRe.match(attrs).captured(1));
        QList<QStringList> rows;
        const QString rowsText = rowsRe.match(attrs).captured(1);
        for (auto r = rowArr.globalMatch(rowsText); r.hasNext();) {
            const QStringList cells = parseQuotedStrings(r.next().captured(0));
            if (!cells.isEmpty())
                rows.append(cells);
        }
        if (headers.isEmpty() && rows.isEmpty())
            continue;
        const QList<QStringList> shown = rows.first(std::min<qsizetype>(rows.size(), MaxPreviewTableRows));
        const bool pieces = shown.size() > PreviewTablePieceRows;
        // The widest of the header and the shown rows sets the column count. In pieces, three
        // columns give each cell a width of 33.33%.
        qsizetype columns = headers.size();
        for (const QStringList &row : shown)
            columns = std::max(columns, row.size());
        // In pieces every cell has its share of the width, else the pieces'
        // columns would each fit their own texts.
        const QString width =
            pieces ? QStringLiteral(" width=\"%1%\"").arg(100.0 / double(std::max<qsizetype>(1, columns)), 0, 'f', 2)
                   : QString();
        const auto open = [&html](const QString &margin) {
            html += QStringLiteral("<table style=\"border-collapse:collapse;width:100%;margin:%1;font-size:13px;\">")
                        .arg(margin);
        };
        open(pieces ? QStringLiteral("12px 0 0") : QStringLiteral("12px 0"));
        if (!headers.isEmpty()) {
            html += QStringLiteral("<thead><tr>");
            // The four values go in by one call to arg, which fills all the places in a single
            // pass. With chained calls a header that itself contains "%1" would have that text
            // replaced by a later value. The cells below and the page body rely on the same rule.
            for (const QString &h : headers)
                html += QStringLiteral("<th%4 style=\"text-align:left;padding:6px 8px;border-bottom:1px solid %1;"
                                       "color:%2;font-weight:600;\">%3</th>")
                            .arg(palette.border.name(), palette.textSecondary.name(), escapeHtml(h), width);
            html += QStringLiteral("</tr></thead>");
        }
        html += QStringLiteral("<tbody>");
        for (qsizetype i = 0; i < shown.size(); ++i) {
            // A new piece starts at each multiple of 50 rows. With 120 rows the breaks fall at 50
            // and 100; only the piece from 100 on gets the bottom margin, since 100 + 50 reaches
            // the end, and the one from 50 joins its neighbours without a gap. The header stands
            // in the first piece only.
            if (i > 0 && i % PreviewTablePieceRows == 0) {
                html += QStringLiteral("</tbody></table>");
                open(i + PreviewTablePieceRows >= shown.size() ? QStringLiteral("0 0 12px") : QStringLiteral("0"));
                html += QStringLiteral("<tbody>");
            }
            html += QStringLiteral("<tr>");
            for (const QString &cell : shown.at(i))
                html += QStringLiteral("<td%3 style=\"padding:6px 8px;border-bottom:1px solid %1;\">%2</td>")
                            .arg(palette.border.name(), escapeHtml(cell), width);
            html += QStringLiteral("</tr>");
        }
        html += QStringLiteral("</tbody></table>");
        // Counted from all parsed rows, not from the shown ones: 620 rows show 500 and the line
        // tells of 120 more.
        if (rows.size() > MaxPreviewTableRows)
            html += QStringLiteral("<p style=\"margin:0 0 12px;font-size:12px;color:%1;\">%2</p>")
                        .arg(palette.textSecondary.name(),
                             escapeHtml(CanvasPanel::tr("… and %n more row(s) in the live canvas", nullptr,
                                                        int(rows.size() - MaxPreviewTableRows))));
    }
    return html;
}

QList<double> parseNumbers(const QString &text)
{
    static const QRegularExpression numberRe(QStringLiteral("(-?\\d+(?:\\.\\d+)?)"));
    QList<double> out;
    for (auto it = numberRe.globalMatch(text); it.hasNext();)
        out.append(it.next().captured(1).toDouble());
    return out;
}

// Draws each BarChart as an inline SVG, 120 units high, from the numbers of its first "data:"
// array; further series are not drawn. A chart without literal numbers is left out. Bars show
// magnitude: a negative value stands upwards like a positive one.
QString renderBarChartsHtml(const QString &tsx, const BrandPalette &palette)
{
    static const QRegularExpression chartRe(QStringLiteral("<BarChart\\b([\\s\\S]*?)(?:/>|></BarChart>)"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression catsRe(QStringLiteral("categories=\\{\\s*(\\[[\\s\\S]*?\\])\\s*\\}"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression dataRe(QStringLiteral("data:\\s*(\\[[^\\]]*\\])"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString html;
    for (auto it = chartRe.globalMatch(tsx); it.hasNext();) {
        const QString attrs = it.next().captured(1);
        const QStringList categories = parseQuotedStrings(catsRe.match(attrs).captured(1));
        const QList<double> values = parseNumbers(dataRe.match(attrs).captured(1));
        if (values.isEmpty())
            continue;
        const qsizetype n = values.size();
        double scale = 0;
        for (double v : values)
            scale = std::max(scale, std::abs(v));
        // With all values zero the division below would be 0 / 0; a scale of 1 gives bars of
        // height zero instead.
        if (scale == 0)
            scale = 1;
        // Each value gets 48 units, but the chart is never narrower than 220. Five values give a
        // width of 240, a step of (240 - 16) / 5 = 44.8 and bars of 44 - 6 = 38, which leaves
        // space between neighbours. The bar width is a whole number, while the step keeps its
        // fraction so that the bars spread over the full width.
        const qint64 width = 48 * n <= 220 ? 220 : 48 * n;
        const qint64 bar = std::max<qint64>(8, (width - 16) / n - 6);
        const double step = double(width - 16) / double(n);
        html += QStringLiteral("<div style=\"margin:12px 0;\"><svg width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" "
                               "role=\"img\">")
                    .arg(width)
                    .arg(120);
        for (qsizetype i = 0; i < n; ++i) {
            // The largest value is 92 high and all bars stand on the line y = 102, so the tallest
            // starts at y = 10. For the values 10, -20 and 5 the heights are 46, 92 and 23. The
            // labels at y = 116 fit below the bars.
            const double h = std::abs(values.at(i)) / scale * 92;
            const double x = 8 + double(i) * step + 3;
            html += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\" rx=\"2\"/>")
                        .arg(number(x), number(102 - h))
                        .arg(bar)
                        .arg(number(h), palette.accent.name());
            // Categories pair with values by position, and a value without one just has no label.
            // The label is cut to eight characters before it is escaped; cutting afterwards could
            // split an entity such as "&amp;" in the middle.
            if (i < categories.size())
                html += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\" font-size=\"10\" "
                                       "fill=\"%3\">%4</text>")
                            .arg(number(x + double(bar) / 2), number(116), palette.textSecondary.name(),
                                 escapeHtml(categories.at(i).left(8)));
        }
        html += QStringLiteral("</svg></div>");
    }
    return html;
}

} // namespace

// Reads the current palette on the calling thread; the overload below takes the palette as given.
QString CanvasPanel::previewHtmlFromTsx(const QString &tsx, const QString &fileName)
{
    return previewHtmlFromTsx(tsx, fileName, BrandPalette::current());
}

// Collects the page kind by kind, not in source order: an H2 that stands before an H1 in the
// canvas still comes after it here. Each kind searches the whole text by itself, so a Text inside
// a Callout appears under both. Expressions in braces are not evaluated; within an element they
// stay as the text they are.
QString CanvasPanel::previewHtmlFromTsx(const QString &tsx, const QString &fileName, const BrandPalette &palette)
{
    const QString border = palette.border.name();
    const QString surface = palette.surface.name();
    const QString secondary = palette.textSecondary.name();
    const QString foreground = palette.textBody.name();
    QString body;
    for (const QString &t : captureTagTexts(tsx, QStringLiteral("H1")))
        body += QStringLiteral("<h1 style=\"font-size:22px;margin:0 0 10px;font-weight:600;\">%1</h1>").arg(escapeHtml(t));
    for (const QString &t : captureTagTexts(tsx, QStringLiteral("H2")))
        body += QStringLiteral("<h2 style=\"font-size:16px;margin:18px 0 8px;font-weight:600;\">%1</h2>").arg(escapeHtml(t));
    for (const QString &t : captureTagTexts(tsx, QStringLiteral("H3")))
        body += QStringLiteral("<h3 style=\"font-size:14px;margin:14px 0 6px;font-weight:600;\">%1</h3>").arg(escapeHtml(t));
    for (const QString &t : captureTagTexts(tsx, QStringLiteral("CardHeader")))
        body += QStringLiteral("<div style=\"margin:14px 0 6px;padding:8px 10px;border:1px solid %1;border-radius:6px;"
                               "background:%2;font-weight:600;\">%3</div>")
                    .arg(border, surface, escapeHtml(t));
    for (const QString &t : captureTagTexts(tsx, QStringLiteral("Callout")))
        body += QStringLiteral("<div style=\"border-left:3px solid %1;padding:8px 12px;margin:10px 0;background:%2;"
                               "color:%3;\">%4</div>")
                    .arg(palette.accent.name(), surface, foreground, escapeHtml(t));
    for (const QString &t : captureTagTexts(tsx, QStringLiteral("Text")))
        body += QStringLiteral("<p style=\"margin:0 0 8px;line-height:1.45;color:%1;\">%2</p>").arg(secondary, escapeHtml(t));
    const QStringList pills = captureTagTexts(tsx, QStringLiteral("Pill"));
    if (!pills.isEmpty()) {
        body += QStringLiteral("<div style=\"margin:10px 0;display:flex;flex-wrap:wrap;gap:6px;\">");
        for (const QString &t : pills)
            body += QStringLiteral("<span style=\"display:inline-block;padding:2px 8px;border:1px solid %1;"
                                   "border-radius:4px;font-size:12px;color:%2;\">%3</span>")
                        .arg(border, foreground, escapeHtml(t));
        body += QStringLiteral("</div>");
    }

    // A Stat's two attributes may come in either order, and each order has its own pattern. Both
    // accept value="12" and value={"12"}, but not a computed value={total}, since a quote must
    // follow the optional brace.
    const QRegularExpression valueFirst(
        QStringLiteral("<Stat\\b[^>]*\\bvalue=\\{?[\"']([^\"']+)[\"']\\}?[^>]*\\blabel=\\{?[\"']([^\"']+)[\"']\\}?"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpression labelFirst(
        QStringLiteral("<Stat\\b[^>]*\\blabel=\\{?[\"']([^\"']+)[\"']\\}?[^>]*\\bvalue=\\{?[\"']([^\"']+)[\"']\\}?"),
        QRegularExpression::CaseInsensitiveOption);
    QList<std::pair<QString, QString>> stats;
    for (auto it = valueFirst.globalMatch(tsx); it.hasNext();) {
        const auto m = it.next();
        stats.append({m.captured(1), m.captured(2)});
    }
    // The second order is tried only when the first found nothing. Its captures are swapped to
    // keep the pair as value, label: label="Users" value="12" captures Users first, then 12, and
    // is stored as 12, Users.
    if (stats.isEmpty()) {
        for (auto it = labelFirst.globalMatch(tsx); it.hasNext();) {
            const auto m = it.next();
            stats.append({m.captured(2), m.captured(1)});
        }
    }
    if (!stats.isEmpty()) {
        QString boxes;
        for (const auto &[value, label] : std::as_const(stats))
            boxes += QStringLiteral("<div style=\"min-width:120px;padding:10px 12px;border:1px solid %1;border-radius:6px;"
                                    "margin:4px;\"><div style=\"font-size:18px;font-weight:600;\">%2</div>"
                                    "<div style=\"font-size:12px;color:%3;\">%4</div></div>")
                         .arg(border, escapeHtml(value), secondary, escapeHtml(label));
        body += QStringLiteral("<div style=\"display:flex;flex-wrap:wrap;margin:12px 0;\">%1</div>").arg(boxes);
    }
    body += renderTablesHtml(tsx, palette);
    body += renderBarChartsHtml(tsx, palette);

    // Nothing recognised, as with an empty canvas or one built wholly from its own components: say
    // so instead of showing a blank page.
    if (body.trimmed().isEmpty())
        body = QStringLiteral("<p style=\"color:%1;line-height:1.5;\">%2</p><p style=\"color:%1;font-size:12px;\">%3</p>")
                   .arg(secondary, escapeHtml(tr("No structured preview extracted from %1.").arg(fileName)),
                        escapeHtml(tr("Use Edit source to view the TSX, or Refresh after saving.")));
    return QStringLiteral("<html><body style=\"margin:0;font-family:Segoe UI,system-ui,sans-serif;"
                          "background:transparent;color:%1;\">%2</body></html>")
        .arg(foreground, body);
}
