#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace zhixiu {

// The time label above a message, or none. `current` and `previous` are "created_at" texts
// (ISO-8601); `first` marks the oldest message shown while no older history exists. Dates are
// compared in the device's time zone against `now`.
std::optional<QString> messageTimeLabel(const std::optional<QString> &current,
                                        const std::optional<QString> &previous, bool first,
                                        const QDateTime &now = QDateTime::currentDateTime());

// An ISO-8601 date-time in local time; nullopt when the text is not one.
std::optional<QDateTime> parseMessageTime(const QString &text);

} // namespace zhixiu
