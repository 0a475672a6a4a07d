// The content of the seven settings pages and the form pieces they share.

#include "admin/admin_page.h"
#include "campus_settings/campus_settings.h"
#include "desktop/windows_exit.h"
#include "models_page/personal_models_page.h"
#include "platform/device_notifications.h"
#include "platform/preferences.h"
#include "service/detached_task.h"
#include "session/campus_part.h"
#include "session/notifications_part.h"
#include "session/session.h"
#include "settings/settings_page.h"
#include "ui/navigator.h"

#include "settings/app_update_dialog.h"
#include "settings/color_swatch.h"
#include "settings/quiet_hours_range.h"
#include "settings/text_limit.h"
#include "ui/app_theme.h"
#include "ui/card.h"
#include "ui/divider.h"
#include "ui/flow_row.h"
#include "ui/form_fields.h"
#include "ui/labels.h"
#include "ui/license_page.h"
#include "ui/list_row.h"
#include "ui/log.h"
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

// The layout belongs to the widget, which must not have one already. Margins start at zero so that
// nested columns add no padding of their own; callers that want some set it on the widget's layout
// afterwards.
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
    // The height follows the font's line spacing: at 20 pixels a line, a range of 3 to 5 lines
    // becomes 84 to 124 pixels with the frame added.
    const int line = editor->fontMetrics().lineSpacing();
    // Padding and border of the outlined field style.
    const int frame = 24;
    editor->setMinimumHeight(line * minLines + frame);
    editor->setMaximumHeight(line * maxLines + frame);
    // Tab moves on to the next control instead of typing a tab character, so the keyboard can
    // leave the field.
    editor->setTabChangesFocus(true);
}

// Reads the timetable copy only so that the account knows whether there is one; the page
// follows the account's changes.
QCoro::Task<void> lookForClassTimetable(QCoro::Task<std::optional<campus::ClassTimetable>> reading)
{
    // The timetable itself is dropped here. Nobody awaits this task once it is detached, so a
    // failed read ends in the log rather than as an exception without a handler.
    try {
        co_await reading;
    } catch (...) {
        qCDebug(lcUi) << "timetable copy not read:" << currentErrorKind();
    }
}

} // namespace

// Ties one boolean of the form to a switch in both directions. A click writes the member through
// edit(), and the binding writes the member back to the switch. The pointer to member picks the
// field, so the same code serves every on/off value of SettingsForm passed to it.
ui::SwitchRow *SettingsPage::switchRow(const QString &title, const QString &subtitle,
                                       bool SettingsForm::*value)
{
    auto *row = new ui::SwitchRow(title, subtitle);
    // clicked comes from the user and not from setChecked(), so filling the switch from the form
    // does not count as an edit.
    connect(row->toggle(), &QAbstractButton::clicked, this,
            [this, value](bool on) { edit([this, value, on] { m_form.*value = on; }); });
    bind([this, row, value] {
        // setChecked() emits toggled when the state changes. The blocker keeps a refill from the
        // form from reaching listeners as if the switch had been flipped.
        const QSignalBlocker quiet(row->toggle());
        row->toggle()->setChecked(m_form.*value);
    });
    return row;
}

// The controls may arrive without a parent: adding them to the card's layout makes them children
// of the card, which then deletes them.
QWidget *SettingsPage::formCard(const QString &title, const QList<QWidget *> &controls)
{
    auto *card = new ui::OutlinedCard(24);
    card->contentLayout()->setSpacing(16);
    card->contentLayout()->addWidget(plainLabel(title, card, ui::TextRole::TitleLarge));
    for (QWidget *control : controls)
        card->contentLayout()->addWidget(control);
    return card;
}

