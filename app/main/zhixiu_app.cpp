#include "main/zhixiu_app.h"

#include "chat/brand_animation.h"
#include "main/app_theme.h"
#include "main/login_page.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QTranslator>
#include <QVBoxLayout>

namespace zhixiu {

ZhixiuApp::ZhixiuApp(platform::Platform platform, channel::Messenger *messenger, QWidget *parent)
    : QWidget(parent)
    , m_platform(std::move(platform))
    , m_deviceChannel(messenger->channel(channel::Messenger::Side::App,
                                         QString::fromLatin1(channel::deviceChannelName)))
    , m_translator(new QTranslator(this))
    , m_navigator(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("app-root"));
    m_navigator->setObjectName(QStringLiteral("navigator"));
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
    layout->addWidget(new AppLaunch(m_navigator, this));

    ui::registerAppFonts();
    rebuild();
    connect(&AppThemeStore::instance(), &AppThemeStore::changed, this, &ZhixiuApp::rebuild);

    m_loginGate = new LoginGate(m_platform, m_navigator);
    m_navigator->addWidget(m_loginGate);
}

ZhixiuApp::~ZhixiuApp()
{
    QApplication::removeTranslator(m_translator);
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
    fade->start();
}

} // namespace zhixiu
