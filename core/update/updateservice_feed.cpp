// UpdateService: the release feed, versions and the choice of the package.
#include "core/update/updateservice.h"

#include "core/settings/appsettings.h"
#include "core/update/windowsupdateform.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QUuid>

#include <limits>

namespace {
QString buildForgeOrigin()
{
    // VORLEX_ORG_DOMAIN is fixed for each build. It must be a bare host name without a closing
    // slash, since the paths appended to this origin bring their own.
    return QStringLiteral("https://git.") + QLatin1String(VORLEX_ORG_DOMAIN);
}

// The path must not start with a slash; the one between is added only when the base lacks it.
// "a/b" and "a/b/" with "releases/1" both give "a/b/releases/1".
QString joinUrl(const QString &base, const QString &path)
{
    return base.endsWith(QLatin1Char('/')) ? base + path : base + QLatin1Char('/') + path;
}

// OpenSSL's SHA-256 uses the processor's SHA instructions where Qt's portable
// one cannot; Qt's network module loads the same library for TLS. It is found
// at run time, and Qt's hash stands in when it is missing.
struct LibCryptoSha256 {
    // OpenSSL's types appear as void pointers, so no OpenSSL header is needed. Each signature must
    // still match the C function that libCrypto() puts in it, because the casts there check
    // nothing.
    void *(*newContext)() = nullptr;
    void (*freeContext)(void *) = nullptr;
    const void *(*sha256)() = nullptr;
    int (*init)(void *, const void *, void *) = nullptr;
    int (*update)(void *, const void *, size_t) = nullptr;
    int (*final)(void *, unsigned char *, unsigned int *) = nullptr;

    [[nodiscard]] bool usable() const { return newContext && freeContext && sha256 && init && update && final; }
};

// Searches once: the first caller fills the static table, and later or concurrent callers get the
// same finished one. A table that is not usable() is a valid result too, so callers have to ask
// before calling through it.
const LibCryptoSha256 &libCrypto()
{
    static const LibCryptoSha256 lib = [] {
        LibCryptoSha256 found;
        // Version 3 is tried before 1.1; all the names resolved below exist in both.
        for (const char *version : {"3", "1.1"}) {
            QLibrary library(QStringLiteral("crypto"), QLatin1String(version));
            if (!library.load())
                continue;
            found.newContext = reinterpret_cast<void *(*)()>(library.resolve("EVP_MD_CTX_new"));
            found.freeContext = reinterpret_cast<void (*)(void *)>(library.resolve("EVP_MD_CTX_free"));
            found.sha256 = reinterpret_cast<const void *(*)()>(library.resolve("EVP_sha256"));
            found.init = reinterpret_cast<int (*)(void *, const void *, void *)>(library.resolve("EVP_DigestInit_ex"));
            found.update = reinterpret_cast<int (*)(void *, const void *, size_t)>(library.resolve("EVP_DigestUpdate"));
            found.final =
                reinterpret_cast<int (*)(void *, unsigned char *, unsigned int *)>(library.resolve("EVP_DigestFinal_ex"));
            if (found.usable())
                break; // the library stays loaded for the run
            // A partly resolved table is dropped whole, so pointers from two library versions
            // never mix and a failed search ends with six null pointers.
            found = LibCryptoSha256();
        }
        return found;
    }();
    return lib;
}

// Feeds the file to `add` in blocks; false on a read error.
template <typename Add>
bool readBlocks(QFile &file, Add add)
{
    // One buffer of 1 MiB (1 << 20 bytes) serves the whole file, so memory use does not grow with
    // the package. Its bytes start uninitialized, and only the first n of each read are passed on.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // A refusal by `add` ends the loop with false as well, so the caller cannot tell it from a
        // read error.
        if (!add(block.constData(), n))
            return false;
    }
}