// Builds a captioned drop-down whose value is the option text itself, not its index. The field
// reads and writes through `current` and `setter`, so it does not know which member of the form it
// edits. Changing the wording of an option therefore changes the stored value too.
QWidget *SettingsPage::selectField(const QString &label, const QStringList &options,
                                   std::function<QString()> current,
                                   std::function<void(QString)> setter)
{
    auto *field = new QWidget;
    QVBoxLayout *layout = column(field, 4);
    QLabel *caption = plainLabel(label, field, ui::TextRole::BodySmall);
    layout->addWidget(caption);
    auto *box = new ui::DropDown(field);
    box->setAccessibleName(label);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    box->setMinimumHeight(48);
    caption->setBuddy(box);
    layout->addWidget(box);
    // activated is also emitted when the user picks the entry that is already selected, so the
    // choice is compared with the current value first and an unchanged one makes no edit.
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
        // The list is rebuilt only when it differs, for example when an unknown value has to be
        // added. With options A and B and a stored X it becomes A, B, X; once A is chosen, the
        // next run drops X again.
        if (shown != items) {
            box->clear();
            box->addItems(items);
        }
        // The value is in the list by now, as it was appended if absent, so indexOf() cannot
        // return -1 and leave the box blank.
        box->setCurrentIndex(int(items.indexOf(value)));
    });
    return field;
}

// Wraps an editor with an optional caption, a counter and a TextLimit. The editor must be a
// QLineEdit or a QPlainTextEdit, since the limit is attached to one of these two. `limitOut` is a
// reference to the caller's pointer, so the page keeps the limiter it needs for later calls.
QWidget *SettingsPage::textField(QWidget *editor, const QString &name, const QString &hint,
                                 const QString &label, int limit, TextLimit *&limitOut)
{
    auto *field = new QWidget;
    QVBoxLayout *layout = column(field, 4);
    editor->setObjectName(name);
    // QWidget has no placeholder setter, but both editor classes have a property of this name, so
    // setting it by name serves either.
    editor->setProperty("placeholderText", hint);
    // Without a caption the hint is what assistive tools read out, so the field is not left
    // nameless.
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
    // The limiter becomes a child of the editor and is destroyed with it; the pointer handed out
    // must not be used after that.
    if (auto *line = qobject_cast<QLineEdit *>(editor))
        limitOut = new TextLimit(line, limit, counter);
    else
        limitOut = new TextLimit(qobject_cast<QPlainTextEdit *>(editor), limit, counter);
    // The change passed on is empty, because the new text already sits in the editor. Unlike the
    // switches and drop-downs, nothing is assigned to m_form here.
    connect(limitOut, &TextLimit::edited, this, [this] { edit({}); });
    return field;
}

// Edits one end of the quiet period, held as minutes since midnight. The hour is only displayed
// and the minute can be chosen; whole times are set with the QuietHoursRange bar in
// relationship(). The label is a function because the caption of the end time depends on the other
// values.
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
    auto *minutes = new ui::DropDown(row);
    // Entries run from 00 to 59 in order, so an entry's index is its minute. The handler and the
    // binding both rely on this and would pick wrong minutes if entries were skipped or reordered.
    for (int m = 0; m < 60; ++m)
        minutes->addItem(QStringLiteral("%1 分").arg(m, 2, 10, QLatin1Char('0')), m);
    layout->addWidget(minutes);
    connect(minutes, &QComboBox::activated, this, [this, time, setter](int minute) {
        // Integer division drops the old minutes and keeps the hour: 1350 (22:30) gives 1320, and
        // choosing 45 makes it 1365 (22:45). time() is read when the change runs, so the hour is
        // the current one.
        edit([time, setter, minute] { setter(time() / 60 * 60 + minute); });
    });
    bind([this, name, hour, minutes, label, time] {
        // 1350 is split into 22 for the hour label and 30 for the minute box.
        const int value = time();
        name->setText(label());
        hour->setText(QStringLiteral("%1 时").arg(value / 60));
        minutes->setAccessibleName(label() + QStringLiteral("分钟"));
        const QSignalBlocker quiet(minutes);
        minutes->setCurrentIndex(value % 60);
        // 1440 stands for the end of the day and shows as 24 with minute 00. Adding minutes to it
        // would pass the day's end, 30 giving 1470, so the box is disabled there as well as while
        // quiet hours are off.
        minutes->setEnabled(m_form.quiet && value < 1440);
    });
    return row;
}

