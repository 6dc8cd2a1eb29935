#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

struct IdeOpenFile {
    QString path;
    QString relativePath;
    int focusedLine = 1;
    int totalLines = -1;
};

struct IdeDiagnostic {
    QString path;
    QString relativePath;
    QString message;
    int severity = 1;
    int line = 1;
    int column = 1;
};

// What the user has open in the workbench: files, focus, terminals and the
// diagnostics of open files. The UI writes it; prompt assembly reads it on a
// worker thread. Every member may be called from any thread.
class IdeContextStore final {
public:
    [[nodiscard]] static IdeContextStore *instance();

    void setWorkspaceRoot(const QString &root);
    void fileOpened(const QString &path);
    void fileClosed(const QString &path);
    void setCurrentFile(const QString &path, int line);
    void setFileBufferMeta(const QString &path, int lineCount, int focusedLine);
    void setOpenTerminals(const QStringList &ids);
    void setCurrentTerminal(const QString &id);
    void setTerminalMeta(const QString &id, const QString &workingDirectory, const QString &lastCommand);
    void setDiagnosticsSnapshot(const QList<IdeDiagnostic> &diagnostics);
    void clearDiagnostics();

    [[nodiscard]] QString currentFile() const;
    [[nodiscard]] QStringList openTerminalIds() const;
    [[nodiscard]] QString currentTerminalId() const;
    [[nodiscard]] QList<IdeOpenFile> openFiles(int max) const;
    [[nodiscard]] QList<IdeDiagnostic> diagnosticsSnapshot() const;
    [[nodiscard]] QString buildXml() const;
    [[nodiscard]] QString buildLintsXml() const;

    [[nodiscard]] static int countLinesInText(const QString &text);
    [[nodiscard]] static int countLinesOnDisk(const QString &path);
    [[nodiscard]] static QString severityLabel(int severity);
    // Called under the lock by openFiles; reads the root unlocked.
    [[nodiscard]] QString toRelative(const QString &path) const;

private:
    void addRecentLocked(const QString &path, bool spareAdded);

    mutable QMutex m_mutex;
    QString m_root;
    QString m_focusedFile;
    int m_focusedLine = 1;
    QStringList m_recent;
    QHash<QString, int> m_lineCounts;
    QHash<QString, int> m_focusLines;
    QStringList m_terminals;
    QString m_focusedTerminal;
    QHash<QString, QString> m_cwds;
    QHash<QString, QString> m_lastCommands;
    QList<IdeDiagnostic> m_diagnostics;
};
