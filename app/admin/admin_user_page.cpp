#include "admin/admin_user_page.h"

#include "admin/admin_page.h"
#include "admin/admin_policy_page.h"
#include "admin/admin_preferences_dialog.h"
#include "admin/admin_widgets.h"
#include "platform/awaiting.h"
#include "service/admin_api.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/json_fields.h"
#include "session/session.h"
#include "ui/answer_dialog.h"
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/card.h"
#include "ui/icons.h"
#include "ui/labels.h"
#include "ui/list_row.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/shown_name.h"
#include "ui/switch_row.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace zhixiu {

using json = nlohmann::ordered_json;
using admin_api::list;
using admin_api::object;
using admin_api::text;
using json_fields::isObject;
using json_fields::isTrue;
using json_fields::member;

namespace {

constexpr int kMaxWidth = 1000;

struct TabInfo
{
    const char *title;
    const char *subPath;
};

const TabInfo kTabs[AdminUserPage::kTabCount] = {
    {"资料与账号", ""}, {"聊天记录", "/messages"}, {"记忆与关注", ""}, {"校园数据", "/campus"},
    {"文件", "/files"}, {"任务", "/activity"},     {"用量", "/usage"},
};

// The lists a "more" page adds to; the messages come before the ones held, being older.
const char *const kMergedLists[] = {"messages", "files", "documents", "tasks", "jobs", "requests"};

QString valueText(const json &object, const char *key)
{
    const json *value = member(object, key);
    return value ? text(*value) : QStringLiteral("暂无");
}

QString timeOf(const json &object, const char *key)
{
    const json *value = member(object, key);
    return adminTime(value ? *value : json());
}

bool present(const json &object, const char *key)
{
    const json *value = member(object, key);
    return value && !value->is_null();
}

QLabel *selectable(const QString &content, QWidget *parent)
{
    QLabel *label = ui::plainLabel(content, parent, ui::TextRole::BodyLarge);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFocusPolicy(Qt::StrongFocus);
    label->setAccessibleName(content.left(64));
    return label;
}

ui::ListRow *row(const QString &title, const QString &subtitle, QWidget *parent,
                 std::optional<ui::Icon> leading = std::nullopt)
{
    return new ui::ListRow(title, subtitle, {leading, false, false}, parent);
}

QString onOff(const json &object, const char *key)
{
    return isTrue(object, key) ? QStringLiteral("开启") : QStringLiteral("关闭");
}

} // namespace

AdminUserPage::AdminUserPage(Session &session, json summary, QWidget *parent)
    : ui::Page(shownName(text(summary, "username")), parent)
    , m_session(&session)
    , m_summary(std::move(summary))
    , m_refresh(ui::makeIconButton(ui::Icon::Refresh, QStringLiteral("刷新详情"), this))
    , m_tabs(new QTabBar(this))
    , m_progress(new QProgressBar(this))
    , m_stack(new QStackedWidget(this))
    , m_errorText(ui::plainLabel(QString(), this))
    , m_retry(ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("重试"), this))
{
    setObjectName(QStringLiteral("admin-user-page"));
    m_refresh->setObjectName(QStringLiteral("admin-user-refresh"));
    appBar()->addTrailing(m_refresh);

    m_tabs->setObjectName(QStringLiteral("admin-user-tabs"));
    m_tabs->setAccessibleName(QStringLiteral("账号分页"));
    m_tabs->setExpanding(false);
    m_tabs->setUsesScrollButtons(true);
    m_tabs->setFocusPolicy(Qt::StrongFocus);
    for (const TabInfo &tab : kTabs)
        m_tabs->addTab(QString::fromUtf8(tab.title));
    body()->addWidget(m_tabs, 0, Qt::AlignLeft);
    m_progress->setObjectName(QStringLiteral("admin-user-loading"));
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    body()->addWidget(m_progress);

    auto *failed = new QWidget(m_stack);
    auto *failedColumn = new QVBoxLayout(failed);
    failedColumn->addStretch(1);
    m_errorText->setObjectName(QStringLiteral("admin-user-error"));
    m_errorText->setAlignment(Qt::AlignCenter);
    admin::paintAsError(m_errorText);
    failedColumn->addWidget(m_errorText, 0, Qt::AlignHCenter);
    m_retry->setObjectName(QStringLiteral("admin-user-retry"));
    failedColumn->addWidget(m_retry, 0, Qt::AlignHCenter);
    failedColumn->addStretch(1);
    m_stack->addWidget(failed);
    auto *waiting = new QProgressBar(m_stack);
    waiting->setObjectName(QStringLiteral("admin-user-waiting"));
    waiting->setRange(0, 0);
    waiting->setMaximumWidth(160);
    auto *waitingHolder = new QWidget(m_stack);
    auto *waitingLayout = new QVBoxLayout(waitingHolder);
    waitingLayout->addWidget(waiting, 0, Qt::AlignCenter);
    m_stack->addWidget(waitingHolder);
    body()->addWidget(m_stack, 1);

    const auto reload = [this] {
        const bool more = false;
        runDetached(load(more));
    };
    connect(m_refresh, &QToolButton::clicked, this, reload);
    connect(m_retry, &QPushButton::clicked, this, reload);
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) { chooseTab(index); });

    setLoading(false);
    rebuild();
    reload();
}

