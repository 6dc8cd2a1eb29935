#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QStringList>

// What the signed-in account may use: plan, plan and wallet credits, renewal,
// allowed models and features, phone verification and the one-time free plan.
// The same shape comes from the entitlements and the usage calls; its JSON
// form is also the settings cache.
struct EntitlementsInfo {
    // The one scale of plan state across the program.
    enum Tone { Neutral = 0, Ok = 1, Warning = 2, Exhausted = 3 };

    bool ok = false;
    bool signedIn = false;
    QString planCode;
    QString planTitle;
    QString status;
    int includedCredits = 0;
    double usedCredits = 0;
    double remainingCredits = 0;
    double walletBalanceCredits = 0;
    double spendableCredits = 0;
    int requestCount = 0;
    bool renewalDueSoon = false;
    int daysUntilRenewal = -1;
    QString renewalMessage;
    QDateTime currentPeriodStart;
    QDateTime currentPeriodEnd;
    QStringList allowedModels;
    QStringList features;
    QString phone;
    bool phoneVerified = false;
    bool freeClaimed = false;
    bool freeClaimAvailable = false;
    QString error;
    int httpStatus = 0;

    [[nodiscard]] static EntitlementsInfo fromJson(const QJsonObject &obj);
    [[nodiscard]] QJsonObject toJson() const;
    // ISO 8601 with or without milliseconds; a value without an offset is UTC.
    // The result is in UTC, invalid when the value is not such a text.
    [[nodiscard]] static QDateTime parseIsoDate(const QJsonValue &value);
    // The share of the plan credits left, 0 to 100.
    [[nodiscard]] double percentRemaining() const;
};

Q_DECLARE_METATYPE(EntitlementsInfo)
Q_DECLARE_METATYPE(EntitlementsInfo::Tone)
