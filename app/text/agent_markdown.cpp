#include "text/agent_markdown.h"

#include "text/markdown_blocks.h"
#include "text/table_grid.h"
#include "text/text_block.h"
#include "ui/divider.h"
#include "ui/log.h"
#include "ui/notice.h"
#include "ui/theme.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHash>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace zhixiu {

namespace {

constexpr int kBlockGap = 8;
// Replies nested deeper than this are shown as their plain text; it keeps widget trees and
// recursion shallow whatever the input.
constexpr int kMaxBlockDepth = 16;
constexpr int kMaxSpanDepth = 48;
// Past this many blocks the rest of a reply is one plain text, so that replies of thousands of
// paragraphs or list items stay quick to show.
constexpr int kMaxBlocks = 1000;

const char *const kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// The parser fills every short table row up to the table's columns, so a small reply can ask
// for millions of cells. Text from the first table that would make the parser fill more than
// kMaxParsedCells, and text past the length bound, are not parsed but shown as they are; a
// parsed table past the grid's bounds is shown as text.
constexpr int kMaxTableColumns = 64;
constexpr qsizetype kMaxTableCells = 50'000;
constexpr qsizetype kMaxParsedCells = 2 * kMaxTableCells;
constexpr qsizetype kMaxParsedLength = 600'000;

// The parser also ends lines at a bare "\r"; the scan below has to see the same lines.
QString withNewlines(const QString &text)
{
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

// Blank as the parser sees it: spaces and tabs only, not U+3000 or U+00A0.
bool isBlankLine(QStringView line)
{
    return std::all_of(line.begin(), line.end(), [](QChar c) { return c == u' ' || c == u'\t'; });
}

// The columns of a table's delimiter row ("| --- | :-: |"), or 0 when `line` is none.
int delimiterColumns(QStringView line)
{
    // A table inside a quote or a list item stands behind their markers.
    qsizetype start = 0;
    while (start < line.size()
           && (line[start] == u' ' || line[start] == u'\t' || line[start] == u'>'))
        ++start;
    line = line.mid(start).trimmed();
    if (!line.contains(u'|'))
        return 0;
    if (line.startsWith(u'|'))
        line = line.mid(1);
    if (line.endsWith(u'|'))
        line.chop(1);
    int columns = 0;
    for (QStringView cell : line.split(u'|')) {
        cell = cell.trimmed();
        if (cell.startsWith(u':'))
            cell = cell.mid(1);
        if (cell.endsWith(u':'))
            cell.chop(1);
        if (cell.isEmpty() || cell.count(u'-') != cell.size())
            return 0;
        ++columns;
    }
    return columns;
}

// What of `text` (lines ending in "\n" only) goes to the parser; the rest is shown as it is.
// The cut falls before the first table whose columns times rows pass kMaxParsedCells. Rows are
// counted generously (up to the next blank line), so the parser never fills more.
qsizetype parsedLength(const QString &text)
{
    const qsizetype length = std::min(text.size(), kMaxParsedLength);
    const QList<QStringView> lines = QStringView(text).first(length).split(u'\n');
    // For every line, where the run of non-blank lines it belongs to ends: a table's rows.
    QList<qsizetype> runEnd(lines.size());
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
        runEnd[i] = isBlankLine(lines[i]) ? i : i + 1 < lines.size() ? runEnd[i + 1] : lines.size();
    qsizetype offset = 0;
    qsizetype previous = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            if (const int columns = delimiterColumns(lines[i])) {
                // The header, the delimiter row and the rows after it.
                const qsizetype rows = runEnd[i] - i + 1;
                if (columns * rows > kMaxParsedCells)
                    return previous;
            }
        }
        previous = offset;
        offset += lines[i].size() + 1;
    }
    return length;
}

// The fonts of a reply, made once for the theme's font family.
struct ReplyFonts
{
    QString family;
    QFont body;
    QFont title;
    QFont code;
};

