/*
 * Drives a browser tab over the DevTools protocol: clicks, drags, wheel turns, key presses,
 * screenshots and a design overlay. Input methods first turn names or element refs into protocol
 * events (key combos through the tables at the top, elements through boxCenter and frameOrigin),
 * then send them with cdp and hand back an empty string or an error text. Screenshots take another
 * path: sendWhileSettled fetches the picture, an output writer stores it through folder
 * descriptors, and fitImageWithin makes the inline copy. Presses are paired with releases, and the
 * order of events matters to the page that receives them.
 */
#include "core/app/filebackendpaths.h"
#include "core/app/ownerfolder.h"
#include "core/browser/browserengine.h"
#include "core/chat/agentmodestore.h"
#include "core/events/eventbus.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QScopeGuard>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <cmath>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr int kCommandMs = 8000;
constexpr int kScreenshotMs = 12000;
// A longer hold asked of dispatchClick is cut to this.
constexpr int kMaxHoldMs = 5000;
constexpr int kScrollSettleMs = 1000;

// A page function's text that names an element as a selector would.
const char kDescribeElement[] =
    "const describe = (e) => !e || !e.tagName ? 'nothing' : e.tagName.toLowerCase() + (e.id ? '#' + e.id : '')"
    " + (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\\s+/).join('.') : '');";
// A page whose script holds off its frames costs a click no more than this.
constexpr int kDrawnFrameWaitMs = 1000;
// Counted in image bytes before base64, which adds a third: 400000 bytes become 533336 characters.
constexpr qsizetype kMaxInlineImage = 400000;
constexpr qsizetype kKeptUserShots = 20;

// The style is looked up by its id first, so running the script again adds no second copy. Its
// rules match only while the root element carries the attribute set at the end.
const QString kDesignOn = QStringLiteral(
    "(function(){var s=document.getElementById('vorlex-design-mode');if(!s){s=document.createElement('style');"
    "s.id='vorlex-design-mode';s.textContent='html[data-vorlex-design-mode] *[vare-dovuzu-vod]{outline:1px dashed "
    "rgba(255,106,0,.9)!important;}html[data-vorlex-design-mode] *:hover{outline:2px solid "
    "#ff6a00!important;outline-offset:1px;}';document.documentElement.appendChild(s);}"
    "document.documentElement.setAttribute('data-vorlex-design-mode','true');return true;})()");
// Works on a page that never had the overlay as well: the style is removed only if found, and
// removing an absent attribute does nothing.
const QString kDesignOff = QStringLiteral(
    "(function(){var s=document.getElementById('vorlex-design-mode');if(s)s.remove();"
    "document.documentElement.removeAttribute('data-vorlex-design-mode');return true;})()");

// One key as a keyboard sends it: the DOM key and code, the Windows virtual
// key code (without it Chromium performs no editing action) and the text.
struct KeyInfo {
    QString key;
    QString code;
    // Stays 0 for a character that the US layout below has no key for; such a character is carried
    // by its text alone.
    int keyCode = 0;
    // Empty for a key that types nothing; pressKey then sends a raw key press without text.
    QString text;
};

// The protocol's own bits for its "modifiers" field, so a mask can be sent as it is: Control with
// Shift is 2 + 8 = 10.
constexpr int kAlt = 1;
constexpr int kControl = 2;
constexpr int kMeta = 4;
constexpr int kShift = 8;

// Named keys, the names of both the page's key values and the X keysyms a
// screen-action list uses, without letter case.
std::optional<KeyInfo> namedKey(const QString &name)
{
    struct Named {
        // Aliases parted by single spaces, in lower case because the name looked up is lowered
        // first. A new alias with a capital letter would never match.
        const char *names;
        const char *key;
        const char *code;
        int keyCode;
        const char *text;
    };
    static const Named kNamed[] = {
        {"enter return kp_enter", "Enter", "Enter", 13, "\r"},
        {"tab", "Tab", "Tab", 9, ""},
        {"backspace back_space", "Backspace", "Backspace", 8, ""},
        {"delete del", "Delete", "Delete", 46, ""},
        {"escape esc", "Escape", "Escape", 27, ""},
        {"space", " ", "Space", 32, " "},
        {"arrowleft left", "ArrowLeft", "ArrowLeft", 37, ""},
        {"arrowup up", "ArrowUp", "ArrowUp", 38, ""},
        {"arrowright right", "ArrowRight", "ArrowRight", 39, ""},
        {"arrowdown down", "ArrowDown", "ArrowDown", 40, ""},
        {"home", "Home", "Home", 36, ""},
        {"end", "End", "End", 35, ""},
        {"pageup page_up prior", "PageUp", "PageUp", 33, ""},
        {"pagedown page_down next", "PageDown", "PageDown", 34, ""},
        {"insert", "Insert", "Insert", 45, ""},
        {"shift shift_l", "Shift", "ShiftLeft", 16, ""},
        {"control ctrl control_l", "Control", "ControlLeft", 17, ""},
        {"alt alt_l option", "Alt", "AltLeft", 18, ""},
        {"meta cmd command super super_l win", "Meta", "MetaLeft", 91, ""},
    };
    const QString lower = name.toLower();
    for (const Named &n : kNamed) {
        // Whole aliases are compared, so "page" does not find "pageup", and an empty name finds
        // nothing.
        if (QString::fromLatin1(n.names).split(QLatin1Char(' ')).contains(lower))
            return KeyInfo{QString::fromLatin1(n.key), QString::fromLatin1(n.code), n.keyCode, QString::fromLatin1(n.text)};
    }
    // Function keys have consecutive codes: F1 is 111 + 1 = 112 and F12 is 123. The length test
    // leaves a lone "f" to be a letter.
    if (lower.size() >= 2 && lower.size() <= 3 && lower.startsWith(QLatin1Char('f'))) {
        bool ok = false;
        const int n = lower.mid(1).toInt(&ok);
        if (ok && n >= 1 && n <= 12)
            return KeyInfo{QStringLiteral("F%1").arg(n), QStringLiteral("F%1").arg(n), 111 + n, QString()};
    }
    return std::nullopt;
}

