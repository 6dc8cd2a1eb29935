#pragma once

#include <QProxyStyle>

// The application's style: the platform's own, except for the few standard
// icons the window shows at start, the signs of message boxes and the
// pictures of their buttons, which go. Those are
// drawn in code in the theme's colours, because the platform style reads them
// from image files in its own look, and the first image read loads every
// image-format plugin on the way to the first frame.
class AppStyle final : public QProxyStyle {
    Q_OBJECT

public:
    AppStyle();

    // Puts an AppStyle under the application once; later calls keep it.
    static void install();

    [[nodiscard]] QIcon standardIcon(StandardPixmap which, const QStyleOption *option = nullptr,
                                     const QWidget *widget = nullptr) const override;
    [[nodiscard]] int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                                QStyleHintReturn *returnData = nullptr) const override;
};
