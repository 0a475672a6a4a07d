/*
 * Shows one message record as a bubble and turns what the user does with it into calls on the
 * host. The constructor builds the widgets once; afterwards only the check box, search marks,
 * colours, selection and width change. Clicks and keys on the bubble meet in activate, and
 * requests for a menu in openMenu. Text selections are gathered from the text widgets and reported
 * to the host, from which openMenu reads them back. Downloads, documents and menus run as detached
 * coroutines that may outlive the card.
 */
#include "chat/message_card.h"

#include "chat/image_viewer.h"
#include "chat/message_card_parts.h"
#include "chat/message_content.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "text/agent_markdown.h"
#include "text/plain_text.h"
#include "text/selectable_text.h"
#include "ui/buttons.h"
#include "ui/shown_name.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zhixiu {

using card::textOf;

namespace {

constexpr double kWidthShare = 0.82;
constexpr int kMinBubbleWidth = 120;
constexpr int kMaxBubbleWidth = 560;

// Puts `widget` into `column`, `left` … `bottom` px in from the edges; hugging the left edge
// at its own width when `hug` is set, else across the column. (Horizontal rows, not alignment
// flags, so that wrapped text is measured at the width it gets.)
void addPadded(QVBoxLayout *column, QWidget *widget, int left, int top, int right, int bottom,
               bool hug = false)
{
    // The row gets its parent when it is added to the column; a hugging widget is followed by a
    // stretch that takes the rest of the width.
    auto *row = new QHBoxLayout;
    row->setContentsMargins(left, top, right, bottom);
    row->addWidget(widget);
    if (hug)
        row->addStretch(1);
    column->addLayout(row);
}

void setTextColor(QWidget *widget, const QColor &color)
{
    // Changes a copy of the current palette, so the widget's other colours stay as they are.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

} // namespace

// The id and the author are read from m_record, not from the moved parameter, which relies on
// m_record being declared before them. The host must be set before build, which asks it for marks
// and choices. An author other than "user" puts the card on the other side.
MessageCard::MessageCard(json record, MessageCardHost *host, QWidget *parent)
    : QWidget(parent)
    , m_record(std::move(record))
    , m_host(host)
    , m_id(textOf(m_record, "id"))
    , m_fromUser(textOf(m_record, "author") == QLatin1String("user"))
{
    build();
}

MessageCard::~MessageCard() = default;

// The order matters: the quote and the content come before describe, which reads m_quote and
// m_tile, and the row is made before setChosenState puts a check box into it.
void MessageCard::build()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 3, 0, 3);
    column->setSpacing(2);

    m_bubble = new card::Bubble(m_fromUser, this);
    m_bubble->setObjectName(QStringLiteral("bubble-") + m_id);
    // Keys pressed on the focused bubble reach the card through this filter and are handled in
    // bubbleKey.
    m_bubble->installEventFilter(this);
    connect(m_bubble, &card::Bubble::pressRequested, this, &MessageCard::activate);
    connect(m_bubble, &card::Bubble::menuRequested, this, [this] {
        // Opens the menu near the top left of the bubble: 20 px down in a bubble 40 px high, and
        // no more than 24 px down in a tall one.
        openMenu(m_bubble->mapToGlobal(QPoint(16, std::min(m_bubble->height() / 2, 24))));
    });
    auto *inside = new QVBoxLayout(m_bubble);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->setSpacing(0);

    const auto quoted = m_record.find("reply_preview");
    // A record whose preview is missing, null or not an object is shown without a quote.
    if (quoted != m_record.end() && quoted->is_object()) {
        m_quote = new card::QuotePreview(messagePreview(*quoted), m_bubble);
        m_quote->setObjectName(QStringLiteral("quote-") + m_id);
        m_quoteTarget = textOf(*quoted, "id");
        connect(m_quote, &card::QuotePreview::clicked, this,
                [this] { m_host->showQuote(m_quoteTarget); });
        addPadded(inside, m_quote, 8, 8, 8, 0);
    }

    // A record can count as both; the image test comes first here, as it does in content, describe
    // and activate, so that they agree on what the card is.
    const bool imageLike = card::isImageLike(m_record);
    const bool fileLike = card::isFileLike(m_record);
    if (imageLike) {
        addPadded(inside, content(), 4, 4, 4, 4, true);
    } else if (fileLike) {
        addPadded(inside, content(), 0, 0, 0, 0, true);
    } else {
        QWidget *text = content();
        addPadded(inside, text, 14, 10, 14, 10);
        selectableMessage(text);
    }

    const QString imageText = textOf(m_record, "text");
    if (imageLike && !imageText.isEmpty()) {
        QWidget *text = bodyText(imageText, QStringLiteral("image-text-") + m_id);
        addPadded(inside, text, 14, 6, 14, 10);
        // The flag is needed because the record's image type would otherwise make
        // selectableMessage leave this text out.
        selectableMessage(text, true);
    }
    const QString caption = textOf(m_record, "caption");
    if (fileLike && !caption.isEmpty()) {
        auto *text = new PlainText(caption, m_bubble);
        text->setObjectName(QStringLiteral("caption-") + m_id);
        text->setFont(ui::currentTheme().font(ui::TextRole::BodyMedium));
        // A caption under an image gets 6 px of space above it, one under a file tile none.
        addPadded(inside, text, 14, imageLike ? 6 : 0, 14, 10);
        selectableMessage(text, imageLike);
    }

    // The bubble keeps to its author's side at its own width, at most the window's share.
    auto *row = new QHBoxLayout;
    // Kept because the check box is inserted into this row later, when choosing begins.
    m_row = row;
    // The stretch goes before the bubble to push it right for the user, and after it to keep it
    // left for the other side.
    if (m_fromUser)
        row->addStretch(1);
    row->addWidget(m_bubble);
    if (!m_fromUser)
        row->addStretch(1);
    column->addLayout(row);
    // statusLine describes the bubble itself, once it knows the status; a reply has no status to
    // add.
    if (m_fromUser)
        statusLine(column);
    else
        describe(QString());
    applyColors();
    // Comes after the texts are made, since the marks are set on the text widgets found among the
    // children.
    if (const QString mark = m_host->searchMark(m_id); !mark.isEmpty())
        setSearchMark(mark);
    setChosenState(m_host->chosenState(m_id));
}