// Makes a clickable row without a parent; callers set one or add it to a layout. The object name
// is the handle for finding the row, and the subtitle doubles as its accessible description.
ui::ListRow *SettingsPage::tile(const QString &title, const QString &name, ui::Icon icon,
                                const QString &subtitle, bool opensPage)
{
    auto *row = new ui::ListRow(title, subtitle, {icon, true, opensPage});
    row->setObjectName(name);
    row->setAccessibleDescription(subtitle);
    return row;
}

// Shows who is signed in and the actions on that account. The rows are built once, and the binding
// adapts them to the account's state, so a change of role or a running action needs no rebuild.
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
    ui::ListRow *models = tile(QStringLiteral("模型接口"), QStringLiteral("settings-models"),
                               ui::Icon::Settings, QStringLiteral("自定义接口 · 棠大接口"), true);
    models->setParent(card);
    // Session and navigator are tested at the time of the click, not when the row is built,
    // because either may be absent. The push is a coroutine that a slot cannot await, so it is run
    // detached.
    connect(models, &QAbstractButton::clicked, this, [this] {
        if (m_session && navigator())
            runDetached(navigator()->push(new PersonalModelsPage(*m_session)));
    });
    card->contentLayout()->addWidget(models);
    ui::ListRow *admin = tile(QStringLiteral("管理员页面"), QStringLiteral("settings-admin"),
                              ui::Icon::AdminPanel, QString(), true);
    admin->setParent(card);
    connect(admin, &QAbstractButton::clicked, this, [this] {
        if (m_session && navigator())
            runDetached(navigator()->push(new AdminPage(*m_session)));
    });
    card->contentLayout()->addWidget(admin);
    ui::ListRow *password
        = tile(QStringLiteral("修改密码"), QStringLiteral("settings-password"), ui::Icon::Lock);
    password->setParent(card);
    // Changing the password and signing out share accountAction(); true selects the password,
    // false signing out. m_accountBusy disables both rows, so one cannot be clicked while the
    // other is under way.
    connect(password, &QAbstractButton::clicked, this,
            [this] { runDetached(accountAction(true)); });
    card->contentLayout()->addWidget(password);
    ui::ListRow *signOut
        = tile(QStringLiteral("退出登录"), QStringLiteral("sign-out"), ui::Icon::ArrowBack);
    signOut->setParent(card);
    connect(signOut, &QAbstractButton::clicked, this,
            [this] { runDetached(accountAction(false)); });
    card->contentLayout()->addWidget(signOut);
    // A development account can sign out but not change its password, and the accessible
    // description then gives the reason for the disabled row. It is cleared for other accounts so
    // that the text does not linger.
    bind([this, username, admin, password, signOut] {
        username->setText(m_username);
        // The only way into the administration pages.
        admin->setVisible(m_admin);
        password->setEnabled(!m_development && !m_accountBusy);
        password->setAccessibleDescription(m_development ? QStringLiteral("开发账号不能修改密码")
                                                         : QString());
        signOut->setEnabled(!m_accountBusy);
    });
    return card;
}

// Builds the cards for the free texts and the gender. The three editors and their limiters are
// kept in members because their text is not copied into m_form here, while the gender goes through
// m_form like the other choices.
QWidget *SettingsPage::profile()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = column(page);

    // The editors start without a parent; textField() moves them into its own widget, which owns
    // them from then on.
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

    // This field has no label, so textField() draws no caption and uses the hint as the accessible
    // name; the card's title takes the place of the caption.
    m_instructions = new QPlainTextEdit;
    setLineRange(m_instructions, 5, 10);
    layout->addWidget(
        formCard(QStringLiteral("额外系统指令"),
                 {textField(m_instructions, QStringLiteral("settings-instructions"),
                            QStringLiteral("例如：我吐槽的时候先陪我聊聊，不急着给建议"), QString(),
                            kInstructionsLimit, m_instructionsLimit)}));
    return page;
}

