#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One cloud model the signed-in account's plan offers.
struct ModelInfo {
    QString id;
    QString displayName;
    QString description;
    // The provider whose user-supplied key the model can use; empty when none.
    QString byokProvider;
};

struct ModelsResult {
    bool ok = false;
    QList<ModelInfo> models;
    QString error;
    int httpStatus = 0;
};

// The outcome of one reachability check of the backend.
struct DiagnosticsResult {
    bool ok = false;
    int httpStatus = 0;
    int latencyMs = 0;
    // The line shown to the user as it stands.
    QString message;
};

Q_DECLARE_METATYPE(ModelsResult)
Q_DECLARE_METATYPE(DiagnosticsResult)