QString AdminUserPage::base() const
{
    return admin_api::userBase(m_summary);
}

json AdminUserPage::account() const
{
    if (m_detail && isObject(*m_detail, "account"))
        return m_detail->at("account");
    return m_summary;
}

void AdminUserPage::chooseTab(int index)
{
    if (index < 0 || index >= kTabCount || index == m_tab)
        return;
    if (m_loading) {
        const QSignalBlocker blocker(m_tabs);
        m_tabs->setCurrentIndex(m_tab);
        return;
    }
    m_tab = index;
    m_tabData = json::object();
    {
        const QSignalBlocker blocker(m_tabs);
        m_tabs->setCurrentIndex(index);
    }
    rebuild();
    const bool more = false;
    runDetached(load(more));
}

QString AdminUserPage::moreQuery() const
{
    switch (m_tab) {
    case 1: {
        const json messages = list(m_tabData, "messages");
        return QStringLiteral("?before_seq=")
            + (messages.empty() ? QString() : text(messages.front(), "seq"));
    }
    case 4:
    case 5:
        return QStringLiteral("?offset=") + text(m_tabData, "next_offset");
    case 6:
        return QStringLiteral("?before_seq=") + text(m_tabData, "next_before_seq");
    default:
        return QString();
    }
}

QCoro::Task<void> AdminUserPage::load(bool more)
{
    if (m_loading || !m_session)
        co_return;
    QPointer<AdminUserPage> self(this);
    setLoading(true);
    m_error.reset();
    try {
        const QString detailPath = base();
        QCoro::Task<json> reading = admin_api::read(m_session->client(), detailPath);
        json detail = co_await reading;
        if (!self || !m_session)
            co_return;
        const QString subPath = QString::fromUtf8(kTabs[m_tab].subPath);
        json tabData = json::object();
        if (!subPath.isEmpty()) {
            const QString tabPath = base() + subPath + (more ? moreQuery() : QString());
            QCoro::Task<json> tabReading = admin_api::read(m_session->client(), tabPath);
            tabData = co_await tabReading;
            if (!tabData.is_object())
                tabData = json::object();
        }
        if (!self || isClosed())
            co_return;
        if (more) {
            for (const char *key : kMergedLists) {
                const json *fetched = member(tabData, key);
                if (!fetched || !fetched->is_array())
                    continue;
                const json held = list(m_tabData, key);
                json merged = json::array();
                const bool older = std::string_view(key) == "messages";
                for (const json &item : older ? *fetched : held)
                    merged.push_back(item);
                for (const json &item : older ? held : *fetched)
                    merged.push_back(item);
                tabData[key] = std::move(merged);
            }
        }
        m_detail = detail.is_object() ? std::move(detail) : json::object();
        m_tabData = std::move(tabData);
        appBar()->setTitle(shownName(text(account(), "username")));
    } catch (const std::exception &error) {
        if (self)
            m_error = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    setLoading(false);
    rebuild();
}

void AdminUserPage::setLoading(bool loading)
{
    QWidget *focus = QApplication::focusWidget();
    if (loading && m_rowsHolder && focus && m_rowsHolder->isAncestorOf(focus))
        m_focused = focus->objectName();
    m_loading = loading;
    m_progress->setVisible(loading);
    m_refresh->setEnabled(!loading);
    m_retry->setEnabled(!loading);
    if (m_rowsHolder) {
        for (QAbstractButton *button : m_rowsHolder->findChildren<QAbstractButton *>()) {
            // Data cards, documents and downloads do not take the flag.
            if (button->property("busyDisables").toBool())
                button->setEnabled(!loading);
        }
    }
}

void AdminUserPage::rebuild()
{
    if (m_rowsHolder) {
        m_stack->removeWidget(m_rowsHolder);
        // Out of the tree at once; deleted later, as its own click may have led here.
        m_rowsHolder->hide();
        m_rowsHolder->setParent(nullptr);
        m_rowsHolder->deleteLater();
        m_rowsHolder = nullptr;
    }
    m_errorText->setText(m_error.value_or(QString()));
    if (m_error) {
        m_stack->setCurrentIndex(0);
        return;
    }
    if (!m_detail) {
        m_stack->setCurrentIndex(1);
        return;
    }
    const admin::CentredColumn column = admin::centredColumn(kMaxWidth, 16, m_stack);
    column.scroll->setObjectName(QStringLiteral("admin-user-rows"));
    m_rowsHolder = column.scroll;
    m_cards = 0;
    content(column.column);
    column.column->addStretch(1);
    m_stack->addWidget(m_rowsHolder);
    m_stack->setCurrentWidget(m_rowsHolder);
    setLoading(m_loading);
    if (!m_loading && !m_focused.isEmpty()) {
        auto *again = m_rowsHolder->findChild<QWidget *>(std::exchange(m_focused, QString()));
        if (again && again->isEnabled() && again->focusPolicy() != Qt::NoFocus)
            again->setFocus();
        else
            m_tabs->setFocus();
    }
}

QWidget *AdminUserPage::dataCard(const QString &name, const QString &title, json value)
{
    return new admin::DataCard(QStringLiteral("admin-card-%1-%2").arg(name).arg(m_cards++), title,
                               std::move(value));
}

QWidget *AdminUserPage::moreButton(bool more)
{
    if (!more)
        return nullptr;
    auto *button
        = ui::makeButton(ui::ButtonVariant::Text,
                         m_tab == 1 ? QStringLiteral("加载更早消息") : QStringLiteral("加载更多"));
    button->setObjectName(QStringLiteral("admin-user-more"));
    button->setProperty("busyDisables", true);
    connect(button, &QPushButton::clicked, this, [this] {
        const bool next = true;
        runDetached(load(next));
    });
    return button;
}

void AdminUserPage::content(QVBoxLayout *rows)
{
    switch (m_tab) {
    case 0:
        return profileTab(rows);
    case 1:
        return messagesTab(rows);
    case 2:
        return memoryTab(rows);
    case 3:
        return campusTab(rows);
    case 4:
        return filesTab(rows);
    case 5:
        return tasksTab(rows);
    default:
        return usageTab(rows);
    }
}

void AdminUserPage::profileTab(QVBoxLayout *rows)
{
    const json &detail = *m_detail;
    const json shown = account();
    const bool admin = isTrue(shown, "admin");
    const bool disabled = isTrue(shown, "disabled");
    rows->addWidget(row(shownName(text(shown, "username")),
                        (admin ? QStringLiteral("管理员") : QStringLiteral("普通用户"))
                            + QStringLiteral(" · ")
                            + (disabled ? QStringLiteral("登录已停用") : QStringLiteral("登录正常"))
                            + QLatin1Char('\n') + valueText(detail, "active_sessions")
                            + QStringLiteral(" 个有效会话 · ") + valueText(detail, "file_count")
                            + QStringLiteral(" 个文件"),
                        nullptr));

    const json quota = object(detail, "message_quota");
    const json *limit = member(quota, "limit");
    const QString quotaText = (isTrue(quota, "requires_binding") ? QStringLiteral("等待校园绑定")
                                                                 : QStringLiteral("可以聊天"))
        + QStringLiteral(" · ")
        + (!limit || limit->is_null()
               ? QStringLiteral("消息不限量")
               : QStringLiteral("每日 ") + text(*limit) + QStringLiteral(" 条"))
        + QStringLiteral(" · 今天已用 ") + valueText(quota, "used") + QStringLiteral(" 条");
    auto *policyCard = new ui::OutlinedCard(0);
    auto *policyRow = new ui::ListRow(QStringLiteral("使用权限与额度"), quotaText,
                                      {ui::Icon::Tune, true, true}, policyCard);
    policyRow->setObjectName(QStringLiteral("admin-user-policy"));
    policyCard->contentLayout()->addWidget(policyRow);
    connect(policyRow, &ui::ListRow::clicked, this, [this] { runDetached(openPolicy()); });
    rows->addSpacing(8);
    rows->addWidget(policyCard);

    const json preferences = object(detail, "preferences");
    const json settings = object(preferences, "settings");
    const QString name = text(settings, "name");
    auto *prefsCard = new ui::OutlinedCard(0);
    auto *prefsRow = new ui::ListRow(QStringLiteral("个人资料与偏好"),
                                     (name.isEmpty() ? QStringLiteral("未设置称呼") : name)
                                         + QStringLiteral(" · ") + text(settings, "style")
                                         + QStringLiteral(" · ") + text(settings, "length"),
                                     {std::nullopt, false, false}, prefsCard);
    prefsRow->setObjectName(QStringLiteral("admin-user-preferences"));
    auto *edit = ui::makeIconButton(ui::Icon::Edit, QStringLiteral("编辑资料与偏好"));
    edit->setObjectName(QStringLiteral("admin-user-edit"));
    edit->setProperty("busyDisables", true);
    connect(edit, &QToolButton::clicked, this, [this] { runDetached(editSettings()); });
    prefsRow->addTrailing(edit);
    prefsCard->contentLayout()->addWidget(prefsRow);
    if (const QString about = text(settings, "about"); !about.isEmpty())
        prefsCard->contentLayout()->addWidget(row(QStringLiteral("个人介绍"), about, prefsCard));
    if (const QString more = text(settings, "instructions"); !more.isEmpty())
        prefsCard->contentLayout()->addWidget(row(QStringLiteral("额外偏好"), more, prefsCard));
    prefsCard->contentLayout()->addWidget(
        row(QStringLiteral("记忆 / 主动联系"),
            onOff(settings, "memory") + QStringLiteral(" / ") + onOff(settings, "proactive"),
            prefsCard));
    rows->addSpacing(8);
    rows->addWidget(prefsCard);

    auto *actions = new QWidget;
    auto *actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 8, 0, 8);
    actionRow->setSpacing(8);
    std::vector<std::pair<QString, QString>> buttons;
    if (!admin)
        buttons.emplace_back(QStringLiteral("reset_password"), QStringLiteral("重置密码"));
    buttons.emplace_back(QStringLiteral("revoke_sessions"), QStringLiteral("退出全部设备"));
    if (!admin)
        buttons.emplace_back(disabled ? QStringLiteral("enable") : QStringLiteral("disable"),
                             disabled ? QStringLiteral("恢复登录") : QStringLiteral("停用登录"));
    for (const auto &[id, label] : buttons) {
        auto *button = ui::makeButton(ui::ButtonVariant::Outlined, label, actions);
        button->setObjectName(QStringLiteral("admin-action-") + id);
        button->setProperty("busyDisables", true);
        connect(button, &QPushButton::clicked, this, [this, id = id] { runDetached(action(id)); });
        actionRow->addWidget(button);
    }
    actionRow->addStretch(1);
    rows->addWidget(actions);
    rows->addWidget(
        dataCard(QStringLiteral("preferences"), QStringLiteral("全部设置"),
                 member(detail, "preferences") ? *member(detail, "preferences") : json()));
    rows->addWidget(dataCard(QStringLiteral("account"), QStringLiteral("账号标识"), shown));
}

