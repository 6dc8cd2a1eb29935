#pragma once

#include "core/events/eventbus.h"
#include "core/settings/appsettings.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testfiles.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/theme/thememanager.h"

#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A workspace in a temp folder with the services a file page takes, and file
// pages over it whose dialogs are recorded instead of shown.
class EditorRig {
public:
    EditorRig()
    {
        root = QDir(dir.path()).canonicalPath();
        settings = std::make_unique<AppSettings>();
        // Each rig starts from the catalogue defaults.
        settings->store()->clear();
        theme = std::make_unique<ThemeManager>(settings.get());
        theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        bus = std::make_unique<EventBus>();
        workspace = std::make_unique<WorkspaceService>(bus.get());
        (void)workspace->open(root);
        backend = std::make_unique<LocalFileBackend>();
        backend->setRoot(root);
        workspace->setFileBackend(backend.get());
        pendingWrites = std::make_unique<PendingWritesStore>();
    }

    ~EditorRig()
    {
        if (workspace)
            workspace->setFileBackend(nullptr);
    }

    [[nodiscard]] UiServices services() const
    {
        UiServices s;
        s.settings = settings.get();
        s.theme = theme.get();
        s.eventBus = bus.get();
        s.workspace = workspace.get();
        s.pendingWrites = pendingWrites.get();
        return s;
    }

    // Writes the file; its full path is there for callers that open it.
    QString put(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = root + QLatin1Char('/') + relative;
        writeFile(path, bytes);
        return path;
    }

    // A page over `path`, loaded; its warnings, notes and questions recorded.
    [[nodiscard]] std::unique_ptr<FileEditorWidget> open(const QString &path, UiServices s = {})
    {
        if (!s.workspace)
            s = services();
        auto page = std::make_unique<FileEditorWidget>(path, s);
        page->setWarningSink([this](const QString &title, const QString &text) { warnings << title + ": " + text; });
        page->setInformationSink([this](const QString &title, const QString &text) { notes << title + ": " + text; });
        page->resize(720, 420);
        QSignalSpy ready(page.get(), &FileEditorWidget::contentReady);
        if (!ready.wait(10000) && ready.isEmpty())
            return {};
        return page;
    }

    QTemporaryDir dir;
    QString root;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<ThemeManager> theme;
    std::unique_ptr<EventBus> bus;
    std::unique_ptr<WorkspaceService> workspace;
    std::unique_ptr<LocalFileBackend> backend;
    std::unique_ptr<PendingWritesStore> pendingWrites;
    QStringList warnings;
    QStringList notes;
};
