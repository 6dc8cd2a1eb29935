#include "core/terminal/terminalsession.h"

#include "core/terminal/interactiveshell.h"
#include "core/terminal/iptybackend.h"
#include "core/terminal/remoteptybackend.h"

#include <QJsonValue>
#include <QRegularExpression>

#include <utility>

namespace {
constexpr int kMaxCommand = 200;
constexpr int kMaxLineBuffer = 400;

QJsonValue errorValue(const QString &error)
{
    return error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(error);
}
} // namespace

TerminalSession::TerminalSession(const QString &id, const QString &cwd, const QString &title, int cols, int rows,
                                 IPtyBackend *backend, QObject *parent)
    : QObject(parent), m_id(id), m_cwd(cwd), m_title(title), m_cols(std::max(cols, 20)), m_rows(std::max(rows, 8)),
      m_createdAt(QDateTime::currentDateTimeUtc()), m_backend(backend)
{
    m_screen.setSize(m_cols, m_rows);
    if (m_backend && !m_backend->parent())
        m_backend->setParent(this);
    bindPty();
}

TerminalSession::~TerminalSession()
{
    if (m_backend)
        m_backend->stop();
}

void TerminalSession::bindPty()
{
    if (!m_backend)
        return;
    connect(m_backend, &IPtyBackend::starting, this, [this] { setState(State::Starting); });
    connect(m_backend, &IPtyBackend::started, this, [this](const QString &program) {
        m_program = program;
        m_conpty = m_backend->usingConPty();
        m_pipeLine.clear();
        m_pipeAfterCr = false;
        setState(State::Running);
        if (!m_pendingInput.isEmpty()) {
            const QByteArray pending = std::exchange(m_pendingInput, {});
            if (m_conpty)
                m_backend->write(pending, nullptr);
            else
                writePipeLine(pending, nullptr);
        }
        m_backend->resize(m_cols, m_rows);
    });
    connect(m_backend, &IPtyBackend::startFailed, this, [this](const QString &error) {
        m_error = error;
        m_exitCode = 1;
        m_pendingInput.clear();
        setState(State::Exited);
        m_screen.feed(QStringLiteral("\r\n") + error + QStringLiteral("\r\n"));
        emit screenUpdated();
    });
    connect(m_backend, &IPtyBackend::output, this, [this](QString chunk) {
        if (chunk.isEmpty())
            return;
        // No terminal turns the program's LF into CR LF on a pipe: do it here,
        // or each line would start where the last one ended.
        if (!m_conpty)
            chunk.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
        m_chunks.append({++m_lastSeq, chunk});
        while (m_chunks.size() > kMaxChunks)
            m_chunks.removeFirst();
        m_screen.feed(chunk);
        emit screenUpdated();
    });
    connect(m_backend, &IPtyBackend::exited, this, [this](int exitCode, const QString &error) {
        m_exitCode = exitCode;
        m_error = error;
        m_pendingInput.clear();
        setState(State::Exited);
        if (m_restartPending) {
            m_restartPending = false;
            start();
        }
    });
}

void TerminalSession::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void TerminalSession::start()
{
    if (m_state != State::Exited || !m_backend)
        return;
    m_exitCode = 0;
    m_error.clear();
    m_pendingInput.clear();
    // Pollers keep their place across a restart: the numbers go on rising.
    m_chunks.clear();
    m_screen.reset();
    m_screen.setSize(m_cols, m_rows);
    emit screenUpdated();
    m_backend->start(m_cwd, m_cols, m_rows);
}

bool TerminalSession::restart()
{
    if (m_state == State::Starting || !m_backend)
        return false;
    if (m_state == State::Running) {
        // A backend that reports the exit later (a remote host) starts again
        // once that report has arrived.
        m_restartPending = true;
        m_backend->stop();
        if (m_state == State::Running)
            return true;
        m_restartPending = false;
    }
    start();
    return true;
}

void TerminalSession::stop()
{
    m_pendingInput.clear();
    m_restartPending = false;
    if (m_backend && (m_state == State::Starting || m_state == State::Running))
        m_backend->stop();
    setState(State::Exited);
}

