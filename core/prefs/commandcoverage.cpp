/*
 * Decides whether a shell command is covered by a list of allowed entries, and derives from a
 * command the entries that would cover it later. A command goes through LineReader, which cuts it
 * at operators into segments of unquoted words with flags for redirections, assignments and
 * wildcards; an entry goes through the stricter splitShellWords and becomes a pattern of words.
 * Coverage then compares pattern and segment word by word, and a command counts as covered when
 * each of its segments is. Doubt is resolved towards "not covered": what can't be read exactly
 * loses its plain or simple mark, and callers must test that mark before using the words. The
 * functions at the end build the key of an approval and carry a command's environment and standard
 * input to and from JSON.
 */
#include "core/prefs/commandcoverage.h"

#include "core/settings/allowlistmatcher.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

// Asked only about characters outside quotes, since splitShellWords consumes a quoted run or an
// escaped character whole. An entry with one of these bare is therefore not simple, while the same
// character inside quotes is ordinary text.
bool isOperatorChar(QChar c)
{
    switch (c.unicode()) {
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case '(':
    case ')':
    case '`':
        return true;
    default:
        return false;
    }
}

// Matches from position pi of the pattern and wi of the words, by recursion. A pattern word that
// is just "*" stands for any number of whole words, none included; any other wildcard stays within
// one word. So "git *" matches a bare "git": after the first word wi is 1, k starts at 1, and both
// lists end together.
bool matchWords(const QStringList &pattern, qsizetype pi, const QStringList &words, qsizetype wi)
{
    // Both lists must end at the same point, which anchors a wildcard entry at its end: "npm run
    // t*" does not match "npm run test --watch", as one word is left over.
    if (pi == pattern.size())
        return wi == words.size();
    if (pattern.at(pi) == QLatin1String("*")) {
        // The bound is inclusive so that a trailing "*" can take all the remaining words, k being
        // equal to words.size() when the pattern ends.
        for (qsizetype k = wi; k <= words.size(); ++k) {
            if (matchWords(pattern, pi + 1, words, k))
                return true;
        }
        return false;
    }
    // The bounds test has to come first: the pattern may still have words when the command has run
    // out, and words.at(wi) would then be out of range.
    return wi < words.size() && AllowlistMatcher::wildcardMatch(pattern.at(pi), words.at(wi), Qt::CaseSensitive)
        && matchWords(pattern, pi + 1, words, wi + 1);
}

} // namespace

// Splits one simple command into words with quotes and escapes removed. Each early return leaves
// simple unset while words may already hold the first part of the line, so a caller must not use
// words without checking simple.
ShellWords splitShellWords(const QString &line)
{
    ShellWords result;
    QString word;
    bool inWord = false;
    // The flag, not the text, tells whether there is a word: '' and "" set inWord without adding a
    // character and so yield an empty word, while repeated blanks yield nothing.
    const auto endWord = [&] {
        if (inWord)
            result.words.append(word);
        word.clear();
        inWord = false;
    };
    // A line break anywhere starts another command, even after a '#': the
    // comment ends at the break and the shell runs what follows.
    if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')))
        return result;
    const qsizetype n = line.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            endWord();
            continue;
        }
        if (isOperatorChar(c))
            return result;
        if (c == QLatin1Char('$') && i + 1 < n && line.at(i + 1) == QLatin1Char('('))
            return result;
        // A '#' opens a comment only at the start of a word; in "a#b" it is text. The rest of the
        // line is dropped and the line still counts as simple, so "git status # note" gives the
        // two words git and status.
        if (c == QLatin1Char('#') && !inWord)
            break;
        if (c == QLatin1Char('\\')) {
            // A backslash at the very end has nothing to escape.
            if (i + 1 >= n)
                return result;
            word.append(line.at(++i));
            inWord = true;
            continue;
        }
        // Nothing is special up to the closing quote, and the run is glued to what surrounds it:
        // a'b c'd becomes the single word "ab cd". Setting i to the closing quote lets the loop's
        // own step move past it.
        if (c == QLatin1Char('\'')) {
            const qsizetype close = line.indexOf(QLatin1Char('\''), i + 1);
            if (close < 0)
                return result;
            word.append(line.mid(i + 1, close - i - 1));
            inWord = true;
            i = close;
            continue;
        }
        if (c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            bool closed = false;
            for (; j < n; ++j) {
                const QChar d = line.at(j);
                if (d == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                // Double quotes don't stop command substitution, so a backquote here, or "$("
                // below, still makes the line more than plain words. Any other '$' is kept as text
                // and not expanded.
                if (d == QLatin1Char('`'))
                    return result;
                if (d == QLatin1Char('$') && j + 1 < n && line.at(j + 1) == QLatin1Char('('))
                    return result;
                if (d == QLatin1Char('\\') && j + 1 < n) {
                    const QChar next = line.at(j + 1);
                    // Only before these four characters does the backslash vanish inside double
                    // quotes. Before any other it is kept, so "a\tb" holds a backslash and a t, as
                    // it would in the shell.
                    if (next == QLatin1Char('$') || next == QLatin1Char('`') || next == QLatin1Char('"')
                        || next == QLatin1Char('\\')) {
                        word.append(next);
                        ++j;
                        continue;
                    }
                }
                word.append(d);
            }
            if (!closed)
                return result;
            inWord = true;
            i = j;
            continue;
        }
        word.append(c);
        inWord = true;
    }
    // The last word has no blank after it to end it. Only a line read through to this point is
    // marked simple.
    endWord();
    result.simple = true;
    return result;
}

