#pragma once

#include "ui/theme.h"

#include <QString>

class QLabel;
class QWidget;

namespace zhixiu::ui {

// A wrapping label that shows `text` as it is (never as rich text), in `role`'s font.
QLabel *plainLabel(const QString &text, QWidget *parent, TextRole role = TextRole::BodyMedium);

} // namespace zhixiu::ui