// Builds the chat preferences and the quiet hours. The switch, both minute boxes and the bar work
// on the same three members, m_form.quiet, quietStart and quietEnd, and each is refilled by a
// binding, so a change made in one shows in the others.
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
    // Besides its own state, this value decides whether the minute boxes below can be used.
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
            // An end before the start means the period runs over midnight: 22:00 to 07:00 is 1320
            // and 420, so the label adds the next day. Equal times keep the plain label.
            return m_form.quietEnd < m_form.quietStart ? QStringLiteral("结束时间（次日）")
                                                       : QStringLiteral("结束时间");
        },
        [this] { return m_form.quietEnd; }, [this](int minutes) { m_form.quietEnd = minutes; });
    end->setObjectName(QStringLiteral("settings-quiet-end"));
    card->contentLayout()->addWidget(end);
    auto *bar = new QWidget(card);
    QVBoxLayout *barColumn = column(bar, 0);
    barColumn->setContentsMargins(16, 0, 16, 16);
    // The bar reports both ends at once and they are stored within one edit, so no binding sees a
    // new start beside an old end.
    auto *range = new QuietHoursRange(
        m_form.quietStart, m_form.quietEnd, m_form.quiet,
        [this](int start, int end) {
            edit([this, start, end] {
                m_form.quietStart = start;
                m_form.quietEnd = end;
            });
        },
        bar);
    barColumn->addWidget(range);
    // The constructor took the form's values as they were when the page was built; this binding
    // brings in later ones, such as a minute chosen above.
    bind([this, range] { range->setValues(m_form.quietStart, m_form.quietEnd, m_form.quiet); });
    auto *scale = new QWidget(bar);
    auto *marks = new QHBoxLayout(scale);
    // Uses the bar's own side margin so that the scale starts and ends where the bar's track does.
    marks->setContentsMargins(QuietHoursRange::kSideMargin, 0, QuietHoursRange::kSideMargin, 0);
    const QStringList hours {QStringLiteral("0"), QStringLiteral("6"), QStringLiteral("12"),
                             QStringLiteral("18"), QStringLiteral("24 点")};
    // Stretches go between the marks and not outside them, so five marks get four equal gaps and
    // the first and last sit at the edges.
    for (int i = 0; i < hours.size(); ++i) {
        if (i > 0)
            marks->addStretch(1);
        marks->addWidget(plainLabel(hours.at(i), scale, ui::TextRole::LabelSmall));
    }
    barColumn->addWidget(scale);
    card->contentLayout()->addWidget(bar);
    layout->addWidget(card);
    return page;
}

// The switch changes nothing but m_form.memory and takes the same path through edit() as the other
// form switches.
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

