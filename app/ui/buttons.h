#pragma once

#include "ui/icons.h"

#include <QColor>
#include <QString>

class QAbstractButton;
class QPushButton;
class QToolButton;
class QWidget;

namespace zhixiu::ui {

// Material button variants; a QPushButton without one is a text button.
enum class ButtonVariant { Text, Filled, Tonal, Outlined };

void setButtonVariant(QAbstractButton *button, ButtonVariant variant);
QPushButton *makeButton(ButtonVariant variant, const QString &text, QWidget *parent = nullptr);

// A borderless icon button drawn in `color` (the theme's on-surface-variant colour when
// invalid), `iconSize` px, with `tooltip` also as its accessible name.
QToolButton *makeIconButton(Icon glyph, const QString &tooltip, QWidget *parent = nullptr,
                            int iconSize = 24, QColor color = QColor());

} // namespace zhixiu::ui
