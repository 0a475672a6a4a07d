/*
 * Builds the chat screen and keeps its widgets in step with the store. A store change enters
 * through changed(), which measures the scroll position, lets rebuild() copy the store's state
 * into the fixed widgets and queue the message rows, then puts the reader back in place. Positions
 * are measured from the bottom of the list, so 0 means the newest message. The constructor builds
 * the frame before it connects signals and starts loading, while work that needs the finished
 * window waits for afterLaunch(). Coroutines that touch the page after a wait hold a QPointer to
 * it, because the page can close in between.
 */
#include "chat/chat_page.h"
#include "chat/attention_debug_panel.h"
#include "chat/chat_page_parts.h"
#include "chat/chat_search.h"

#include "campus_page/campus_connections.h"
#include "chat/file_drop.h"
#include "chat/message_column.h"
#include "chat/search_bar.h"
#include "service/account.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "session/campus_part.h"
#include "session/session.h"
#include "settings/app_update_dialog.h"
#include "settings/settings_page.h"
#include "text/agent_markdown.h"
#include "text/plain_text.h"
#include "ui/announcer.h"
#include "ui/app_bar.h"
#include "ui/app_theme.h"
#include "ui/buttons.h"
#include "ui/card.h"
#include "ui/divider.h"
#include "ui/launch_cover.h"
#include "ui/log.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/theme.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QCoroTimer>

#include <algorithm>
#include <cmath>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

constexpr int kMaxBodyWidth = 880;
constexpr int kMaxBannerWidth = 480;
constexpr std::chrono::milliseconds kHighlightDuration {1500};
constexpr int kReturnDuration = 280;
constexpr double kQuoteAlignment = 0.45;

QColor secondaryText()
{
    return ui::currentTheme().colors.onSurfaceVariant;
}

// The dot on the return button while newer messages wait below.
class BadgeDot : public QWidget
{
public:
    explicit BadgeDot(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(8, 8);
        // The dot is a child of the return button, so without this a click landing on it would not
        // reach the button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is read at paint time, so a new theme needs no restyling here, just a
        // repaint.
        painter.setBrush(ui::currentTheme().colors.error);
        painter.drawEllipse(rect());
    }
};

} // namespace

namespace page {

// A missing key and a value of another type both give nullopt, so callers need no type check and
// nothing throws: {"id": 5} read with "id" yields nullopt, while {"id": ""} yields an empty
// string.
std::optional<QString> textAt(const json &record, const char *key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// The palette stores a fixed colour that does not follow the theme. The property marks the label
// so that restyle() can find it later and call this again with the new scheme.
void paintSecondary(QLabel *label)
{
    label->setProperty("secondaryText", true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryText());
    label->setPalette(palette);
}

QLabel *smallLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps QLabel from guessing at rich text, so characters such as < show as they
    // are.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui::currentTheme().font(ui::TextRole::BodySmall));
    paintSecondary(label);
    return label;
}

// Returns 0 when the number is missing or not an integer, the same value changed() uses for an
// empty history. A value stored as 2.0 is a float in JSON terms and also gives 0.
qint64 seqOf(const json &record)
{
    const auto found = record.find("seq");
    return found != record.end() && found->is_number_integer() ? found->get<qint64>() : 0;
}

} // namespace page

using page::paintSecondary;
using page::seqOf;
using page::smallLabel;
using page::textAt;

