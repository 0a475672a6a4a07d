#include "ui/navigation_rail.h"

#include "ui/theme.h"

#include <QButtonGroup>
#include <QEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace zhixiu::ui {

namespace {

constexpr int kWidth = 240;

} // namespace

NavigationRail::NavigationRail(const QList<Destination> &destinations, QWidget *parent)
    : QWidget(parent)
    , m_destinations(destinations)
    , m_group(new QButtonGroup(this))
{
    setObjectName(QStringLiteral("navigation-rail"));
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    for (int i = 0; i < destinations.size(); ++i) {
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("navigation-rail-item"));
        button->setText(destinations.at(i).title);
        button->setAccessibleName(destinations.at(i).title);
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(24, 24));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setMinimumHeight(56);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::StrongFocus);
        m_group->addButton(button, i);
        column->addWidget(button);
    }
    column->addStretch(1);
    m_group->setExclusive(true);
    connect(m_group, &QButtonGroup::idClicked, this, &NavigationRail::selected);
    setCurrentIndex(0);
    restyle();
}

int NavigationRail::currentIndex() const
{
    return m_group->checkedId();
}

void NavigationRail::setCurrentIndex(int index)
{
    if (QAbstractButton *button = m_group->button(index))
        button->setChecked(true);
}

QToolButton *NavigationRail::button(int index) const
{
    return qobject_cast<QToolButton *>(m_group->button(index));
}

void NavigationRail::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

void NavigationRail::restyle()
{
    const ColorScheme &colors = currentTheme().colors;
    // Setting a style sheet sends palette changes of its own; only a new scheme restyles.
    if (colors.secondaryContainer == m_styledContainer && colors.onSurface == m_styledOnSurface)
        return;
    m_styledContainer = colors.secondaryContainer;
    m_styledOnSurface = colors.onSurface;
    setStyleSheet(
        QStringLiteral("#navigation-rail-item { color: %1; background: transparent;"
                       " border: none; border-radius: 28px; padding: 0px 16px;"
                       " text-align: left; }"
                       "#navigation-rail-item:hover { background: %2; }"
                       "#navigation-rail-item:focus { background: %2; }"
                       "#navigation-rail-item:checked { color: %3; background: %4; }")
            .arg(cssColor(colors.onSurfaceVariant), cssColor(withOpacity(colors.onSurface, 0.08)),
                 cssColor(colors.onSecondaryContainer), cssColor(colors.secondaryContainer)));
    for (int i = 0; i < m_destinations.size(); ++i)
        button(i)->setIcon(icon(m_destinations.at(i).glyph, colors.onSurfaceVariant));
}

} // namespace zhixiu::ui