// Gathers settings kept in different places. Dark mode lives in the form and is saved at once,
// while the colour and the closing behaviour live in their own stores, whose changed signals
// refresh the page. The bindings read those stores directly, so no second copy can drift from
// them.
QWidget *SettingsPage::appearance()
{
    auto *card = new ui::OutlinedCard;
    auto *dark = new ui::SwitchRow(QStringLiteral("深色模式"), QString(), card);
    dark->setObjectName(QStringLiteral("settings-dark"));
    // Dark mode does not go through edit(). The optional callback switches the theme first, then
    // the form takes the value. That must happen before refresh(), whose binding reads it, and
    // before save().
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
    card->contentLayout()->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, card));

    auto *colorTitle = new QWidget(card);
    QVBoxLayout *titleColumn = column(colorTitle);
    titleColumn->setContentsMargins(16, 16, 16, 12);
    titleColumn->addWidget(
        plainLabel(QStringLiteral("主题色"), colorTitle, ui::TextRole::BodyLarge));
    card->contentLayout()->addWidget(colorTitle);
    auto *swatches = new ui::FlowRow(12, card);
    swatches->setContentsMargins(20, 0, 20, 20);
    QList<ColorSwatch *> buttons;
    for (const AppColor &color : appColors()) {
        auto *swatch = new ColorSwatch(color.color, color.name);
        // `color` is a reference to the loop's element, so the handler captures its own copy of
        // the value.
        connect(swatch, &QAbstractButton::clicked, this,
                [this, rgb = color.color] { runDetached(chooseColor(rgb)); });
        swatches->addWidget(swatch);
        buttons.append(swatch);
    }
    card->contentLayout()->addWidget(swatches);
    // The mark follows the stored seed colour rather than the last click, so a colour set from
    // elsewhere is shown too.
    bind([buttons] {
        for (ColorSwatch *swatch : buttons)
            swatch->setChecked(swatch->color() == appSeedColor());
    });
    connect(&AppThemeStore::instance(), &AppThemeStore::changed, this, &SettingsPage::refresh);
    card->contentLayout()->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, card));

    // Information only: this row has no handler, as the font cannot be chosen here.
    auto *font = new QWidget(card);
    font->setObjectName(QStringLiteral("settings-font"));
    QVBoxLayout *fontTexts = column(font, 2);
    fontTexts->setContentsMargins(16, 12, 16, 12);
    fontTexts->addWidget(plainLabel(QStringLiteral("霞鹜致宋 CL"), font, ui::TextRole::BodyLarge));
    fontTexts->addWidget(plainLabel(QStringLiteral("沿用当前字体，随页面提供"), font));
    card->contentLayout()->addWidget(font);
    card->contentLayout()->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, card));

    auto *closing = new QWidget(card);
    QVBoxLayout *closingColumn = column(closing);
    closingColumn->setContentsMargins(16, 16, 16, 16);
    // Each entry pairs the name used as its value with the text shown. The chosen name comes back
    // through the signal, and chooseCloseBehavior() turns it into the enum value.
    auto *behavior = new ui::DropDownField(
        QStringLiteral("settings-close-behavior"), QStringLiteral("关闭窗口时"),
        {{windowsCloseBehaviorName(WindowsCloseBehavior::Ask), QStringLiteral("每次询问")},
         {windowsCloseBehaviorName(WindowsCloseBehavior::Background), QStringLiteral("留在后台")},
         {windowsCloseBehaviorName(WindowsCloseBehavior::Exit), QStringLiteral("直接退出")}},
        closing);
    closingColumn->addWidget(behavior);
    bind([behavior] { behavior->setValue(windowsCloseBehaviorName(windowsCloseBehavior())); });
    connect(&WindowsCloseBehaviorStore::instance(), &WindowsCloseBehaviorStore::changed, this,
            &SettingsPage::refresh);
    connect(behavior, &ui::DropDownField::chosen, this,
            [this](const QString &name) { runDetached(chooseCloseBehavior(name)); });
    card->contentLayout()->addWidget(closing);
    return card;
}

// The page may be destroyed while the write is pending. The QPointer is therefore checked after
// the wait, before any member is touched; the log line needs no page.
QCoro::Task<void> SettingsPage::chooseColor(QRgb color)
{
    QPointer<SettingsPage> self(this);
    try {
        co_await setAppColor(color);
    } catch (...) {
        qCDebug(lcUi) << "theme colour not saved:" << currentErrorKind();
        if (self)
            notice(QStringLiteral("主题色保存失败，请重试"));
    }
}

// The name is taken by value because the coroutine outlives the signal that started it, and a
// reference could dangle after the wait.
QCoro::Task<void> SettingsPage::chooseCloseBehavior(QString name)
{
    QPointer<SettingsPage> self(this);
    // A name that matches none of the three behaviours falls back to asking, the choice that
    // neither exits nor hides without a question.
    WindowsCloseBehavior chosen = WindowsCloseBehavior::Ask;
    for (const WindowsCloseBehavior behavior :
         {WindowsCloseBehavior::Ask, WindowsCloseBehavior::Background, WindowsCloseBehavior::Exit})
        if (windowsCloseBehaviorName(behavior) == name)
            chosen = behavior;
    try {
        co_await setWindowsCloseBehavior(chosen);
    } catch (...) {
        qCDebug(lcUi) << "close behaviour not saved:" << currentErrorKind();
        if (self)
            notice(QStringLiteral("关窗设置保存失败，请重试"));
    }
    // The store keeps the old value when the write fails; the drop-down shows what it holds.
    if (self)
        refresh();
}