const ReplyFonts &replyFonts(const ui::Theme &theme)
{
    static ReplyFonts fonts;
    if (fonts.family != theme.fontFamily || fonts.body.family().isEmpty()) {
        fonts.family = theme.fontFamily;
        fonts.body = theme.font(ui::TextRole::BodyMedium);
        fonts.title = theme.font(ui::TextRole::TitleMedium);
        fonts.code = fonts.body;
        fonts.code.setFamilies({ui::kAppFontFamily});
    }
    return fonts;
}

// Marker widths in the body font. Replies use few markers ("• ", "1. ", ...), so they are
// measured once and shared by every reply until the font changes.
struct MarkerWidths
{
    std::optional<QFont> font;
    QHash<QString, int> widths;
    int checkBox = 0;
};

MarkerWidths &markerWidths(const QFont &font)
{
    static MarkerWidths measured;
    // Long numbered lists bring many distinct markers; the cache stays small.
    if (measured.font != font || measured.widths.size() > 1024) {
        measured.font = font;
        measured.widths.clear();
        measured.checkBox = checkBoxWidth(font);
    }
    return measured;
}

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

// Whether a parsed table is small enough to be shown as a grid.
bool fitsGrid(cmark_node *table)
{
    const qsizetype columns = cmark_gfm_extensions_get_table_columns(table);
    if (columns > kMaxTableColumns)
        return false;
    qsizetype rows = 0;
    for (cmark_node *row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
        if (++rows * columns > kMaxTableCells)
            return false;
    }
    return true;
}

// A table as lines of text, cells apart by " | ", without the empty cells the parser added to
// fill short rows.
QString tableText(cmark_node *table)
{
    QString out;
    for (cmark_node *row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
        QStringList cells;
        for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
            cells.append(trimmedEnd(textContent(cell)));
        while (!cells.isEmpty() && cells.constLast().isEmpty())
            cells.removeLast();
        out += cells.join(QStringLiteral(" | ")) + QLatin1Char('\n');
    }
    return out;
}

TaskCheck taskCheck(cmark_node *item)
{
    if (!isType(item, "tasklist"))
        return TaskCheck::None;
    return cmark_gfm_extensions_get_tasklist_item_checked(item) ? TaskCheck::Done : TaskCheck::Open;
}

// A web address whose shown text cannot pass for another host: "https://bank.example@evil"
// goes to evil, so an address with user information is not a link.
bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

} // namespace

AgentMarkdown::AgentMarkdown(const QString &text, std::shared_ptr<platform::UrlOpener> urlOpener,
                             QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_urlOpener(std::move(urlOpener))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    build();
}

AgentMarkdown::~AgentMarkdown()
{
    clearLinks();
}

QString AgentMarkdown::plainTextOf(const QString &original)
{
    const QString text = withNewlines(original);
    const qsizetype parsed = parsedLength(text);
    QString out;
    if (parsed > 0) {
        const ParsedMarkdown tree(text.first(parsed));
        out = textContent(tree.root());
    }
    out += text.mid(parsed);
    return trimmedEnd(out);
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
        qCDebug(lcUi) << "link opener failed";
        opened = false;
    }
    if (!opened)
        ui::showNotice(this, QStringLiteral("链接未能打开，请检查浏览器后重试"));
}

bool AgentMarkdown::hasSelection() const
{
    const QList<SelectableText *> texts = findChildren<SelectableText *>();
    return std::any_of(texts.cbegin(), texts.cend(),
                       [](const SelectableText *text) { return text->hasSelection(); });
}

QString AgentMarkdown::selectedText() const
{
    for (const SelectableText *text : findChildren<SelectableText *>()) {
        if (text->hasSelection())
            return text->selectedText();
    }
    return {};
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
            build(true);
    }
    QWidget::changeEvent(event);
}

