#pragma once

#include <QString>

// The live page of a canvas: one self-contained HTML document carrying the
// canvas runtime script, the canvas source and its saved state, written
// beside the canvas file for the built-in browser to open.
namespace CanvasRuntime {

// The compiled-in runtime script; empty when the resource cannot be read.
[[nodiscard]] QString bundledRuntimeJs();

// The complete page. `stateJson` is a JSON object's text ("{}" when blank).
// What the canvas stores later the page hands to the program, which keeps
// it under the canvas's path and hands it back to that canvas's page only.
[[nodiscard]] QString htmlDocument(const QString &source, const QString &fileName, const QString &themeKind,
                                   const QString &stateJson);

// Writes "<canvas file name>.live.html" in the canvas's folder, seeded with
// the state of "<complete base name>.canvas.data.json" there. On success the
// page's absolute path goes to `livePath`, on failure a message to `error`.
[[nodiscard]] bool writeLiveDocument(const QString &source, const QString &canvasPath, const QString &themeKind,
                                     QString *livePath, QString *error);

// Above this a data file is not read: the state is then empty.
inline constexpr qint64 MaxDataFileBytes = 16 * 1024 * 1024;

} // namespace CanvasRuntime