void AdminUserPage::messagesTab(QVBoxLayout *rows)
{
    if (QWidget *more = moreButton(isTrue(m_tabData, "has_more")))
        rows->addWidget(more, 0, Qt::AlignHCenter);
    const json messages = list(m_tabData, "messages");
    if (messages.empty())
        rows->addWidget(ui::plainLabel(QStringLiteral("暂无聊天记录"), nullptr));
    for (const json &message : messages) {
        auto *card = new ui::OutlinedCard(16);
        card->setObjectName(QStringLiteral("admin-message"));
        auto *column = card->contentLayout();
        column->setSpacing(8);
        column->addWidget(ui::plainLabel(
            (text(message, "author") == QLatin1String("user") ? QStringLiteral("用户")
                                                              : QStringLiteral("芷岫"))
                + QStringLiteral(" · ") + timeOf(message, "created_at"),
            card, ui::TextRole::LabelMedium));
        column->addWidget(selectable(text(message, "text"), card));
        if (present(message, "file_id")) {
            const QString filename = shownName(text(message, "filename"));
            auto *file
                = ui::makeButton(ui::ButtonVariant::Text,
                                 filename.isEmpty() ? QStringLiteral("下载附件") : filename, card);
            file->setIcon(ui::icon(ui::Icon::Download, ui::currentTheme().colors.primary));
            file->setObjectName(QStringLiteral("admin-message-file"));
            const json fileObject {{"id", message.at("file_id")}};
            connect(file, &QPushButton::clicked, this,
                    [this, fileObject] { runDetached(download(fileObject)); });
            column->addWidget(file, 0, Qt::AlignLeft);
        }
        if (present(message, "asset_id"))
            column->addWidget(ui::plainLabel(QStringLiteral("文档 ") + text(message, "asset_id")
                                                 + QStringLiteral("，可在文件页查看"),
                                             card));
        if (present(message, "reply_to_message_id"))
            column->addWidget(ui::plainLabel(
                QStringLiteral("引用 ") + text(message, "reply_to_message_id"), card));
        auto *holder = new QWidget;
        auto *margins = new QVBoxLayout(holder);
        margins->setContentsMargins(0, 8, 0, 8);
        margins->addWidget(card);
        rows->addWidget(holder);
    }
}

