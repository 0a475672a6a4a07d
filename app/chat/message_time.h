#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace zhixiu {

// Local dates and clock times of instants in one time zone. The offset from UTC is kept for the
// span between the zone's transitions around the last instant looked up, so a run of messages
// costs one zone lookup instead of one per message.
class MessageClock
{
public:
    struct Local
    {
        QDate date;
        int hour = 0;
        int minute = 0;
    };

    explicit MessageClock(QTimeZone zone = QTimeZone::systemTimeZone());

    Local local(qint64 utcMsecs) const;
    // The first instant after `utcMsecs` on another local day.
    qint64 nextDay(qint64 utcMsecs) const;

private:
    int offsetAt(qint64 utcMsecs) const;

    QTimeZone m_zone;
    mutable qint64 m_from = 1;
    mutable qint64 m_to = 0;
    mutable int m_offset = 0;
};

// The time label above a message, or none. `current` and `previous` are instants in ms since the
// epoch (none: no time, or one that did not parse); `first` marks the oldest message shown while
// no older history exists; `today` is the local date of now.
std::optional<QString> messageTimeLabel(std::optional<qint64> current,
                                        std::optional<qint64> previous, bool first,
                                        const QDate &today, const MessageClock &clock);

// The same from "created_at" texts (ISO-8601), compared in the device's time zone against `now`.
std::optional<QString> messageTimeLabel(const std::optional<QString> &current,
                                        const std::optional<QString> &previous, bool first,
                                        const QDateTime &now = QDateTime::currentDateTime());

// An ISO-8601 date-time as ms since the epoch; nullopt when the text is not one.
std::optional<qint64> parseMessageTime(const QString &text);

} // namespace zhixiu
