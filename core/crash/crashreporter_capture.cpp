/*
 * Turns a fatal signal or an uncaught exception into a JSON report and holds the ids and context
 * that go with it. installEarlyHandlers() creates the folders and copies path, ids and version
 * into fixed global buffers before it installs any handler. On Linux the signal path reads just
 * those buffers and writes with raw system calls, as it may neither allocate nor lock. The
 * terminate handler and writeReportFile() go through ordinary Qt code in writeReportJson(). Both
 * crash paths claim g_handling first, so one crash leaves one report. On Windows, WinCrash takes
 * the place of the signal path.
 */
#include "core/crash/crashreporter.h"
#include "core/crash/crashreporter_p.h"

#include "core/account/apiclient.h"
#include "core/app/signalstack.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#ifdef Q_OS_WIN
#include "core/crash/crashhandler_win.h"
#else
#include <csignal>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace CrashCapture {

// Writes at most size - 1 bytes and a NUL: "abcdef" into 4 bytes gives "abc". A null destination
// or a size of 0 is left alone.
void copyCString(char *destination, std::size_t size, const QString &text)
{
    if (!destination || size == 0)
        return;
    // Plain ASCII, the usual case, is copied without building a byte array.
    const std::size_t length = std::size_t(text.size());
    std::size_t i = 0;
    for (; i < length && i + 1 < size && text.at(qsizetype(i)).unicode() < 0x80; ++i)
        destination[i] = char(text.at(qsizetype(i)).unicode());
    // The loop ends at the end of the text, at a full buffer or at a non-ASCII character; the
    // first two are finished here.
    if (i == length || i + 1 == size) {
        destination[i] = '\0';
        return;
    }
    // The whole text is converted and copied again over the ASCII part. For "abé" in 8 bytes the
    // loop stops at index 2, and then 4 bytes and the NUL are written.
    const QByteArray utf8 = text.toUtf8();
    const std::size_t n = std::min(size - 1, std::size_t(utf8.size()));
    std::memcpy(destination, utf8.constData(), n);
    destination[n] = '\0';
}

