#pragma once

#include <QCoroTask>
#include <QDialog>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

class QPlainTextEdit;

namespace zhixiu {

namespace ui {
class TextField;
}

// Edits another account's settings record: names and free texts, time zone, quiet hours as
// clock times, the three option lists and four switches. Keys it does not show, and values it
// cannot show and the administrator did not touch, go back as they came.
class AdminPreferencesDialog : public QDialog
{
    Q_OBJECT

public:
    // preferences: {"version", "settings"} as the account detail holds it.
    explicit AdminPreferencesDialog(nlohmann::ordered_json preferences, QWidget *parent = nullptr);

    // Minutes after midnight of "H:MM" or "HH:MM" (blanks around allowed), 0 to 1440; none for
    // anything else.
    static std::optional<int> minutes(const QString &text);

    // Opens the dialog over parent without blocking; {"version", "settings"} when saved, none
    // when cancelled or gone.
    static QCoro::Task<std::optional<nlohmann::ordered_json>>
    edit(QWidget *parent, nlohmann::ordered_json preferences);

    // What a successful save gave; none before and after a cancel.
    const std::optional<nlohmann::ordered_json> &outcome() const { return m_outcome; }

private:
    // A one-line field, or a text area for the longer free texts.
    struct TextEntry
    {
        const char *key;
        ui::TextField *field;
        QPlainTextEdit *area;
        bool quiet;
        bool edited = false;

        QString text() const;
    };

    void save();

    nlohmann::ordered_json m_preferences;
    nlohmann::ordered_json m_values;
    std::vector<TextEntry> m_texts;
    std::optional<nlohmann::ordered_json> m_outcome;
};

} // namespace zhixiu
