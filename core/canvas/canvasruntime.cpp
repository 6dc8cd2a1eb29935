/*
 * Turns a canvas's source text into a single HTML page and writes it into the canvas's folder. The
 * saved state is read first and reduced to a valid JSON object, then the page is built with
 * source, runtime and state embedded as JavaScript values. When the page opens, its script joins
 * those values into a second document and runs that in a sandboxed iframe. Text therefore passes
 * through two layers, and each insertion needs the escaping of the place it lands in.
 */
#include "core/canvas/canvasruntime.h"

#include "core/app/beneathfs.h"
#include "core/browser/browserautomation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

// The resource lives in a static library: without this the linker may drop it.
static void initCanvasResource()
{
    // The macro declares a global function, so it cannot be used inside a namespace; that is why
    // this wrapper stands outside CanvasRuntime.
    Q_INIT_RESOURCE(canvas);
}

namespace CanvasRuntime {

namespace {

// Makes text fit for element content and double-quoted attributes. Single quotes are left as they
// are, so the result does not suit a single-quoted attribute.
QString escapeHtml(QString text)
{
    // The ampersand has to go first: done later, it would also hit the entities made below, and a
    // less-than sign would end up as "&amp;lt;".
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return text;
}

// JSON for an inline script: every "<" as its escape, so "</script>" or
// "<!--" inside a string cannot end or comment out the script element.
QString scriptSafe(QString json)
{
    // In JSON text this character can occur only inside a string, where the escape reads back as
    // the same character, so the value does not change.
    json.replace(QLatin1Char('<'), QLatin1String("\\u003c"));
    return json;
}

// The canvas may run scripts and show inline or data: images and fonts;
// nothing else, and no network at all.
const QString kPolicy = QStringLiteral(
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:; frame-src 'none'; child-src 'none'; "
    "worker-src 'none'; form-action 'none'; base-uri 'none'");

// Builds the canvas frame from the variables above it, passes state writes
// through to local storage under this canvas's prefix only, and forwards
// canvas actions to a parent window when there is one.
const char kFrameScript[] = R"JS((function () {
  // The program keeps the canvas's state and hands it to this page alone,
  // through a function only the canvas's own tab has; nothing is kept in
  // the browser's storage, which every file: page shares.
  var store = typeof window[storeBinding] === 'function' ? window[storeBinding] : null;
  // A canvas that throws while it renders shows why instead of a blank page.
  var errorShown = "function vorlexShowError(e) {"
    + "var why = e.reason !== undefined ? e.reason : e.error;"
    + "var text = 'Canvas error: ' + ((why && why.message) || (typeof why === 'string' ? why : '') || e.message || 'unknown');"
    + "var box = document.getElementById('vorlex-canvas-error');"
    + "if (!box) { box = document.createElement('pre'); box.id = 'vorlex-canvas-error';"
    + "box.style.cssText = 'white-space:pre-wrap;margin:12px 24px;padding:10px 12px;border-radius:6px;"
    + "background:rgba(229,72,77,.12);color:#e5484d;font:12px ui-monospace,monospace;';"
    + "document.body.insertBefore(box, document.body.firstChild); }"
    + "box.textContent = text; }"
    + "window.addEventListener('error', vorlexShowError);"
    + "window.addEventListener('unhandledrejection', vorlexShowError);\n";
  function inline(v) { return JSON.stringify(v).replace(/</g, '\\u003c'); }
  var frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.setAttribute('title', config.fileName);
  window.addEventListener('message', function (e) {
    if (e.source !== frame.contentWindow || !e.data || typeof e.data !== 'object') return;
    var put = e.data.vorlexCanvasStore;
    if (put && typeof put.key === 'string' && typeof put.value === 'string') {
      if (store) { try { store(JSON.stringify({ op: 'set', key: put.key, value: put.value })); } catch (err) { /* gone */ } }
    } else if (e.data.vorlexCanvasAction && window.parent !== window) {
      try { window.parent.postMessage({ vorlexCanvasAction: e.data.vorlexCanvasAction }, '*'); } catch (err) { /* detached */ }
    }
  });
  var started = false;
  function start(stored) {
    if (started) return;
    started = true;
    var own = {};
    if (stored && typeof stored === 'object') {
      for (var k in stored) {
        if (Object.prototype.hasOwnProperty.call(stored, k) && typeof stored[k] === 'string') own[k] = stored[k];
      }
    }
    config.stored = own;
    frame.srcdoc = frameHead + errorShown + runtime.replace(/<\/(script)/gi, '<\\/$1')
      + '\nwindow.__ruvedoVorori = ' + inline(config) + ';\nwindow.__canvasSource = ' + inline(source) + ';\n'
      + "window.addEventListener('DOMContentLoaded', function(){var root = document.getElementById('root');"
      + "if (!window.VorlexCanvasRuntime) {root.textContent = 'Canvas runtime failed to load.'; return; }"
      + 'window.VorlexCanvasRuntime.compileAndMount(window.__canvasSource, root);});'
      + '\n<\/script></body></html>';
    document.body.appendChild(frame);
  }
  if (!store) { start({}); return; }
  window.__vorlexCanvasStored = start;
  try { store(JSON.stringify({ op: 'get' })); } catch (err) { start({}); }
  // A program that never answers still shows the canvas, without its state.
  setTimeout(function () { start({}); }, 5000);
})();)JS";

