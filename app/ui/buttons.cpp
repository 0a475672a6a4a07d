#include "ui/buttons.h"

#include "ui/theme.h"

#include <QPushButton>
#include <QStyle>
#include <QToolButton>

namespace zhixiu::ui {
namespace {

const char *variantName(ButtonVariant variant)
{
    switch (variant) {
    case ButtonVariant::Text:
        return "text";
    case ButtonVariant::Filled:
        return "filled";
    case ButtonVariant::Tonal:
        return "tonal";
    case ButtonVariant::Outlined:
        return "outlined";
    }
    return "text";
}

} // namespace

void setButtonVariant(QAbstractButton *button, ButtonVariant variant)
{
    button->setProperty("variant", QString::fromLatin1(variantName(variant)));
    // Style sheets match properties at polish time only.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
}

QPushButton *makeButton(ButtonVariant variant, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    setButtonVariant(button, variant);
    return button;
}

QToolButton *makeIconButton(Icon glyph, const QString &tooltip, QWidget *parent, int iconSize,
                            QColor color)
{
    auto *button = new QToolButton(parent);
    if (!color.isValid())
        color = currentTheme().colors.onSurfaceVariant;
    button->setIcon(icon(glyph, color));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    return button;
}

} // namespace zhixiu::ui
