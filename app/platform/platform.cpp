#include "platform/platform.h"

#include "platform/encrypted_secure_store.h"
#include "platform/settings_preferences.h"
#include "platform/system_services.h"

namespace zhixiu::platform {

Platform Platform::system()
{
    return {EncryptedSecureStore::createDefault(),  std::make_shared<SettingsPreferences>(),
            std::make_shared<SystemRandom>(),       std::make_shared<DesktopUrlOpener>(),
            std::make_shared<SystemClipboard>(),    std::make_shared<DialogFilePicker>(),
            std::make_shared<SystemTempDirectory>()};
}

} // namespace zhixiu::platform