ChatPage::ChatPage(Session &session, ui::Navigator &navigator,
                   std::function<QCoro::Task<void>()> signOut, QWidget *parent)
    : QWidget(parent)
    , m_session(&session)
    , m_store(&session.store())
    , m_navigator(&navigator)
    , m_signOut(std::move(signOut))
    , m_platform(session.platform())
    , m_highlight(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("chat-page"));
    ChatStore *store = m_store;
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &ChatPage::applicationStateChanged);

    m_highlight->setDuration(int(kHighlightDuration.count()));
    m_highlight->setStartValue(0.0);
    m_highlight->setEndValue(1.0);
    connect(m_highlight, &QVariantAnimation::valueChanged, this, &ChatPage::paintHighlight);

    // Creates m_composer, m_list, m_column and the other widgets used below, so it must come
    // before the focus proxy, the connections and the first rebuild().
    buildFrame();
    // Where typing goes whenever the screen gets the focus back (a page or a dialog went).
    setFocusProxy(m_composer);
    m_styledPrimary = ui::currentTheme().colors.primary;
    m_styledSurface = ui::currentTheme().colors.surface;
    connect(store, &ChatStore::changed, this, &ChatPage::changed);
    // The column's rows follow the history at once, so that a place always names the same row.
    connect(store, &ChatStore::messagePlaced, this, &ChatPage::messagePlaced);
    connect(store, &ChatStore::historyReset, this, &ChatPage::historyReset);
    // The store may already hold messages, and historyReset was not connected when they arrived,
    // so the column is given its starting row count here.
    m_column->reset(historyCount());
    m_shownHasMore = store->hasMore();
    m_dayTimer.setSingleShot(true);
    connect(&m_dayTimer, &QTimer::timeout, this, &ChatPage::scheduleRows);
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatPage::scrolled);
    // The offset is the distance to the bottom, so it changes when the range grows even if the
    // bar's value stays put. Listening to valueChanged alone would miss that.
    connect(m_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, &ChatPage::scrolled);
    rebuild();

    // Loading starts after the connections and the first rebuild, so what the store reports while
    // it initializes reaches a page that can show it.
    runDetached(store->initialize());
    runDetached(loadAccountTheme());
    runDetached(loadMessageQuota());
    // Runs from the event loop, once construction is over. By then the page can have been put into
    // its window, which afterLaunch() looks up with window().
    QTimer::singleShot(0, this, &ChatPage::afterLaunch);
}

// Tears down what reaches outside the page first. Both deletes accept null, which matters when the
// page closes before afterLaunch() or the launch wait has run.
ChatPage::~ChatPage()
{
    delete m_fileDrop;
    // The visitor came from m_campus, so the session has to let go of it before m_campus is
    // deleted on the next step.
    if (m_campus && m_session && m_session->campus())
        m_session->campus()->setRepairVisitor(nullptr);
    delete m_campus;
    // The animation and the store connections are cut here because child objects live on until the
    // QWidget destructor, when the members their slots use are already gone.
    m_highlight->stop();
    if (m_store)
        disconnect(m_store, nullptr, this, nullptr);
}