void TerminalSession::resize(int cols, int rows)
{
    cols = std::max(cols, 20);
    rows = std::max(rows, 8);
    if (cols == m_cols && rows == m_rows)
        return;
    m_cols = cols;
    m_rows = rows;
    m_screen.setSize(cols, rows);
    if (m_backend && (m_state == State::Starting || m_state == State::Running))
        m_backend->resize(cols, rows);
    emit screenUpdated();
}

bool TerminalSession::isSecretPrompt(const QString &line)
{
    // sudo, ssh, login and git speak the user's language, and one-time
    // codes and tokens are secrets too. Scripts without spaces between words
    // need no word boundaries.
    static const QRegularExpression prompt(
        QStringLiteral("(?:\\b(?:password|passphrase|passcode|pin|otp|token|secret|api key"
                       "|(?:verification|security|authentication|auth|one-time|2fa|mfa|totp|sms) code"
                       "|passwort|kennwort|geheimzahl|bestätigungscode|sicherheitscode"
                       "|mot de passe|phrase secrète|phrase de passe|code de vérification"
                       "|contraseña|contrasena|contrasenya|código de verificación|clave de acceso"
                       "|senha|código de verificação|parola|wachtwoord|lösenord|adgangskode|passord"
                       "|salasana|hasło|heslo|jelszó|şifre|parool|parole|slaptažodis|geslo|lozinka"
                       "|kata sandi|mật khẩu|пароль|κωδικός)\\b"
                       "|パスワード|暗証番号|密码|密碼|口令|验证码|驗證碼|암호|비밀번호|סיסמה|كلمة المرور)"
                       ".*[:?：]\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return prompt.match(line).hasMatch();
}

QString TerminalSession::cursorLineText() const
{
    const int row = m_screen.historyCount() + m_screen.cursorY();
    return m_screen.textRange(row, 0, row, m_screen.cursorX());
}

void TerminalSession::detectCommands(const QByteArray &bytes)
{
    auto *localShell = qobject_cast<InteractiveShell *>(m_backend);
    const bool canTellEcho = localShell && m_conpty;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == 8 || c == 127) {
            if (!m_lineBuffer.isEmpty())
                m_lineBuffer.chop(1);
        } else if (c == 13 || c == 10) {
            const QString line = m_lineBuffer.trimmed();
            m_lineBuffer.clear();
            if (line.isEmpty())
                continue;
            // Pipe shells cannot say whether echo is off, and a host only as of
            // its last answer; the prompt on the screen tells a secret apart
            // there too.
            bool echoed = true;
            if (canTellEcho) {
                echoed = localShell->inputEchoed();
            } else {
                QString prompt = cursorLineText().trimmed();
                if (prompt.endsWith(line)) // our own local echo of the typed line
                    prompt.chop(line.size());
                echoed = !isSecretPrompt(prompt);
                if (const auto *remote = qobject_cast<RemotePtyBackend *>(m_backend)) {
                    if (remote->inputEchoed() == false)
                        echoed = false;
                }
            }
            if (!echoed)
                continue;
            m_lastCommand = line.left(kMaxCommand);
            emit commandSubmitted(m_lastCommand);
        } else if (c >= 32 && c <= 126) {
            m_lineBuffer.append(QLatin1Char(char(c)));
            if (m_lineBuffer.size() > kMaxLineBuffer)
                m_lineBuffer = m_lineBuffer.right(kMaxCommand);
        }
    }
}

bool TerminalSession::write(const QByteArray &bytes, QString *error)
{
    if (bytes.isEmpty())
        return true;
    detectCommands(bytes);
    switch (m_state) {
    case State::Starting:
        m_pendingInput.append(bytes);
        return true;
    case State::Running:
        if (!m_conpty)
            return writePipeLine(bytes, error);
        return m_backend->write(bytes, error);
    case State::Exited:
        break;
    }
    if (error)
        *error = QStringLiteral("Terminal is not running.");
    return false;
}

