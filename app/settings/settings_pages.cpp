// The content of the seven settings pages and the form pieces they share.

#include "models_page/personal_models_page.h"
#include "service/detached_task.h"
#include "session/session.h"
#include "settings/settings_page.h"
#include "ui/navigator.h"

#include "settings/app_update_dialog.h"
#include "settings/text_limit.h"
#include "ui/card.h"
#include "ui/divider.h"
#include "ui/labels.h"
#include "ui/switch_row.h"
#include "ui/theme.h"
#include "version/version.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zhixiu {

namespace {

using ui::plainLabel;

QVBoxLayout *column(QWidget *widget, int spacing = 16)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A multi-line field between `minLines` and `maxLines` lines of its font high.
void setLineRange(QPlainTextEdit *editor, int minLines, int maxLines)
{
    const int line = editor->fontMetrics().lineSpacing();
    // Padding and border of the outlined field style.
    const int frame = 24;
    editor->setMinimumHeight(line * minLines + frame);
    editor->setMaximumHeight(line * maxLines + frame);
    editor->setTabChangesFocus(true);
}

} // namespace

ui::SwitchRow *SettingsPage::switchRow(const QString &title, const QString &subtitle,
                                       bool SettingsForm::*value)
{
    auto *row = new ui::SwitchRow(title, subtitle);
    connect(row->toggle(), &QAbstractButton::clicked, this,
            [this, value](bool on) { edit([this, value, on] { m_form.*value = on; }); });
    bind([this, row, value] {
        const QSignalBlocker quiet(row->toggle());
        row->toggle()->setChecked(m_form.*value);
    });
    return row;
}

QWidget *SettingsPage::formCard(const QString &title, const QList<QWidget *> &controls)
{
    auto *card = new ui::OutlinedCard(24);
    card->contentLayout()->setSpacing(16);
    card->contentLayout()->addWidget(plainLabel(title, card, ui::TextRole::TitleLarge));
    for (QWidget *control : controls)
        card->contentLayout()->addWidget(control);
    return card;
}

QWidget *SettingsPage::selectField(const QString &label, const QStringList &options,
                                   std::function<QString()> current,
                                   std::function<void(QString)> setter)
{
    auto *field = new QWidget;
    QVBoxLayout *layout = column(field, 4);
    QLabel *caption = plainLabel(label, field, ui::TextRole::BodySmall);
    layout->addWidget(caption);
    auto *box = new QComboBox(field);
    box->setAccessibleName(label);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    box->setMinimumHeight(48);
    caption->setBuddy(box);
    layout->addWidget(box);
    connect(box, &QComboBox::activated, this, [this, box, current, setter](int index) {
        const QString chosen = box->itemText(index);
        if (chosen != current())
            edit([setter, chosen] { setter(chosen); });
    });
    bind([box, options, current] {
        // A stored value the list does not know is offered as it is, so that an untouched
        // field goes back unchanged.
        QStringList items = options;
        const QString value = current();
        if (!items.contains(value))
            items << value;
        const QSignalBlocker quiet(box);
        QStringList shown;
        for (int i = 0; i < box->count(); ++i)
            shown << box->itemText(i);
        if (shown != items) {
            box->clear();
            box->addItems(items);
        }
        box->setCurrentIndex(int(items.indexOf(value)));
    });
    return field;
}

QWidget *SettingsPage::textField(QWidget *editor, const QString &name, const QString &hint,
                                 const QString &label, int limit, TextLimit *&limitOut)
{
    auto *field = new QWidget;
    QVBoxLayout *layout = column(field, 4);
    editor->setObjectName(name);
    editor->setProperty("placeholderText", hint);
    editor->setAccessibleName(label.isEmpty() ? hint : label);
    if (!label.isEmpty()) {
        QLabel *caption = plainLabel(label, field, ui::TextRole::BodySmall);
        caption->setBuddy(editor);
        layout->addWidget(caption);
    }
    editor->setParent(field);
    layout->addWidget(editor);
    QLabel *counter = plainLabel(QString(), field, ui::TextRole::BodySmall);
    counter->setObjectName(name + QStringLiteral("-count"));
    counter->setAlignment(Qt::AlignRight);
    layout->addWidget(counter);
    if (auto *line = qobject_cast<QLineEdit *>(editor))
        limitOut = new TextLimit(line, limit, counter);
    else
        limitOut = new TextLimit(qobject_cast<QPlainTextEdit *>(editor), limit, counter);
    connect(limitOut, &TextLimit::edited, this, [this] { edit({}); });
    return field;
}