// Gives a string as a JavaScript literal, quotes included. QJsonDocument takes only an array or
// object at the top, so the text is wrapped in an array and the brackets are cut off again: a"b
// becomes ["a\"b"], then "a\"b".
QString quotedJson(const QString &text)
{
    QString out = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    if (out.size() > 1 && out.startsWith(QLatin1Char('[')) && out.endsWith(QLatin1Char(']')))
        out = out.mid(1, out.size() - 2);
    return scriptSafe(out);
}

// Gives the saved state as compact JSON that is certain to be an object. Empty input, a syntax
// error or another top-level type, such as [1,2], counts as no state and gives {}, so a damaged
// data file does not keep the canvas from opening.
QString stateFromBytes(const QByteArray &bytes)
{
    const QByteArray trimmed = bytes.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("{}");
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return QStringLiteral("{}");
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

} // namespace

// Empty when the resource cannot be opened. htmlDocument does not check for that, but
// writeLiveDocument refuses to write such a page.
QString bundledRuntimeJs()
{
    initCanvasResource();
    QFile file(QStringLiteral(":/canvas/canvas-runtime.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Builds the outer page: a script that first declares config, source, runtime, frameHead and
// storeBinding, then runs kFrameScript, which reads them by those names. stateJson must be empty
// or valid JSON, since it is placed in the script as an expression and not as a string; a syntax
// error there would stop the whole script.
QString htmlDocument(const QString &source, const QString &fileName, const QString &themeKind,
                     const QString &stateJson)
{
    const QString runtime = bundledRuntimeJs();
    // Only "light", in any letter case, selects the light colors; any other value, an empty one
    // included, gives dark.
    const bool light = themeKind.compare(QLatin1String("light"), Qt::CaseInsensitive) == 0;
    const QString kind = light ? QStringLiteral("light") : QStringLiteral("dark");
    // Blank state has to become {}, because "state: " followed by nothing would be a syntax error
    // in the config literal.
    QString state = stateJson.trimmed();
    if (state.isEmpty())
        state = QStringLiteral("{}");
    const QString background = light ? QStringLiteral("#ffffff") : QStringLiteral("#181818");
    const QString text = light ? QStringLiteral("#141414") : QStringLiteral("#f0f0f0");
    // Goes into the head of both documents, the outer page and the frame.
    const QString policy = QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"%1\">").arg(kPolicy);

    // The canvas runs in a sandboxed frame of its own: an opaque origin that
    // cannot open windows, navigate this page, reach local storage or, by
    // the policy that the frame inherits, the network. This page gets the
    // canvas's stored state from the program and hands it in.
    const QString frameHead =
        QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">") + policy
        + QStringLiteral("<style>html,body{margin:0;background:%1;color:%2;font-family:Segoe UI,system-ui,sans-serif;}"
                         "#root{padding:20px 24px;max-width:960px;margin:0 auto;box-sizing:border-box;}</style>"
                         "</head><body><div id=\"root\"></div><script>\n")
              .arg(background, text);

    QString page;
    // Only an estimate to save reallocations, with room for what escaping adds; a longer page
    // still grows as needed.
    page.reserve(runtime.size() * 2 + source.size() * 2 + 4096);
    page += QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">");
    page += policy;
    page += QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>");
    // The file name is needed in two forms: as HTML here in the title, and as a script literal in
    // config below.
    page += escapeHtml(fileName);
    page += QStringLiteral("</title><style>html,body{margin:0;height:100%;overflow:hidden;background:");
    page += background;
    page += QStringLiteral(";color:");
    page += text;
    page += QStringLiteral(";}iframe{display:block;border:0;width:100%;height:100%;}</style></head><body><script>\n");
    page += QStringLiteral("var config = { fileName: ");
    page += quotedJson(fileName);
    page += QStringLiteral(", themeKind: ");
    page += quotedJson(kind);
    page += QStringLiteral(", state: ");
    // Inserted without quotes, so config.state is an object when the script runs and needs no
    // parsing.
    page += scriptSafe(state);
    page += QStringLiteral(" };\nvar source = ");
    page += quotedJson(source);
    page += QStringLiteral(";\nvar runtime = ");
    page += quotedJson(runtime);
    page += QStringLiteral(";\nvar frameHead = ");
    // frameHead ends inside an open script element. Quoting keeps its tags from being read as part
    // of this page, and kFrameScript appends the rest of that script and closes it.
    page += quotedJson(frameHead);
    page += QStringLiteral(";\nvar storeBinding = ");
    // Names the window function through which the page asks for stored values and saves them.
    // Where no such function exists, the canvas starts with nothing stored and its writes are
    // dropped.
    page += quotedJson(QString::fromLatin1(BrowserAutomation::kCanvasStoreBinding));
    page += QStringLiteral(";\n");
    // Must come after the declarations above, as it uses them at once. The text is taken as
    // Latin-1, so the script has to stay plain ASCII.
    page += QLatin1String(kFrameScript);
    page += QStringLiteral("\n</script></body></html>");
    return page;
}

