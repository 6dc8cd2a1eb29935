// browser_snapshot of a page of 5,000 elements through BrowserAutomation,
// beside puppeteer-core's page.accessibility.snapshot() on the same page in
// the same Chromium (bench/ax_snapshot_puppeteer.mjs, pinned by deps.sh).
#include "core/browser/browserautomation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kElements = 5000;
constexpr int kRounds = 10;

QByteArray bigPage()
{
    QByteArray html = "<!doctype html><html><head><title>Big</title></head><body>";
    for (int i = 0; i < kElements; i += 5) {
        html += QStringLiteral("<div><h3>Item %1</h3><p>Text of item %1</p><a href='#%1'>link %1</a>"
                               "<button>Buy %1</button></div>")
                    .arg(i)
                    .toUtf8();
    }
    return html + "</body></html>";
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString chromium = QStringLiteral("/usr/bin/chromium");
    const QString deps = QStringLiteral(VORLEX_SOURCE_DIR "/.deps/puppeteer");
    if (!QFile::exists(chromium) || !QDir(deps + QStringLiteral("/node_modules/puppeteer-core")).exists()) {
        std::fprintf(stderr, "run scripts/deps.sh first\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString wrapper = dir.filePath(QStringLiteral("google-chrome"));
    QFile file(wrapper);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QStringLiteral("#!/bin/sh\nHOME='%1' exec %2 %3 \"$@\"\n")
                   .arg(dir.path(), chromium, ::geteuid() == 0 ? QStringLiteral("--no-sandbox") : QString())
                   .toLocal8Bit());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", dir.path().toLocal8Bit() + ':' + qgetenv("PATH"));
    qputenv("HOME", dir.path().toLocal8Bit());
    QFile page(dir.filePath(QStringLiteral("big.html")));
    if (!page.open(QIODevice::WriteOnly) || page.write(bigPage()) < 0)
        return 1;
    page.close();
    const QString url = QUrl::fromLocalFile(page.fileName()).toString();

    BrowserAutomation *browser = BrowserAutomation::instance();
    browser->setProfileDir(dir.filePath(QStringLiteral("profile")));
    browser->setWorkspaceRoot(dir.path());
    ToolResult r = browser->invoke(QStringLiteral("browser_navigate"), {{QStringLiteral("url"), url}});
    if (!r.ok) {
        std::fprintf(stderr, "%s\n", qPrintable(r.errorMessage));
        return 1;
    }
    double best = -1;
    int refs = 0;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        r = browser->invoke(QStringLiteral("browser_snapshot"), {});
        const double ms = timer.nsecsElapsed() / 1e6;
        if (!r.ok) {
            std::fprintf(stderr, "%s\n", qPrintable(r.errorMessage));
            return 1;
        }
        refs = r.data.value(QStringLiteral("ref_count")).toInt();
        if (best < 0 || ms < best)
            best = ms;
    }
    browser->shutdown();

    QProcess node;
    node.start(QStringLiteral("node"), {QStringLiteral(VORLEX_SOURCE_DIR "/bench/ax_snapshot_puppeteer.mjs"), deps,
                                        chromium, url, QString::number(kRounds)});
    if (!node.waitForFinished(300000) || node.exitCode() != 0) {
        std::fprintf(stderr, "puppeteer run failed: %s\n", node.readAllStandardError().constData());
        return 1;
    }
    const QList<QByteArray> out = node.readAllStandardOutput().trimmed().split(' ');
    const double theirs = out.value(0).toDouble();
    std::printf("browser_snapshot, %d elements: %.2f ms best of %d (%d references)\n", kElements, best, kRounds, refs);
    std::printf("puppeteer-core accessibility.snapshot(): %.2f ms best of %d (%s nodes)\n", theirs, kRounds,
                out.value(1).constData());
    std::printf("ratio (ours / puppeteer): %.2f\n", theirs > 0 ? best / theirs : 0.0);
    return 0;
}