void AdminUserPage::memoryTab(QVBoxLayout *rows)
{
    const json &detail = *m_detail;
    const json facts = list(object(object(detail, "profile"), "profile"), "facts");
    if (facts.empty())
        rows->addWidget(ui::plainLabel(QStringLiteral("暂无长期画像"), nullptr));
    for (const json &fact : facts)
        rows->addWidget(row(text(fact, "content"), text(fact, "key"), nullptr));
    const json *profile = member(detail, "profile");
    const json *attention = member(detail, "attention");
    rows->addWidget(dataCard(QStringLiteral("profile"), QStringLiteral("画像详情与来源"),
                             profile ? *profile : json()));
    rows->addWidget(dataCard(QStringLiteral("attention"), QStringLiteral("当前关注事项"),
                             attention ? *attention : json()));
}

void AdminUserPage::campusTab(QVBoxLayout *rows)
{
    const json &detail = *m_detail;
    const json timetable = object(detail, "timetable");
    const json grades = object(detail, "grades");
    rows->addWidget(row(QStringLiteral("课表"),
                        !isTrue(timetable, "enabled")   ? QStringLiteral("未授权")
                            : isTrue(timetable, "full") ? QStringLiteral("已授权完整字段")
                                                        : QStringLiteral("已授权基础字段"),
                        nullptr, ui::Icon::School));
    for (const json &term : list(m_tabData, "terms")) {
        const json *data = member(term, "data");
        rows->addWidget(dataCard(QStringLiteral("term"),
                                 text(term, "year") + QStringLiteral(" 学年第 ")
                                     + text(term, "semester") + QStringLiteral(" 学期 · ")
                                     + timeOf(term, "synced_at"),
                                 data ? *data : json()));
    }
    const json records = list(object(m_tabData, "grades"), "records");
    rows->addWidget(
        row(QStringLiteral("成绩与学分"),
            (isTrue(grades, "enabled") ? QStringLiteral("已授权") : QStringLiteral("未授权"))
                + QStringLiteral(" · ") + QString::number(records.size())
                + QStringLiteral(" 条已同步成绩"),
            nullptr));
    for (const json &record : records) {
        const QString credits
            = present(record, "credits") ? text(record, "credits") : QStringLiteral("未知");
        const QString name = QStringLiteral("admin-card-grade-%1").arg(m_cards++);
        rows->addWidget(new admin::DataCard(
            name, shownName(text(record, "course")) + QStringLiteral(" · ") + text(record, "grade"),
            text(record, "year") + QStringLiteral(" / ") + text(record, "semester")
                + QStringLiteral(" 学期 · ") + credits + QStringLiteral(" 学分"),
            [name, record](QWidget *parent) -> QWidget * {
                return new admin::DataCard(name + QStringLiteral("-record"),
                                           QStringLiteral("完整记录"), record, parent);
            }));
    }
    rows->addWidget(dataCard(
        QStringLiteral("campus"), QStringLiteral("同步与授权状态"),
        json {{"timetable", member(detail, "timetable") ? *member(detail, "timetable") : json()},
              {"grades", member(detail, "grades") ? *member(detail, "grades") : json()}}));
}

