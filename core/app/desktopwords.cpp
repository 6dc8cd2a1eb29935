/*
 * The platform is fixed at compile time, while tr() looks up the translation on each call.
 */
#include "core/app/desktopwords.h"

QString DesktopWords::trash()
{
#if defined(Q_OS_WIN)
    return tr("Recycle Bin");
#else
    return tr("Trash");
#endif
}

QString DesktopWords::fileManager()
{
#if defined(Q_OS_WIN)
    return tr("File Explorer");
#elif defined(Q_OS_MACOS)
    return tr("Finder");
#else
    return tr("File Manager");
#endif
}
