#include "chat/attention_debug_panel.h"

#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/json_fields.h"
#include "ui/buttons.h"
#include "ui/card.h"
#include "ui/divider.h"
#include "ui/icons.h"
#include "ui/labels.h"
#include "ui/theme.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QToolButton>

#include <cmath>
#include <vector>

namespace zhixiu {

namespace {

using json = nlohmann::ordered_json;

using json_fields::isTrue;
using json_fields::member;

std::string dumped(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string or a number as text; ids and counts arrive as either.
std::optional<QString> scalarOf(const json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_unsigned())
        return QString::number(value.get<quint64>());
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number())
        return QString::number(value.get<double>());
    return std::nullopt;
}

std::optional<QString> textOf(const json &object, const char *key)
{
    const json *value = member(object, key);
    return value ? scalarOf(*value) : std::nullopt;
}

// A count as the service sent it: a value of another type is shown as it is, so that a fault
// of the service does not read as a real zero.
QString numberText(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (!value || value->is_null())
        return QStringLiteral("0");
    if (const auto scalar = scalarOf(*value))
        return *scalar;
    return QString::fromStdString(dumped(*value));
}

QStringList textList(const json &object, const char *key)
{
    QStringList texts;
    const json *list = member(object, key);
    if (!list || !list->is_array())
        return texts;
    for (const json &entry : *list)
        if (const auto text = scalarOf(entry))
            texts.append(*text);
    return texts;
}

std::vector<const json *> objectList(const json &object, const char *key)
{
    std::vector<const json *> entries;
    const json *list = member(object, key);
    if (!list || !list->is_array())
        return entries;
    for (const json &entry : *list)
        if (entry.is_object())
            entries.push_back(&entry);
    return entries;
}

QString stateName(const std::optional<QString> &state)
{
    static const QHash<QString, QString> names {
        {QStringLiteral("active"), QStringLiteral("进行中")},
        {QStringLiteral("waiting"), QStringLiteral("等待回答")},
        {QStringLiteral("paused"), QStringLiteral("已暂停")},
        {QStringLiteral("completed"), QStringLiteral("已完成")},
        {QStringLiteral("archived"), QStringLiteral("已归档")},
        {QStringLiteral("open"), QStringLiteral("尚未提问")},
        {QStringLiteral("answered"), QStringLiteral("已回答")},
        {QStringLiteral("cancelled"), QStringLiteral("已取消")},
    };
    const QString raw = state.value_or(QString());
    return names.value(raw, raw);
}

struct Selection
{
    QString text;
    int start = 0;
    int length = 0;
};

} // namespace

AttentionDebugPanel::AttentionDebugPanel(ChatStore &store, std::function<void()> close,
                                         QWidget *parent)
    : QWidget(parent)
    , m_store(&store)
    , m_close(std::move(close))
    , m_scroll(new QScrollArea(this))
{
    setObjectName(QStringLiteral("attention-debug-panel"));
    setAttribute(Qt::WA_StyledBackground);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(24, 16, 12, 0);
    auto *title = new QLabel(QStringLiteral("注意力调试"), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(ui::currentTheme().font(ui::TextRole::TitleLarge));
    header->addWidget(title, 1);
    auto *closeButton = ui::makeIconButton(ui::Icon::Close, QStringLiteral("关闭"), this);
    closeButton->setObjectName(QStringLiteral("attention-debug-close"));
    connect(closeButton, &QToolButton::clicked, this, [this] {
        if (m_close)
            m_close();
    });
    header->addWidget(closeButton);
    outer->addLayout(header);

    m_scroll->setObjectName(QStringLiteral("attention-debug-list"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("attention-debug-holder"));
    auto *holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(new QWidget(holder));
    m_scroll->setWidget(holder);
    outer->addWidget(m_scroll, 1);

    restyle();
    connect(&store, &ChatStore::changed, this, &AttentionDebugPanel::schedule);
    rebuild();
}

void AttentionDebugPanel::schedule()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_scheduled = false;
            rebuild();
        },
        Qt::QueuedConnection);
}