void AdminUserPage::filesTab(QVBoxLayout *rows)
{
    const json files = list(m_tabData, "files");
    const json documents = list(m_tabData, "documents");
    for (const json &file : files) {
        auto *fileRow = new ui::ListRow(shownName(text(file, "filename")),
                                        valueText(file, "size") + QStringLiteral(" 字节 · ")
                                            + timeOf(file, "created_at"),
                                        {ui::Icon::FileGeneric, false, false});
        fileRow->setObjectName(QStringLiteral("admin-file"));
        auto *get = ui::makeIconButton(ui::Icon::Download, QStringLiteral("下载文件"));
        get->setObjectName(QStringLiteral("admin-file-download"));
        connect(get, &QToolButton::clicked, this, [this, file] { runDetached(download(file)); });
        fileRow->addTrailing(get);
        rows->addWidget(fileRow);
    }
    for (const json &document : documents) {
        auto *documentRow = new ui::ListRow(shownName(text(document, "title")), QString(),
                                            {ui::Icon::FileDocument, true, false});
        documentRow->setObjectName(QStringLiteral("admin-document"));
        connect(documentRow, &ui::ListRow::clicked, this,
                [this, document] { runDetached(openDocument(document)); });
        rows->addWidget(documentRow);
    }
    if (files.empty() && documents.empty())
        rows->addWidget(ui::plainLabel(QStringLiteral("暂无文件"), nullptr));
    if (QWidget *more = moreButton(present(m_tabData, "next_offset")))
        rows->addWidget(more, 0, Qt::AlignHCenter);
}