void MessageCard::setChosenState(std::optional<bool> chosen)
{
    if (!chosen) {
        // A null m_check also tells activate and bubbleKey that no choosing is going on, so the
        // pointer has to be cleared with the deletion.
        delete m_check;
        m_check = nullptr;
        return;
    }
    if (!m_check) {
        m_check = new QCheckBox(this);
        m_check->setObjectName(QStringLiteral("choose-") + m_id);
        m_check->setAccessibleName(QStringLiteral("选择：") + messagePreview(m_record));
        // Index 0 lies before the stretch of a user's row, so the boxes stand at the left edge for
        // both authors.
        m_row->insertWidget(0, m_check, 0, Qt::AlignVCenter);
        // At once, not on the layout's next turn: the click or key that began choosing may
        // move on to it.
        m_check->show();
        m_check->installEventFilter(this);
        // The new state is passed on with the Shift state that eventFilter stored when the mouse
        // button was released.
        connect(m_check, &QCheckBox::clicked, this, [this](bool checked) {
            m_host->setChosen(m_id, checked, m_checkModifiers & Qt::ShiftModifier);
            // Cleared after use: Space on the box clicks it without a mouse release, and a Shift
            // left from an earlier click would choose a range.
            m_checkModifiers = {};
        });
    }
    // A state that comes from the host must not go out again as a change made by the user.
    const QSignalBlocker quiet(m_check);
    m_check->setChecked(*chosen);
}

void MessageCard::setSearchMark(const QString &needle)
{
    for (PlainText *text : findChildren<PlainText *>())
        text->setMarked(needle);
    // The search goes through all levels of children, so it reaches the text blocks inside a
    // Markdown reply too.
    for (SelectableText *text : findChildren<SelectableText *>())
        text->setMarked(needle);
}

