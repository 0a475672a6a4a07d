#include "ui/app_theme.h"

#include <QTimer>

namespace zhixiu {

namespace {

const QString darkKey = QStringLiteral("zhixiu.dark");
const QString seedKey = QStringLiteral("zhixiu.seedColor");

// Writes "zhixiu.dark"; desktop platforms have nothing else to tell about the theme.
QCoro::Task<void> save(bool dark)
{
    if (auto *preferences = AppThemeStore::instance().preferences())
        preferences->setBoolean(darkKey, dark);
    co_return;
}

} // namespace

const std::array<AppColor, 6> &appColors()
{
    static const std::array<AppColor, 6> colors {{
        {0xFF943B56, QStringLiteral("樱粉")},
        {0xFF705B91, QStringLiteral("紫藤")},
        {0xFF386995, QStringLiteral("晴蓝")},
        {0xFF4D7255, QStringLiteral("竹绿")},
        {0xFF976526, QStringLiteral("暖杏")},
        {0xFF606975, QStringLiteral("烟灰")},
    }};
    return colors;
}

AppThemeStore &AppThemeStore::instance()
{
    static AppThemeStore store;
    return store;
}

void AppThemeStore::setPreferences(std::shared_ptr<platform::Preferences> preferences)
{
    m_preferences = std::move(preferences);
}

void AppThemeStore::set(ThemeMode theme, QRgb seed)
{
    if (theme == m_theme && seed == m_seedColor)
        return;
    m_theme = theme;
    m_seedColor = seed;
    Q_EMIT changed();
}

ThemeMode appTheme()
{
    return AppThemeStore::instance().theme();
}

QRgb appSeedColor()
{
    return AppThemeStore::instance().seedColor();
}

bool appThemeChosen()
{
    return AppThemeStore::instance().themeChosen();
}

QCoro::Task<void> restoreAppTheme()
{
    auto &store = AppThemeStore::instance();
    auto *preferences = store.preferences();
    ThemeMode theme = ThemeMode::Light;
    QRgb seed = appColors().front().color;
    store.m_themeChosen = false;
    if (preferences) {
        store.m_themeChosen = preferences->contains(darkKey);
        if (preferences->boolean(darkKey).value_or(false))
            theme = ThemeMode::Dark;
        if (const auto stored = preferences->integer(seedKey)) {
            for (const AppColor &entry : appColors()) {
                if (qint64(entry.color) == *stored) {
                    seed = entry.color;
                    break;
                }
            }
        }
    }
    store.set(theme, seed);
    co_return;
}

void setAppDark(bool dark)
{
    auto &store = AppThemeStore::instance();
    store.m_themeChosen = true;
    store.set(dark ? ThemeMode::Dark : ThemeMode::Light, store.seedColor());
    // Not awaited: the mode is in effect whether or not the write succeeds.
    QCoro::connect(save(dark), &store, [] {});
}

ThemeSaveFailed::ThemeSaveFailed()
    : std::runtime_error("主题色保存失败")
{ }

QCoro::Task<void> setAppColor(QRgb color)
{
    auto &store = AppThemeStore::instance();
    store.set(store.theme(), color);
    auto *preferences = store.preferences();
    if (!preferences || !preferences->setInteger(seedKey, qint64(color)))
        throw ThemeSaveFailed();
    co_return;
}

ui::Theme buildAppTheme(ui::Brightness brightness)
{
    return ui::Theme::fromSeed(appSeedColor(), brightness);
}

} // namespace zhixiu
