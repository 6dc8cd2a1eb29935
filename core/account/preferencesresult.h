#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

// The outcome of reading or writing the account's preferences.
struct PreferencesResult {
    bool ok = false;
    QJsonObject preferences; // preference id to value; empty on failure
    QString error;
    int httpStatus = 0; // 0 when no reply was received or nothing was sent
    // What a write carried, so its answer can be told from a read's (empty for a read).
    QJsonObject sent;
};

Q_DECLARE_METATYPE(PreferencesResult)
