#include "ui/page.h"

#include "ui/app_bar.h"
#include "ui/buttons.h"

#include <QCoroSignal>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace zhixiu::ui {

Page::Page(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_appBar(new AppBar(title, this))
    , m_body(new QVBoxLayout)
{
    setAttribute(Qt::WA_StyledBackground);
    auto *back = makeIconButton(Icon::ArrowBack, QStringLiteral("返回"), m_appBar);
    back->setObjectName(QStringLiteral("page-back"));
    connect(back, &QToolButton::clicked, this, &Page::close);
    m_appBar->setLeading(back);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_appBar);
    layout->addLayout(m_body, 1);
}

void Page::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (auto *navigator = qobject_cast<QStackedWidget *>(parentWidget())) {
        const int index = navigator->indexOf(this);
        navigator->removeWidget(this);
        navigator->setCurrentIndex(std::max(0, index - 1));
    }
    hide();
    Q_EMIT closed();
    deleteLater();
}

void Page::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

QCoro::Task<void> pushPage(QWidget *context, Page *page)
{
    QStackedWidget *navigator = nullptr;
    for (QWidget *widget = context; widget; widget = widget->parentWidget()) {
        auto *stack = qobject_cast<QStackedWidget *>(widget);
        if (stack && stack->objectName() == QLatin1String("navigator")) {
            navigator = stack;
            break;
        }
    }
    if (navigator) {
        navigator->addWidget(page);
        navigator->setCurrentWidget(page);
    } else {
        page->setParent(context ? context->window() : nullptr, Qt::Window);
        if (context)
            page->resize(context->window()->size());
        page->show();
    }
    page->setFocus();
    // A page deleted with its navigator (for example on sign-out) counts as closed.
    co_await qCoro(page, &QObject::destroyed);
}

} // namespace zhixiu::ui