namespace {

// A character the shell hands on unchanged outside quotes.
bool plainBare(QChar c)
{
    const char16_t u = c.unicode();
    // Beyond ASCII just letters, numbers and combining marks pass. A character stored as two
    // surrogate halves, such as an emoji, fails here and is plain only inside quotes.
    if (u >= 0x80)
        return c.isLetterOrNumber() || c.isMark();
    // Characters missing from this list, among them '$', backslash, '!', '#', braces and
    // parentheses, make the segment not plain, so a command using them bare is covered by no entry
    // except a lone "*".
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
        || QStringView(u"_./,:@%+-=~^").contains(c);
}

// Inside quotes: any printable character; no control character and no
// blank other than the space.
bool plainQuoted(QChar c)
{
    const char16_t u = c.unicode();
    if (u == ' ')
        return true;
    if (u < 0x20 || u == 0x7f)
        return false;
    // The format category holds invisible characters such as zero-width spaces and direction
    // overrides, which would make a command look different from what it runs.
    if (u >= 0x80)
        return !c.isSpace() && c.category() != QChar::Other_Control && c.category() != QChar::Other_Format;
    return true;
}

// Accepts ASCII digits only, and refuses empty text, so that a word before a redirection is taken
// for a descriptor number only when the shell would do so too.
bool isDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// In redirections bash treats these paths as network connections, not files. Runs of slashes are
// reduced first, and repeatedly because one pass turns "///" into "//": "//dev///tcp/host/80" ends
// as "/dev/tcp/host/80" and is recognised.
bool namesSocketPath(const QString &word)
{
    QString path = word;
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    return path.startsWith(QLatin1String("/dev/tcp/")) || path.startsWith(QLatin1String("/dev/udp/"));
}

// Reads a command in one pass: m_i is the cursor, characters gather in m_word, words in m_segment,
// and finished segments in the result. Unlike splitShellWords it doesn't stop at something it
// can't vouch for but clears the plain flag and reads on, so the caller still gets the segments.
// The cursor is never reset, so each object is good for one read().
class LineReader {
public:
    LineReader(const QString &line, bool zsh)
        : m_line(line)
        , m_zsh(zsh)
    {
    }

    // Ends a word at a blank and a segment at an operator, and leaves the rest to readRedirection
    // and readWordChar, which both move the cursor themselves.
    ShellLine read()
    {
        ShellLine out;
        out.plain = true;
        const qsizetype n = m_line.size();
        while (m_i < n) {
            const QChar c = m_line.at(m_i);
            if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
                endWord();
                ++m_i;
                continue;
            }
            // An '&' directly before '>' is the redirection "&>" and must not end the segment:
            // "make &> log" is one command, while "make & log" is two.
            if (c == QLatin1Char('\n') || c == QLatin1Char(';') || c == QLatin1Char('|')
                || (c == QLatin1Char('&') && !(m_i + 1 < n && m_line.at(m_i + 1) == QLatin1Char('>')))) {
                // The word has to be closed before the segment, or the last word would land in the
                // following segment.
                endWord();
                endSegment(&out);
                ++m_i;
                // "&&", "||", "|&", ";;" and ";&" are one operator.
                while (m_i < n && QStringView(u"&|;").contains(m_line.at(m_i)))
                    ++m_i;
                continue;
            }
            // An '&' that gets this far is the start of "&>", as the branch above took every other
            // one.
            if (c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('&')) {
                readRedirection();
                continue;
            }
            readWordChar();
        }
        // The end of the line closes the open word and segment just as an operator would.
        endWord();
        endSegment(&out);
        // One segment that is not plain spoils the whole line. The flag is only ever lowered, so
        // what endSegment recorded for a dropped segment is kept.
        for (const ShellSegment &segment : std::as_const(out.segments))
            out.plain = out.plain && segment.plain;
        return out;
    }

private:
    void notPlain() { m_segment.plain = false; }

    // May be called for each character, since it acts only on the first one of a word.
    // readWordChar relies on this to glue quoted and bare parts together.
    void startWord()
    {
        if (m_inWord)
            return;
        m_inWord = true;
        m_wordRawStart = m_i;
        m_word.clear();
        m_wordQuoted = false;
    }