void AgentMarkdown::build(bool later)
{
    clearLinks();
    m_footnotes = 0;
    m_blockBudget = kMaxBlocks;
    const bool hadSelection = hasSelection();
    // A theme change rebuilds from inside the application's walk over every widget (palette,
    // style sheet), which must not meet a deleted one: the old blocks leave now and go later.
    for (QWidget *old : std::exchange(m_blocks, {})) {
        if (!later) {
            delete old;
            continue;
        }
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    const ui::Theme &theme = ui::currentTheme();
    m_colors
        = {theme.colors.primary, theme.colors.surfaceContainerHighest, theme.colors.outlineVariant};
    const ReplyFonts &fonts = replyFonts(theme);
    m_body = fonts.body;
    m_title = fonts.title;
    m_code = fonts.code;
    // Markers are painted in the widget font: the body style.
    if (font() != m_body)
        setFont(m_body);
    const QString text = withNewlines(m_text);
    const qsizetype parsed = parsedLength(text);
    if (parsed > 0) {
        const ParsedMarkdown tree(text.first(parsed));
        blocks(nullptr, tree.root(), 0);
    }
    if (parsed < text.size()) {
        Run rest;
        rest.paragraphs.append(plainParagraph(trimmedEnd(text.mid(parsed)), 0, kBlockGap));
        QWidget *block = textBlock(std::move(rest), this);
        m_blocks.append(block);
        if (isVisible())
            block->show();
    }
    updateGeometry();
    placeBlocks();
    if (hadSelection)
        Q_EMIT selectionChanged();
}

namespace {

int blockHeight(const QWidget *block, int width)
{
    return block->hasHeightForWidth() ? block->heightForWidth(width) : block->sizeHint().height();
}

} // namespace

int AgentMarkdown::heightForWidth(int width) const
{
    int height = 0;
    for (const QWidget *block : m_blocks)
        height += blockHeight(block, width);
    return height + kBlockGap * std::max(int(m_blocks.size()) - 1, 0);
}

QSize AgentMarkdown::sizeHint() const
{
    QSize hint(0, kBlockGap * std::max(int(m_blocks.size()) - 1, 0));
    for (const QWidget *block : m_blocks) {
        const QSize size = block->sizeHint();
        hint = QSize(std::max(hint.width(), size.width()), hint.height() + size.height());
    }
    return hint;
}

QSize AgentMarkdown::minimumSizeHint() const
{
    QSize hint(0, kBlockGap * std::max(int(m_blocks.size()) - 1, 0));
    for (const QWidget *block : m_blocks) {
        const QSize size = block->minimumSizeHint();
        hint = QSize(std::max(hint.width(), size.width()), hint.height() + size.height());
    }
    return hint;
}

void AgentMarkdown::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeBlocks();
}

bool AgentMarkdown::event(QEvent *event)
{
    // A block's size hints changed.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        placeBlocks();
    }
    return QWidget::event(event);
}

void AgentMarkdown::placeBlocks()
{
    // Before the first resize there is no width to lay out at; the resize places them.
    if (!testAttribute(Qt::WA_Resized) && !isVisible())
        return;
    int top = 0;
    for (QWidget *block : std::as_const(m_blocks)) {
        const int height = blockHeight(block, width());
        block->setGeometry(0, top, width(), height);
        top += height + kBlockGap;
    }
}

void AgentMarkdown::blocks(QVBoxLayout *column, cmark_node *parent, int depth)
{
    // Neighbouring blocks share one widget that paints them all; only tables, and lists or
    // quotes holding one, are widgets of their own.
    Run run;
    // Blocks are made with their parent: parenting them afterwards costs more.
    QWidget *owner = column ? column->parentWidget() : this;
    const auto add = [&](QWidget *block) {
        if (column) {
            column->addWidget(block);
            return;
        }
        m_blocks.append(block);
        if (isVisible())
            block->show();
    };
    const auto flush = [&] {
        if (!run.paragraphs.isEmpty())
            add(textBlock(std::exchange(run, {}), owner));
    };
    for (cmark_node *child = cmark_node_first_child(parent); child;
         child = cmark_node_next(child)) {
        if (m_blockBudget <= 0) {
            QString rest;
            for (; child; child = cmark_node_next(child))
                rest += textContent(child);
            run.paragraphs.append(plainParagraph(trimmedEnd(rest), 0, kBlockGap));
            break;
        }
        if (flows(child, depth)) {
            flow(run, child, 0, kBlockGap, depth);
        } else {
            flush();
            add(block(child, depth, owner));
        }
    }
    flush();
}

