#include "chat/message_time.h"

#include <limits>

namespace zhixiu {

namespace {

// Neighbours closer than this share the label of the earlier one.
constexpr qint64 kLabelGapMsecs = 300 * 1000;
constexpr qint64 kDayMsecs = 24 * 3600 * 1000;
constexpr qint64 kEpochJulianDay = 2440588;

qint64 floorDiv(qint64 value, qint64 divisor)
{
    return value / divisor - (value % divisor < 0 ? 1 : 0);
}

std::optional<qint64> parseOptional(const std::optional<QString> &text)
{
    return text ? parseMessageTime(*text) : std::nullopt;
}

} // namespace

MessageClock::MessageClock(QTimeZone zone)
    : m_zone(std::move(zone))
{ }

int MessageClock::offsetAt(qint64 utcMsecs) const
{
    if (utcMsecs >= m_from && utcMsecs < m_to)
        return m_offset;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(utcMsecs, QTimeZone::utc());
    m_offset = m_zone.offsetFromUtc(at);
    m_from = std::numeric_limits<qint64>::min();
    m_to = std::numeric_limits<qint64>::max();
    if (m_zone.hasTransitions()) {
        // The span runs from the transition at or before the instant to the next one.
        const QTimeZone::OffsetData before = m_zone.previousTransition(at.addMSecs(1));
        const QTimeZone::OffsetData after = m_zone.nextTransition(at);
        if (before.atUtc.isValid())
            m_from = before.atUtc.toMSecsSinceEpoch();
        if (after.atUtc.isValid())
            m_to = after.atUtc.toMSecsSinceEpoch();
        if (m_from > utcMsecs || m_to <= utcMsecs) {
            m_from = utcMsecs;
            m_to = utcMsecs + 1;
        }
    }
    return m_offset;
}

MessageClock::Local MessageClock::local(qint64 utcMsecs) const
{
    const qint64 wall = utcMsecs + qint64(offsetAt(utcMsecs)) * 1000;
    const qint64 day = floorDiv(wall, kDayMsecs);
    const qint64 minutes = (wall - day * kDayMsecs) / 60000;
    return {QDate::fromJulianDay(kEpochJulianDay + day), int(minutes / 60), int(minutes % 60)};
}

qint64 MessageClock::nextDay(qint64 utcMsecs) const
{
    const qint64 wall = utcMsecs + qint64(offsetAt(utcMsecs)) * 1000;
    const qint64 midnight = (floorDiv(wall, kDayMsecs) + 1) * kDayMsecs;
    // The offset of the new day decides when its midnight comes; a day never lasts under an hour.
    const qint64 guess = midnight - qint64(offsetAt(utcMsecs)) * 1000;
    const qint64 next = midnight - qint64(offsetAt(guess)) * 1000;
    return std::max(next, utcMsecs + 1);
}

std::optional<qint64> parseMessageTime(const QString &text)
{
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toMSecsSinceEpoch();
}

std::optional<QString> messageTimeLabel(std::optional<qint64> current,
                                        std::optional<qint64> previous, bool first,
                                        const QDate &today, const MessageClock &clock)
{
    if (!current)
        return std::nullopt;
    if (!previous && !first)
        return std::nullopt;
    if (previous && *current - *previous < kLabelGapMsecs)
        return std::nullopt;

    const MessageClock::Local at = clock.local(*current);
    const QDate &day = at.date;
    const QString time = QStringLiteral("%1:%2")
                             .arg(at.hour, 2, 10, QLatin1Char('0'))
                             .arg(at.minute, 2, 10, QLatin1Char('0'));
    if (day == today)
        return time;
    if (day == today.addDays(-1))
        return QStringLiteral("昨天 ") + time;
    QString label;
    if (day.year() != today.year())
        label = QString::number(day.year()) + QStringLiteral("年");
    return label + QStringLiteral("%1月%2日 ").arg(day.month()).arg(day.day()) + time;
}

std::optional<QString> messageTimeLabel(const std::optional<QString> &current,
                                        const std::optional<QString> &previous, bool first,
                                        const QDateTime &now)
{
    const MessageClock clock;
    return messageTimeLabel(parseOptional(current), parseOptional(previous), first,
                            clock.local(now.toMSecsSinceEpoch()).date, clock);
}

} // namespace zhixiu
