/*
 * Ties output files to conversations by a tag at the start of their names, and tells whether the
 * caller bound to the current thread may see a path. A scope object binds the thread; a view built
 * while it lives copies the binding and then judges paths and command lines against the shared
 * folders. Sub-agents take the tag of their topmost parent through a table that one mutex guards
 * and a file keeps.
 */
#include "core/workspace/runtimeoutput.h"

#include "core/app/ownerfolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace {
// Held per thread: a CallerView has to be built on the thread where the CallerScope lives, as any
// other thread reads its own pair.
thread_local bool t_callerBound = false;
thread_local QString t_callerId;

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kNameCase = Qt::CaseSensitive;
#endif

// The leading slash makes it match whole folder names: "/w/.vorlex/tool-output" ends with it,
// "/w/x.vorlex/tool-output" does not.
const QString kToolOutputTail = QStringLiteral("/.vorlex/tool-output");

// A sub-agent's conversation to the conversation at the top of its parents,
// kept in a file so that a sub-agent reads its parent's output after a
// relaunch too; read when first needed.
QMutex s_ownersMutex;
QHash<QString, QString> s_owners;
// The same pairs in the order they were made: the oldest go first past the bound.
QList<QPair<QString, QString>> s_ownerOrder;
bool s_ownersLoaded = false;
constexpr qsizetype kMostOwners = 20000;

QString ownersFilePath()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return appData.isEmpty() ? QString() : QDir::cleanPath(appData + QStringLiteral("/output-owners.json"));
}

// Under s_ownersMutex.
void loadOwners()
{
    if (s_ownersLoaded)
        return;
    // Set before the read, so a missing or unreadable file is tried once and the table simply
    // starts empty.
    s_ownersLoaded = true;
    QFile file(ownersFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonArray pairs = QJsonDocument::fromJson(file.read(16 * 1024 * 1024)).array();
    for (const QJsonValue &value : pairs) {
        const QJsonArray pair = value.toArray();
        const QString child = pair.at(0).toString();
        const QString top = pair.at(1).toString();
        // An entry that is not an array of two strings yields empty strings and is dropped. Of two
        // entries for one child the first wins, which keeps the table and the order list at one
        // entry per child.
        if (child.isEmpty() || top.isEmpty() || s_owners.contains(child))
            continue;
        s_owners.insert(child, top);
        s_ownerOrder.append({child, top});
    }
}

// Under s_ownersMutex: owner-only, written whole through a save file.
void saveOwners()
{
    const QString path = ownersFilePath();
    // Without the folder nothing is written, but the table in memory goes on serving this run.
    if (path.isEmpty() || !makeOwnerOnlyFolder(QFileInfo(path).absolutePath()))
        return;
    QJsonArray pairs;
    for (const auto &pair : std::as_const(s_ownerOrder))
        pairs.append(QJsonArray{pair.first, pair.second});
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Set before the first byte is written, so the pairs do not sit in a file with wider
    // permissions meanwhile.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(pairs).toJson(QJsonDocument::Compact));
    (void)file.commit();
}
} // namespace

