#include "core/app/ownerfolder.h"
#include "core/browser/browserengine.h"
#include "core/chat/agentmodestore.h"
#include "core/events/eventbus.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr int kCommandMs = 8000;
constexpr int kScreenshotMs = 12000;
constexpr int kMaxHoldMs = 5000;
constexpr qsizetype kMaxInlineImage = 400000;

const QString kDesignOn = QStringLiteral(
    "(function(){var s=document.getElementById('vorlex-design-mode');if(!s){s=document.createElement('style');"
    "s.id='vorlex-design-mode';s.textContent='html[data-vorlex-design-mode] *[vare-dovuzu-vod]{outline:1px dashed "
    "rgba(255,106,0,.9)!important;}html[data-vorlex-design-mode] *:hover{outline:2px solid "
    "#ff6a00!important;outline-offset:1px;}';document.documentElement.appendChild(s);}"
    "document.documentElement.setAttribute('data-vorlex-design-mode','true');return true;})()");
const QString kDesignOff = QStringLiteral(
    "(function(){var s=document.getElementById('vorlex-design-mode');if(s)s.remove();"
    "document.documentElement.removeAttribute('data-vorlex-design-mode');return true;})()");

bool isError(const QJsonObject &reply)
{
    return reply.contains(QStringLiteral("error"));
}

// A file name that stays in its folder: no separators, no NUL, never "." or "..".
QString safeFileName(QString name)
{
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            c = QLatin1Char('_');
    }
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        name.replace(QLatin1Char('.'), QLatin1Char('_'));
    return name;
}

} // namespace

QString BrowserAutomation::Engine::screenshotBase() const
{
    QString base = workspaceRoot;
    if (base.isEmpty())
        base = AgentModeStore::instance()->workspaceRoot();
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return QDir::cleanPath(base);
}

QString BrowserAutomation::Engine::screenshotDir() const
{
    const QString base = screenshotBase();
    const QString dir = QDir(base).filePath(QStringLiteral(".vorlex/browser-screenshots"));
    (void)makeOwnerOnlyFolder(dir, base);
    return dir;
}

BeneathFs::Fd BrowserAutomation::Engine::outputFolder(const QString &name, QString *path) const
{
    const QString base = screenshotBase();
    const QString relative = QStringLiteral(".vorlex/") + name;
    const QString dir = QDir(base).filePath(relative);
    if (path)
        *path = dir;
    // A ".vorlex" that leads out of the workspace gets nothing.
    if (!makeOwnerOnlyFolder(dir, base))
        return {};
    const BeneathFs::Fd baseFd = BeneathFs::openBase(base);
    if (!baseFd.isValid())
        return {};
    return BeneathFs::openFolder(baseFd.get(), relative, false);
}

