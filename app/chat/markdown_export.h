#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace zhixiu {

// Selected messages as a Markdown file for notes, in UTF-8: a title and the export time, a
// heading per day, and per message who wrote it and when, what it quoted, and its text as
// written (a reply's Markdown kept) or its file. Records are display records, oldest first;
// nothing of the service (ids, addresses, tokens) goes into the file. Times are local.
QByteArray conversationMarkdown(const std::vector<nlohmann::ordered_json> &records,
                                const QDateTime &exportedAt);

// "芷岫对话-YYYYMMDD.md" after the date of the newest record that has one, else of `today`.
QString exportFileName(const std::vector<nlohmann::ordered_json> &records, const QDate &today);

// Writes `bytes` to `path` all at once (a temporary file renamed at the end, so a failure
// leaves no partial file); the reason of a failure, none on success.
std::optional<QString> writeExport(const QString &path, const QByteArray &bytes);

} // namespace zhixiu
