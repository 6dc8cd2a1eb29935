#include "windowrig.h"

#include "core/context/idecontextstore.h"
#include "core/lsp/lspmanager.h"
#include "core/update/updateservice.h"
#include "ui/chrome/problemspanel.h"

#include <QListWidget>

#include <QSet>
#include <QSignalSpy>

// The window between the editor's documents and the real clangd: documents
// reach the server, a burst of notices makes one refresh, and the agent's
// snapshot covers the twelve files the context store names.

namespace {
constexpr int kServerWaitMs = 90000;
constexpr int kFiles = 15;
}

class TestMainWindowLsp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void diagnosticsOfFifteenFiles();

private:
    std::unique_ptr<RigWorkspace> m_workspace;
    WindowRig m_rig;
};

void TestMainWindowLsp::initTestCase()
{
    qputenv("PATH", "/usr/bin:/bin");
    QVERIFY2(!LspManager::findProgram(QStringLiteral("clangd")).isEmpty(), "clangd is missing: run scripts/deps.sh");
    // The automatic update check must never reach the real release feed.
    app()->updateService()->setForgeOriginForTesting(QStringLiteral("http://127.0.0.1:9"));
    app()->bootstrap();
    resetWorkbenchSettings();
}

void TestMainWindowLsp::diagnosticsOfFifteenFiles()
{
    m_workspace = std::make_unique<RigWorkspace>();
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = m_workspace->path(QStringLiteral("src/f%1.cpp").arg(i));
        writeFile(path, QStringLiteral("int f%1() { return missing_%1; }\n").arg(i).toUtf8());
        paths << path;
    }
    QVERIFY(m_workspace->open());
    m_rig.build();
    QVERIFY(m_rig.show());

    LspManager *lsp = app()->lspManager();
    for (const QString &path : std::as_const(paths)) {
        const QString text = QString::fromUtf8(readAll(path));
        emit m_rig.editor->fileOpened(path, text);
    }
    QVERIFY(lsp->isDocumentOpen(paths.constFirst()));
    QTRY_COMPARE_WITH_TIMEOUT(lsp->diagnosticPaths().size(), kFiles, kServerWaitMs);

    IdeContextStore *store = IdeContextStore::instance();
    const QList<IdeOpenFile> shown = store->openFiles(12);
    QCOMPARE(shown.size(), 12);
    QSet<QString> expected;
    for (const IdeOpenFile &file : shown)
        expected.insert(file.path);
    const auto snapshotFiles = [store] {
        QSet<QString> files;
        const QList<IdeDiagnostic> snapshot = store->diagnosticsSnapshot();
        for (const IdeDiagnostic &d : snapshot)
            files.insert(d.path);
        return files;
    };
    QTRY_COMPARE_WITH_TIMEOUT(snapshotFiles(), expected, 10000);
    const QList<IdeDiagnostic> snapshot = store->diagnosticsSnapshot();
    QVERIFY(snapshot.constFirst().message.contains(QLatin1String("missing_")));
    QVERIFY(snapshot.constFirst().relativePath.startsWith(QLatin1String("src/f")));

    // Ten notices in a burst: one refresh, 120 ms after the last.
    QTimer *refresh = nullptr;
    const QList<QTimer *> timers = m_rig.window->findChildren<QTimer *>();
    for (QTimer *timer : timers) {
        if (timer->interval() == 120 && timer->isSingleShot())
            refresh = timer;
    }
    QVERIFY(refresh);
    QTRY_VERIFY_WITH_TIMEOUT(!refresh->isActive(), 10000);
    QSignalSpy fired(refresh, &QTimer::timeout);
    for (int i = 0; i < 10; ++i)
        emit lsp->diagnosticsChanged();
    QVERIFY(fired.wait(10000));
    QVERIFY(!fired.wait(400));
    QCOMPARE(fired.count(), 1);

    // The problems came while the bottom panel was hidden and had no views:
    // the list made when it is shown holds every one of them.
    BottomPanel *panel = m_rig.bottomPanel;
    QVERIFY(panel->isHidden());
    QVERIFY(!panel->viewsBuilt());
    QVERIFY(lsp->allDiagnostics().size() >= kFiles);
    app()->settings()->setBottomPanelVisible(true);
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 10000);
    auto *list = panel->findChild<QListWidget *>(QStringLiteral("problemsList"));
    QVERIFY(list);
    QVERIFY(list->count() >= kFiles);
    // A late notice of the server refreshes the list as it would anyway.
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), lsp->allDiagnostics().size(), 10000);
    QCOMPARE(list->item(0)->text(), ProblemsPanel::rowText(lsp->allDiagnostics().constFirst()));
    app()->settings()->setBottomPanelVisible(false);

    // Closing a document tells the server and the store.
    emit m_rig.editor->fileClosed(paths.constFirst());
    QVERIFY(!lsp->isDocumentOpen(paths.constFirst()));
    QCOMPARE(store->openFiles(20).size(), kFiles - 1);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestMainWindowLsp)
#include "tst_mainwindowlsp.moc"
