/*
 * Carries the user's actions in the campus section from the control to the campus account. Each
 * action method gathers its questions, if it has any, and a function to run, and confirmThenRun()
 * asks, runs and reports. The state stays in the account: the getters read it on each call and
 * fall back to plain values once the account is gone, and the account's changed signal leads to
 * rebuild(). Since dialogs and actions suspend, the section or the account can vanish in between,
 * which is why both are held by guarded pointers there.
 */
#include "campus_settings/campus_settings.h"

#include "campus/school_sites.h"
#include "campus/tqu_session.h"
#include "platform/awaiting.h"
#include "service/detached_task.h"
#include "ui/buttons.h"
#include "ui/labels.h"
#include "ui/notice.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace zhixiu {

using campus::CampusAccount;
using campus::TquSession;
using campus::TquVisitor;

namespace {

QString serviceLabel(const QString &key)
{
    const campus::CampusService *service = campus::campusService(key);
    return service ? service->label : key;
}

// Where an action started: the focused control and the place of the scroll area around the
// section. The control is disabled while the action runs; were it left with the focus, the focus
// would move on to the next control and the scroll area would follow it, so the section holds
// the focus meanwhile and hands it back however the action ends.
class Place
{
public:
    // Takes over the focus only if it lies on a control inside the section. Otherwise m_control
    // stays null and the destructor restores the scroll position alone.
    explicit Place(QWidget *section)
    {
        QWidget *focused = QApplication::focusWidget();
        if (focused && section->isAncestorOf(focused)) {
            m_control = focused;
            section->setFocus(Qt::OtherFocusReason);
        }
        // The nearest scroll area around the section is the one remembered; without one, m_value
        // is never used.
        for (QWidget *widget = section->parentWidget(); widget && !m_scroll;
             widget = widget->parentWidget())
            m_scroll = qobject_cast<QScrollArea *>(widget);
        if (m_scroll)
            m_value = m_scroll->verticalScrollBar()->value();
    }

    // A copy would restore the focus and the scroll position a second time, at a moment of its
    // own.
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;

    // Runs on each way out of the coroutine that holds the object. A control which the action left
    // hidden or disabled doesn't get the focus back.
    ~Place()
    {
        if (m_scroll)
            m_scroll->verticalScrollBar()->setValue(m_value);
        if (m_control && m_control->isVisible() && m_control->isEnabled())
            m_control->setFocus(Qt::OtherFocusReason);
    }

private:
    // Guarded, because the control can be deleted while the action runs: a revoke button in the
    // ledger is replaced at each rebuild().
    QPointer<QWidget> m_control;
    QPointer<QScrollArea> m_scroll;
    int m_value = 0;
};

} // namespace

CampusSettings::CampusSettings(CampusAccount &account, CampusSettingsOptions options,
                               QWidget *parent)
    : QWidget(parent)
    , m_account(&account)
    , m_options(std::move(options))
{
    setObjectName(QStringLiteral("campus-settings"));
    // The section itself is the anchor. It needn't be placed under a navigator yet, as the visitor
    // searches only when a visit starts.
    m_visitor = std::make_shared<campus::NavigatorVisitor>(this, account.platform().random,
                                                           m_options.browser);
    connect(&account, &CampusAccount::changed, this, &CampusSettings::rebuild);
    // build() must come before rebuild(), which uses the views and the bindings made there. The
    // load starts last, so its changes meet a connected signal and finished controls.
    build();
    rebuild();
    runDetached(load());
}

CampusSettings::~CampusSettings() = default;

bool CampusSettings::supported() const
{
    return m_account && m_account->supported();
}

bool CampusSettings::loggedIn() const
{
    return m_account && m_account->loggedIn();
}

bool CampusSettings::ownDevice() const
{
    return m_account && m_account->ownDevice();
}

// Two empty optionals compare equal, so the check on the forgotten source comes first: with
// nothing forgotten, a grant without a source is not leaving. A forgotten "a" matches only a grant
// whose source is "a".
bool CampusSettings::leaving(const std::optional<QString> &source) const
{
    const std::optional<QString> forgotten = m_account ? m_account->leavingSource() : std::nullopt;
    return forgotten && source == forgotten;
}

