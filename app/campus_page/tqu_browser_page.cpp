#include "campus_page/tqu_browser_page.h"

#include "campus/tqu_session.h"
#include "service/detached_task.h"
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/labels.h"
#include "ui/switch_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace zhixiu::campus {

namespace {

using Phase = TquBrowserFlow::Phase;

QString titleFor(const TquVisitRequest &request)
{
    switch (request.mode) {
    case TquVisitMode::Service:
        return QStringLiteral("连接校园功能");
    case TquVisitMode::Grades:
        return QStringLiteral("同步成绩与学分");
    case TquVisitMode::Timetable:
        return QStringLiteral("同步课表");
    case TquVisitMode::Login:
    case TquVisitMode::UpdatePassword:
        break;
    }
    return QStringLiteral("棠青大学统一身份认证");
}

QString progressFor(const TquVisitRequest &request)
{
    if (request.mode == TquVisitMode::Grades)
        return QStringLiteral("正在同步全部已公布成绩与学分…");
    if (request.mode == TquVisitMode::Timetable)
        return QStringLiteral("正在同步当前学期全部课表…");
    return QStringLiteral("正在验证登录…");
}

QWidget *twoLineRow(const QString &title, const QString &line, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QVBoxLayout(row);
    QLabel *heading = ui::plainLabel(title, row, ui::TextRole::TitleMedium);
    layout->addWidget(heading);
    layout->addWidget(ui::plainLabel(line, row));
    return row;
}

} // namespace

TquBrowserPage::TquBrowserPage(std::shared_ptr<TquSession> session,
                               std::shared_ptr<platform::SecureRandom> random,
                               TquVisitRequest request, TquBrowserPageOptions options,
                               QWidget *parent)
    : ui::Page(titleFor(request), parent)
{
    const bool background = request.background;
    m_flow = new TquBrowserFlow(std::move(session), std::move(random), std::move(request),
                                std::move(options), this);
    connect(m_flow, &TquBrowserFlow::changed, this, &TquBrowserPage::rebuild);
    connect(m_flow, &TquBrowserFlow::finished, this, &TquBrowserPage::deliver);

    if (background) {
        QToolButton *close = ui::makeIconButton(ui::Icon::Close, QStringLiteral("取消验证"), this);
        close->setObjectName(QStringLiteral("campus-cancel"));
        connect(close, &QToolButton::clicked, m_flow, &TquBrowserFlow::cancel);
        appBar()->setLeading(close);
    }
    // Back closes only after the cleanup; before that it cancels.
    QPointer<TquBrowserFlow> flow = m_flow;
    setPopGuard([flow]() -> QCoro::Task<bool> {
        const bool closed = !flow || flow->phase() == Phase::Closed;
        if (!closed)
            flow->cancel();
        return [](bool pop) -> QCoro::Task<bool> {
            co_return pop;
        }(closed);
    });

    m_verificationRow = twoLineRow(QStringLiteral("请完成学校验证码"),
                                   QStringLiteral("验证一下就好，完成后我们会自动继续"), this);
    m_verificationRow->setObjectName(QStringLiteral("campus-verification"));
    body()->addWidget(m_verificationRow);

    m_manualRow = new QWidget(this);
    m_manualRow->setObjectName(QStringLiteral("campus-manual"));
    auto *manualLayout = new QVBoxLayout(m_manualRow);
    manualLayout->setContentsMargins(0, 0, 0, 0);
    manualLayout->addWidget(twoLineRow(
        QStringLiteral("请在学校页面完成登录"),
        QStringLiteral("密码和验证码只在本设备输入，登录后我们会自动继续"), m_manualRow));
    m_rememberRow
        = new ui::SwitchRow(QStringLiteral("保持登录"),
                            QStringLiteral("密码只加密保存在本设备，关闭后删除"), m_manualRow);
    m_rememberRow->setObjectName(QStringLiteral("campus-remember"));
    manualLayout->addWidget(m_rememberRow);
    connect(m_rememberRow->toggle(), &QAbstractButton::clicked, m_flow,
            &TquBrowserFlow::setRememberLogin);
    body()->addWidget(m_manualRow);

    m_messageRow = new QWidget(this);
    auto *messageLayout = new QHBoxLayout(m_messageRow);
    m_messageLabel = ui::plainLabel(QString(), m_messageRow);
    m_messageLabel->setObjectName(QStringLiteral("campus-message"));
    m_messageLabel->setWordWrap(true);
    messageLayout->addWidget(m_messageLabel, 1);
    QPushButton *retry
        = ui::makeButton(ui::ButtonVariant::Tonal, QStringLiteral("重试"), m_messageRow);
    retry->setObjectName(QStringLiteral("campus-retry"));
    connect(retry, &QPushButton::clicked, m_flow, &TquBrowserFlow::retry);
    messageLayout->addWidget(retry);
    body()->addWidget(m_messageRow);

    // The view stays shown under the progress panel: a hidden page stops its timers and layout.
    auto *viewArea = new QWidget(this);
    m_viewStack = new QStackedLayout(viewArea);
    m_viewStack->setStackingMode(QStackedLayout::StackAll);
    m_progressPanel = new QWidget(viewArea);
    m_progressPanel->setAutoFillBackground(true);
    auto *progressLayout = new QVBoxLayout(m_progressPanel);
    progressLayout->addStretch();
    m_spinner = new QProgressBar(m_progressPanel);
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setMaximumWidth(160);
    m_spinner->setAccessibleName(progressFor(m_flow->request()));
    progressLayout->addWidget(m_spinner, 0, Qt::AlignHCenter);
    m_progressLabel = ui::plainLabel(QString(), m_progressPanel);
    m_progressLabel->setObjectName(QStringLiteral("campus-progress"));
    progressLayout->addWidget(m_progressLabel, 0, Qt::AlignHCenter);
    progressLayout->addStretch();
    m_viewStack->addWidget(m_progressPanel);
    body()->addWidget(viewArea, 1);
    rebuild();
}

