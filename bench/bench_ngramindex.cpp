// Builds the n-gram index of a source tree, saves and loads it, then runs
// literal and regular-expression searches through it (candidates, then
// reading and matching them) beside `rg -l` on the same tree.
//
//   bench_ngramindex [tree=Qt headers | generated] [rounds=3]
//
// "generated" writes 12000 source files with the layout of bench/benchtree.h.

#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/index/codebaseindex.h"
#include "core/index/codechunker.h"
#include "core/index/localembeddings.h"
#include "core/index/ngramindex.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>

using namespace BenchTree;

namespace {
// With isRegex false the pattern is plain text. matchFiles escapes it and ripgrep passes -F, and
// both must read the flag the same way or their file counts cannot be compared.
struct Query {
    QString pattern;
    bool isRegex;
};

// A file that cannot be opened gives an empty string, just like an empty file, so callers have no
// error case. Both the walk in main and matchFiles read through here, so indexed text and searched
// text are decoded alike.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Files of the tree whose text holds a match, reading only `paths`.
qsizetype matchFiles(const QString &root, const QStringList &paths, const Query &query)
{
    // Escaping lets one matcher serve both kinds of query: a literal "a.b" matches those three
    // characters and not "axb". The expression is built once per call, before the loop, so its
    // setup is not paid for each file.
    const QRegularExpression re(query.isRegex ? query.pattern : QRegularExpression::escape(query.pattern));
    qsizetype found = 0;
    for (const QString &path : paths) {
        // A file counts once however many matches it holds, which is also what `rg -l` reports.
        if (re.match(readText(root + QLatin1Char('/') + path)).hasMatch())
            ++found;
    }
    return found;
}

// Returns the number of files listed, 0 when nothing matched, or -1 when the program is absent,
// fails to start, runs past ten minutes or reports an error.
qsizetype ripgrep(const QString &root, const Query &query)
{
    const QString program = findRipgrepBinary();
    if (program.isEmpty())
        return -1;
    // The walk in main takes hidden files and reads no ignore rules, so rg is told to do the same.
    // Without these two flags it would skip files that the index holds, and the counts would
    // differ.
    QStringList args{QStringLiteral("-l"), QStringLiteral("--no-messages"), QStringLiteral("--no-ignore"),
                     QStringLiteral("--hidden")};
    if (!query.isRegex)
        args << QStringLiteral("-F");
    // -e keeps a pattern that begins with a dash from being taken for an option. The explicit "."
    // makes rg search the working directory; without a path it may read its standard input, which
    // is a pipe here.
    args << QStringLiteral("-e") << query.pattern << QStringLiteral(".");
    QProcess process;
    process.setWorkingDirectory(root);
    process.start(program, args);
    // Exit 1 is a search that found nothing; 2 an error.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() > 1)
        return -1;
    // -l prints one path per line, so the newlines are the number of files.
    return process.readAllStandardOutput().count('\n');
}
} // namespace

