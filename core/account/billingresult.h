#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Records of the billing calls. Amounts stay in the unit of their currency
// as the backend sends them; the client converts nothing.

// One plan of the catalogue.
struct PlanInfo {
    QString code;
    QString title;
    QString description;
    double priceAmount = 0;
    QString currency;
    QString billingPeriod;
    int includedCredits = 0;
    QStringList features;
    int sortOrder = 0;
};

// One payment gateway.
struct GatewayInfo {
    QString id;
    QString title;
    QString description;
    QString mode;
    bool enabled = true;
    bool available = true;
    int sortOrder = 100;
};

// One wallet top-up package.
struct TopupPackageInfo {
    QString code;
    QString title;
    int credits = 0;
    qint64 amount = 0;
    QString currency;
    QString description;
};

// The outcome of starting a payment: a plan checkout, a wallet top-up or the
// payment of an open invoice.
struct CheckoutResult {
    bool ok = false;
    int paymentId = 0;
    QString planCode;
    qint64 amount = 0;
    QString currency;
    QString provider;
    QString status;
    QString paymentUrl;
    QString authority;
    QString gatewayMode;
    bool alreadyActive = false;
    QString error;
    QString errorCode;
    int httpStatus = 0;
};

// One payment: the result of a payment poll and a row of the payments list.
struct PaymentStatusResult {
    bool ok = false;
    int paymentId = 0;
    QString kind;
    QString planCode;
    QString topupPackageCode;
    QString status;
    QString refId;
    qint64 amount = 0;
    QString currency;
    QString description;
    QString error;
    int httpStatus = 0;
};

// One invoice row.
struct InvoiceInfo {
    int invoiceId = 0;
    int paymentId = 0;
    QString number;
    QString kind;
    QString status;
    qint64 amount = 0;
    QString currency;
    QString title;
    QString refId;
    QString paidAt;
};

struct PlansResult {
    bool ok = false;
    QList<PlanInfo> plans;
    QString error;
    int httpStatus = 0;
};

struct GatewaysResult {
    bool ok = false;
    QList<GatewayInfo> gateways;
    QString error;
    int httpStatus = 0;
};

struct TopupPackagesResult {
    bool ok = false;
    QList<TopupPackageInfo> packages;
    QString error;
    int httpStatus = 0;
};

struct PaymentListResult {
    bool ok = false;
    QList<PaymentStatusResult> payments;
    QString error;
    int httpStatus = 0;
};

struct InvoiceListResult {
    bool ok = false;
    QList<InvoiceInfo> invoices;
    QString error;
    int httpStatus = 0;
};

Q_DECLARE_METATYPE(PlansResult)
Q_DECLARE_METATYPE(GatewaysResult)
Q_DECLARE_METATYPE(TopupPackagesResult)
Q_DECLARE_METATYPE(CheckoutResult)
Q_DECLARE_METATYPE(PaymentStatusResult)
Q_DECLARE_METATYPE(PaymentListResult)
Q_DECLARE_METATYPE(InvoiceListResult)
