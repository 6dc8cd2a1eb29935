#pragma once

#include "core/settings/appsettings.h"

#include <QColor>
#include <QIcon>

// The activity bar's icons, drawn in code as one-colour line drawings so that
// the caller can tint them from the current palette.
class ActivityIcons final {
public:
    ActivityIcons() = delete;

    // Explorer and any value outside the five activities give the folder.
    [[nodiscard]] static QIcon iconFor(AppSettings::Activity activity, const QColor &colour, int size);
    [[nodiscard]] static QIcon accountIcon(const QColor &colour, int size);
    [[nodiscard]] static QIcon settingsIcon(const QColor &colour, int size);
    [[nodiscard]] static QIcon notificationIcon(const QColor &colour, int size);
};
