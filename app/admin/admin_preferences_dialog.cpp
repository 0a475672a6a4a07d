#include "admin/admin_preferences_dialog.h"

#include "platform/awaiting.h"
#include "service/admin_api.h"
#include "service/json_fields.h"
#include "ui/buttons.h"
#include "ui/code_points.h"
#include "ui/form_fields.h"
#include "ui/labels.h"
#include "ui/switch_row.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextCursor>
#include <QVBoxLayout>

#include <memory>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

// What the settings screen starts from when the record has no quiet hours.
constexpr int kDefaultQuietStart = 23 * 60;
constexpr int kDefaultQuietEnd = 8 * 60;

struct TextPreference
{
    const char *key;
    const char *label;
    int limit;
    // More than one line: a text area showing up to three.
    bool lines;
    bool quiet;
    int fallbackMinutes;
};

const TextPreference kTextFields[] = {
    {"name", "称呼", 24, false, false, 0},
    {"about", "个人介绍", 300, true, false, 0},
    {"instructions", "额外偏好", 2000, true, false, 0},
    {"timezone", "时区", 0, false, false, 0},
    {"quietStart", "免打扰开始（如 23:00）", 0, false, true, kDefaultQuietStart},
    {"quietEnd", "免打扰结束（如 08:00）", 0, false, true, kDefaultQuietEnd},
};

// A labelled text area of up to three visible lines that refuses edits taking it past limit
// code points; a stored text that is already longer may only shrink.
QPlainTextEdit *textArea(const QString &objectName, const QString &label, const QString &text,
                         int limit, QVBoxLayout *column, QWidget *parent)
{
    column->addWidget(ui::plainLabel(label, parent));
    auto *area = new QPlainTextEdit(parent);
    area->setObjectName(objectName);
    area->setAccessibleName(label);
    area->setTabChangesFocus(true);
    area->setPlainText(text);
    area->setFixedHeight(3 * area->fontMetrics().lineSpacing() + 16);
    auto kept = std::make_shared<QString>(text);
    QObject::connect(area, &QPlainTextEdit::textChanged, area, [area, kept, limit] {
        const QString now = area->toPlainText();
        const qsizetype count = codePointCount(now);
        if (count <= limit || count <= codePointCount(*kept)) {
            *kept = now;
            return;
        }
        const QSignalBlocker blocker(area);
        const int cursor = area->textCursor().position();
        area->setPlainText(*kept);
        QTextCursor back = area->textCursor();
        back.setPosition(std::min(cursor, int(kept->size())));
        area->setTextCursor(back);
    });
    column->addWidget(area);
    return area;
}

struct ChoicePreference
{
    const char *key;
    const char *label;
    std::vector<const char *> options;
};

const ChoicePreference kChoices[] = {
    {"gender", "性别", {"男", "女", "非二元性别", "不愿透露"}},
    {"style", "相处风格", {"自然随性", "温柔陪伴", "俏皮可爱", "认真直接"}},
    {"length", "回复长度", {"简短一点", "随话题变化", "多聊一点"}},
};

const std::pair<const char *, const char *> kSwitches[] = {
    {"memory", "记忆与画像"},
    {"proactive", "主动联系"},
    {"quiet", "免打扰"},
    {"dark", "深色外观"},
};

QString clock(int minutes)
{
    return QString::number(minutes / 60) + QLatin1Char(':')
        + QString::number(minutes % 60).rightJustified(2, QLatin1Char('0'));
}

// The stored minutes when they are a whole number of the day, else none.
std::optional<int> storedMinutes(const json &settings, const char *key)
{
    const json *value = json_fields::member(settings, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    const qint64 minutes = value->get<qint64>();
    if (minutes < 0 || minutes > 1440)
        return std::nullopt;
    return int(minutes);
}

} // namespace

QString AdminPreferencesDialog::TextEntry::text() const
{
    return field ? field->text() : area->toPlainText();
}

std::optional<int> AdminPreferencesDialog::minutes(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,2}):([0-9]{2})$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const int h = match.captured(1).toInt();
    const int m = match.captured(2).toInt();
    if (h > 24 || m >= 60 || (h == 24 && m != 0))
        return std::nullopt;
    return h * 60 + m;
}

