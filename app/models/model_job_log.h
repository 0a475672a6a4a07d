#pragma once

#include "platform/preferences.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zhixiu {

// The token counts an endpoint reported in its "usage"; each one absent when it was not a
// whole number of zero or more.
struct TokenUsage
{
    std::optional<qint64> prompt;
    std::optional<qint64> completion;
    std::optional<qint64> total;

    static TokenUsage of(const nlohmann::ordered_json &response);
    // What the job counts towards a day: the total, else the parts that were reported.
    qint64 counted() const;

    bool operator==(const TokenUsage &) const = default;
};

// One model job as this device ran it. Never the prompt, the answer or the key.
struct ModelJobEntry
{
    QDateTime at;
    QString profile;
    QString model;
    qint64 durationMs = 0;
    bool done = false;
    int status = 0;
    TokenUsage usage;

    nlohmann::ordered_json toJson() const;
    static std::optional<ModelJobEntry> fromJson(const nlohmann::ordered_json &value);
};

// The device's log of its last model jobs, newest first, and the tally of the day of the
// newest one (which outlives the entries that fall off the end), kept in the preferences as
// one JSON text under its key.
class ModelJobLog
{
public:
    static constexpr std::size_t capacity = 50;

    ModelJobLog(std::shared_ptr<platform::Preferences> preferences, QString key);

    const std::vector<ModelJobEntry> &entries() const { return m_entries; }
    void add(ModelJobEntry entry);
    // Jobs and tokens of the local day `day`; only the tokens of `profile` when one is given.
    qint64 jobsOn(QDate day) const;
    qint64 tokensOn(QDate day, const std::optional<QString> &profile = std::nullopt) const;

private:
    void load();

    std::shared_ptr<platform::Preferences> m_preferences;
    QString m_key;
    std::vector<ModelJobEntry> m_entries;
    QDate m_day;
    qint64 m_dayJobs = 0;
    std::map<QString, qint64> m_dayTokens;
};

} // namespace zhixiu
