#include "chat/message_content.h"

#include <QHash>

namespace zhixiu {

namespace {

const QHash<QString, FileIconKind> &kindsByExtension()
{
    static const QHash<QString, FileIconKind> kinds = [] {
        QHash<QString, FileIconKind> map;
        const auto add = [&map](FileIconKind kind, std::initializer_list<const char *> extensions) {
            for (const char *extension : extensions)
                map.insert(QString::fromLatin1(extension), kind);
        };
        add(FileIconKind::Pdf, {"pdf"});
        add(FileIconKind::Document, {"doc", "docx", "odt", "rtf"});
        add(FileIconKind::Spreadsheet, {"xls", "xlsx", "csv", "ods"});
        add(FileIconKind::Slides, {"ppt", "pptx", "odp"});
        add(FileIconKind::Image, {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"});
        add(FileIconKind::Audio, {"mp3", "wav", "flac", "ogg", "m4a"});
        add(FileIconKind::Video, {"mp4", "mov", "mkv", "webm", "avi"});
        add(FileIconKind::Archive, {"zip", "rar", "7z", "tar", "gz"});
        add(FileIconKind::Code, {"py", "js", "json", "html", "yaml", "xml"});
        add(FileIconKind::Text, {"txt", "md", "log"});
        return map;
    }();
    return kinds;
}

} // namespace

FileIconKind fileIcon(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString extension = (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
    return kindsByExtension().value(extension, FileIconKind::Generic);
}

ui::Icon fileIconGlyph(FileIconKind kind)
{
    switch (kind) {
    case FileIconKind::Pdf:
        return ui::Icon::FilePdf;
    case FileIconKind::Document:
        return ui::Icon::FileDocument;
    case FileIconKind::Spreadsheet:
        return ui::Icon::FileSpreadsheet;
    case FileIconKind::Slides:
        return ui::Icon::FileSlides;
    case FileIconKind::Image:
        return ui::Icon::FileImage;
    case FileIconKind::Audio:
        return ui::Icon::FileAudio;
    case FileIconKind::Video:
        return ui::Icon::FileVideo;
    case FileIconKind::Archive:
        return ui::Icon::FileArchive;
    case FileIconKind::Code:
        return ui::Icon::FileCode;
    case FileIconKind::Text:
        return ui::Icon::FileText;
    case FileIconKind::Generic:
        break;
    }
    return ui::Icon::FileGeneric;
}

QString fileSize(qint64 bytes)
{
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = 1024 * 1024;
    if (bytes < kKiB)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < kMiB)
        return QString::number(double(bytes) / kKiB, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / kMiB, 'f', 1) + QStringLiteral(" MB");
}

} // namespace zhixiu
