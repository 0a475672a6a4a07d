#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace zhixiu {

// The values of the account settings record that the settings screen edits, with the values
// it starts from. The three free texts live in their editors and are passed in when a record
// is built.
struct SettingsForm
{
    QString gender = QStringLiteral("不愿透露");
    QString style = QStringLiteral("自然随性");
    QString length = QStringLiteral("简短一点");
    bool memory = true;
    bool proactive = true;
    bool quiet = false;
    // Minutes after midnight, 0 to 1440; 1440 is the end of the day.
    int quietStart = 1380;
    int quietEnd = 480;
    QString timezone = QStringLiteral("Asia/Shanghai");
    bool dark = false;
};

// The texts of the three free fields, as typed.
struct SettingsTexts
{
    QString name;
    QString about;
    QString instructions;
};

inline constexpr int kNameLimit = 24;
inline constexpr int kAboutLimit = 300;
inline constexpr int kInstructionsLimit = 2000;

const QStringList &genderOptions();
const QStringList &styleOptions();
const QStringList &lengthOptions();

// Takes the record's values into `form` and `texts`, key by key; absent keys take the
// defaults, quiet hours only whole minutes of 0 to 1440. Gives false at the first value of the
// wrong type (what was read before it stays read).
bool readSettingsRecord(const nlohmann::ordered_json &record, SettingsForm &form,
                        SettingsTexts &texts);

// Whether quiet hours may be saved: not with the same start and end, unless they are the whole
// day (0 to 1440), and anything while they are off.
bool quietHoursSavable(const SettingsForm &form);

// The record a full save sends: the screen's thirteen keys in their order, the texts trimmed,
// then every other key of `loaded` as it was, so keys written by the service or an
// administrator survive.
nlohmann::ordered_json fullSettingsRecord(const nlohmann::ordered_json &loaded,
                                          const SettingsForm &form, const SettingsTexts &texts);

// The keys of the screen's thirteen whose values in `form` and `texts` (trimmed) differ from
// those read from `loaded`: what the user changed since.
QStringList changedSettingsKeys(const nlohmann::ordered_json &loaded, const SettingsForm &form,
                                const SettingsTexts &texts);

// The record an appearance save sends: the last loaded or saved one with "dark" changed.
nlohmann::ordered_json appearanceSettingsRecord(const nlohmann::ordered_json &loaded, bool dark);

} // namespace zhixiu
