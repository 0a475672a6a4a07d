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
    : DataCard(objectName, title, QString(), jsonText(objectName, title, std::move(value)), parent)
{ }

DataCard::DataCard(const QString &objectName, const QString &title, const QString &subtitle,
                   Content content, QWidget *parent)
    : QWidget(parent)
    , m_make(std::move(content))
    , m_toggle(new QPushButton(this))
{
    setObjectName(objectName);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 4, 0, 4);
    auto *card = new ui::OutlinedCard(0, this);
    outer->addWidget(card);
    m_content = card->contentLayout();
    const QString label = subtitle.isEmpty() ? title : title + QLatin1Char('\n') + subtitle;
    m_toggle->setObjectName(objectName + QStringLiteral("-toggle"));
    m_toggle->setText(QStringLiteral("▸ ") + label);
    m_toggle->setAccessibleName(title);
    m_toggle->setCheckable(true);
    m_toggle->setFlat(true);
    m_toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_toggle->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 12px 16px;"
                                           " border: none; background: transparent; }"));
    m_toggle->setFont(ui::currentTheme().font(ui::TextRole::BodyLarge));
    m_content->addWidget(m_toggle);
    connect(m_toggle, &QPushButton::toggled, this, [this, label](bool on) {
        m_toggle->setText((on ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + label);
        setExpanded(on);
    });
}

DataCard::Content DataCard::jsonText(const QString &objectName, const QString &title, json value)
{
    return [objectName, title, value = std::move(value)](QWidget *parent) -> QWidget * {
        auto *text = new QPlainTextEdit(parent);
        text->setObjectName(objectName + QStringLiteral("-json"));
        text->setAccessibleName(title);
        text->setReadOnly(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text->setPlainText(
            QString::fromStdString(value.dump(2, ' ', false, json::error_handler_t::replace)));
        text->setFrameShape(QFrame::NoFrame);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        const int lines = std::min(int(text->document()->blockCount()), 24);
        text->setFixedHeight(lines * text->fontMetrics().lineSpacing() + 24);
        return text;
    };
}

bool DataCard::expanded() const
{
    return m_body && m_body->isVisible();
}

void DataCard::setExpanded(bool expanded)
{
    if (m_toggle->isChecked() != expanded) {
        m_toggle->setChecked(expanded);
        return;
    }
    if (expanded && !m_body) {
        // Made on first opening only: large values cost nothing while closed.
        m_body = m_make(this);
        auto *margins = new QVBoxLayout;
        margins->setContentsMargins(16, 0, 16, 16);
        margins->addWidget(m_body);
        m_content->addLayout(margins);
    }
    if (m_body)
        m_body->setVisible(expanded);
}

void paintAsError(QLabel *label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::currentTheme().colors.error);
    label->setPalette(palette);
}

} // namespace zhixiu::admin
