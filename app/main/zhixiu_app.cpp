#include "main/zhixiu_app.h"

#include "desktop/windows_exit.h"
#include "main/brand_animation.h"
#include "main/login_page.h"
#include "main/shell_calls.h"
#include "platform/device_notifications.h"
#include "service/detached_task.h"
#include "ui/app_theme.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPropertyAnimation>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zhixiu {

namespace {

// Short-lived full-window images (the launch overlay's fade, the theme cross-fade) leave the
// allocator holding megabytes it no longer needs; they go back to the system once their owner
// is gone.
void releaseFreedMemoryAfter(QObject *owner)
{
#ifdef __GLIBC__
    QObject::connect(owner, &QObject::destroyed, [] {
        // Queued: the owner's children are deleted after destroyed() is emitted.
        QTimer::singleShot(0, [] { malloc_trim(0); });
    });
#else
    Q_UNUSED(owner);
#endif
}

} // namespace

ZhixiuApp::ZhixiuApp(platform::Platform platform, channel::Messenger *messenger, QWidget *parent)
    : QWidget(parent)
    , m_platform(std::move(platform))
    , m_deviceChannel(messenger->channel(channel::Messenger::Side::App,
                                         QString::fromLatin1(channel::deviceChannelName)))
    , m_translator(new QTranslator(this))
    , m_navigator(new ui::Navigator(this))
{
    setObjectName(QStringLiteral("app-root"));
    if (QWidget *top = window(); top != this)
        top->setWindowTitle(QStringLiteral("芷岫"));

    // zh_CN is the only locale; standard controls use Qt's own Chinese texts.
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    QLocale::setDefault(chinese);
    if (m_translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(m_translator);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Every route sits under the one launch overlay while the brand mark plays.
    auto *launch = new AppLaunch(m_navigator, this);
    layout->addWidget(launch);
    // The close dialog opens over whatever screen is shown.
    windowsNavigatorKey() = m_navigator;
    releaseFreedMemoryAfter(launch->layer());

    ui::registerAppFonts();
    rebuild();
    connect(&AppThemeStore::instance(), &AppThemeStore::changed, this, &ZhixiuApp::rebuild);

    // Notifications ask the shell whether the user is looking and bring the window forward.
    QPointer<channel::MethodChannel> device = m_deviceChannel;
    platform::DeviceNotifications::setWindow(
        {[device]() -> QCoro::Task<std::optional<bool>> {
             // Named: g++ 12 destroys temporaries of a co_await's arguments twice.
             const QString method = QStringLiteral("isWindowActive");
             const QVariant none;
             const channel::MethodResult answer = co_await callShell(device, method, none);
             if (!answer.isSuccess() || answer.value.typeId() != QMetaType::Bool)
                 co_return std::nullopt;
             co_return answer.value.toBool();
         },
         [device] {
             runDetached(callShell(device, QStringLiteral("activateWindow")));
         }});

    // The first screen follows the overlay's first frame (see insertFirstScreen).
    QCoreApplication::instance()->installEventFilter(this);
    connect(launch, &AppLaunch::stageChanged, this, &ZhixiuApp::insertFirstScreen);
    QTimer::singleShot(kUnpaintedFirstScreenDelay, this, &ZhixiuApp::insertFirstScreen);
}

ZhixiuApp::~ZhixiuApp()
{
    QApplication::removeTranslator(m_translator);
}

bool ZhixiuApp::eventFilter(QObject *watched, QEvent *event)
{
    // The first paint in this window starts its first frame; the screen goes in right after.
    if (event->type() == QEvent::Paint && watched->isWidgetType()
        && static_cast<QWidget *>(watched)->window() == window()) {
        QCoreApplication::instance()->removeEventFilter(this);
        QTimer::singleShot(0, this, &ZhixiuApp::insertFirstScreen);
    }
    return QWidget::eventFilter(watched, event);
}

void ZhixiuApp::insertFirstScreen()
{
    if (m_loginGate)
        return;
    QCoreApplication::instance()->removeEventFilter(this);
    m_loginGate = new LoginGate(m_platform, *m_navigator);
}

void ZhixiuApp::rebuild()
{
    auto *application = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!application)
        return;
    const auto brightness
        = appTheme() == ThemeMode::Dark ? ui::Brightness::Dark : ui::Brightness::Light;

    // Cross-fade from a picture of the old look so the switch is not a hard cut.
    QLabel *previous = nullptr;
    if (isVisible() && width() > 0 && height() > 0) {
        previous = new QLabel(this);
        previous->setPixmap(grab());
        previous->setGeometry(rect());
        previous->show();
        previous->raise();
    }
    ui::applyTheme(*application, buildAppTheme(brightness));
    if (!previous)
        return;
    auto *effect = new QGraphicsOpacityEffect(previous);
    previous->setGraphicsEffect(effect);
    auto *fade = new QPropertyAnimation(effect, "opacity", previous);
    fade->setDuration(200);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, previous, &QObject::deleteLater);
    releaseFreedMemoryAfter(previous);
    fade->start();
}

} // namespace zhixiu