// Accepts a JSON number or a string of digits. A missing, null or unreadable value gives 0, which
// for an id means that there is none.
qint64 int64Of(const QJsonValue &value)
{
    bool ok = false;
    const qint64 n = value.toVariant().toLongLong(&ok);
    return ok ? n : 0;
}
} // namespace

QString UpdateService::releasesApiBaseUrl()
{
    return buildForgeOrigin() + QStringLiteral("/api/v1/repos/vorlex/vorlex-setup");
}

QString UpdateService::releasesHtmlUrl()
{
    return buildForgeOrigin() + QStringLiteral("/vorlex/vorlex-setup/releases");
}

// A set m_forgeOrigin replaces the build's host for the feed and for download addresses built
// here; the static releasesHtmlUrl() keeps the build's host.
QString UpdateService::forgeOrigin() const
{
    return m_forgeOrigin.isEmpty() ? buildForgeOrigin() : m_forgeOrigin;
}

QString UpdateService::feedApiBaseUrl() const
{
    return forgeOrigin() + QStringLiteral("/api/v1/repos/vorlex/vorlex-setup");
}

QString UpdateService::missingInstallerError()
{
#ifdef Q_OS_WIN
    return tr("No published Windows installer found on the release feed. Publish a Setup .exe to %1")
        .arg(releasesHtmlUrl());
#else
    return tr("No published Linux .deb found on the release feed. Publish an amd64 .deb to %1").arg(releasesHtmlUrl());
#endif
}

// Removes one leading v of either case, then trims again: " V 1.4" becomes "1.4".
QString UpdateService::stripVersionPrefix(const QString &text)
{
    QString out = text.trimmed();
    if (out.startsWith(QLatin1Char('v')) || out.startsWith(QLatin1Char('V')))
        out.remove(0, 1);
    return out.trimmed();
}