// A missing account counts as loading, which keeps the content hidden instead of showing default
// states as if they were real.
bool CampusSettings::loading() const
{
    return !m_account || m_account->loading();
}

bool CampusSettings::busy() const
{
    return m_account && m_account->busy();
}

std::optional<QString> CampusSettings::error() const
{
    return m_account ? m_account->error() : std::nullopt;
}

// The default state without an account lets the bindings run on without checks of their own. The
// same holds for the grades and the services.
campus_api::TimetableState CampusSettings::timetableState() const
{
    return m_account ? m_account->timetable() : campus_api::TimetableState();
}

campus_api::GradesState CampusSettings::gradesState() const
{
    return m_account ? m_account->grades() : campus_api::GradesState();
}

std::shared_ptr<TquSession> CampusSettings::session() const
{
    return m_account ? m_account->session() : nullptr;
}

campus_api::ServiceState CampusSettings::serviceState(const QString &key) const
{
    return m_account ? m_account->service(key) : campus_api::ServiceState();
}

std::vector<ConsentLedgerRow> CampusSettings::ledger() const
{
    if (!m_account)
        return {};
    return consentLedger(m_account->timetable(), m_account->grades(), m_account->services(),
                         m_account->uploads());
}

// The lambda is a coroutine that ends at once, so a caller gets a finished task to await in this
// case too. It captures nothing, hence nothing can dangle after the call.
QCoro::Task<void> CampusSettings::load()
{
    if (!m_account)
        return []() -> QCoro::Task<void> {
            co_return;
        }();
    return m_account->load();
}

// The common path of the user's actions. The parameters are taken by value because they must live
// in the coroutine frame across each suspension; references to a caller's temporaries would dangle
// after the first co_await.
QCoro::Task<void> CampusSettings::confirmThenRun(std::vector<Question> questions, Action action,
                                                 QString done)
{
    // Tested after each co_await before a member is touched, since the section may be deleted
    // while a dialog is open or the action runs.
    QPointer<CampusSettings> self(this);
    if (!m_account || m_account->busy())
        co_return;
    // Made before the first dialog takes the focus, and destroyed with the coroutine's locals, so
    // a refusal, a failure and a success all bring the user back to the same spot.
    Place place(this);
    // An empty list skips straight to the action. With two questions, a no to the first means the
    // second is never put.
    for (const Question &question : questions) {
        QCoro::Task<bool> asking = confirm(question.title, question.body, question.confirmLabel);
        const bool confirmed = co_await asking;
        if (!self)
            co_return;
        // The switch the user flipped shows the stored state again until the action says
        // otherwise.
        rebuild();
        // The account is tested here as well, because it can go away separately from the section
        // while the question is open.
        if (!confirmed || !m_account)
            co_return;
    }
    // Local handles stand in for the members while the action runs: the shared pointer keeps the
    // visitor alive even if the section is deleted, and the guarded pointer tells afterwards
    // whether the account still exists.
    QPointer<CampusAccount> account = m_account;
    const std::shared_ptr<campus::NavigatorVisitor> visitor = m_visitor;
    // The function object stays in this frame until the task is done, and its captures with it.
    QCoro::Task<bool> running = action(*account, *visitor);
    const bool finished = co_await running;
    if (!self || !account)
        co_return;
    // A success without a text passes silently, as does a failure for which the account holds no
    // error.
    if (finished && !done.isEmpty())
        ui::showNotice(this, done);
    else if (const std::optional<QString> failure = account->error(); !finished && failure)
        ui::showNotice(this, *failure);
}

