#pragma once

class QWidget;

namespace zhixiu::ui {

// Draws the keyboard focus ring (2 px, primary colour, round) over a widget that paints itself
// without one and cannot take the style sheet's, such as a line edit's own icon buttons.
void addFocusRing(QWidget *widget);

} // namespace zhixiu::ui
