#include "ui/app_bar.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace zhixiu::ui {

namespace {

constexpr int kHeight = 64;

} // namespace

AppBar::AppBar(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_layout(new QHBoxLayout(this))
    , m_title(new QLabel(title, this))
{
    setObjectName(QStringLiteral("app-bar"));
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_title->setObjectName(QStringLiteral("app-bar-title"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(currentTheme().font(TextRole::TitleLarge));
    m_layout->setContentsMargins(16, 0, 8, 0);
    m_layout->setSpacing(4);
    m_layout->addWidget(m_title, 1);
}

QString AppBar::title() const
{
    return m_title->text();
}

void AppBar::setTitle(const QString &title)
{
    m_title->setText(title);
}

void AppBar::setSubtitle(QWidget *subtitle)
{
    const int index = m_layout->indexOf(m_title);
    m_layout->removeWidget(m_title);
    auto *titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(0);
    titles->addStretch(1);
    titles->addWidget(m_title);
    subtitle->setParent(this);
    titles->addWidget(subtitle);
    titles->addStretch(1);
    m_layout->insertLayout(index, titles, 1);
}

void AppBar::setLeading(QWidget *widget)
{
    delete m_leading;
    m_leading = widget;
    if (widget)
        m_layout->insertWidget(0, widget);
    // A leading icon button sits 4px from the edge so the title lines up at 56px.
    m_layout->setContentsMargins(widget ? 4 : 16, 0, 8, 0);
}

void AppBar::addTrailing(QWidget *widget)
{
    m_layout->addWidget(widget);
}

void AppBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), currentTheme().appBarBackground);
}

} // namespace zhixiu::ui
