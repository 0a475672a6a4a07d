#include "main/system_platform.h"

#include "platform/encrypted_secure_store.h"
#include "platform/settings_preferences.h"
#include "platform/system_services.h"
#include "ui/dialog_file_picker.h"

namespace zhixiu {

platform::Platform systemPlatform()
{
    return {platform::EncryptedSecureStore::createDefault(),
            std::make_shared<platform::SettingsPreferences>(),
            std::make_shared<platform::SystemRandom>(),
            std::make_shared<platform::DesktopUrlOpener>(),
            std::make_shared<platform::SystemClipboard>(),
            std::make_shared<ui::DialogFilePicker>(),
            std::make_shared<platform::SystemTempDirectory>(),
            std::make_shared<platform::SystemPackageInstaller>()};
}

} // namespace zhixiu