    // Closes the open word, if there is one, and files it either as an assignment or as a word of
    // the segment.
    void endWord()
    {
        if (!m_inWord)
            return;
        m_inWord = false;
        if (!m_firstAssignSeen) {
            // NAME=value (or NAME+=value) before the program sets a variable.
            static const QRegularExpression assignment(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*\\+?="));
            // Tests the raw text rather than m_word, because quoting matters: A='x y' is an
            // assignment, but 'A'=1 names a program called "A=1".
            if (assignment.match(QStringView(m_line).mid(m_wordRawStart)).hasMatch()) {
                // The word is not stored, and returning before m_firstAssignSeen is set allows
                // several assignments in a row, as in "A=1 B=2 make".
                m_segment.assigns = true;
                return;
            }
        }
        m_firstAssignSeen = true;
        m_segment.words.append(m_word);
    }

    // Hands the segment to the result and starts a fresh one. A segment without words, redirection
    // or assignment is dropped, so "ls;" gives one segment and not two.
    void endSegment(ShellLine *out)
    {
        const bool empty = m_segment.words.isEmpty() && !m_segment.redirects && !m_segment.assigns;
        if (!empty)
            out->segments.append(m_segment);
        else if (!m_segment.plain)
            out->plain = false;
        m_segment = ShellSegment();
        // Each segment can have assignments of its own before its program, as in "ls; A=1 make".
        m_firstAssignSeen = false;
    }

    // One character of a word, or a quoted run.
    void readWordChar()
    {
        const qsizetype n = m_line.size();
        const QChar c = m_line.at(m_i);
        // Must be taken before startWord(), which sets m_inWord and would make every character
        // look like a later one.
        const bool first = !m_inWord;
        startWord();
        if (c == QLatin1Char('\'')) {
            const qsizetype close = m_line.indexOf(QLatin1Char('\''), m_i + 1);
            // A quote that is never closed swallows the rest of the line; moving the cursor to the
            // end lets read() finish.
            if (close < 0) {
                notPlain();
                m_i = n;
                return;
            }
            for (qsizetype k = m_i + 1; k < close; ++k) {
                if (!plainQuoted(m_line.at(k)))
                    notPlain();
            }
            m_word += m_line.mid(m_i + 1, close - m_i - 1);
            // Remembered so that a quoted number stays an argument: in echo '2'>f the 2 is
            // printed, whereas in echo 2>f it names the descriptor.
            m_wordQuoted = true;
            m_i = close + 1;
            return;
        }
        if (c == QLatin1Char('"')) {
            qsizetype k = m_i + 1;
            for (; k < n && m_line.at(k) != QLatin1Char('"'); ++k) {
                const QChar d = m_line.at(k);
                // The shell still acts on these inside double quotes: it expands '$' and
                // backquotes, unescapes a backslash, and may recall history at '!'. Nothing is
                // unescaped here; the segment just stops being plain.
                if (!plainQuoted(d) || QStringView(u"$`\\!").contains(d))
                    notPlain();
            }
            if (k >= n) {
                notPlain();
                m_i = n;
                return;
            }
            m_word += m_line.mid(m_i + 1, k - m_i - 1);
            m_wordQuoted = true;
            m_i = k + 1;
            return;
        }
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[') || c == QLatin1Char(']')) {
            // A pattern that begins with a plain character other than "-"
            // can only expand to names beginning the same way: never an option.
            if (first || m_word.startsWith(QLatin1Char('-')) || m_word.isEmpty())
                notPlain();
            // Set even when the segment stays plain: "ls a*" is plain, yet segmentCoverable
            // refuses it because of this flag. A quoted '*' doesn't set it, as the shell won't
            // expand it.
            m_segment.globs = true;
            m_word += c;
            ++m_i;
            return;
        }
        bool ok = plainBare(c);
        if (c == QLatin1Char('=') && first && m_zsh)
            ok = false; // zsh replaces "=name" with the program's path
        if (c == QLatin1Char('~') && first && m_zsh && m_i + 1 < n && m_line.at(m_i + 1) == QLatin1Char('['))
            ok = false; // zsh's "~[name]" calls a function to name the folder
        if (c == QLatin1Char('^') && first && m_segment.words.isEmpty())
            ok = false; // "^old^new" repeats the last command
        if (!ok)
            notPlain();
        // The character is kept even when it isn't plain, so the words still resemble the command
        // for a caller that reads them regardless.
        m_word += c;
        ++m_i;
    }

    // A redirection operator, with the descriptor number glued before it.
    void readRedirection()
    {
        const qsizetype n = m_line.size();
        // Set before anything is parsed, so each path out of here leaves the segment marked.
        // Coverage refuses a segment with this flag, whether the redirection reads or writes.
        m_segment.redirects = true;
        // Digits just before the operator name its descriptor, not a word.
        if (m_inWord && !m_wordQuoted && isDigits(m_word) && m_line.at(m_i) != QLatin1Char('&'))
            m_inWord = false;
        else
            endWord();
        const QChar c = m_line.at(m_i);
        const QChar next = m_i + 1 < n ? m_line.at(m_i + 1) : QChar();
        // Only a single '<' followed by a file is a plain read. The excluded second characters
        // make it a here document, an open for writing as well, a descriptor copy or a process
        // substitution.
        if (c == QLatin1Char('<') && next != QLatin1Char('<') && next != QLatin1Char('>') && next != QLatin1Char('&')
            && next != QLatin1Char('(')) {
            ++m_i;
            const QString file = readTarget();
            // A target that can't be read exactly, or that opens a connection, is counted as a
            // write rather than listed as an input. By contrast "cat < notes.txt" adds notes.txt
            // to inputFiles and leaves writes unset.
            if (file.isEmpty() || namesSocketPath(file)) {
                notPlain();
                m_segment.writes = true;
            } else {
                m_segment.inputFiles.append(file);
            }
            return;
        }
        if (c == QLatin1Char('>') && next == QLatin1Char('&')) {
            // ">&N" duplicates a descriptor; anything else names a file.
            qsizetype k = m_i + 2;
            // The shells take ASCII digits only; "2" followed by another
            // script's digit names a file.
            while (k < n && m_line.at(k) >= QLatin1Char('0') && m_line.at(k) <= QLatin1Char('9'))
                ++k;
            // The digits must be the whole target. For "2>&1" k stops at the end after the 1, so
            // writes stays unset; for ">&1x" it stops at the x, and the target is treated as a
            // file.
            const bool endsThere = k == n || QStringView(u" \t\n;|&<>").contains(m_line.at(k));
            if (k > m_i + 2 && endsThere) {
                m_i = k;
                return;
            }
        }
        // Anything else writes, reads a here document or opens a socket.
        m_segment.writes = true;
        // Takes the operator's remaining characters together, which handles ">>", ">|", "<<<" and
        // "&>>" alike. The target is then read for its effects alone: it moves the cursor past the
        // name, so "echo a > f b" keeps the words echo, a and b.
        while (m_i < n && QStringView(u"<>&|(").contains(m_line.at(m_i)))
            ++m_i;
        (void)readTarget();
    }