// The accessible name is the content, and the description joins author, quote and status, as in
// "我发的消息，回复：…，已读".
void MessageCard::describe(const QString &status)
{
    QString name;
    if (card::isImageLike(m_record)) {
        name = QStringLiteral("图片消息");
        if (const QString text = textOf(m_record, "text"); !text.isEmpty())
            name += QStringLiteral("：") + text;
    } else if (card::isFileLike(m_record)) {
        name = (textOf(m_record, "kind") == QLatin1String("document") ? QStringLiteral("文档 ")
                                                                      : QStringLiteral("文件 "))
            + (m_tile ? m_tile->accessibleName() : messagePreview(m_record));
        if (const QString caption = textOf(m_record, "caption"); !caption.isEmpty())
            name += QStringLiteral("：") + caption;
    } else {
        const QString text = textOf(m_record, "text");
        // A reply is read out as plain text, without its Markdown signs.
        name = m_fromUser ? text : AgentMarkdown::plainTextOf(text);
    }
    QStringList about {m_fromUser ? QStringLiteral("我发的消息") : QStringLiteral("芷岫的消息")};
    if (m_quote)
        about << QStringLiteral("回复：") + m_quote->accessibleDescription();
    if (!status.isEmpty())
        about << status;
    m_bubble->setAccessibleName(name);
    m_bubble->setAccessibleDescription(about.join(QStringLiteral("，")));
}

QWidget *MessageCard::content()
{
    if (card::isImageLike(m_record)) {
        auto *image
            = new card::ImagePreview(preview(), PreviewImages::of(m_host->screen()), m_bubble);
        image->setObjectName(QStringLiteral("image-") + m_id);
        connect(image, &card::ImagePreview::clicked, this, &MessageCard::openImage);
        return image;
    }
    if (card::isFileLike(m_record))
        return fileTile();
    return bodyText(textOf(m_record, "text"), QStringLiteral("text-") + m_id);
}

// The user's text is shown as typed, a reply as rendered Markdown; selection and marks therefore
// deal with two kinds of widget.
QWidget *MessageCard::bodyText(const QString &text, const QString &name)
{
    QWidget *widget;
    if (m_fromUser) {
        auto *plain = new PlainText(text, m_bubble);
        plain->setFont(ui::currentTheme().font(ui::TextRole::BodyMedium));
        widget = plain;
    } else {
        widget = new AgentMarkdown(text, m_host->platform().urlOpener, m_bubble);
    }
    widget->setObjectName(name);
    return widget;
}

QWidget *MessageCard::fileTile()
{
    const bool document = textOf(m_record, "kind") == QLatin1String("document");
    const QString filename = shownName(textOf(m_record, "filename"));
    const QString title = shownName(textOf(m_record, "title"));
    const QString name = filename.isEmpty() ? title : filename;
    // A record with just a title is looked up as a text file: "Notes" becomes "Notes.txt".
    const QString iconName = filename.isEmpty() ? title + QStringLiteral(".txt") : filename;
    QString detail;
    if (document) {
        detail = QStringLiteral("文本文档 · 查看全文");
    } else {
        const auto size = m_record.find("size");
        // A missing size, or one that is not an integer, is shown as 0 bytes.
        const qint64 bytes
            = size != m_record.end() && size->is_number_integer() ? size->get<qint64>() : 0;
        // The last dot counts: "report.pdf" gives "PDF" and "archive.tar.gz" gives "GZ". A name
        // without a dot is shown whole, in capitals.
        const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
        detail = fileSize(bytes) + QStringLiteral(" · ")
            + (dot < 0 ? filename : filename.mid(dot + 1)).toUpper();
    }
    m_tile = new card::FileTile(fileIconGlyph(fileIcon(iconName)), name, detail, m_bubble);
    m_tile->setObjectName(QStringLiteral("file-") + m_id);
    m_tile->setAccessibleName(name + QStringLiteral("，") + detail);
    connect(m_tile, &card::FileTile::clicked, this,
            [this, document] { runDetached(openFile(document)); });
    return m_tile;
}

