#pragma once

#include "core/terminal/iptybackend.h"

// A backend whose output and exit its owner injects and whose input it records.
class MemoryPtyBackend final : public IPtyBackend {
    Q_OBJECT
public:
    explicit MemoryPtyBackend(QObject *parent = nullptr);

    void start(const QString &workingDirectory, int cols, int rows) override;
    bool write(const QByteArray &bytes, QString *error) override;
    void resize(int cols, int rows) override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override { return m_running; }
    [[nodiscard]] bool isStarting() const override { return m_starting; }
    [[nodiscard]] bool usingConPty() const override { return m_conpty; }
    [[nodiscard]] QString workingDirectory() const override { return m_workingDirectory; }

    void feed(const QString &text);
    void finish(int exitCode, const QString &error);
    void completeStart();

    [[nodiscard]] QByteArray written() const { return m_written; }
    [[nodiscard]] int columns() const { return m_cols; }
    [[nodiscard]] int rows() const { return m_rows; }
    void setConPty(bool conpty) { m_conpty = conpty; }
    void setCompleteStartAtOnce(bool atOnce) { m_completeStartAtOnce = atOnce; }

private:
    QString m_workingDirectory;
    QByteArray m_written;
    int m_cols = 80;
    int m_rows = 24;
    bool m_starting = false;
    bool m_running = false;
    bool m_conpty = true;
    bool m_completeStartAtOnce = true;
};

Q_DECLARE_METATYPE(MemoryPtyBackend *)
