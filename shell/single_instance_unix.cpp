#include "single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What a Wayland desktop gives the program it starts so that its window may take the focus.
constexpr char activationTokenName[] = "XDG_ACTIVATION_TOKEN";
constexpr QByteArrayView tokenLine = "token=";
constexpr qsizetype maxRequest = 4096;
constexpr int connectTries = 40;
constexpr int connectPause = 50; // ms

// The per-user runtime folder (0700, checked by Qt); never a shared folder such as /tmp,
// where another user could take the name first.
QString runtimeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QByteArray activationRequest()
{
    QByteArray request = "activate\n";
    const QByteArray token = qgetenv(activationTokenName);
    if (!token.isEmpty() && !token.contains('\n'))
        request += tokenLine.toByteArray() + token + '\n';
    return request;
}

// Plain sockets: no event loop exists yet in this short-lived copy.
bool sendRequest(const QByteArray &path, const QByteArray &request)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (std::size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    qsizetype written = 0;
    while (sent && written < request.size()) {
        const ssize_t n = ::send(fd, request.constData() + written,
                                 std::size_t(request.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        sent = n > 0;
        written += n > 0 ? n : 0;
    }
    ::close(fd);
    return sent;
}

} // namespace

struct SingleInstance::Private
{
    QString folder;
    std::unique_ptr<QLockFile> lock;
    QLocalServer *server = nullptr;
};

SingleInstance::SingleInstance()
    : d(std::make_unique<Private>())
{ }

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim()
{
    d->folder = runtimeFolder();
    if (d->folder.isEmpty() || !QDir().mkpath(d->folder))
        return true;
    d->lock = std::make_unique<QLockFile>(d->folder + QStringLiteral("/zhixiu.lock"));
    // Never stale by age: only a lock whose owner process is gone is taken over.
    d->lock->setStaleLockTime(0);
    if (d->lock->tryLock(0))
        return true;
    if (d->lock->error() != QLockFile::LockFailedError) {
        d->lock.reset();
        return true;
    }
    // The running copy may still be starting; it listens a moment after taking the lock.
    const QByteArray path = QFile::encodeName(d->folder + QStringLiteral("/zhixiu.socket"));
    const QByteArray request = activationRequest();
    for (int i = 0; i < connectTries; ++i) {
        if (sendRequest(path, request))
            break;
        QThread::msleep(connectPause);
    }
    return false;
}

void SingleInstance::listen()
{
    if (!d->lock || !d->lock->isLocked())
        return;
    const QString path = d->folder + QStringLiteral("/zhixiu.socket");
    // Left behind by a copy that crashed; the lock says no copy listens there now.
    QLocalServer::removeServer(path);
    d->server = new QLocalServer(this);
    d->server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!d->server->listen(path))
        return;
    connect(d->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = d->server->nextPendingConnection()) {
            auto request = std::make_shared<QByteArray>();
            // A peer that never finishes its request is dropped.
            QTimer::singleShot(2000, socket, &QLocalSocket::abort);
            connect(socket, &QLocalSocket::readyRead, socket, [socket, request] {
                *request += socket->readAll();
                if (request->size() > maxRequest)
                    socket->abort();
            });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket, request] {
                *request += socket->readAll();
                socket->deleteLater();
                const QList<QByteArray> lines = request->split('\n');
                if (lines.isEmpty() || lines.front() != "activate")
                    return;
                QString token;
                for (const QByteArray &line : lines.mid(1)) {
                    if (line.startsWith(tokenLine))
                        token = QString::fromUtf8(line.mid(tokenLine.size()));
                }
                Q_EMIT activationRequested(token);
            });
        }
    });
}
