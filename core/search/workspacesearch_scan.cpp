#include "core/search/workspacesearch_p.h"

#include "core/index/retrievalengine.h"
#include "core/prefs/prefruntime.h"
#include "core/search/filetextscan.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <vector>

namespace SearchDetail {
namespace {
// The built-in scan: reads files itself, narrowed by the codebase index when
// it can answer.
class BuiltInScan {
public:
    explicit BuiltInScan(const GrepContext &ctx)
        : m_ctx(ctx)
    {
    }

    WorkspaceSearchOutcome run()
    {
        const WorkspaceGrepQuery &query = m_ctx.query;
        auto spec = std::make_shared<TextScanSpec>(query.query, query.regex, query.case_sensitive,
                                                   query.max_file_bytes);
        if (query.regex) {
            const QRegularExpression regex(query.query, spec->regexOptions);
            if (!regex.isValid())
                return failure(QStringLiteral("invalid_regex"), regex.errorString());
        }
        const QString include = query.include_glob.trimmed();
        if (!include.isEmpty()) {
            m_include = WorkspaceSearch::globRegex(include);
            if (!m_include->isValid())
                return failure(QStringLiteral("invalid_input"), QStringLiteral("Invalid include glob"));
        }
        m_limit = std::clamp(query.max_results, 1, 2000);
        m_offset = std::max(query.offset, 0);
        m_countAll = countsEveryFile(query);
        RetrievalEngine *engine = m_ctx.service ? m_ctx.service->retrievalEngine() : nullptr;
        // The index's narrowing reads pending files itself, so their changes
        // are applied on the pool, not here, where a save's copy of the index
        // would be made while the query waits. A remote workspace's rules come
        // from the index, which a pending change to an ignore file updates.
        if (engine) {
            const std::shared_ptr<IFileBackend> backend = m_ctx.service->sharedFileBackend();
            if ((backend && backend->isRemote()) || m_ctx.service->handle().isSsh())
                engine->flush();
            else
                engine->applyPendingOnPool();
        }
        const bool ready = engine && engine->ngramReady();
        m_matcher = ready ? searchIgnoreRules(m_ctx.service, m_ctx.primaryRoot)
                          : PrefRuntime::loadWorkspaceIgnore(m_ctx.primaryRoot);
        // A folder named below its root is searched by the ignore files of the
        // folders above it too, as ripgrep reads them.
        if (m_ctx.scope.respectIgnore && !m_ctx.scope.includeIgnored) {
            for (const QString &root : m_ctx.scope.roots) {
                const QString owner = PathGuard::owningRoot(root, m_ctx.allRoots);
                if (owner.isEmpty() || QDir::cleanPath(owner) == QDir::cleanPath(root))
                    continue;
                QString folder = QDir::cleanPath(owner);
                const QStringList parts = QDir(owner).relativeFilePath(root).split(QLatin1Char('/'), Qt::SkipEmptyParts);
                for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
                    folder += QLatin1Char('/') + parts.at(i);
                    m_matcher.ingestDirectory(folder, PathGuard::relativeUnderRoots(folder, m_ctx.primaryRoot, m_ctx.allRoots));
                }
            }
        }
        if (!m_ctx.scope.includeIgnored && m_matcher.resourceError())
            return rulesUnreadable(m_matcher.resourceError());

