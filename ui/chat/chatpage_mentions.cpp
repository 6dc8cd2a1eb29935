// The @-mention candidates of the composer: the workspace path index built
// off the GUI thread, the grouped candidate list and the popup that follows
// the cursor.

#include "ui/chat/chatpage.h"

#include "core/app/asyncwork.h"
#include "core/chat/agentsessionservice.h"
#include "core/prefs/prefruntime.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/mentionpopup.h"

#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>

namespace {

// Collects what an @-mention can refer to and offers it at the cursor. A background walk turns the
// workspace into a sorted list of paths, which replaces m_mentionIndex as a whole; a generation
// counter discards walks that were overtaken. For each popup update, the text between the @ and
// the cursor filters that index together with the current terminals, conversations and fixed Git
// and browser entries. The popup is shown only if something other than a group header is left.
constexpr int kMaxIndexedPaths = 5000;
constexpr int kMaxIndexedDirectories = 4000;
constexpr int kMaxPathCandidates = 36;
constexpr int kMaxChatCandidates = 8;

// Runs on a worker thread, so it takes only the root and creates its own backend and matcher
// instead of touching the page.
QStringList buildPathIndex(const QString &root)
{
    LocalFileBackend backend;
    backend.setRoot(root);
    IgnoreMatcher matcher = PrefRuntime::loadWorkspaceIgnore(root);
    FileTreeWalk::Options options;
    options.maxFiles = kMaxIndexedPaths;
    options.maxDirectories = kMaxIndexedDirectories;
    options.includeHidden = false;
    options.sizes = false;
    QStringList folders;
    QStringList files;
    FileTreeWalk::walkEach(&backend, root, &matcher, options, [&](FileTreeWalk::Entry &entry) {
        QString path = entry.relativePath;
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (path.isEmpty())
            return true;
        if (entry.isDir) {
            // The index holds plain strings, so the trailing slash is all that tells
            // mentionCandidates a folder from a file.
            if (!path.endsWith(QLatin1Char('/')))
                path += QLatin1Char('/');
            folders.append(path);
        } else if (entry.isFile) {
            files.append(path);
        }
        return true;
    });
    const auto caseless = [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    };
    // Sorted separately and joined afterwards, so that all folders stay ahead of the files.
    std::sort(folders.begin(), folders.end(), caseless);
    std::sort(files.begin(), files.end(), caseless);
    // The limit applies to the joined list and cuts from its end: 3000 folders and 4000 files
    // leave all the folders and the first 2000 files.
    folders += files;
    if (folders.size() > kMaxIndexedPaths)
        folders.resize(kMaxIndexedPaths);
    return folders;
}

// An empty query matches everything; otherwise the query may occur anywhere in the text, in any
// case.
bool matches(const QString &text, const QString &query)
{
    return query.isEmpty() || text.contains(query, Qt::CaseInsensitive);
}

MentionEntry header(const QString &title)
{
    MentionEntry e;
    e.kind = MentionEntry::Header;
    e.label = title;
    return e;
}

// The target identifies the thing meant (a path, a session id or a conversation id) and is empty
// for entries that have none.
MentionEntry entry(int kind, const QString &label, const QString &detail, const QString &target,
                   const QString &insertText)
{
    MentionEntry e;
    e.kind = kind;
    e.label = label;
    e.detail = detail;
    e.target = target;
    e.insertText = insertText;
    return e;
}

} // namespace

// Waits for the next event-loop turn. Repeated calls each queue a rebuild, and the generation
// check keeps only the last result.
void ChatPage::scheduleMentionIndexRebuild()
{
    QTimer::singleShot(0, this, &ChatPage::rebuildMentionIndex);
}

void ChatPage::rebuildMentionIndex()
{
    // Raised before the check below, so that closing the workspace also outdates a running walk;
    // its result would otherwise refill the cleared index.
    const int generation = ++m_mentionIndexGeneration;
    // A remote workspace's paths are not on this disk: walking the same path
    // here would offer files that are not the workspace's.
    if (!m_services.workspace || !m_services.workspace->isOpen() || remoteWorkspace()) {
        m_mentionIndex.clear();
        return;
    }
    const QString root = m_services.workspace->root();
    AsyncWork::run<QStringList>(
        this, [root] { return buildPathIndex(root); },
        [this, generation](const QStringList &paths) {
            // If walk 3 finishes after walk 4 has started, 3 no longer equals the counter and its
            // paths are dropped.
            if (generation == m_mentionIndexGeneration)
                m_mentionIndex = paths;
        });
}