QCoro::Task<void> MessageCard::openFile(bool document)
{
    // One download or document at a time: more clicks while it is fetched start nothing.
    if (m_opening)
        co_return;
    m_opening = true;
    // Lives in the coroutine, not in the card, so it can tell after the wait whether the card
    // still exists; the members must not be touched before that test.
    QPointer<MessageCard> self(this);
    // The asset id and the record are passed by value, so the operation goes on when the card is
    // destroyed meanwhile.
    if (document)
        co_await openDocument(*m_host, textOf(m_record, "asset_id"));
    else
        co_await download(*m_host, m_record);
    if (self)
        m_opening = false;
}

void MessageCard::statusLine(QVBoxLayout *column)
{
    QString status;
    // A message that has left the pending state is read once "agent_read_at" has a value. A
    // pending one is either being sent or, when the store has no send in flight for it, has
    // failed.
    if (!card::isPending(m_record)) {
        status = textOf(m_record, "agent_read_at").isEmpty() ? QStringLiteral("未读")
                                                             : QStringLiteral("已读");
    } else {
        const QString pendingId = textOf(m_record, "_pending_id");
        if (m_host->store()->inFlight(pendingId)) {
            status = QStringLiteral("发送中");
        } else {
            status = QStringLiteral("发送失败");
            // The button exists just for a failed send, so a non-null m_retry also selects the
            // error colour in applyColors.
            m_retry = ui::makeIconButton(ui::Icon::Refresh, QStringLiteral("重试发送"), this, 18);
            m_retry->setObjectName(QStringLiteral("retry-") + pendingId);
            // Captures the pending id and a weak pointer to the store, not the card, so the retry
            // does not depend on the card's members.
            connect(m_retry, &QToolButton::clicked, this,
                    [store = QPointer<ChatStore>(m_host->store()), pendingId] {
                        if (store)
                            runDetached(store->retry(pendingId));
                    });
        }
    }
    m_status = new QLabel(status, this);
    m_status->setObjectName(QStringLiteral("read-") + m_id);
    // Keeps the label from guessing a format and treating the text as markup.
    m_status->setTextFormat(Qt::PlainText);
    describe(status);
    m_status->setFont(ui::currentTheme().font(ui::TextRole::BodySmall));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 4, 0);
    row->setSpacing(4);
    row->addStretch(1);
    if (m_retry)
        row->addWidget(m_retry);
    row->addWidget(m_status);
    column->addLayout(row);
}

void MessageCard::applyColors()
{
    // Read again at each call, as the colours may have changed since the last one.
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    setTextColor(m_bubble, m_fromUser ? colors.onSecondaryContainer : colors.onSurface);
    if (m_status)
        setTextColor(m_status, m_retry ? colors.error : colors.onSurfaceVariant);
    if (m_retry)
        m_retry->setIcon(ui::icon(ui::Icon::Refresh, colors.onSurfaceVariant));
    if (m_tile)
        m_tile->applyColors();
    if (m_quote)
        m_quote->applyColors();
}

void MessageCard::fitWidth()
{
    const int share = int(window()->width() * kWidthShare);
    // A window 600 px wide allows 492 px; one of 100 px would give 82 and is raised to 120, and
    // one of 1000 px would give 820 and is held to 560.
    const int cap = std::clamp(share, kMinBubbleWidth, kMaxBubbleWidth);
    // Setting a new maximum makes the layout run again, so an unchanged one is left alone.
    if (m_bubble->maximumWidth() != cap)
        m_bubble->setMaximumWidth(cap);
}

void MessageCard::changeEvent(QEvent *event)
{
    // applyColors sets the palettes of child widgets, not the card's own, so it does not bring
    // this event back to the card.
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    QWidget::changeEvent(event);
}

void MessageCard::resizeEvent(QResizeEvent *event)
{
    // Rows follow the window's width, so a resize is when the window's share may have changed.
    fitWidth();
    QWidget::resizeEvent(event);
}

void MessageCard::showEvent(QShowEvent *event)
{
    // The card may have been built before it was placed in its window, so the share is worked out
    // again when it appears.
    fitWidth();
    QWidget::showEvent(event);
}