// Runs once, from the constructor, and lays the screen out from top to bottom. It creates
// conditional parts such as the banner, the reply bar and the connection line without deciding
// whether they show; rebuild() sets that from the current state.
void ChatPage::buildFrame()
{
    const ui::Theme &theme = ui::currentTheme();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_appBar = new ui::AppBar(QStringLiteral("芷岫"), this);
    m_thinking = smallLabel(QStringLiteral("对方正在思考…"), m_appBar);
    m_thinking->setObjectName(QStringLiteral("thinking"));
    m_appBar->setSubtitle(m_thinking);
    m_searchButton = ui::makeIconButton(ui::Icon::Search, QStringLiteral("搜索消息"), m_appBar);
    m_searchButton->setObjectName(QStringLiteral("search-button"));
    connect(m_searchButton, &QToolButton::clicked, this, &ChatPage::openSearch);
    m_appBar->addTrailing(m_searchButton);
    m_exportButton
        = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("导出为 Markdown"), m_appBar);
    m_exportButton->setObjectName(QStringLiteral("export-markdown"));
    m_exportButton->hide();
    connect(m_exportButton, &QPushButton::clicked, this, [this] { runDetached(exportChosen()); });
    m_appBar->addTrailing(m_exportButton);
    m_endChoosing = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消"), m_appBar);
    m_endChoosing->setObjectName(QStringLiteral("end-choosing"));
    m_endChoosing->setAccessibleName(QStringLiteral("取消选择"));
    m_endChoosing->hide();
    connect(m_endChoosing, &QPushButton::clicked, this, &ChatPage::endChoosing);
    m_appBar->addTrailing(m_endChoosing);
    m_escapeChoosing = new QShortcut(Qt::Key_Escape, this);
    // The shortcut works while the focus is in this page or one of its children, so another page
    // in the same window does not trigger it.
    m_escapeChoosing->setContext(Qt::WidgetWithChildrenShortcut);
    // Starts disabled because no choosing is going on yet; a disabled shortcut leaves Escape to
    // other widgets.
    m_escapeChoosing->setEnabled(false);
    connect(m_escapeChoosing, &QShortcut::activated, this, &ChatPage::endChoosing);
    auto *find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QShortcut::activated, this, &ChatPage::openSearch);
    m_settingsButton = ui::makeIconButton(ui::Icon::Settings, QStringLiteral("设置"), m_appBar);
    m_settingsButton->setObjectName(QStringLiteral("settings-button"));
    connect(m_settingsButton, &QToolButton::clicked, this, [this] { runDetached(openSettings()); });
    m_appBar->addTrailing(m_settingsButton);
    outer->addWidget(m_appBar);

    // The body is a centred column of limited width.
    auto *bodyHost = new QWidget(this);
    auto *row = new QHBoxLayout(bodyHost);
    row->setContentsMargins(0, 0, 0, 0);
    // The frame takes the body host so that the debug panel can later be placed next to it without
    // rebuilding this layout. This call also sets m_debugFrame, which the panel methods below rely
    // on.
    outer->addWidget(withDebugPanel(bodyHost), 1);
    auto *body = new QWidget(this);
    body->setObjectName(QStringLiteral("chat-body"));
    // Space beyond the limit is left empty on both sides: a host 1200 px wide leaves 320 px, so
    // 160 px on the left and on the right.
    body->setMaximumWidth(kMaxBodyWidth);
    row->addWidget(body, 1);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *disclaimer = smallLabel(QStringLiteral("内容由 AI 生成。"), body);
    disclaimer->setObjectName(QStringLiteral("disclaimer"));
    disclaimer->setAlignment(Qt::AlignCenter);
    disclaimer->setContentsMargins(0, 4, 0, 4);
    column->addWidget(disclaimer);

    auto *binding = new ui::FilledCard(12, body);
    m_binding = binding;
    m_binding->setObjectName(QStringLiteral("campus-binding"));
    auto *bindingRow = new QHBoxLayout;
    auto *bindingTexts = new QVBoxLayout;
    auto *bindingTitle = new QLabel(QStringLiteral("先连接校园功能，让我们开始认识吧"), binding);
    bindingTitle->setFont(theme.font(ui::TextRole::TitleSmall));
    bindingTitle->setWordWrap(true);
    bindingTexts->addWidget(bindingTitle);
    auto *bindingHint
        = smallLabel(QStringLiteral("到设置 → 统一身份认证连接任一校园功能。"), binding);
    bindingHint->setWordWrap(true);
    bindingTexts->addWidget(bindingHint);
    bindingRow->addLayout(bindingTexts, 1);
    // This local name hides QObject::connect for the rest of the function, which is why the
    // connections from here on are written with the class name.
    auto *connect = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("去连接"), binding);
    connect->setObjectName(QStringLiteral("campus-binding-connect"));
    QObject::connect(connect, &QPushButton::clicked, this, [this] { runDetached(openSettings()); });
    bindingRow->addWidget(connect, 0, Qt::AlignVCenter);
    binding->contentLayout()->addLayout(bindingRow);
    auto *bindingMargin = new QVBoxLayout;
    bindingMargin->setContentsMargins(12, 4, 12, 4);
    bindingMargin->addWidget(binding);
    column->addLayout(bindingMargin);

    m_modelWaiting = smallLabel(QStringLiteral("等待已配置个人接口的设备上线"), body);
    m_modelWaiting->setObjectName(QStringLiteral("model-waiting"));
    m_modelWaiting->setAlignment(Qt::AlignCenter);
    column->addWidget(m_modelWaiting);

    m_connection = smallLabel(QString(), body);
    m_connection->setObjectName(QStringLiteral("connection-status"));
    m_connection->setAlignment(Qt::AlignCenter);
    m_connection->setContentsMargins(0, 2, 0, 2);
    column->addWidget(m_connection);

    m_banner = new QWidget(body);
    m_banner->setObjectName(QStringLiteral("error-banner"));
    m_banner->setMaximumWidth(kMaxBannerWidth);
    // Makes the widget paint the background and rounded corners that styleOwnColours() gives it
    // through a style sheet.
    m_banner->setAttribute(Qt::WA_StyledBackground);
    auto *bannerRow = new QHBoxLayout(m_banner);
    bannerRow->setContentsMargins(16, 8, 8, 8);
    m_bannerText = new QLabel(m_banner);
    m_bannerText->setObjectName(QStringLiteral("error-banner-text"));
    m_bannerText->setTextFormat(Qt::PlainText);
    m_bannerText->setWordWrap(true);
    bannerRow->addWidget(m_bannerText, 1);
    auto *dismiss = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("知道了"), m_banner);
    dismiss->setObjectName(QStringLiteral("error-banner-dismiss"));
    QObject::connect(dismiss, &QPushButton::clicked, this, [this] {
        if (m_store)
            m_store->dismissError();
    });
    bannerRow->addWidget(dismiss, 0, Qt::AlignVCenter);
    column->addWidget(m_banner, 0, Qt::AlignHCenter);

    m_search = new ChatSearch(m_store, this);
    QObject::connect(m_search, &ChatSearch::currentMoved, this, &ChatPage::showMatch);
    // When a change leaves the search without a current match, the empty id is passed on so that
    // the page does not stay on a match that no longer counts.
    QObject::connect(m_search, &ChatSearch::changed, this, [this] {
        if (!m_search->currentId())
            showMatch(QString());
    });
    m_searchBar = new SearchBar(m_search, body);
    m_searchBar->hide();
    QObject::connect(m_searchBar, &SearchBar::closeRequested, this, &ChatPage::closeSearch);
    column->addWidget(m_searchBar);

    m_messageArea = new QWidget(body);
    m_messageArea->setObjectName(QStringLiteral("message-area"));
    auto *area = new QVBoxLayout(m_messageArea);
    area->setContentsMargins(0, 0, 0, 0);
    m_empty = new QLabel(QStringLiteral("从这里开始聊天"), m_messageArea);
    m_empty->setObjectName(QStringLiteral("chat-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    paintSecondary(m_empty);
    area->addWidget(m_empty);
    m_list = new QScrollArea(m_messageArea);
    m_list->setObjectName(QStringLiteral("message-list"));
    m_list->setAccessibleName(QStringLiteral("消息列表"));
    // The messages are the Tab stops; keys they leave (Page Up, Page Down) still scroll it.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setWidgetResizable(true);
    m_list->viewport()->setAutoFillBackground(false);
    // The column asks the page for what it needs: the id at an index, the index of an id, and the
    // widget for a row. The two lookups must agree with each other, or a row would be tied to the
    // wrong message. A missing record or a record without an id gives an empty string.
    m_column = new MessageColumn(m_list,
                                 {[this](int index) {
                                      const json *record = displayRecord(index);
                                      return record ? textAt(*record, "id").value_or(QString())
                                                    : QString();
                                  },
                                  [this](const QString &id) {
                                      return rowIndexOf(id);
                                  }},
                                 [this](int index, const QString &) { return buildRow(index); });
    m_list->setWidget(m_column);
    m_column->setAutoFillBackground(false);
    area->addWidget(m_list);
    m_older = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("加载更早消息"));
    m_older->setObjectName(QStringLiteral("load-older"));
    QObject::connect(m_older, &QPushButton::clicked, this, [this] {
        if (m_store)
            runDetached(m_store->older());
    });
    m_column->setHeader(m_older);
    column->addWidget(m_messageArea, 1);

    m_returnButton = ui::makeIconButton(ui::Icon::ArrowDownward, QStringLiteral("回到底部"),
                                        m_messageArea, 20, theme.colors.onSecondaryContainer);
    m_returnButton->setObjectName(QStringLiteral("return-to-bottom"));
    m_returnButton->setAutoRaise(false);
    m_returnButton->setFixedSize(40, 40);
    // Styles the banner and the return button together, so it cannot move above the creation of
    // either one.
    styleOwnColours();
    m_badge = new BadgeDot(m_returnButton);
    m_badge->setObjectName(QStringLiteral("return-to-bottom-badge"));
    // Places the 8 px dot in the top right corner of the 40 px button: it ends at 29 + 8 = 37,
    // which leaves 3 px to the right edge, the same as at the top.
    m_badge->move(29, 3);
    QObject::connect(m_returnButton, &QToolButton::clicked, this, &ChatPage::returnToBottom);
    // The return button floats over the list and belongs to no layout, so eventFilter() has to
    // move it whenever this area is resized.
    m_messageArea->installEventFilter(this);

    m_replyBar = new QWidget(body);
    m_replyBar->setObjectName(QStringLiteral("reply-bar"));
    auto *reply = new QHBoxLayout(m_replyBar);
    reply->setContentsMargins(16, 2, 4, 2);
    auto *replyLabel = smallLabel(QStringLiteral("回复："), m_replyBar);
    reply->addWidget(replyLabel, 0, Qt::AlignTop);
    m_replyText = new PlainText(QString(), m_replyBar);
    m_replyText->setObjectName(QStringLiteral("reply-text"));
    m_replyText->setMaxLines(2);
    m_replyText->setFont(theme.font(ui::TextRole::BodySmall));
    reply->addWidget(m_replyText, 1);
    auto *cancel = ui::makeIconButton(ui::Icon::Close, QStringLiteral("取消引用"), m_replyBar, 18);
    cancel->setObjectName(QStringLiteral("reply-cancel"));
    QObject::connect(cancel, &QToolButton::clicked, this, [this] {
        clearReplyTarget();
        // The button goes with the bar; typing goes on in the input.
        m_composer->focusInput();
    });
    reply->addWidget(cancel, 0, Qt::AlignTop);
    column->addWidget(m_replyBar);

    column->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, body));

    m_composer = new Composer(this, body);
    column->addWidget(m_composer);
}

