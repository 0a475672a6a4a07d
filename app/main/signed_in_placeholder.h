#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;

namespace zhixiu {

class ChatClient;

// What a signed-in user sees until the conversation screen takes this place: the account and
// a way to sign out.
class SignedInPlaceholder : public QWidget
{
    Q_OBJECT
public:
    SignedInPlaceholder(ChatClient *client, std::function<void()> leave, QWidget *parent = nullptr);

private:
    QPointer<ChatClient> m_client;
    QLabel *m_account;
};

} // namespace zhixiu