    // The word after a redirection operator; empty when it is not plain.
    QString readTarget()
    {
        // Uses readWordChar to get the target's quoting right, which writes to the current
        // segment, so the segment's state is saved here and put back at the end. No word may be
        // open on entry, or the target would be added to it; readRedirection sees to that.
        const qsizetype n = m_line.size();
        while (m_i < n && (m_line.at(m_i) == QLatin1Char(' ') || m_line.at(m_i) == QLatin1Char('\t')))
            ++m_i;
        const bool wasPlain = m_segment.plain;
        const bool hadGlobs = m_segment.globs;
        // Starting from clean flags makes them describe the target alone once the loop ends.
        m_segment.plain = true;
        m_segment.globs = false;
        const QStringList wordsBefore = m_segment.words;
        const bool firstSeen = m_firstAssignSeen;
        m_firstAssignSeen = true;
        while (m_i < n && !QStringView(u" \t\n;|&<>()").contains(m_line.at(m_i)))
            readWordChar();
        QString target;
        if (m_inWord) {
            target = m_word;
            // The word is closed without endWord(), which would add the target to the command's
            // arguments.
            m_inWord = false;
        }
        const bool targetPlain = m_segment.plain && !m_segment.globs && !target.isEmpty();
        // A target that isn't plain, has a wildcard or is absent makes the segment not plain for
        // good. That is how its wildcard gets reported, as the globs flag itself goes back to its
        // earlier value.
        m_segment.plain = wasPlain && targetPlain;
        m_segment.globs = hadGlobs;
        m_segment.words = wordsBefore;
        m_firstAssignSeen = firstSeen;
        return targetPlain ? target : QString();
    }

    // Held by reference, so the line must outlive the reader. In splitShellLine the reader is a
    // temporary that ends with the expression.
    const QString &m_line;
    const bool m_zsh;
    qsizetype m_i = 0;
    ShellSegment m_segment;
    QString m_word;
    bool m_inWord = false;
    bool m_wordQuoted = false;
    // Where the open word begins in m_line, with its opening quote if it has one.
    qsizetype m_wordRawStart = 0;
    // True once the segment has its first word that is not an assignment; from then on NAME=value
    // is an ordinary argument.
    bool m_firstAssignSeen = false;
};

// Looked up with the lower-cased last path step of the program, so names added here must be in
// lower case. The list matters twice: a grant includes the subcommand, and entryCoversSegment is
// strict about an option standing before it.
const QSet<QString> &subcommandPrograms()
{
    static const QSet<QString> names{
        QStringLiteral("git"),    QStringLiteral("npm"),     QStringLiteral("pnpm"),    QStringLiteral("yarn"),
        QStringLiteral("cargo"),  QStringLiteral("go"),      QStringLiteral("pip"),     QStringLiteral("pip3"),
        QStringLiteral("docker"), QStringLiteral("podman"),  QStringLiteral("kubectl"), QStringLiteral("dotnet"),
        QStringLiteral("gradle"), QStringLiteral("mvn"),     QStringLiteral("bun"),     QStringLiteral("deno"),
        QStringLiteral("uv"),     QStringLiteral("poetry"),  QStringLiteral("gh"),      QStringLiteral("helm"),
        QStringLiteral("brew"),   QStringLiteral("apt"),     QStringLiteral("apt-get"), QStringLiteral("systemctl"),
        QStringLiteral("rustup"), QStringLiteral("conda"),   QStringLiteral("composer"), QStringLiteral("bundle"),
        QStringLiteral("gem"),    QStringLiteral("terraform"), QStringLiteral("aws"),   QStringLiteral("gcloud"),
        QStringLiteral("az"),     QStringLiteral("svn"),     QStringLiteral("hg"),      QStringLiteral("swift"),
        QStringLiteral("flutter"), QStringLiteral("dart"),   QStringLiteral("npx"),     QStringLiteral("pipx"),
    };
    return names;
}

// Programs that run what their next word names (a script): a grant names
// that word too, and none is made when an option comes first.
const QSet<QString> &runnerPrograms()
{
    // Used for making grants only: "python build.py --fast" gives "python build.py", and "python
    // -c ..." gives none.
    static const QSet<QString> names{
        QStringLiteral("python"), QStringLiteral("python3"), QStringLiteral("node"),   QStringLiteral("ruby"),
        QStringLiteral("perl"),   QStringLiteral("php"),     QStringLiteral("bash"),   QStringLiteral("sh"),
        QStringLiteral("zsh"),    QStringLiteral("dash"),    QStringLiteral("source"), QStringLiteral("."),
        QStringLiteral("ksh"),    QStringLiteral("mksh"),    QStringLiteral("fish"),   QStringLiteral("tcsh"),
        QStringLiteral("csh"),    QStringLiteral("pwsh"),    QStringLiteral("powershell"),
    };
    return names;
}