bool AgentMarkdown::flows(cmark_node *node, int depth)
{
    if (depth > kMaxBlockDepth)
        return true;
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_LIST:
    case CMARK_NODE_ITEM:
    case CMARK_NODE_BLOCK_QUOTE:
    case CMARK_NODE_FOOTNOTE_DEFINITION:
        break;
    case CMARK_NODE_PARAGRAPH:
    case CMARK_NODE_HEADING:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
        return true;
    default:
        return !isType(node, "table") || !fitsGrid(node);
    }
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        if (!flows(child, depth + 1))
            return false;
    }
    return true;
}

void AgentMarkdown::flow(Run &run, cmark_node *node, int indent, int gap, int depth)
{
    --m_blockBudget;
    QList<TextParagraph> &paragraphs = run.paragraphs;
    if (depth > kMaxBlockDepth) {
        paragraphs.append(plainParagraph(trimmedEnd(textContent(node)), indent, gap));
        return;
    }
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
        paragraphs.append(paragraph(node, m_body, indent, gap));
        break;
    case CMARK_NODE_HEADING:
        paragraphs.append(paragraph(node, m_title, indent, gap));
        break;
    case CMARK_NODE_HTML_BLOCK:
        paragraphs.append(plainParagraph(trimmedEnd(literal(node)), indent, gap));
        break;
    case CMARK_NODE_CODE_BLOCK: {
        TextParagraph code {{}, m_code, indent, gap, {}, TextParagraph::Kind::Code};
        code.text.append(trimmedEnd(literal(node)), {});
        paragraphs.append(std::move(code));
        break;
    }
    case CMARK_NODE_THEMATIC_BREAK:
        paragraphs.append({{}, m_body, indent, gap, {}, TextParagraph::Kind::Rule});
        break;
    case CMARK_NODE_BLOCK_QUOTE: {
        const int first = int(paragraphs.size());
        int childGap = gap;
        for (cmark_node *child = cmark_node_first_child(node); child;
             child = cmark_node_next(child)) {
            flow(run, child, indent + TextBlock::kQuoteSpace, childGap, depth + 1);
            childGap = kBlockGap;
        }
        if (paragraphs.size() > first)
            run.bars.append({indent, first, int(paragraphs.size()) - 1});
        break;
    }
    case CMARK_NODE_LIST: {
        const QStringList markers = listMarkers(node);
        int index = 0;
        for (cmark_node *item = cmark_node_first_child(node); item;
             item = cmark_node_next(item), ++index) {
            if (m_blockBudget <= 0) {
                QString rest;
                for (; item; item = cmark_node_next(item), ++index)
                    rest += markers.at(index) + textContent(item);
                paragraphs.append(plainParagraph(trimmedEnd(rest), indent, 0));
                break;
            }
            flowItem(run, markers.at(index), taskCheck(item), item, indent, index == 0 ? gap : 0,
                     depth + 1);
        }
        break;
    }
    case CMARK_NODE_FOOTNOTE_DEFINITION:
        flowItem(run, QString::number(++m_footnotes) + QStringLiteral(". "), TaskCheck::None, node,
                 indent, gap, depth + 1);
        break;
    default: {
        const QString text
            = trimmedEnd(isType(node, "table") ? tableText(node) : textContent(node));
        if (!text.isEmpty())
            paragraphs.append(plainParagraph(text, indent, gap));
        break;
    }
    }
}

