#pragma once

#include <QString>

// The money and status texts of the billing cards.
// Rials are shown as tomans (a tenth, rounded half away from zero); digits follow the system locale.
QString formatTomanAmount(qint64 amount, const QString &currency);
// A readable label for a billing status; an unknown status is shown as received.
QString statusLabelFa(const QString &status);
