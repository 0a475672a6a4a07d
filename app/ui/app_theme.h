#pragma once

#include "platform/preferences.h"
#include "ui/theme.h"

#include <QCoroTask>
#include <QObject>
#include <QRgb>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zhixiu {

enum class ThemeMode { Light, Dark };

struct AppColor
{
    QRgb color;
    QString name;
};

// The theme colours offered in settings, in this order; the first is the default seed.
const std::array<AppColor, 6> &appColors();

// The process-wide theme values. Observers connect to changed(); the app root rebuilds on it.
class AppThemeStore : public QObject
{
    Q_OBJECT
public:
    static AppThemeStore &instance();

    ThemeMode theme() const { return m_theme; }
    QRgb seedColor() const { return m_seedColor; }
    bool themeChosen() const { return m_themeChosen; }

    // Where the two theme keys live; set once at start.
    void setPreferences(std::shared_ptr<platform::Preferences> preferences);
    platform::Preferences *preferences() const { return m_preferences.get(); }

Q_SIGNALS:
    void changed();

private:
    friend QCoro::Task<void> restoreAppTheme();
    friend void setAppDark(bool dark);
    friend QCoro::Task<void> setAppColor(QRgb color);
    void set(ThemeMode theme, QRgb seed);

    ThemeMode m_theme = ThemeMode::Light;
    QRgb m_seedColor = 0xFF943B56;
    bool m_themeChosen = false;
    std::shared_ptr<platform::Preferences> m_preferences;
};

ThemeMode appTheme();
QRgb appSeedColor();
bool appThemeChosen();

// Reads "zhixiu.dark" and "zhixiu.seedColor"; a colour outside appColors() is never applied.
QCoro::Task<void> restoreAppTheme();
// Applies at once; the write happens later and its failure is not reported.
void setAppDark(bool dark);

class ThemeSaveFailed : public std::runtime_error
{
public:
    ThemeSaveFailed();
};

// Applies at once; throws ThemeSaveFailed ("主题色保存失败") when the write fails. The colour
// stays applied either way.
QCoro::Task<void> setAppColor(QRgb color);

// The complete theme for a brightness from the current seed. Notice widths are not part of it:
// a notice takes ui::noticeWidthFor() of its window whenever it is laid out, so it also follows
// resizes between rebuilds.
ui::Theme buildAppTheme(ui::Brightness brightness);

} // namespace zhixiu
