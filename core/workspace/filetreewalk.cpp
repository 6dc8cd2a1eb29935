#include "core/workspace/filetreewalk.h"

#include "core/search/ignorematcher.h"
#include "core/workspace/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"

#include <QDir>
#include <QSet>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
constexpr unsigned kListThreads = 4;
// Queued folders waiting for each thread before one more is started.
constexpr size_t kTasksPerHelper = 4;
}

bool FileTreeWalk::hardSkipDirectoryName(const QString &name)
{
    static const QSet<QString> names = [] {
        const QStringList list{QStringLiteral(".git"),          QStringLiteral("node_modules"),
                               QStringLiteral(".venv"),         QStringLiteral("venv"),
                               QStringLiteral(".migrate_venv"), QStringLiteral("site-packages"),
                               QStringLiteral("__pycache__"),   QStringLiteral(".tox"),
                               QStringLiteral(".dart_tool"),    QStringLiteral(".pub-cache"),
                               QStringLiteral(".vorlex"),       QStringLiteral("CMakeFiles")};
        QSet<QString> folded;
        for (const QString &entry : list)
            folded.insert(entry.toCaseFolded());
        return folded;
    }();
    return names.contains(name.toCaseFolded());
}

namespace {
using Rule = IgnoreMatcher::Rule;

// The ignore rules that hold in one folder: its own files' rules after those
// of the folders above it. Rules of other folders are scoped to them and can
// match nothing here, so a folder needs only its own chain.
struct RuleFrame {
    std::shared_ptr<const RuleFrame> parent;
    QList<Rule> rules;
};

bool ignoredBy(const RuleFrame *frame, const QString &path, bool isDirectory)
{
    const quint64 chars = IgnoreMatcher::pathChars(path);
    for (; frame; frame = frame->parent.get()) {
        const IgnoreMatcher::Verdict verdict = IgnoreMatcher::decide(frame->rules, path, chars, isDirectory);
        if (verdict != IgnoreMatcher::Verdict::None)
            return verdict == IgnoreMatcher::Verdict::Ignored;
    }
    return false;
}

// One folder of the walk: listed, its ignore files read and its entries
// judged on whichever thread takes it; taken in queue order by the walk.
struct FolderTask {
    QString relDir;
    QString absDir;
    std::shared_ptr<const RuleFrame> frame;
    // Filled by the thread that takes the task.
    QList<FileTreeWalk::Entry> entries;
    QList<Rule> ownRules;
    std::shared_ptr<const RuleFrame> ownFrame;
    bool done = false;
};

struct WalkContext {
    IFileBackend *backend = nullptr;
    QString cleanedRoot;
    QString canonicalRoot;
    bool useRules = false;
    FileTreeWalk::Options options;
};

void runFolder(const WalkContext &walk, FolderTask &task)
{
    const FileListOptions listOptions{true, walk.options.includeHidden, walk.options.sizes};
    const QList<FileListEntry> items = walk.backend->list(task.absDir, listOptions, nullptr);
    task.ownFrame = task.frame;
    if (walk.useRules) {
        // Hidden entries are listed even when they are left out: the ignore
        // files are among them, and are read only where the listing shows them.
        const QString base = IgnoreMatcher::posixPath(task.relDir);
        for (const QString &name : IgnoreMatcher::ignoreFileNames()) {
            const auto present = std::find_if(items.cbegin(), items.cend(), [&](const FileListEntry &item) {
                return !item.isDir && item.name == name;
            });
            if (present == items.cend())
                continue;
            const FileIoResult read =
                walk.backend->read(fileBackendJoin(task.absDir, name), 0, IgnoreMatcher::backendFileLimit());
            if (read.ok && !read.data.isEmpty())
                task.ownRules.append(IgnoreMatcher::compileText(QString::fromUtf8(read.data), base));
        }
        if (!task.ownRules.isEmpty())
            task.ownFrame = std::make_shared<const RuleFrame>(RuleFrame{task.frame, task.ownRules});
    }
    const auto leadsOutside = [&](const FileListEntry &entry) {
        if (!entry.isSymlink)
            return false;
        return !filePathInsideRoot(entry.canonicalPath, walk.cleanedRoot)
            && (walk.canonicalRoot.isEmpty() || !filePathInsideRoot(entry.canonicalPath, walk.canonicalRoot));
    };
    const RuleFrame *frame = task.ownFrame.get();
    task.entries.reserve(items.size());
    for (const FileListEntry &item : items) {
        if (item.name.isEmpty() || item.name == QLatin1String(".") || item.name == QLatin1String(".."))
            continue;
        if (!walk.options.includeHidden && (item.isHidden || item.name.startsWith(QLatin1Char('.'))))
            continue;
        if (!item.isDir && !item.isFile)
            continue;
        FileTreeWalk::Entry entry;
        entry.relativePath = task.relDir.isEmpty() ? item.name : task.relDir + QLatin1Char('/') + item.name;
        if (item.isDir) {
            if (FileTreeWalk::hardSkipDirectoryName(item.name) || ignoredBy(frame, entry.relativePath, true))
                continue;
        } else if (ignoredBy(frame, entry.relativePath, false)) {
            continue;
        }
        entry.absolutePath = item.path.isEmpty() ? fileBackendJoin(task.absDir, item.name) : item.path;
        if (leadsOutside(item))
            entry.isSymlink = true;
        else if (item.isDir)
            entry.isDir = true;
        else {
            entry.isFile = true;
            entry.size = item.size;
        }
        task.entries.append(std::move(entry));
    }
}
}