namespace RuntimeOutput {

QString ownerTag(const QString &conversationId)
{
    QString owner = conversationId.trimmed();
    {
        const QMutexLocker lock(&s_ownersMutex);
        loadOwners();
        // A conversation with no entry is its own top, so a parent and its sub-agents end up with
        // the same tag.
        owner = s_owners.value(owner, owner);
    }
    // Existing files are matched by this tag, so another prefix, hash or length would cut them off
    // from their conversations.
    const QByteArray digest =
        QCryptographicHash::hash("vorlex-output:" + owner.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

void shareParentsOutput(const QString &childConversationId, const QString &parentConversationId)
{
    const QString child = childConversationId.trimmed();
    const QString parent = parentConversationId.trimmed();
    if (child.isEmpty() || parent.isEmpty() || child == parent)
        return;
    const QMutexLocker lock(&s_ownersMutex);
    loadOwners();
    // Stores the top, not the direct parent, so ownerTag needs a single lookup: after B is put
    // under A, putting C under B records C to A. Parents have to be recorded before their
    // children, as entries already made are not rewritten.
    const QString top = s_owners.value(parent, parent);
    if (s_owners.value(child) == top)
        return;
    // The child is moving to another top. Its old pair has to leave the list, or the trimming
    // below would later meet it and remove the newer mapping.
    if (s_owners.contains(child)) {
        s_ownerOrder.erase(std::remove_if(s_ownerOrder.begin(), s_ownerOrder.end(),
                                          [&](const QPair<QString, QString> &pair) { return pair.first == child; }),
                           s_ownerOrder.end());
    }
    s_owners.insert(child, top);
    s_ownerOrder.append({child, top});
    // Pair 20001 pushes out the oldest one; that sub-agent then counts as its own top again.
    while (s_ownerOrder.size() > kMostOwners)
        s_owners.remove(s_ownerOrder.takeFirst().first);
    saveOwners();
}

QString ownedFileName(const QString &conversationId, const QString &name)
{
    // CallerView builds its prefix from the same tag and dash; the two have to change together.
    return ownerTag(conversationId) + QLatin1Char('-') + name;
}

QString terminalsFolder()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (appData.isEmpty())
        return {};
    return QDir::cleanPath(QDir::fromNativeSeparators(appData) + QStringLiteral("/terminals"));
}

CallerView::CallerView()
    : m_bound(t_callerBound)
{
    if (!m_bound)
        return;
    // A call for no conversation (the host's file routes, a bare registry
    // call) is nobody's: it sees no file of the shared folders, so that such
    // callers never read one another's output through one shared tag.
    m_nobody = t_callerId.trimmed().isEmpty();
    // Fixed when the view is built: a parent recorded later does not change this view's prefix.
    m_prefix = ownerTag(t_callerId) + QLatin1Char('-');
    m_terminals = terminalsFolder();
    // Empty while the folder does not exist. A second form is kept only where links make it differ
    // from the first.
    const QString real = QFileInfo(m_terminals).canonicalFilePath();
    m_terminalsReal = real == m_terminals ? QString() : real;
}

bool CallerView::isSharedFolder(const QString &absoluteFolder) const
{
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(absoluteFolder));
    if (folder.endsWith(kToolOutputTail, kNameCase))
        return true;
    return (!m_terminals.isEmpty() && folder.compare(m_terminals, kNameCase) == 0)
        || (!m_terminalsReal.isEmpty() && folder.compare(m_terminalsReal, kNameCase) == 0);
}

// Judges by the name right below the first shared folder on the path. In
// "/w/.vorlex/tool-output/run/log" that name is "run", and it must start with the caller's prefix.
// The shared folder itself is not hidden, and an unbound view hides nothing.
bool CallerView::hides(const QString &absolutePath) const
{
    if (!m_bound || absolutePath.isEmpty())
        return false;
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(absolutePath));
    // Each folder the path passes through, nearest the root first: the name
    // right below a shared folder is the one that carries the owner.
    qsizetype cut = path.indexOf(QLatin1Char('/'), 1);
    while (cut > 0) {
        if (isSharedFolder(path.left(cut))) {
            const qsizetype next = path.indexOf(QLatin1Char('/'), cut + 1);
            // A length of -1 takes the rest of the path, for a name with no slash after it.
            const QString name = path.mid(cut + 1, next < 0 ? -1 : next - cut - 1);
            return m_nobody || !name.startsWith(m_prefix, kNameCase);
        }
        cut = path.indexOf(QLatin1Char('/'), cut + 1);
    }
    return false;
}

bool CallerView::hidesFollowingLinks(const QString &absolutePath) const
{
    if (!m_bound)
        return false;
    if (hides(absolutePath))
        return true;
    const QFileInfo info(absolutePath);
    // A broken link has an empty canonical path, for which hides answers false.
    return info.isSymLink() && hides(info.canonicalFilePath());
}

// Unlike hides, it ignores the owner and counts the shared folder itself. For "/a/b" it tests
// "/a", then, once no slash is left, the whole path.
bool CallerView::inShared(const QString &path) const
{
    qsizetype cut = 0;
    while (cut >= 0) {
        cut = path.indexOf(QLatin1Char('/'), cut + 1);
        if (isSharedFolder(cut < 0 ? path : path.left(cut)))
            return true;
    }
    return false;
}

// Tells whether a command's operand could touch a shared folder, whoever owns the files. The parts
// before the first pattern form a literal base that is tested: "/w/.vorlex/tool*" has the base
// "/w/.vorlex", which counts as the parent of the spill folder. After a pattern, any part that
// begins with a dot is enough for true.
bool CallerView::pathReaches(const QString &absolutePath) const
{
    static const QString globChars = QStringLiteral("*?[{");
    const QStringList parts = QDir::cleanPath(absolutePath).split(QLatin1Char('/'));
    QStringList literal;
    bool globbed = false;
    for (const QString &part : parts) {
        if (!globbed && std::none_of(part.cbegin(), part.cend(), [](QChar c) { return globChars.contains(c); })) {
            literal.append(part);
            continue;
        }
        globbed = true;
        // A pattern matches a name that begins with a dot only by a dot of its own.
        if (part.startsWith(QLatin1Char('.')) && part != QLatin1String(".") && part != QLatin1String(".."))
            return true;
    }
    const QString base = literal.join(QLatin1Char('/'));
    const auto reaches = [&](const QString &path) {
        if (path.isEmpty())
            return false;
        if (inShared(path) || path.endsWith(QLatin1String("/.vorlex"), kNameCase))
            return true;
        for (const QString &terminals : {m_terminals, m_terminalsReal}) {
            // A folder above the terminals folder counts even for a command that does not recurse.
            if (!terminals.isEmpty()
                && (path == QLatin1String("/") || terminals.startsWith(path + QLatin1Char('/'), kNameCase)))
                return true;
        }
        return false;
    };
    if (reaches(base.isEmpty() ? QStringLiteral("/") : base))
        return true;
    // Tested again with links resolved, as a link elsewhere may lead into a shared folder.
    const QString real = QFileInfo(base).canonicalFilePath();
    return !real.isEmpty() && real != base && reaches(real);
}

