#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// One product announcement, as the backend sends it and as the inbox cache
// keeps it; the JSON form is the same for both.
struct ProductInboxItem {
    qint64 id = 0;
    qint64 campaign_id = 0;
    QString occurrence_key;
    bool is_test = false;
    QString title;
    QString body;
    QString priority = QStringLiteral("product");
    QString action_type = QStringLiteral("none");
    QString action_payload;
    QStringList surfaces{QStringLiteral("inbox")};
    bool show_toast = false;
    bool show_banner = false;
    QDateTime created_at;
    QDateTime opened_at;
    QDateTime clicked_at;
    QDateTime dismissed_at;

    [[nodiscard]] static ProductInboxItem fromJson(const QJsonObject &object);
    [[nodiscard]] QJsonObject toJson() const;
    // None of opened, clicked or dismissed is set.
    [[nodiscard]] bool unread() const;
    // 2 for "urgent", 1 for "product", 0 otherwise (exact, case-sensitive).
    [[nodiscard]] int priorityRank() const;
};

// The outcome of one inbox fetch; only `items` and `unread_count` travel.
struct ProductInboxResult {
    // The most items an inbox keeps, the first ones the backend lists; the
    // rest are not read.
    static constexpr int kMaxItems = 2000;

    bool ok = false;
    QList<ProductInboxItem> items;
    int unread_count = 0;
    QString error;
    int httpStatus = 0;
    // The caller's mark of the request this answers, handed back as it was given.
    quint64 tag = 0;

    [[nodiscard]] static ProductInboxResult fromJson(const QJsonObject &object);
    [[nodiscard]] QJsonObject toJson() const;
};

Q_DECLARE_METATYPE(ProductInboxItem)
Q_DECLARE_METATYPE(ProductInboxResult)
