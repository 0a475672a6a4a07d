#include "models_page/personal_models_page.h"

#include "service/account.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "session/session.h"
#include "ui/announcer.h"
#include "ui/answer_dialog.h"
#include "ui/buttons.h"
#include "ui/form_fields.h"
#include "ui/list_row.h"
#include "ui/log.h"
#include "ui/notice.h"
#include "ui/switch_row.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

namespace zhixiu {

namespace {

QLabel *note(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(ui::currentTheme().font(ui::TextRole::BodyMedium));
    return label;
}

std::optional<QString> blankGives(const QString &text, const QString &error)
{
    return text.trimmed().isEmpty() ? std::optional<QString>(error) : std::nullopt;
}

const std::vector<std::pair<QString, QString>> profileNames
    = {{QStringLiteral("custom"), QStringLiteral("自定义接口")},
       {QStringLiteral("tqu"), QStringLiteral("棠大接口")}};

QString profileName(const QString &id)
{
    for (const auto &[each, name] : profileNames) {
        if (each == id)
            return name;
    }
    return id;
}

// The limit as typed, or none; the field's validator has refused anything else already.
std::optional<qint64> limitOrNone(const QString &typed)
{
    try {
        return tokenLimitOf(typed);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

QString countText(const std::optional<qint64> &count)
{
    return count ? QString::number(*count) : QStringLiteral("—");
}

QString durationText(qint64 ms)
{
    if (ms < 1000)
        return QStringLiteral("%1 毫秒").arg(ms);
    return QStringLiteral("%1 秒").arg(double(ms) / 1000.0, 0, 'f', 1);
}

QString resultText(const ModelJobEntry &entry)
{
    if (entry.done)
        return QStringLiteral("完成");
    if (entry.status == 0)
        return QStringLiteral("失败（未收到响应）");
    return QStringLiteral("失败（%1）").arg(entry.status);
}

ui::ListRow *jobRow(const ModelJobEntry &entry, QWidget *parent)
{
    const QString title = entry.at.toLocalTime().toString(QStringLiteral("M月d日 HH:mm"))
        + QStringLiteral(" · ") + profileName(entry.profile) + QStringLiteral(" · ") + entry.model;
    const QString subtitle = resultText(entry) + QStringLiteral(" · 用时 ")
        + durationText(entry.durationMs) + QStringLiteral(" · 输入 ")
        + countText(entry.usage.prompt) + QStringLiteral(" · 输出 ")
        + countText(entry.usage.completion) + QStringLiteral(" · 合计 ")
        + countText(entry.usage.total);
    auto *row = new ui::ListRow(title, subtitle, {}, parent);
    row->setObjectName(QStringLiteral("models-log-row"));
    row->setAccessibleName(title + QStringLiteral("，") + subtitle);
    // A Tab stop, so that the keyboard scrolls the log into view and a reader says each job.
    row->setFocusPolicy(Qt::TabFocus);
    return row;
}

} // namespace

PersonalModelsPage::PersonalModelsPage(Session &session, QWidget *parent)
    : ui::Page(QStringLiteral("模型接口"), parent)
    , m_session(&session)
    , m_worker(&session.personalModels())
    , m_progress(new QProgressBar(this))
    , m_scroll(new QScrollArea(this))
    , m_errorLine(new QLabel(this))
    , m_form(new QWidget(this))
    , m_switch(new ui::SwitchRow(QStringLiteral("使用个人模型接口"),
                                 QStringLiteral("开启后由本机直连；关闭后使用芷岫提供的模型"),
                                 m_form))
    , m_profiles(new ui::SegmentedControl(QStringLiteral("models-profile"), profileNames, m_form))
    , m_base(new ui::TextField(QStringLiteral("models-base"),
                               QStringLiteral("接口地址（Base URL）"), m_form))
    , m_key(new ui::TextField(QStringLiteral("models-key"), QStringLiteral("API Key"), m_form))
    , m_model(new ui::TextField(QStringLiteral("models-model"), QStringLiteral("模型名称"), m_form))
    , m_formatChoice(new ui::DropDownField(
          QStringLiteral("models-format"), QStringLiteral("思考协议"),
          {{QStringLiteral("deepseek"), QStringLiteral("DeepSeek")},
           {QStringLiteral("openai"), QStringLiteral("OpenAI reasoning_effort")},
           {QStringLiteral("qwen"), QStringLiteral("Qwen enable_thinking")},
           {QStringLiteral("none"), QStringLiteral("模型不支持思考参数")}},
          m_form))
    , m_limit(new ui::TextField(QStringLiteral("models-limit"), QStringLiteral("每日 token 上限"),
                                m_form))
    , m_test(ui::makeButton(ui::ButtonVariant::Outlined, QStringLiteral("测试连接"), m_form))
    , m_testResult(note(QString(), m_form))
    , m_tquNote(
          note(QStringLiteral("棠大接口需先在学校平台申请个人密钥。额度及可用模型以学校平台为准。"),
               m_form))
    , m_status(note(QString(), m_form))
    , m_save(ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("保存"), m_form))
    , m_logSummary(note(QString(), m_form))
    , m_log(new QWidget(m_form))
{
    setObjectName(QStringLiteral("personal-models-page"));
    m_progress->setObjectName(QStringLiteral("models-loading"));
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(160);
    body()->addWidget(m_progress, 0, Qt::AlignCenter);

    auto *content = new QWidget;
    auto *outer = new QHBoxLayout(content);
    outer->setContentsMargins(24, 24, 24, 24);
    auto *column = new QVBoxLayout;
    column->setSpacing(16);
    outer->addStretch(1);
    outer->addLayout(column, 100);
    outer->addStretch(1);
    content->setMaximumWidth(640 + 48);
    m_errorLine->setObjectName(QStringLiteral("models-error"));
    m_errorLine->setTextFormat(Qt::PlainText);
    m_errorLine->setWordWrap(true);
    QPalette palette = m_errorLine->palette();
    palette.setColor(QPalette::WindowText, ui::currentTheme().colors.error);
    m_errorLine->setPalette(palette);
    column->addWidget(m_errorLine);
    m_form->setParent(content);
    column->addWidget(m_form);
    column->addStretch(1);
    m_scroll->setWidget(content);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    body()->addWidget(m_scroll, 1);

    auto *form = new QVBoxLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(16);
    form->addWidget(m_switch);
    form->addWidget(m_profiles);
    m_base->editor()->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    form->addWidget(m_base);
    m_key->setSecret(QStringLiteral("显示密钥"), QStringLiteral("隐藏密钥"));
    form->addWidget(m_key);
    form->addWidget(m_model);
    form->addWidget(m_formatChoice);
    m_limit->setHelper(QStringLiteral("留空表示不限；当天用量达到后暂停接单，次日自动恢复"));
    form->addWidget(m_limit);
    m_test->setObjectName(QStringLiteral("models-test"));
    form->addWidget(m_test, 0, Qt::AlignLeft);
    m_testResult->setObjectName(QStringLiteral("models-test-result"));
    form->addWidget(m_testResult);
    form->addWidget(note(QStringLiteral("接口需兼容 OpenAI Chat "
                                        "Completions，并支持工具调用。请选择上下文足以容纳聊天"
                                        "记录的模型，图片能力取决于所选模型。设备离线时，聊天和"
                                        "需要模型的任务会等待恢复。"),
                         m_form));
    m_tquNote->setObjectName(QStringLiteral("models-tqu-note"));
    form->addWidget(m_tquNote);
    m_status->setObjectName(QStringLiteral("models-status"));
    form->addWidget(m_status);
    m_save->setObjectName(QStringLiteral("models-save"));
    form->addWidget(m_save, 0, Qt::AlignLeft);

    auto *logTitle = new QLabel(QStringLiteral("任务记录"), m_form);
    logTitle->setObjectName(QStringLiteral("models-log-title"));
    logTitle->setTextFormat(Qt::PlainText);
    logTitle->setFont(ui::currentTheme().font(ui::TextRole::TitleMedium));
    form->addSpacing(8);
    form->addWidget(logTitle);
    m_logSummary->setObjectName(QStringLiteral("models-log-summary"));
    form->addWidget(m_logSummary);
    m_log->setObjectName(QStringLiteral("models-log"));
    m_log->setAccessibleName(QStringLiteral("任务记录"));
    auto *rows = new QVBoxLayout(m_log);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    form->addWidget(m_log);

    m_base->setValidator([this](const QString &base) -> std::optional<QString> {
        try {
            ModelProfile {base, m_model->text(), QString()}.endpoint();
            return std::nullopt;
        } catch (const FormatError &error) {
            return error.text();
        }
    });
    m_key->setValidator([this](const QString &key) {
        return m_enabled ? blankGives(key, QStringLiteral("请填写密钥")) : std::nullopt;
    });
    m_model->setValidator([this](const QString &model) {
        return m_enabled ? blankGives(model, QStringLiteral("请填写模型名称")) : std::nullopt;
    });
    m_limit->setValidator([](const QString &typed) -> std::optional<QString> {
        try {
            tokenLimitOf(typed);
            return std::nullopt;
        } catch (const FormatError &error) {
            return error.text();
        }
    });

    m_switch->setObjectName(QStringLiteral("models-enabled"));
    m_switch->toggle()->setObjectName(QStringLiteral("models-enabled-switch"));
    connect(m_switch->toggle(), &QAbstractButton::clicked, this, [this](bool on) {
        if (m_saving)
            return rebuild();
        m_enabled = on;
        edited();
    });
    connect(m_profiles, &ui::SegmentedControl::selected, this, &PersonalModelsPage::switchProfile);
    for (ui::TextField *field : {m_base, m_key, m_model, m_limit})
        connect(field, &ui::TextField::edited, this, &PersonalModelsPage::edited);
    connect(m_formatChoice, &ui::DropDownField::chosen, this, [this](const QString &format) {
        if (m_saving)
            return rebuild();
        m_format = format;
        edited();
    });
    connect(m_save, &QPushButton::clicked, this, [this] { runDetached(save()); });
    connect(m_test, &QPushButton::clicked, this, [this] { runDetached(testConnection()); });
    connect(m_worker, &PersonalModels::changed, this, [this] {
        m_status->setText(m_worker ? m_worker->status() : QString());
        showJobLog();
    });
    setPopGuard([this] { return guard(); });
    showKeyPlace();

    rebuild();
    runDetached(load());
}

QCoro::Task<void> PersonalModelsPage::load()
{
    QPointer<PersonalModelsPage> self(this);
    try {
        if (!m_session || !m_worker)
            throw StateError(QStringLiteral("请先连接聊天服务"));
        QCoro::Task<ChatSession> reading = loadChatSession(m_session->client());
        const ChatSession session = co_await reading;
        if (!self || !m_worker)
            co_return;
        QCoro::Task<void> starting = m_worker->initialize(session.timelineId);
        co_await starting;
        if (!self || !m_worker)
            co_return;
        m_drafts.clear();
        for (const auto &[id, profile] : m_worker->profiles())
            m_drafts.emplace(id, profile.copy());
        m_selected = m_worker->selected();
        m_enabled = m_worker->enabled();
        m_status->setText(m_worker->status());
        showKeyPlace();
        fill();
        showJobLog();
    } catch (...) {
        qCDebug(lcUi) << "model settings not read:" << currentErrorKind();
        if (self) {
            m_error = QStringLiteral("暂时无法读取本机配置，请重新打开");
            m_loadFailed = true;
        }
    }
    if (!self)
        co_return;
    m_loading = false;
    rebuild();
}

void PersonalModelsPage::capture()
{
    m_drafts[m_selected]
        = ModelProfile {m_base->text().trimmed(), m_model->text().trimmed(),
                        m_key->text().trimmed(), m_format, limitOrNone(m_limit->text())};
}

void PersonalModelsPage::fill()
{
    const auto found = m_drafts.find(m_selected);
    if (found == m_drafts.end())
        return;
    m_base->setText(found->second.base);
    m_key->setText(found->second.key);
    m_model->setText(found->second.model);
    m_format = found->second.format;
    const std::optional<qint64> limit = found->second.dailyTokenLimit;
    m_limit->setText(limit ? QString::number(*limit) : QString());
}

void PersonalModelsPage::switchProfile(const QString &id)
{
    // A limit that cannot be kept stays in view with its message until it is corrected.
    if (m_saving || id == m_selected || !m_limit->validate())
        return rebuild();
    capture();
    m_selected = id;
    fill();
    edited();
}

void PersonalModelsPage::edited()
{
    m_unsaved = true;
    rebuild();
}

void PersonalModelsPage::rebuild()
{
    m_progress->setVisible(m_loading);
    m_scroll->setVisible(!m_loading);
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setVisible(bool(m_error));
    m_form->setVisible(!m_loadFailed);
    m_switch->toggle()->setChecked(m_enabled);
    m_switch->setEnabled(!m_saving);
    m_profiles->setCurrent(m_selected);
    m_profiles->setEnabled(!m_saving);
    m_formatChoice->setValue(m_format);
    m_formatChoice->setEnabled(!m_saving);
    m_tquNote->setVisible(m_selected == QLatin1String("tqu"));
    m_save->setText(m_saving ? QStringLiteral("保存中…") : QStringLiteral("保存"));
    m_save->setEnabled(!m_saving && m_unsaved);
    m_test->setText(m_testing ? QStringLiteral("测试中…") : QStringLiteral("测试连接"));
    m_test->setEnabled(!m_testing);
    m_testResult->setVisible(!m_testResult->text().isEmpty());
}

// The store knows where its key is once it has used it, which a save makes sure of.
void PersonalModelsPage::showKeyPlace()
{
    const bool keyFile
        = m_session && m_session->platform().secureStore->keyPlace() == platform::KeyPlace::KeyFile;
    m_key->setHelper(QStringLiteral("仅保存在这台设备，不上传服务器\n")
                     + (keyFile ? QStringLiteral("密钥保存在本机仅本人可读的密钥文件中")
                                : QStringLiteral("密钥保存在本机的系统密钥环中")));
}

void PersonalModelsPage::showJobLog()
{
    const ModelJobLog *log = m_worker ? m_worker->jobLog() : nullptr;
    const QDate today = m_worker ? m_worker->today() : QDate();
    m_logSummary->setText(QStringLiteral("今天 %1 次任务，共 %2 tokens")
                              .arg(log ? log->jobsOn(today) : 0)
                              .arg(log ? log->tokensOn(today) : 0));
    const std::size_t size = log ? log->entries().size() : 0;
    const auto shown = std::pair {size, size > 0 ? log->entries().front().at : QDateTime()};
    if (m_logShown == shown)
        return;
    m_logShown = shown;
    qDeleteAll(m_log->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
    if (size == 0) {
        auto *empty = note(QStringLiteral("还没有任务记录"), m_log);
        empty->setObjectName(QStringLiteral("models-log-empty"));
        m_log->layout()->addWidget(empty);
        return;
    }
    for (const ModelJobEntry &entry : log->entries())
        m_log->layout()->addWidget(jobRow(entry, m_log));
}

QCoro::Task<void> PersonalModelsPage::testConnection()
{
    if (m_testing)
        co_return;
    QPointer<PersonalModelsPage> self(this);
    m_testing = true;
    m_testResult->clear();
    rebuild();
    // The page's own: closing the page aborts the request.
    auto *http = new QNetworkAccessManager(this);
    QCoro::Task<QString> testing = PersonalModels::testConnection(
        http, ModelProfile {m_base->text(), m_model->text(), m_key->text(), m_format});
    const QString outcome = co_await testing;
    if (!self)
        co_return;
    http->deleteLater();
    m_testing = false;
    m_testResult->setText(outcome);
    ui::announce(this, outcome);
    rebuild();
}

QCoro::Task<bool> PersonalModelsPage::save()
{
    if (m_saving)
        co_return false;
    // All three, so that every invalid field shows its message.
    const bool baseValid = m_base->validate();
    const bool keyValid = m_key->validate();
    const bool modelValid = m_model->validate();
    const bool limitValid = m_limit->validate();
    if (!baseValid || !keyValid || !modelValid || !limitValid)
        co_return false;
    QPointer<PersonalModelsPage> self(this);
    QPointer<PersonalModels> worker = m_worker;
    if (!worker)
        co_return false;
    m_saving = true;
    m_error.reset();
    rebuild();
    capture();
    const PersonalModels::Profiles remembered = worker->profiles();
    PersonalModels::Profiles copies;
    for (const auto &[id, profile] : m_drafts)
        copies.emplace(id, profile.copy());
    worker->setProfiles(std::move(copies));
    std::exception_ptr failure;
    try {
        QCoro::Task<void> saving = worker->save(m_enabled, m_selected, m_drafts.at(m_selected));
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
        if (worker)
            worker->setProfiles(remembered);
    }
    if (!self)
        co_return !failure;
    if (!failure) {
        m_unsaved = false;
        showKeyPlace();
        ui::showNotice(this, QStringLiteral("已保存"));
        m_saving = false;
        rebuild();
        co_return true;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &error) {
        m_error = error.text();
    } catch (const StateError &error) {
        m_error = error.text();
    } catch (...) {
        qCDebug(lcUi) << "model settings not saved:" << currentErrorKind();
        m_error = QStringLiteral("保存失败，请检查网络后重试");
    }
    m_saving = false;
    rebuild();
    co_return false;
}

QCoro::Task<bool> PersonalModelsPage::guard()
{
    if (m_exiting || (!m_unsaved && !m_saving))
        co_return true;
    runDetached(exit());
    co_return false;
}

QCoro::Task<void> PersonalModelsPage::exit()
{
    if (m_saving)
        co_return;
    QPointer<PersonalModelsPage> self(this);
    if (m_unsaved) {
        QCoro::Task<std::optional<QString>> asking = ui::askAnswer(
            this, QStringLiteral("answer"), QStringLiteral("要保存修改吗？"), QString(),
            {{QStringLiteral("stay"), QStringLiteral("继续编辑")},
             {QStringLiteral("discard"), QStringLiteral("放弃修改")},
             {QStringLiteral("save"), QStringLiteral("保存并退出"), true}});
        const std::optional<QString> answer = co_await asking;
        if (!self || !answer || *answer == QLatin1String("stay"))
            co_return;
        if (*answer == QLatin1String("save")) {
            QCoro::Task<bool> saving = save();
            const bool saved = co_await saving;
            if (!saved)
                co_return;
        }
    }
    if (!self)
        co_return;
    m_exiting = true;
    close();
}

} // namespace zhixiu