// Whether `text` is one character: one code point, a pair of surrogates
// included (an emoji is two UTF-16 units).
bool isOneCharacter(const QString &text)
{
    // Other two-unit texts, such as a letter followed by a combining accent, do not count as one
    // character.
    return text.size() == 1 || (text.size() == 2 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate());
}

// A single character: its own text, and the key of a US keyboard that types it.
KeyInfo characterKey(const QString &text)
{
    // A surrogate pair, such as an emoji, has no key on this layout: it gets no code and a key
    // code of 0, but its text is still typed.
    if (text.size() != 1)
        return KeyInfo{text, QString(), 0, text};
    const QChar c = text.at(0);
    // A line break is typed as the Enter key. The name is in the table, so the result can be
    // dereferenced without a check.
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
        return *namedKey(QStringLiteral("Enter"));
    KeyInfo info{QString(c), QString(), 0, QString(c)};
    const char16_t u = c.unicode();
    // Both cases of a letter share one physical key: "a" and "A" give KeyA and 65. The case
    // survives only in the key and the text.
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
        const QChar upper = c.toUpper();
        info.code = QStringLiteral("Key") + upper;
        info.keyCode = upper.unicode();
        return info;
    }
    if (u >= '0' && u <= '9') {
        info.code = QStringLiteral("Digit") + c;
        info.keyCode = u;
        return info;
    }
    struct Punct {
        char16_t plain;
        char16_t shifted;
        const char *code;
        int keyCode;
    };
    // Both characters of a key lead to the same code: "?" gives Slash and 191, with "?" kept as
    // its text. The digit rows serve their shifted characters, since plain digits have returned
    // above.
    static const Punct kPunct[] = {
        {' ', ' ', "Space", 32},          {'-', '_', "Minus", 189},       {'=', '+', "Equal", 187},
        {'[', '{', "BracketLeft", 219},   {']', '}', "BracketRight", 221}, {'\\', '|', "Backslash", 220},
        {';', ':', "Semicolon", 186},     {'\'', '"', "Quote", 222},      {',', '<', "Comma", 188},
        {'.', '>', "Period", 190},        {'/', '?', "Slash", 191},       {'`', '~', "Backquote", 192},
        {'1', '!', "Digit1", 49},         {'2', '@', "Digit2", 50},       {'3', '#', "Digit3", 51},
        {'4', '$', "Digit4", 52},         {'5', '%', "Digit5", 53},       {'6', '^', "Digit6", 54},
        {'7', '&', "Digit7", 55},         {'8', '*', "Digit8", 56},       {'9', '(', "Digit9", 57},
        {'0', ')', "Digit0", 48},
    };
    // A character found nowhere here, such as an accented letter, keeps an empty code and key code
    // 0 and is still typed through its text.
    for (const Punct &p : kPunct) {
        if (u == p.plain || u == p.shifted) {
            info.code = QString::fromLatin1(p.code);
            info.keyCode = p.keyCode;
            break;
        }
    }
    return info;
}

// What the key types with Shift held on a US keyboard: "A" for "a", "!" for
// "1"; the character itself when Shift changes nothing.
QString shiftedText(const QString &text)
{
    if (text.size() != 1)
        return text;
    const char16_t u = text.at(0).unicode();
    // Capitals are not in the pairs below either, so they come back unchanged.
    if (u >= 'a' && u <= 'z')
        return text.toUpper();
    static const char16_t kPairs[][2] = {
        {'1', '!'}, {'2', '@'}, {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'}, {'7', '&'}, {'8', '*'},
        {'9', '('}, {'0', ')'}, {'-', '_'}, {'=', '+'}, {'[', '{'}, {']', '}'}, {'\\', '|'}, {';', ':'},
        {'\'', '"'}, {',', '<'}, {'.', '>'}, {'/', '?'}, {'`', '~'},
    };
    for (const auto &pair : kPairs) {
        if (u == pair[0])
            return QString(QChar(pair[1]));
    }
    return text;
}

// The modifier flag a held key adds, or 0 for no modifier.
int modifierBit(const KeyInfo &info)
{
    // Compares the key value that namedKey settled on, so "ctrl", "control" and "control_l" all
    // arrive here as "Control".
    if (info.key == QLatin1String("Alt"))
        return kAlt;
    if (info.key == QLatin1String("Control"))
        return kControl;
    if (info.key == QLatin1String("Meta"))
        return kMeta;
    if (info.key == QLatin1String("Shift"))
        return kShift;
    return 0;
}

// "Enter", "a", "ctrl+a", "Shift+Tab", "ctrl++": the modifiers held and the
// key pressed; false for a name no keyboard has.
bool parseKeyCombo(const QString &combo, QList<KeyInfo> *modifiers, int *mask, KeyInfo *main)
{
    // A single character is not split, or "+" on its own would fall apart into two empty parts.
    QStringList parts = combo.size() > 1 ? combo.split(QLatin1Char('+')) : QStringList{combo};
    // A plus at the end is the key itself: "ctrl++" splits into "ctrl", "" and "", loses the last
    // part and has the one before it replaced by "+".
    if (parts.size() > 1 && parts.last().isEmpty()) {
        parts.removeLast();
        parts.last() = QStringLiteral("+");
    }
    *mask = 0;
    // Everything before the last part has to be a modifier. "a+b" fails because "a" is no named
    // key, "enter+b" because Enter has no modifier bit. On failure the outputs may be partly
    // filled, so callers pass fresh ones.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const std::optional<KeyInfo> modifier = namedKey(parts.at(i).trimmed());
        if (!modifier)
            return false;
        const int bit = modifierBit(*modifier);
        if (bit == 0)
            return false;
        *mask |= bit;
        modifiers->append(*modifier);
    }
    // The single character is tested before trimming, or a lone space would be trimmed to nothing
    // and refused. Longer parts lose their blanks, so "ctrl+ Tab" works.
    const QString last = isOneCharacter(parts.last()) ? parts.last() : parts.last().trimmed();
    if (last.isEmpty())
        return false;
    if (isOneCharacter(last)) {
        *main = characterKey(last);
        // Shift held types what a keyboard types with it.
        if (*mask & kShift) {
            // Only the text and the key value change, while code and key code still name the
            // physical key: "shift+1" becomes "!" on Digit1 with 49.
            main->text = shiftedText(main->text);
            main->key = main->text;
        }
        return true;
    }
    const std::optional<KeyInfo> named = namedKey(last);
    if (!named)
        return false;
    *main = *named;
    return true;
}