// Wrappers: the program they run comes later on the line, after options
// and values of their own (timeout 5 rm ...), so the wrapper is never the
// program a grant names and no grant is made.
const QSet<QString> &wrapperPrograms()
{
    // Consulted only by grantPrefixes. An entry the user writes for one of these programs is
    // matched like any other.
    static const QSet<QString> names{
        QStringLiteral("env"),      QStringLiteral("sudo"),     QStringLiteral("doas"),    QStringLiteral("su"),
        QStringLiteral("xargs"),    QStringLiteral("nice"),     QStringLiteral("timeout"), QStringLiteral("nohup"),
        QStringLiteral("time"),     QStringLiteral("command"),  QStringLiteral("exec"),    QStringLiteral("eval"),
        QStringLiteral("builtin"),  QStringLiteral("busybox"),  QStringLiteral("stdbuf"),  QStringLiteral("ionice"),
        QStringLiteral("chrt"),     QStringLiteral("taskset"),  QStringLiteral("setsid"),  QStringLiteral("flock"),
        QStringLiteral("strace"),   QStringLiteral("ltrace"),   QStringLiteral("watch"),   QStringLiteral("nsenter"),
        QStringLiteral("chroot"),   QStringLiteral("unshare"),  QStringLiteral("runuser"), QStringLiteral("script"),
        QStringLiteral("parallel"), QStringLiteral("unbuffer"), QStringLiteral("numactl"), QStringLiteral("prlimit"),
        QStringLiteral("setpriv"),  QStringLiteral("setarch"),  QStringLiteral("fakeroot"), QStringLiteral("firejail"),
        QStringLiteral("valgrind"), QStringLiteral("systemd-run"), QStringLiteral("catchsegv"),
        QStringLiteral("noglob"),   QStringLiteral("nocorrect"), QStringLiteral("coproc"), QStringLiteral("trap"),
        QStringLiteral("pkexec"),   QStringLiteral("sg"),       QStringLiteral("xvfb-run"), QStringLiteral("ssh-agent"),
        QStringLiteral("dbus-run-session"), QStringLiteral("dbus-launch"), QStringLiteral("toybox"),
        QStringLiteral("caffeinate"), QStringLiteral("sshpass"), QStringLiteral("faketime"), QStringLiteral("torsocks"),
        QStringLiteral("proxychains"), QStringLiteral("proxychains4"), QStringLiteral("chronic"),
        QStringLiteral("ifne"),
        QStringLiteral("rlwrap"),   QStringLiteral("cmd"),      QStringLiteral("cmd.exe"), QStringLiteral("start"),
        QStringLiteral("entr"),     QStringLiteral("bwrap"),    QStringLiteral("eatmydata"), QStringLiteral("tini"),
        QStringLiteral("dumb-init"), QStringLiteral("gosu"),    QStringLiteral("su-exec"), QStringLiteral("chpst"),
    };
    return names;
}

// Programs that run what their arguments name (find -exec, awk's system(),
// sed's e command, tar --checkpoint-action=exec, a remote command): their
// name alone would cover any of that, so they get no grant by name.
const QSet<QString> &execRunningPrograms()
{
    static const QSet<QString> names{
        QStringLiteral("find"),  QStringLiteral("fd"),    QStringLiteral("fdfind"), QStringLiteral("awk"),
        QStringLiteral("gawk"),  QStringLiteral("mawk"),  QStringLiteral("nawk"),   QStringLiteral("sed"),
        QStringLiteral("gsed"),  QStringLiteral("tar"),   QStringLiteral("gtar"),   QStringLiteral("bsdtar"),
        QStringLiteral("rsync"), QStringLiteral("zip"),   QStringLiteral("less"),   QStringLiteral("more"),
        QStringLiteral("man"),   QStringLiteral("vim"),   QStringLiteral("vi"),     QStringLiteral("nvim"),
        QStringLiteral("ex"),    QStringLiteral("view"),  QStringLiteral("emacs"),  QStringLiteral("ed"),
        QStringLiteral("ssh"),   QStringLiteral("scp"),   QStringLiteral("sftp"),   QStringLiteral("make"),
        QStringLiteral("rg"),    QStringLiteral("sort"),  QStringLiteral("tcpdump"), QStringLiteral("gdb"),
        QStringLiteral("dpkg"),  QStringLiteral("rpm"),   QStringLiteral("lua"),    QStringLiteral("expect"),
        // tmux/screen new-session 'cmd', cmake -P and -E env, run-parts'
        // folder, nix-shell --run, direnv/mise/asdf exec.
        QStringLiteral("tmux"),  QStringLiteral("screen"), QStringLiteral("cmake"), QStringLiteral("run-parts"),
        QStringLiteral("nix-shell"), QStringLiteral("nix"), QStringLiteral("direnv"), QStringLiteral("mise"),
        QStringLiteral("asdf"),
    };
    return names;
}

// Subcommands that run the program their next word names (uv run pytest):
// a grant names that word too. Those whose later words run anything in a
// container, a pod or every submodule get no grant.
enum class SubcommandRuns { Nothing, NextWord, Anything };

