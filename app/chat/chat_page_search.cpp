// The conversation screen's side of searching: the bar, and the match shown in its card.

#include "chat/chat_page.h"
#include "chat/chat_search.h"
#include "chat/message_column.h"
#include "chat/search_bar.h"
#include "service/detached_task.h"

#include <QLineEdit>

namespace zhixiu {

namespace {

void markCard(MessageColumn *column, const QString &id, const QString &needle)
{
    QWidget *row = id.isEmpty() ? nullptr : column->row(id);
    if (auto *card = row ? row->findChild<MessageCard *>() : nullptr)
        card->setSearchMark(needle);
}

} // namespace

void ChatPage::openSearch()
{
    m_searchBar->open();
}

void ChatPage::closeSearch()
{
    m_searchBar->hide();
    m_searchBar->field()->clear();
    // An empty query also stops a search of older history and forgets the folded texts.
    m_search->setQuery(QString());
    m_composer->focusInput();
}

QString ChatPage::searchMark(const QString &id) const
{
    return !id.isEmpty() && id == m_markedId ? m_search->needle() : QString();
}

void ChatPage::showMatch(const QString &id)
{
    if (id.isEmpty() && m_markedId.isEmpty())
        return;
    markCard(m_column, m_markedId, QString());
    m_markedId = id;
    if (id.isEmpty())
        return;
    markCard(m_column, id, m_search->needle());
    // Found messages are in the history: the quote jump scrolls there and builds the row,
    // which takes the mark from searchMark().
    runDetached(jumpToQuote(id));
}

} // namespace zhixiu
