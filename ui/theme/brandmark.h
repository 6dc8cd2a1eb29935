#pragma once

#include <QIcon>

// The application's mark, painted in code.
class BrandMark final {
public:
    BrandMark() = delete;

    [[nodiscard]] static QIcon windowIcon();
};
