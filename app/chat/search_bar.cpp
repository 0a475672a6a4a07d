/*
 * Connects a search field and its buttons to a ChatSearch, which holds the query, the matches and
 * the progress. Input goes one way: typing starts a timer, and flush() hands the text over when it
 * runs out or when a key or button needs it sooner. The results come back through the search's
 * changed signal, on which searchChanged() sets the texts, the enabled states and the screen
 * reader output anew from the search.
 */
#include "chat/search_bar.h"

#include "chat/chat_search.h"
#include "service/detached_task.h"
#include "ui/announcer.h"
#include "ui/buttons.h"
#include "ui/icons.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace zhixiu {

SearchBar::SearchBar(ChatSearch *search, QWidget *parent)
    : QWidget(parent)
    , m_search(search)
{
    setObjectName(QStringLiteral("search-bar"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 4, 4);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("search-field"));
    m_field->setPlaceholderText(QStringLiteral("搜索消息"));
    m_field->setAccessibleName(QStringLiteral("搜索消息"));
    m_field->setClearButtonEnabled(true);
    // The filter sees Enter, the up and down arrows and Escape before the field does.
    m_field->installEventFilter(this);
    row->addWidget(m_field, 1);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("search-status"));
    m_status->setTextFormat(Qt::PlainText);
    row->addWidget(m_status);
    m_newer = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("上一条"), this);
    m_newer->setObjectName(QStringLiteral("search-newer"));
    m_newer->setAccessibleName(QStringLiteral("上一条（较新）"));
    row->addWidget(m_newer);
    m_older = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("下一条"), this);
    m_older->setObjectName(QStringLiteral("search-older"));
    m_older->setAccessibleName(QStringLiteral("下一条（较早）"));
    row->addWidget(m_older);
    m_searchOlder = ui::makeButton(ui::ButtonVariant::Text, QString(), this);
    m_searchOlder->setObjectName(QStringLiteral("search-older-history"));
    row->addWidget(m_searchOlder);
    m_close = ui::makeIconButton(ui::Icon::Close, QStringLiteral("关闭搜索"), this, 18);
    m_close->setObjectName(QStringLiteral("search-close"));
    row->addWidget(m_close);

    m_typing.setSingleShot(true);
    m_typing.setInterval(kTypingPause);
    connect(&m_typing, &QTimer::timeout, this, &SearchBar::flush);
    // Each change restarts the pause, so four letters typed 100 ms apart cause one search, 150 ms
    // after the last.
    connect(m_field, &QLineEdit::textChanged, this, [this] { m_typing.start(); });
    connect(m_newer, &QPushButton::clicked, this, [this] {
        // Hands over text still waiting for the pause, so that the step is taken in the matches of
        // what the field shows.
        flush();
        m_search->newer();
    });
    connect(m_older, &QPushButton::clicked, this, [this] {
        flush();
        m_search->older();
    });
    connect(m_searchOlder, &QPushButton::clicked, this, [this] {
        // While older history is being searched, the same button cancels that search.
        if (m_search->busy()) {
            m_search->cancel();
            return;
        }
        flush();
        runDetached(m_search->searchOlder());
    });
    connect(m_close, &QToolButton::clicked, this, &SearchBar::closeRequested);
    connect(search, &ChatSearch::changed, this, &SearchBar::searchChanged);
    // Brings the widgets in line with the search as it stands, so it has to follow their creation.
    searchChanged();
}

void SearchBar::open()
{
    show();
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

// Stopping the timer keeps text handed over here from being looked at again when the pause ends.
// Text equal to the current query is not sent, which lets the keys tell a new query from a step.
bool SearchBar::flush()
{
    m_typing.stop();
    if (m_field->text() == m_search->query())
        return false;
    m_search->setQuery(m_field->text());
    return true;
}

bool SearchBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool shift = key->modifiers() & Qt::ShiftModifier;
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter on a new query shows its newest match; on the same one it steps.
            if (!flush())
                shift ? m_search->newer() : m_search->older();
            // Returning true ends the key here, so neither the field nor a parent widget acts on
            // it too.
            return true;
        case Qt::Key_Down:
            if (!flush())
                m_search->older();
            return true;
        case Qt::Key_Up:
            if (!flush())
                m_search->newer();
            return true;
        case Qt::Key_Escape:
            Q_EMIT closeRequested();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SearchBar::searchChanged()
{
    const QString status = m_search->status();
    m_status->setText(status);
    m_status->setVisible(!status.isEmpty());
    m_field->setAccessibleDescription(status);
    const bool searching = !m_search->needle().isEmpty();
    // Index 0 is the newest match. Of five matches, 0 allows only older and 4 only newer; with
    // none, both buttons are off.
    m_newer->setEnabled(m_search->current() > 0);
    m_older->setEnabled(m_search->current() + 1 < m_search->matches().size());
    const bool busy = m_search->busy();
    m_searchOlder->setText(busy ? QStringLiteral("取消") : QStringLiteral("搜索更早的消息"));
    m_searchOlder->setAccessibleName(busy ? QStringLiteral("取消搜索更早的消息")
                                          : QStringLiteral("搜索更早的消息"));
    // Needs a query, and stays visible while busy even if no more history is reported, since it is
    // then the cancel button.
    m_searchOlder->setVisible(searching && (busy || m_search->moreHistory()));
    // What the field says goes to screen readers too, once per new text.
    const QString spoken = busy ? QStringLiteral("正在搜索更早的消息") : status;
    if (!spoken.isEmpty() && spoken != m_announced && isVisible())
        ui::announce(this, spoken);
    // Stored even when nothing was spoken: a text that came up while the bar was hidden is not
    // read out later, and one that returns after an empty status is read again.
    m_announced = spoken;
}

} // namespace zhixiu
