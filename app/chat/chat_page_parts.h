#pragma once

#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <optional>

class QLabel;
class QWidget;

// Small pieces shared by the files of the conversation screen.
namespace zhixiu::page {

std::optional<QString> textAt(const nlohmann::ordered_json &record, const char *key);
// The record's "seq", 0 when it has none.
qint64 seqOf(const nlohmann::ordered_json &record);
// A small plain-text label in the secondary text colour, kept in it across theme changes.
QLabel *smallLabel(const QString &text, QWidget *parent);
void paintSecondary(QLabel *label);

} // namespace zhixiu::page
