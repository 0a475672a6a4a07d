#include "chat/message_time.h"

namespace zhixiu {

namespace {

// Neighbours closer than this share the label of the earlier one.
constexpr qint64 kLabelGapSeconds = 300;

std::optional<QDateTime> parseOptional(const std::optional<QString> &text)
{
    return text ? parseMessageTime(*text) : std::nullopt;
}

} // namespace

std::optional<QDateTime> parseMessageTime(const QString &text)
{
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toLocalTime();
}

std::optional<QString> messageTimeLabel(const std::optional<QString> &current,
                                        const std::optional<QString> &previous, bool first,
                                        const QDateTime &now)
{
    const std::optional<QDateTime> at = parseOptional(current);
    if (!at)
        return std::nullopt;
    const std::optional<QDateTime> before = parseOptional(previous);
    if (!before && !first)
        return std::nullopt;
    if (before && before->msecsTo(*at) < kLabelGapSeconds * 1000)
        return std::nullopt;

    const QDate today = now.toLocalTime().date();
    const QDate day = at->date();
    const QString clock = QStringLiteral("%1:%2")
                              .arg(at->time().hour(), 2, 10, QLatin1Char('0'))
                              .arg(at->time().minute(), 2, 10, QLatin1Char('0'));
    if (day == today)
        return clock;
    if (day == today.addDays(-1))
        return QStringLiteral("昨天 ") + clock;
    QString label;
    if (day.year() != today.year())
        label = QString::number(day.year()) + QStringLiteral("年");
    return label + QStringLiteral("%1月%2日 ").arg(day.month()).arg(day.day()) + clock;
}

} // namespace zhixiu
