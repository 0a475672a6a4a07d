#pragma once

#include "chat/text_block.h"
#include "platform/desktop_services.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QList>
#include <QTextCharFormat>
#include <QUrl>
#include <QWidget>

#include <memory>

class QVBoxLayout;

struct cmark_node;

namespace zhixiu {

// A companion's Markdown reply as a column of blocks: paragraphs and headings, lists, code,
// quotes, rules and tables, with bold, italic, strike-through, inline code, line breaks, image
// placeholders and web links. Raw HTML in the reply shows as text; nothing in it can run
// script, load anything or open a local file. Only http and https links can be clicked; they
// open through the URL opener.
class AgentMarkdown : public QWidget
{
    Q_OBJECT

public:
    AgentMarkdown(const QString &text, std::shared_ptr<platform::UrlOpener> urlOpener,
                  QWidget *parent = nullptr);
    ~AgentMarkdown() override;

    QString text() const { return m_text; }
    void setText(const QString &text);

    // The addresses the links of the last build open, by link index.
    const QList<QUrl> &links() const { return m_links; }

    // Opens `url` in the system browser; says so in a notice when that fails.
    void openLink(const QUrl &url);
    // Forgets the links of the last build; their clicks do nothing from then on.
    void clearLinks();

protected:
    void changeEvent(QEvent *event) override;

private:
    struct Colors
    {
        QColor link;
        QColor code;
        QColor border;
        bool operator==(const Colors &) const = default;
    };

    void build();
    void blocks(QVBoxLayout *column, cmark_node *parent, int depth);
    // Whether `node` is flowing text: paragraphs, headings and lists of nothing else.
    bool flows(cmark_node *node, int depth) const;
    void flow(QList<TextParagraph> &run, cmark_node *node, int indent, int gap, int depth);
    void flowItem(QList<TextParagraph> &run, const QString &marker, cmark_node *item, int indent,
                  int gap, int depth);
    static QStringList listMarkers(cmark_node *list);
    QWidget *block(cmark_node *node, int depth);
    void span(cmark_node *node, StyledText &out, const QTextCharFormat &format, int link,
              int depth);

    TextParagraph paragraph(cmark_node *node, const QFont &font, int indent, int gap);
    TextParagraph plainParagraph(const QString &text, int indent, int gap);
    int markerWidth(const QString &marker);
    QWidget *textBlock(QList<TextParagraph> paragraphs, TextBlock::Wrap wrap);
    QWidget *list(cmark_node *node, int depth);
    QWidget *codeBlock(cmark_node *node);
    QWidget *quote(cmark_node *node, int depth);
    QWidget *table(cmark_node *node);
    void activateLink(int index);

    QString m_text;
    std::shared_ptr<platform::UrlOpener> m_urlOpener;
    QVBoxLayout *m_column;
    QList<QUrl> m_links;
    Colors m_colors;
    QFont m_body;
    QFont m_title;
    QFont m_code;
    QHash<QString, int> m_markerWidths;
    int m_footnotes = 0;
    // Blocks this build may still give widgets of their own.
    int m_blockBudget = 0;
};

} // namespace zhixiu