// Builds a dialog, opens it and suspends until it closes. Every outcome but a press of the accept
// button, including the loss of the dialog, comes back as false.
QCoro::Task<bool> CampusSettings::confirm(QString title, QString body, QString confirmLabel)
{
    // The dialog is a child of the section and is destroyed with it; the guarded pointer makes
    // that visible after the wait.
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("campus-confirm-dialog"));
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(360);
    dialog->setMaximumWidth(560);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(16);
    column->addWidget(ui::plainLabel(title, dialog, ui::TextRole::HeadlineSmall));
    // The bodies are long; the buttons stay in reach on a small screen.
    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("campus-confirm-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QLabel *text = ui::plainLabel(body, scroll);
    text->setObjectName(QStringLiteral("campus-confirm-body"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Needed for the setFocus() further down and for reading by keyboard.
    text->setFocusPolicy(Qt::StrongFocus);
    text->setAccessibleName(title);
    text->setAccessibleDescription(body);
    scroll->setWidget(text);
    // The text area grows with the dialog between these bounds, and a longer body scrolls inside
    // it.
    scroll->setMinimumHeight(120);
    scroll->setMaximumHeight(420);
    column->addWidget(scroll, 1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton *cancel = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消"), dialog);
    cancel->setObjectName(QStringLiteral("campus-confirm-cancel"));
    QPushButton *accept = ui::makeButton(ui::ButtonVariant::Filled, confirmLabel, dialog);
    accept->setObjectName(QStringLiteral("campus-confirm-accept"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // one of them even with the focus on the text.
    for (QPushButton *button : {cancel, accept})
        button->setAutoDefault(false);
    row->addWidget(cancel);
    row->addWidget(accept);
    column->addLayout(row);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    // open() returns at once and blocks only the parent window's input, with no nested event loop;
    // the answer arrives through the finished signal.
    dialog->open();
    // The body first: a key pressed out of habit must not consent.
    text->setFocus();
    QCoro::Task<bool> closing = platform::emittedOrGone(dialog.data(), &QDialog::finished);
    const bool finished = co_await closing;
    if (!finished || !dialog)
        co_return false;
    // Escape and the window's close button reject the dialog, so they read as a no.
    const bool accepted = dialog->result() == QDialog::Accepted;
    // Deferred, since the coroutine may be resumed from within the dialog's own signal.
    dialog->deleteLater();
    co_return accepted;
}

// Without a session, or while an action runs, no question is put at all and the caller gets a
// finished task.
QCoro::Task<void> CampusSettings::login()
{
    if (!session() || busy())
        return []() -> QCoro::Task<void> {
            co_return;
        }();
    std::vector<Question> questions;
    // A device that is logged in gets two dialogs, first about giving up the present login and
    // then about the risks. One that is logged out gets only the second.
    if (loggedIn())
        questions.push_back(
            {QStringLiteral("重新登录棠大账号"),
             QStringLiteral("准备换个账号，或重新验证登录吗？我们会先关闭校园访问，清除服务器保存"
                            "的校园数据和连接。登录后，您可以重新选择要开启的功能。"),
             QStringLiteral("继续重新登录")});
    questions.push_back(
        {QStringLiteral("登录前请确认"),
         QStringLiteral(
             "登录前，有几件事想让您了解。通过芷岫登录棠青大学统一身份认证，可能触发学校的安全验"
             "证、登录限制，甚至账号冻结。请确认您愿意使用，并自愿接受这些风险。\n\n本设备会直接"
             "连接学校完成登录。默认不保存密码；如果您开启保持登录，密码会加密保存在本设备，方便登"
             "录过期后自动恢复，不会上传服务器。统一认证主会话也只留在本设备上；同步课表和成绩不会"
             "上传登录凭据。如果您另外开启学业状态、智慧青棠消息或空闲教室查询，对应功能的登录会话"
             "会加密保存在学校管理的芷岫服务器，方便以后直接查询。\n\n我们重视您的隐私，也尽最大"
             "可能保证您的数据留在校内。登录并不等于开放校园数据，每个功能都由您自己选择。课表和模"
             "型运行上下文加密保存；回答问题时，相关数据会交给模型服务处理，回答中引用的内容可能留"
             "在聊天里。\n\n您可以随时关闭校园访问，我们会停止查询，删除服务器保存的对应校园数据"
             "和登录会话。已有聊天、文件，以及模型已经处理的内容无法随之撤回。"),
         QStringLiteral("我了解并同意")});
    return confirmThenRun(std::move(questions), [](CampusAccount &account, TquVisitor &visitor) {
        return account.login(visitor);
    });
}

QCoro::Task<void> CampusSettings::logout()
{
    if (!session() || busy())
        return []() -> QCoro::Task<void> {
            co_return;
        }();
    // The visitor goes unused: logging out opens no campus page.
    return confirmThenRun(
        {{QStringLiteral("退出棠大登录"),
          QStringLiteral("退出后，我们会清除本设备上的学校登录，关闭全部校园访问，并删除服务器保"
                         "存的校园数据和连接。已有聊天会保留。"),
          QStringLiteral("退出并关闭访问")}},
        [](CampusAccount &account, TquVisitor &) { return account.logout(); });
}

// Asks nothing beforehand, so the account's action starts right away.
QCoro::Task<void> CampusSettings::updateLogin()
{
    return confirmThenRun({}, [](CampusAccount &account, TquVisitor &visitor) {
        return account.updateLogin(visitor);
    });
}

// Both directions are confirmed, as switching off deletes the stored timetable.
QCoro::Task<void> CampusSettings::changeAccess(bool value)
{
    const Question question = value
        ? Question {QStringLiteral("允许访问课程表"),
                    QStringLiteral("开启后，芷岫就能帮您看课表了。默认只上传课程名称、星期、节次、"
                                   "周次和上课时间，教师、教室等信息由您另外选择是否开放。回答问题"
                                   "时，相关数据会交给模型服务处理。开启后点一次同步，就能获取当前"
                                   "学期的全部课程。"),
                    QStringLiteral("允许访问")}
        : Question {
            QStringLiteral("关闭课表访问"),
            QStringLiteral("关闭后，芷岫就不能再查看或同步您的课表了，我们也会删除服务器保"
                           "存的课表。本设备的学校登录会保留，已有聊天和文件不会随之删除。"),
            QStringLiteral("关闭并删除")};
    return confirmThenRun({question}, [value](CampusAccount &account, TquVisitor &) {
        // The second argument is the complete timetable. It is false in both directions, so that
        // wider grant has to be given on its own through changeFull().
        return account.setTimetableAccess(value, false);
    });
}

// Only widening the grant needs a yes; narrowing it runs at once. Timetable access itself stays on
// either way: true becomes (true, true) and false becomes (true, false).
QCoro::Task<void> CampusSettings::changeFull(bool value)
{
    std::vector<Question> questions;
    if (value)
        questions.push_back(
            {QStringLiteral("允许完整课表访问"),
             QStringLiteral("这样芷岫还能帮您查老师、教室等信息。您课表里的教师、教室、教学班、课"
                            "程性质、备注等全部字段都会上传。学校登录凭据和其他校园业务不在其中。"
                            "开启后，再同步一次课表就好了。"),
             QStringLiteral("允许完整访问")});
    return confirmThenRun(std::move(questions), [value](CampusAccount &account, TquVisitor &) {
        return account.setTimetableAccess(true, value);
    });
}

// Asks in both directions, like the timetable access, and leaves that grant untouched.
QCoro::Task<void> CampusSettings::changeGrades(bool value)
{
    const Question question = value
        ? Question {QStringLiteral("允许访问成绩与学分"),
                    QStringLiteral("开启后，芷岫可以帮您查看成绩和学分。我们只上传课程名称、课程代"
                                   "码、学年学期、成绩、学分、绩点、课程性质、考试性质和成绩备注，"
                                   "不上传学校登录凭据、学号或姓名。数据加密保存，回答时相关内容会"
                                   "交给模型服务处理。是否开放成绩，由您单独决定。"),
                    QStringLiteral("允许访问")}
        : Question {QStringLiteral("关闭成绩与学分访问"),
                    QStringLiteral("关闭后，芷岫就不能再查看您的成绩了，我们会删除服务器保存的成"
                                   "绩。已有聊天会保留。"),
                    QStringLiteral("关闭并删除")};
    return confirmThenRun({question}, [value](CampusAccount &account, TquVisitor &) {
        return account.setGradesAccess(value);
    });
}

// Switching off goes to closeService() and needs no browser visit; switching on hands the visitor
// to connectService(). The key is captured by value, because the function runs only after this
// method has returned.
QCoro::Task<void> CampusSettings::changeService(QString key, bool value)
{
    const QString label = serviceLabel(key);
    if (!value)
        return confirmThenRun(
            {{QStringLiteral("关闭") + label,
              QStringLiteral("关闭后，芷岫就不能再帮您查询") + label
                  + QStringLiteral("了。我们会删除这个功能在服务器保存的登录会话和查询缓存，已有"
                                   "聊天会保留。"),
              QStringLiteral("关闭并删除")}},
            [key](CampusAccount &account, TquVisitor &) { return account.closeService(key); });
    // Stays empty for a key without a text of its own, and the question then shows the common part
    // alone.
    QString paragraph;
    if (key == u"messages")
        paragraph = QStringLiteral(
            "\n\n芷岫默认只看未读消息的列表和摘要，不主动标记已读。已经读过的消息可以查看正文；如"
            "果您想让芷岫看未读消息的完整正文，需要另外开启，学校可能会把它变成已读。");
    else if (key == u"study_status")
        paragraph = QStringLiteral(
            "\n\n您可以直接问芷岫：还差多少学分、哪些课已经修完、培养方案有哪些要求。");
    else if (key == u"empty_classroom")
        paragraph = QStringLiteral("\n\n告诉芷岫您想去的校区和时间，就能查空闲教室。结果来自学校课"
                                   "表，现场是否有人还需要您到场看看。");
    const QString common = QStringLiteral(
        "开启后，您直接问芷岫就好，不用每次手动同步。我们会将这个功能的登录会话加密保存在学校管理"
        "的芷岫服务器，方便在您需要时向学校查询。密码和统一认证主会话仍只留在本设备。开启保持登录"
        "后，我们会自动恢复连接；学校要求验证码时，再请您验证一下。\n\n我们重视您的隐私，也尽最大"
        "可能保证您的数据留在校内。授权数据只用于您开启的校园查询和芷岫回答，不作其他用途。查询缓"
        "存和模型上下文加密保存；为了回答您的问题，相关内容会交给当前模型服务处理。\n\n您可以随时"
        "关闭。我们会删除这个功能的登录会话和查询缓存；已有聊天、文件，以及模型已经处理的内容无法"
        "随之撤回。");
    return confirmThenRun(
        {{QStringLiteral("允许查询") + label, common + paragraph, QStringLiteral("同意并连接")}},
        [key](CampusAccount &account, TquVisitor &visitor) {
            // The unread detail is off on a new connection; it has a question of its own in
            // changeUnreadDetail().
            return account.connectService(visitor, key, false);
        },
        label + QStringLiteral("已连接，以后直接问芷岫就好"));
}

// There is no separate call for this flag: the messages service is connected again with the new
// value, in both directions. That is why switching it off also takes the visitor and ends with the
// notice about a connection. Only switching on is confirmed.
QCoro::Task<void> CampusSettings::changeUnreadDetail(bool value)
{
    std::vector<Question> questions;
    if (value)
        questions.push_back(
            {QStringLiteral("读取未读消息完整正文"),
             QStringLiteral("想让芷岫帮您看未读消息的完整内容吗？芷岫不会主动标记已读，但学校可能"
                            "在打开正文时自动把消息变成已读，目前还无法确认。如果您介意，可以先不"
                            "开，芷岫仍能帮您看列表和摘要。"),
             QStringLiteral("我了解并允许")});
    const QString key = QStringLiteral("messages");
    return confirmThenRun(
        std::move(questions),
        [key, value](CampusAccount &account, TquVisitor &visitor) {
            return account.connectService(visitor, key, value);
        },
        serviceLabel(key) + QStringLiteral("已连接，以后直接问芷岫就好"));
}

// Connects without asking. The reconnect button uses it for a grant already in force and passes
// the stored unread-detail choice, so reconnecting doesn't change what was agreed to.
QCoro::Task<void> CampusSettings::connectService(QString key, bool allowUnreadDetail)
{
    return confirmThenRun(
        {},
        [key, allowUnreadDetail](CampusAccount &account, TquVisitor &visitor) {
            return account.connectService(visitor, key, allowUnreadDetail);
        },
        serviceLabel(key) + QStringLiteral("已连接，以后直接问芷岫就好"));
}

// Needs no question, since its button shows only under an enabled grant. The notice appears only
// if the account reports success.
QCoro::Task<void> CampusSettings::sync()
{
    return confirmThenRun(
        {},
        [](CampusAccount &account, TquVisitor &visitor) { return account.syncTimetable(visitor); },
        QStringLiteral("当前学期全部课表已同步"));
}

// Works like sync(), for the grades.
QCoro::Task<void> CampusSettings::syncGrades()
{
    return confirmThenRun(
        {}, [](CampusAccount &account, TquVisitor &visitor) { return account.syncGrades(visitor); },
        QStringLiteral("全部已公布成绩与学分已同步"));
}

} // namespace zhixiu
