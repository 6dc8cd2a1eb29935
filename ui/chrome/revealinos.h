#pragma once

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

// Shows a local file or folder in the desktop's file manager: on Windows with
// the item selected, elsewhere by opening the folder that holds it.
inline void revealInOs(const QString &path, bool isFolder)
{
    if (path.isEmpty())
        return;
#ifdef Q_OS_WIN
    Q_UNUSED(isFolder);
    QProcess::startDetached(QStringLiteral("explorer.exe"), {QStringLiteral("/select,"), QDir::toNativeSeparators(path)});
#else
    QDesktopServices::openUrl(QUrl::fromLocalFile(isFolder ? path : QFileInfo(path).absolutePath()));
#endif
}