void AdminUserPage::tasksTab(QVBoxLayout *rows)
{
    const json tasks = list(m_tabData, "tasks");
    const json jobs = list(m_tabData, "jobs");
    for (const json &task : tasks) {
        auto *card = new ui::OutlinedCard(0);
        auto *switchRow
            = new ui::SwitchRow(shownName(text(task, "title")),
                                text(task, "cron") + QStringLiteral(" · ") + text(task, "timezone")
                                    + QLatin1Char('\n') + text(task, "instruction"),
                                card);
        switchRow->setObjectName(QStringLiteral("admin-task"));
        switchRow->toggle()->setObjectName(QStringLiteral("admin-task-switch"));
        switchRow->toggle()->setChecked(isTrue(task, "enabled"));
        switchRow->toggle()->setProperty("busyDisables", true);
        connect(switchRow->toggle(), &QAbstractButton::clicked, this,
                [this, task](bool on) { runDetached(switchTask(task, on)); });
        card->contentLayout()->addWidget(switchRow);
        card->contentLayout()->addWidget(
            dataCard(QStringLiteral("task"), QStringLiteral("运行状态"), task));
        auto *holder = new QWidget;
        auto *margins = new QVBoxLayout(holder);
        margins->setContentsMargins(0, 4, 0, 4);
        margins->addWidget(card);
        rows->addWidget(holder);
    }
    for (const json &job : jobs)
        rows->addWidget(dataCard(QStringLiteral("job"),
                                 shownName(text(job, "description")) + QStringLiteral(" · ")
                                     + text(job, "status"),
                                 job));
    if (tasks.empty() && jobs.empty())
        rows->addWidget(ui::plainLabel(QStringLiteral("暂无任务"), nullptr));
    if (QWidget *more = moreButton(present(m_tabData, "next_offset")))
        rows->addWidget(more, 0, Qt::AlignHCenter);
}