bool TerminalSession::writePipeLine(const QByteArray &bytes, QString *error)
{
    QByteArray echo;
    QByteArray send;
    for (const char byte : bytes) {
        const bool afterCr = std::exchange(m_pipeAfterCr, false);
        if (byte == '\b' || byte == '\x7f') {
            if (m_pipeLine.isEmpty())
                continue; // nothing typed: the prompt stays whole
            // One character, however many bytes of UTF-8 it took.
            qsizetype cut = m_pipeLine.size() - 1;
            while (cut > 0 && (static_cast<unsigned char>(m_pipeLine.at(cut)) & 0xC0) == 0x80)
                --cut;
            // A control was echoed in two columns ("^["): both go.
            const uchar erased = uchar(m_pipeLine.at(cut));
            echo.append(erased < 0x20 && erased != '\t' ? "\b\b" : "\b");
            m_pipeLine.truncate(cut);
        } else if (byte == '\r' || byte == '\n') {
            if (byte == '\n' && afterCr)
                continue; // the LF of a CR LF: the line is already sent
            m_pipeAfterCr = byte == '\r';
            send.append(m_pipeLine);
            send.append('\n');
            m_pipeLine.clear();
            echo.append("\r\n");
        } else {
            m_pipeLine.append(byte);
            // A control is echoed in caret form, as a terminal's line
            // discipline does: raw, an ESC would take the keys after it
            // (an arrow's "[D") as a sequence that moves the cursor.
            if (uchar(byte) < 0x20 && byte != '\t') {
                echo.append('^');
                echo.append(char(byte + 0x40));
            } else {
                echo.append(byte);
            }
        }
    }
    if (!echo.isEmpty()) {
        m_screen.feedEcho(QString::fromUtf8(echo));
        emit screenUpdated();
    }
    if (send.isEmpty())
        return true;
    return m_backend->write(send, error);
}

void TerminalSession::setTitle(const QString &title)
{
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty() || trimmed == m_title)
        return;
    m_title = trimmed;
    emit titleChanged();
}

QString TerminalSession::stateToString(State state)
{
    switch (state) {
    case State::Starting:
        return QStringLiteral("starting");
    case State::Running:
        return QStringLiteral("running");
    case State::Exited:
        break;
    }
    return QStringLiteral("exited");
}

QJsonObject TerminalSession::toJson() const
{
    return {{QStringLiteral("id"), m_id},
            {QStringLiteral("title"), m_title},
            {QStringLiteral("cwd"), m_cwd},
            {QStringLiteral("program"), m_program},
            {QStringLiteral("state"), stateToString(m_state)},
            {QStringLiteral("exit_code"), m_exitCode},
            {QStringLiteral("error"), errorValue(m_error)},
            {QStringLiteral("conpty"), m_conpty},
            {QStringLiteral("cols"), m_cols},
            {QStringLiteral("rows"), m_rows},
            {QStringLiteral("created_at"), m_createdAt.toString(Qt::ISODateWithMs)}};
}

QJsonObject TerminalSession::outputSince(quint64 after) const
{
    QString text;
    quint64 seq = after;
    for (const OutputChunk &chunk : m_chunks) {
        if (chunk.seq <= after)
            continue;
        text += chunk.text;
        seq = chunk.seq;
    }
    QJsonObject answer{{QStringLiteral("id"), m_id},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("seq"), qint64(seq)},
                       // The oldest chunk still kept (the next one's number
                       // when none is): a reader whose "after" lies below
                       // first_seq - 1 lost output and must redraw.
                       {QStringLiteral("first_seq"),
                        qint64(m_chunks.isEmpty() ? m_lastSeq + 1 : m_chunks.first().seq)},
                       {QStringLiteral("state"), stateToString(m_state)},
                       {QStringLiteral("exit_code"), m_exitCode},
                       {QStringLiteral("error"), errorValue(m_error)},
                       {QStringLiteral("conpty"), m_conpty}};
    // A client of a remote terminal cannot see the pty's echo flag: it is
    // told, so a password typed there is never taken for a command.
    if (const auto *localShell = qobject_cast<InteractiveShell *>(m_backend); localShell && m_conpty)
        answer.insert(QStringLiteral("echo"), localShell->inputEchoed());
    return answer;
}