        m_outcome.ok = true;
        // Files are read on several threads; their hits are taken in walk
        // order, so the limit cuts where a scan of one file at a time would.
        OrderedTextScan scan(
            spec, [this] { return isCancelled(*m_ctx.cancel); },
            [&](const TextScanFile &file, TextScanResult &&result) { return merge(file, std::move(result)); });
        m_scan = &scan;
        setMostLines();
        WalkEnd end = WalkEnd::Done;
        int resourceError = 0;
        if (!m_ctx.scope.files.isEmpty()) {
            for (const QString &file : m_ctx.scope.files) {
                QString display = PathGuard::relativeUnderRoots(file, m_ctx.primaryRoot, m_ctx.allRoots);
                if (display.isEmpty())
                    display = QDir::cleanPath(file);
                const QString name = QFileInfo(file).fileName();
                if (!passesInclude(pathBelowRoot(display), name))
                    continue;
                const QString absolute = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
                if (!scan.add(TextScanFile{absolute, display, name, TextScanFile::Kind::Unknown, true}))
                    break;
            }
        } else {
            // Index mode walks as the walk does and only leaves unread the
            // files the index holds and rules out, so files it never held
            // (other suffixes, larger files, past its file cap) are read.
            // A word too common to narrow is told from the index's lists
            // before any path is looked up: the walk then costs what it
            // costs without the index.
            std::optional<RetrievalEngine::GrepNarrowing> narrowing;
            if (ready)
                narrowing = engine->grepNarrowing(query.query, query.regex, kMaxCandidates);
            if (narrowing && narrowing->readable.size() > kMaxCandidates)
                narrowing.reset();
            const auto onFile = [&](const WalkEntry &entry) {
                if (entry.absolutePath.isEmpty()) {
                    if (entry.name.endsWith(QLatin1Char('/'))
                        || passesInclude(pathBelowRoot(entry.displayPath), entry.name))
                        m_outcome.unread_names.append(entry.displayPath);
                    return true;
                }
                if (!passesInclude(pathBelowRoot(entry.displayPath), entry.name))
                    return true;
                if (narrowing && narrowing->indexed->contains(entry.displayPath)
                    && !narrowing->readable.contains(entry.displayPath))
                    return true;
                return scan.add(TextScanFile{entry.absolutePath, entry.displayPath, entry.name, entry.kind, false});
            };
            // Searched as ripgrep searches it: a named folder, or a glob into a skipped one.
            end = walkRootsKept(narrowing ? engine : nullptr, m_ctx.scope.roots, m_ctx.primaryRoot, m_ctx.allRoots,
                                m_matcher, m_ctx.scope.includeIgnored, *m_ctx.cancel, onFile, &resourceError);
        }
        // The hits so far are left: those of files the missing rules leave out may be among them.
        if (end == WalkEnd::RulesUnread || end == WalkEnd::FolderUnread) {
            scan.finish();
            m_scan = nullptr;
            return walkUnfinished(end, resourceError);
        }
        if (end != WalkEnd::Cancelled)
            scan.finish();
        m_scan = nullptr;
        if (end == WalkEnd::Cancelled || scan.cancelled())
            markCancelled(m_outcome);
        if (!m_outcome.cancelled && m_countAll)
            listCounted(spec);
        // A file not read would answer as one without a match.
        if (m_fileResourceError && !m_outcome.cancelled)
            return failure(QStringLiteral("search_failed"),
                           QStringLiteral("Could not read a file: ") + IgnoreMatcher::resourceErrorText(m_fileResourceError));
        if (!m_outcome.cancelled)
            m_outcome.count = int(m_outcome.matches.size());
        return std::move(m_outcome);
    }

private:
    bool passesInclude(const QString &path, const QString &name) const
    {
        return !m_include || m_include->match(path).hasMatch() || m_include->match(name).hasMatch();
    }

