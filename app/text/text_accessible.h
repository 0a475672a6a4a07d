#pragma once

namespace zhixiu {

class SelectableText;

// Makes the text widgets we paint ourselves readable by assistive technology: their text and
// selection through the accessible text interface, and the links of a reply as children that
// can be pressed. Installed once, by the first such widget.
void installTextAccessibility();

// Tells assistive technology that the link at `position` (in the widget's reading order) now
// has the keyboard focus.
void announceLinkFocus(SelectableText *text, int position);

} // namespace zhixiu
