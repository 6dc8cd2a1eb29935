#pragma once

#include "core/terminal/vtscreen.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class IPtyBackend;

// One user terminal: a shell behind a backend, the screen its output is fed
// into, numbered recent output for pollers, and the last typed command.
class TerminalSession final : public QObject {
    Q_OBJECT
public:
    enum class State { Starting = 0, Running = 1, Exited = 2 };
    Q_ENUM(State)

    struct OutputChunk {
        quint64 seq = 0;
        QString text;
    };

    static constexpr int kMaxChunks = 400;

    TerminalSession(const QString &id, const QString &cwd, const QString &title, int cols, int rows,
                    IPtyBackend *backend, QObject *parent = nullptr);
    ~TerminalSession() override;

    void start();
    // False while starting; else a new shell follows, once the old one's exit has arrived.
    bool restart();
    void stop();
    void resize(int cols, int rows);
    bool write(const QByteArray &bytes, QString *error);
    void setTitle(const QString &title);

    [[nodiscard]] QString snapshotText() const { return m_screen.snapshotText(); }
    [[nodiscard]] QString previewLine() const { return m_screen.lastNonEmptyLine(); }
    [[nodiscard]] static QString stateToString(State state);
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] QJsonObject outputSince(quint64 after) const;

    [[nodiscard]] QString id() const { return m_id; }
    [[nodiscard]] QString cwd() const { return m_cwd; }
    [[nodiscard]] QString title() const { return m_title; }
    [[nodiscard]] QString program() const { return m_program; }
    [[nodiscard]] QString lastCommand() const { return m_lastCommand; }
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] int exitCode() const { return m_exitCode; }
    [[nodiscard]] int cols() const { return m_cols; }
    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] bool conpty() const { return m_conpty; }
    [[nodiscard]] QDateTime createdAt() const { return m_createdAt; }
    [[nodiscard]] const VtScreen &screen() const { return m_screen; }
    [[nodiscard]] VtScreen &screen() { return m_screen; }
    [[nodiscard]] IPtyBackend *backend() const { return m_backend; }
    [[nodiscard]] const QList<OutputChunk> &chunks() const { return m_chunks; }
    [[nodiscard]] quint64 lastSequence() const { return m_lastSeq; }

    // A typed line that answers this prompt is a secret, never a command.
    [[nodiscard]] static bool isSecretPrompt(const QString &line);

signals:
    void screenUpdated();
    void stateChanged();
    void titleChanged();
    void commandSubmitted(const QString &command);

private:
    void bindPty();
    void setState(State state);
    void detectCommands(const QByteArray &bytes);
    // A shell on a pipe reads raw bytes: the line is edited here and sent
    // whole, as a terminal's line discipline would.
    bool writePipeLine(const QByteArray &bytes, QString *error);
    [[nodiscard]] QString cursorLineText() const;

    QString m_id;
    QString m_cwd;
    QString m_title;
    QString m_program;
    QString m_lastCommand;
    QString m_lineBuffer;
    QString m_error;
    State m_state = State::Exited;
    int m_exitCode = 0;
    int m_cols = 80;
    int m_rows = 24;
    bool m_conpty = false;
    bool m_restartPending = false;
    QDateTime m_createdAt;
    QByteArray m_pendingInput;
    QByteArray m_pipeLine;
    bool m_pipeAfterCr = false;
    VtScreen m_screen;
    IPtyBackend *m_backend = nullptr;
    QList<OutputChunk> m_chunks;
    quint64 m_lastSeq = 0;
};
