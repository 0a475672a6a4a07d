#include "chat/agent_markdown.h"

#include "chat/markdown_blocks.h"
#include "chat/table_grid.h"
#include "chat/text_block.h"
#include "ui/divider.h"
#include "ui/filled_card.h"
#include "ui/notice.h"
#include "ui/theme.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zhixiu {

namespace {

constexpr int kBlockGap = 8;
constexpr int kCodeInset = 10;
constexpr int kQuoteSpace = 16;
constexpr int kQuoteRule = 2;
// Replies nested deeper than this are shown as their plain text; it keeps widget trees and
// recursion shallow whatever the input.
constexpr int kMaxBlockDepth = 16;
constexpr int kMaxSpanDepth = 48;
// Past this many blocks the rest of a reply is one plain text, so that replies of thousands of
// paragraphs or list items stay quick to show.
constexpr int kMaxBlocks = 1000;

const char *const kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// A parsed reply; the tree is freed before the parser that made it.
class ParsedMarkdown
{
public:
    explicit ParsedMarkdown(const QString &text)
    {
        static const bool registered = [] {
            cmark_gfm_core_extensions_ensure_registered();
            return true;
        }();
        Q_UNUSED(registered);
        m_parser = cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8);
        for (const char *name : kExtensions) {
            if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
                cmark_parser_attach_syntax_extension(m_parser, extension);
        }
        const QByteArray utf8 = text.toUtf8();
        cmark_parser_feed(m_parser, utf8.constData(), size_t(utf8.size()));
        m_root = cmark_parser_finish(m_parser);
    }

    ~ParsedMarkdown()
    {
        cmark_node_free(m_root);
        cmark_parser_free(m_parser);
    }

    ParsedMarkdown(const ParsedMarkdown &) = delete;
    ParsedMarkdown &operator=(const ParsedMarkdown &) = delete;

    cmark_node *root() const { return m_root; }

private:
    cmark_parser *m_parser = nullptr;
    cmark_node *m_root = nullptr;
};

bool isType(cmark_node *node, const char *name)
{
    return std::strcmp(cmark_node_get_type_string(node), name) == 0;
}

QString literal(cmark_node *node)
{
    return QString::fromUtf8(cmark_node_get_literal(node));
}

QString trimmedEnd(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

// All text under `node`, blocks on lines of their own; walked without recursion.
QString textContent(cmark_node *node)
{
    QString out;
    cmark_iter *iter = cmark_iter_new(node);
    for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter)) {
        cmark_node *current = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(current);
        if (event == CMARK_EVENT_EXIT) {
            if ((type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK && !out.isEmpty()
                && !out.endsWith(QLatin1Char('\n')))
                out += QLatin1Char('\n');
            continue;
        }
        switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            out += literal(current);
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            out += QLatin1Char('\n');
            break;
        default:
            break;
        }
    }
    cmark_iter_free(iter);
    return out;
}

bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

} // namespace

AgentMarkdown::AgentMarkdown(const QString &text, std::shared_ptr<platform::UrlOpener> urlOpener,
                             QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_urlOpener(std::move(urlOpener))
    , m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(kBlockGap);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    build();
}

AgentMarkdown::~AgentMarkdown()
{
    clearLinks();
}

void AgentMarkdown::setText(const QString &text)
{
    m_text = text;
    build();
}

void AgentMarkdown::clearLinks()
{
    m_links.clear();
}

void AgentMarkdown::openLink(const QUrl &url)
{
    bool opened = false;
    try {
        opened = m_urlOpener && m_urlOpener->open(url);
    } catch (const std::exception &) {
        opened = false;
    }
    if (!opened)
        ui::showNotice(this, QStringLiteral("链接未能打开，请检查浏览器后重试"));
}

void AgentMarkdown::activateLink(int index)
{
    if (index >= 0 && index < m_links.size())
        openLink(m_links.at(index));
}

void AgentMarkdown::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) {
        const ui::ColorScheme &scheme = ui::currentTheme().colors;
        if (Colors {scheme.primary, scheme.surfaceContainerHighest, scheme.outlineVariant}
            != m_colors)
            build();
    }
    QWidget::changeEvent(event);
}

