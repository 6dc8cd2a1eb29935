/*
 * Recognises a git failure caused by missing credentials, describes the login that is needed, and
 * later resumes or drops the job parked in m_pendingAuth. submitCredentials queues that job again
 * as an interactive run, while cancelAuthentication reports it as failed. Credentials to be
 * remembered go to git's own helper through a separate quiet job, queued ahead of the re-run so
 * that the re-run can find them.
 */
#include "core/git/gitservice.h"

#include <QUrl>

namespace {

bool textLooksLikeAuthFailure(const QString &text)
{
    // Entries must be lower case, because they are looked up in lower-cased text. The open bracket
    // after "permission denied" lets lists such as "(publickey,password)" match too.
    static const char *const phrases[] = {"authentication failed",
                                          "could not read username",
                                          "could not read password",
                                          "terminal prompts disabled",
                                          "invalid username or password",
                                          "authentication required",
                                          "auth fail",
                                          "access denied",
                                          "permission denied (publickey",
                                          "permission denied (keyboard-interactive",
                                          "could not authenticate",
                                          "401 unauthorized",
                                          "403 forbidden",
                                          "fatal: could not read from remote repository"};
    const QString lower = text.toLower();
    for (const char *phrase : phrases) {
        if (lower.contains(QLatin1String(phrase)))
            return true;
    }
    // A 403 error counts only when the text also mentions http.
    return lower.contains(QLatin1String("http")) && lower.contains(QLatin1String("the requested url returned error: 403"));
}

// A line break would add attributes of its own to git's credential input.
bool fitsCredentialLine(const QString &value)
{
    return !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\r')) && !value.contains(QChar(0));
}

} // namespace

bool GitService::isAuthFailure(const QString &a, const QString &b) const
{
    return textLooksLikeAuthFailure(a) || textLooksLikeAuthFailure(b);
}

GitAuthRequest GitService::makeAuthRequest(const QString &output) const
{
    GitAuthRequest request;
    request.message = output.trimmed().left(600);
    const GitSnapshot s = snapshot();
    request.remoteUrl = s.remoteUrl;
    const QString url = request.remoteUrl;
    // A URL that uses an ssh host alias has neither prefix, so the word "publickey" in git's
    // output can also mark it as ssh. The line break keeps a match from spanning the URL and the
    // output.
    const bool sshLike = (url.toLower() + QLatin1Char('\n') + output.toLower()).contains(QLatin1String("publickey"))
        || url.startsWith(QLatin1String("git@")) || url.startsWith(QLatin1String("ssh://"));
    request.kind = sshLike ? 1 : 0;
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString host = parsed.host(QUrl::FullyDecoded);
    const QString scheme = parsed.scheme();
    if (parsed.isValid() && !host.isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        request.protocol = scheme;
        request.host = host;
        request.port = parsed.port();
        request.username = parsed.userName(QUrl::FullyDecoded);
        // An http or https URL overrides the ssh guess made from the output.
        request.kind = 0;
    } else if (url.startsWith(QLatin1String("git@"))) {
        request.kind = 1;
        const qsizetype at = url.indexOf(QLatin1Char('@'));
        // The git@ form is cut by hand: in "git@host:team/app.git" the @ is at 3 and the colon at
        // 8, so four characters from 4 give "host".
        const qsizetype colon = url.indexOf(QLatin1Char(':'));
        if (colon > at)
            request.host = url.mid(at + 1, colon - at - 1);
    }
    if (request.host.isEmpty() && s.upstream.contains(QLatin1Char('/')))
        request.host = s.remote;
    // An ssh request keeps an empty protocol, which makes enqueueCredentialApprove return without
    // storing anything.
    if (request.protocol.isEmpty() && request.kind != 1)
        request.protocol = QStringLiteral("https");
    return request;
}

void GitService::submitCredentials(const QString &username, const QString &password, bool remember)
{
    m_authPending = false;
    if (remember)
        enqueueCredentialApprove(username, password);
    // Empty arguments mean that no job is parked, so the queue just moves on.
    if (m_pendingAuth.args.isEmpty()) {
        startNext();
        return;
    }
    Job job = std::move(m_pendingAuth);
    // Moving leaves the old contents unspecified; the reset restores the empty arguments that mean
    // "nothing parked".
    m_pendingAuth = Job();
    // The re-run finds the stored credential, or asks again through askpass.
    job.interactive = true;
    enqueue(std::move(job));
}

void GitService::cancelAuthentication()
{
    m_authPending = false;
    const Job parked = std::move(m_pendingAuth);
    m_pendingAuth = Job();
    // The parked job's own callback is dropped; a caller waiting on its
    // report (a push's completion) still gets one.
    GitNote cancelled;
    cancelled.source = QT_TR_NOOP("Authentication cancelled.");
    report(false, cancelled, parked.onReported);
    m_refreshPending = true;
    startNext();
}

void GitService::enqueueCredentialApprove(const QString &username, const QString &password)
{
    const GitAuthRequest request = makeAuthRequest(QString());
    // The helper needs both a protocol and a host to file the credentials under.
    if (request.protocol.isEmpty() || request.host.isEmpty())
        return;
    if (!fitsCredentialLine(username) || !fitsCredentialLine(password))
        return;
    // Port 8443 on host "h" gives "h:8443"; -1 leaves the host bare.
    const QString host =
        request.port >= 0 ? QStringLiteral("%1:%2").arg(request.host).arg(request.port) : request.host;
    Job job;
    job.args = quotedGitBaseArgs() << QStringLiteral("credential") << QStringLiteral("approve");
    job.quiet = true;
    // Standard input only: a quiet job logs no command line.
    job.stdinText = QStringLiteral("protocol=%1\n").arg(request.protocol) + QStringLiteral("host=%1\n").arg(host)
        + QStringLiteral("username=%1\n").arg(username) + QStringLiteral("password=%1\n\n").arg(password);
    enqueue(std::move(job));
}