// Gives the same crash the same value in different runs by taking out what varies. "app(+0x1a2b)
// [0x7f00]" becomes "app(+0xADDR) [0xADDR]". Only the first 12 lines that are not blank count, so
// differences deep in the stack do not split a group.
QString fingerprintFor(const QString &kind, const QString &exceptionType, const QString &stackText)
{
    static const QRegularExpression address(QStringLiteral("0x[0-9a-fA-F]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QStringList frames;
    const QStringList pieces = stackText.split(QLatin1Char('\n'));
    for (const QString &piece : pieces) {
        QString frame = piece.trimmed();
        frame.replace(address, QStringLiteral("0xADDR"));
        frame.replace(blanks, QStringLiteral(" "));
        if (!frame.isEmpty())
            frames.append(frame);
        if (frames.size() >= 12)
            break;
    }
    const QString key = kind + QLatin1Char('|') + exceptionType.toLower() + QLatin1Char('|')
        + frames.join(QLatin1Char('\n'));
    // The first 40 of the 64 hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex()).left(40);
}
} // namespace CrashCapture

using namespace CrashCapture;

namespace {

// In the signal handler a buffer of this size lies on the alternate signal stack, beside the
// frames, path and sink buffers. Raising it means checking that stack's size too.
constexpr std::size_t kStackTextSize = 12288;

// A folder needs the execute bit to be entered; nobody but the owner gets access.
constexpr QFileDevice::Permissions kOwnerFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

#ifndef Q_OS_WIN
// SIGABRT is among them, so a plain std::abort() is reported as well.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};
constexpr int kMaxFrames = 64;
constexpr std::size_t kPathSize = 640;
constexpr std::size_t kMessageSize = 96;

// --- async-signal-safe helpers: no allocation, no locks, no stdio -----------

// Appends to a fixed buffer, keeping it NUL-terminated; silently cuts.
struct FixedText {
    // The capacity must be at least 1, since put() writes the closing NUL even when nothing fits.
    char *data;
    std::size_t capacity;
    std::size_t length = 0;

    // Copies up to `max` bytes of the text, stopping at its NUL.
    void put(const char *text, std::size_t max)
    {
        for (std::size_t i = 0; i < max && text[i] != '\0' && length + 1 < capacity; ++i)
            data[length++] = text[i];
        data[length] = '\0';
    }
    void put(const char *text) { put(text, capacity); }
    void putUnsigned(unsigned long long value)
    {
        // The largest 64-bit value has 20 digits.
        char digits[24];
        int n = 0;
        // Digits come out lowest first and are put in reverse: 407 is stored as 7, 0, 4. Testing
        // at the end lets 0 give one digit.
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            put(&digits[--n], 1);
    }
    void putSigned(long long value)
    {
        if (value < 0) {
            put("-", 1);
            // Negated as unsigned, because the smallest long long has no positive counterpart and
            // negating it directly would overflow.
            putUnsigned(0ULL - static_cast<unsigned long long>(value));
        } else {
            putUnsigned(static_cast<unsigned long long>(value));
        }
    }
};

// Buffered raw write(2) to a descriptor.
struct FdSink {
    // The descriptor stays the caller's to close. There is no flush on destruction, so the caller
    // must call flush() last or lose up to 512 bytes.
    explicit FdSink(int descriptor)
        : fd(descriptor)
    {
    }

    int fd;
    char buffer[512];
    std::size_t used = 0;

    void flush()
    {
        std::size_t done = 0;
        while (done < used) {
            const ssize_t n = ::write(fd, buffer + done, used - done);
            // An interrupted write is repeated and a short one continued from where it stopped;
            // any other failure gives up.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        // Emptied even after a failed write, so that put() always finds room again and cannot run
        // past the buffer.
        used = 0;
    }
    void put(const char *text, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            if (used == sizeof buffer)
                flush();
            buffer[used++] = text[i];
        }
    }
    void put(const char *text) { put(text, std::strlen(text)); }
    void putNumber(long long value)
    {
        char digits[24];
        FixedText text{digits, sizeof digits};
        text.putSigned(value);
        put(digits, text.length);
    }
};

// Frame lines in the C library's symbolic form, rendered through a pipe so
// that nothing is allocated. The first line that does not fit ends the text.
std::size_t captureSignalStack(char *out, std::size_t size)
{
    std::size_t length = 0;
    out[0] = '\0';
    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    int fds[2];
    // Non-blocking, because nobody else serves the pipe: reading it empty must return an error
    // instead of hanging the crashed process.
    if (count > 0 && ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        for (int i = 0; i < count; ++i) {
            ::backtrace_symbols_fd(&frames[i], 1, fds[1]);
            // Room for the line with its newline while keeping the total, NUL
            // included, within size - 1 bytes.
            const std::size_t room = size - 2 - length;
            // got is at most room, so length stays within size - 2 and the subtraction cannot
            // wrap. With 12288 bytes the first line has room for 12286; with none left, read()
            // returns 0 and the loop ends.
            ssize_t got = ::read(fds[0], out + length, room);
            if (got <= 0)
                break;
            char probe;
            // A line is whole if it ends in a newline and the pipe is then empty. If the probe
            // finds another byte, the line was cut, and the NUL at the old length takes it out
            // again.
            const bool complete = out[length + std::size_t(got) - 1] == '\n' && ::read(fds[0], &probe, 1) <= 0;
            if (!complete) {
                out[length] = '\0';
                break;
            }
            // A lone newline is a frame without any text. It becomes "?" and a newline, so the
            // frame keeps its line; that takes two bytes, hence the test of room.
            if (got == 1) {
                if (room < 2) {
                    out[length] = '\0';
                    break;
                }
                out[length] = '?';
                out[length + 1] = '\n';
                got = 2;
            }
            length += std::size_t(got);
            out[length] = '\0';
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Reached when there were no frames, no pipe or no line that fitted, so the report has some
    // text in any case.
    if (length == 0) {
        FixedText text{out, size};
        text.put("stack capture unavailable");
        length = text.length;
    }
    return length;
}

// Runs inside the signal handler: buffers on the stack, system calls and the globals filled
// beforehand. Process 4321 and signal 11 give the name linux-4321-11.json.
void writeLinuxCrash(int signalNumber)
{
    const long long pid = ::getpid();
    char path[kPathSize];
    FixedText pathText{path, sizeof path};
    pathText.put(g_pendingDir, kPendingDirSize);
    pathText.put("/linux-");
    pathText.putSigned(pid);
    pathText.put("-");
    pathText.putSigned(signalNumber);
    pathText.put(".json");

    char stack[kStackTextSize];
    captureSignalStack(stack, sizeof stack);

    char message[kMessageSize];
    FixedText messageText{message, sizeof message};
    messageText.put("signal=");
    messageText.putSigned(signalNumber);
    messageText.put(" tid=");
    messageText.putSigned(static_cast<long long>(::syscall(SYS_gettid)));

    // Readable by the owner only. A symbolic link under this name is refused, and a leftover from
    // an earlier process with the same id and signal is overwritten.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    FdSink sink{fd};
    sink.put("{\"event_id\":\"linux-");
    sink.putNumber(pid);
    sink.put("-");
    sink.putNumber(signalNumber);
    sink.put("\",\"kind\":\"crash\",\"exception_type\":\"signal\",\"exception_message\":");
    writeJsonQuoted(sink, message, sizeof message);
    sink.put(",\"stack_text\":");
    writeJsonQuoted(sink, stack, sizeof stack);
    // The fingerprint stays empty because hashing would allocate; enrichPayload() fills it in
    // before the upload.
    sink.put(",\"fingerprint\":\"\",\"hang_duration_ms\":0,\"uptime_ms\":0,\"build_id\":");
    writeJsonQuoted(sink, g_buildId, kIdSize);
    sink.put(",\"breadcrumbs\":[");
    // Taken from the fixed ring and not from the reporter's JSON array, whose mutex the crashed
    // thread might be holding.
    writeBreadcrumbRing(sink);
    sink.put("],\"install_id\":");
    writeJsonQuoted(sink, g_installId, kIdSize);
    sink.put(",\"session_id\":");
    writeJsonQuoted(sink, g_sessionId, kIdSize);
    sink.put(",\"app_version\":");
    writeJsonQuoted(sink, g_appVersion, kVersionSize);
    sink.put(",\"os_name\":\"linux\",\"meta\":{\"signal\":");
    sink.putNumber(signalNumber);
    sink.put(",\"process_id\":");
    sink.putNumber(pid);
    sink.put(",\"reporter\":\"signal_v2\"");
    writeContextMetaJson(sink);
    sink.put("}}\n");
    sink.flush();
    ::close(fd);
}

void linuxSignalHandler(int signalNumber)
{
    const int savedErrno = errno;
    // exchange() returns the old value, so only the first caller writes. A fault inside
    // writeLinuxCrash(), or the abort that ends terminateHandler(), finds 1 and goes straight on
    // to the default action.
    if (g_handling.exchange(1) == 0)
        writeLinuxCrash(signalNumber);
    // The signal is blocked while its handler runs, so the one raised below stays pending and ends
    // the process when this function returns.
    errno = savedErrno;
    // End exactly as without the handler: default action, core dump and status included.
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}
#endif

// --- ordinary context ----------------------------------------------------------

bool ensurePendingDir(QString *pathOut = nullptr)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString reports = base + QStringLiteral("/crash-reports");
    const QString pending = reports + QStringLiteral("/pending");
    // mkpath() also succeeds for a folder that exists, and the permissions are set anew on each
    // call. The path is handed out even on failure; a caller then notices when it cannot open its
    // file.
    const bool ok = QDir().mkpath(pending);
    QFile::setPermissions(reports, kOwnerFolder);
    QFile::setPermissions(pending, kOwnerFolder);
    if (pathOut)
        *pathOut = pending;
    return ok;
}

QString captureNativeStackText()
{
#ifdef Q_OS_WIN
    // Kept off the stack, and one per thread, so two threads can capture at the same time.
    static thread_local char text[kStackTextSize];
    WinCrash::captureStackText(text, sizeof text);
    return QString::fromUtf8(text);
#else
    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    if (count <= 0)
        return {};
    // Returns one allocated block holding all the strings, so a single free() releases it. The
    // allocation is why the signal path uses captureSignalStack() instead.
    char **symbols = ::backtrace_symbols(frames, count);
    if (!symbols)
        return {};
    QString text;
    for (int i = 0; i < count; ++i) {
        text += QString::fromLocal8Bit(symbols[i]);
        text += QLatin1Char('\n');
    }
    ::free(symbols);
    return text;
#endif
}

// For ordinary context only, since it allocates and uses Qt throughout. The result is empty if the
// file could not be opened or committed.
QString writeReportJson(const QString &kind, const QString &exceptionType, const QString &message,
                        const QString &stackText, qint64 hangDurationMs, const QJsonArray &breadcrumbs)
{
    QString dir;
    ensurePendingDir(&dir);
    // Names the file as well as the event, so reports written close together do not replace each
    // other.
    const QString eventId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Message and stack are masked before they are cut, so no secret is split at the limit and
    // missed. The fingerprint is taken from the full stack text.
    QJsonObject report{
        {QStringLiteral("event_id"), eventId},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("exception_type"), exceptionType.left(120)},
        {QStringLiteral("exception_message"), PrefRuntime::maskSecrets(message).left(512)},
        {QStringLiteral("stack_text"), PrefRuntime::maskSecrets(stackText).left(64000)},
        {QStringLiteral("fingerprint"), fingerprintFor(kind, exceptionType, stackText)},
        {QStringLiteral("hang_duration_ms"), hangDurationMs},
        {QStringLiteral("uptime_ms"), 0},
        {QStringLiteral("breadcrumbs"), breadcrumbs},
        {QStringLiteral("install_id"), CrashReporter::installId()},
        {QStringLiteral("session_id"), CrashReporter::currentSessionId()},
        {QStringLiteral("app_version"), ApiClient::applicationVersion()},
        {QStringLiteral("os_name"), QSysInfo::productType()},
        {QStringLiteral("qt_version"), QString::fromLatin1(qVersion())},
        {QStringLiteral("os_version"), QSysInfo::productVersion()},
        {QStringLiteral("arch"), QSysInfo::currentCpuArchitecture()},
        {QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
    };
    const QString path = dir + QLatin1Char('/') + eventId + QStringLiteral(".json");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.setPermissions(kOwnerFile);
    file.write(QJsonDocument(report).toJson(QJsonDocument::Compact));
    if (!file.commit())
        return {};
    return path;
}

[[noreturn]] void terminateHandler()
{
    if (g_handling.exchange(1) == 0) {
        if (const std::exception_ptr current = std::current_exception()) {
            QString message;
            try {
                // Throwing the exception again is how its message is reached; what is not a
                // std::exception has none to read.
                std::rethrow_exception(current);
            } catch (const std::exception &error) {
                message = QString::fromUtf8(error.what());
            } catch (...) {
                message = QStringLiteral("unknown exception");
            }
            writeReportJson(QStringLiteral("crash"), QStringLiteral("std::terminate"), message,
                            captureNativeStackText(), 0, QJsonArray());
        }
    }
    // Raises SIGABRT, which on Linux enters linuxSignalHandler(); with g_handling already set,
    // that ends the process without a second report.
    std::abort();
}

} // namespace

void CrashReporter::installSignalStackForThread()
{
#ifndef Q_OS_WIN
    SignalStack::installForThread();
#endif
}

void CrashReporter::installEarlyHandlers()
{
    QString pending;
    ensurePendingDir(&pending);
    const QString kept = pending + QStringLiteral("/kept");
    QDir().mkpath(kept);
    QFile::setPermissions(kept, kOwnerFolder);

    // The buffers are filled before any handler is installed, because a fault right after the
    // installation already reads them.
    copyCString(g_pendingDir, sizeof g_pendingDir, QDir::toNativeSeparators(pending));
    copyCString(g_sessionId, sizeof g_sessionId, currentSessionId());
    copyCString(g_installId, sizeof g_installId, installId());
    copyCString(g_appVersion, sizeof g_appVersion, ApiClient::applicationVersion());
    copyCString(g_buildId, sizeof g_buildId, ApiClient::applicationVersion());

#ifdef Q_OS_WIN
    // The filter names its files in UTF-16: an ANSI path loses reports under non-ASCII user names.
    WinCrash::setPendingFolder(QDir::toNativeSeparators(pending).toStdWString().c_str());
    std::set_terminate(terminateHandler);
    WinCrash::install();
#else
    // The first backtrace may load the unwinder, which allocates: do it now,
    // not in the signal handler.
    void *warm[2];
    ::backtrace(warm, 2);

    // Covers the calling thread only; other threads must call it themselves, as the watchdog
    // thread does when it starts.
    installSignalStackForThread();
    std::set_terminate(terminateHandler);
    for (const int signalNumber : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = linuxSignalHandler;
        // No other signals are blocked, so a different fault inside the handler enters it again
        // and is stopped by g_handling.
        sigemptyset(&action.sa_mask);
        // Without this flag the handler would run on the thread's normal stack and could not start
        // after a stack overflow.
        action.sa_flags = SA_ONSTACK;
        ::sigaction(signalNumber, &action, nullptr);
    }
#endif
}

QString CrashReporter::pendingDir()
{
    QString path;
    // Asking for the path also creates the folder if it is missing.
    ensurePendingDir(&path);
    return path;
}

QString CrashReporter::installId()
{
    // Worked out once per process and then fixed, so the first call decides which of the two
    // stores is used. An id found there is kept; otherwise a new one is made and saved, and later
    // runs find it.
    static const QString id = [] {
        const QString key = QStringLiteral("crash/install_id");
        // Through the settings store once there is one: its writer owns the file.
        if (AppSettings *settings = AppSettings::live()) {
            QString stored = settings->store()->value(key).toString();
            if (stored.isEmpty()) {
                stored = QUuid::createUuid().toString(QUuid::WithoutBraces);
                settings->store()->setValue(key, stored);
            }
            return stored;
        }
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vorlex"),
                        QStringLiteral("Vorlex"));
        QString stored = store.value(key).toString();
        if (stored.isEmpty()) {
            stored = QUuid::createUuid().toString(QUuid::WithoutBraces);
            store.setValue(key, stored);
            store.sync();
        }
        return stored;
    }();
    return id;
}

QString CrashReporter::currentSessionId()
{
    // New for each process and not stored, so the reports of one run can be recognised as
    // belonging together.
    static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return id;
}

void CrashReporter::noteContext(const QString &key, const QString &value)
{
    // Masked at full length; the cut to 180 characters comes afterwards.
    noteOwnContext(key, PrefRuntime::maskSecrets(value));
}

void CrashReporter::noteOwnContext(const QString &key, const QString &value)
{
    const QString trimmedKey = key.trimmed().left(36);
    if (trimmedKey.isEmpty())
        return;
    const QString cutValue = value.left(180);

    const std::uint32_t count = g_crashCtxCount.load(std::memory_order_acquire);
    const std::uint32_t filled = std::min<std::uint32_t>(count, kContextSlots);
    char keyBuffer[kContextKeySize];
    // Cut exactly as the stored key was. Comparing the uncut key would miss a long one and take a
    // new slot on every call.
    copyCString(keyBuffer, sizeof keyBuffer, trimmedKey);
    for (std::uint32_t i = 0; i < filled; ++i) {
        if (std::strncmp(g_crashCtxKey[i], keyBuffer, kContextKeySize) == 0) {
            // An unchanged value is not written again: threads noting the same
            // context do not take the memory from each other on every call.
            char valueBuffer[kContextValueSize];
            copyCString(valueBuffer, sizeof valueBuffer, cutValue);
            if (std::strncmp(g_crashCtxVal[i], valueBuffer, kContextValueSize) != 0)
                std::memcpy(g_crashCtxVal[i], valueBuffer, std::strlen(valueBuffer) + 1);
            return;
        }
    }
    if (count >= std::uint32_t(kContextSlots))
        return;
    std::uint32_t expected = count;
    // Claims the slot at index count. If another thread took it first, this note is dropped
    // instead of retried, so the call never waits.
    if (!g_crashCtxCount.compare_exchange_strong(expected, count + 1, std::memory_order_acq_rel))
        return;
    // The value first: a reader skips the slot until its key is there.
    copyCString(g_crashCtxVal[count], kContextValueSize, cutValue);
    // An empty key marks a claimed slot that is not ready yet, so this must stay the last write.
    copyCString(g_crashCtxKey[count], kContextKeySize, trimmedKey);
}

QString CrashReporter::writeReportFile(const QString &kind, const QString &exceptionType, const QString &message,
                                       const QString &stackText, qint64 hangDurationMs, const QJsonArray &breadcrumbs)
{
    return writeReportJson(kind, exceptionType, message, stackText, hangDurationMs, breadcrumbs);
}
