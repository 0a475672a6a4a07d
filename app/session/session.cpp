#include "session/session.h"

#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/errors.h"
#include "session/campus_part.h"
#include "session/log.h"
#include "session/personal_models_part.h"
#include "session/sign_in.h"

namespace zhixiu {

Session::Session(platform::Platform platform, ChatClient *client,
                 std::shared_ptr<ChatTimers> timers, QObject *parent)
    : QObject(parent)
    , m_platform(std::move(platform))
    , m_client(client)
{
    client->setParent(this);
    m_store = new ChatStore(client, m_platform.secureStore, m_platform.preferences,
                            m_platform.random, timers, this);
    m_personalModels
        = std::make_shared<PersonalModels>(client, m_platform.secureStore, m_platform.preferences,
                                           m_platform.random, std::move(timers));
    client->setPersonalModels(m_personalModels);
    addPart(std::make_unique<PersonalModelsPart>(m_personalModels, *m_store));
    auto campus = std::make_unique<CampusPart>(*client, m_platform);
    m_campus = campus.get();
    addPart(std::move(campus));
    watchUnauthorized();
}

Session::~Session()
{
    dispose();
}

void Session::watchUnauthorized()
{
    m_client->onUnauthorized = [self = QPointer<Session>(this)] {
        if (self)
            Q_EMIT self->expired();
    };
}

void Session::addPart(std::unique_ptr<SessionPart> part)
{
    m_parts.push_back(std::move(part));
}

void Session::conversationShown()
{
    for (const auto &part : m_parts)
        part->conversationShown();
}

void Session::resumed()
{
    for (const auto &part : m_parts)
        part->resumed();
}

void Session::expire()
{
    if (!m_leaving && !m_disposed)
        Q_EMIT expired();
}

QCoro::Task<Session::LeaveResult> Session::leave(bool expired)
{
    if (m_leaving || m_disposed)
        co_return LeaveResult::Busy;
    QPointer<Session> self(this);
    QPointer<ChatClient> client = m_client;
    QPointer<ChatStore> store = m_store;
    m_leaving = true;
    // First, so that a 401 answered during the sign-out does not start a second one.
    client->onUnauthorized = nullptr;
    if (!expired) {
        for (const auto &part : m_parts) {
            try {
                co_await part->detach();
            } catch (...) {
                // Sign-out goes on without this part's goodbye.
                qCDebug(lcSession) << "part detach failed:" << currentErrorKind();
            }
            if (!self)
                co_return LeaveResult::SignedOut;
        }
        try {
            co_await client->request(QStringLiteral("/api/auth/logout"),
                                     nlohmann::ordered_json::object());
        } catch (...) {
            qCDebug(lcSession) << "logout failed:" << currentErrorKind();
            if (!self)
                co_return LeaveResult::SignedOut;
            m_leaving = false;
            watchUnauthorized();
            for (const auto &part : m_parts)
                part->stayed();
            co_return LeaveResult::StillSignedIn;
        }
        if (!self)
            co_return LeaveResult::SignedOut;
    }
    try {
        co_await store->clearCache();
    } catch (...) {
        // A cache that cannot be deleted now must not keep the user signed in; the next
        // sign-in of this origin replaces it.
        qCWarning(lcSession) << "conversation cache not deleted:" << currentErrorKind();
    }
    if (!self)
        co_return LeaveResult::SignedOut;
    for (const auto &part : m_parts) {
        try {
            co_await part->signOut(expired);
        } catch (...) {
            qCWarning(lcSession) << "part sign-out failed:" << currentErrorKind();
        }
        if (!self)
            co_return LeaveResult::SignedOut;
    }
    try {
        co_await m_platform.secureStore->remove(loginKey(client->origin()));
    } catch (...) {
        // The token is revoked or expired either way; a stale copy only costs one 401 later.
        qCWarning(lcSession) << "kept token not deleted:" << currentErrorKind();
    }
    if (self)
        m_leaving = false;
    co_return LeaveResult::SignedOut;
}

void Session::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_campus = nullptr;
    m_parts.clear();
    if (m_client)
        m_client->onUnauthorized = nullptr;
    // The store closes the client.
    if (m_store)
        m_store->dispose();
}

} // namespace zhixiu