void AdminUserPage::usageTab(QVBoxLayout *rows)
{
    const json &detail = *m_detail;
    const json totals = object(object(detail, "usage"), "totals");
    rows->addWidget(row(valueText(totals, "requests") + QStringLiteral(" 次模型请求"),
                        QStringLiteral("输入 ") + valueText(totals, "input_tokens")
                            + QStringLiteral(" · 输出 ") + valueText(totals, "output_tokens")
                            + QStringLiteral(" tokens\n用量未知 ")
                            + valueText(totals, "usage_unknown_requests") + QStringLiteral(" 次"),
                        nullptr));
    const json *usage = member(detail, "usage");
    rows->addWidget(
        dataCard(QStringLiteral("usage"), QStringLiteral("历史用量汇总"), usage ? *usage : json()));
    for (const json &request : list(m_tabData, "requests"))
        rows->addWidget(dataCard(QStringLiteral("request"),
                                 timeOf(request, "started_at") + QStringLiteral(" · ")
                                     + text(request, "category") + QStringLiteral(" · ")
                                     + text(request, "status"),
                                 request));
    if (QWidget *more = moreButton(present(m_tabData, "next_before_seq")))
        rows->addWidget(more, 0, Qt::AlignHCenter);
}

void AdminUserPage::notice(const QString &message)
{
    if (!isClosed())
        ui::showNotice(this, message);
}

QCoro::Task<void> AdminUserPage::action(QString name)
{
    if (!m_session)
        co_return;
    QPointer<AdminUserPage> self(this);
    json body {{"action", name.toStdString()}};
    // Two accounts may read alike; the id tells them apart.
    const QString named = shownName(text(account(), "username")) + QStringLiteral("（ID ")
        + text(m_summary, "id") + QStringLiteral("）");
    if (name == QLatin1String("reset_password")) {
        const bool creating = false;
        QCoro::Task<std::optional<json>> asking
            = accountCredentials(this, creating, CredentialsForm {named, std::nullopt, {}});
        const std::optional<json> credentials = co_await asking;
        if (!credentials)
            co_return;
        body["password"] = credentials->value("password", std::string());
    } else {
        const QString label = name == QLatin1String("disable") ? QStringLiteral("停用登录")
            : name == QLatin1String("enable")                  ? QStringLiteral("恢复登录")
                                              : QStringLiteral("退出全部设备");
        const QString question = name == QLatin1String("disable")
            ? QStringLiteral("立即撤销登录会话并禁止再次登录。已有聊天和后台任务保留；如需停止主动"
                             "消息，可关闭主动联系并暂停定时任务。")
            : QStringLiteral("确认执行此操作？");
        const QString dialogName = QStringLiteral("admin-action");
        const QString title = label + QStringLiteral(" · ") + named;
        std::vector<ui::Answer> answers {{QStringLiteral("cancel"), QStringLiteral("取消"), false},
                                         {QStringLiteral("confirm"), QStringLiteral("确认"), true}};
        QCoro::Task<std::optional<QString>> asking
            = ui::askAnswer(this, dialogName, title, question, std::move(answers));
        const std::optional<QString> answer = co_await asking;
        if (answer != QStringLiteral("confirm"))
            co_return;
    }
    if (!self || isClosed() || !m_session || m_loading)
        co_return;
    const QString path = base() + QStringLiteral("/actions");
    const QString done = QStringLiteral("已完成");
    co_await postThenReload(path, std::move(body), done);
}

QCoro::Task<void> AdminUserPage::switchTask(json task, bool enabled)
{
    if (!m_session || m_loading)
        co_return;
    const QString path = base() + QStringLiteral("/schedules/")
        + QString::fromLatin1(QUrl::toPercentEncoding(text(task, "id")));
    json body {{"enabled", enabled}};
    const QString done;
    co_await postThenReload(path, std::move(body), done);
}

