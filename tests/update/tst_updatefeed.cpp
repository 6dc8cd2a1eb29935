// The pure parts of the update service: versions, package choice, checksum
// lines and the release feed.
#include "core/settings/appsettings.h"
#include "core/update/updateservice.h"
#include "core/update/windowsupdateform.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest/QtTest>

namespace {
// 64 digits in lower case, the length of a SHA-256 in hex. The rows cut it to 63 or add one to
// reach 65, and upper-case it to see it come back in lower case.
const QString kHex = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The size of 2048 is what feedFields() expects back. An empty url leaves the download key out
// instead of storing an empty string.
QJsonObject asset(const QString &name, const QString &url = QStringLiteral("https://dl.example/x.deb"))
{
    QJsonObject a{{QStringLiteral("name"), name}, {QStringLiteral("size"), 2048}};
    if (!url.isEmpty())
        a.insert(QStringLiteral("browser_download_url"), url);
    return a;
}

QJsonObject release(const QString &tag, const QJsonArray &assets, const QVariantMap &extra = {})
{
    QJsonObject r{{QStringLiteral("tag_name"), tag}, {QStringLiteral("assets"), assets}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r.insert(it.key(), QJsonValue::fromVariant(it.value()));
    return r;
}

QByteArray json(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}
} // namespace

// Gives made-up names, release texts and JSON to the parsing functions of UpdateService and
// WindowsUpdateForm, and builds a service where settings matter. Each _data() slot fills the table
// for the slot of the same name, which runs once per row.
class TestUpdateFeed final : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Runs before each row, not just before each function, so every row starts from a new
        // fixture.
        SettingsFixture::fresh();
    }

    void versions_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");
        QTest::newRow("1.10.0 over 1.9.9") << "v1.10.0" << "1.9.9" << true;
        QTest::newRow("1.2 equals 1.2.0") << "1.2" << "1.2.0" << false;
        QTest::newRow("1.2.0 equals 1.2") << "1.2.0" << "1.2" << false;
        QTest::newRow("1.2.0.1 over 1.2") << "1.2.0.1" << "1.2" << true;
        // Only the leading digits of a piece count: 0-rc1 becomes 0, so 2.0-rc1 is not newer than
        // 2.0.
        QTest::newRow("2.0-rc1 compares as 2.0") << "2.0-rc1" << "2.0" << false;
        QTest::newRow("blanks and capital V") << "  V3.4.0 " << "3.3.9" << true;
        QTest::newRow("version v1.0 of tag vv1.0 compares as 1.0") << "v1.0" << "0.9" << true;
        // The second piece does not fit 32 bits and falls to 0, which makes this 1.0 against 1.1.
        // A value clamped to the largest int would come out as newer.
        QTest::newRow("piece beyond 32 bits counts 0") << "1.99999999999" << "1.1" << false;
        QTest::newRow("rc piece is empty") << "1.rc1" << "1.0" << false;
        QTest::newRow("older") << "3.2.0" << "3.2.1" << false;
        QTest::newRow("letters only") << "beta" << "0.0.1" << false;
    }
    void versions()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QCOMPARE(UpdateService::isVersionNewer(candidate, current), newer);
    }

    void prefix()
    {
        QCOMPARE(UpdateService::stripVersionPrefix(QStringLiteral("  V 3.2 ")), QStringLiteral("3.2"));
        // One v is removed per call, so a tag of vv1.0 gives version v1.0, which versions() shows
        // to compare as 1.0.
        QCOMPARE(UpdateService::stripVersionPrefix(QStringLiteral("vv1.0")), QStringLiteral("v1.0"));
        // Traced: the v goes, the dots split the rest into 3-beta, rc1, 2 and two empty pieces,
        // and each keeps its leading digits. Empty pieces at the end are dropped, but the one from
        // rc1 stays because 2 follows it and must keep its place.
        QCOMPARE(UpdateService::normalizeVersionParts(QStringLiteral("v3-beta.rc1.2..")), (QStringList{"3", "", "2"}));
        QCOMPARE(UpdateService::normalizeVersionParts(QStringLiteral("1.rc1")), QStringList{"1"});
        QCOMPARE(UpdateService::defaultInstallerFileName(QStringLiteral("3.3.0")), QStringLiteral("vorlex_3.3.0_amd64.deb"));
    }

    // The expected scores add up: 10 for a .deb, 50 more for amd64 or x86_64, 10 more for vorlex
    // in the name. So vorlex amd64 gives 70, Tool-x86_64.DEB 60 and vorlex without an architecture
    // 20. A foreign architecture or another file ending gives -1.
    void assetScores_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("score");
        QTest::newRow("vorlex amd64") << "vorlex_3.3.0_amd64.deb" << 70;
        QTest::newRow("vorlex arm64") << "vorlex_3.3.0_arm64.deb" << -1;
        QTest::newRow("x86_64 in capitals") << "Tool-x86_64.DEB" << 60;
        QTest::newRow("any deb") << "setup.deb" << 10;
        QTest::newRow("vorlex without arch") << "vorlex_3.3.0.deb" << 20;
        QTest::newRow("checksum file") << "vorlex_3.3.0_amd64.deb.sha256" << -1;
        QTest::newRow("i386") << "vorlex_3.3.0_i386.deb" << -1;
        QTest::newRow("aarch64 hidden in name") << "vorlex-AARCH64-amd64.deb" << -1;
        QTest::newRow("armhf") << "vorlex_armhf.deb" << -1;
        QTest::newRow("rpm") << "vorlex-3.3.0.x86_64.rpm" << -1;
    }
    void assetScores()
    {
        QFETCH(QString, name);
        QFETCH(int, score);
        QCOMPARE(UpdateService::installerAssetScore(name), score);
        QCOMPARE(UpdateService::pickInstallerAssetName(name), score >= 0 ? name : QString());
    }

    void checksumLines_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("sha");
        QTest::newRow("colon") << "Notes\nlinux-sha256: " + kHex + "\n" << kHex;
        QTest::newRow("any case, equals, upper-case digits") << "  LINUX-SHA256 = " + kHex.toUpper() + "  " << kHex;
        QTest::newRow("63 digits") << "linux-sha256: " + kHex.left(63) << "";
        // An overlong run is refused as a whole; taking its first 64 digits would accept a damaged
        // line.
        QTest::newRow("65 digits") << "linux-sha256: " + kHex + "0" << "";
        QTest::newRow("windows line only") << "windows-sha256: " + kHex << "";
        QTest::newRow("first of two") << "linux-sha256: " + kHex + "\nlinux-sha256: " + QString(64, 'f') << kHex;
        // The key has to open the line. Blanks before it are fine, as the upper-case row shows,
        // but other words are not.
        QTest::newRow("inside a sentence") << "see linux-sha256: " + kHex << "";
        QTest::newRow("carriage returns") << "linux-sha256: " + kHex + "\r\nnext" << kHex;
    }
    void checksumLines()
    {
        QFETCH(QString, body);
        QFETCH(QString, sha);
        QCOMPARE(UpdateService::extractReleaseSha256(body), sha);
    }

    // Scores add up here too: 10 for an .exe, 30 more for win64, windows or x64, 20 more for user
    // or setup. The default name has both user and setup but they count once, so it gives 10 + 30
    // + 20 = 60.
    void windowsAssetScores_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("score");
        QTest::newRow("default setup name") << WindowsUpdateForm::defaultInstallerFileName("3.3.0") << 60;
        QTest::newRow("default name with another extension") << "VorlexSetup-3.3.0-win64-user.msi" << -1;
        QTest::newRow("capitals change nothing") << "VORLEXSETUP-3.3.0-WIN64-USER.EXE" << 60;
        QTest::newRow("x64 setup") << "Vorlex-x64-setup.exe" << 60;
        QTest::newRow("windows without user or setup") << "vorlex-windows.exe" << 40;
        QTest::newRow("user without platform") << "vorlex-user.exe" << 30;
        QTest::newRow("setup without platform") << "VorlexSetup.exe" << 30;
        QTest::newRow("any other exe") << "vorlex.exe" << 10;
        // Would come to 40 by its ending and platform, yet host without setup rules it out. The
        // next row has setup in the name and scores 60 as usual.
        QTest::newRow("host runtime package") << "vorlex-host-win64.exe" << -1;
        QTest::newRow("host with setup") << "VorlexHostSetup-win64.exe" << 60;
        QTest::newRow("debian package") << "vorlex_3.3.0_amd64.deb" << -1;
        QTest::newRow("checksum beside the setup") << "VorlexSetup-3.3.0-win64-user.exe.sha256" << -1;
    }
    void windowsAssetScores()
    {
        QFETCH(QString, name);
        QFETCH(int, score);
        QCOMPARE(WindowsUpdateForm::installerAssetScore(name), score);
    }

    void windowsChecksumLines_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("sha");
        QTest::newRow("colon") << "Notes\nsha256: " + kHex + "\n" << kHex;
        QTest::newRow("upper case, spaced equals, upper-case digits") << "  SHA256 = " + kHex.toUpper() + "  " << kHex;
        QTest::newRow("63 digits") << "sha256: " + kHex.left(63) << "";
        QTest::newRow("65 digits") << "sha256: " + kHex + "0" << "";
        QTest::newRow("text after the digits") << "sha256: " + kHex + " (setup)" << "";
        // sha256 also occurs inside linux-sha256, so the key must match from the start of the line
        // and not anywhere in it.
        QTest::newRow("another platform's line") << "linux-sha256: " + kHex << "";
        QTest::newRow("first of two") << "sha256: " + kHex + "\nsha256: " + QString(64, 'f') << kHex;
        QTest::newRow("after another platform's line")
            << "linux-sha256: " + QString(64, 'e') + "\r\nsha256: " + kHex + "\r\n" << kHex;
    }
    void windowsChecksumLines()
    {
        QFETCH(QString, body);
        QFETCH(QString, sha);
        QCOMPARE(WindowsUpdateForm::extractReleaseSha256(body), sha);
    }

    // chosen is the index into files, or -1 for none. A file counts if its name fits the setup
    // pattern, its size is at least 1048576 bytes and its version is above the running one; the
    // highest version wins.
    void windowsPendingSetupChoice_data()
    {
        QTest::addColumn<QStringList>("files"); // name=size
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QString>("version");
        const QString mib = QString::number(1048576);
        QTest::newRow("one byte short of 1 MiB is not taken")
            << QStringList{"VorlexSetup-3.3.0-win64-user.exe=1048575"} << "3.2.0" << -1 << "";
        QTest::newRow("exactly 1 MiB is taken")
            << QStringList{"VorlexSetup-3.3.0-win64-user.exe=" + mib} << "3.2.0" << 0 << "3.3.0";
        // As text 3.2.3 would sort after 3.2.10, because 3 is greater than 1; compared piece by
        // piece, 10 beats 3. The next row swaps the files, so that taking the first entry cannot
        // pass both.
        QTest::newRow("3.2.10 over 3.2.3 by number")
            << QStringList{"VorlexSetup-3.2.10-win64-user.exe=" + mib, "VorlexSetup-3.2.3-win64-user.exe=" + mib}
            << "3.2.2" << 0 << "3.2.10";
        QTest::newRow("3.2.10 listed last still wins")
            << QStringList{"VorlexSetup-3.2.3-win64-user.exe=" + mib, "VorlexSetup-3.2.10-win64-user.exe=" + mib}
            << "3.2.2" << 1 << "3.2.10";
        QTest::newRow("the running version is ignored")
            << QStringList{"VorlexSetup-3.2.2-win64-user.exe=" + mib} << "3.2.2" << -1 << "";
        QTest::newRow("older is ignored") << QStringList{"VorlexSetup-3.1.9-win64-user.exe=" + mib} << "3.2.2" << -1
                                          << "";
        QTest::newRow("case of the name ignored")
            << QStringList{"vorlexsetup-4.0-WIN64-USER.EXE=" + mib} << "3.2.2" << 0 << "4.0";
        QTest::newRow("a version with letters is no setup")
            << QStringList{"VorlexSetup-4.0-beta-win64-user.exe=" + mib} << "3.2.2" << -1 << "";
        QTest::newRow("the Debian package is no setup") << QStringList{"vorlex_4.0_amd64.deb=" + mib} << "3.2.2" << -1
                                                        << "";
    }
    void windowsPendingSetupChoice()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, current);
        QFETCH(int, chosen);
        QFETCH(QString, version);
        QList<UpdateService::CachedFile> cached;
        for (const QString &entry : std::as_const(files))
            cached.append({entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1).toLongLong()});
        QString taken;
        QCOMPARE(int(UpdateService::choosePendingInstaller(cached, current, WindowsUpdateForm::pendingInstallerPattern(),
                                                           &taken)),
                 chosen);
        QCOMPARE(taken, version);
    }

    // Compares raw bytes, so an edit of the script has to be made in the golden file too. Opening
    // with the Text flag would lose the carriage returns.
    void windowsApplyScriptIsTheGoldenFile()
    {
        QFile golden(QStringLiteral(UPDATE_TEST_DIR "/data/apply-update.cmd"));
        QVERIFY(golden.open(QIODevice::ReadOnly));
        const QByteArray script = WindowsUpdateForm::applyScript();
        QCOMPARE(script, golden.readAll());
        // 18 CRLF pairs and 18 line feeds in all mean that no line ends in a bare LF. The
        // comparison above cannot show this if the golden file has the same endings. A line added
        // to the script changes both numbers.
        QCOMPARE(script.count("\r\n"), 18);
        QCOMPARE(script.count('\n'), 18);
    }

    // With /S, cmd drops the first and the last quote after /C and keeps the rest, hence the extra
    // pair around the whole command. Slashes turn into backslashes, and each path has its own
    // quotes while 4242 has none.
    void windowsApplyCommandLine_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain paths")
            << "C:/u/updates/VorlexSetup-4.0-win64-user.exe" << "C:/Vorlex/vorlex.exe"
            << "/D /S /C \"\"C:\\u\\updates\\apply-update.cmd\" 4242 \"C:\\u\\updates\\VorlexSetup-4.0-win64-user.exe\" "
               "\"C:\\Vorlex\\vorlex.exe\" \"C:\\u\\updates\\apply-update.log\"\"";
        QTest::newRow("paths with spaces and an ampersand stay one argument each")
            << "C:/u/updates/VorlexSetup-4.0-win64-user.exe" << "C:/Program Files/A & B/vorlex.exe"
            << "/D /S /C \"\"C:\\u\\updates\\apply-update.cmd\" 4242 \"C:\\u\\updates\\VorlexSetup-4.0-win64-user.exe\" "
               "\"C:\\Program Files\\A & B\\vorlex.exe\" \"C:\\u\\updates\\apply-update.log\"\"";
    }
    void windowsApplyCommandLine()
    {
        QFETCH(QString, setup);
        QFETCH(QString, app);
        QFETCH(QString, expected);
        QCOMPARE(WindowsUpdateForm::applyCommandLine(QStringLiteral("C:/u/updates/apply-update.cmd"), 4242, setup, app,
                                                     QStringLiteral("C:/u/updates/apply-update.log")),
                 expected);
    }

    // The check right before the setup starts: the file as it is now, not as
    // it was when the feed vouched for it.
    void setupStartsOnlyWhileItsDigestMatches_data()
    {
        QTest::addColumn<QByteArray>("verifiedContent");
        QTest::addColumn<QByteArray>("contentNow");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("vouched");
        QTest::addColumn<bool>("starts");
        // 1300 KiB is more than the 1 MiB that fileDigest_data() calls a block, and the changed
        // byte is the very last, so a digest over the first block alone would miss it.
        const QByteArray setup(1300 * 1024, 'S');
        QByteArray swapped = setup;
        swapped[swapped.size() - 1] = 'T';
        QTest::newRow("unchanged setup starts") << setup << setup << true << true << true;
        QTest::newRow("setup rewritten after the check never starts") << setup << swapped << true << true << false;
        QTest::newRow("setup removed never starts") << setup << setup << false << true << false;
        // The digest of a missing file is empty, and so is the vouched one here. Two equal empty
        // strings must not pass as a match.
        QTest::newRow("nothing vouched and no file never starts") << QByteArray() << QByteArray() << false << false
                                                                 << false;
    }
    void setupStartsOnlyWhileItsDigestMatches()
    {
        QFETCH(QByteArray, verifiedContent);
        QFETCH(QByteArray, contentNow);
        QFETCH(bool, present);
        QFETCH(bool, vouched);
        QFETCH(bool, starts);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("VorlexSetup-4.0-win64-user.exe"));
        if (present) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(contentNow), contentNow.size());
        }
        const QString verified =
            vouched ? QString::fromLatin1(QCryptographicHash::hash(verifiedContent, QCryptographicHash::Sha256).toHex())
                    : QString();
        int calls = 0;
        // Counting the calls of the callback shows that a refusal comes without the start having
        // been tried.
        const bool started = UpdateService::startIfDigestMatches(path, verified, [&calls] {
            ++calls;
            return true;
        });
        QCOMPARE(started, starts);
        QCOMPARE(calls, starts ? 1 : 0);
        // A start that fails is reported as such.
        if (starts)
            QVERIFY(!UpdateService::startIfDigestMatches(path, verified, [] { return false; }));
    }

    // An empty error column means that parsing must succeed; otherwise version and url stay empty.
    // The rows cover which release is chosen, how its download URL is found, and feeds without a
    // usable release.
    void feed_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("track");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        const QString missing = UpdateService::missingInstallerError();
        const QJsonArray draftPreStable{
            release("v3.5.0", {asset("vorlex_3.5.0_amd64.deb", "https://dl.example/5")}, {{"draft", true}}),
            release("v3.4.0", {asset("vorlex_3.4.0_amd64.deb", "https://dl.example/4")}, {{"prerelease", true}}),
            release("v3.3.0", {asset("vorlex_3.3.0_amd64.deb", "https://dl.example/3")})};
        QTest::newRow("stable skips draft and prerelease") << json(draftPreStable) << "stable" << "3.3.0" << "https://dl.example/3" << "";
        QTest::newRow("prerelease track takes the prerelease") << json(draftPreStable) << "prerelease" << "3.4.0" << "https://dl.example/4" << "";
        QTest::newRow("amd64 chosen over arm64")
            << json({release("v3.3.0", {asset("vorlex_3.3.0_arm64.deb", "https://dl.example/arm"),
                                        asset("vorlex_3.3.0_amd64.deb", "https://dl.example/amd")})})
            << "stable" << "3.3.0" << "https://dl.example/amd" << "";
        QTest::newRow("uuid gives the attachment URL")
            << json({release("v3.3.0", {QJsonObject{{"name", "vorlex_3.3.0_amd64.deb"}, {"uuid", "u-1"}}})})
            << "stable" << "3.3.0" << "https://git.vorlex.app/attachments/u-1" << "";
        // Without a URL or uuid the address is built from release id 7 and asset id 12. One is a
        // JSON number and the other a string, so both forms must be read.
        QTest::newRow("ids give the API asset URL")
            << json({release("v3.3.0", {QJsonObject{{"name", "vorlex_3.3.0_amd64.deb"}, {"id", "12"}}}, {{"id", 7}})})
            << "stable" << "3.3.0" << "https://git.vorlex.app/api/v1/repos/vorlex/vorlex-setup/releases/7/assets/12" << "";
        // The 3.4.0 asset has a fitting name but no URL, uuid or id, so the whole release is
        // passed over in favour of 3.2.0.
        QTest::newRow("no way to fetch: next release")
            << json({release("v3.4.0", {QJsonObject{{"name", "vorlex_3.4.0_amd64.deb"}}}),
                     release("v3.2.0", {asset("vorlex_3.2.0_amd64.deb", "https://dl.example/2")})})
            << "stable" << "3.2.0" << "https://dl.example/2" << "";
        // The order of the feed decides, not the version: 3.1.0 is returned although 3.9.0
        // follows.
        QTest::newRow("older listed first wins")
            << json({release("v3.1.0", {asset("vorlex_3.1.0_amd64.deb", "https://dl.example/1")}),
                     release("v3.9.0", {asset("vorlex_3.9.0_amd64.deb", "https://dl.example/9")})})
            << "stable" << "3.1.0" << "https://dl.example/1" << "";
        QTest::newRow("name when no tag")
            << json({QJsonObject{{"name", "V2.0"}, {"assets", QJsonArray{asset("a.deb", "https://dl.example/a")}}}})
            << "stable" << "2.0" << "https://dl.example/a" << "";
        QTest::newRow("one release as an object")
            << QJsonDocument(release("v3.3.0", {asset("vorlex_3.3.0_amd64.deb", "https://dl.example/3")})).toJson()
            << "stable" << "3.3.0" << "https://dl.example/3" << "";
        // Valid JSON without a release gives the missing installer error; null, text that is not
        // JSON and a cut-off feed give the other one.
        QTest::newRow("empty object") << QByteArray("{}") << "stable" << "" << "" << missing;
        QTest::newRow("empty array") << QByteArray("[]") << "stable" << "" << "" << missing;
        QTest::newRow("null") << QByteArray("null") << "stable" << "" << "" << "Release feed returned unexpected JSON.";
        QTest::newRow("not JSON") << QByteArray("<html>502</html>") << "stable" << "" << "" << "Release feed returned unexpected JSON.";
        // The first 60 bytes of the compact text end inside the first asset, so its brackets stay
        // open.
        QTest::newRow("truncated") << json(draftPreStable).left(60) << "stable" << "" << "" << "Release feed returned unexpected JSON.";
        QTest::newRow("assets not an array")
            << json({QJsonObject{{"tag_name", "v1"}, {"assets", "x"}}}) << "stable" << "" << "" << missing;
        QTest::newRow("releases that are not objects") << QByteArray("[1, \"x\", null]") << "stable" << "" << "" << missing;
    }
    void feed()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, track);
        QFETCH(QString, version);
        QFETCH(QString, url);
        QFETCH(QString, error);
        // Declared before the service, so the settings outlive the object that was handed their
        // raw pointer.
        auto settings = SettingsFixture::open();
        settings->setPreference(QStringLiteral("update_release_track"), track);
        UpdateService service(settings.get(), nullptr);
        UpdateService::ReleaseInfo info;
        QString message;
        QCOMPARE(service.parseLatestRelease(feed, &info, &message), error.isEmpty());
        QCOMPARE(message, error);
        QCOMPARE(info.version, version);
        QCOMPARE(info.downloadUrl, url);
        // Without a place to put the result the call returns false, even for a feed that parsed a
        // moment ago.
        QVERIFY(!service.parseLatestRelease(feed, nullptr, &message));
    }

    // The service has no settings here, and the release is still found. The tag keeps its leading
    // blank while the version loses both blank and v. The asset name is passed on exactly as fed,
    // ../../ included, so it is not a bare file name. The digest comes back in lower case.
    void feedFields()
    {
        UpdateService service(nullptr, nullptr);
        UpdateService::ReleaseInfo info;
        const QByteArray feed = json({release(" v3.3.0", {asset("../../vorlex_3.3.0_amd64.deb")},
                                              {{"body", "linux-sha256: " + kHex.toUpper()}, {"prerelease", false}})});
        QVERIFY(service.parseLatestRelease(feed, &info, nullptr));
        QCOMPARE(info.tag, QStringLiteral(" v3.3.0"));
        QCOMPARE(info.version, QStringLiteral("3.3.0"));
        QCOMPARE(info.assetName, QStringLiteral("../../vorlex_3.3.0_amd64.deb"));
        QCOMPARE(info.size, 2048);
        QCOMPARE(info.sha256, kHex);
        QCOMPARE(info.htmlUrl, UpdateService::releasesHtmlUrl());
        QCOMPARE(UpdateService::releasesApiBaseUrl(), QStringLiteral("https://git.vorlex.app/api/v1/repos/vorlex/vorlex-setup"));
    }

    // The identifier lives in an INI of its own, never in the settings store.
    void machineIdKeptInItsOwnIni()
    {
        auto settings = SettingsFixture::open();
        UpdateService service(settings.get(), nullptr);
        const QString first = service.machineId();
        QVERIFY(first.size() == 32 || first.size() == 36);
        QCOMPARE(service.machineId(), first);
        // Opened by the test itself to read what machineId() stored. Its path must lie under the
        // test root, or the run would write to the settings of the user who starts it.
        QSettings own(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vorlex"), QStringLiteral("Vorlex"));
        QCOMPARE(own.value(QStringLiteral("update/machineId")).toString(), first);
        QVERIFY(own.fileName().startsWith(TestEnv::root()));
        QVERIFY(own.fileName() != SettingsFixture::currentIni());
        QVERIFY(!SettingsFixture::rawHas(QStringLiteral("update/machineId")));
        own.setValue(QStringLiteral("update/machineId"), QStringLiteral("kept-id"));
        // sync() puts the new value on disk. The service below is a new object without settings,
        // so it has to find kept-id in the INI and must not replace it.
        own.sync();
        QCOMPARE(UpdateService(nullptr, nullptr).machineId(), QStringLiteral("kept-id"));
    }

    // manual still checks but does not download by itself, none does neither, and the other three
    // modes do both.
    void modes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("checks");
        QTest::addColumn<bool>("autoDownload");
        QTest::newRow("default") << "default" << true << true;
        QTest::newRow("manual") << "manual" << true << false;
        QTest::newRow("none") << "none" << false << false;
        QTest::newRow("start") << "start" << true << true;
        QTest::newRow("silentlyApplyOnQuit") << "silentlyApplyOnQuit" << true << true;
    }
    void modes()
    {
        QFETCH(QString, mode);
        QFETCH(bool, checks);
        QFETCH(bool, autoDownload);
        auto settings = SettingsFixture::open();
        settings->setPreference(QStringLiteral("update_mode"), mode);
        UpdateService service(settings.get(), nullptr);
        QCOMPARE(service.updateChecksEnabled(), checks);
        QCOMPARE(service.shouldAutoDownload(), autoDownload);
    }

    void fileDigest_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one byte") << 1;
        QTest::newRow("one block") << (1 << 20);
        QTest::newRow("a block and a byte") << (1 << 20) + 1;
        // 7 * 2^19 = 3670016 bytes, which is three blocks of 1048576 and half a block more.
        QTest::newRow("three and a half blocks") << (7 << 19);
    }
    void fileDigest()
    {
        QFETCH(int, size);
        QTemporaryDir dir;
        QByteArray bytes(size, Qt::Uninitialized);
        // 131 is odd, so the first term runs through all 256 byte values; the shifted term alters
        // the pattern every 128 bytes, and it repeats after 32768 bytes instead of 256. At the
        // largest size the product is about 481 million and fits an int.
        for (int i = 0; i < size; ++i)
            bytes[i] = char((i * 131) ^ (i >> 7));
        const QString path = dir.filePath(QStringLiteral("p.deb"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(size));
        file.close();
        QCOMPARE(UpdateService::fileSha256Hex(path),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    }

    // A path that cannot be read, be it missing or a folder, gives an empty string. A file of zero
    // bytes is no failure and has a full digest, as the first row of fileDigest_data() expects.
    void unreadableDigestIsEmpty()
    {
        QTemporaryDir dir;
        QVERIFY(UpdateService::fileSha256Hex(dir.filePath(QStringLiteral("missing"))).isEmpty());
        QVERIFY(UpdateService::fileSha256Hex(dir.path()).isEmpty());
    }

    // The published digest decides. Without one the file is refused even if its size fits, and a
    // stated size of 0 means that no size is compared.
    void cachedInstaller_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("statedSize");
        QTest::addColumn<bool>("withDigest");
        QTest::addColumn<bool>("usable");
        const QByteArray package(4096, 'p');
        QTest::newRow("digest and size match") << package << qint64(4096) << true << true;
        QTest::newRow("digest matches, no size stated") << package << qint64(0) << true << true;
        QTest::newRow("no published digest") << package << qint64(4096) << false << false;
        QTest::newRow("size differs") << package << qint64(4097) << true << false;
        QTest::newRow("empty file") << QByteArray() << qint64(0) << true << false;
    }
    void cachedInstaller()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, statedSize);
        QFETCH(bool, withDigest);
        QFETCH(bool, usable);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("vorlex_3.3.0_amd64.deb"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        UpdateService::ReleaseInfo release;
        release.size = statedSize;
        // The digest is that of 4096 p bytes whatever the file holds, so it does not fit the empty
        // file. Upper case checks that the comparison ignores case.
        if (withDigest)
            release.sha256 = QString::fromLatin1(QCryptographicHash::hash(QByteArray(4096, 'p'), QCryptographicHash::Sha256).toHex()).toUpper();
        QCOMPARE(UpdateService::cachedInstallerUsable(path, release), usable);
        QVERIFY(!UpdateService::cachedInstallerUsable(dir.filePath(QStringLiteral("missing.deb")), release));
    }

    // State of a new service that has neither settings nor a finished check: it offers a check and
    // no restart.
    void menuLabels()
    {
        UpdateService service(nullptr, nullptr);
        QCOMPARE(service.menuLabel(), QStringLiteral("Check for Updates..."));
        QVERIFY(service.canCheck());
        QVERIFY(!service.canRestartToUpdate());
    }
};

VORLEX_TEST_MAIN(TestUpdateFeed)
#include "tst_updatefeed.moc"
