#pragma once

#include "core/account/entitlementsinfo.h"

#include <QWidget>

// A thin rounded bar showing a fraction in the colour of a plan tone.
class UsageMeter final : public QWidget {
    Q_OBJECT
public:
    explicit UsageMeter(QWidget *parent = nullptr);

    // Above 1 reads as 1; anything not above 0 (NaN too) as 0.
    void setRatio(double ratio);
    void setTone(EntitlementsInfo::Tone tone);
    [[nodiscard]] double ratio() const { return m_ratio; }
    [[nodiscard]] EntitlementsInfo::Tone tone() const { return m_tone; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_ratio = 0;
    EntitlementsInfo::Tone m_tone = EntitlementsInfo::Neutral;
};