void AgentMarkdown::flowItem(Run &run, const QString &marker, TaskCheck check, cmark_node *item,
                             int indent, int gap, int depth)
{
    const int markerEnd = indent + markerWidth(marker);
    const int inner = markerEnd + (check == TaskCheck::None ? 0 : markerWidths(m_body).checkBox);
    QList<TextParagraph> &paragraphs = run.paragraphs;
    const qsizetype first = paragraphs.size();
    int childGap = gap;
    for (cmark_node *child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
        flow(run, child, inner, childGap, depth + 1);
        childGap = kBlockGap;
    }
    if (paragraphs.size() == first)
        paragraphs.append(plainParagraph(QString(), inner, gap));
    QList<TextParagraph::Marker> &markers = paragraphs[first].markers;
    if (check != TaskCheck::None)
        markers.prepend({QString(), markerEnd, check});
    markers.prepend({marker, indent});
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

QWidget *AgentMarkdown::block(cmark_node *node, int depth, QWidget *parent)
{
    --m_blockBudget;
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_LIST:
        return list(node, depth, parent);
    case CMARK_NODE_BLOCK_QUOTE:
        return quote(node, depth, parent);
    case CMARK_NODE_FOOTNOTE_DEFINITION: {
        auto *note = new ListBlock(m_body, parent);
        blocks(note->addItem(QString::number(++m_footnotes) + QStringLiteral(". ")), node,
               depth + 1);
        return note;
    }
    default:
        return table(node, parent);
    }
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

int AgentMarkdown::markerWidth(const QString &marker) const
{
    QHash<QString, int> &widths = markerWidths(m_body).widths;
    auto found = widths.constFind(marker);
    if (found == widths.constEnd())
        found = widths.insert(marker,
                              int(std::ceil(QFontMetricsF(m_body).horizontalAdvance(marker))));
    return *found;
}

void AgentMarkdown::watch(SelectableText *text, bool linked)
{
    if (linked) {
        // Links are reached with Tab; text without links is passed over.
        text->setFocusPolicy(Qt::StrongFocus);
        QStringList targets;
        for (const QUrl &url : std::as_const(m_links))
            targets << url.toDisplayString();
        text->setLinkTargets(targets);
        connect(text, &SelectableText::linkActivated, this, &AgentMarkdown::activateLink);
        // Where a link goes is shown before it is followed.
        connect(text, &SelectableText::linkHovered, text, [this, text](int index) {
            text->setToolTip(index >= 0 && index < m_links.size()
                                 ? m_links.at(index).toDisplayString()
                                 : QString());
        });
    }
    connect(text, &SelectableText::selectionChanged, this, &AgentMarkdown::selectionChanged);
}

QWidget *AgentMarkdown::textBlock(Run run, QWidget *parent)
{
    const bool linked = std::any_of(run.paragraphs.cbegin(), run.paragraphs.cend(),
                                    [](const TextParagraph &p) { return !p.text.links.isEmpty(); });
    auto *text = new TextBlock(std::move(run.paragraphs), std::move(run.bars), parent);
    watch(text, linked);
    return text;
}

QWidget *AgentMarkdown::list(cmark_node *node, int depth, QWidget *parent)
{
    auto *list = new ListBlock(m_body, parent);
    const QStringList markers = listMarkers(node);
    int index = 0;
    QString rest;
    for (cmark_node *item = cmark_node_first_child(node); item;
         item = cmark_node_next(item), ++index) {
        if (m_blockBudget > 0) {
            --m_blockBudget;
            blocks(list->addItem(markers.at(index), taskCheck(item)), item, depth + 1);
        } else {
            rest += markers.at(index) + textContent(item);
        }
    }
    if (!rest.isEmpty())
        list->addItem(QString())->addWidget(
            textBlock({{plainParagraph(trimmedEnd(rest), 0, 0)}}, list));
    return list;
}

QWidget *AgentMarkdown::quote(cmark_node *node, int depth, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new ui::Divider(Qt::Vertical, TextBlock::kQuoteSpace, TextBlock::kQuoteRule));
    auto *column = new QVBoxLayout;
    column->setSpacing(kBlockGap);
    layout->addLayout(column, 1);
    blocks(column, node, depth + 1);
    return row;
}

QWidget *AgentMarkdown::table(cmark_node *node, QWidget *parent)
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
    auto *grid = new TableGrid(rows, m_body, m_colors.border, parent);
    watch(grid, linked);
    return grid;
}

} // namespace zhixiu
