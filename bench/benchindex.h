#pragma once

// The workspace's index as the application keeps it, for the benchmarks
// that time a search once it is ready.

#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace BenchIndex {

struct ReadyIndex {
    explicit ReadyIndex(WorkspaceService &workspace)
        : bm25(&workspace)
    {
        engine.setCodebaseIndex(&bm25);
        engine.setWorkspace(&workspace);
        workspace.setRetrievalEngine(&engine);
    }

    // Builds the index, then turns the event loop as the application does:
    // the watches are set and checked, after which queries trust them
    // instead of checking each file. False when they are not trusted within
    // two minutes.
    bool build()
    {
        engine.rebuild();
        QElapsedTimer settle;
        settle.start();
        while (!engine.trustedWatchEpoch() && settle.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        waitedMs = settle.elapsed();
        return engine.trustedWatchEpoch().has_value();
    }

    CodebaseIndex bm25;
    RetrievalEngine engine;
    qint64 waitedMs = 0;
};

} // namespace BenchIndex
