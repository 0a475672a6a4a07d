// Choosing messages on the conversation screen and exporting them as Markdown.

#include "chat/chat_page.h"
#include "chat/markdown_export.h"
#include "chat/message_column.h"
#include "service/errors.h"
#include "ui/announcer.h"
#include "ui/app_bar.h"
#include "ui/log.h"

#include <QPushButton>
#include <QShortcut>
#include <QToolButton>

namespace zhixiu {

using json = nlohmann::ordered_json;

// A card starts choosing with its own message, and from then on each change of m_chosen is
// followed by showChosen, which brings the app bar, the buttons and the built cards in line. Rows
// built later ask chosenState themselves. exportChosen copies the chosen records, waits for the
// save dialog, then writes the file; choosing ends only once that has succeeded, so a cancelled or
// failed export keeps the choice.
void ChatPage::startChoosing(const QString &id)
{
    m_choosing = true;
    m_chosen = {id};
    m_chosenLast = id;
    showChosen();
    m_exportButton->setFocus(Qt::OtherFocusReason);
}

void ChatPage::endChoosing()
{
    if (!m_choosing)
        return;
    m_choosing = false;
    m_chosen.clear();
    m_chosenLast.clear();
    showChosen();
    m_composer->focusInput();
}

std::optional<bool> ChatPage::chosenState(const QString &id) const
{
    if (!m_choosing)
        return std::nullopt;
    return m_chosen.contains(id);
}

void ChatPage::setChosen(const QString &id, bool chosen, bool range)
{
    if (!m_choosing)
        return;
    // With the last choice at row 7 and Shift on row 4, from is 7 and to is 4, and rows 4 to 7 all
    // take the new state. If either row is not found, only the message itself changes.
    const int from = range ? m_column->indexOf(m_chosenLast) : -1;
    const int to = m_column->indexOf(id);
    if (from < 0 || to < 0) {
        if (chosen)
            m_chosen.insert(id);
        else
            m_chosen.remove(id);
    } else {
        for (int i = std::min(from, to); i <= std::max(from, to); ++i) {
            if (chosen)
                m_chosen.insert(m_column->idAt(i));
            else
                m_chosen.remove(m_column->idAt(i));
        }
    }
    m_chosenLast = id;
    showChosen();
}

void ChatPage::showChosen()
{
    const QString count = QStringLiteral("已选择 %1 条").arg(m_chosen.size());
    m_appBar->setTitle(m_choosing ? count : QStringLiteral("芷岫"));
    m_exportButton->setVisible(m_choosing);
    m_exportButton->setEnabled(!m_chosen.isEmpty() && !m_exporting);
    m_endChoosing->setVisible(m_choosing);
    m_escapeChoosing->setEnabled(m_choosing);
    m_searchButton->setVisible(!m_choosing);
    m_settingsButton->setVisible(!m_choosing);
    // Only built rows have cards; a row built later asks chosenState itself.
    for (int i = m_column->placedFirst(); i < m_column->placedEnd(); ++i) {
        QWidget *row = m_column->rowAt(i);
        if (auto *card = row ? row->findChild<MessageCard *>() : nullptr)
            card->setChosenState(chosenState(m_column->idAt(i)));
    }
    if (m_choosing)
        ui::announce(this, count);
}

QCoro::Task<void> ChatPage::exportChosen()
{
    if (m_exporting || !m_choosing)
        co_return;
    // Copied in list order, not in the order of choosing, because the rows may change while the
    // dialog is open.
    std::vector<json> records;
    for (int i = 0; i < m_column->count(); ++i) {
        if (!m_chosen.contains(m_column->idAt(i)))
            continue;
        if (const json *record = displayRecord(i))
            records.push_back(*record);
    }
    if (records.empty())
        co_return;
    QPointer<ChatPage> self(this);
    m_exporting = true;
    showChosen();
    std::optional<QString> path;
    try {
        path = co_await m_platform.filePicker->saveFile(
            QStringLiteral("导出为 Markdown"), exportFileName(records, QDate::currentDate()));
    } catch (...) {
        // A dialog that fails leaves path empty and so ends like a cancelled one.
        qCDebug(lcUi) << "save dialog failed:" << currentErrorKind();
    }
    // The page may be gone after the wait, so no member is touched before this check.
    if (!self)
        co_return;
    m_exporting = false;
    showChosen();
    if (!path)
        co_return;
    const std::optional<QString> failure
        = writeExport(*path, conversationMarkdown(records, QDateTime::currentDateTime()));
    if (failure) {
        notice(QStringLiteral("导出失败：") + *failure);
        co_return;
    }
    notice(QStringLiteral("已导出 %1 条消息").arg(records.size()));
    endChoosing();
}

} // namespace zhixiu