QWidget *SettingsPage::campus()
{
    // The section needs the account's user name, which the first load brings (showCampus).
    m_campusHolder = new QWidget;
    column(m_campusHolder);
    return m_campusHolder;
}

// May be called repeatedly: it does nothing once the section exists, and while the session or its
// campus part is absent it leaves everything as is, so a later call can still succeed. campus()
// must have run before, since the section goes into its holder's layout.
void SettingsPage::showCampus()
{
    if (m_campus || !m_session)
        return;
    if (!m_session->campus())
        return;
    m_campus = new CampusSettings(m_session->campus()->account(), {}, m_campusHolder);
    m_campusHolder->layout()->addWidget(m_campus);
}

// These two choices are device preferences, not part of m_form: a click writes at once, and the
// binding reads the stored values back. The class switch also depends on whether the campus
// account has a timetable.
QWidget *SettingsPage::notificationChoices()
{
    auto *card = new ui::OutlinedCard;
    card->setObjectName(QStringLiteral("settings-notification-choices"));
    auto *quiet = new ui::SwitchRow(QStringLiteral("上课时不打扰"), QString(), card);
    quiet->setObjectName(QStringLiteral("settings-quiet-class"));
    card->contentLayout()->addWidget(quiet);
    card->contentLayout()->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, card));
    auto *content = new ui::SwitchRow(QStringLiteral("通知中显示消息内容"),
                                      QStringLiteral("关闭后通知只写“发来了一条新消息”"), card);
    content->setObjectName(QStringLiteral("settings-notice-content"));
    card->contentLayout()->addWidget(content);

    // The handlers and the binding hold their own share of the preferences, so these stay valid
    // independently of the session pointer.
    const std::shared_ptr<platform::Preferences> preferences
        = m_session ? m_session->platform().preferences : nullptr;
    // Refreshing after failure as well as success matters: the click has already flipped the
    // switch, and reading the preferences again puts it back to what is really stored.
    const auto choose = [this, preferences](const QString &key, bool on) {
        if (!preferences || !preferences->setBoolean(key, on))
            notice(QStringLiteral("通知设置保存失败，请重试"));
        refresh();
    };
    connect(quiet->toggle(), &QAbstractButton::clicked, this,
            [choose](bool on) { choose(NotificationChoices::quietDuringClassKey, on); });
    connect(content->toggle(), &QAbstractButton::clicked, this,
            [choose](bool on) { choose(NotificationChoices::showContentKey, on); });

    // A QPointer turns null when the account is destroyed, and the binding then treats the
    // timetable as absent instead of using a dead object.
    QPointer<campus::CampusAccount> account;
    if (m_session && m_session->campus())
        account = &m_session->campus()->account();
    bind([preferences, account, quiet, content] {
        // Without preferences the defaults of NotificationChoices are shown.
        const NotificationChoices choices
            = preferences ? NotificationChoices::read(*preferences) : NotificationChoices();
        const bool timetable = account && account->hasClassTimetable();
        quiet->setSubtitle(timetable ? QStringLiteral("按本机已同步的课表，上课时间不弹出通知")
                                     : QStringLiteral("先同步课表"));
        // Without a timetable the switch is disabled, but its stored choice still shows and takes
        // part again once a timetable is there.
        quiet->toggle()->setEnabled(timetable);
        const QSignalBlocker quietBlocked(quiet->toggle());
        quiet->toggle()->setChecked(choices.quietDuringClass);
        const QSignalBlocker contentBlocked(content->toggle());
        content->toggle()->setChecked(choices.showContent);
    });
    if (account) {
        // Connected before the read begins, so a change the account signals during the read still
        // refreshes the switch.
        connect(account, &campus::CampusAccount::changed, this, &SettingsPage::refresh);
        runDetached(lookForClassTimetable(account->classTimetable()));
    }
    return card;
}

