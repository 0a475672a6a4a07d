#include "ui/notice.h"

#include "ui/announcer.h"

#include "ui/icons.h"
#include "ui/theme.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace zhixiu::ui {
namespace {

constexpr int kWideWindow = 600;
constexpr int kWideNoticeWidth = 440;
constexpr int kSideMargin = 16;
constexpr int kBottomMargin = 12;

std::chrono::milliseconds g_duration {4000};

class Notice : public QFrame
{
    Q_OBJECT

public:
    Notice(QWidget *window, const QString &text, std::optional<NoticeAction> action)
        : QFrame(window)
    {
        setObjectName(QStringLiteral("notice"));
        const ColorScheme &colors = currentTheme().colors;
        setStyleSheet(QStringLiteral("#notice { background: %1; border-radius: 4px; }"
                                     "#notice-text { color: %2; background: transparent; }"
                                     "#notice-close { background: transparent; border: none;"
                                     " border-radius: 20px; padding: 8px; }"
                                     "#notice-close:hover { background: %3; }"
                                     "#notice-close:pressed { background: %4; }"
                                     "#notice-action { color: %5; background: transparent;"
                                     " border: none; border-radius: 20px; padding: 10px 12px; }"
                                     "#notice-action:hover { background: %3; }"
                                     "#notice-action:pressed { background: %4; }")
                          .arg(cssColor(colors.inverseSurface), cssColor(colors.inverseOnSurface),
                               cssColor(withOpacity(colors.inverseOnSurface, 0.08)),
                               cssColor(withOpacity(colors.inverseOnSurface, 0.10)),
                               cssColor(colors.inversePrimary)));

        auto *label = new QLabel(text, this);
        label->setObjectName(QStringLiteral("notice-text"));
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setFont(currentTheme().font(TextRole::BodyMedium));
        label->setContentsMargins(0, 10, 0, 10);

        auto *close = new QToolButton(this);
        close->setObjectName(QStringLiteral("notice-close"));
        close->setIcon(icon(Icon::Close, colors.inverseOnSurface));
        close->setIconSize(QSize(24, 24));
        close->setFixedSize(40, 40);
        close->setCursor(Qt::PointingHandCursor);
        close->setFocusPolicy(Qt::NoFocus);
        close->setAccessibleName(QStringLiteral("关闭"));
        connect(close, &QToolButton::clicked, this, &Notice::dismiss);

        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 4, 4, 4);
        layout->setSpacing(8);
        layout->addWidget(label, 1);
        if (action) {
            auto *button = new QPushButton(action->text, this);
            button->setObjectName(QStringLiteral("notice-action"));
            button->setFont(currentTheme().font(TextRole::LabelLarge));
            button->setCursor(Qt::PointingHandCursor);
            button->setAccessibleName(action->text);
            connect(button, &QPushButton::clicked, this, [this, run = action->run] {
                dismiss();
                if (run)
                    run();
            });
            layout->addWidget(button, 0, Qt::AlignVCenter);
        }
        layout->addWidget(close, 0, Qt::AlignVCenter);

        auto *shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(16);
        shadow->setOffset(0, 3);
        shadow->setColor(withOpacity(colors.shadow, 0.3));
        setGraphicsEffect(shadow);

        m_timer.setSingleShot(true);
        m_timer.setInterval(g_duration);
        connect(&m_timer, &QTimer::timeout, this, &Notice::dismiss);

        window->installEventFilter(this);
        relayout();
        show();
        if (!action)
            m_timer.start();
    }

    void dismiss()
    {
        m_timer.stop();
        hide();
        // Leaves the window at once, so that the window never holds two notices.
        setParent(nullptr);
        deleteLater();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            relayout();
        return QFrame::eventFilter(watched, event);
    }

private:
    void relayout()
    {
        const QWidget *window = parentWidget();
        const int width = noticeWidthFor(window->width())
                              .value_or(std::max(0, window->width() - 2 * kSideMargin));
        const int height = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
        setGeometry((window->width() - width) / 2, window->height() - kBottomMargin - height, width,
                    height);
        raise();
    }

    QTimer m_timer;
};

} // namespace

namespace {

void replaceNotice(QWidget *anyWidgetInWindow, const QString &text,
                   std::optional<NoticeAction> action)
{
    QWidget *window = anyWidgetInWindow->window();
    const auto current = window->findChildren<Notice *>(Qt::FindDirectChildrenOnly);
    for (Notice *notice : current)
        notice->dismiss();
    new Notice(window, text, std::move(action));
    announce(window, text);
}

} // namespace

void showNotice(QWidget *anyWidgetInWindow, const QString &text)
{
    replaceNotice(anyWidgetInWindow, text, std::nullopt);
}

void showNotice(QWidget *anyWidgetInWindow, const QString &text, NoticeAction action)
{
    replaceNotice(anyWidgetInWindow, text, std::move(action));
}

std::optional<int> noticeWidthFor(int windowWidth)
{
    if (windowWidth >= kWideWindow)
        return kWideNoticeWidth;
    return std::nullopt;
}

std::chrono::milliseconds noticeDuration()
{
    return g_duration;
}

void setNoticeDuration(std::chrono::milliseconds duration)
{
    g_duration = duration;
}

} // namespace zhixiu::ui

#include "notice.moc"
