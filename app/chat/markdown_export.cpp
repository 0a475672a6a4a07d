#include "chat/markdown_export.h"

#include "chat/message_card.h"
#include "chat/message_card_parts.h"
#include "chat/message_content.h"
#include "chat/message_time.h"
#include "ui/shown_name.h"

#include <QSaveFile>
#include <QStringList>

namespace zhixiu {

using json = nlohmann::ordered_json;
using card::textOf;

namespace {

std::optional<QDateTime> createdAt(const json &record)
{
    const std::optional<qint64> msecs = parseMessageTime(textOf(record, "created_at"));
    if (!msecs)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*msecs);
}

// Leading spaces stay: they can make Markdown (an indented code block).
QString withoutTrailingSpace(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

// `text` as a Markdown quote: every line behind "> ".
QString quoted(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = line.isEmpty() ? QStringLiteral(">") : QStringLiteral("> ") + line;
    return lines.join(QLatin1Char('\n'));
}

// The message's own content: its file, then its text or caption.
QStringList body(const json &record)
{
    QStringList blocks;
    if (card::isFileLike(record)) {
        if (textOf(record, "kind") == QLatin1String("document")) {
            blocks << QStringLiteral("[文档] ") + shownName(textOf(record, "title"));
        } else {
            const auto size = record.find("size");
            const qint64 bytes
                = size != record.end() && size->is_number_integer() ? size->get<qint64>() : 0;
            blocks << QStringLiteral("[文件] %1 (%2)")
                          .arg(shownName(textOf(record, "filename")), fileSize(bytes));
        }
    }
    // A send not yet confirmed carries its text as its caption too: it is written once.
    const QString text = withoutTrailingSpace(textOf(record, "text"));
    const QString caption = withoutTrailingSpace(textOf(record, "caption"));
    for (const QString &part : {text, caption == text ? QString() : caption}) {
        if (!part.isEmpty())
            blocks << part;
    }
    return blocks;
}

// What the user is told of a failed write; the system's own text is not in Chinese.
QString failureReason(QFileDevice::FileError error)
{
    switch (error) {
    case QFileDevice::OpenError:
        return QStringLiteral("无法在这个位置创建文件");
    case QFileDevice::PermissionsError:
        return QStringLiteral("没有写入这个位置的权限");
    case QFileDevice::ResourceError:
        return QStringLiteral("磁盘空间不足");
    case QFileDevice::RenameError:
        return QStringLiteral("无法替换原有的文件");
    case QFileDevice::WriteError:
        return QStringLiteral("无法写入文件");
    default:
        return QStringLiteral("无法保存文件");
    }
}

} // namespace

QByteArray conversationMarkdown(const std::vector<json> &records, const QDateTime &exportedAt)
{
    QStringList blocks {QStringLiteral("# 与芷岫的对话"),
                        QStringLiteral("导出于 ")
                            + exportedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm"))};
    std::optional<QDate> day;
    for (const json &record : records) {
        const std::optional<QDateTime> created = createdAt(record);
        if (created && created->date() != day) {
            day = created->date();
            blocks << QStringLiteral("## ") + day->toString(QStringLiteral("yyyy-MM-dd"));
        }
        QString who = textOf(record, "author") == QLatin1String("user")
            ? QStringLiteral("**我**")
            : QStringLiteral("**芷岫**");
        if (created)
            who += QLatin1Char(' ') + created->toString(QStringLiteral("HH:mm"));
        blocks << who;
        const auto preview = record.find("reply_preview");
        if (preview != record.end() && preview->is_object())
            blocks << quoted(messagePreview(*preview));
        blocks << body(record);
    }
    return (blocks.join(QStringLiteral("\n\n")) + QLatin1Char('\n')).toUtf8();
}

QString exportFileName(const std::vector<json> &records, const QDate &today)
{
    QDate date = today;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (const std::optional<QDateTime> created = createdAt(*it)) {
            date = created->date();
            break;
        }
    }
    return QStringLiteral("芷岫对话-") + date.toString(QStringLiteral("yyyyMMdd"))
        + QStringLiteral(".md");
}

std::optional<QString> writeExport(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        if (file.write(bytes) == bytes.size() && file.commit())
            return std::nullopt;
        file.cancelWriting();
    }
    return failureReason(file.error());
}

} // namespace zhixiu