QWidget *SettingsPage::quietTimeEditor(std::function<QString()> label, std::function<int()> time,
                                       std::function<void(int)> setter)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 8, 16, 16);
    layout->setSpacing(0);
    QLabel *name = plainLabel(QString(), row, ui::TextRole::BodyLarge);
    layout->addWidget(name, 1);
    QLabel *hour = plainLabel(QString(), row, ui::TextRole::BodyLarge);
    hour->setWordWrap(false);
    layout->addWidget(hour);
    layout->addSpacing(12);
    auto *minutes = new QComboBox(row);
    for (int m = 0; m < 60; ++m)
        minutes->addItem(QStringLiteral("%1 分").arg(m, 2, 10, QLatin1Char('0')), m);
    layout->addWidget(minutes);
    connect(minutes, &QComboBox::activated, this, [this, time, setter](int minute) {
        edit([time, setter, minute] { setter(time() / 60 * 60 + minute); });
    });
    bind([this, name, hour, minutes, label, time] {
        const int value = time();
        name->setText(label());
        hour->setText(QStringLiteral("%1 时").arg(value / 60));
        minutes->setAccessibleName(label() + QStringLiteral("分钟"));
        const QSignalBlocker quiet(minutes);
        minutes->setCurrentIndex(value % 60);
        minutes->setEnabled(m_form.quiet && value < 1440);
    });
    return row;
}

QPushButton *SettingsPage::tile(const QString &title, const QString &name)
{
    auto *button = new QPushButton(title);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(title);
    button->setStyleSheet(QStringLiteral("text-align: left; padding: 0px 16px; min-height: 56px;"
                                         " border-radius: 0px;"));
    return button;
}

QWidget *SettingsPage::account()
{
    auto *card = new ui::OutlinedCard;
    auto *identity = new QWidget(card);
    QVBoxLayout *texts = column(identity, 2);
    texts->setContentsMargins(16, 12, 16, 12);
    texts->addWidget(plainLabel(QStringLiteral("账号"), identity, ui::TextRole::BodyLarge));
    QLabel *username = plainLabel(QString(), identity);
    username->setObjectName(QStringLiteral("settings-account"));
    username->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(username);
    card->contentLayout()->addWidget(identity);
    card->contentLayout()->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, card));
    QPushButton *models = tile(QStringLiteral("模型接口\n自定义接口 · 棠大接口"),
                               QStringLiteral("settings-models"));
    models->setAccessibleName(QStringLiteral("模型接口"));
    models->setParent(card);
    connect(models, &QPushButton::clicked, this, [this] {
        if (m_session && navigator())
            runDetached(navigator()->push(new PersonalModelsPage(*m_session)));
    });
    card->contentLayout()->addWidget(models);
    QPushButton *signOut = tile(QStringLiteral("退出登录"), QStringLiteral("sign-out"));
    signOut->setParent(card);
    connect(signOut, &QPushButton::clicked, this, [this] { runDetached(accountAction()); });
    card->contentLayout()->addWidget(signOut);
    bind([this, username, signOut] {
        username->setText(m_username);
        signOut->setEnabled(!m_accountBusy);
    });
    return card;
}

QWidget *SettingsPage::profile()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = column(page);

    m_name = new QLineEdit;
    m_about = new QPlainTextEdit;
    setLineRange(m_about, 3, 5);
    layout->addWidget(
        formCard(QStringLiteral("个人资料"),
                 {textField(m_name, QStringLiteral("settings-name"), QStringLiteral("名字或昵称"),
                            QStringLiteral("希望芷岫怎么称呼你"), kNameLimit, m_nameLimit),
                  selectField(
                      QStringLiteral("性别"), genderOptions(), [this] { return m_form.gender; },
                      [this](const QString &value) { m_form.gender = value; }),
                  textField(m_about, QStringLiteral("settings-about"),
                            QStringLiteral("你的兴趣、日常，或希望她了解的事情"),
                            QStringLiteral("关于我（选填）"), kAboutLimit, m_aboutLimit)}));

    m_instructions = new QPlainTextEdit;
    setLineRange(m_instructions, 5, 10);
    layout->addWidget(
        formCard(QStringLiteral("额外系统指令"),
                 {textField(m_instructions, QStringLiteral("settings-instructions"),
                            QStringLiteral("例如：我吐槽的时候先陪我聊聊，不急着给建议"), QString(),
                            kInstructionsLimit, m_instructionsLimit)}));
    return page;
}