// A file name that stays in its folder: no separators, no NUL, never "." or "..".
QString safeFileName(QString name)
{
    // With the separators replaced the name is a single path component: "../x" becomes ".._x". An
    // empty name stays empty, which writeOutput takes as none given.
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            c = QLatin1Char('_');
    }
    // These two have no separator to replace but still name folders; they become "_" and "__".
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        name.replace(QLatin1Char('.'), QLatin1Char('_'));
    return name;
}

} // namespace

QByteArray fitImageWithin(const QByteArray &image, qsizetype cap, double *scale)
{
    *scale = 1;
    // An image that already fits is returned byte for byte, with scale 1.
    if (image.size() <= cap)
        return image;
    // The format is told from the first two bytes, which open every JPEG; other data is read as
    // PNG. The copy is saved in the same format, so the MIME type reported for the capture holds
    // for it too.
    const bool jpeg = image.startsWith("\xFF\xD8");
    const char *format = jpeg ? "JPEG" : "PNG";
    const QImage full = QImage::fromData(image, format);
    if (full.isNull())
        return {};
    // Compressed size goes with the pixel count.
    double factor = std::sqrt(double(cap) / double(image.size())) * 0.95;
    // An image of 1600000 bytes with a cap of 400000 starts at 0.5 * 0.95 = 0.475 of its width,
    // and if that is still too big goes on at 0.38. It ends after twelve tries, or once the width
    // would fall below 16 pixels, and the result is then empty.
    for (int attempt = 0; attempt < 12 && full.width() * factor >= 16; ++attempt) {
        // Scaled from the full image on each try, so the blur of one try does not add to the next.
        const QImage small = full.scaledToWidth(int(full.width() * factor), Qt::SmoothTransformation);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (small.save(&buffer, format) && bytes.size() <= cap) {
            *scale = double(small.width()) / full.width();
            // The scale was taken from the width really used, because the cut to whole pixels
            // makes it differ a little from the factor.
            return bytes;
        }
        factor *= 0.8;
    }
    return {};
}

double fullPageScale(double width, double height)
{
    // Written as a negation so that NaN is caught too. Metrics that could not be read arrive as 0
    // and give 1, so the capture goes ahead unscaled.
    if (!(width > 0 && height > 0))
        return 1;
    // What QImage decodes: its allocation limit, 4 bytes a pixel.
    const int limitMb = QImageReader::allocationLimit();
    // A limit of 256 MB allows 67108864 pixels, of which 95 percent are used. QImageReader takes 0
    // as no limit, which the huge number stands for.
    const double maxPixels = limitMb > 0 ? double(limitMb) * 1024 * 1024 / 4 * 0.95 : 1e18;
    // The scale shrinks both sides, hence the root: with that 256 MB limit, a page of 2000 x
    // 100000 has about 3.1 times the pixels allowed and is taken at about 0.56.
    const double scale = qMin(1.0, std::sqrt(maxPixels / (width * height)));
    // Below this the picture shows nothing one could read.
    if (scale < 0.05)
        return 0;
    return scale;
}

QString BrowserAutomation::Engine::screenshotBase() const
{
    // The engine's own workspace comes first, then the one in the store, then the temporary
    // folder. outputRootUsable recognises that last case by comparing paths, so the choice made
    // here decides how strict it is.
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
    // The path is returned even when the folder could not be made, so having it does not prove
    // that the folder exists.
    if (outputRootUsable(base))
        (void)makeOwnerOnlyFolder(dir, base);
    return dir;
}

// With no workspace the output lands in the system's temporary folder, which
// every account can write to: its ".vorlex" is used only as a folder of ours
// that no one else can enter.
bool BrowserAutomation::Engine::outputRootUsable(const QString &base)
{
    // Both sides are cleaned paths, or a trailing slash or a ".." could hide that the base is the
    // temporary folder.
    if (!filePathsEqual(base, QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation))))
        return true;
    return makePrivateFolderInShared(QDir(base).filePath(QStringLiteral(".vorlex")));
}

