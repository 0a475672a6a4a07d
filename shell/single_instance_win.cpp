#include "single_instance.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QThread>

#include <windows.h>

namespace {

constexpr wchar_t mutexName[] = L"Local\\cn.zhixiu.desktop";
constexpr wchar_t windowTitle[] = L"芷岫";
constexpr UINT activateMessage = WM_APP + 3;

// Hears the activation message that a later copy posts to the main window.
class ActivationFilter : public QAbstractNativeEventFilter
{
public:
    explicit ActivationFilter(SingleInstance *owner)
        : m_owner(owner)
    { }
    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const auto *msg = static_cast<const MSG *>(message);
        if (msg->message != activateMessage)
            return false;
        // Windows needs no token: the later copy allowed the foreground change itself.
        QMetaObject::invokeMethod(m_owner, "activationRequested", Qt::QueuedConnection,
                                  Q_ARG(QString, QString()));
        return true;
    }

private:
    SingleInstance *m_owner;
};

} // namespace

struct SingleInstance::Private
{
    HANDLE mutex = nullptr;
    std::unique_ptr<ActivationFilter> filter;
};

SingleInstance::SingleInstance()
    : d(std::make_unique<Private>())
{ }

SingleInstance::~SingleInstance()
{
    if (d->filter)
        QCoreApplication::instance()->removeNativeEventFilter(d->filter.get());
    if (d->mutex)
        CloseHandle(d->mutex);
}

bool SingleInstance::claim()
{
    d->mutex = CreateMutexW(nullptr, FALSE, mutexName);
    if (!d->mutex || GetLastError() != ERROR_ALREADY_EXISTS)
        return true;
    // The running copy may still be making its window.
    for (int i = 0; i < 40; ++i) {
        if (HWND window = FindWindowW(nullptr, windowTitle)) {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            AllowSetForegroundWindow(process);
            PostMessageW(window, activateMessage, 0, 0);
            break;
        }
        QThread::msleep(50);
    }
    CloseHandle(d->mutex);
    d->mutex = nullptr;
    return false;
}

void SingleInstance::listen()
{
    d->filter = std::make_unique<ActivationFilter>(this);
    QCoreApplication::instance()->installNativeEventFilter(d->filter.get());
}