// These style sheets contain the colours as text and so keep the old scheme until they are written
// again. Called once while the frame is built and again by restyle() when the scheme changes.
void ChatPage::styleOwnColours()
{
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    m_banner->setStyleSheet(
        QStringLiteral("#error-banner { background: %1; border-radius: 12px; }"
                       "#error-banner-text { color: %2; }")
            .arg(ui::cssColor(colors.errorContainer), ui::cssColor(colors.onErrorContainer)));
    m_returnButton->setIcon(ui::icon(ui::Icon::ArrowDownward, colors.onSecondaryContainer));
    m_returnButton->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; border-radius: 12px; }"
                       "QToolButton:hover { background: %2; }")
            .arg(ui::cssColor(colors.secondaryContainer),
                 ui::cssColor(
                     ui::blend(colors.secondaryContainer, colors.onSecondaryContainer, 0.08))));
}

// The work is put off to the event loop because such events can arrive while the page is still
// being built or is halfway through a theme change. The flag folds a burst of them into one
// restyle().
void ChatPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    const auto type = event->type();
    if ((type != QEvent::PaletteChange && type != QEvent::StyleChange) || m_restyleScheduled)
        return;
    // A theme arrives as a palette and a style sheet; restyle once for both.
    m_restyleScheduled = true;
    QTimer::singleShot(0, this, &ChatPage::restyle);
}