TquBrowserPage::~TquBrowserPage()
{
    // The engine owns its view; it must not die with this widget.
    if (m_view) {
        m_view->hide();
        m_view->setParent(nullptr);
    }
}

void TquBrowserPage::setOnResult(std::function<void(std::optional<TquVisitResult>)> onResult)
{
    m_onResult = std::move(onResult);
}

void TquBrowserPage::showEvent(QShowEvent *event)
{
    ui::Page::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    m_flow->start();
}

bool TquBrowserPage::wantsUser() const
{
    return m_wantsUser;
}

void TquBrowserPage::deliver()
{
    const std::optional<TquVisitResult> result = m_flow->result();
    if (m_onResult) {
        m_onResult(result);
        return;
    }
    const std::optional<QVariant> value
        = result ? std::optional(QVariant::fromValue(*result)) : std::nullopt;
    QTimer::singleShot(0, this, [this, value] {
        if (value)
            finish(*value);
        else
            close();
    });
}

void TquBrowserPage::rebuild()
{
    const Phase phase = m_flow->phase();
    const std::optional<QString> message = m_flow->message();
    const bool userNeeded = phase == Phase::ManualLogin || phase == Phase::Verification;
    const bool wanted = m_flow->wantsUser();
    setAttribute(Qt::WA_TransparentForMouseEvents, !wanted);
    if (wanted != m_wantsUser) {
        m_wantsUser = wanted;
        Q_EMIT wantsUserChanged(wanted);
    }
    m_verificationRow->setVisible(phase == Phase::Verification);
    m_manualRow->setVisible(m_flow->onLoginForm());
    {
        const QSignalBlocker blocker(m_rememberRow->toggle());
        m_rememberRow->toggle()->setChecked(m_flow->rememberLogin());
    }
    m_messageRow->setVisible(message.has_value());
    if (message && m_messageLabel->text() != *message) {
        m_messageLabel->setText(*message);
        m_messageLabel->setAccessibleName(*message);
    }
    m_spinner->setVisible(!message);
    m_progressLabel->setText(message ? QStringLiteral("暂未完成") : progressFor(m_flow->request()));
    QWidget *view = m_flow->view();
    if (m_view && m_view != view) {
        m_viewStack->removeWidget(m_view);
        m_view->hide();
        m_view->setParent(nullptr);
        m_view = nullptr;
    }
    if (view && !m_view) {
        m_view = view;
        m_viewStack->addWidget(view);
        view->show();
    }
    QWidget *front = m_view && userNeeded ? m_view.data() : m_progressPanel.data();
    m_viewStack->setCurrentWidget(front);
    front->raise();
    m_progressPanel->setVisible(front == m_progressPanel);
    if (m_view) {
        m_view->setFocusPolicy(userNeeded ? Qt::StrongFocus : Qt::NoFocus);
        m_view->setAttribute(Qt::WA_TransparentForMouseEvents, !userNeeded);
    }
}

} // namespace zhixiu::campus
