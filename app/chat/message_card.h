#pragma once

#include "platform/platform.h"
#include "service/http_exchange.h"

#include <QCoroTask>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <optional>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace zhixiu {

class ChatStore;
struct PreviewSource;

namespace ui {
class Navigator;
} // namespace ui

namespace card {
class Bubble;
class FileTile;
class QuotePreview;
} // namespace card

// What the cards of the conversation screen reach the screen through.
class MessageCardHost
{
public:
    using json = nlohmann::ordered_json;

    virtual ~MessageCardHost() = default;

    virtual ChatStore *store() const = 0;
    virtual const platform::Platform &platform() const = 0;
    // The screen: context for notices and dialogs; gone once the screen is.
    virtual QWidget *screen() = 0;
    // Where pages opened from a card go.
    virtual ui::Navigator &navigator() = 0;
    // Makes `record` the reply target and focuses the input.
    virtual void replyTo(const json &record) = 0;
    // Starts a quote jump to the message `id`.
    virtual void showQuote(const QString &id) = 0;
    // The text selected inside the message `id`; empty when nothing is.
    virtual void setSelectedText(const QString &id, const QString &text) = 0;
    virtual QString selectedText(const QString &id) const = 0;
    virtual void notice(const QString &text) = 0;
    // Starts choosing messages (for an export) with `id` chosen.
    virtual void startChoosing(const QString &id) { Q_UNUSED(id); }
    // Whether the message `id` is chosen; none while messages are not being chosen.
    virtual std::optional<bool> chosenState(const QString &id) const
    {
        Q_UNUSED(id);
        return std::nullopt;
    }
    // Chooses or unchooses `id`; `range` does the same to every message from the one chosen
    // last (Shift).
    virtual void setChosen(const QString &id, bool chosen, bool range)
    {
        Q_UNUSED(id);
        Q_UNUSED(chosen);
        Q_UNUSED(range);
    }
    // What a search marks in the message `id`; empty for nothing.
    virtual QString searchMark(const QString &id) const
    {
        Q_UNUSED(id);
        return QString();
    }
};

// The one-line preview of a message for quotes and the reply bar.
QString messagePreview(const nlohmann::ordered_json &record);

// One row's card: the bubble of a message record (text, reply, image, file or document), its
// quote preview and, under the user's own messages, the status line. Spans the row's width and
// aligns the bubble to the author's side.
class MessageCard : public QWidget
{
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;

    MessageCard(json record, MessageCardHost *host, QWidget *parent = nullptr);
    ~MessageCard() override;

    const json &record() const { return m_record; }
    QString id() const { return m_id; }
    // Marks the occurrences of `needle` (folded for matching) in the message's texts.
    void setSearchMark(const QString &needle);
    // A check box beside the message while messages are chosen (checked when this one is);
    // none otherwise.
    void setChosenState(std::optional<bool> chosen);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    QWidget *content();
    QWidget *bodyText(const QString &text, const QString &name);
    QWidget *fileTile();
    QCoro::Task<void> openFile(bool document);
    void statusLine(QVBoxLayout *column);
    // Makes `child` take part in selecting the message's text; image cards are not selectable
    // as a whole, only their captions.
    void selectableMessage(QWidget *child, bool imageCaption = false);
    void watchMarkdown(QWidget *markdown);
    // The text selected inside this message right now; empty when nothing is.
    QString selection() const;
    void syncSelection();
    void selectAll();
    void openMenu(QPoint globalPosition);
    // What Enter and Space on the message do: open the image, download the file, open the
    // document, or jump to the quoted message; nothing for a plain message.
    void activate();
    bool bubbleKey(QEvent *event);
    // What assistive technology says of the message: its text, then who wrote it and its state.
    void describe(const QString &status);
    PreviewSource preview() const;
    void openImage();
    void applyColors();
    void fitWidth();

    static QCoro::Task<void> selectionMenu(MessageCardHost &host, json record,
                                           QPointer<MessageCard> owner, QString selected,
                                           QPoint globalPosition);

    json m_record;
    MessageCardHost *m_host;
    QString m_id;
    bool m_fromUser;
    card::Bubble *m_bubble = nullptr;
    card::FileTile *m_tile = nullptr;
    card::QuotePreview *m_quote = nullptr;
    QString m_quoteTarget;
    QLabel *m_status = nullptr;
    QToolButton *m_retry = nullptr;
    QHBoxLayout *m_row = nullptr;
    QCheckBox *m_check = nullptr;
    Qt::KeyboardModifiers m_checkModifiers;
    QList<QPointer<QWidget>> m_selectables;
    QString m_reportedSelection;
    bool m_opening = false;
};

// The message menu at `globalPosition`, then the chosen entry's action.
QCoro::Task<void> messageMenu(MessageCardHost &host, nlohmann::ordered_json record,
                              QPoint globalPosition);
// Opens the file's download in the system browser.
QCoro::Task<void> download(MessageCardHost &host, nlohmann::ordered_json record);
// Fetches a document and pushes a page that shows it.
QCoro::Task<void> openDocument(MessageCardHost &host, QString assetId);

} // namespace zhixiu