// Expects the program already in lower case without its path; the subcommand is compared as typed.
// "uv run" gives NextWord and "docker exec" gives Anything, while an unlisted program looks up an
// empty list and ends at Nothing.
SubcommandRuns subcommandRuns(const QString &program, const QString &subcommand)
{
    static const QHash<QString, QStringList> nextWord{
        {QStringLiteral("poetry"), {QStringLiteral("run")}},
        {QStringLiteral("uv"), {QStringLiteral("run")}},
        {QStringLiteral("conda"), {QStringLiteral("run")}},
        {QStringLiteral("pipx"), {QStringLiteral("run")}},
        {QStringLiteral("npm"), {QStringLiteral("exec"), QStringLiteral("x")}},
        {QStringLiteral("pnpm"), {QStringLiteral("exec"), QStringLiteral("dlx")}},
        {QStringLiteral("yarn"), {QStringLiteral("exec"), QStringLiteral("dlx")}},
        {QStringLiteral("bun"), {QStringLiteral("x"), QStringLiteral("exec")}},
        {QStringLiteral("bundle"), {QStringLiteral("exec")}},
        {QStringLiteral("dotnet"), {QStringLiteral("exec")}},
        {QStringLiteral("go"), {QStringLiteral("run")}},
        {QStringLiteral("deno"), {QStringLiteral("run")}},
    };
    static const QHash<QString, QStringList> anything{
        {QStringLiteral("docker"), {QStringLiteral("run"), QStringLiteral("exec")}},
        {QStringLiteral("podman"), {QStringLiteral("run"), QStringLiteral("exec")}},
        {QStringLiteral("kubectl"), {QStringLiteral("exec"), QStringLiteral("run")}},
        {QStringLiteral("git"), {QStringLiteral("submodule"), QStringLiteral("filter-branch")}},
    };
    if (anything.value(program).contains(subcommand))
        return SubcommandRuns::Anything;
    if (nextWord.value(program).contains(subcommand))
        return SubcommandRuns::NextWord;
    return SubcommandRuns::Nothing;
}

// The program's name as a grant keeps it: the last path step.
QString programOf(const QString &word)
{
    // Serves lookups in the program lists: "/usr/bin/git" is found as git. Matching and the
    // grant's text use the word as typed, so an entry for "git" does not cover "/usr/bin/git".
    return word.section(QLatin1Char('/'), -1);
}

// A word of a subcommand's line that names a program for it to run (git
// rebase --exec, git grep -O, git fetch --upload-pack, git bisect run, a
// clone's template hooks): a
// grant of the subcommand covers it only where the entry spells it out.
// git takes any unambiguous start of a long option, and short options in
// clusters, so any start of those names and any cluster holding those
// letters counts.
bool namesProgramToRun(const QString &program, const QString &subcommand, const QString &word, qsizetype index)
{
    // Long names are stored without their dashes; in letters each character is a short option of
    // its own.
    struct Options {
        QStringList longNames;
        QString letters;
    };
    static const QHash<QString, Options> git{
        {QStringLiteral("rebase"), {{QStringLiteral("exec")}, QStringLiteral("x")}},
        {QStringLiteral("difftool"), {{QStringLiteral("extcmd")}, QStringLiteral("x")}},
        {QStringLiteral("grep"), {{QStringLiteral("open-files-in-pager")}, QStringLiteral("O")}},
        {QStringLiteral("fetch"), {{QStringLiteral("upload-pack")}, QString()}},
        {QStringLiteral("pull"), {{QStringLiteral("upload-pack")}, QString()}},
        // A template's hooks and -c's settings are the new repository's own.
        {QStringLiteral("clone"),
         {{QStringLiteral("upload-pack"), QStringLiteral("template"), QStringLiteral("config")}, QStringLiteral("uc")}},
        {QStringLiteral("init"), {{QStringLiteral("template")}, QString()}},
        {QStringLiteral("ls-remote"), {{QStringLiteral("upload-pack"), QStringLiteral("exec")}, QStringLiteral("u")}},
        {QStringLiteral("archive"), {{QStringLiteral("exec")}, QString()}},
        {QStringLiteral("push"), {{QStringLiteral("receive-pack"), QStringLiteral("exec")}, QString()}},
        {QStringLiteral("send-email"),
         {{QStringLiteral("smtp-server"), QStringLiteral("sendmail-cmd"), QStringLiteral("to-cmd"),
           QStringLiteral("cc-cmd"), QStringLiteral("header-cmd")},
          QString()}},
    };
    if (program != QLatin1String("git"))
        return false;
    // Here the program follows a plain word instead of an option, so position decides: index 2 is
    // the word right after the subcommand.
    if (subcommand == QLatin1String("bisect"))
        return index == 2 && word == QLatin1String("run");
    const auto it = git.constFind(subcommand);
    if (it == git.constEnd())
        return false;
    if (word.startsWith(QLatin1String("--"))) {
        // Drops the dashes and any "=value", then asks whether an option starts with the rest:
        // "--upl=x" leaves "upl", which begins upload-pack. The empty name is excluded because
        // every option begins with it.
        const QString name = word.mid(2).section(QLatin1Char('='), 0, 0);
        return !name.isEmpty()
            && std::any_of(it->longNames.cbegin(), it->longNames.cend(),
                           [&name](const QString &option) { return option.startsWith(name); });
    }
    if (word.size() > 1 && word.startsWith(QLatin1Char('-'))) {
        // Looks for the letter anywhere after the dash, so "-ix" counts for rebase. A letter in a
        // value glued to another option counts as well, which errs towards refusing.
        return std::any_of(it->letters.cbegin(), it->letters.cend(),
                           [&word](QChar letter) { return word.mid(1).contains(letter); });
    }
    return false;
}

