#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches an update package into its file on a thread of its own: the
// thread that reads the answer is never held up by the program's, so Qt's
// network thread never reads more than the bound ahead of the file, however
// busy the caller is. Reports come through the callbacks, on this thread.
class PackageTransfer final : public QObject {
public:
    struct Plan {
        QUrl url;
        QString userAgent;
        int timeoutMs = 0;
        // The feed's size; 0 when it states none, then the server's, else the bound.
        qint64 stated = 0;
        qint64 unstatedBound = 0;
        // Every stretch of this long must bring the floor rate's worth.
        qint64 stretchMs = 60000;
        qint64 floorBytesPerSecond = 1;
    };
    struct Reports {
        std::function<void(qint64 received, qint64 total)> progress;
        // A refusal of ours, else the network's failure; both empty once it all came.
        std::function<void(const QString &writeError, const QString &networkError)> ended;
    };

    PackageTransfer() = default;
    ~PackageTransfer() override;

    // Called on the transfer's thread; `file` is open for writing.
    void start(const Plan &plan, std::unique_ptr<QFile> file, const Reports &reports);
    void abort();

private:
    void refuse(const QString &why);
    void drain();
    void finish();
    [[nodiscard]] qint64 limit() const;

    Plan m_plan;
    Reports m_reports;
    std::unique_ptr<QFile> m_file;
    QNetworkAccessManager *m_network = nullptr;
    QNetworkReply *m_reply = nullptr;
    QString m_writeError;
    qint64 m_received = 0;
    bool m_ended = false;
};