// A word that makes a command walk the folders below its operands (or its
// working folder when it names none): a recursive program or option.
static bool recursesBelow(const QString &word)
{
    static const QStringList programs{
        QStringLiteral("find"), QStringLiteral("rg"), QStringLiteral("du"), QStringLiteral("tree"),
        QStringLiteral("fd"), QStringLiteral("fdfind"), QStringLiteral("ag"), QStringLiteral("ack"),
        QStringLiteral("ugrep"), QStringLiteral("tar"), QStringLiteral("zip"), QStringLiteral("rsync"),
        QStringLiteral("cpio"), QStringLiteral("locate")};
    const QString name = word.section(QLatin1Char('/'), -1);
    if (programs.contains(name))
        return true;
    // Long options are settled here, so "--color" does not reach the test for the letter r below,
    // while "--recursive" counts.
    if (word.startsWith(QLatin1String("--")))
        return word.contains(QLatin1String("recurs"), Qt::CaseInsensitive);
    // A cluster of short options holding r or R (grep -rn, ls -laR).
    if (word.size() > 1 && word.startsWith(QLatin1Char('-')))
        return word.contains(QLatin1Char('r'), Qt::CaseInsensitive);
    return word == QLatin1String("recurse");
}

bool CallerView::commandReaches(const QString &command, const QString &workingDirectory,
                                const QString &workspaceRoot) const
{
    if (!m_bound)
        return false;
    // Crude on purpose: extra words only make the command ask.
    QString text = command;
    // Turns shell punctuation into spaces, so "cat<a" gives the words "cat" and "a". A quoted name
    // with spaces falls apart as well.
    for (QChar &c : text) {
        if (QStringView(u"|;&<>()`\"'\n\r\t").contains(c))
            c = QLatin1Char(' ');
    }
    const QString home = QDir::homePath();
    const QDir from(workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory);
    // The working folder comes first, because a command without operands works there.
    QStringList words{from.absolutePath()};
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        words.append(word);
        // Adds the value of "--file=/a/b" as a word of its own, so that "/a/b" is tested as a
        // path.
        if (const qsizetype eq = word.indexOf(QLatin1Char('=')); eq >= 0)
            words.append(word.mid(eq + 1));
    }
    // Skips the working folder: one named "/src/find" would otherwise pass for the program find.
    const bool recursive = std::any_of(words.cbegin() + 1, words.cend(), recursesBelow);
    const QString spills = workspaceRoot.isEmpty()
        ? QString()
        : QDir::cleanPath(QDir::fromNativeSeparators(workspaceRoot)) + kToolOutputTail;
    for (QString word : std::as_const(words)) {
        if (word.isEmpty())
            continue;
        // Expanded by hand, since absoluteFilePath would take "~/x" for a folder named "~" in the
        // working folder. "~name" is left alone.
        for (const QString &homeForm : {QStringLiteral("~"), QStringLiteral("$HOME"), QStringLiteral("${HOME}")}) {
            if (word == homeForm || word.startsWith(homeForm + QLatin1Char('/'))) {
                word = home + word.mid(homeForm.size());
                break;
            }
        }
        const QString path = from.absoluteFilePath(word);
        if (pathReaches(path))
            return true;
        // The workspace root, or a folder above it, holds the spill folder.
        if (recursive && !spills.isEmpty()) {
            // With root "/w" the spill folder is "/w/.vorlex/tool-output", so "rg foo" started in
            // "/w" answers true, even with "/w/src" as its operand, because the working folder is
            // among the words.
            for (const QString &folder : {QDir::cleanPath(path), QFileInfo(path).canonicalFilePath()}) {
                if (!folder.isEmpty()
                    && (folder == QLatin1String("/") || spills.startsWith(folder + QLatin1Char('/'), kNameCase)))
                    return true;
            }
        }
    }
    return false;
}

// Scopes may nest: each saves the binding it found and puts it back, so they have to end in
// reverse order on the thread that made them. An empty id still binds, as a caller that owns
// nothing, which differs from having no scope.
CallerScope::CallerScope(const QString &conversationId)
    : m_previousBound(t_callerBound)
    , m_previous(t_callerId)
{
    t_callerBound = true;
    t_callerId = conversationId;
}

CallerScope::~CallerScope()
{
    t_callerBound = m_previousBound;
    t_callerId = m_previous;
}

} // namespace RuntimeOutput
