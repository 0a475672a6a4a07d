#pragma once

#include "platform/encrypted_secure_store.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>

#include <optional>

namespace zhixiu::testing {

// What a secure store operation came to: its value, or the message it failed with.
struct StoreOutcome
{
    std::optional<QString> value;
    bool failed = false;
    QString error;
};

// Awaits the operation in a nested event loop; failures become part of the outcome instead
// of leaving the loop running.
template<typename T> StoreOutcome outcomeOf(QCoro::Task<T> task)
{
    auto capture = [](QCoro::Task<T> operation) -> QCoro::Task<StoreOutcome> {
        StoreOutcome outcome;
        try {
            if constexpr (std::is_void_v<T>)
                co_await operation;
            else
                outcome.value = co_await operation;
        } catch (const platform::SecureStoreError &error) {
            outcome.failed = true;
            outcome.error = error.message();
        } catch (const std::exception &error) {
            outcome.failed = true;
            outcome.error
                = QStringLiteral("unexpected exception: ") + QString::fromUtf8(error.what());
        }
        co_return outcome;
    };
    return QCoro::waitFor(capture(std::move(task)));
}

// Paths of the files under directory whose name or contents hold any of needles.
inline QStringList filesHolding(const QString &directory, const QList<QByteArray> &needles)
{
    QStringList found;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        const QByteArray contents = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        for (const QByteArray &needle : needles) {
            if (contents.contains(needle) || it.fileName().toUtf8().contains(needle)) {
                found << path;
                break;
            }
        }
    }
    return found;
}

// The default store is the app's; files would be readable by others under this mask unless the
// store restricts them.
inline void actAsTheApp()
{
    ::umask(022);
    QCoreApplication::setOrganizationName(QStringLiteral("zhixiu"));
    QCoreApplication::setApplicationName(QStringLiteral("zhixiu"));
}

// Back to a device that never used the default store nor opted in to a key file.
inline void forgetDefaultStore()
{
    qunsetenv("ZHIXIU_KEY_FILE");
    QDir(platform::EncryptedSecureStore::defaultDirectory()).removeRecursively();
}

inline const QString missingKeyMessage
    = QStringLiteral("找不到已保存数据的主密钥（钥匙串未解锁、已被重置，或密钥文件已删除），"
                     "这些数据已原样保留，暂时无法打开");
inline const QString refusedKeychainMessage
    = QStringLiteral("系统钥匙串拒绝了访问（未解锁或未获授权），请解锁钥匙串后重试");

// The forms a text could take in a file.
inline QList<QByteArray> encodingsOf(const QString &text)
{
    return {text.toUtf8(),
            QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2)};
}

} // namespace zhixiu::testing
