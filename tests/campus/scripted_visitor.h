#pragma once

#include "campus/campus_account.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zhixiu::testing {

// A campus browser without a browser: each visit is noted and answered by `answer` (by
// default a result without data), as long as `open` lets visits happen.
struct ScriptedVisitor : campus::TquRepairVisitor
{
    std::function<std::optional<campus::TquVisitResult>(const campus::TquVisitRequest &)> answer;
    std::vector<campus::TquVisitRequest> requests;
    bool open = true;

    bool canVisit() const override { return open; }

    QCoro::Task<std::optional<campus::TquVisitResult>>
    visit(std::shared_ptr<campus::TquSession>, campus::TquVisitRequest request) override
    {
        requests.push_back(request);
        co_return answer ? answer(request) : campus::TquVisitResult {};
    }

    // Hands `cookies` over for every service visit.
    static std::shared_ptr<ScriptedVisitor> handingOver(QString cookies)
    {
        auto visitor = std::make_shared<ScriptedVisitor>();
        visitor->answer = [cookies](const campus::TquVisitRequest &) {
            return campus::TquVisitResult {false, cookies, {}};
        };
        return visitor;
    }
};

} // namespace zhixiu::testing
