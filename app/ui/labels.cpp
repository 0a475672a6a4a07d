/*
 * Builds wrapping plain-text labels, taking the font from the theme that is current at the call.
 */
#include "ui/labels.h"

#include <QLabel>

namespace zhixiu::ui {

QLabel *plainLabel(const QString &text, QWidget *parent, TextRole role)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(currentTheme().font(role));
    return label;
}

} // namespace zhixiu::ui
