#pragma once

#include <QColor>
#include <QIcon>

namespace zhixiu::ui {

// Outlined glyphs on the Material 24px grid, drawn as vectors so they stay sharp at any size
// and device pixel ratio.
enum class Icon {
    Close,
    ArrowBack,
    Visibility,
    VisibilityOff,
    Settings,
    Send,
    AttachFile,
    Refresh,
    ArrowDownward,
    // An arrow up to a bar: back to where something started.
    VerticalAlignTop,
    // Settings pages.
    ManageAccounts,
    Person,
    ChatBubble,
    Lock,
    Palette,
    School,
    Info,
    Save,
    // Administration and lists.
    Tune,
    Search,
    PersonAdd,
    AdminPanel,
    ChevronRight,
    Download,
    Edit,
    Mail,
    Inventory,
    Check,
    // The campus section: logging in, syncing, a term.
    Login,
    Sync,
    Event,
    // Files by kind of content (see file_glyphs.h).
    FilePdf,
    FileDocument,
    FileSpreadsheet,
    FileSlides,
    FileImage,
    FileAudio,
    FileVideo,
    FileArchive,
    FileCode,
    FileText,
    FileGeneric,
};

// `glyph` in `color`; the disabled mode draws it at 38% opacity.
QIcon icon(Icon glyph, const QColor &color);

} // namespace zhixiu::ui
