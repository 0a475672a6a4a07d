#pragma once

#include <QString>

class QAbstractButton;
class QPushButton;
class QWidget;

namespace zhixiu::ui {

// Material button variants; a QPushButton without one is a text button.
enum class ButtonVariant { Text, Filled, Tonal, Outlined };

void setButtonVariant(QAbstractButton *button, ButtonVariant variant);
QPushButton *makeButton(ButtonVariant variant, const QString &text, QWidget *parent = nullptr);

} // namespace zhixiu::ui