// Runs the steps in a fixed order, since later ones use what earlier ones leave behind: the built
// index serves the unchanged pass, the edits, the save and the searches. Problems are gathered in
// `wrong` instead of ending the run, so the other figures still print before the exit code becomes
// 1.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Declared at the top of main because the files must exist until the last search has read
    // them; its destructor removes the directory.
    QTemporaryDir generated;
    QString tree = args.size() > 1 ? args.at(1) : QLibraryInfo::path(QLibraryInfo::HeadersPath);
    if (tree == QLatin1String("generated")) {
        tree = generated.path();
        // The source text given here contains setWindowTitle and "QStringList itemList(", which
        // the second and the last query below look for.
        const Layout layout{"*.log\n", "generated/\n",
                            "#include <QStringList>\nclass Widget : public QObject {\n    Q_OBJECT\npublic:\n"
                            "    void setWindowTitle(const QString &title);\n    QStringList itemList(int count);\n};\n",
                            {}, {}, QStringLiteral("dep%1.js")};
        generate(tree, 12000, layout);
    }
    const QString root = QDir(tree).canonicalPath();
    // toInt gives 0 for text that is not a number, so "abc", 0 and negative values all end as one
    // round. Without the argument there are three.
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 3;

    // paths and texts run in parallel: entry i of both is the same file. The build, the edits and
    // the chunking below rely on that, so anything added to or left out of one must be treated the
    // same way in the other.
    QStringList paths;
    QList<QString> texts;
    qint64 bytes = 0;
    for (QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        // Links are left out so that a target is not counted again under a second name; rg does
        // not follow them by default either.
        if (it.fileInfo().isSymLink())
            continue;
        // The index is keyed by paths relative to the root, and matchFiles puts the root in front
        // again to read them.
        paths.append(QDir(root).relativeFilePath(it.filePath()));
        texts.append(readText(it.filePath()));
        bytes += texts.last().size();
    }
    // bytes holds UTF-16 units, which take two bytes each, hence the doubling: 1,000,000 units
    // print as 2.0 MB. This is the size in memory, not on disk.
    std::printf("tree %s: %lld files, %.1f MB of text\n\n", qPrintable(root), static_cast<long long>(paths.size()),
                bytes * 2 / 1e6);

    // Build: a cold index of every file, then the same files again (all unchanged).
    NgramIndex index;
    Timing build{QStringLiteral("cold build (upsertFile of every file)")};
    timeIt(build, rounds, [&] {
        // Each round starts from an empty index. Without this the second round would meet files
        // already held with the same text and time the unchanged pass instead.
        index.clear();
        for (qsizetype i = 0; i < paths.size(); ++i)
            index.upsertFile(paths.at(i), texts.at(i));
        return paths.size();
    });
    // Relies on the build having just left the same paths and texts in the index, so it must run
    // before the edits below.
    Timing unchanged{QStringLiteral("warm pass (every file unchanged)")};
    timeIt(unchanged, rounds, [&] {
        for (qsizetype i = 0; i < paths.size(); ++i)
            index.upsertFile(paths.at(i), texts.at(i));
        return paths.size();
    });
    // A change of many files, as after a branch switch: every sixth file gets new text.
    QList<qsizetype> changed;
    // Takes files 0, 6, 12 and so on; a tree of 13 files gives three changed ones.
    for (qsizetype i = 0; i < paths.size(); i += 6)
        changed.append(i);
    int generation = 0;
    Timing changes{QStringLiteral("changed files (upsertFile, new text)")};
    timeIt(changes, rounds, [&] {
        // The rising number gives each round a text that differs from the previous round's. With a
        // fixed tail, the rounds after the first would time unchanged files.
        const QString tail = QStringLiteral("\n// edit %1\n").arg(++generation);
        // From here the index holds edited text while the files on disk keep theirs. The searches
        // read from disk, so the tail can affect which candidates are offered but not whether a
        // file matches.
        for (const qsizetype i : std::as_const(changed))
            index.upsertFile(paths.at(i), texts.at(i) + tail);
        return changed.size();
    });
    qint64 postings = 0;
    // Adds up the length of each gram's id list, so a file that appears in ten lists counts ten
    // times.
    index.forEachList([&postings](quint32, NgramIndex::Ids ids) { postings += ids.size(); });
    QTemporaryDir store;
    Timing save{QStringLiteral("save")};
    timeIt(save, rounds, [&] { return index.save(store.path()) ? paths.size() : -1; });
    Timing load{QStringLiteral("load")};
    // A separate object, so the file count checked below comes from what was read back and not
    // from the index that was built.
    NgramIndex loaded;
    timeIt(load, rounds, [&] { return loaded.load(store.path()) ? qsizetype(loaded.fileCount()) : -1; });
    // A failed save or load, or a load that holds other files, is no figure.
    QStringList wrong;
    if (!save.available || !load.available || load.files != paths.size())
        wrong << QStringLiteral("save or load failed (%1 of %2 files loaded)").arg(load.files).arg(paths.size());
    std::printf("%-44s %10s %10s\n", "step", "best ms", "files");
    for (const Timing *t : {&build, &unchanged, &changes, &save, &load})
        std::printf("%-44s %10.1f %10lld\n", qPrintable(t->name), t->bestMs, static_cast<long long>(t->files));
    std::printf("%lld grams, %lld postings, index.bin + postings.bin %.1f MB\n\n",
                static_cast<long long>(index.gramCount()), static_cast<long long>(postings),
                (QFileInfo(store.filePath(QStringLiteral("index.bin"))).size()
                 + QFileInfo(store.filePath(QStringLiteral("postings.bin"))).size())
                    / 1e6);

    // Three literals and four expressions, which differ in how much fixed text they offer. For
    // example, colou?r(Role|Group) accepts colorRole, colourRole, colorGroup and colourGroup, with
    // no single long word common to all of them.
    const QList<Query> queries{{QStringLiteral("QAbstractItemModel"), false},
                               {QStringLiteral("setWindowTitle"), false},
                               {QStringLiteral("Q_DECL_DEPRECATED_X"), false},
                               {QStringLiteral("qt_[a-z]+_helper"), true},
                               {QStringLiteral("class\\s+Q\\w*Private\\b"), true},
                               {QStringLiteral("colou?r(Role|Group)"), true},
                               {QStringLiteral("QStringList\\s+\\w+List\\("), true}};
    std::printf("%-34s %10s %10s %10s %10s %8s\n", "query", "cands", "cand ms", "search ms", "rg ms", "ratio");
    for (const Query &query : queries) {
        // No value and an empty set mean different things: without a value the index could not
        // narrow the query and all paths are read, while an empty set leaves no file to read.
        std::optional<QSet<QString>> candidates;
        Timing cands{query.pattern};
        timeIt(cands, rounds, [&] {
            candidates = index.candidatePaths(query.pattern, query.isRegex);
            return candidates ? candidates->size() : paths.size();
        });
        const QStringList toRead = candidates ? QStringList(candidates->cbegin(), candidates->cend()) : paths;
        Timing search{query.pattern};
        timeIt(search, rounds, [&] {
            // The candidates are asked for again inside the timed work, so this figure covers the
            // whole search: lookup, reading and matching.
            const auto found = index.candidatePaths(query.pattern, query.isRegex);
            return matchFiles(root, found ? QStringList(found->cbegin(), found->cend()) : paths, query);
        });
        Timing rg{query.pattern};
        timeIt(rg, rounds, [&] { return ripgrep(root, query); });
        std::printf("%-34s %10s %10.2f %10.1f", qPrintable(query.pattern),
                    candidates ? qPrintable(QString::number(candidates->size())) : "all", cands.bestMs, search.bestMs);
        if (rg.available)
            std::printf(" %10.1f %8.2f   matches %lld / rg %lld\n", rg.bestMs, search.bestMs / rg.bestMs,
                        static_cast<long long>(search.files), static_cast<long long>(rg.files));
        else
            std::printf(" %10s\n", "n/a");
        // A query that rg could not answer is also listed as wrong, with -1 for its count, so a
        // machine without rg ends with exit code 1.
        if (!rg.available || search.files != rg.files)
            wrong << QStringLiteral("'%1': %2 files through the index, rg %3")
                         .arg(query.pattern)
                         .arg(search.files)
                         .arg(rg.available ? rg.files : -1);
    }

    // Chunks of the changed files leaving the embeddings and BM25 documents of the whole tree.
    {
        QList<QPair<int, CodeChunk>> chunks;
        QList<QList<int>> changedIds;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            QList<int> ids;
            for (const CodeChunk &chunk : CodeChunker::chunkFile(paths.at(i), texts.at(i))) {
                // Ids start at 1 and run on across files: if the first file gives three chunks
                // they are 1 to 3, and the next file starts at 4.
                const int id = int(chunks.size()) + 1;
                chunks.append({id, chunk});
                ids.append(id);
            }
            // The same every-sixth rule as `changed` above, with the ids kept per file so that
            // removal goes file by file.
            if (i % 6 == 0)
                changedIds.append(ids);
        }
        LocalEmbeddings embeddings;
        // Needs no workspace, as the chunks are handed to it directly.
        CodebaseIndex bm25(nullptr);
        Timing embedRemove{QStringLiteral("embeddings: drop chunks of changed files")};
        Timing bm25Remove{QStringLiteral("BM25: drop chunks of changed files")};
        // Removal uses up what it measures, so each round refills both stores outside the timing
        // and then times a single pass. Asking timeIt for several rounds would make the later ones
        // remove chunks that are already gone.
        for (int r = 0; r < rounds; ++r) {
            embeddings.clear();
            bm25.clearDocs();
            for (const auto &[id, chunk] : std::as_const(chunks)) {
                embeddings.upsertChunk(id, chunk);
                bm25.upsertChunk(id, chunk);
            }
            timeIt(embedRemove, 1, [&] {
                qsizetype n = 0;
                for (const QList<int> &ids : std::as_const(changedIds)) {
                    for (const int id : ids)
                        embeddings.removeChunk(id);
                    n += ids.size();
                }
                return n;
            });
            timeIt(bm25Remove, 1, [&] {
                qsizetype n = 0;
                for (const QList<int> &ids : std::as_const(changedIds)) {
                    for (const int id : ids)
                        bm25.removeChunk(id);
                    n += ids.size();
                }
                return n;
            });
        }
        std::printf("\n%lld chunks in all\n", static_cast<long long>(chunks.size()));
        for (const Timing *t : {&embedRemove, &bm25Remove})
            std::printf("%-44s %10.1f ms, %lld chunks\n", qPrintable(t->name), t->bestMs,
                        static_cast<long long>(t->files));
    }

    // The BM25 index's own rebuild: walk, read, chunk and count the same tree.
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (workspace.open(root).ok) {
        // A new index on the opened workspace, with none of the chunks inserted above, so its
        // document count comes from the rebuild alone.
        CodebaseIndex bm25(&workspace);
        Timing rebuild{QStringLiteral("BM25 rebuild (walk, read, chunk)")};
        timeIt(rebuild, rounds, [&] {
            bm25.rebuild(12000, 262144);
            return qsizetype(bm25.documentCount());
        });
        std::printf("\n%-44s %10.1f ms, %lld chunks\n", qPrintable(rebuild.name), rebuild.bestMs,
                    static_cast<long long>(rebuild.files));
        if (rebuild.files <= 0)
            wrong << QStringLiteral("the BM25 rebuild held no chunks");
    } else {
        wrong << QStringLiteral("the workspace did not open");
    }
    std::printf("\nratio = index search time (candidates, then reading and matching them) / rg -l time\n");
    if (!wrong.isEmpty()) {
        std::printf("FAILED: %s\n", qPrintable(wrong.join(QStringLiteral("; "))));
        return 1;
    }
    return 0;
}