BeneathFs::Fd BrowserAutomation::Engine::outputFolder(const QString &name, QString *path, QString *error) const
{
    const QString base = screenshotBase();
    const QString relative = QStringLiteral(".vorlex/") + name;
    const QString dir = QDir(base).filePath(relative);
    // Set before anything can fail, so that the caller can name the folder in its error message.
    if (path)
        *path = dir;
    // Comes before the folder is made, so nothing is created below a ".vorlex" that was refused.
    // This is the one failure that fills in `error`; the later ones just return an invalid
    // descriptor.
    if (!outputRootUsable(base)) {
        if (error)
            *error = QStringLiteral("Could not use the folder %1: in the temporary folder it must be a folder "
                                    "of this account's own, not a link.")
                         .arg(QDir(base).filePath(QStringLiteral(".vorlex")));
        return {};
    }
    // A ".vorlex" that leads out of the workspace gets nothing.
    if (!makeOwnerOnlyFolder(dir, base))
        return {};
    // The result is an open descriptor instead of a path, so writeOutput creates its file relative
    // to the folder opened here and does not look the path up again.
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
    // A name given by the caller skips the search for a free one and is used as it stands, so it
    // must already have been through safeFileName.
    QString chosen = name;
    if (chosen.isEmpty()) {
        // The first try has no number: "page.png", then "page-2.png", up to "page-9999.png". When
        // all of them are taken the result is empty and nothing is written.
        for (int n = 1; n < 10000; ++n) {
            const QString candidate =
                n == 1 ? stem + extension : QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(extension);
            struct stat st;
            // A link is looked at itself, not followed, so that even one that leads nowhere counts
            // as a name in use.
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
    QString why;
    // `why` is filled only when the temporary folder was refused; for other failures it stays
    // empty and the general text below is used.
    const BeneathFs::Fd fd = outputFolder(folder, &dir, &why);
    if (!fd.isValid()) {
        *error = why.isEmpty() ? QStringLiteral("Could not create the folder %1 inside the workspace.").arg(dir) : why;
        return QString();
    }
    // The name is made harmless here, and the error text below repeats the same call so that it
    // shows the name really tried.
    const QString written = writeOutput(fd.get(), safeFileName(name), stem, extension, bytes);
    if (written.isEmpty()) {
        *error = QStringLiteral("Could not write %1 in %2.")
                     .arg(name.isEmpty() ? stem + extension : safeFileName(name), dir);
        return QString();
    }
    return QDir(dir).filePath(written);
}

QString BrowserAutomation::Engine::writeUserShot(const QString &stem, const QString &extension, const QByteArray &bytes,
                                                QString *error) const
{
    // A shot the user takes goes to the application's data folder and not into the workspace. The
    // stem makes the name; no file name from outside is taken.
    const QString base = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    const QString dir = QDir(base).filePath(QStringLiteral("browser-screenshots"));
    // The data folder has to exist first, since the second call makes its folder inside it.
    const bool made = makeOwnerOnlyFolder(base) && makeOwnerOnlyFolder(dir, base);
    const BeneathFs::Fd baseFd = made ? BeneathFs::openBase(base) : BeneathFs::Fd();
    const BeneathFs::Fd fd =
        baseFd.isValid() ? BeneathFs::openFolder(baseFd.get(), QStringLiteral("browser-screenshots"), false)
                         : BeneathFs::Fd();
    if (!fd.isValid()) {
        *error = QStringLiteral("Could not create the folder %1.").arg(dir);
        return QString();
    }
    const QString written = writeOutput(fd.get(), QString(), stem, extension, bytes);
    if (written.isEmpty()) {
        *error = QStringLiteral("Could not write %1 in %2.").arg(stem + extension, dir);
        return QString();
    }
    // Only the latest are kept: the page shows one at a time.
    const QStringList old = QDir(dir).entryList(QDir::Files | QDir::NoSymLinks, QDir::Time);
    for (qsizetype i = kKeptUserShots; i < old.size(); ++i)
        (void)BeneathFs::removeEntry(fd.get(), QFile::encodeName(old.at(i)), false);
    return QDir(dir).filePath(written);
}

void BrowserAutomation::Engine::awaitDrawnFrames(TabState *tab, const QString &frame)
{
    // Chrome routes input into a frame of another site by what was last
    // drawn: until the frame and each one holding it drew after the last
    // load or scroll, a point there still hits whatever was there before.
    const QJsonObject twoFrames{
        {QStringLiteral("expression"),
         QStringLiteral("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(0))))")},
        {QStringLiteral("awaitPromise"), true},
        {QStringLiteral("returnByValue"), true}};
    // One deadline covers the whole climb, so a deep nest of frames costs no more than a single
    // one. Two animation callbacks are awaited because the first runs before its frame is painted;
    // the second shows that the browser has moved on to the next.
    const QDeadlineTimer deadline(kDrawnFrameWaitMs);
    QString current = frame;
    // The level bound ends the loop even if the parent links formed a ring. The answers are not
    // looked at: a frame that does not reply uses up time but stops nothing, and each call gets at
    // least 1 ms.
    for (int level = 0; level <= 20 && !deadline.hasExpired(); ++level) {
        (void)cdp(tab, current, QStringLiteral("Runtime.evaluate"), twoFrames,
                  int(qMax<qint64>(1, deadline.remainingTime())));
        // An empty name stands for the page itself. It is tested after the wait, so the page's own
        // drawing is awaited too.
        if (current.isEmpty())
            return;
        const FrameSession *session = frameSession(tab, current);
        if (!session)
            return;
        current = session->parentSession;
    }
}

bool BrowserAutomation::Engine::frameOrigin(TabState *tab, const QString &frame, QPointF *origin, QString *error)
{
    // Has to come before the boxes are read, so that they describe the layout that input will be
    // routed by.
    awaitDrawnFrames(tab, frame);
    // Boxes in a frame's own session are in its viewport: each frame up to
    // the page adds where its element's content starts in its holder's.
    QPointF at;
    QString current = frame;
    // The offsets add up on the way out: a frame at (5, 20) inside one at (10, 100) on the page
    // gives (15, 120).
    for (int level = 0; !current.isEmpty(); ++level) {
        const FrameSession *session = frameSession(tab, current);
        if (!session || level > 20) {
            *error = QStringLiteral("The frame of the element is gone. Call browser_snapshot again.");
            return false;
        }
        // Copied out of the session before the calls that follow, so that nothing below reads
        // through the pointer again.
        const QString holder = session->parentSession;
        // The holder is asked, not the frame, because the frame's element belongs to the holder's
        // document.
        const int owner = cdpResult(cdp(tab, holder, QStringLiteral("DOM.getFrameOwner"),
                                        {{QStringLiteral("frameId"), current}}, kCommandMs))
                              .value(QStringLiteral("backendNodeId")).toInt();
        const QJsonArray content = cdpResult(cdp(tab, holder, QStringLiteral("DOM.getBoxModel"),
                                                 {{QStringLiteral("backendNodeId"), owner}}, kCommandMs))
                                       .value(QStringLiteral("model")).toObject()
                                       .value(QStringLiteral("content")).toArray();
        // A failed command reads as owner 0 or an empty list and so ends here as well, instead of
        // counting as an offset of zero.
        if (owner <= 0 || content.size() < 2) {
            *error = QStringLiteral("Could not find where the element's frame lies on the page.");
            return false;
        }
        // The content quad begins with its top left corner, which leaves out the border and
        // padding of the frame's element. `origin` is written only after the last level, so a
        // failure leaves it untouched.
        at += QPointF(content.at(0).toDouble(), content.at(1).toDouble());
        current = holder;
    }
    *origin = at;
    return true;
}

QPointF BrowserAutomation::Engine::boxCenter(TabState *tab, const BrowserNodeRef &node, QString *error)
{
    const QJsonObject reply = cdp(tab, node.frame, QStringLiteral("DOM.getContentQuads"),
                                  {{QStringLiteral("backendNodeId"), node.backendNodeId}}, kCommandMs);
    const QJsonArray quads = cdpResult(reply).value(QStringLiteral("quads")).toArray();
    // On failure the returned point is (0, 0), which is also a real place on the page: callers
    // have to look at `error`, not at the point.
    if (quads.isEmpty()) {
        *error = QStringLiteral("Could not resolve element box for ref.");
        return {};
    }
    // An inline element that wraps has several quads. Taking the first puts the point on a real
    // piece of it, where the middle of them all could fall beside the text.
    const QJsonArray quad = quads.first().toArray();
    if (quad.size() < 8) {
        *error = QStringLiteral("Element box was empty.");
        return {};
    }
    // The quad is four corners as x, y pairs and may be slanted by a transform, so its bounds are
    // gathered from all four. Corners (10, 20), (110, 20), (110, 50) and (10, 50) give the centre
    // (60, 35).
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
    QPointF origin;
    // An element in the page's own session needs no offset, and the wait for drawn frames is
    // skipped with it.
    if (!node.frame.isEmpty() && !frameOrigin(tab, node.frame, &origin, error))
        return {};
    return origin + QPointF((minX + maxX) / 2, (minY + maxY) / 2);
}

QJsonObject BrowserAutomation::Engine::callOnNode(TabState *tab, const BrowserNodeRef &node,
                                                  const QString &functionDeclaration)
{
    // The backend id has to be turned into an object id first, as the function call takes only
    // that. A node that no longer exists gives no object id.
    const QJsonObject resolved = cdp(tab, node.frame, QStringLiteral("DOM.resolveNode"),
                                     {{QStringLiteral("backendNodeId"), node.backendNodeId}}, kCommandMs);
    const QString objectId =
        cdpResult(resolved).value(QStringLiteral("object")).toObject().value(QStringLiteral("objectId")).toString();
    if (objectId.isEmpty())
        return {{QStringLiteral("error"), QStringLiteral("Could not resolve DOM node.")}};
    // Sent to the same frame's session, since an object id means nothing in another. The node is
    // `this` in the function.
    const QJsonObject reply = cdp(tab, node.frame, QStringLiteral("Runtime.callFunctionOn"),
                                  {{QStringLiteral("objectId"), objectId},
                                   {QStringLiteral("functionDeclaration"), functionDeclaration},
                                   {QStringLiteral("returnByValue"), true}},
                                  kCommandMs);
    return cdpResult(reply);
}

QString BrowserAutomation::Engine::dispatchClick(TabState *tab, double x, double y, const QString &button,
                                                 bool doubleClick, int holdMs, int modifiers)
{
    // An unknown or empty button name counts as left.
    QString which = QStringLiteral("left");
    if (button == QLatin1String("right"))
        which = button;
    else if (button == QLatin1String("middle"))
        which = button;
    // The release reuses this object with only its type changed, so position, button, modifiers
    // and click count match the press.
    QJsonObject event{{QStringLiteral("type"), QStringLiteral("mousePressed")},
                      {QStringLiteral("x"), x},
                      {QStringLiteral("y"), y},
                      {QStringLiteral("button"), which},
                      {QStringLiteral("modifiers"), modifiers},
                      {QStringLiteral("clickCount"), doubleClick ? 2 : 1}};
    const QJsonObject pressed = cdp(tab, QStringLiteral("Input.dispatchMouseEvent"), event, kCommandMs);
    if (holdMs > 0)
        pause(qMin(holdMs, kMaxHoldMs));
    event.insert(QStringLiteral("type"), QStringLiteral("mouseReleased"));
    // Sent whatever the press answered: a button left down would stick.
    const QJsonObject released = cdp(tab, QStringLiteral("Input.dispatchMouseEvent"), event, kCommandMs);
    // The error of the press is told first, since a failed release may only follow from it.
    if (isError(pressed))
        return cdpError(pressed);
    return isError(released) ? cdpError(released) : QString();
}

int BrowserAutomation::Engine::heldMask(const QStringList &held)
{
    int mask = 0;
    for (const QString &name : held) {
        // Names that are unknown or no modifiers add nothing. "Shift" and "Control" together give
        // 8 + 2 = 10.
        if (const std::optional<KeyInfo> info = namedKey(name))
            mask |= modifierBit(*info);
    }
    return mask;
}

QString BrowserAutomation::Engine::holdModifier(TabState *tab, const QString &name, bool down, QStringList *held)
{
    const std::optional<KeyInfo> info = namedKey(name.trimmed());
    if (!info || modifierBit(*info) == 0)
        return QStringLiteral("Only Shift, Control, Alt and Meta can be held down; '%1' was not pressed. Send it as a "
                              "key action.")
            .arg(name);
    // The list holds the settled key value, so a key pressed as "ctrl" is found again when let go
    // as "Control".
    const qsizetype at = held->indexOf(info->key);
    // The key is already as asked: a second press or a release without a press sends nothing and
    // counts as success.
    if (down == (at >= 0))
        return QString();
    // The list changes before the event is built, because the mask sent with it is read from the
    // list: it includes a key going down and no longer includes one coming up.
    if (down)
        held->append(info->key);
    else
        held->removeAt(at);
    const QJsonObject reply = cdp(tab, QStringLiteral("Input.dispatchKeyEvent"),
                                  {{QStringLiteral("type"), down ? QStringLiteral("rawKeyDown") : QStringLiteral("keyUp")},
                                   {QStringLiteral("key"), info->key},
                                   {QStringLiteral("code"), info->code},
                                   {QStringLiteral("windowsVirtualKeyCode"), info->keyCode},
                                   {QStringLiteral("nativeVirtualKeyCode"), info->keyCode},
                                   {QStringLiteral("modifiers"), heldMask(*held)}},
                                  kCommandMs);
    return isError(reply) ? cdpError(reply) : QString();
}

QString BrowserAutomation::Engine::dragPointer(TabState *tab, QPointF from, QPointF to, int modifiers)
{
    // `buttons` tells what is held during the event: 1 is the left button, 0 none. The release
    // therefore carries 0 there while its `button` still names the one let go.
    const auto mouse = [&](const char *type, QPointF at, int buttons) {
        QJsonObject event{{QStringLiteral("type"), QLatin1String(type)},
                          {QStringLiteral("x"), at.x()},
                          {QStringLiteral("y"), at.y()},
                          {QStringLiteral("modifiers"), modifiers},
                          {QStringLiteral("buttons"), buttons},
                          {QStringLiteral("button"), buttons || qstrcmp(type, "mouseMoved") != 0 ? QStringLiteral("left")
                                                                                                : QStringLiteral("none")}};
        if (qstrcmp(type, "mouseMoved") != 0)
            event.insert(QStringLiteral("clickCount"), 1);
        return cdp(tab, QStringLiteral("Input.dispatchMouseEvent"), event, kCommandMs);
    };
    // The pointer is brought to the start before the press, so that the page sees it arrive there
    // first.
    QString failure = replyError(mouse("mouseMoved", from, 0));
    if (failure.isEmpty())
        failure = replyError(mouse("mousePressed", from, 1));
    if (!failure.isEmpty())
        return failure;
    // In steps, as a hand moves: a slider or a drop target follows each.
    constexpr int kSteps = 10;
    // From (0, 0) to (100, 50) the moves land on (10, 5), (20, 10) and so on. The tenth is exactly
    // the target, so the page has seen the pointer there before the release.
    for (int i = 1; i <= kSteps && failure.isEmpty(); ++i)
        failure = replyError(mouse("mouseMoved", from + (to - from) * (double(i) / kSteps), 1));
    // Let go whatever the moves answered: a button left down would stick.
    const QString released = replyError(mouse("mouseReleased", to, 0));
    return failure.isEmpty() ? released : failure;
}

QString BrowserAutomation::Engine::scrollAt(TabState *tab, std::optional<QPointF> at, int dx, int dy, int modifiers,
                                            QJsonObject *entry)
{
    const QJsonObject size = cdpResult(cdp(tab, QStringLiteral("Page.getLayoutMetrics"), {}, kCommandMs))
                                 .value(QStringLiteral("cssLayoutViewport")).toObject();
    // Without a point the wheel turns in the middle of the viewport.
    const QPointF point = at.value_or(QPointF(size.value(QStringLiteral("clientWidth")).toDouble() / 2,
                                              size.value(QStringLiteral("clientHeight")).toDouble() / 2));
    // What can scroll there, from the element under the point out to the
    // page, with where each is: read before and after the wheel turns.
    const QString where = QStringLiteral(
        "(() => { %1 const out = []; let e = document.elementFromPoint(%2, %3);"
        "for (; e; e = e.parentElement || (e.getRootNode && e.getRootNode().host) || null)"
        " if (e !== document.documentElement && e !== document.body && (e.scrollHeight > e.clientHeight || e.scrollWidth > e.clientWidth))"
        "  out.push([describe(e), e.scrollLeft, e.scrollTop]);"
        "out.push(['the page', scrollX, scrollY]); return out; })()")
                              .arg(QLatin1String(kDescribeElement))
                              .arg(point.x())
                              .arg(point.y());
    const auto read = [&] {
        return cdpResult(cdp(tab, QStringLiteral("Runtime.evaluate"),
                             {{QStringLiteral("expression"), where}, {QStringLiteral("returnByValue"), true}}, kCommandMs))
            .value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toArray();
    };
    // Has to be read before the wheel event, as it is what the later positions are compared with.
    const QJsonArray before = read();
    const QJsonObject reply = cdp(tab, QStringLiteral("Input.dispatchMouseEvent"),
                                  {{QStringLiteral("type"), QStringLiteral("mouseWheel")},
                                   {QStringLiteral("x"), point.x()},
                                   {QStringLiteral("y"), point.y()},
                                   {QStringLiteral("deltaX"), dx},
                                   {QStringLiteral("deltaY"), dy},
                                   {QStringLiteral("modifiers"), modifiers}},
                                  kCommandMs);
    if (isError(reply))
        return cdpError(reply);
    // The scroll lands a frame or two after the wheel's event.
    const QDeadlineTimer settled(kScrollSettleMs);
    // Ends as soon as something has moved and otherwise looks again every 50 ms. The time is
    // tested after a reading, so the positions are compared at least once.
    for (;;) {
        const QJsonArray after = read();
        for (qsizetype i = 0; i < after.size() && i < before.size(); ++i) {
            // The innermost entry that changed is reported, as inner ones come first. `entry`
            // gains its fields only here, so it is untouched when nothing scrolled.
            if (after.at(i) != before.at(i)) {
                const QJsonArray moved = after.at(i).toArray();
                entry->insert(QStringLiteral("scrolled"), moved.at(0));
                entry->insert(QStringLiteral("scroll_x"), moved.at(1));
                entry->insert(QStringLiteral("scroll_y"), moved.at(2));
                return QString();
            }
        }
        if (settled.hasExpired())
            break;
        pause(50);
    }
    // Names the innermost candidate from the first reading, or the page if that reading gave
    // nothing.
    return QStringLiteral("Nothing at (%1, %2) scrolled by (%3, %4): %5 can scroll no further that way.")
        .arg(point.x())
        .arg(point.y())
        .arg(dx)
        .arg(dy)
        .arg(before.isEmpty() ? QStringLiteral("the page") : before.first().toArray().at(0).toString());
}

bool BrowserAutomation::Engine::isKnownKey(const QString &key)
{
    QList<KeyInfo> modifiers;
    int mask = 0;
    KeyInfo main;
    // Uses the same parser as pressKey, so a key accepted here is not refused there as unknown.
    return parseKeyCombo(key, &modifiers, &mask, &main);
}

QString BrowserAutomation::Engine::pressKey(TabState *tab, const QString &key, const QString &frame)
{
    QList<KeyInfo> modifiers;
    int mask = 0;
    KeyInfo main;
    if (!parseKeyCombo(key, &modifiers, &mask, &main))
        return QStringLiteral("Unknown key '%1'.").arg(key);
    const auto event = [](const char *type, const KeyInfo &info, int held) {
        QJsonObject e{{QStringLiteral("type"), QLatin1String(type)},
                      {QStringLiteral("key"), info.key},
                      {QStringLiteral("code"), info.code},
                      {QStringLiteral("windowsVirtualKeyCode"), info.keyCode},
                      {QStringLiteral("nativeVirtualKeyCode"), info.keyCode},
                      {QStringLiteral("modifiers"), held}};
        return e;
    };
    QString failure;
    const auto send = [&](const QJsonObject &e) {
        // Only the first error is kept, and sending goes on after it, so that the releases still
        // go out.
        const QJsonObject reply = cdp(tab, frame, QStringLiteral("Input.dispatchKeyEvent"), e, kCommandMs);
        if (failure.isEmpty() && isError(reply))
            failure = cdpError(reply);
    };
    int held = 0;
    // The mask grows with each press. For "ctrl+shift+a" Control goes down with 2, Shift with 10
    // and the key with 10; on the way back Shift comes up with 2 and Control with 0.
    for (const KeyInfo &modifier : std::as_const(modifiers)) {
        held |= modifierBit(modifier);
        send(event("rawKeyDown", modifier, held));
    }
    // With Control, Alt or Meta held the key is a command, not text.
    const bool types = !main.text.isEmpty() && (mask & (kAlt | kControl | kMeta)) == 0;
    QJsonObject down = event(types ? "keyDown" : "rawKeyDown", main, mask);
    if (types) {
        down.insert(QStringLiteral("text"), main.text);
        down.insert(QStringLiteral("unmodifiedText"), main.text);
    }
    send(down);
    // Sent whatever the press answered: a key left down would stick.
    send(event("keyUp", main, mask));
    // Let go in reverse order, as nested presses are, each with the mask that remains after it.
    for (qsizetype i = modifiers.size() - 1; i >= 0; --i) {
        const KeyInfo &modifier = modifiers.at(i);
        held &= ~modifierBit(modifier);
        send(event("keyUp", modifier, held));
    }
    return failure;
}

QJsonObject BrowserAutomation::Engine::captureScreenshot(TabState *tab, const QJsonObject &args, QByteArray *out)
{
    const auto failed = [](const QString &text) { return QJsonObject{{QStringLiteral("error"), text}}; };
    // Any type other than "jpeg", "jpg" included, gives a PNG.
    const bool jpeg = args.value(QStringLiteral("type")).toString().toLower() == QLatin1String("jpeg");
    const QString format = jpeg ? QStringLiteral("jpeg") : QStringLiteral("png");
    QJsonObject params{{QStringLiteral("format"), format}};
    const QString gate = pageGateError(tab);
    if (!gate.isEmpty())
        return failed(gate);
    // A whole page bigger than a picture can be decoded here is taken
    // scaled down to fit, as a whole.
    double pageScale = 1;
    if (args.value(QStringLiteral("fullPage")).toBool()) {
        params.insert(QStringLiteral("captureBeyondViewport"), true);
        // Asked for in CSS pixels, the unit the clip below is given in. If the answer is missing
        // both sides are 0, fullPageScale gives 1, and the capture is tried unscaled.
        const QJsonObject size = cdpResult(cdp(tab, QStringLiteral("Page.getLayoutMetrics"), {}, kCommandMs))
                                     .value(QStringLiteral("cssContentSize")).toObject();
        const double width = size.value(QStringLiteral("width")).toDouble();
        const double height = size.value(QStringLiteral("height")).toDouble();
        const double fit = fullPageScale(width, height);
        if (fit <= 0)
            return failed(QStringLiteral("The page is %1 x %2 pixels, too large to be taken whole even scaled down; "
                                         "take the viewport, or scroll and take it part by part.")
                              .arg(qRound(width))
                              .arg(qRound(height)));
        if (fit < 1) {
            pageScale = fit;
            // The clip still spans the whole page; its scale alone makes the picture smaller.
            params.insert(QStringLiteral("clip"), QJsonObject{{QStringLiteral("x"), 0},
                                                              {QStringLiteral("y"), 0},
                                                              {QStringLiteral("width"), width},
                                                              {QStringLiteral("height"), height},
                                                              {QStringLiteral("scale"), fit}});
        }
    }
    const QJsonObject reply = sendWhileSettled(tab, QStringLiteral("Page.captureScreenshot"), params, kScreenshotMs);
    const QString data = cdpResult(reply).value(QStringLiteral("data")).toString();
    // Missing data stands for errors and for empty answers alike. When the page was reloading, its
    // state is added so that the caller can tell this from an ordinary failure.
    if (data.isEmpty()) {
        QJsonObject out = failed(cdpError(reply));
        if (reply.value(QStringLiteral("reloading")).toBool())
            out.insert(QStringLiteral("page"), pageState(tab, QStringLiteral("reloading")));
        return out;
    }
    const QByteArray image = QByteArray::fromBase64(data.toLatin1());
    // Filled before anything is saved, so a caller gets the full picture even if writing the file
    // fails afterwards.
    if (out)
        *out = image;

    // The name as given: blanks at its ends are part of it; blanks alone name nothing.
    QString name = args.value(QStringLiteral("filename")).toString();
    if (name.trimmed().isEmpty())
        name.clear();
    // In UTC, so that a clock change for summer time does not make names repeat or sort out of
    // order.
    const QString stem = QStringLiteral("page-%1").arg(
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss-zzz")));
    QString error;
    // An agent's call writes into the workspace folder and may choose the name. A user's shot goes
    // to the data folder, and a given file name is ignored.
    const QString path = agentCall ? writeOutputFile(QStringLiteral("browser-screenshots"), name, stem,
                                                     QLatin1Char('.') + format, image, &error)
                                   : writeUserShot(stem, QLatin1Char('.') + format, image, &error);
    if (path.isEmpty())
        return failed(error);

    // The saved file keeps every pixel taken; the inline copy is scaled to fit.
    double scale = 1;
    const QByteArray inline_ = fitImageWithin(image, kMaxInlineImage, &scale);
    if (inline_.isEmpty())
        return failed(QStringLiteral("The capture was saved as %1 but could not be scaled down to come back inline "
                                     "(it could not be decoded here).")
                          .arg(path));
    QString shown = path;
    const QString root = QDir::cleanPath(workspaceRoot);
    // The slash belongs to the test: with the root "/a/b" the path "/a/b/x.png" is shown as
    // "x.png", while "/a/bc/x.png" stays whole.
    if (!workspaceRoot.isEmpty() && path.startsWith(root + QLatin1Char('/')))
        shown = path.mid(root.size() + 1);
    publish(QStringLiteral("browser.screenshot"),
            {{QStringLiteral("path"), shown}, {QStringLiteral("viewId"), tab->viewId}, {QStringLiteral("url"), tab->url}});
    // "bytes" is the size of the saved file, not of the inline copy. The base64 field holds JPEG
    // data when "mime" says so, whatever its name.
    QJsonObject shot{{QStringLiteral("path"), shown},
            {QStringLiteral("bytes"), qint64(image.size())},
            {QStringLiteral("mime"), jpeg ? QStringLiteral("image/jpeg") : QStringLiteral("image/png")},
            {QStringLiteral("screenshot_png_base64"), QString::fromLatin1(inline_.toBase64())},
            {QStringLiteral("scale"), scale}};
    // The two factors multiply. With scale 0.5 and page_scale 0.5, a point at 100 in the inline
    // copy lies at 200 in the file and, at one device pixel per CSS pixel, at 400 on the page.
    if (pageScale < 1) {
        shot.insert(QStringLiteral("page_scale"), pageScale);
        shot.insert(QStringLiteral("note"), QStringLiteral("The whole page is larger than a picture can be here; it was "
                                                          "taken at %1 of its size.")
                                               .arg(pageScale, 0, 'g', 3));
    }
    return shot;
}

QJsonObject BrowserAutomation::Engine::sendWhileSettled(TabState *tab, const QString &method, const QJsonObject &params,
                                                        int timeoutMs)
{
    QString error;
    if (!attach(tab, &error))
        return cdpLocalError(error);
    // The overall deadline can only shorten the wait: with 3000 ms left, 12000 become 3000. If it
    // has run out, 1 ms remains.
    if (!commandDeadline.isForever())
        timeoutMs = int(qBound(qint64(1), commandDeadline.remainingTime(), qint64(timeoutMs)));
    // Counted before the command is sent, so that a document begun at any time after that is
    // noticed.
    const int begun = tab->documentsBegun;
    // Shared with the reply callback, which may be kept longer than this call runs and must not
    // write to a variable that is gone.
    auto answer = std::make_shared<std::optional<QJsonObject>>();
    int id = 0;
    if (!tab->ws->post(method, params, [answer](const QJsonObject &reply) { *answer = reply; }, &id))
        return cdpLocalError(QStringLiteral("The browser went away."));
    // Given up on, its answer is no later command's to wait for.
    WsConn *conn = tab->ws.get();
    const auto forget = qScopeGuard([conn, id, answer] {
        if (!answer->has_value())
            conn->dropReply(id);
    });
    const QDeadlineTimer deadline(timeoutMs);
    while (!answer->has_value()) {
        if (!tab->ws || !tab->ws->open)
            return cdpLocalError(QStringLiteral("The browser went away."));
        if (!tab->ws->fault().isEmpty())
            return cdpLocalError(tab->ws->fault());
        // One new document may be an ordinary navigation and is waited out. At the second the wait
        // ends early, without using up the time limit.
        if (tab->documentsBegun - begun >= 2) {
            QJsonObject out = cdpLocalError(QStringLiteral("The page loaded itself anew %1 times while it was asked "
                                                           "for %2; it never holds still for it.")
                                                .arg(tab->documentsBegun - begun)
                                                .arg(method));
            out.insert(QStringLiteral("reloading"), true);
            return out;
        }
        if (deadline.hasExpired())
            return cdpLocalError(QStringLiteral("CDP timeout waiting for %1").arg(method));
        // Waits in slices of at most 50 ms, so that a lost connection, a fault or a reload is
        // noticed soon and not only at the deadline.
        tab->ws->waitForEvents(int(qBound(qint64(1), deadline.remainingTime(), qint64(50))), true);
    }
    // A good answer is passed on even if one new document began meanwhile; only an error is marked
    // as caused by reloading.
    QJsonObject reply = **answer;
    // Failed as the page swapped its document under the command.
    if (isError(reply) && tab->documentsBegun != begun)
        reply.insert(QStringLiteral("reloading"), true);
    return reply;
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
    // The ids are gathered first and each tab is looked up again by its id, so that no iterator
    // into `tabs` is used after a call to the browser. A tab that has gone in the meantime is
    // simply not found.
    QStringList views;
    for (const auto &tab : tabs)
        views.append(tab->viewId);
    for (const QString &view : std::as_const(views)) {
        for (const auto &tab : tabs) {
            if (tab->viewId == view) {
                applyDesignOverlay(tab.get(), on);
                // Needed for more than speed: the loop must not step on through `tabs` after the
                // call above.
                break;
            }
        }
    }
}