QList<MentionEntry> ChatPage::mentionCandidates(const QString &query) const
{
    // The fixed words below are compared case-sensitively, so "Term" has to become "term" to match
    // them.
    const QString q = query.toLower();
    QList<MentionEntry> out;

    QList<MentionEntry> folders;
    QList<MentionEntry> files;
    for (const QString &path : m_mentionIndex) {
        // Folders and files share the 36 places, and folders come first in the index: 40 matching
        // folders fill the list and leave no room for files.
        if (folders.size() + files.size() >= kMaxPathCandidates)
            break;
        if (!matches(path, q))
            continue;
        if (path.endsWith(QLatin1Char('/')))
            folders.append(entry(MentionEntry::Folder, path, QString(), path, path));
        else
            files.append(entry(MentionEntry::File, path, QString(), path, path));
    }
    if (!folders.isEmpty()) {
        out.append(header(tr("Folders")));
        out += folders;
    }
    if (!files.isEmpty()) {
        out.append(header(tr("Files")));
        out += files;
    }

    // With neither service present the list ends after the paths, without the Git and browser
    // groups.
    if (!m_services.agentSessions && !m_services.terminals)
        return out;

    QList<MentionEntry> terminals;
    if (m_services.terminals) {
        // A query that is part of the word itself, such as "term", or an empty one lists every
        // session whatever its title.
        const bool wordMatches = QStringLiteral("terminal").contains(q);
        for (const TerminalSession *session : m_services.terminals->sessions()) {
            const QString label = session->title().isEmpty() ? session->id() : session->title();
            if (wordMatches || matches(label, q))
                terminals.append(entry(MentionEntry::Terminal, label, tr("Terminal"), session->id(), label));
        }
    }
    if (q.isEmpty() || QStringLiteral("terminals").contains(q)) {
        out.append(header(tr("Terminals")));
        // The placeholder keeps the group from being a bare header. Its target is empty, and its
        // insert text is not translated.
        if (terminals.isEmpty())
            out.append(entry(MentionEntry::Terminal, tr("Terminals"), tr("No terminal sessions yet"), QString(),
                             QStringLiteral("Terminals")));
        out += terminals;
    } else if (!terminals.isEmpty()) {
        out.append(header(tr("Terminals")));
        out += terminals;
    }

    QList<MentionEntry> chats;
    if (m_services.agentSessions) {
        const bool wordMatches = QStringLiteral("chat").contains(q);
        const QList<ConversationRecord> records = m_services.agentSessions->sessions();
        for (const ConversationRecord &record : records) {
            // Counts accepted conversations only; skipped ones do not use up the 8 places.
            if (chats.size() >= kMaxChatCandidates)
                break;
            if (record.id == m_conversationId || record.archived || record.isSubagent)
                continue;
            const QString label = record.title.isEmpty() ? record.previewLine() : record.title;
            if (wordMatches || matches(label, q))
                chats.append(entry(MentionEntry::Conversation, label, tr("Chat"), record.id, label));
        }
    }
    if (q.isEmpty() || QStringLiteral("chats").contains(q)) {
        out.append(header(tr("Chats")));
        if (chats.isEmpty())
            out.append(entry(MentionEntry::Conversation, tr("Chats"), tr("No other conversations"), QString(),
                             QStringLiteral("Chats")));
        out += chats;
    } else if (!chats.isEmpty()) {
        out.append(header(tr("Chats")));
        out += chats;
    }

    // One string of keywords, searched as a whole: "diff" or "bran" brings up both Git entries.
    if (q.isEmpty() || QStringLiteral("git commit branch diff working main").contains(q)) {
        out.append(header(tr("Git")));
        out.append(entry(MentionEntry::WorkingStateDiff, tr("Commit (Diff of Working State)"), tr("Git"), QString(),
                         QStringLiteral("Commit (Diff of Working State)")));
        out.append(entry(MentionEntry::BranchDiff, tr("Branch (Diff with Main)"), tr("Git"), QString(),
                         QStringLiteral("Branch (Diff with Main)")));
    }
    if (q.isEmpty() || QStringLiteral("browser").contains(q)) {
        out.append(header(tr("Browser")));
        out.append(entry(MentionEntry::Browser, tr("Browser"), tr("Built-in browser"), QString(),
                         QStringLiteral("Browser")));
    }
    return out;
}

void ChatPage::updateMentionPopup()
{
    // The popup may not have been created yet when the preference is off, hence the null check
    // here.
    if (!PrefRuntime::agentAutocomplete()) {
        if (m_mentionPopup)
            m_mentionPopup->hidePopup();
        return;
    }
    ensureMentionPopup();
    if (!m_prompt)
        return;
    const QString text = m_prompt->toPlainText();
    const int cursor = m_prompt->textCursor().position();
    int at = -1;
    // Searches back from the cursor and stops at the first whitespace, so a mention cannot contain
    // a space. At position 0 the loop does not run and no mention is found.
    for (int i = cursor - 1; i >= 0; --i) {
        const QChar c = text.at(i);
        if (c.isSpace())
            break;
        if (c == QLatin1Char('@')) {
            at = i;
            break;
        }
    }
    if (at < 0) {
        m_mentionPopup->hidePopup();
        return;
    }
    // For "see @src/ma" with the cursor at the end, at is 4 and cursor 11, so 6 characters from
    // position 5 give "src/ma".
    const QList<MentionEntry> candidates = mentionCandidates(text.mid(at + 1, cursor - at - 1));
    const bool selectable = std::any_of(candidates.cbegin(), candidates.cend(),
                                        [](const MentionEntry &e) { return e.kind != MentionEntry::Header; });
    if (!selectable) {
        m_mentionPopup->hidePopup();
        return;
    }
    const QRect cursorRect = m_prompt->cursorRect();
    // cursorRect() is relative to the viewport, not to the editor widget, so the viewport does the
    // mapping.
    QRect anchor(m_prompt->viewport()->mapToGlobal(cursorRect.topLeft()), cursorRect.size());
    if (anchor.height() < 16)
        anchor.setHeight(16);
    // Keeps the anchor's edges within the composer shell, even if the text cursor's rectangle
    // reaches beyond it.
    if (m_composerShell) {
        const QRect shell(m_composerShell->mapToGlobal(QPoint(0, 0)), m_composerShell->size());
        if (anchor.bottom() > shell.bottom())
            anchor.setBottom(shell.bottom());
        if (anchor.top() < shell.top())
            anchor.setTop(shell.top());
    }
    // The popup follows the composer's width within limits: 200 gives 280, 400 stays 400 and 900
    // gives 520.
    m_mentionPopup->showEntries(candidates, anchor, qBound(280, m_prompt->width(), 520));
}
