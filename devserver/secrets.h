#pragma once

#include <QByteArray>
#include <QString>

namespace zhixiu::devserver {

// 32 bytes from the system's secure random source as unpadded base64url text.
QString randomToken();
// byteCount secure random bytes as lowercase hexadecimal text.
QString randomHex(int byteCount);
// What is stored in place of a token or ticket: the SHA-256 digest of its text.
QByteArray secretHash(const QString &secret);

} // namespace zhixiu::devserver
