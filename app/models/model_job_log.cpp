/*
 * Keeps a log of model jobs, newest first, with a tally of jobs and tokens for a single local day.
 * Construction loads both from one JSON record in the preferences, and each add updates them in
 * memory and writes the whole record back. Reading is lenient: fields of the wrong type count as
 * missing, and an entry without its required fields is skipped, so damaged data costs only the
 * part it touches.
 */
#include "models/model_job_log.h"

#include "models/log.h"
#include "service/http_exchange.h"
#include "service/json_fields.h"

#include <algorithm>
#include <limits>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

// A whole number of zero or more.
std::optional<qint64> count(const json &object, const char *name)
{
    const std::optional<std::int64_t> value = json_fields::integerAt(object, name);
    return value && *value >= 0 ? std::optional<qint64>(*value) : std::nullopt;
}

std::optional<QString> text(const json &object, const char *name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// Counts come from outside: a sum stops at the largest value rather than wrapping.
qint64 plus(qint64 a, qint64 b)
{
    // Both values must be zero or more, since a negative b would overflow the subtraction. With a
    // at the maximum and b = 5, a is first cut to maximum - 5, and the sum is the maximum.
    return std::min(a, std::numeric_limits<qint64>::max() - b) + b;
}

// Reading and writing both go through this table, so the names cannot drift apart.
const std::pair<const char *, std::optional<qint64> TokenUsage::*> usageKeys[] = {
    {"prompt_tokens", &TokenUsage::prompt},
    {"completion_tokens", &TokenUsage::completion},
    {"total_tokens", &TokenUsage::total},
};

} // namespace

TokenUsage TokenUsage::of(const json &response)
{
    TokenUsage usage;
    if (!response.is_object())
        return usage;
    const auto found = response.find("usage");
    if (found == response.end() || !found->is_object())
        return usage;
    // A missing or negative count stays empty, which keeps "not reported" apart from a reported
    // zero.
    for (const auto &[name, member] : usageKeys)
        usage.*member = count(*found, name);
    return usage;
}

// A reported total wins over the parts. Without one, prompt 120 and completion 30 give 150, and a
// missing part adds 0.
qint64 TokenUsage::counted() const
{
    if (total)
        return *total;
    return plus(prompt.value_or(0), completion.value_or(0));
}

json ModelJobEntry::toJson() const
{
    json counts = json::object();
    for (const auto &[name, member] : usageKeys) {
        // Empty counts are left out, so they read back as empty and not as 0.
        if (usage.*member)
            counts[name] = *(usage.*member);
    }
    return json {{"at", at.toMSecsSinceEpoch()},
                 {"profile", profile.toStdString()},
                 {"model", model.toStdString()},
                 {"duration_ms", durationMs},
                 {"done", done},
                 {"status", status},
                 {"usage", counts}};
}

std::optional<ModelJobEntry> ModelJobEntry::fromJson(const json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const std::optional<qint64> at = count(value, "at");
    const std::optional<QString> profile = text(value, "profile");
    const std::optional<QString> model = text(value, "model");
    // Time, profile and model are required; the other fields fall back to defaults.
    if (!at || !profile || !model)
        return std::nullopt;
    ModelJobEntry entry;
    entry.at = QDateTime::fromMSecsSinceEpoch(*at, Qt::UTC);
    entry.profile = *profile;
    entry.model = *model;
    entry.durationMs = count(value, "duration_ms").value_or(0);
    entry.done = json_fields::isTrue(value, "done");
    // Capped while still 64 bits wide, so the narrowing to int cannot change the value.
    entry.status = int(std::min<qint64>(count(value, "status").value_or(0), 999));
    // Takes the whole entry, because of() looks up "usage" itself, as in a service response.
    entry.usage = TokenUsage::of(value);
    return entry;
}

ModelJobLog::ModelJobLog(std::shared_ptr<platform::Preferences> preferences, QString key)
    : m_preferences(std::move(preferences))
    , m_key(std::move(key))
{
    load();
}

void ModelJobLog::load()
{
    const std::optional<QString> stored = m_preferences->string(m_key);
    if (!stored)
        return;
    const std::optional<json> value = parseJson(stored->toStdString());
    if (!value || !value->is_object()) {
        qCWarning(lcModels) << "job log unreadable; started afresh";
        return;
    }
    const auto entries = value->find("entries");
    if (entries != value->end() && entries->is_array()) {
        for (const json &item : *entries) {
            // Entries are stored newest first, so stopping here drops the oldest.
            if (m_entries.size() == capacity)
                break;
            if (std::optional<ModelJobEntry> entry = ModelJobEntry::fromJson(item))
                m_entries.push_back(std::move(*entry));
        }
    }
    const std::optional<QString> day = text(*value, "day");
    if (!day)
        return;
    // Text that is no ISO date gives an invalid QDate, which differs from every valid day, so the
    // next dated add starts a new tally.
    m_day = QDate::fromString(*day, Qt::ISODate);
    m_dayJobs = count(*value, "jobs").value_or(0);
    const auto tokens = value->find("tokens");
    if (tokens == value->end() || !tokens->is_object())
        return;
    for (const auto &[profile, _] : tokens->items()) {
        if (const std::optional<qint64> sum = count(*tokens, profile.c_str()))
            m_dayTokens[QString::fromStdString(profile)] = *sum;
    }
}

void ModelJobLog::add(ModelJobEntry entry)
{
    const QDate day = entry.at.toLocalTime().date();
    // Entries carry UTC times, but the tally turns over at local midnight.
    if (day != m_day) {
        m_day = day;
        m_dayJobs = 0;
        m_dayTokens.clear();
    }
    ++m_dayJobs;
    // A profile's first job of the day creates its sum at zero. The entry is read here, before it
    // is moved into the list below.
    qint64 &tokens = m_dayTokens[entry.profile];
    tokens = plus(tokens, entry.usage.counted());
    m_entries.insert(m_entries.begin(), std::move(entry));
    if (m_entries.size() > capacity)
        m_entries.resize(capacity);

    json stored = json::array();
    for (const ModelJobEntry &each : m_entries)
        stored.push_back(each.toJson());
    json tally = json::object();
    for (const auto &[profile, sum] : m_dayTokens)
        tally[profile.toStdString()] = sum;
    const json record = {{"day", m_day.toString(Qt::ISODate).toStdString()},
                         {"jobs", m_dayJobs},
                         {"tokens", tally},
                         {"entries", stored}};
    // A failed write loses nothing in memory, and the next add writes the full record again.
    if (!m_preferences->setString(m_key, QString::fromUtf8(encodeJson(record))))
        qCWarning(lcModels) << "job log not written";
}

qint64 ModelJobLog::jobsOn(QDate day) const
{
    return day == m_day ? m_dayJobs : 0;
}

// Without a profile, sums all profiles; only the tallied day has figures, and other days give 0.
qint64 ModelJobLog::tokensOn(QDate day, const std::optional<QString> &profile) const
{
    if (day != m_day)
        return 0;
    if (profile) {
        const auto found = m_dayTokens.find(*profile);
        return found == m_dayTokens.end() ? 0 : found->second;
    }
    qint64 sum = 0;
    for (const auto &[_, tokens] : m_dayTokens)
        sum = plus(sum, tokens);
    return sum;
}

} // namespace zhixiu