// Tells whether a word after the subcommand names a program to run that the entry does not contain
// word for word. grantPrefixes passes no entry, so there any such word counts.
bool runsANamedProgram(const QStringList &words, const QStringList &spelled = {})
{
    if (words.size() < 2)
        return false;
    const QString program = programOf(words.first()).toLower();
    // Words 0 and 1 are the program and its subcommand. A "--" ends the options, so what follows
    // it is no longer examined.
    for (qsizetype i = 2; i < words.size(); ++i) {
        if (words.at(i) == QLatin1String("--"))
            break;
        if (namesProgramToRun(program, words.at(1), words.at(i), i) && !spelled.contains(words.at(i)))
            return true;
    }
    return false;
}

// A word written so that the entry reads back as that one word.
QString quotedWord(const QString &word)
{
    // An empty word must be quoted too, or it would vanish when the entry is read again.
    bool bare = !word.isEmpty();
    for (const QChar c : word)
        bare = bare && plainBare(c) && c != QLatin1Char('~') && c != QLatin1Char('=');
    if (bare)
        return word;
    // A single quote can't stand inside single quotes, so the run is closed, an escaped quote
    // added and a new run opened: it's becomes 'it'\''s', which splitShellWords joins back into
    // one word.
    return QLatin1Char('\'') + QString(word).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}


// The conditions under which the words alone say what the segment does. A redirection or
// assignment changes that without showing in the words, so even "make 2>&1" is refused.
bool segmentCoverable(const ShellSegment &segment)
{
    return segment.plain && !segment.globs && !segment.redirects && !segment.assigns && !segment.words.isEmpty();
}

// Without wildcards the entry is a prefix: "npm test" covers "npm test --watch". With one it has
// to match the whole segment. The checks on options come first and hold for both kinds.
bool entryCoversSegment(const ShellSegment &pattern, const ShellSegment &segment)
{
    const QStringList &words = segment.words;
    bool wildcard = false;
    for (const QString &w : pattern.words)
        wildcard = wildcard || w.contains(QLatin1Char('*')) || w.contains(QLatin1Char('?'));
    // A program with subcommands is granted by name with its subcommand:
    // an option in front of that (git -c, --exec-path, --config-env)
    // changes what the subcommand runs.
    // Only an entry that spells that very option out covers it.
    if (words.size() > 1 && words.at(1).startsWith(QLatin1Char('-'))
        && subcommandPrograms().contains(programOf(words.first()).toLower())) {
        // A wildcard in that position is not enough: "git *" does not cover "git -C sub status",
        // but "git -C" does.
        const bool spelled = pattern.words.size() > 1 && !pattern.words.at(1).contains(QLatin1Char('*'))
            && !pattern.words.at(1).contains(QLatin1Char('?'))
            && pattern.words.at(1) == words.at(1);
        if (!spelled)
            return false;
    }
    // Placed before the wildcard match so that "git rebase *" does not cover "git rebase --exec
    // make"; the entry has to contain "--exec" itself.
    if (runsANamedProgram(words, pattern.words))
        return false;
    if (wildcard)
        return matchWords(pattern.words, 0, words, 0);
    // Guards the indexing below. Whole words are compared, so "npm test" does not cover "npm
    // testing".
    if (words.size() < pattern.words.size())
        return false;
    for (qsizetype k = 0; k < pattern.words.size(); ++k) {
        // Names as the file system spells them: SCRIPT.py is another file.
        if (pattern.words.at(k) != words.at(k))
            return false;
    }
    return true;
}

// An entry as the user wrote it, read with the same rules; wildcards are
// the entry's own and stay words.
ShellSegment entrySegment(const QString &entry)
{
    ShellSegment pattern;
    // Here plain means that the entry can be used. It is cleared first so that an entry that can't
    // be read comes back marked, and callers then skip it instead of matching an empty pattern,
    // which as a prefix would cover everything.
    pattern.plain = false;
    const ShellWords words = splitShellWords(entry);
    if (!words.simple || words.words.isEmpty())
        return pattern;
    pattern.words = words.words;
    pattern.plain = true;
    return pattern;
}

} // namespace

ShellLine splitShellLine(const QString &line, bool zsh)
{
    return LineReader(line, zsh).read();
}

namespace {
// A program with subcommands, or one that runs what its next word names: a
// grant on it names that word too.
bool namesWhatItRuns(const QString &program)
{
    const QString name = programOf(program).toLower();
    return subcommandPrograms().contains(name) || runnerPrograms().contains(name);
}
} // namespace

