#include "settings/settings_form.h"

#include <algorithm>
#include <type_traits>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

constexpr int kDayMinutes = 1440;

// The keys a full save writes, in the order it writes them.
constexpr const char *kFormKeys[]
    = {"name",      "about", "instructions", "gender",   "style",    "length", "memory",
       "proactive", "quiet", "quietStart",   "quietEnd", "timezone", "dark"};

// False when the key holds a value of another type than `out`; absent leaves `out` as it is.
template<typename T> bool readValue(const json &record, const char *key, T &out)
{
    const auto it = record.find(key);
    if (it == record.end())
        return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return false;
        out = it->get<bool>();
    } else {
        if (!it->is_string())
            return false;
        out = QString::fromStdString(it->get<std::string>());
    }
    return true;
}

// Quiet hours are taken only as whole minutes of the day; anything else keeps `out`.
void readMinutes(const json &record, const char *key, int &out)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer())
        return;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= kDayMinutes)
            out = int(value);
        return;
    }
    const auto value = it->get<std::int64_t>();
    if (value >= 0 && value <= kDayMinutes)
        out = int(value);
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

const QStringList &genderOptions()
{
    static const QStringList options {QStringLiteral("男"), QStringLiteral("女"),
                                      QStringLiteral("非二元性别"), QStringLiteral("不愿透露")};
    return options;
}

const QStringList &styleOptions()
{
    static const QStringList options {QStringLiteral("自然随性"), QStringLiteral("温柔陪伴"),
                                      QStringLiteral("俏皮可爱"), QStringLiteral("认真直接")};
    return options;
}

const QStringList &lengthOptions()
{
    static const QStringList options {QStringLiteral("简短一点"), QStringLiteral("随话题变化"),
                                      QStringLiteral("多聊一点")};
    return options;
}

bool readSettingsRecord(const json &record, SettingsForm &form, SettingsTexts &texts)
{
    texts = SettingsTexts();
    if (!readValue(record, "name", texts.name) || !readValue(record, "about", texts.about)
        || !readValue(record, "instructions", texts.instructions))
        return false;
    QString gender = QStringLiteral("不愿透露");
    if (!readValue(record, "gender", gender))
        return false;
    // The service's earlier name for the same choice.
    form.gender = gender == QStringLiteral("不被定义") ? QStringLiteral("非二元性别") : gender;
    form.style = QStringLiteral("自然随性");
    form.length = QStringLiteral("简短一点");
    form.memory = true;
    form.proactive = true;
    form.quiet = false;
    form.timezone = QStringLiteral("Asia/Shanghai");
    if (!readValue(record, "style", form.style) || !readValue(record, "length", form.length)
        || !readValue(record, "memory", form.memory)
        || !readValue(record, "proactive", form.proactive)
        || !readValue(record, "quiet", form.quiet))
        return false;
    readMinutes(record, "quietStart", form.quietStart);
    readMinutes(record, "quietEnd", form.quietEnd);
    return readValue(record, "timezone", form.timezone);
}

bool quietHoursSavable(const SettingsForm &form)
{
    if (!form.quiet)
        return true;
    if (form.quietStart == 0 && form.quietEnd == kDayMinutes)
        return true;
    return form.quietStart % kDayMinutes != form.quietEnd % kDayMinutes;
}

json fullSettingsRecord(const json &loaded, const SettingsForm &form, const SettingsTexts &texts)
{
    json record = json::object();
    record["name"] = utf8(texts.name.trimmed());
    record["about"] = utf8(texts.about.trimmed());
    record["instructions"] = utf8(texts.instructions.trimmed());
    record["gender"] = utf8(form.gender);
    record["style"] = utf8(form.style);
    record["length"] = utf8(form.length);
    record["memory"] = form.memory;
    record["proactive"] = form.proactive;
    record["quiet"] = form.quiet;
    record["quietStart"] = form.quietStart;
    record["quietEnd"] = form.quietEnd;
    record["timezone"] = utf8(form.timezone);
    record["dark"] = form.dark;
    if (!loaded.is_object())
        return record;
    for (const auto &[key, value] : loaded.items()) {
        if (std::find(std::begin(kFormKeys), std::end(kFormKeys), key) == std::end(kFormKeys))
            record[key] = value;
    }
    return record;
}

QStringList changedSettingsKeys(const json &loaded, const SettingsForm &form,
                                const SettingsTexts &texts)
{
    SettingsForm base;
    base.dark = form.dark;
    SettingsTexts baseTexts;
    readSettingsRecord(loaded, base, baseTexts);
    const json before = fullSettingsRecord(json::object(), base, baseTexts);
    const json now = fullSettingsRecord(json::object(), form, texts);
    QStringList changed;
    for (const char *key : kFormKeys) {
        if (before.at(key) != now.at(key))
            changed << QString::fromLatin1(key);
    }
    return changed;
}

json appearanceSettingsRecord(const json &loaded, bool dark)
{
    json record = loaded.is_object() ? loaded : json::object();
    record["dark"] = dark;
    return record;
}

} // namespace zhixiu