// Has to be called for each text widget that should count in selection and selectAll. Plain text
// is switched to selectable here, while a Markdown reply is just connected and watched.
void MessageCard::selectableMessage(QWidget *child, bool imageCaption)
{
    if (!imageCaption && textOf(m_record, "mime").startsWith(QLatin1String("image/")))
        return;
    if (auto *text = qobject_cast<PlainText *>(child)) {
        text->setSelectable(true);
        connect(text, &PlainText::selectionChanged, this, &MessageCard::syncSelection);
    } else if (auto *markdown = qobject_cast<AgentMarkdown *>(child)) {
        connect(markdown, &AgentMarkdown::selectionChanged, this, &MessageCard::syncSelection);
        watchMarkdown(markdown);
    }
    m_selectables << child;
}

void MessageCard::watchMarkdown(QWidget *markdown)
{
    // The reply's text blocks have a menu of their own; the card takes the right click first.
    // They are made anew when the theme changes, so they are looked up again then.
    markdown->installEventFilter(this);
    // Installing the same filter again does not make events arrive twice, so repeated calls for
    // one reply are harmless.
    for (SelectableText *text : markdown->findChildren<SelectableText *>())
        text->installEventFilter(this);
}

bool MessageCard::eventFilter(QObject *watched, QEvent *event)
{
    // Events of the bubble end here: bubbleKey says whether it used them, and the checks below
    // concern other widgets.
    if (watched == m_bubble)
        return bubbleKey(event) || QWidget::eventFilter(watched, event);
    // A click's modifiers as it lands (Shift chooses a range), not as the keyboard is later.
    if (watched == m_check && event->type() == QEvent::MouseButtonRelease)
        m_checkModifiers = static_cast<QMouseEvent *>(event)->modifiers();
    // Returning true keeps the text block from opening its own menu on top of the card's.
    if (event->type() == QEvent::ContextMenu && qobject_cast<SelectableText *>(watched)) {
        openMenu(static_cast<QContextMenuEvent *>(event)->globalPos());
        return true;
    }
    if (event->type() == QEvent::PaletteChange && qobject_cast<AgentMarkdown *>(watched)) {
        // Queued because a filter sees the event before the widget does: the new text blocks do
        // not exist yet. The reply may be deleted before the call runs, hence the QPointer.
        QMetaObject::invokeMethod(
            this,
            [this, markdown = QPointer<QWidget>(static_cast<QWidget *>(watched))] {
                if (markdown)
                    watchMarkdown(markdown);
            },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

// Joins the selected parts with line breaks, in the order the texts were built. Widgets deleted
// meanwhile have become null pointers and match neither cast.
QString MessageCard::selection() const
{
    QStringList parts;
    for (const QPointer<QWidget> &widget : m_selectables) {
        if (auto *plain = qobject_cast<PlainText *>(widget)) {
            if (plain->hasSelection())
                parts << plain->selectedText();
        } else if (auto *markdown = qobject_cast<AgentMarkdown *>(widget)) {
            if (markdown->hasSelection())
                parts << markdown->selectedText();
        }
    }
    return parts.join(QLatin1Char('\n'));
}

void MessageCard::syncSelection()
{
    const QString selected = selection();
    // Reports changes only; the stored value starts empty, so a card without a selection reports
    // nothing at first.
    if (selected == m_reportedSelection)
        return;
    m_reportedSelection = selected;
    m_host->setSelectedText(m_id, selected);
}

// Extends the selection in the first text that already has one and leaves the others as they are.
// In a reply that is a single text block, not the whole message.
void MessageCard::selectAll()
{
    for (const QPointer<QWidget> &widget : m_selectables) {
        if (auto *plain = qobject_cast<PlainText *>(widget)) {
            if (plain->hasSelection())
                return plain->selectAll();
        } else if (widget) {
            for (SelectableText *text : widget->findChildren<SelectableText *>()) {
                if (text->hasSelection())
                    return text->selectAll();
            }
        }
    }
}

void MessageCard::contextMenuEvent(QContextMenuEvent *event)
{
    // The bubble is a direct child, so its geometry and the event's position share the card's
    // coordinates. A click beside the bubble is ignored and goes on to the parent.
    if (!m_bubble->geometry().contains(event->pos())) {
        event->ignore();
        return;
    }
    openMenu(event->globalPos());
}

void MessageCard::openMenu(QPoint globalPosition)
{
    // Brings the host up to date before its selection is read on the next line, which decides
    // between the two menus.
    syncSelection();
    const QString selected = m_host->selectedText(m_id);
    // The record and the text are copied into the coroutine, and the card is passed as a weak
    // pointer.
    if (!selected.isEmpty())
        runDetached(selectionMenu(*m_host, m_record, this, selected, globalPosition));
    else
        runDetached(messageMenu(*m_host, m_record, globalPosition));
}

// Returns true when the event is used up, and false to let the bubble handle it as usual.
bool MessageCard::bubbleKey(QEvent *event)
{
    if (event->type() == QEvent::ContextMenu) {
        // The platform's own event for the Menu key lands where the mouse pointer is; the key
        // itself is handled below, at the message.
        if (static_cast<QContextMenuEvent *>(event)->reason() != QContextMenuEvent::Keyboard)
            return false;
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    // Enter on the number pad carries the keypad modifier, which would otherwise fail the test for
    // no modifiers below.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (key->key() == Qt::Key_Menu
        || (key->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        // Goes through the bubble's signal, so the position of the menu is worked out in one
        // place, in build.
        Q_EMIT m_bubble->menuRequested();
        return true;
    }
    // While messages are chosen, Space chooses the focused one (Shift+Space: up to it).
    if (m_check && key->key() == Qt::Key_Space && (modifiers & ~Qt::ShiftModifier) == 0) {
        // A held key is used up but changes nothing, so the choice does not flip back and forth.
        if (!key->isAutoRepeat())
            m_host->setChosen(m_id, !m_check->isChecked(), modifiers == Qt::ShiftModifier);
        return true;
    }
    const bool press = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter
        || key->key() == Qt::Key_Space;
    // Combinations such as Ctrl+Enter are left to others. Plain Enter while choosing passes this
    // test and toggles the choice through activate.
    if (!press || modifiers != Qt::NoModifier)
        return false;
    if (!key->isAutoRepeat())
        activate();
    return true;
}

void MessageCard::activate()
{
    // Pressing a message being chosen chooses it, as its check box does.
    if (m_check) {
        // A press passes no range; ranges come from Shift on the check box or with Space.
        m_host->setChosen(m_id, !m_check->isChecked(), false);
        return;
    }
    // The quote is followed just when the message is neither image nor file; on those, the quote
    // preview itself has to be clicked.
    if (card::isImageLike(m_record))
        openImage();
    else if (card::isFileLike(m_record))
        runDetached(openFile(textOf(m_record, "kind") == QLatin1String("document")));
    else if (m_quote)
        m_host->showQuote(m_quoteTarget);
}

PreviewSource MessageCard::preview() const
{
    PreviewSource source;
    source.format = PreviewSource::formatOf(textOf(m_record, "mime"));
    const ChatClient *client = m_host->store()->client();
    // Without a client or a file id the source is returned with its format but no address.
    if (!client || textOf(m_record, "file_id").isEmpty())
        return source;
    source.url = client->base.resolved(QUrl(card::filePath(m_record, QStringLiteral("/preview"))));
    // The headers travel with the source, since the image is fetched later by the code that
    // receives it.
    source.headers = client->authHeaders();
    return source;
}

void MessageCard::openImage()
{
    QWidget *screen = m_host->screen();
    // The parent is the screen, not the card, so the viewer stays open when the card is removed or
    // rebuilt.
    auto *viewer = new ImageViewer(preview(), PreviewImages::of(screen), screen);
    // Nothing here keeps the viewer after open returns, so it has to delete itself when closed.
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    // Closed, the viewer hands the keyboard back to the screen: to its input.
    connect(viewer, &QDialog::finished, screen,
            [screen] { screen->setFocus(Qt::OtherFocusReason); });
    viewer->open();
}

} // namespace zhixiu
