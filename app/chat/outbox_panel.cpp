/*
 * Shows the unsent messages in a dialog and lets the user retry or delete them. Each change of the
 * store's outbox runs a full rebuild: the old rows are deleted, new ones are made from the store's
 * entries, and the tab order and focus are set again. Rows and their buttons carry a key of
 * message id and role, which is how focus and the delete question find a message again after its
 * widgets were replaced. The buttons only start work on the store; what comes of it is shown by
 * the next rebuild.
 */
#include "chat/outbox_panel.h"

#include "chat/chat_page_parts.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "ui/announcer.h"
#include "ui/answer_dialog.h"
#include "ui/buttons.h"
#include "ui/shown_name.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace zhixiu {

namespace {

using json = nlohmann::ordered_json;

constexpr qsizetype kPreviewLength = 30;
const char kKey[] = "outboxKey";

// For id "abc" the row itself is "abc/row" and its buttons are "abc/retry" and "abc/delete".
QString keyOf(const QString &clientMessageId, const char *role)
{
    return clientMessageId + QLatin1Char('/') + QLatin1String(role);
}

// A missing or unreadable time gives an empty string, and rebuild() then leaves out the comma
// before it too.
QString writtenAt(const json &record)
{
    const QDateTime at = QDateTime::fromString(
        page::textAt(record, "_created_at").value_or(QString()), Qt::ISODateWithMs);
    return at.isValid() ? at.toLocalTime().toString(QStringLiteral("M月d日 HH:mm")) : QString();
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Without this the label would guess the format, and message text that looks like markup would
    // be rendered instead of shown as typed.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

QString OutboxPanel::preview(const json &record)
{
    // Folding all whitespace keeps a message of several lines on one, and makes a text of blanks
    // only count as empty, so that the file name is used.
    const QString text = page::textAt(record, "text").value_or(QString()).simplified();
    if (text.isEmpty()) {
        const json *file = record.contains("_file") ? &record.at("_file") : nullptr;
        return file ? shownName(page::textAt(*file, "filename").value_or(QString())) : text;
    }
    // 30 characters stay whole; 31 become the first 30 and an ellipsis.
    return text.size() > kPreviewLength ? text.left(kPreviewLength) + QStringLiteral("…") : text;
}

OutboxPanel::OutboxPanel(ChatStore &store, QWidget *parent)
    : QDialog(parent)
    , m_store(&store)
{
    setObjectName(QStringLiteral("outbox-panel"));
    setWindowTitle(QStringLiteral("待发送"));
    setAccessibleName(QStringLiteral("待发送"));
    setMinimumWidth(420);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(12);
    auto *heading = plainLabel(QStringLiteral("待发送"), this);
    heading->setFont(ui::currentTheme().font(ui::TextRole::HeadlineSmall));
    column->addWidget(heading);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("outbox-list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area is no tab stop of its own; the focus goes straight to the rows.
    scroll->setFocusPolicy(Qt::NoFocus);
    m_rowsBox = new QWidget(scroll);
    m_rows = new QVBoxLayout(m_rowsBox);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(8);
    scroll->setWidget(m_rowsBox);
    // The rows lie on the panel's own surface.
    scroll->viewport()->setAutoFillBackground(false);
    // setWidget() switches this fill on, so it has to be switched off after that call.
    m_rowsBox->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    m_allSent = plainLabel(QStringLiteral("全部已发送"), this);
    m_allSent->setObjectName(QStringLiteral("outbox-all-sent"));
    m_allSent->setAlignment(Qt::AlignCenter);
    m_allSent->hide();
    column->addWidget(m_allSent);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    m_retryAll = ui::makeButton(ui::ButtonVariant::Tonal, QStringLiteral("全部重试"), this);
    m_retryAll->setObjectName(QStringLiteral("outbox-retry-all"));
    // Buttons in a dialog are auto-default unless told otherwise, and Enter on a focused row could
    // then press one of them.
    m_retryAll->setAutoDefault(false);
    connect(m_retryAll, &QPushButton::clicked, this, [this] {
        if (m_store)
            runDetached(m_store->retryAll());
    });
    actions->addWidget(m_retryAll);
    m_close = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("关闭"), this);
    m_close->setObjectName(QStringLiteral("outbox-close"));
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(m_close);
    column->addLayout(actions);

    connect(&store, &ChatStore::outboxChanged, this, &OutboxPanel::rebuild);
    // The order counts: rebuild() uses the buttons and the label made above, and focusRowAt()
    // needs the rows that rebuild() makes.
    restyle();
    rebuild();
    focusRowAt(0);
    resize(480, 420);
}

// Builds one row without placing it; rebuild() adds it to the layout. A record being sent gets no
// retry button, and only a failed one gets a delete button.
QWidget *OutboxPanel::row(const QString &clientMessageId, const QString &summary,
                          const QString &state, bool sending, bool failed)
{
    auto *frame = new QFrame(m_rowsBox);
    frame->setObjectName(QStringLiteral("outbox-row"));
    frame->setFocusPolicy(Qt::StrongFocus);
    frame->setProperty(kKey, keyOf(clientMessageId, "row"));
    auto *line = new QHBoxLayout(frame);
    line->setContentsMargins(8, 6, 8, 6);
    auto *texts = new QVBoxLayout;
    auto *what = plainLabel(summary, frame);
    what->setObjectName(QStringLiteral("outbox-text"));
    texts->addWidget(what);
    auto *where = plainLabel(state, frame);
    where->setObjectName(QStringLiteral("outbox-state"));
    where->setProperty("failed", failed);
    texts->addWidget(where);
    line->addLayout(texts, 1);
    // The frame takes the focus itself, so a screen reader needs the text and the state together
    // as its name.
    frame->setAccessibleName(summary + QStringLiteral("，") + state);

    const auto action = [&](const QString &text, const char *role) {
        QPushButton *button = ui::makeButton(ui::ButtonVariant::Text, text, frame);
        button->setObjectName(QStringLiteral("outbox-") + QLatin1String(role));
        button->setAutoDefault(false);
        // The buttons read the same in each row; the description says which message this one acts
        // on.
        button->setAccessibleDescription(summary);
        button->setProperty(kKey, keyOf(clientMessageId, role));
        line->addWidget(button, 0, Qt::AlignVCenter);
        return button;
    };
    if (!sending) {
        // The id is captured by value, because the parameter is a reference that need not outlive
        // this call.
        connect(action(QStringLiteral("重试"), "retry"), &QPushButton::clicked, this,
                [this, clientMessageId] {
                    if (m_store)
                        runDetached(m_store->retry(clientMessageId));
                });
    }
    if (failed) {
        connect(action(QStringLiteral("删除"), "delete"), &QPushButton::clicked, this,
                [this, clientMessageId] { askDelete(clientMessageId); });
    }
    return frame;
}

// Works in a fixed order: note where the focus is, delete the old rows, build the new ones, chain
// the tab order, then put the focus back.
void OutboxPanel::rebuild()
{
    if (!m_store)
        return;
    QWidget *focused = QApplication::focusWidget();
    const bool focusHere = focused && isAncestorOf(focused);
    // Stays empty when the focus is on a widget without a key, such as the two buttons at the
    // bottom.
    const QString focusedKey = focusHere ? focused->property(kKey).toString() : QString();
    int focusedRow = -1;
    const QList<QWidget *> oldRows = m_rowsBox->findChildren<QWidget *>(
        QStringLiteral("outbox-row"), Qt::FindDirectChildrenOnly);
    for (int i = 0; focusHere && i < oldRows.size(); ++i) {
        if (oldRows[i]->isAncestorOf(focused) || oldRows[i] == focused)
            focusedRow = i;
    }
    // Out of the way first, so the focus does not wander through rows about to go.
    if (focusedRow >= 0)
        m_close->setFocus();
    // Deleted at once rather than later, so that searches for rows by name find only the new ones.
    for (QWidget *old : oldRows)
        delete old;

    const std::vector<ChatStore::Outgoing> entries = m_store->outbox();
    QList<QWidget *> chain;
    QList<QWidget *> rows;
    bool anyIdle = false;
    for (const ChatStore::Outgoing &entry : entries) {
        const bool sending = m_store->inFlight(entry.clientMessageId);
        anyIdle = anyIdle || !sending;
        const QString when = writtenAt(entry.record);
        const QString summary
            = preview(entry.record) + (when.isEmpty() ? QString() : QStringLiteral("，") + when);
        QWidget *frame = row(entry.clientMessageId, summary, entry.state, sending, entry.failed);
        m_rows->addWidget(frame);
        // Shown now, not on the layout's next turn, so that it can take the focus at once.
        frame->show();
        rows << frame;
        chain << frame;
        for (QPushButton *button : frame->findChildren<QPushButton *>())
            chain << button;
    }
    // Keeps the rows at the top when they do not fill the list.
    m_rows->addStretch(1);
    // The stretch of an earlier build goes; only the last one stays.
    for (int i = m_rows->count() - 2; i >= 0; --i) {
        // On a second build with two rows the layout holds stretch, row, row, stretch. The search
        // starts at index 2, passing over the new stretch, and removes the one at 0. Going
        // backwards, a removal does not shift the items still to be visited.
        if (m_rows->itemAt(i)->spacerItem())
            delete m_rows->takeAt(i);
    }

    const bool wasEmpty = m_allSent->isVisible();
    m_allSent->setVisible(entries.empty());
    m_retryAll->setVisible(!entries.empty());
    // There must be a record that is not being sent, and no earlier retry of all still under way.
    m_retryAll->setEnabled(anyIdle && !m_store->retryingAll());
    // Announced only when the last record goes while the panel is on screen, not when it is built
    // with an empty outbox.
    if (entries.empty() && !wasEmpty && isVisible())
        ui::announce(this, QStringLiteral("全部已发送"));
    // Tab goes from a row to its own buttons, then to the next row, and ends with the buttons at
    // the bottom.
    chain << m_retryAll << m_close;
    for (int i = 0; i + 1 < chain.size(); ++i)
        setTabOrder(chain[i], chain[i + 1]);

    // If the focus was outside the panel, a change in the store must not pull it in.
    if (!focusHere)
        return;
    for (QWidget *widget : std::as_const(chain)) {
        // The same message and action come first. If a focused retry button is gone because its
        // message is now being sent, the row at the old position gets the focus instead.
        if (!focusedKey.isEmpty() && widget->property(kKey).toString() == focusedKey) {
            widget->setFocus();
            return;
        }
    }
    if (focusedRow >= 0)
        focusRowAt(focusedRow);
}

void OutboxPanel::focusRowAt(int index)
{
    // The record there is gone (sent or deleted): the one that took its place, else the actions.
    const QList<QWidget *> rows = m_rowsBox->findChildren<QWidget *>(QStringLiteral("outbox-row"),
                                                                     Qt::FindDirectChildrenOnly);
    // The index may lie past the end but must not be negative: index 2 with two rows left gives
    // the last row, at 1.
    if (!rows.isEmpty())
        rows[std::min<qsizetype>(index, rows.size() - 1)]->setFocus();
    else if (m_retryAll->isVisible() && m_retryAll->isEnabled())
        m_retryAll->setFocus();
    else
        m_close->setFocus();
}

void OutboxPanel::restyle()
{
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    // A style sheet sends a palette change of its own; only a new scheme needs new colours.
    if (colors.primary == m_styledPrimary && colors.surface == m_styledSurface)
        return;
    // Noted before the sheet is set, because setting it leads back here through changeEvent();
    // with the old values still stored, that call would set the sheet again.
    m_styledPrimary = colors.primary;
    m_styledSurface = colors.surface;
    // The selectors depend on the object names and the "failed" property that row() sets, so they
    // have to change together.
    setStyleSheet(QStringLiteral("QFrame#outbox-row { background: %1; border-radius: 12px;"
                                 " border: 2px solid transparent; }"
                                 "QFrame#outbox-row:focus { border-color: %2; }"
                                 "QLabel#outbox-state { color: %3; }"
                                 "QLabel#outbox-state[failed=\"true\"] { color: %4; }")
                      .arg(ui::cssColor(colors.surfaceContainerLowest),
                           ui::cssColor(colors.primary), ui::cssColor(colors.onSurfaceVariant),
                           ui::cssColor(colors.error)));
}

void OutboxPanel::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

// Returns at once; the question runs on as a detached coroutine.
void OutboxPanel::askDelete(QString clientMessageId)
{
    // Panel and id are parameters, not captures: a coroutine keeps copies of its parameters, while
    // captures would go with this lambda when askDelete() returns.
    auto asking = [](QPointer<OutboxPanel> self, QString id) -> QCoro::Task<void> {
        std::vector<ui::Answer> answers {{QStringLiteral("cancel"), QStringLiteral("取消")},
                                         {QStringLiteral("delete"), QStringLiteral("删除"), true}};
        QCoro::Task<std::optional<QString>> question = ui::askAnswer(
            self, QStringLiteral("outbox-delete"), QStringLiteral("删除这条未发送的消息？"),
            QString(), std::move(answers));
        const std::optional<QString> answer = co_await question;
        // The panel or the store may have gone while the question was open.
        if (!self || !self->m_store)
            co_return;
        // Looked up only now, since the rows may have been rebuilt during the wait. If the message
        // has left the outbox meanwhile, the index equals the number of rows, and focusRowAt()
        // takes the last one.
        const QList<QWidget *> rows = self->m_rowsBox->findChildren<QWidget *>(
            QStringLiteral("outbox-row"), Qt::FindDirectChildrenOnly);
        const auto at = std::find_if(rows.cbegin(), rows.cend(), [&](QWidget *frame) {
            return frame->property(kKey).toString() == keyOf(id, "row");
        });
        const int index = int(at - rows.cbegin());
        // Anything else, including no answer at all, keeps the message. The index is taken before
        // this call because deleting can change the rows.
        if (answer == QLatin1String("delete"))
            self->m_store->deletePending(id);
        // Back to its row, or to the one that took its place.
        self->activateWindow();
        self->focusRowAt(index);
    };
    runDetached(asking(this, std::move(clientMessageId)));
}

} // namespace zhixiu
