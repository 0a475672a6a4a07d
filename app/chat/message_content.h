#pragma once

#include "ui/icons.h"

#include <QString>
#include <QtGlobal>

namespace zhixiu {

enum class FileIconKind {
    Pdf,
    Document,
    Spreadsheet,
    Slides,
    Image,
    Audio,
    Video,
    Archive,
    Code,
    Text,
    Generic,
};

// The icon kind for a file, by the extension of its name.
FileIconKind fileIcon(const QString &fileName);

// The glyph of our icon set that shows `kind`.
ui::Icon fileIconGlyph(FileIconKind kind);

// A byte count for people: "812 B", "1.5 KB", "3072.0 MB".
QString fileSize(qint64 bytes);

} // namespace zhixiu