QWidget *SettingsPage::relationship()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = column(page);
    layout->addWidget(
        formCard(QStringLiteral("聊天偏好"),
                 {selectField(
                      QStringLiteral("相处风格"), styleOptions(), [this] { return m_form.style; },
                      [this](const QString &value) { m_form.style = value; }),
                  selectField(
                      QStringLiteral("回复长度"), lengthOptions(), [this] { return m_form.length; },
                      [this](const QString &value) { m_form.length = value; })}));

    auto *card = new ui::OutlinedCard;
    ui::SwitchRow *proactive = switchRow(QStringLiteral("主动联系"), QStringLiteral("周期心跳"),
                                         &SettingsForm::proactive);
    proactive->setObjectName(QStringLiteral("settings-proactive"));
    card->contentLayout()->addWidget(proactive);
    card->contentLayout()->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, card));
    ui::SwitchRow *quiet = switchRow(QStringLiteral("免打扰时段"), QString(), &SettingsForm::quiet);
    quiet->setObjectName(QStringLiteral("settings-quiet"));
    card->contentLayout()->addWidget(quiet);
    QWidget *start = quietTimeEditor([] { return QStringLiteral("开始时间"); },
                                     [this] { return m_form.quietStart; },
                                     [this](int minutes) { m_form.quietStart = minutes; });
    start->setObjectName(QStringLiteral("settings-quiet-start"));
    card->contentLayout()->addWidget(start);
    QWidget *end = quietTimeEditor(
        [this] {
            return m_form.quietEnd < m_form.quietStart ? QStringLiteral("结束时间（次日）")
                                                       : QStringLiteral("结束时间");
        },
        [this] { return m_form.quietEnd; }, [this](int minutes) { m_form.quietEnd = minutes; });
    end->setObjectName(QStringLiteral("settings-quiet-end"));
    card->contentLayout()->addWidget(end);
    auto *scale = new QWidget(card);
    auto *marks = new QHBoxLayout(scale);
    marks->setContentsMargins(40, 0, 40, 16);
    const QStringList hours {QStringLiteral("0"), QStringLiteral("6"), QStringLiteral("12"),
                             QStringLiteral("18"), QStringLiteral("24 点")};
    for (int i = 0; i < hours.size(); ++i) {
        if (i > 0)
            marks->addStretch(1);
        marks->addWidget(plainLabel(hours.at(i), scale, ui::TextRole::LabelSmall));
    }
    card->contentLayout()->addWidget(scale);
    layout->addWidget(card);
    return page;
}

QWidget *SettingsPage::privacy()
{
    auto *card = new ui::OutlinedCard;
    ui::SwitchRow *memory = switchRow(QStringLiteral("长期记忆"),
                                      QStringLiteral("关闭后暂停提取和使用画像，已有记忆保留"),
                                      &SettingsForm::memory);
    memory->setObjectName(QStringLiteral("settings-memory"));
    card->contentLayout()->addWidget(memory);
    card->contentLayout()->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, card));
    return card;
}

QWidget *SettingsPage::appearance()
{
    auto *card = new ui::OutlinedCard;
    auto *dark = new ui::SwitchRow(QStringLiteral("深色模式"), QString(), card);
    dark->setObjectName(QStringLiteral("settings-dark"));
    connect(dark->toggle(), &QAbstractButton::clicked, this, [this](bool on) {
        if (m_handover.setDark)
            m_handover.setDark(on);
        m_form.dark = on;
        refresh();
        runDetached(save(true));
    });
    bind([this, dark] {
        const QSignalBlocker quiet(dark->toggle());
        dark->toggle()->setChecked(m_form.dark);
    });
    card->contentLayout()->addWidget(dark);
    return card;
}

QWidget *SettingsPage::campus()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = column(page);
    layout->addWidget(
        plainLabel(QStringLiteral("统一身份认证"), page, ui::TextRole::HeadlineMedium));
    QLabel *note
        = plainLabel(QStringLiteral("校园账号的连接还在准备中，暂时不能在这里设置。"), page);
    note->setObjectName(QStringLiteral("settings-campus-note"));
    layout->addWidget(note);
    return page;
}

QWidget *SettingsPage::aboutPage()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = column(page);
    auto *card = new ui::OutlinedCard;
    auto *product = new QWidget(card);
    QVBoxLayout *texts = column(product, 2);
    texts->setContentsMargins(16, 12, 16, 12);
    texts->addWidget(plainLabel(QStringLiteral("芷岫"), product, ui::TextRole::BodyLarge));
    texts->addWidget(plainLabel(QString::fromLatin1(appVersion)
                                    + QStringLiteral("\n棠青大学人工智能学院数字伙伴"),
                                product));
    card->contentLayout()->addWidget(product);
    layout->addWidget(card);
    auto *updates = new ui::OutlinedCard;
    QPushButton *update = tile(QStringLiteral("检查更新"), QStringLiteral("settings-check-update"));
    update->setParent(updates);
    connect(update, &QPushButton::clicked, this, [this] {
        if (m_session)
            runDetached(checkAppUpdate(this, m_session->client(), m_session->platform()));
    });
    updates->contentLayout()->addWidget(update);
    layout->addWidget(updates);
    auto *actions = new ui::OutlinedCard;
    QPushButton *debug
        = tile(QStringLiteral("注意力调试"), QStringLiteral("settings-attention-debug"));
    debug->setParent(actions);
    connect(debug, &QPushButton::clicked, this,
            [this] { runDetached(exitSettings(m_handover.attentionDebug)); });
    actions->contentLayout()->addWidget(debug);
    QPushButton *help = tile(QStringLiteral("使用说明"), QStringLiteral("settings-help"));
    help->setParent(actions);
    connect(help, &QPushButton::clicked, this,
            [this] { runDetached(exitSettings(m_handover.help)); });
    actions->contentLayout()->addWidget(help);
    layout->addWidget(actions);
    return page;
}

} // namespace zhixiu