void AgentMarkdown::build()
{
    clearLinks();
    m_footnotes = 0;
    m_blockBudget = kMaxBlocks;
    while (QLayoutItem *item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const ui::Theme &theme = ui::currentTheme();
    m_colors
        = {theme.colors.primary, theme.colors.surfaceContainerHighest, theme.colors.outlineVariant};
    m_body = theme.font(ui::TextRole::BodyMedium);
    m_title = theme.font(ui::TextRole::TitleMedium);
    m_code = m_body;
    m_code.setFamilies({ui::kAppFontFamily});
    m_markerWidths.clear();
    // List markers are painted in the widget font: the body style.
    if (font() != m_body)
        setFont(m_body);
    if (m_text.isEmpty())
        return;
    const ParsedMarkdown parsed(m_text);
    blocks(m_column, parsed.root(), 0);
}

void AgentMarkdown::blocks(QVBoxLayout *column, cmark_node *parent, int depth)
{
    // Neighbouring blocks of flowing text share one widget; they look the same as blocks of
    // their own and cost a fraction.
    QList<TextParagraph> run;
    const auto flush = [&] {
        if (!run.isEmpty())
            column->addWidget(textBlock(std::exchange(run, {}), TextBlock::Wrap::Words));
    };
    for (cmark_node *child = cmark_node_first_child(parent); child;
         child = cmark_node_next(child)) {
        if (m_blockBudget <= 0) {
            QString rest;
            for (; child; child = cmark_node_next(child))
                rest += textContent(child);
            run.append(plainParagraph(trimmedEnd(rest), 0, kBlockGap));
            break;
        }
        if (flows(child, depth)) {
            flow(run, child, 0, kBlockGap, depth);
        } else {
            flush();
            column->addWidget(block(child, depth));
        }
    }
    flush();
}

bool AgentMarkdown::flows(cmark_node *node, int depth) const
{
    if (depth > kMaxBlockDepth)
        return true;
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
    case CMARK_NODE_HEADING:
    case CMARK_NODE_HTML_BLOCK:
        return true;
    case CMARK_NODE_LIST:
    case CMARK_NODE_FOOTNOTE_DEFINITION:
        break;
    default:
        return false;
    }
    const bool list = cmark_node_get_type(node) == CMARK_NODE_LIST;
    for (cmark_node *item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
        if (!list) {
            if (!flows(item, depth + 1))
                return false;
            continue;
        }
        for (cmark_node *child = cmark_node_first_child(item); child;
             child = cmark_node_next(child)) {
            if (!flows(child, depth + 2))
                return false;
        }
    }
    return true;
}

void AgentMarkdown::flow(QList<TextParagraph> &run, cmark_node *node, int indent, int gap,
                         int depth)
{
    --m_blockBudget;
    if (depth > kMaxBlockDepth) {
        run.append(plainParagraph(trimmedEnd(textContent(node)), indent, gap));
        return;
    }
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
        run.append(paragraph(node, m_body, indent, gap));
        break;
    case CMARK_NODE_HEADING:
        run.append(paragraph(node, m_title, indent, gap));
        break;
    case CMARK_NODE_HTML_BLOCK:
        run.append(plainParagraph(trimmedEnd(literal(node)), indent, gap));
        break;
    case CMARK_NODE_LIST: {
        const QStringList markers = listMarkers(node);
        int index = 0;
        for (cmark_node *item = cmark_node_first_child(node); item;
             item = cmark_node_next(item), ++index) {
            if (m_blockBudget <= 0) {
                QString rest;
                for (; item; item = cmark_node_next(item), ++index)
                    rest += markers.at(index) + textContent(item);
                run.append(plainParagraph(trimmedEnd(rest), indent, 0));
                break;
            }
            flowItem(run, markers.at(index), item, indent, index == 0 ? gap : 0, depth + 1);
        }
        break;
    }
    case CMARK_NODE_FOOTNOTE_DEFINITION:
        flowItem(run, QString::number(++m_footnotes) + QStringLiteral(". "), node, indent, gap,
                 depth + 1);
        break;
    default:
        break;
    }
}

void AgentMarkdown::flowItem(QList<TextParagraph> &run, const QString &marker, cmark_node *item,
                             int indent, int gap, int depth)
{
    const int inner = indent + markerWidth(marker);
    const qsizetype first = run.size();
    int childGap = gap;
    for (cmark_node *child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
        flow(run, child, inner, childGap, depth + 1);
        childGap = kBlockGap;
    }
    if (run.size() == first)
        run.append(plainParagraph(QString(), inner, gap));
    run[first].markers.prepend({marker, indent});
}

QStringList AgentMarkdown::listMarkers(cmark_node *list)
{
    const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    const qint64 start = cmark_node_get_list_start(list);
    QStringList markers;
    qint64 position = 0;
    for (cmark_node *item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
        markers.append(ordered ? QString::number(start + position) + QStringLiteral(". ")
                               : QStringLiteral("• "));
        ++position;
    }
    return markers;
}

QWidget *AgentMarkdown::block(cmark_node *node, int depth)
{
    --m_blockBudget;
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_LIST:
        return list(node, depth);
    case CMARK_NODE_CODE_BLOCK:
        return codeBlock(node);
    case CMARK_NODE_BLOCK_QUOTE:
        return quote(node, depth);
    case CMARK_NODE_THEMATIC_BREAK:
        return new ui::Divider(Qt::Horizontal);
    case CMARK_NODE_FOOTNOTE_DEFINITION: {
        auto *note = new ListBlock(m_body);
        blocks(note->addItem(QString::number(++m_footnotes) + QStringLiteral(". ")), node,
               depth + 1);
        return note;
    }
    default:
        break;
    }
    if (isType(node, "table"))
        return table(node);
    return textBlock({paragraph(node, m_body, 0, 0)}, TextBlock::Wrap::Words);
}

