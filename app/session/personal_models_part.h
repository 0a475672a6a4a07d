#pragma once

#include "models/personal_models.h"
#include "session/session_part.h"

#include <memory>

namespace zhixiu {

class ChatStore;

// Puts the personal model worker into the session: it starts when the store knows the
// timeline, polls at once when the service announces a job, says goodbye to the service at
// sign-out and forgets the profiles and keys when the user signs out.
class PersonalModelsPart : public SessionPart
{
public:
    PersonalModelsPart(std::shared_ptr<PersonalModels> worker, ChatStore &store);

    QCoro::Task<void> detach() override;
    void stayed() override;
    QCoro::Task<void> signOut(bool expired) override;

private:
    std::shared_ptr<PersonalModels> m_worker;
};

} // namespace zhixiu