void ChatPage::restyle()
{
    // Cleared before the early return below; otherwise one event without a new scheme would block
    // later restyles for good.
    m_restyleScheduled = false;
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    // Reparenting and polishing send the same events; only a new scheme needs new colours.
    if (!m_store || (colors.primary == m_styledPrimary && colors.surface == m_styledSurface))
        return;
    // Recorded before the widgets are touched, so if the restyling itself leads to another pass,
    // that pass finds equal colours and stops.
    m_styledPrimary = colors.primary;
    m_styledSurface = colors.surface;
    // Texts with colours of their own and every card take the new scheme.
    for (QLabel *label : findChildren<QLabel *>()) {
        if (label->property("secondaryText").toBool())
            paintSecondary(label);
    }
    styleOwnColours();
    m_settingsButton->setIcon(
        ui::icon(ui::Icon::Settings, ui::currentTheme().colors.onSurfaceVariant));
    m_column->refreshAll();
    m_searchButton->setIcon(ui::icon(ui::Icon::Search, ui::currentTheme().colors.onSurfaceVariant));
    rebuildRows();
}

void ChatPage::afterLaunch()
{
    m_composer->focusInput();
    m_fileDrop = new FileDrop(window());
    QObject::connect(m_fileDrop, &FileDrop::draggingChanged, m_composer, &Composer::setDragging);
    // The composer is both the captured pointer and the receiver, so the connection ends with it
    // and the lambda cannot run on a deleted composer.
    QObject::connect(m_fileDrop, &FileDrop::dropped, m_composer,
                     [composer = m_composer](const QStringList &paths) {
                         runDetached(composer->stageFiles(paths));
                     });
    // The page comes in as a parameter and not as a capture: a coroutine copies its parameters
    // into its own frame, whereas captures stay in the lambda object, which is gone once
    // afterLaunch() returns.
    auto waitForLaunch = [](QPointer<ChatPage> self) -> QCoro::Task<void> {
        co_await ui::LaunchCover::waitForCompletion(self);
        // The page or its session may have gone while the cover was up; then nothing below is set
        // up and there is nothing to undo.
        if (self && self->m_session) {
            QPointer<ChatPage> mounted = self;
            self->m_campus = new campus::CampusConnections(self->m_platform.random, self,
                                                           [mounted] { return !mounted.isNull(); });
            if (CampusPart *campus = self->m_session->campus())
                campus->setRepairVisitor(self->m_campus->visitor());
            self->m_session->conversationShown();
            runDetached(checkAppUpdate(self, self->m_session->client(), self->m_platform, true));
        }
    };
    runDetached(waitForLaunch(this));
}

