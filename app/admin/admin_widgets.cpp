#include "admin/admin_widgets.h"

#include "ui/card.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace zhixiu::admin {

using json = nlohmann::ordered_json;

QWidget *centred(QWidget *content, int maxWidth)
{
    auto *holder = new QWidget;
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Stretches rather than an alignment: an aligned item keeps its size hint and never grows
    // to the maximum width.
    content->setMaximumWidth(maxWidth);
    row->addStretch(1);
    row->addWidget(content, 1000);
    row->addStretch(1);
    return holder;
}

CentredColumn centredColumn(int maxWidth, int margin, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(0);
    scroll->setWidget(centred(content, maxWidth));
    return {scroll, column};
}

DataCard::DataCard(const QString &objectName, const QString &title, json value, QWidget *parent)
    : QWidget(parent)
    , m_value(std::move(value))
    , m_toggle(new QPushButton(this))
{
    setObjectName(objectName);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 4, 0, 4);
    auto *card = new ui::OutlinedCard(0, this);
    outer->addWidget(card);
    m_content = card->contentLayout();
    m_toggle->setObjectName(objectName + QStringLiteral("-toggle"));
    m_toggle->setText(QStringLiteral("▸ ") + title);
    m_toggle->setAccessibleName(title);
    m_toggle->setCheckable(true);
    m_toggle->setFlat(true);
    m_toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_toggle->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 12px 16px;"
                                           " border: none; background: transparent; }"));
    m_toggle->setFont(ui::currentTheme().font(ui::TextRole::BodyLarge));
    m_content->addWidget(m_toggle);
    connect(m_toggle, &QPushButton::toggled, this, [this, title](bool on) {
        m_toggle->setText((on ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + title);
        setExpanded(on);
    });
}

bool DataCard::expanded() const
{
    return m_text && m_text->isVisible();
}

void DataCard::setExpanded(bool expanded)
{
    if (m_toggle->isChecked() != expanded) {
        m_toggle->setChecked(expanded);
        return;
    }
    if (expanded && !m_text) {
        m_text = new QPlainTextEdit(this);
        m_text->setObjectName(objectName() + QStringLiteral("-json"));
        m_text->setAccessibleName(m_toggle->accessibleName());
        m_text->setReadOnly(true);
        m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_text->setPlainText(
            QString::fromStdString(m_value.dump(2, ' ', false, json::error_handler_t::replace)));
        m_text->setFrameShape(QFrame::NoFrame);
        m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
        const int lines = std::min(int(m_text->document()->blockCount()), 24);
        m_text->setFixedHeight(lines * m_text->fontMetrics().lineSpacing() + 24);
        m_text->setContentsMargins(16, 0, 16, 16);
        m_content->addWidget(m_text);
        m_content->setContentsMargins(0, 0, 0, 16);
    }
    if (m_text)
        m_text->setVisible(expanded);
}

void paintAsError(QLabel *label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::currentTheme().colors.error);
    label->setPalette(palette);
}

} // namespace zhixiu::admin