void AttentionDebugPanel::rebuild()
{
    if (!m_store)
        return;
    // Most changes of the store (a new message, a read receipt) leave all of this as it was.
    const ChatStore &store = *m_store;
    std::string shown = store.connected() ? "1" : "0";
    shown += dumped(store.runtime());
    shown += store.attention() ? dumped(*store.attention()) : "-";
    shown += dumped(store.userProfile());
    shown += store.profileError() ? store.profileError()->toStdString() : "-";
    if (shown == m_shown)
        return;
    m_shown = std::move(shown);

    QWidget *holder = m_scroll->widget();
    QLayout *layout = holder->layout();
    QWidget *old = layout->itemAt(0)->widget();
    QHash<QString, Selection> selections;
    for (QLabel *label : old->findChildren<QLabel *>())
        if (!label->objectName().isEmpty() && label->hasSelectedText())
            selections.insert(
                label->objectName(),
                {label->text(), label->selectionStart(), int(label->selectedText().size())});

    // The old content goes only after the new one took its place, so the scroll range never
    // shrinks on the way and the reading position stays.
    QWidget *content = buildContent();
    content->setParent(holder);
    delete layout->replaceWidget(old, content);
    delete old;
    for (auto it = selections.cbegin(); it != selections.cend(); ++it) {
        auto *label = content->findChild<QLabel *>(it.key());
        if (label && label->text() == it->text)
            label->setSelection(it->start, it->length);
    }
}