// Acts when the application becomes active and ignores the other states. What the page shows may
// be out of date after a pause, so the store resumes and the quota is asked for again.
void ChatPage::applicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive || !m_store)
        return;
    runDetached(m_store->resume());
    runDetached(loadMessageQuota());
    if (m_session)
        m_session->resumed();
}

double ChatPage::maxExtent() const
{
    return m_list->verticalScrollBar()->maximum();
}

// Distance from the bottom in pixels: with a maximum of 1000 and a bar value of 700 it is 300. A
// hidden list has no position and counts as being at the bottom.
double ChatPage::offset() const
{
    if (!m_list->isVisible())
        return 0.0;
    const QScrollBar *bar = m_list->verticalScrollBar();
    return double(bar->maximum() - bar->value());
}

// The inverse of offset(): with a maximum of 1000, an offset of 300 sets the bar to 700. Values
// outside the range are clamped, so 1500 goes to the top and a negative one to the bottom.
void ChatPage::setOffset(double offset)
{
    QScrollBar *bar = m_list->verticalScrollBar();
    bar->setValue(bar->maximum() - int(std::lround(std::clamp(offset, 0.0, maxExtent()))));
}

void ChatPage::changed()
{
    if (!m_store)
        return;
    // The draft is put back once, after the store has loaded, and never over text that was typed
    // in the meantime. The flag is set even then, so a later change cannot bring the draft back.
    if (!m_draftRestored && m_store->loaded()) {
        if (m_composer->text().isEmpty())
            m_composer->setText(m_store->draft());
        m_draftRestored = true;
    }
    const auto &messages = m_store->messages();
    const qint64 latest = messages.empty() ? 0 : seqOf(messages.back());
    // Compares the last message with the last one seen, so loading older messages at the front
    // does not count as news.
    const bool newer = m_seenSeq < latest;
    // The position must be read before rebuild(), since new rows change the range and the old
    // distance could not be recovered afterwards.
    const bool hasPosition = m_list->isVisible();
    const double before = offset();
    const bool atBottom = !hasPosition || before < kKeepPositionOffset;
    const double oldMax = hasPosition ? maxExtent() : 0.0;
    if (newer && !atBottom)
        m_newMessages = true;
    // A companion's message that arrives while the screen is open is said aloud; the history
    // shown at the start is not.
    if (newer && m_seenSeq > 0 && !messages.empty()
        && textAt(messages.back(), "author").value_or(QString()) != QLatin1String("user"))
        ui::announce(this,
                     QStringLiteral("芷岫：")
                         + AgentMarkdown::plainTextOf(messagePreview(messages.back())));
    rebuild();
    // Updated after the comparisons and the announcement above, which need the previous value.
    m_seenSeq = latest;
    scrolled();
    if (newer && !m_locatingQuote) {
        // Waits a turn so that the scroll range can take in the new rows. A reader at the bottom
        // stays there; otherwise the added height is added to the offset. With before 300, oldMax
        // 1000 and a new maximum of 1120, the offset becomes 420 and the bar stays at 1120 - 420 =
        // 700, so the text does not move.
        QTimer::singleShot(0, this, [this, atBottom, before, oldMax] {
            if (!m_list->isVisible())
                return;
            if (atBottom)
                setOffset(0.0);
            else
                setOffset(std::clamp(before + maxExtent() - oldMax, 0.0, maxExtent()));
        });
    }
}

