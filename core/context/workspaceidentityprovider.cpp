/*
 * Builds the text block that describes the open workspace, from its folder names and the heads of
 * a few well-known files, and keeps it until it is invalidated. buildXml() asks cachedXml() first;
 * on a miss it passes the root it got back to buildXmlForRoot() and hands the result to publish().
 * The three steps are separate so that a caller can run the slow middle one, which reads the disk,
 * without holding a lock. Each file read goes through readHead(), which caps the length and calls
 * the test hook first.
 */
#include "core/context/workspaceidentityprovider.h"

#include "core/app/beneathfs.h"
#include "core/context/contextfiles.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <algorithm>

namespace {

struct ManifestHint {
    QString fileName;
    int maxChars;
    bool isReadme;
};

// The mutex guards the hook because it may be set on one thread while another one is reading
// files.
struct ReadHook {
    QMutex mutex;
    std::function<void(const QString &)> hook;
};

// A function-local static is built on first use, and the language makes that thread-safe.
ReadHook &readHook()
{
    static ReadHook instance;
    return instance;
}

void beforeRead(const QString &path)
{
    // The hook is copied under the lock and called after its release, so a hook that blocks or
    // replaces itself cannot deadlock on this non-recursive mutex.
    std::function<void(const QString &)> hook;
    {
        QMutexLocker lock(&readHook().mutex);
        hook = readHook().hook;
    }
    if (hook)
        hook(path);
}

} // namespace

namespace WorkspaceIdentityTesting {

void setBeforeReadHook(std::function<void(const QString &path)> hook)
{
    QMutexLocker lock(&readHook().mutex);
    readHook().hook = std::move(hook);
}

} // namespace WorkspaceIdentityTesting

void WorkspaceIdentityProvider::setWorkspace(WorkspaceService *workspace)
{
    // The cached block describes the previous workspace, so it is dropped in the same call.
    m_workspace = workspace;
    invalidate();
}

void WorkspaceIdentityProvider::invalidate()
{
    m_cacheValid = false;
    m_cachedXml.clear();
}

std::optional<QString> WorkspaceIdentityProvider::cachedXml(QString *root) const
{
    // This test comes before the cache test, so a block cached earlier is not returned once the
    // workspace is closed. The result holds an empty string, which buildXml() returns without
    // building or publishing anything.
    if (!m_workspace || !m_workspace->isOpen())
        return QString();
    if (m_cacheValid)
        return m_cachedXml;
    if (root)
        *root = m_workspace->root();
    return std::nullopt;
}

void WorkspaceIdentityProvider::publish(const QString &root, const QString &xml) const
{
    // The workspace may have been closed or switched while the block was being built; a block for
    // another root is dropped.
    if (!m_workspace || !m_workspace->isOpen() || m_workspace->root() != root)
        return;
    m_cachedXml = xml;
    m_cacheValid = true;
}

QString WorkspaceIdentityProvider::buildXml() const
{
    QString root;
    if (const std::optional<QString> cached = cachedXml(&root))
        return *cached;
    const QString xml = buildXmlForRoot(root);
    publish(root, xml);
    return xml;
}