// Returns true once the page is in place. livePath is set only on success and error only on
// failure; either may be null.
bool writeLiveDocument(const QString &source, const QString &canvasPath, const QString &themeKind, QString *livePath,
                       QString *error)
{
    const auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    if (canvasPath.isEmpty())
        return fail(QStringLiteral("Canvas path is empty."));
    const QFileInfo canvas(canvasPath);
    // Absolute, so the path handed back does not depend on the working directory.
    const QString dir = canvas.absolutePath();
    // The folder has to exist before it is opened below. The result is not checked here; a folder
    // that could not be made shows up as a failed write.
    QDir().mkpath(dir);
    const QString liveName = canvas.fileName() + QStringLiteral(".live.html");
    // For notes.tsx the page is notes.tsx.live.html and the state is read from
    // notes.canvas.data.json: the first keeps the extension, the second drops the last one.
    const QString dataName = canvas.completeBaseName() + QStringLiteral(".canvas.data.json");
    const QString live = QDir(dir).filePath(liveName);

    // A repository may ship either name as a link or a FIFO: the page is
    // written through the folder handle (a link at its name is replaced,
    // never followed) and the data file is read only when it is a regular file.
    BeneathFs::Fd folder = BeneathFs::openBase(dir);
    // With a folder handle the bare file name is enough; without one the full path is passed
    // instead. A read that yields no value becomes empty bytes, and so the state {}.
    const QByteArray dataBytes =
        BeneathFs::readRegularFile(folder.isValid() ? folder.get() : -1,
                                   QFile::encodeName(folder.isValid() ? dataName : QDir(dir).filePath(dataName)),
                                   MaxDataFileBytes, BeneathFs::WholeFileOnly)
            .value_or(QByteArray());
    const QString page = htmlDocument(source, canvas.fileName(), themeKind, stateFromBytes(dataBytes));

    // Looks for the global that the frame calls to mount the canvas. Testing before the write
    // means that a build without the runtime leaves an earlier live page as it was.
    if (!bundledRuntimeJs().contains(QLatin1String("VorlexCanvasRuntime")))
        return fail(QStringLiteral("Canvas runtime JS was not bundled."));

    // Encoded once up front, so that the length compared below counts bytes and not characters.
    const QByteArray bytes = page.toUtf8();
    bool written = false;
    if (BeneathFs::supported() && folder.isValid()) {
        written = BeneathFs::writeAtomic(folder.get(), QFile::encodeName(liveName),
                                         [&bytes](int fd) { return BeneathFs::writeAll(fd, bytes); });
    } else {
        // QSaveFile writes to a temporary file and puts it in place on commit. The tests run left
        // to right, so a short write never reaches commit and the old page stays.
        QSaveFile file(live);
        written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    }
    if (!written)
        return fail(QStringLiteral("Could not write %1").arg(live));
    if (livePath)
        *livePath = live;
    return true;
}

} // namespace CanvasRuntime