// Builds the version, update, notification and help entries. Whether the device supports
// notifications is asked once and decides which cards and rows exist at all; the debug, help and
// licence rows are there either way.
QWidget *SettingsPage::aboutPage()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = column(page);
    auto *card = new ui::OutlinedCard;
    auto *product = new QWidget(card);
    QVBoxLayout *texts = column(product, 2);
    texts->setContentsMargins(16, 12, 16, 12);
    texts->addWidget(plainLabel(QStringLiteral("芷岫"), product, ui::TextRole::BodyLarge));
    QLabel *version = plainLabel(QString(), product);
    version->setObjectName(QStringLiteral("settings-version"));
    texts->addWidget(version);
    // Three cases are told apart: not read yet, read with a version, and read without one. The
    // flag is needed because an empty m_appVersion alone could mean either the first or the last.
    bind([this, version] {
        const QString installed = !m_appVersionRead
            ? QStringLiteral("读取版本…")
            : m_appVersion.value_or(QStringLiteral("版本暂不可用"));
        version->setText(installed + QStringLiteral("\n棠青大学人工智能学院数字伙伴"));
    });
    card->contentLayout()->addWidget(product);
    layout->addWidget(card);

    const bool notifications = platform::DeviceNotifications::supported();
    if (notifications) {
        auto *updates = new ui::OutlinedCard;
        ui::ListRow *update = tile(QStringLiteral("检查更新"),
                                   QStringLiteral("settings-check-update"), ui::Icon::Refresh);
        update->setParent(updates);
        // The update check takes its client and platform from the session, so without a session
        // the click does nothing.
        connect(update, &QAbstractButton::clicked, this, [this] {
            if (m_session)
                runDetached(checkAppUpdate(this, m_session->client(), m_session->platform()));
        });
        updates->contentLayout()->addWidget(update);
        layout->addWidget(updates);
    }

    if (notifications)
        layout->addWidget(notificationChoices());

    auto *actions = new ui::OutlinedCard;
    if (notifications) {
        ui::ListRow *test = tile(QStringLiteral("测试通知"), QStringLiteral("settings-test-notice"),
                                 ui::Icon::Mail, QStringLiteral("立即发送一条系统通知"));
        test->setParent(actions);
        connect(test, &QAbstractButton::clicked, this, [this] { runDetached(testNotification()); });
        // The row is disabled while a test is running, so repeated clicks cannot start several at
        // once.
        bind([this, test] { test->setEnabled(!m_testingNotification); });
        actions->contentLayout()->addWidget(test);
        ui::ListRow *system
            = tile(QStringLiteral("通知设置"), QStringLiteral("settings-notice-settings"),
                   ui::Icon::Settings, QStringLiteral("管理通知权限、声音和弹出提醒"));
        system->setParent(actions);
        connect(system, &QAbstractButton::clicked, this,
                [] { runDetached(platform::DeviceNotifications::openSettings()); });
        actions->contentLayout()->addWidget(system);
    }
    ui::ListRow *debug = tile(QStringLiteral("注意力调试"),
                              QStringLiteral("settings-attention-debug"), ui::Icon::Info);
    debug->setParent(actions);
    // The callback is read from m_handover at the click and passed to exitSettings() instead of
    // being called here, so leaving the page stays in that method's hands. The help row works the
    // same way.
    connect(debug, &QAbstractButton::clicked, this,
            [this] { runDetached(exitSettings(m_handover.attentionDebug)); });
    actions->contentLayout()->addWidget(debug);
    ui::ListRow *help
        = tile(QStringLiteral("使用说明"), QStringLiteral("settings-help"), ui::Icon::ChatBubble);
    help->setParent(actions);
    connect(help, &QAbstractButton::clicked, this,
            [this] { runDetached(exitSettings(m_handover.help)); });
    actions->contentLayout()->addWidget(help);
    ui::ListRow *licenses = tile(QStringLiteral("第三方许可"), QStringLiteral("settings-licenses"),
                                 ui::Icon::FileDocument, QString(), true);
    licenses->setParent(actions);
    // The licence page takes no session, so unlike the model and administration pages it opens
    // with just a navigator.
    connect(licenses, &QAbstractButton::clicked, this, [this] {
        if (navigator())
            runDetached(navigator()->push(new ui::LicensePage));
    });
    actions->contentLayout()->addWidget(licenses);
    layout->addWidget(actions);
    return page;
}

} // namespace zhixiu
