#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;

namespace zhixiu {

class ChatStore;

// What a signed-in user sees until the conversation screen takes this place: the account, the
// conversation's state and a way to sign out. Owns the store and disposes it when it goes.
class SignedInPlaceholder : public QWidget
{
    Q_OBJECT
public:
    SignedInPlaceholder(ChatStore *store, std::function<void()> leave, QWidget *parent = nullptr);
    ~SignedInPlaceholder() override;

private:
    void showState();

    QPointer<ChatStore> m_store;
    QLabel *m_account;
    QLabel *m_state;
};

} // namespace zhixiu
