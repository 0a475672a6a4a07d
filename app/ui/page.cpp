#include "ui/page.h"

#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/log.h"
#include "ui/navigator.h"

#include <QKeyEvent>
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
    connect(back, &QToolButton::clicked, this, &Page::goBack);
    m_appBar->setLeading(back);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_appBar);
    layout->addLayout(m_body, 1);
}

void Page::goBack()
{
    if (m_closed || m_asking)
        return;
    if (!m_popGuard) {
        close();
        return;
    }
    askThenClose();
}

QCoro::Task<bool> Page::mayClose()
{
    if (!m_popGuard)
        co_return true;
    if (m_asking)
        co_return false;
    QPointer<Page> self(this);
    m_asking = true;
    bool mayGo = false;
    try {
        mayGo = co_await m_popGuard();
    } catch (...) {
        qCWarning(lcUi) << "pop guard failed; the page stays";
    }
    if (!self)
        co_return false;
    m_asking = false;
    co_return mayGo;
}

QCoro::Task<void> Page::askThenClose()
{
    QPointer<Page> self(this);
    const bool mayGo = co_await mayClose();
    if (self && mayGo)
        close();
}

void Page::finish(QVariant result)
{
    if (m_closed)
        return;
    m_result = std::move(result);
    close();
}

void Page::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_navigator)
        m_navigator->remove(this);
    hide();
    Q_EMIT closed();
    deleteLater();
}

void Page::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        goBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

Navigator *Page::navigator() const
{
    return m_navigator;
}

} // namespace zhixiu::ui