QCoro::Task<void> AdminUserPage::postThenReload(QString path, json body, QString done)
{
    QPointer<AdminUserPage> self(this);
    setLoading(true);
    try {
        QCoro::Task<json> sending = admin_api::write(m_session->client(), path, std::move(body));
        co_await sending;
        if (self && !done.isEmpty())
            notice(done);
    } catch (const std::exception &error) {
        if (self)
            notice(failureText(error));
    }
    if (!self)
        co_return;
    setLoading(false);
    if (!isClosed()) {
        const bool more = false;
        co_await load(more);
    }
}

QCoro::Task<void> AdminUserPage::download(json file)
{
    if (!m_session)
        co_return;
    QPointer<AdminUserPage> self(this);
    try {
        const QString userBase = base();
        const QString fileId = text(file, "id");
        QCoro::Task<QUrl> ticket = admin_api::fileDownload(m_session->client(), userBase, fileId);
        const QUrl url = co_await ticket;
        if (!self || !m_session)
            co_return;
        if (!m_session->platform().urlOpener->open(url))
            throw MessageError(QStringLiteral("无法打开下载"));
    } catch (const std::exception &error) {
        if (self)
            notice(failureText(error));
    }
}

QCoro::Task<void> AdminUserPage::openDocument(json document)
{
    if (!m_session)
        co_return;
    QPointer<AdminUserPage> self(this);
    json answer;
    try {
        const QString path = base() + QStringLiteral("/documents/")
            + QString::fromLatin1(QUrl::toPercentEncoding(text(document, "id")));
        QCoro::Task<json> reading = admin_api::read(m_session->client(), path);
        answer = co_await reading;
    } catch (const std::exception &error) {
        if (self)
            notice(failureText(error));
        co_return;
    }
    if (!self || isClosed())
        co_return;
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("admin-document-dialog"));
    const QString title = shownName(text(document, "title"));
    dialog->setWindowTitle(title);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 24, 24, 16);
    column->addWidget(ui::plainLabel(title, dialog, ui::TextRole::HeadlineSmall));
    auto *content = new QPlainTextEdit(dialog);
    content->setObjectName(QStringLiteral("admin-document-content"));
    content->setAccessibleName(title);
    content->setReadOnly(true);
    content->setPlainText(text(answer, "content"));
    content->setFixedWidth(700);
    content->setMinimumHeight(360);
    column->addWidget(content);
    auto *close = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("关闭"), dialog);
    close->setObjectName(QStringLiteral("admin-document-close"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignRight);
    dialog->open();
    QCoro::Task<bool> closing = platform::emittedOrGone(dialog.data(), &QDialog::finished);
    co_await closing;
    if (dialog)
        dialog->deleteLater();
}

QCoro::Task<void> AdminUserPage::editSettings()
{
    if (!m_session || !m_detail || m_loading)
        co_return;
    QPointer<AdminUserPage> self(this);
    const json preferences = object(*m_detail, "preferences");
    QCoro::Task<std::optional<json>> editing = AdminPreferencesDialog::edit(this, preferences);
    const std::optional<json> result = co_await editing;
    if (!result || !self || isClosed() || !m_session || m_loading)
        co_return;
    const QString path = base() + QStringLiteral("/settings");
    const QString done = QStringLiteral("资料已保存");
    co_await postThenReload(path, *result, done);
}

QCoro::Task<void> AdminUserPage::openPolicy()
{
    if (!m_session || !navigator())
        co_return;
    QPointer<AdminUserPage> self(this);
    const json shown = account();
    const json *id = member(m_summary, "id");
    const std::optional<json> target = json {
        {"id", id ? *id : json()}, {"username", shownName(text(shown, "username")).toStdString()}};
    auto *page = new AdminPolicyPage(*m_session, target);
    QCoro::Task<std::optional<QVariant>> pushed = navigator()->push(page);
    co_await pushed;
    if (self && !isClosed()) {
        const bool more = false;
        co_await load(more);
    }
}

} // namespace zhixiu
