#pragma once

#include <QString>

class QWidget;

namespace zhixiu::ui {

// Says `text` to assistive technology without moving the keyboard focus. Each window has one
// live region ("live-region"): a one-pixel, transparent, unfocusable widget whose accessible
// role is Notification and whose accessible name is the last text said. Saying a text renames
// it (a NameChanged event, on AT-SPI "object:property-change:accessible-name") and shows it
// anew (ObjectShow, on AT-SPI "object:state-changed:showing"), which screen readers such as
// Orca speak for notification objects.
void announce(QWidget *anyWidgetInWindow, const QString &text);

// The window's live region, or none before its first announcement.
QWidget *liveRegion(QWidget *anyWidgetInWindow);

} // namespace zhixiu::ui
