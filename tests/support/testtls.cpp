/*
 * Makes a throw-away certificate authority and a server certificate signed by it, by running the
 * openssl command line tool in a folder the caller gives, and loads the results into Qt's TLS
 * types. The steps hand over through files in that folder, so their order matters: the authority's
 * key and certificate and the server's request must exist before the signing. The first step that
 * fails ends the work and leaves its message in the result's error. A client in the same process
 * accepts the server once the authority has been installed as the default one.
 */
#include "tests/support/testtls.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>

namespace {

// Blocks until the tool ends. A tool that cannot start, runs past 30 seconds, crashes or exits
// non-zero gives false and a message naming the subcommand, such as "openssl req failed: ..."; on
// success `error` is left as it was.
bool openssl(const QString &folder, const QStringList &args, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2 %3")
                     .arg(args.value(0), process.errorString(), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

// An unreadable file gives empty bytes, which parse to no certificate or a null key, so the check
// after loading catches it too.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// `folder` must already exist, and files of the same names in it are overwritten. `ok` is set only
// at the very end, so each early return carries an error instead.
TestTls TestTls::make(const QString &folder, Validity validity)
{
    TestTls tls;
    QFile extensions(folder + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
            < 0) {
        tls.error = QStringLiteral("cannot write the extension file");
        return tls;
    }
    // Closing flushes the buffered text, which the openssl process could otherwise miss.
    extensions.close();
    // Shared by both keys. Without -nodes the tool would ask for a passphrase, and the key is
    // later loaded with none.
    const QStringList curve{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The || chain stops at the first failure. For Expired it ends after the request, and the
    // signing follows below.
    if (!openssl(folder,
                 QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + curve
                     + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                   QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                   QStringLiteral("-subj"), QStringLiteral("/CN=Vorlex Test Authority"),
                                   QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                   QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                 &tls.error)
        || !openssl(folder,
                    QStringList{QStringLiteral("req")} + curve
                        + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                      QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                      QStringLiteral("/CN=127.0.0.1")},
                    &tls.error)
        || (validity == Validity::Current
                && !openssl(folder,
                            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                             QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                             QStringLiteral("-out"), QStringLiteral("server.crt"), QStringLiteral("-days"),
                             QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                            &tls.error)))
        return tls;
    // Only the authority's own tool sets both dates of a certificate.
    if (validity == Validity::Expired) {
        QFile config(folder + QStringLiteral("/ca.cnf"));
        // The ca tool needs its database to exist, and opening it for writing creates it empty.
        // The configuration's relative paths resolve because the tool runs in `folder`.
        QFile database(folder + QStringLiteral("/index.txt"));
        QFile serial(folder + QStringLiteral("/serial"));
        if (!config.open(QIODevice::WriteOnly)
            || config.write("[ca]\ndefault_ca=own\n[own]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                            "default_md=sha256\npolicy=any\ncopy_extensions=none\n[any]\ncommonName=supplied\n")
                < 0
            || !database.open(QIODevice::WriteOnly) || !serial.open(QIODevice::WriteOnly) || serial.write("01\n") < 0) {
            tls.error = QStringLiteral("cannot write the authority's files");
            return tls;
        }
        config.close();
        database.close();
        serial.close();
        // The certificate is valid for one day in January 2020, while its authority is current, so
        // only the server's dates are out of range. -batch keeps the tool from waiting for a
        // confirmation.
        if (!openssl(folder,
                     {QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"), QStringLiteral("ca.cnf"),
                      QStringLiteral("-cert"), QStringLiteral("ca.crt"), QStringLiteral("-keyfile"),
                      QStringLiteral("ca.key"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                      QStringLiteral("-out"), QStringLiteral("server.crt"), QStringLiteral("-notext"),
                      QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"), QStringLiteral("-enddate"),
                      QStringLiteral("20200102000000Z"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                     &tls.error))
            return tls;
    }

    const QList<QSslCertificate> authority = QSslCertificate::fromData(readFile(folder + QStringLiteral("/ca.crt")));
    const QList<QSslCertificate> server = QSslCertificate::fromData(readFile(folder + QStringLiteral("/server.crt")));
    // The algorithm must match the key type requested in `curve`.
    const QSslKey key(readFile(folder + QStringLiteral("/server.key")), QSsl::Ec);
    if (authority.isEmpty() || server.isEmpty() || key.isNull()) {
        tls.error = QStringLiteral("the generated certificates do not load");
        return tls;
    }
    tls.authority = authority.constFirst();
    tls.serverConfiguration = QSslConfiguration::defaultConfiguration();
    tls.serverConfiguration.setLocalCertificate(server.constFirst());
    tls.serverConfiguration.setPrivateKey(key);
    // The server asks its clients for no certificate; clients still check the server's.
    tls.serverConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.ok = true;
    return tls;
}

void TestTls::trustInThisProcess() const
{
    // Replaces the default authorities rather than adding to them, so connections that use the
    // default configuration afterwards accept only this one. Configurations copied earlier keep
    // their own list.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({authority});
    QSslConfiguration::setDefaultConfiguration(configuration);
}
