#include "ui/buttons.h"

#include <QPushButton>
#include <QStyle>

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

} // namespace zhixiu::ui