// Cuts each part at its first character that is not a digit: "v1.4.2-rc1" gives 1, 4 and 2.
QStringList UpdateService::normalizeVersionParts(const QString &text)
{
    static const QRegularExpression nonDigit(QStringLiteral("[^0-9]"));
    QStringList parts = stripVersionPrefix(text).split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (QString &part : parts) {
        const qsizetype cut = part.indexOf(nonDigit);
        if (cut >= 0)
            part.truncate(cut);
    }
    // Only empty parts at the end go. One in the middle keeps its place, so the parts after it are
    // still compared at their own index: "1.x.3" stays 1, empty, 3.
    while (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    return parts;
}

// Compares part by part as numbers, the leftmost difference deciding. A missing, empty or
// overflowing part counts as 0, so 1.10 is newer than 1.9, while 1.2 and 1.2.0 are equal and
// neither is newer.
bool UpdateService::isVersionNewer(const QString &candidate, const QString &current)
{
    const QStringList a = normalizeVersionParts(candidate);
    const QStringList b = normalizeVersionParts(current);
    const auto number = [](const QStringList &parts, qsizetype i) {
        if (i >= parts.size())
            return 0;
        bool ok = false;
        const int n = parts.at(i).toInt(&ok, 10);
        return ok ? n : 0;
    };
    for (qsizetype i = 0; i < qMax(a.size(), b.size()); ++i) {
        const int x = number(a, i);
        const int y = number(b, i);
        if (x != y)
            return x > y;
    }
    return false;
}

int UpdateService::installerAssetScore(const QString &name)
{
#ifdef Q_OS_WIN
    return WindowsUpdateForm::installerAssetScore(name);
#else
    const QString lower = name.toLower();
    if (!lower.endsWith(QLatin1String(".deb")))
        return -1;
    // Foreign architectures are ruled out before any scoring, so such a marker excludes a package
    // even if its name also contains "amd64".
    for (const char *foreign : {"arm64", "aarch64", "armhf", "i386"})
        if (lower.contains(QLatin1String(foreign)))
            return -1;
    // "vorlex_1.4_amd64.deb" scores 60 + 10 = 70, "tool_amd64.deb" 60 and "vorlex_1.4.deb" 10 + 10
    // = 20. A package without an architecture in its name still qualifies, but loses to one that
    // names the right one.
    int score = lower.contains(QLatin1String("amd64")) || lower.contains(QLatin1String("x86_64")) ? 60 : 10;
    if (lower.startsWith(QLatin1String("vorlex_")))
        score += 10;
    return score;
#endif
}

QString UpdateService::pickInstallerAssetName(const QString &name)
{
    return installerAssetScore(name) >= 0 ? name : QString();
}

QString UpdateService::defaultInstallerFileName(const QString &version)
{
#ifdef Q_OS_WIN
    return WindowsUpdateForm::defaultInstallerFileName(version);
#else
    return QStringLiteral("vorlex_%1_amd64.deb").arg(version);
#endif
}

QString UpdateService::extractReleaseSha256(const QString &body)
{
#ifdef Q_OS_WIN
    return WindowsUpdateForm::extractReleaseSha256(body);
#else
    // The label, the separator and exactly 64 hex digits must fill a line of their own; letter
    // case does not matter. The "linux-" prefix keeps this line apart from the plain "sha256" line
    // of the Windows setup in the same notes.
    static const QRegularExpression line(QStringLiteral("(?im)^\\s*linux-sha256\\s*[:=]\\s*([a-fA-F0-9]{64})\\s*$"));
    const QRegularExpressionMatch match = line.match(body);
    return match.hasMatch() ? match.captured(1).toLower() : QString();
#endif
}

// Returns 64 lower-case hex digits, the same form as extractReleaseSha256(), or an empty string
// when the file cannot be opened or read to its end.
QString UpdateService::fileSha256Hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const LibCryptoSha256 &lib = libCrypto();
    if (lib.usable()) {
        void *context = lib.newContext();
        // If the context or its setup fails, nothing has been read yet, so the Qt hash further
        // down still starts at the first byte. Once reading has begun there is no second attempt:
        // a failure gives the empty result.
        if (context && lib.init(context, lib.sha256(), nullptr) == 1) {
            const bool read = readBlocks(file, [&lib, context](const char *data, qint64 n) {
                return lib.update(context, data, size_t(n)) == 1;
            });
            unsigned char digest[32];
            unsigned int length = 0;
            const bool done = read && lib.final(context, digest, &length) == 1 && length == sizeof digest;
            // Freed before the result is looked at, so both returns below leave no context behind.
            lib.freeContext(context);
            if (!done)
                return {};
            return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
        }
        if (context)
            lib.freeContext(context);
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const bool read = readBlocks(file, [&hash](const char *data, qint64 n) {
        hash.addData(QByteArrayView(data, n));
        return true;
    });
    return read ? QString::fromLatin1(hash.result().toHex()) : QString();
}

bool UpdateService::updateChecksEnabled() const
{
    return !m_settings || m_settings->stringPref(QStringLiteral("update_mode")) != QLatin1String("none");
}

// Mode "manual" still checks but does not download. Every other value except "none" downloads, an
// unknown one and missing settings included.
bool UpdateService::shouldAutoDownload() const
{
    if (!m_settings)
        return true;
    const QString mode = m_settings->stringPref(QStringLiteral("update_mode"));
    return mode != QLatin1String("manual") && mode != QLatin1String("none");
}

// The id is made once and then read from the user's ini file, so it stays the same even if the
// system's own id changes later.
QString UpdateService::machineId() const
{
    QSettings own(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vorlex"), QStringLiteral("Vorlex"));
    const QString stored = own.value(QStringLiteral("update/machineId")).toString();
    if (!stored.isEmpty())
        return stored;
    // Only the first 32 hex digits of a digest of the system's id are kept, not that id itself.
    // Without a system id a random UUID takes its place, which lasts only as long as the ini file.
    const QByteArray system = QSysInfo::machineUniqueId();
    const QString id = system.isEmpty()
        ? QUuid::createUuid().toString(QUuid::WithoutBraces)
        : QString::fromLatin1(QCryptographicHash::hash(system, QCryptographicHash::Sha256).toHex().left(32));
    own.setValue(QStringLiteral("update/machineId"), id);
    own.sync();
    return id;
}

// Takes the first release in feed order that passes every test; versions are not compared, so the
// feed has to list the newest first. `out` is written only on success, and `error` may be null.
bool UpdateService::parseLatestRelease(const QByteArray &data, ReleaseInfo *out, QString *error) const
{
    if (!out)
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    QJsonArray releases;
    if (doc.isArray()) {
        releases = doc.array();
    } else if (doc.isObject()) {
        // A feed that answers with a single release is treated as a list of one.
        releases.append(doc.object());
    } else {
        if (error)
            *error = tr("Release feed returned unexpected JSON.");
        return false;
    }
    // Without settings only stable releases count. With them, any track other than "stable" lets
    // prereleases in as well.
    const bool stableOnly =
        !m_settings || m_settings->stringPref(QStringLiteral("update_release_track")) == QLatin1String("stable");

    for (const QJsonValue &entry : std::as_const(releases)) {
        const QJsonObject release = entry.toObject();
        if (release.value(QLatin1String("draft")).toBool())
            continue;
        if (release.value(QLatin1String("prerelease")).toBool() && stableOnly)
            continue;
        const QString tag = release.value(QLatin1String("tag_name")).toString();
        const QString version =
            stripVersionPrefix(tag.isEmpty() ? release.value(QLatin1String("name")).toString() : tag);
        if (version.isEmpty())
            continue;

        QJsonObject chosen;
        int best = -1;
        for (const QJsonValue &assetValue : release.value(QLatin1String("assets")).toArray()) {
            if (!assetValue.isObject())
                continue;
            const QJsonObject asset = assetValue.toObject();
            const int score = installerAssetScore(asset.value(QLatin1String("name")).toString());
            // The strict comparison keeps the first listed of two equal scores. A release without
            // a suitable asset is skipped, and the next, older one may still be chosen.
            if (score >= 0 && score > best) {
                best = score;
                chosen = asset;
            }
        }
        if (best < 0)
            continue;

        QString url = chosen.value(QLatin1String("browser_download_url")).toString();
        const QString uuid = chosen.value(QLatin1String("uuid")).toString();
        // The address is looked for in three steps: the one the feed gives, then one made from the
        // asset's uuid, then the API path made from both ids. Release 12 with asset 34 ends in
        // "releases/12/assets/34".
        if (url.isEmpty() && !uuid.isEmpty())
            url = forgeOrigin() + QStringLiteral("/attachments/") + uuid;
        const qint64 assetId = int64Of(chosen.value(QLatin1String("id")));
        const qint64 releaseId = int64Of(release.value(QLatin1String("id")));
        if (url.isEmpty() && assetId > 0 && releaseId > 0)
            url = joinUrl(feedApiBaseUrl(), QStringLiteral("releases/%1/assets/%2").arg(releaseId).arg(assetId));
        if (url.isEmpty())
            continue;

        out->version = version;
        // Empty when the version had to come from the release's name.
        out->tag = tag;
        out->downloadUrl = url;
        out->assetName = chosen.value(QLatin1String("name")).toString();
        out->size = int64Of(chosen.value(QLatin1String("size")));
        out->htmlUrl = release.value(QLatin1String("html_url")).toString();
        if (out->htmlUrl.isEmpty())
            out->htmlUrl = releasesHtmlUrl();
        // Empty when the notes carry no digest line; the release is still returned, so the caller
        // has to handle a missing digest.
        out->sha256 = extractReleaseSha256(release.value(QLatin1String("body")).toString());
        return true;
    }
    if (error)
        *error = missingInstallerError();
    return false;
}