AdminPreferencesDialog::AdminPreferencesDialog(json preferences, QWidget *parent)
    : QDialog(parent)
    , m_preferences(std::move(preferences))
    , m_values(admin_api::object(m_preferences, "settings"))
{
    setObjectName(QStringLiteral("prefs-dialog"));
    const QString title = QStringLiteral("编辑资料与偏好");
    setWindowTitle(title);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 16);
    outer->setSpacing(16);
    outer->addWidget(ui::plainLabel(title, this, ui::TextRole::HeadlineSmall));

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setFixedWidth(520);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    scroll->setWidget(content);
    scroll->setMinimumWidth(520 + 24);
    scroll->setMinimumHeight(480);
    outer->addWidget(scroll, 1);

    for (const TextPreference &preference : kTextFields) {
        const QString key = QString::fromLatin1(preference.key);
        if (preference.lines) {
            QPlainTextEdit *area = textArea(
                QStringLiteral("prefs-") + key, QString::fromUtf8(preference.label),
                admin_api::text(m_values, preference.key), preference.limit, column, content);
            const std::size_t index = m_texts.size();
            m_texts.push_back(TextEntry {preference.key, nullptr, area, false});
            connect(area, &QPlainTextEdit::textChanged, this,
                    [this, index] { m_texts[index].edited = true; });
            continue;
        }
        auto *field = new ui::TextField(QStringLiteral("prefs-") + key,
                                        QString::fromUtf8(preference.label), content);
        if (preference.limit > 0)
            field->editor()->setMaxLength(preference.limit);
        if (preference.quiet) {
            field->setText(clock(
                storedMinutes(m_values, preference.key).value_or(preference.fallbackMinutes)));
            field->setValidator([](const QString &text) -> std::optional<QString> {
                if (!minutes(text))
                    return QStringLiteral("请输入有效时间，如 08:00");
                return std::nullopt;
            });
        } else {
            field->setText(admin_api::text(m_values, preference.key));
        }
        const std::size_t index = m_texts.size();
        m_texts.push_back(TextEntry {preference.key, field, nullptr, preference.quiet});
        connect(field, &ui::TextField::edited, this,
                [this, index] { m_texts[index].edited = true; });
        column->addWidget(field);
    }

    for (const ChoicePreference &preference : kChoices) {
        std::vector<std::pair<QString, QString>> choices;
        for (const char *option : preference.options)
            choices.emplace_back(QString::fromUtf8(option), QString::fromUtf8(option));
        const json *stored = json_fields::member(m_values, preference.key);
        const QString current = stored ? admin_api::text(*stored) : QString();
        // A value outside the list is shown as it is and kept unless another is chosen.
        const bool known = std::any_of(choices.begin(), choices.end(),
                                       [&](const auto &choice) { return choice.first == current; });
        if (!known)
            choices.insert(choices.begin(),
                           {current, current.isEmpty() ? QStringLiteral("未设置") : current});
        auto *field
            = new ui::DropDownField(QStringLiteral("prefs-") + QLatin1String(preference.key),
                                    QString::fromUtf8(preference.label), choices, content);
        field->setValue(current);
        const char *key = preference.key;
        connect(field, &ui::DropDownField::chosen, this,
                [this, key, stored = stored != nullptr, current](const QString &value) {
                    if (value == current && !stored)
                        m_values.erase(key);
                    else
                        m_values[key] = value.toStdString();
                });
        column->addWidget(field);
    }

    for (const auto &[key, label] : kSwitches) {
        auto *row = new ui::SwitchRow(QString::fromUtf8(label), QString(), content);
        row->setObjectName(QStringLiteral("prefs-") + QLatin1String(key));
        row->toggle()->setObjectName(QStringLiteral("prefs-") + QLatin1String(key)
                                     + QStringLiteral("-switch"));
        row->toggle()->setChecked(json_fields::isTrue(m_values, key));
        const char *stored = key;
        connect(row->toggle(), &QAbstractButton::clicked, this,
                [this, stored](bool on) { m_values[stored] = on; });
        column->addWidget(row);
    }
    column->addStretch(1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("prefs-cancel"));
    cancel->setAutoDefault(false);
    auto *saveButton = ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("保存"), this);
    saveButton->setObjectName(QStringLiteral("prefs-save"));
    saveButton->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(saveButton);
    outer->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(saveButton, &QPushButton::clicked, this, &AdminPreferencesDialog::save);
}

void AdminPreferencesDialog::save()
{
    bool valid = true;
    for (TextEntry &entry : m_texts) {
        if (entry.field)
            valid = entry.field->validate() && valid;
    }
    if (!valid)
        return;
    for (const TextEntry &entry : m_texts) {
        // An untouched field leaves the stored value (or its absence) as it was, also where
        // the field could not show it.
        if (!entry.edited)
            continue;
        if (entry.quiet)
            m_values[entry.key] = *minutes(entry.text());
        else
            m_values[entry.key] = entry.text().trimmed().toStdString();
    }
    const json *version = json_fields::member(m_preferences, "version");
    m_outcome = json {{"version", version ? *version : json()}, {"settings", m_values}};
    accept();
}

QCoro::Task<std::optional<json>> AdminPreferencesDialog::edit(QWidget *parent, json preferences)
{
    QPointer<AdminPreferencesDialog> dialog
        = new AdminPreferencesDialog(std::move(preferences), parent);
    dialog->open();
    QCoro::Task<bool> closing = platform::emittedOrGone(dialog.data(), &QDialog::finished);
    const bool finished = co_await closing;
    if (!finished || !dialog)
        co_return std::nullopt;
    std::optional<json> outcome
        = dialog->result() == QDialog::Accepted ? dialog->outcome() : std::nullopt;
    dialog->deleteLater();
    co_return outcome;
}

} // namespace zhixiu
