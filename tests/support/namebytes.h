#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes `text` to the file `path` (bytes, which need not be UTF-8, below
// `root`), making the folders on the way.
[[nodiscard]] inline bool writeFileBytes(const QString &root, const QByteArray &path, const QByteArray &text)
{
    QByteArray at = QFile::encodeName(root);
    const QList<QByteArray> parts = path.split('/');
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        at += '/' + parts.at(i);
        if (::mkdir(at.constData(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    at += '/' + parts.last();
    const int fd = ::open(at.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// The files a peer lists from `dir` (rg --files -0, git ls-files -z), "./"
// dropped: those ending in `suffix`, none hidden, sorted by their bytes.
[[nodiscard]] inline QList<QByteArray> filesListedBy(const QString &program, const QStringList &args,
                                                     const QString &dir, const QByteArray &suffix)
{
    QProcess peer;
    peer.setWorkingDirectory(dir);
    peer.start(program, args);
    if (!peer.waitForFinished(30000))
        return {QByteArray("did not answer")};
    QList<QByteArray> files;
    for (QByteArray name : peer.readAllStandardOutput().split('\0')) {
        if (name.startsWith("./"))
            name = name.mid(2);
        if (!name.isEmpty() && name.endsWith(suffix) && !name.startsWith('.') && !name.contains("/."))
            files << name;
    }
    std::sort(files.begin(), files.end());
    return files;
}