// Writes `bytes` as `name` in the open folder, owner-only. Without a caller's
// name the stem gets a counter until it names nothing yet, so that captures in
// the same millisecond never replace each other.
static QString writeOutput(int folderFd, const QString &name, const QString &stem, const QString &extension,
                           const QByteArray &bytes)
{
    QString chosen = name;
    if (chosen.isEmpty()) {
        for (int n = 1; n < 10000; ++n) {
            const QString candidate =
                n == 1 ? stem + extension : QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(extension);
            struct stat st;
            if (::fstatat(folderFd, QFile::encodeName(candidate).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                chosen = candidate;
                break;
            }
        }
        if (chosen.isEmpty())
            return QString();
    }
    const bool written = BeneathFs::writeAtomic(
        folderFd, QFile::encodeName(chosen), [&bytes](int fd) { return BeneathFs::writeAll(fd, bytes); },
        S_IRUSR | S_IWUSR);
    return written ? chosen : QString();
}

QString BrowserAutomation::Engine::writeOutputFile(const QString &folder, const QString &name, const QString &stem,
                                                   const QString &extension, const QByteArray &bytes,
                                                   QString *error) const
{
    QString dir;
    const BeneathFs::Fd fd = outputFolder(folder, &dir);
    if (!fd.isValid()) {
        *error = QStringLiteral("Could not create the folder %1 inside the workspace.").arg(dir);
        return QString();
    }
    const QString written = writeOutput(fd.get(), safeFileName(name), stem, extension, bytes);
    if (written.isEmpty()) {
        *error = QStringLiteral("Could not write %1 in %2.")
                     .arg(name.isEmpty() ? stem + extension : safeFileName(name), dir);
        return QString();
    }
    return QDir(dir).filePath(written);
}

QPointF BrowserAutomation::Engine::boxCenter(TabState *tab, int backendNodeId, QString *error)
{
    const QJsonObject reply =
        cdp(tab, QStringLiteral("DOM.getContentQuads"), {{QStringLiteral("backendNodeId"), backendNodeId}}, kCommandMs);
    const QJsonArray quads = cdpResult(reply).value(QStringLiteral("quads")).toArray();
    if (quads.isEmpty()) {
        *error = QStringLiteral("Could not resolve element box for ref.");
        return {};
    }
    const QJsonArray quad = quads.first().toArray();
    if (quad.size() < 8) {
        *error = QStringLiteral("Element box was empty.");
        return {};
    }
    double minX = quad.at(0).toDouble(), maxX = minX;
    double minY = quad.at(1).toDouble(), maxY = minY;
    for (qsizetype i = 0; i + 1 < quad.size(); i += 2) {
        const double x = quad.at(i).toDouble();
        const double y = quad.at(i + 1).toDouble();
        minX = qMin(minX, x);
        maxX = qMax(maxX, x);
        minY = qMin(minY, y);
        maxY = qMax(maxY, y);
    }
    return {(minX + maxX) / 2, (minY + maxY) / 2};
}

QJsonObject BrowserAutomation::Engine::callOnNode(TabState *tab, int backendNodeId,
                                                  const QString &functionDeclaration)
{
    const QJsonObject resolved =
        cdp(tab, QStringLiteral("DOM.resolveNode"), {{QStringLiteral("backendNodeId"), backendNodeId}}, kCommandMs);
    const QString objectId =
        cdpResult(resolved).value(QStringLiteral("object")).toObject().value(QStringLiteral("objectId")).toString();
    if (objectId.isEmpty())
        return {{QStringLiteral("error"), QStringLiteral("Could not resolve DOM node.")}};
    const QJsonObject reply = cdp(tab, QStringLiteral("Runtime.callFunctionOn"),
                                  {{QStringLiteral("objectId"), objectId},
                                   {QStringLiteral("functionDeclaration"), functionDeclaration},
                                   {QStringLiteral("returnByValue"), true}},
                                  kCommandMs);
    return cdpResult(reply);
}

QString BrowserAutomation::Engine::dispatchClick(TabState *tab, double x, double y, const QString &button,
                                                 bool doubleClick, int holdMs)
{
    QString which = QStringLiteral("left");
    if (button == QLatin1String("right"))
        which = button;
    else if (button == QLatin1String("middle"))
        which = button;
    QJsonObject event{{QStringLiteral("type"), QStringLiteral("mousePressed")},
                      {QStringLiteral("x"), x},
                      {QStringLiteral("y"), y},
                      {QStringLiteral("button"), which},
                      {QStringLiteral("clickCount"), doubleClick ? 2 : 1}};
    const QJsonObject pressed = cdp(tab, QStringLiteral("Input.dispatchMouseEvent"), event, kCommandMs);
    if (holdMs > 0)
        pause(qMin(holdMs, kMaxHoldMs));
    event.insert(QStringLiteral("type"), QStringLiteral("mouseReleased"));
    // Sent whatever the press answered: a button left down would stick.
    const QJsonObject released = cdp(tab, QStringLiteral("Input.dispatchMouseEvent"), event, kCommandMs);
    if (isError(pressed))
        return cdpError(pressed);
    return isError(released) ? cdpError(released) : QString();
}

QString BrowserAutomation::Engine::pressKey(TabState *tab, const QString &key)
{
    QJsonObject event{{QStringLiteral("type"), QStringLiteral("keyDown")}, {QStringLiteral("key"), key}};
    if (key.size() == 1)
        event.insert(QStringLiteral("text"), key);
    const QJsonObject down = cdp(tab, QStringLiteral("Input.dispatchKeyEvent"), event, kCommandMs);
    event.insert(QStringLiteral("type"), QStringLiteral("keyUp"));
    event.remove(QStringLiteral("text"));
    const QJsonObject up = cdp(tab, QStringLiteral("Input.dispatchKeyEvent"), event, kCommandMs);
    if (isError(down))
        return cdpError(down);
    return isError(up) ? cdpError(up) : QString();
}

QJsonObject BrowserAutomation::Engine::captureScreenshot(TabState *tab, const QJsonObject &args)
{
    const auto failed = [](const QString &text) { return QJsonObject{{QStringLiteral("error"), text}}; };
    const bool jpeg = args.value(QStringLiteral("type")).toString().toLower() == QLatin1String("jpeg");
    const QString format = jpeg ? QStringLiteral("jpeg") : QStringLiteral("png");
    QJsonObject params{{QStringLiteral("format"), format}};
    if (args.value(QStringLiteral("fullPage")).toBool())
        params.insert(QStringLiteral("captureBeyondViewport"), true);
    const QString gate = pageGateError(tab);
    if (!gate.isEmpty())
        return failed(gate);
    const QJsonObject reply = cdp(tab, QStringLiteral("Page.captureScreenshot"), params, kScreenshotMs);
    const QString data = cdpResult(reply).value(QStringLiteral("data")).toString();
    if (data.isEmpty())
        return failed(cdpError(reply));
    const QByteArray image = QByteArray::fromBase64(data.toLatin1());

    const QString name = args.value(QStringLiteral("filename")).toString().trimmed();
    const QString stem = QStringLiteral("page-%1").arg(
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss-zzz")));
    QString error;
    const QString path = writeOutputFile(QStringLiteral("browser-screenshots"), name, stem,
                                         QLatin1Char('.') + format, image, &error);
    if (path.isEmpty())
        return failed(error);

    QString shown = path;
    const QString root = QDir::cleanPath(workspaceRoot);
    if (!workspaceRoot.isEmpty() && path.startsWith(root + QLatin1Char('/')))
        shown = path.mid(root.size() + 1);
    publish(QStringLiteral("browser.screenshot"),
            {{QStringLiteral("path"), shown}, {QStringLiteral("viewId"), tab->viewId}, {QStringLiteral("url"), tab->url}});
    return {{QStringLiteral("path"), shown},
            {QStringLiteral("bytes"), qint64(image.size())},
            {QStringLiteral("mime"), jpeg ? QStringLiteral("image/jpeg") : QStringLiteral("image/png")},
            {QStringLiteral("screenshot_png_base64"), image.size() <= kMaxInlineImage ? data : QString()}};
}

void BrowserAutomation::Engine::applyDesignOverlay(TabState *tab, bool on)
{
    if (!tab)
        return;
    (void)cdp(tab, QStringLiteral("Runtime.evaluate"),
              {{QStringLiteral("expression"), on ? kDesignOn : kDesignOff}, {QStringLiteral("returnByValue"), true}},
              kCommandMs);
}

void BrowserAutomation::Engine::setDesignMode(bool on)
{
    designMode = on;
    QStringList views;
    for (const auto &tab : tabs)
        views.append(tab->viewId);
    for (const QString &view : std::as_const(views)) {
        for (const auto &tab : tabs) {
            if (tab->viewId == view) {
                applyDesignOverlay(tab.get(), on);
                break;
            }
        }
    }
}
