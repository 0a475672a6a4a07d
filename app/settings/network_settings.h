#pragma once

#include "service/network_proxy.h"

#include <QCoroTask>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace zhixiu {

namespace platform {
class Preferences;
class SecureStore;
} // namespace platform

namespace ui {
class DropDownField;
class TextField;
} // namespace ui

// The settings page "网络": the device's proxy. The choice takes effect when saved; "测试" asks
// the service through the proxy on the page, saved or not. A kept password is never put back
// into its field: an empty field keeps it while the user name stays the same.
class NetworkSettings : public QWidget
{
    Q_OBJECT

public:
    NetworkSettings(std::shared_ptr<platform::Preferences> preferences,
                    std::shared_ptr<platform::SecureStore> secureStore, QUrl service,
                    QWidget *parent = nullptr);

    // What the page holds now.
    ProxySettings edited() const;
    QCoro::Task<void> save();
    QCoro::Task<void> test();
    bool busy() const { return m_saving || m_testing; }

private:
    void refresh();
    void report(const QString &text);

    std::shared_ptr<platform::Preferences> m_preferences;
    std::shared_ptr<platform::SecureStore> m_secureStore;
    QUrl m_service;
    ProxySettings m_saved;
    bool m_saving = false;
    bool m_testing = false;

    ui::DropDownField *m_mode = nullptr;
    QWidget *m_proxyFields = nullptr;
    ui::TextField *m_host = nullptr;
    ui::TextField *m_port = nullptr;
    ui::TextField *m_user = nullptr;
    ui::TextField *m_password = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_testButton = nullptr;
    QLabel *m_status = nullptr;
};

} // namespace zhixiu