// Returns one prefix per distinct segment, or none at all if a single segment can't be granted,
// since commandCovered needs all of them. "npm run build && git push origin" gives "npm run" and
// "git push".
QStringList grantPrefixes(const QString &command)
{
    // Needed before the split, because LineReader takes a line feed for an ordinary separator and
    // would accept the line.
    if (command.contains(QLatin1Char('\n')) || command.contains(QLatin1Char('\r')))
        return {};
    const ShellLine line = splitShellLine(command);
    if (!line.plain || line.segments.isEmpty())
        return {};
    QStringList prefixes;
    for (const ShellSegment &segment : line.segments) {
        if (!segmentCoverable(segment))
            return {};
        const QStringList &words = segment.words;
        QString prefix = quotedWord(words.first());
        // Quotes don't survive when an entry is read back, so a literal '*' in the name would turn
        // into a wildcard there.
        if (prefix.contains(QLatin1Char('*')) || prefix.contains(QLatin1Char('?')))
            return {};
        const QString name = programOf(words.first());
        if (wrapperPrograms().contains(name) || wrapperPrograms().contains(name.toLower()))
            return {};
        if (execRunningPrograms().contains(name) || execRunningPrograms().contains(name.toLower()))
            return {};
        if (namesWhatItRuns(words.first())) {
            // The second word must be a real subcommand or script. An option there would leave the
            // grant silent about what gets run, and a wildcard character would widen it.
            if (words.size() < 2 || words.at(1).startsWith(QLatin1Char('-')) || words.at(1).contains(QLatin1Char('*'))
                || words.at(1).contains(QLatin1Char('?')))
                return {};
            prefix += QLatin1Char(' ') + quotedWord(words.at(1));
            // Runner programs skip this lookup, as their second word is already the thing they
            // run.
            const SubcommandRuns runs = subcommandPrograms().contains(name.toLower())
                ? subcommandRuns(name.toLower(), words.at(1))
                : SubcommandRuns::Nothing;
            if (runs == SubcommandRuns::Anything || runsANamedProgram(words))
                return {};
            // The grant takes in a third word here: "uv run pytest -q" becomes "uv run pytest",
            // not "uv run", which would cover any program.
            if (runs == SubcommandRuns::NextWord) {
                if (words.size() < 3 || words.at(2).startsWith(QLatin1Char('-'))
                    || words.at(2).contains(QLatin1Char('*')) || words.at(2).contains(QLatin1Char('?')))
                    return {};
                prefix += QLatin1Char(' ') + quotedWord(words.at(2));
            }
        }
        // "ls a; ls b" needs the entry "ls" just once.
        if (!prefixes.contains(prefix))
            prefixes.append(prefix);
    }
    return prefixes;
}

// Different segments may be covered by different entries, but none may be left over: with the
// single entry "ls", the command "ls | wc" is not covered.
bool commandCovered(const QStringList &entries, const QString &command)
{
    const QString c = command.trimmed();
    if (c.isEmpty())
        return false;
    // A lone "*" is looked for before the command is parsed, so it covers lines that the steps
    // below would refuse, with redirections or line breaks for instance. Only a blank command is
    // turned away earlier.
    for (const QString &entry : entries) {
        if (entry.trimmed() == QLatin1String("*"))
            return true;
    }
    // A break anywhere, a trailing one too, is judged on the line as given.
    if (command.contains(QLatin1Char('\n')) || command.contains(QLatin1Char('\r')))
        return false;
    const ShellLine line = splitShellLine(command);
    if (!line.plain || line.segments.isEmpty())
        return false;
    QList<ShellSegment> patterns;
    for (const QString &entry : entries) {
        const ShellSegment pattern = entrySegment(entry.trimmed());
        // An entry that can't be read is left out and doesn't affect the others.
        if (pattern.plain)
            patterns.append(pattern);
    }
    for (const ShellSegment &segment : line.segments) {
        if (!segmentCoverable(segment))
            return false;
        const bool covered = std::any_of(patterns.cbegin(), patterns.cend(), [&segment](const ShellSegment &pattern) {
            return entryCoversSegment(pattern, segment);
        });
        if (!covered)
            return false;
    }
    return true;
}

// Judges one entry against a command of exactly one segment. "ls; ls" is therefore not covered
// here by "ls", though commandCovered accepts it with the same entry.
bool commandEntryCovers(const QString &entry, const QString &command)
{
    const QString e = entry.trimmed();
    if (e.isEmpty() || command.trimmed().isEmpty())
        return false;
    if (e == QLatin1String("*"))
        return true;
    if (command.contains(QLatin1Char('\n')) || command.contains(QLatin1Char('\r')))
        return false;
    const ShellLine line = splitShellLine(command);
    // The size test must precede first(), which needs a segment to exist.
    if (!line.plain || line.segments.size() != 1 || !segmentCoverable(line.segments.first()))
        return false;
    const ShellSegment pattern = entrySegment(e);
    return pattern.plain && entryCoversSegment(pattern, line.segments.first());
}

// Ties an approval to the folder: the same command in two working directories has two keys, and
// without a directory the key is the command itself.
QString approvalKey(const QString &command, const QString &workingDirectory)
{
    // No command that runs holds a NUL, so the two parts never run together.
    if (workingDirectory.isEmpty())
        return command;
    return command + QChar(0) + workingDirectory;
}

CommandExtras CommandExtras::fromArguments(const QJsonObject &arguments)
{
    CommandExtras extras;
    const QJsonObject env = arguments.value(QStringLiteral("env")).toObject();
    for (auto it = env.constBegin(); it != env.constEnd(); ++it) {
        // A value that isn't a string keeps its name with empty text, so the variable is not lost
        // from view: {"PORT": 8080} gives PORT with "". A variable without a name is dropped.
        if (!it.key().isEmpty())
            extras.environment.append({it.key(), it.value().isString() ? it.value().toString() : QString()});
    }
    // A missing or non-string value reads as empty, which insertInto treats as no input at all.
    extras.standardInput = arguments.value(QStringLiteral("stdin")).toString();
    return extras;
}

// Writes the same keys that fromArguments reads. Empty parts are skipped, leaving whatever the
// object already has under those keys, while a part that is present replaces it. The pointer must
// not be null.
void CommandExtras::insertInto(QJsonObject *object) const
{
    if (!environment.isEmpty()) {
        QJsonObject env;
        for (const auto &variable : environment)
            env.insert(variable.first, variable.second);
        object->insert(QStringLiteral("env"), env);
    }
    if (!standardInput.isEmpty())
        object->insert(QStringLiteral("stdin"), standardInput);
}