QLabel *AttentionDebugPanel::line(const QString &text, const QString &key, QWidget *parent)
{
    QLabel *label = ui::plainLabel(text, parent);
    label->setObjectName(key);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QWidget *AttentionDebugPanel::section(const QString &key, const QString &title,
                                      const QString &subtitle,
                                      std::function<QWidget *(QWidget *)> build, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *toggle = new QToolButton(box);
    toggle->setObjectName(QStringLiteral("section:") + key);
    toggle->setText(title);
    toggle->setAccessibleName(title);
    toggle->setCheckable(true);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    column->addWidget(toggle, 0, Qt::AlignLeft);
    if (!subtitle.isEmpty()) {
        auto *note = new QLabel(subtitle, box);
        note->setTextFormat(Qt::PlainText);
        note->setFont(ui::currentTheme().font(ui::TextRole::BodySmall));
        column->addWidget(note);
    }

    QPointer<QWidget> body;
    auto show = [this, key, toggle, column, box, build, body](bool open) mutable {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        if (open)
            m_open.insert(key);
        else
            m_open.remove(key);
        if (open && !body) {
            body = build(box);
            column->addWidget(body);
        }
        if (body)
            body->setVisible(open);
    };
    const bool open = m_open.contains(key);
    toggle->setChecked(open);
    show(open);
    connect(toggle, &QToolButton::toggled, box, show);
    return box;
}

QWidget *AttentionDebugPanel::buildContent()
{
    const ChatStore &store = *m_store;
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(12, 8, 12, 20);
    column->setSpacing(8);

    column->addWidget(line(store.connected() ? QStringLiteral("实时同步")
                                             : QStringLiteral("连接已断开，显示最后同步状态"),
                           QStringLiteral("debug-connection"), content));

    const json &runtime = store.runtime();
    if (runtime.is_object() && !runtime.empty()) {
        if (isTrue(runtime, "rhythm_enabled")) {
            const json *level = member(runtime, "rhythm_level");
            const double fraction = level && level->is_number() ? level->get<double>() : 0.5;
            column->addWidget(line(QStringLiteral("回复节奏：")
                                       + QString::number(std::llround(fraction * 100))
                                       + QStringLiteral("% 慢速倾向"),
                                   QStringLiteral("debug-rhythm"), content));
        }
        column->addWidget(line(isTrue(runtime, "enabled")
                                   ? QStringLiteral("心跳间隔 %1 秒 · 已检查 %2 次")
                                         .arg(numberText(runtime, "heartbeat_seconds"),
                                              numberText(runtime, "heartbeat_count"))
                                   : QStringLiteral("周期心跳未启用"),
                               QStringLiteral("debug-heartbeat"), content));
        column->addWidget(line(isTrue(runtime, "reviewing") ? QStringLiteral("记忆与注意力整理中…")
                                                            : QStringLiteral("整理 agent 待命"),
                               QStringLiteral("debug-review"), content));
        if (const auto error = textOf(runtime, "error"))
            column->addWidget(line(*error, QStringLiteral("debug-runtime-error"), content));
    }

    const std::optional<json> &attention = store.attention();
    if (!attention || !attention->is_object()) {
        auto *waiting
            = line(QStringLiteral("等待注意力状态同步…"), QStringLiteral("debug-waiting"), content);
        waiting->setContentsMargins(0, 24, 0, 24);
        column->addWidget(waiting);
    } else {
        column->addWidget(line(QStringLiteral("版本 %1 · 已观察事件 %2")
                                   .arg(numberText(*attention, "version"),
                                        numberText(*attention, "last_observed_event_seq")),
                               QStringLiteral("debug-version"), content));
        // Cards are known by their topic id: entries without one, or repeating one, are skipped.
        std::vector<std::pair<QString, const json *>> topics;
        QSet<QString> seen;
        for (const json *entry : objectList(*attention, "topics")) {
            const auto id = textOf(*entry, "id");
            if (id && !seen.contains(*id)) {
                seen.insert(*id);
                topics.emplace_back(*id, entry);
            }
        }
        // A foreground id that names none of the topics is no foreground topic.
        std::optional<QString> foreground = textOf(*attention, "foreground_topic_id");
        if (foreground && !seen.contains(*foreground))
            foreground.reset();
        if (topics.empty())
            column->addWidget(
                line(QStringLiteral("暂无关注话题"), QStringLiteral("debug-no-topics"), content));
        else if (!foreground)
            column->addWidget(line(QStringLiteral("当前没有进行中的话题"),
                                   QStringLiteral("debug-no-foreground"), content));
        for (const auto &[id, entry] : topics)
            if (id == foreground)
                column->addWidget(topic(*entry, true));
        for (const auto &[id, entry] : topics)
            if (id != foreground)
                column->addWidget(topic(*entry, false));
        const json raw = *attention;
        column->addWidget(section(
            QStringLiteral("raw-attention"), QStringLiteral("原始关注数据"), QString(),
            [this, raw](QWidget *parent) {
                return line(
                    QString::fromStdString(raw.dump(2, ' ', false, json::error_handler_t::replace)),
                    QStringLiteral("debug-raw-attention"), parent);
            },
            content));
    }

    column->addWidget(new ui::Divider(Qt::Horizontal, 16, 1, content));

    const json profile = store.userProfile();
    const std::optional<QString> profileError = store.profileError();
    column->addWidget(section(
        QStringLiteral("profile"), QStringLiteral("用户画像（长期）"),
        QStringLiteral("LangMem · 与当前注意力分开"),
        [this, profile, profileError](QWidget *parent) {
            auto *body = new QWidget(parent);
            auto *rows = new QVBoxLayout(body);
            rows->setContentsMargins(0, 0, 0, 0);
            if (profileError)
                rows->addWidget(line(*profileError, QStringLiteral("debug-profile-error"), body));
            const std::vector<const json *> facts = objectList(profile, "facts");
            if (facts.empty())
                rows->addWidget(
                    line(QStringLiteral("暂无用户画像"), QStringLiteral("debug-no-facts"), body));
            int index = 0;
            for (const json *fact : facts) {
                const QString key = QStringLiteral("debug-fact:%1").arg(index++);
                auto *title = line(textOf(*fact, "content").value_or(QString()), key, body);
                title->setFont(ui::currentTheme().font(ui::TextRole::BodyLarge));
                rows->addWidget(title);
                const QStringList sources = textList(*fact, "source_message_ids");
                if (!sources.isEmpty()) {
                    auto *subtitle = line(sources.join(QLatin1Char('\n')), key + "-sources", body);
                    subtitle->setFont(ui::currentTheme().font(ui::TextRole::BodySmall));
                    rows->addWidget(subtitle);
                }
            }
            return body;
        },
        content));
    column->addStretch(1);
    return content;
}

QWidget *AttentionDebugPanel::topic(const json &topic, bool foreground)
{
    const QString id = textOf(topic, "id").value_or(QString());
    const QString key = QStringLiteral("topic:") + id;
    auto *card = new ui::FilledCard(16);
    card->setObjectName(key);
    QVBoxLayout *column = card->contentLayout();
    column->setSpacing(4);

    const QString title = textOf(topic, "title").value_or(QString());
    auto *heading = line(foreground ? QStringLiteral("当前 · ") + title : title,
                         key + QStringLiteral(":title"), card);
    heading->setFont(ui::currentTheme().font(ui::TextRole::TitleMedium));
    column->addWidget(heading);
    column->addWidget(
        line(stateName(textOf(topic, "state")), key + QStringLiteral(":state"), card));
    const QString summary = textOf(topic, "summary").value_or(QString());
    if (!summary.isEmpty())
        column->addWidget(line(summary, key + QStringLiteral(":summary"), card));
    const QString next = textOf(topic, "next_step").value_or(QString());
    if (!next.isEmpty())
        column->addWidget(
            line(QStringLiteral("接下来：") + next, key + QStringLiteral(":next"), card));

    const std::vector<const json *> questions = objectList(topic, "questions");
    if (!questions.empty()) {
        column->addWidget(new ui::Divider(Qt::Horizontal, 24, 1, card));
        auto *label = line(QStringLiteral("问题"), QString(), card);
        label->setFont(ui::currentTheme().font(ui::TextRole::LabelLarge));
        column->addWidget(label);
        auto *list = new QVBoxLayout;
        list->setSpacing(6);
        int index = 0;
        for (const json *question : questions)
            list->addWidget(line(stateName(textOf(*question, "state")) + QStringLiteral(" · ")
                                     + textOf(*question, "text").value_or(QString()),
                                 key + QStringLiteral(":question:%1").arg(index++), card));
        column->addLayout(list);
    }

    QStringList sources {QStringLiteral("话题 ID：") + id};
    for (const QString &source : textList(topic, "source_message_ids"))
        sources.append(QStringLiteral("来源：") + source);
    if (const auto last = textOf(topic, "last_agent_message_id"))
        sources.append(QStringLiteral("最后回复：") + *last);
    for (const json *question : questions) {
        if (const auto asked = textOf(*question, "asked_message_id"))
            sources.append(QStringLiteral("提问：") + *asked);
        for (const QString &answer : textList(*question, "answer_message_ids"))
            sources.append(QStringLiteral("回答：") + answer);
    }
    const QString sourceText = sources.join(QLatin1Char('\n'));
    column->addWidget(section(
        QStringLiteral("sources:") + id, QStringLiteral("消息来源"), QString(),
        [this, key, sourceText](QWidget *parent) {
            return line(sourceText, key + QStringLiteral(":sources"), parent);
        },
        card));
    return card;
}

void AttentionDebugPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

void AttentionDebugPanel::restyle()
{
    const QString sheet = QStringLiteral("#attention-debug-panel, #attention-debug-holder, "
                                         "#attention-debug-holder > QWidget { background: %1; }")
                              .arg(ui::cssColor(ui::currentTheme().colors.surfaceContainerLow));
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

DebugPanelFrame::DebugPanelFrame(QWidget *body, QWidget *parent)
    : QWidget(parent)
    , m_layout(new QBoxLayout(QBoxLayout::LeftToRight, this))
    , m_vertical(new ui::Divider(Qt::Vertical, 1, 1, this))
    , m_horizontal(new ui::Divider(Qt::Horizontal, 1, 1, this))
{
    setObjectName(QStringLiteral("debug-panel-frame"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(body, 1);
    m_layout->addWidget(m_vertical);
    m_layout->addWidget(m_horizontal);
    m_vertical->hide();
    m_horizontal->hide();
}

void DebugPanelFrame::setPanel(AttentionDebugPanel *panel)
{
    if (m_panel) {
        // The panel may be closing from its own button.
        m_panel->hide();
        m_panel->deleteLater();
    }
    m_panel = panel;
    if (panel)
        m_layout->addWidget(panel);
    place();
}

bool DebugPanelFrame::beside() const
{
    return width() >= kBesideWidth;
}

void DebugPanelFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void DebugPanelFrame::place()
{
    const bool shown = m_panel != nullptr;
    const bool row = beside();
    m_layout->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    m_vertical->setVisible(shown && row);
    m_horizontal->setVisible(shown && !row);
    if (!shown)
        return;
    if (row) {
        m_panel->setMinimumHeight(0);
        m_panel->setMaximumHeight(QWIDGETSIZE_MAX);
        m_panel->setFixedWidth(kPanelWidth);
    } else {
        m_panel->setMinimumWidth(0);
        m_panel->setMaximumWidth(QWIDGETSIZE_MAX);
        m_panel->setFixedHeight(int(height() * kPanelHeightShare));
    }
    m_panel->show();
}

} // namespace zhixiu
