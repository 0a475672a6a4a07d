#pragma once

#include "ui/icons.h"

class QPainter;

namespace zhixiu::ui {

// Draws one of the file glyphs (Icon::FilePdf … Icon::FileGeneric) on a 24x24 canvas: a page
// with a folded corner and a mark for the kind of content.
void drawFileGlyph(QPainter &painter, Icon glyph, const QColor &color);

} // namespace zhixiu::ui