// Sets the widgets from the store and the page's own state without adding anything, so it can be
// called after any change. Message rows are the costlier part and go through scheduleRows()
// instead of being built here.
void ChatPage::rebuild()
{
    if (!m_store)
        return;
    m_thinking->setVisible(m_store->showThinking());
    m_binding->setVisible(requiresBinding());
    m_modelWaiting->setVisible(m_store->modelWaiting());
    const bool demo = m_store->demoEnabled();
    const bool connected = m_store->connected();
    // The line shows in demo mode even when connected, and otherwise just while there is no
    // connection. In demo mode without a connection the text carries both facts.
    m_connection->setVisible(demo || !connected);
    if (demo)
        m_connection->setText(QStringLiteral("本地演示 · 无模型")
                              + (connected ? QString() : QStringLiteral(" · 连接中…")));
    else
        m_connection->setText(QStringLiteral("连接中…"));
    // A service error takes precedence, so an ordinary error shows when there is no service error.
    const std::optional<QString> problem
        = m_store->serviceError() ? m_store->serviceError() : m_store->error();
    m_banner->setVisible(problem.has_value());
    if (problem) {
        // A new problem is said aloud: the banner does not take the focus.
        if (m_bannerText->text() != *problem || !m_bannerAnnounced)
            ui::announce(this, *problem);
        m_bannerText->setText(*problem);
    }
    // Remembers whether a banner was up. If a problem goes away and the same text comes back, it
    // is announced again, while repeated rebuilds with an unchanged banner stay silent.
    m_bannerAnnounced = problem.has_value();

    m_older->setVisible(m_store->hasMore());
    m_older->setEnabled(!m_store->loadingOlder());
    m_older->setText(m_store->loadingOlder() ? QStringLiteral("加载中…")
                                             : QStringLiteral("加载更早消息"));

    m_replyBar->setVisible(m_replyTarget.has_value());
    if (m_replyTarget)
        m_replyText->setText(messagePreview(*m_replyTarget));

    m_returnButton->setVisible(m_returnVisible);
    labelReturnButton();
    scheduleRows();
}

void ChatPage::labelReturnButton()
{
    const QString label
        = m_newMessages ? QStringLiteral("有新消息，回到底部") : QStringLiteral("回到底部");
    // The button has just an icon, so the same text serves as tooltip and as the name a screen
    // reader speaks.
    m_returnButton->setToolTip(label);
    m_returnButton->setAccessibleName(label);
    m_badge->setVisible(m_newMessages);
}

void ChatPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shownOnce)
        return;
    // Later shows leave the scroll position alone, so coming back to the page does not lose the
    // reader's place.
    m_shownOnce = true;
    // A history that was there before the screen opens at its newest end.
    QTimer::singleShot(0, this, [this] { setOffset(0.0); });
}