    // With every file counted: the listed entries in ripgrep's path order, as
    // the ripgrep search lists them, and the totals. Listed lines are read
    // again from their files, so that no more than those are held.
    void listCounted(const std::shared_ptr<TextScanSpec> &spec)
    {
        const WorkspaceGrepOutput output = m_ctx.query.output;
        // ripgrep takes the paths it is named one after another: a shown path
        // ("@extra/..." beside the primary root's) ranks no root before another.
        const QStringList &searched = m_ctx.scope.files.isEmpty() ? m_ctx.scope.roots : m_ctx.scope.files;
        std::vector<std::pair<qsizetype, qsizetype>> order;
        order.reserve(size_t(m_counted.size()));
        SearchedPathIndex rootOf(searched);
        for (qsizetype i = 0; i < m_counted.size(); ++i)
            order.emplace_back(rootOf.next(m_counted.at(i).file.absolutePath), i);
        std::stable_sort(order.begin(), order.end(), [&](const auto &a, const auto &b) {
            return a.first != b.first ? a.first < b.first
                                      : comparePathsAsWalked(m_counted.at(a.second).file.absolutePath,
                                                             m_counted.at(b.second).file.absolutePath)
                    < 0;
        });
        QList<CountedFile> sorted;
        sorted.reserve(m_counted.size());
        for (const auto &[root, at] : order)
            sorted.append(std::move(m_counted[at]));
        m_counted = std::move(sorted);
        qint64 lines = 0;
        for (const CountedFile &counted : std::as_const(m_counted))
            lines += counted.lines;
        m_outcome.total_files = int(m_counted.size());
        if (output != WorkspaceGrepOutput::Files)
            m_outcome.total_matches = lines;
        if (output != WorkspaceGrepOutput::Lines) {
            for (qsizetype i = m_offset; i < m_counted.size() && m_outcome.matches.size() < m_limit; ++i) {
                const TextScanFile &file = m_counted.at(i).file;
                m_outcome.matches.append(fileHit(file.displayPath, file.name));
                if (output == WorkspaceGrepOutput::Counts)
                    m_outcome.matches.last().count = m_counted.at(i).lines;
            }
            m_outcome.truncated = m_offset + m_outcome.matches.size() < m_counted.size();
            return;
        }
        qint64 skip = m_offset;
        qsizetype i = 0;
        while (i < m_counted.size() && skip >= m_counted.at(i).lines)
            skip -= m_counted.at(i++).lines;
        TextFileScanner scanner(spec);
        const std::atomic<bool> stop{false};
        for (; i < m_counted.size() && m_outcome.matches.size() < m_limit; ++i) {
            const TextScanFile &file = m_counted.at(i).file;
            TextScanResult again = scanner.scan(file, skip + m_limit - m_outcome.matches.size(), stop);
            if (again.resourceError) {
                m_fileResourceError = again.resourceError;
                return;
            }
            for (auto &[line, snippet] : again.lines) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (m_outcome.matches.size() >= m_limit)
                    break;
                m_outcome.matches.append(fileHit(file.displayPath, file.name, line, std::move(snippet)));
            }
            skip = 0;
        }
        m_outcome.truncated = m_offset + m_outcome.matches.size() < lines;
    }

    // Lines a file still has to give: one tells that it matches; counting
    // takes all; otherwise up to the end of the listed ones and one more.
    void setMostLines()
    {
        const WorkspaceGrepOutput output = m_ctx.query.output;
        if (output == WorkspaceGrepOutput::Files)
            m_scan->setMostLines(1);
        else if (m_countAll)
            m_scan->setMostLines(std::numeric_limits<qsizetype>::max());
        else
            m_scan->setMostLines(m_offset - m_passed + m_limit - m_outcome.matches.size() + 1);
    }

    // Takes one file's hits, in walk order; false when the search must stop.
    bool merge(const TextScanFile &file, TextScanResult &&result)
    {
        if (m_ctx.caller.bound() && m_ctx.caller.hidesFollowingLinks(file.absolutePath))
            return true;
        if (result.resourceError) {
            m_fileResourceError = result.resourceError;
            return false;
        }
        if (result.read)
            ++m_outcome.files_scanned;
        // Named in the answer: a file left out silently reads as one without a match.
        if (result.tooLarge)
            m_outcome.skipped_large.append(file.displayPath);
        if (m_countAll) {
            if (!result.lines.isEmpty())
                m_counted.append(CountedFile{file, int(result.lines.size())});
            return true;
        }
        for (auto &[line, snippet] : result.lines) {
            if (m_passed < m_offset) {
                ++m_passed;
                continue;
            }
            if (m_outcome.matches.size() >= m_limit) {
                // Only a hit past the limit says the list was cut.
                m_outcome.truncated = true;
                return false;
            }
            m_outcome.matches.append(fileHit(file.displayPath, file.name, line, std::move(snippet)));
        }
        setMostLines();
        return true;
    }

    const GrepContext &m_ctx;
    // The errno of the first file not read for want of the process's resources.
    int m_fileResourceError = 0;
    std::optional<QRegularExpression> m_include;
    int m_limit = 200;
    qsizetype m_offset = 0;
    bool m_countAll = false;
    // Lines passed over for the offset.
    qsizetype m_passed = 0;
    // A file with a match, and its matching lines (only 1 known in files output).
    struct CountedFile {
        TextScanFile file;
        int lines = 0;
    };
    // When counting: every file with a match, in walk order.
    QList<CountedFile> m_counted;
    IgnoreMatcher m_matcher;
    WorkspaceSearchOutcome m_outcome;
    OrderedTextScan *m_scan = nullptr;
};
}

WorkspaceSearchOutcome builtInScan(const GrepContext &ctx)
{
    return BuiltInScan(ctx).run();
}

} // namespace SearchDetail
