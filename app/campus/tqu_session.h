#pragma once

#include "platform/desktop_services.h"
#include "platform/secure_store.h"
#include "service/shared_outcome.h"

#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zhixiu::campus {

// A stored campus record that is not a JSON object; carries no text for the user.
class TquRecordError : public std::runtime_error
{
public:
    TquRecordError()
        : std::runtime_error("campus record unreadable")
    { }
};

// The user's CAS credentials; shared, never changed.
struct TquLogin
{
    const QString username;
    const QString password;
};

// The device's memory of one service account's university connection: the captured browser
// cookies and the source id (main record), and "保持登录" with the saved credentials (login
// record), both in the secure store. Instances for the same account agree through the store;
// every read-modify-write runs on one process-wide chain (change). Work already started goes on
// when the instance is destroyed.
class TquSession
{
public:
    using Clock = std::function<QDateTime()>;
    using Action = std::function<QCoro::Task<void>()>;

    // A reservation of automatic login lasts this long.
    static constexpr qint64 autoLoginPauseMs = 120'000;

    // What an instance knows; shared with the operations it started.
    struct Fields;

    TquSession(QString serviceOrigin, QString username,
               std::shared_ptr<platform::SecureStore> secureStore,
               std::shared_ptr<platform::SecureRandom> random, Clock clock = {});

    QString storageKey() const;
    QString loginKey() const;

    std::optional<QString> sourceId() const;
    QMap<QString, QString> cookies() const;
    bool rememberLogin() const;
    bool blocked() const;
    std::shared_ptr<const TquLogin> savedLogin() const;
    // The CAS account of the established login (main record); the setter's value is stored by
    // the next saveBrowser.
    std::optional<QString> casUsername() const;
    void setCasUsername(QString username);
    std::shared_ptr<const TquLogin> pendingLogin() const;
    void setPendingLogin(std::shared_ptr<const TquLogin> login);
    std::optional<QDateTime> lastAttempt() const;
    int revision() const;

    QCoro::Task<void> load();
    QCoro::Task<void> loadLogin();
    QCoro::Task<void> writeLogin();

    // Runs `action` once every earlier change of any instance has ended, either way; hands back
    // the action's own value or failure.
    static QCoro::Task<void> change(Action action);
    template<typename T> static QCoro::Task<T> change(std::function<QCoro::Task<T>()> action);

    QCoro::Task<void> confirmLogin();
    QCoro::Task<void> forget();
    QCoro::Task<void> setRememberLogin(bool value);
    QCoro::Task<void> applyRememberLogin(bool value);
    bool canAutoLogin() const;
    QCoro::Task<bool> reserveAutoLogin();
    QCoro::Task<void> blockAutoLogin();
    QCoro::Task<void> saveBrowser(bool establish = true);
    QCoro::Task<void> restoreBrowser(bool skipCas);
    QCoro::Task<void> saveMessageSession(QString session);
    // The named cookies of one campus service, as the text handed to the service.
    QString businessCookies(const QString &serviceKey) const;

    static QCoro::Task<void> clearBrowser();
    // Runs `action` after every earlier browser cleanup has ended.
    static QCoro::Task<void> cleanupBrowser(Action action);
    // The one campus browser slot. Waits while another owner holds it; false once `leave` has
    // settled or `stillWanted` says no.
    static QCoro::Task<bool> acquireBrowser(const void *owner,
                                            std::shared_ptr<SharedOutcome<>> leave,
                                            std::function<bool()> stillWanted);
    static void releaseBrowser(const void *owner);
    // Settles once another screen starts waiting for the slot while `owner` holds it; fails
    // when `owner` lets the slot go first. None unless `owner` holds the slot.
    static std::shared_ptr<SharedOutcome<>> browserWanted(const void *owner);
    static QCoro::Task<QMap<QString, QString>> cookieCall(QString operation, QVariant argument);
    // The cleanups first (they may save cookies), then the changes.
    static QCoro::Task<void> finishPendingOperations();

private:
    struct Chain
    {
        std::shared_ptr<SharedOutcome<>> tail;
    };
    static Chain &changeChain();
    static Chain &cleanupChain();
    static QCoro::Task<void> runOn(Chain *chain, Action action);

    std::shared_ptr<Fields> m_fields;
};

template<typename T> QCoro::Task<T> TquSession::change(std::function<QCoro::Task<T>()> action)
{
    auto result = std::make_shared<std::optional<T>>();
    Action keeping = [action = std::move(action), result]() -> QCoro::Task<void> {
        return [](std::function<QCoro::Task<T>()> run,
                  std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
            QCoro::Task<T> running = run();
            *into = co_await running;
        }(action, result);
    };
    QCoro::Task<void> changing = change(std::move(keeping));
    co_await changing;
    co_return std::move(**result);
}

// A version-4 UUID text from 16 bytes of `random`.
QString randomTquId(platform::SecureRandom &random);

} // namespace zhixiu::campus