QString WorkspaceIdentityProvider::buildXmlForRoot(const QString &root)
{
    // An empty path would make QDir stand for the current directory, and the block would describe
    // the wrong folder.
    if (root.isEmpty())
        return {};
    const QDir rootDir(root);
    QStringList lines{QStringLiteral("<workspace_identity>"),
                      QStringLiteral("Cached product/stack snapshot to orient before deep exploration. Prefer this "
                                     "together with <project_layout>. Re-read files with tools when you need full "
                                     "contents.")};

    const IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(root);
    QStringList folders;
    // Sorting by name keeps the block stable between builds and decides which folders survive the
    // limit. Ignored folders are skipped before the count, so 30 folders of which 10 are ignored
    // still give 20 names.
    const QStringList names = rootDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString posix = IgnoreMatcher::posixPath(name);
        if (matcher.ignores(posix, true) || matcher.ignoresDirectory(posix))
            continue;
        folders << name;
        if (folders.size() >= 24)
            break;
    }
    if (!folders.isEmpty())
        lines << QStringLiteral("Top-level directories: %1").arg(folders.join(QStringLiteral(", ")));

    // The order is the priority: the first README with content wins, and earlier manifests use up
    // the places first. The number is the cap in characters given to readHead().
    static const ManifestHint hints[] = {
        {QStringLiteral("README.md"), 1200, true},       {QStringLiteral("README"), 800, true},
        {QStringLiteral("readme.md"), 1200, true},       {QStringLiteral("package.json"), 2500, false},
        {QStringLiteral("pyproject.toml"), 900, false},  {QStringLiteral("Cargo.toml"), 900, false},
        {QStringLiteral("go.mod"), 400, false},          {QStringLiteral("composer.json"), 1200, false},
        {QStringLiteral("CMakeLists.txt"), 700, false},  {QStringLiteral("pom.xml"), 700, false},
        {QStringLiteral("build.gradle"), 700, false},    {QStringLiteral("build.gradle.kts"), 700, false},
        {QStringLiteral("Gemfile"), 400, false},         {QStringLiteral("requirements.txt"), 400, false},
    };
    bool readmeAdded = false;
    QStringList manifests;
    for (const ManifestHint &hint : hints) {
        const QString path = rootDir.filePath(hint.fileName);
        // A README or manifest that links out of the workspace must not carry a
        // foreign file into the prompt.
        if (!QFileInfo::exists(path) || ContextFiles::leavesWorkspace(path, root))
            continue;
        // Case-insensitive file systems answer both README.md and readme.md.
        if (hint.isReadme && readmeAdded)
            continue;
        const QString head = readHead(path, hint.maxChars);
        // An empty or unreadable README does not set readmeAdded, so the next README spelling
        // still gets its chance.
        if (head.isEmpty())
            continue;
        if (hint.isReadme) {
            lines << QStringLiteral("<readme path=\"%1\">").arg(hint.fileName) << head << QStringLiteral("</readme>");
            readmeAdded = true;
            continue;
        }
        QString summary = oneLineManifestSummary(hint.fileName, head);
        // The summary is empty when package.json does not parse, for instance because its head was
        // cut at 2500 characters, or when it has neither name nor description. The start of the
        // raw text then stands in.
        if (summary.isEmpty())
            summary = head.left(120);
        manifests << QStringLiteral("%1: %2").arg(hint.fileName, summary);
        // Tested after the append, so the sixth manifest is kept and ends the loop.
        if (manifests.size() > 5)
            break;
    }
    if (!manifests.isEmpty())
        lines << QStringLiteral("<stack_manifests>") << manifests << QStringLiteral("</stack_manifests>");

    const QString modelPath = rootDir.filePath(QStringLiteral(".vorlex/workspace-model.md"));
    if (QFileInfo::exists(modelPath) && !ContextFiles::leavesWorkspace(modelPath, root)) {
        const QString head = readHead(modelPath, 2200);
        if (!head.isEmpty())
            lines << QStringLiteral("<workspace_model path=\".vorlex/workspace-model.md\">")
                  << QStringLiteral("Persisted product/domain snapshot from prior analysis. Refine with tools when "
                                    "stale.")
                  << head << QStringLiteral("</workspace_model>");
    }
    lines << QStringLiteral("</workspace_identity>");
    return lines.join(QLatin1Char('\n'));
}

QString WorkspaceIdentityProvider::readHead(const QString &path, int maxChars)
{
    beforeRead(path);
    // A pipe or a device is never opened for reading: a pipe would wait for a writer forever.
    const std::optional<QByteArray> head = BeneathFs::readRegularFile(
        -1, QFile::encodeName(path), std::max<qint64>(4LL * maxChars, 256), BeneathFs::FollowLinks);
    if (!head)
        return {};
    QString text = QString::fromUtf8(*head);
    // The ellipsis marks a cut and comes on top of the cap, so the result can be maxChars + 1
    // long.
    if (text.size() > maxChars)
        text = text.left(maxChars) + QChar(0x2026);
    return text.trimmed();
}

QString WorkspaceIdentityProvider::oneLineManifestSummary(const QString &fileName, const QString &head)
{
    if (head.isEmpty())
        return {};
    if (fileName.compare(QLatin1String("package.json"), Qt::CaseInsensitive) == 0) {
        // Text that is not valid JSON gives an empty object, so both values below come out empty
        // instead of failing.
        const QJsonObject o = QJsonDocument::fromJson(head.toUtf8()).object();
        QStringList parts;
        const QString name = o.value(QLatin1String("name")).toString();
        const QString description = o.value(QLatin1String("description")).toString();
        if (!name.isEmpty())
            parts << name;
        if (!description.isEmpty())
            parts << description.left(160);
        // The dash appears only when both parts exist: "shop" and "Web store" give "shop — Web
        // store", a name alone gives "shop".
        return parts.join(QStringLiteral(" \u2014 "));
    }
    const QStringList lines = head.split(QLatin1Char('\n'));
    // Takes the first line that is neither blank nor a comment: "# Build", an empty line and
    // "project(demo)" give "project(demo)".
    for (const QString &line : lines) {
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';'))
            || t.startsWith(QLatin1String("//")))
            continue;
        return t.left(200);
    }
    // Reached when the head holds nothing but comments and blank lines.
    return head.left(120);
}