void ChatPage::returnToBottom()
{
    if (!m_list->isVisible())
        return;
    QScrollBar *bar = m_list->verticalScrollBar();
    // No start value is set, so the animation begins at the bar's position at that moment.
    auto *animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(kReturnDuration);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(bar->maximum());
    // Rows built on the way can move the bottom; end exactly on it.
    connect(animation, &QPropertyAnimation::finished, bar,
            [bar] { bar->setValue(bar->maximum()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

bool ChatPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_messageArea && event->type() == QEvent::Resize) {
        // Keeps the button 16 px from the right edge and 12 px from the bottom: in an area of 400
        // by 600 the 40 px button lands at 344, 548.
        m_returnButton->move(m_messageArea->width() - m_returnButton->width() - 16,
                             m_messageArea->height() - m_returnButton->height() - 12);
        m_returnButton->raise();
        // A new height changes the scrollable range, so what depends on the position is worked out
        // again.
        scrolled();
    }
    return QWidget::eventFilter(watched, event);
}

void ChatPage::replyTo(const json &record)
{
    // Keeps a copy of the record, so the quote can still be shown if the store's history changes
    // before the reply is sent.
    m_replyTarget = record;
    rebuild();
    m_composer->focusInput();
}

void ChatPage::clearReplyTarget()
{
    if (!m_replyTarget)
        return;
    m_replyTarget.reset();
    rebuild();
}

// Empty text removes the entry, so the map holds just the messages with a selection.
// selectedText() returns an empty string for the others.
void ChatPage::setSelectedText(const QString &id, const QString &text)
{
    if (text.isEmpty())
        m_selectedTexts.remove(id);
    else
        m_selectedTexts.insert(id, text);
}

QString ChatPage::selectedText(const QString &id) const
{
    return m_selectedTexts.value(id);
}

void ChatPage::notice(const QString &text)
{
    ui::showNotice(this, text);
}

// Anything short of a real boolean true counts as no, including a quota that has not loaded. The
// connect card therefore does not flash up while the answer is still on its way.
bool ChatPage::requiresBinding() const
{
    if (!m_store || !m_store->messageQuota())
        return false;
    const json &quota = *m_store->messageQuota();
    const auto binding = quota.find("requires_binding");
    return binding != quota.end() && binding->is_boolean() && binding->get<bool>();
}

QCoro::Task<void> ChatPage::loadMessageQuota()
{
    if (m_store)
        co_await m_store->loadMessageQuota();
}

// The account's dark setting applies only if no theme has been chosen on this device. That is
// checked before the request, to avoid a needless one, and again after it, because a choice made
// while waiting must win.
QCoro::Task<void> ChatPage::loadAccountTheme()
{
    QPointer<ChatPage> self(this);
    if (appThemeChosen() || !m_store || !m_store->client())
        co_return;
    try {
        const AccountSettings account = co_await loadAccountSettings(*m_store->client());
        if (!self || appThemeChosen())
            co_return;
        setAppDark(account.flag("dark"));
    } catch (...) {
        // Best effort: the device's theme stays.
        qCDebug(lcUi) << "account theme failed:" << currentErrorKind();
    }
}

void ChatPage::help()
{
    auto *box = new QMessageBox(
        QMessageBox::NoIcon, QStringLiteral("使用说明"),
        QStringLiteral("右键消息（手机长按）可回复、复制或复制消息 ID。点击引用回到原消息。"
                       "回车发送，Shift+Enter 换行。附件按钮发送文件，最多 20 MB。"),
        QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("help-dialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(QStringLiteral("知道了"), QMessageBox::AcceptRole)
        ->setObjectName(QStringLiteral("help-dialog-ok"));
    // open() returns at once and does not block as exec() would, so the box has to live on the
    // heap and deletes itself when closed.
    box->open();
}

QWidget *ChatPage::withDebugPanel(QWidget *body)
{
    m_debugFrame = new DebugPanelFrame(body, this);
    return m_debugFrame;
}

// Does nothing if a panel is already up, so repeated requests keep the existing one with its open
// sections. The callback may capture the page because the frame holding the panel is the page's
// child.
void ChatPage::showDebugPanel()
{
    if (m_store && !m_debugFrame->panel())
        m_debugFrame->setPanel(new AttentionDebugPanel(*m_store, [this] { hideDebugPanel(); }));
}

void ChatPage::hideDebugPanel()
{
    m_debugFrame->setPanel(nullptr);
}

bool ChatPage::debugPanelVisible() const
{
    return m_debugFrame->panel() != nullptr;
}

QCoro::Task<void> ChatPage::openSettings()
{
    QPointer<ChatPage> self(this);
    if (!m_session)
        co_return;
    SettingsHandover handover;
    handover.signOut = m_signOut;
    // The callbacks are handed to another page and may be called late, so they hold the guarded
    // pointer and do nothing once the chat page is gone.
    handover.help = [self] {
        if (self)
            self->help();
    };
    handover.attentionDebug = [self] {
        if (self)
            self->showDebugPanel();
    };
    handover.dark = ui::currentTheme().brightness() == ui::Brightness::Dark;
    handover.setDark = setAppDark;
    co_await m_navigator->push(new SettingsPage(*m_session, std::move(handover)));
    if (!self)
        co_return;
    // A campus feature may have been connected in the settings, which can change whether the quota
    // still asks for binding, so it is loaded again.
    co_await loadMessageQuota();
}

} // namespace zhixiu
