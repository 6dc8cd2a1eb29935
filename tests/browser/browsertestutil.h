#pragma once

#include "tests/support/stubhttpserver.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

// A folder put first on PATH whose "google-chrome" (the first candidate) is
// what the test writes there: by default the system Chromium, which under
// root only starts with --no-sandbox, with HOME kept out of the real home and
// no session bus (the tests name one that does not exist, and Chromium waits
// on it long enough to miss its start).
class FakeChromeDir final {
public:
    FakeChromeDir()
        : m_oldPath(qgetenv("PATH"))
    {
        QDir().mkpath(home());
        qputenv("PATH", (bin() + QLatin1Char(':')).toLocal8Bit() + m_oldPath);
        QDir().mkpath(bin());
        useRealChromium();
    }
    ~FakeChromeDir() { qputenv("PATH", m_oldPath); }

    [[nodiscard]] QString bin() const { return m_dir.filePath(QStringLiteral("bin")); }
    [[nodiscard]] QString home() const { return m_dir.filePath(QStringLiteral("home")); }
    [[nodiscard]] QString program() const { return bin() + QStringLiteral("/google-chrome"); }
    [[nodiscard]] QString profile(const QString &name = QStringLiteral("profile")) const
    {
        return m_dir.filePath(name);
    }

    // `extra`: switches of the test's own, put before the program's.
    void useRealChromium(const QString &extra = QString())
    {
        write(QStringLiteral("unset DBUS_SESSION_BUS_ADDRESS\nHOME='%1' exec /usr/bin/chromium --no-sandbox %2\"$@\"\n")
                  .arg(home(), extra.isEmpty() ? QString() : extra + QLatin1Char(' ')));
    }
    void write(const QString &body, bool executable = true) const
    {
        QFile file(program());
        file.remove();
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("#!/bin/sh\n" + body.toLocal8Bit());
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
    }

    static bool haveChromium() { return QFile::exists(QStringLiteral("/usr/bin/chromium")); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

// Live processes whose command line names `profile`.
inline QList<qint64> processesOnProfile(const QString &profile)
{
    QList<qint64> found;
    const QByteArray needle = profile.toLocal8Bit();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            if (close > 0 && line.mid(close + 2, 1) == "Z")
                continue;
        }
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle))
            found.append(pid);
    }
    return found;
}

// Fixture pages over loopback HTTP, served from a thread of their own: a
// browser tool call blocks the test's thread until the browser is done, and
// the page must be answered meanwhile.
class PageServer final {
public:
    PageServer()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        run([this] {
            m_server = new StubHttpServer;
            m_listening = m_server->listen();
            m_base = m_server->baseUrl();
        });
    }
    ~PageServer()
    {
        run([this] { delete m_server; });
        m_thread.quit();
        m_thread.wait();
    }
    PageServer(const PageServer &) = delete;
    PageServer &operator=(const PageServer &) = delete;

    [[nodiscard]] bool isListening() const { return m_listening; }
    void run(const std::function<void()> &fn)
    {
        QMetaObject::invokeMethod(&m_context, fn, Qt::BlockingQueuedConnection);
    }
    void page(const QString &path, const QByteArray &html)
    {
        run([this, path, html] {
            StubHttpResponse response;
            response.body = html;
            response.contentType = "text/html; charset=utf-8";
            m_server->setResponse("GET", path, response);
        });
    }
    // Sends the head and `first`, then holds the answer open: the page never
    // finishes loading.
    void stalledPage(const QString &path, const QByteArray &first)
    {
        run([this, path, first] {
            StubHttpResponse response;
            response.body = first;
            response.contentType = "text/html; charset=utf-8";
            response.stream = true;
            m_server->setResponse("GET", path, response);
        });
    }
    // Answers `path` with `response` as it stands.
    void respond(const QString &path, const StubHttpResponse &response)
    {
        run([this, path, response] { m_server->setResponse("GET", path, response); });
    }
    [[nodiscard]] QString url(const QString &path) const { return m_base + path; }
    // The paths asked for so far, in arrival order.
    [[nodiscard]] QStringList requestedPaths()
    {
        QStringList paths;
        run([this, &paths] {
            for (const StubHttpRequest &request : m_server->requests())
                paths << request.path;
        });
        return paths;
    }

    // The header `name` of each request for `path`, in arrival order.
    [[nodiscard]] QList<QByteArray> headersOf(const QString &path, const QByteArray &name)
    {
        QList<QByteArray> found;
        run([this, &found, &path, &name] {
            for (const StubHttpRequest &request : m_server->requests()) {
                if (request.path == path)
                    found << request.header(name);
            }
        });
        return found;
    }

private:
    QThread m_thread;
    QObject m_context;
    StubHttpServer *m_server = nullptr;
    bool m_listening = false;
    QString m_base;
};

// Writes `bytes` to `path`, making its folders first.
inline bool writeTestFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Pixels of an outside file's pure red in a capture.
inline int redPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            n += c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }
    }
    return n;
}
