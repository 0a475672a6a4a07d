#pragma once

#include <QAbstractButton>
#include <QRgb>

namespace zhixiu {

// A round 48 px button filled with a theme colour; the current one shows a white check mark.
class ColorSwatch : public QAbstractButton
{
    Q_OBJECT

public:
    ColorSwatch(QRgb color, const QString &name, QWidget *parent = nullptr);

    QRgb color() const { return m_color; }
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRgb m_color;
};

} // namespace zhixiu