QList<FileTreeWalk::Entry> FileTreeWalk::walk(IFileBackend *backend, const QString &root, IgnoreMatcher *matcher,
                                              const Options &options)
{
    QList<Entry> result;
    if (!backend || root.trimmed().isEmpty() || options.maxFiles <= 0 || options.maxDirectories <= 0)
        return result;
    WalkContext walk;
    walk.backend = backend;
    walk.cleanedRoot = QDir::cleanPath(root);
    walk.canonicalRoot = backend->stat(walk.cleanedRoot).canonicalPath;
    walk.useRules = matcher != nullptr;
    walk.options = options;

    // Folders are taken by several threads as they are queued; their results
    // are merged here in queue order, so the result, the limits and the rules
    // the matcher gathers are those of a walk on one thread.
    std::deque<FolderTask> tasks;
    std::mutex mutex;
    std::condition_variable workQueued;
    std::condition_variable workDone;
    size_t claimed = 0;
    bool stopping = false;
    std::vector<std::thread> helpers;
    const auto claim = [&](std::unique_lock<std::mutex> &lock) -> FolderTask * {
        if (stopping || claimed >= tasks.size())
            return nullptr;
        FolderTask *task = &tasks[claimed++];
        lock.unlock();
        runFolder(walk, *task);
        lock.lock();
        task->done = true;
        workDone.notify_all();
        return task;
    };
    const auto helper = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (!claim(lock))
                workQueued.wait(lock);
        }
    };
    const int maxHelpers = int(std::min<unsigned>(kListThreads, std::max(1u, std::thread::hardware_concurrency()))) - 1;
    const auto queue = [&](const QString &relDir, const QString &absDir, std::shared_ptr<const RuleFrame> frame) {
        std::unique_lock<std::mutex> lock(mutex);
        tasks.push_back(FolderTask{relDir, absDir, std::move(frame), {}, {}, {}, false});
        const size_t waiting = tasks.size() - claimed;
        if (waiting >= kTasksPerHelper * (helpers.size() + 1) && int(helpers.size()) < maxHelpers)
            helpers.emplace_back(helper);
        workQueued.notify_one();
    };

    std::shared_ptr<const RuleFrame> base;
    if (matcher)
        base = std::make_shared<const RuleFrame>(RuleFrame{nullptr, matcher->rules()});
    queue(QString(), walk.cleanedRoot, base);
    int files = 0;
    for (size_t next = 0; next < tasks.size() && files < options.maxFiles && int(next) < options.maxDirectories;
         ++next) {
        FolderTask *task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Helps with the queue while the next folder is still being read.
            while (!tasks[next].done) {
                if (!claim(lock))
                    workDone.wait(lock);
            }
            task = &tasks[next];
        }
        if (matcher && !task->ownRules.isEmpty())
            matcher->appendRules(task->ownRules);
        for (Entry &entry : task->entries) {
            const bool isFile = entry.isFile;
            if (entry.isDir && tasks.size() < size_t(options.maxDirectories))
                queue(entry.relativePath, entry.absolutePath, task->ownFrame);
            result.append(std::move(entry));
            if (isFile && ++files >= options.maxFiles)
                break;
        }
        task->entries = {};
        task->ownFrame.reset();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    workQueued.notify_all();
    for (std::thread &thread : helpers)
        thread.join();
    return result;
}