void AgentMarkdown::span(cmark_node *node, StyledText &out, const QTextCharFormat &format, int link,
                         int depth)
{
    if (depth > kMaxSpanDepth) {
        out.append(textContent(node), format, link);
        return;
    }
    QTextCharFormat own = format;
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_HTML_INLINE:
        out.append(literal(node), format, link);
        return;
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
        out.append(QStringLiteral("\n"), format, link);
        return;
    case CMARK_NODE_CODE:
        own.setBackground(m_colors.code);
        own.setFontFamilies(QStringList {ui::kAppFontFamily});
        out.append(literal(node), own, link);
        return;
    case CMARK_NODE_IMAGE:
        out.append(QStringLiteral("[图片：") + trimmedEnd(textContent(node)) + QStringLiteral("]"),
                   format, link);
        return;
    case CMARK_NODE_FOOTNOTE_REFERENCE:
        own.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
        out.append(literal(node), own, link);
        return;
    case CMARK_NODE_EMPH:
        own.setFontItalic(true);
        break;
    case CMARK_NODE_STRONG:
        own.setFontWeight(QFont::Bold);
        break;
    case CMARK_NODE_LINK: {
        const QUrl url(QString::fromUtf8(cmark_node_get_url(node)), QUrl::StrictMode);
        if (isWebAddress(url)) {
            link = int(m_links.size());
            m_links.append(url);
            own.setForeground(m_colors.link);
            own.setFontUnderline(true);
        }
        break;
    }
    default:
        if (isType(node, "strikethrough"))
            own.setFontStrikeOut(true);
        break;
    }
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child))
        span(child, out, own, link, depth + 1);
}

TextParagraph AgentMarkdown::paragraph(cmark_node *node, const QFont &font, int indent, int gap)
{
    TextParagraph out {{}, font, indent, gap, {}};
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child))
        span(child, out.text, {}, -1, 0);
    return out;
}

TextParagraph AgentMarkdown::plainParagraph(const QString &text, int indent, int gap)
{
    TextParagraph out {{}, m_body, indent, gap, {}};
    out.text.append(text, {});
    return out;
}

int AgentMarkdown::markerWidth(const QString &marker)
{
    auto found = m_markerWidths.constFind(marker);
    if (found == m_markerWidths.constEnd())
        found = m_markerWidths.insert(
            marker, int(std::ceil(QFontMetricsF(m_body).horizontalAdvance(marker))));
    return *found;
}

QWidget *AgentMarkdown::textBlock(QList<TextParagraph> paragraphs, TextBlock::Wrap wrap)
{
    const bool linked = std::any_of(paragraphs.cbegin(), paragraphs.cend(),
                                    [](const TextParagraph &p) { return !p.text.links.isEmpty(); });
    auto *text = new TextBlock(std::move(paragraphs), wrap);
    if (linked)
        connect(text, &TextBlock::linkActivated, this, &AgentMarkdown::activateLink);
    return text;
}

QWidget *AgentMarkdown::list(cmark_node *node, int depth)
{
    auto *list = new ListBlock(m_body);
    const QStringList markers = listMarkers(node);
    int index = 0;
    QString rest;
    for (cmark_node *item = cmark_node_first_child(node); item;
         item = cmark_node_next(item), ++index) {
        if (m_blockBudget > 0) {
            --m_blockBudget;
            blocks(list->addItem(markers.at(index)), item, depth + 1);
        } else {
            rest += markers.at(index) + textContent(item);
        }
    }
    if (!rest.isEmpty())
        list->addItem(QString())->addWidget(
            textBlock({plainParagraph(trimmedEnd(rest), 0, 0)}, TextBlock::Wrap::Words));
    return list;
}

QWidget *AgentMarkdown::codeBlock(cmark_node *node)
{
    TextParagraph code {{}, m_code, 0, 0, {}};
    code.text.append(trimmedEnd(literal(node)), {});
    auto *card = new ui::FilledCard(kCodeInset);
    card->contentLayout()->addWidget(
        new HorizontalScroller(textBlock({std::move(code)}, TextBlock::Wrap::None)));
    return card;
}

QWidget *AgentMarkdown::quote(cmark_node *node, int depth)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new ui::Divider(Qt::Vertical, kQuoteSpace, kQuoteRule));
    auto *column = new QVBoxLayout;
    column->setSpacing(kBlockGap);
    layout->addLayout(column, 1);
    blocks(column, node, depth + 1);
    return row;
}

QWidget *AgentMarkdown::table(cmark_node *node)
{
    QTextCharFormat header;
    header.setFontWeight(QFont::Bold);
    QList<QList<StyledText>> rows;
    bool linked = false;
    for (cmark_node *row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
        const QTextCharFormat format
            = cmark_gfm_extensions_get_table_row_is_header(row) ? header : QTextCharFormat();
        QList<StyledText> cells;
        for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
            StyledText content;
            for (cmark_node *child = cmark_node_first_child(cell); child;
                 child = cmark_node_next(child))
                span(child, content, format, -1, 0);
            linked = linked || !content.links.isEmpty();
            cells.append(std::move(content));
        }
        rows.append(std::move(cells));
    }
    auto *grid = new TableGrid(rows, m_body, m_colors.border);
    if (linked)
        connect(grid, &TableGrid::linkActivated, this, &AgentMarkdown::activateLink);
    return new HorizontalScroller(grid);
}

} // namespace zhixiu
