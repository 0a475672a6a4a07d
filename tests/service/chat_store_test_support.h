/*
 * Plays the chat service and its clock so that the store's tests run quickly and with known
 * results. Tests set the public fields of a script, and its answer function turns each received
 * request into a reply from them, checking the failure and hold switches before building normal
 * data. Sends are the one case that changes the script: each accepted one is kept, so a repeat can
 * be recognised. The timers shorten real waits but record the full length asked for, and small
 * JSON builders make the messages and events that fill the script.
 */
#pragma once

#include "platform/desktop_services.h"
#include "scripted_server.h"
#include "service/chat_timers.h"

#include <QList>
#include <QSet>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace zhixiu::testing {

using json = nlohmann::ordered_json;

// Gives the same byte every time: the reconnect jitter is then known.
class FixedRandom : public platform::SecureRandom
{
public:
    char byte = 0;
    QByteArray bytes(int count) override { return QByteArray(count, byte); }
};

// Runs the store's timers a thousand times faster, keeps the frozen ones from ever firing, and
// notes every interval asked for at its real length.
class FastTimers : public ChatTimers
{
public:
    // A test takes a timer out of this set to let it fire; while it is in the set, its interval is
    // still recorded.
    QSet<ChatTimer> frozen {ChatTimer::Heartbeat, ChatTimer::Watchdog, ChatTimer::Reconnect};
    std::vector<std::pair<ChatTimer, std::chrono::milliseconds>> asked;

    std::chrono::milliseconds scaled(ChatTimer which, std::chrono::milliseconds nominal) override
    {
        // Recorded before the frozen check, so the intervals of frozen timers can be tested too.
        asked.emplace_back(which, nominal);
        if (frozen.contains(which))
            return std::chrono::hours(24);
        // The division drops fractions: 2500 ms becomes 2 ms, and 300 ms would become 0, which the
        // lower bound raises to 1 ms.
        return std::max(std::chrono::milliseconds(1), nominal / 1000);
    }

    QList<std::chrono::milliseconds> of(ChatTimer which) const
    {
        QList<std::chrono::milliseconds> found;
        for (const auto &[timer, nominal] : asked) {
            if (timer == which)
                found << nominal;
        }
        return found;
    }
};

// A JSON value as a test compares it: texts as they are, everything else as JSON text.
inline QString shown(const json &value)
{
    // Texts lose their JSON quotes this way, while a number 5 gives "5" and a null gives "null".
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

inline json message(const QString &id, qint64 seq, const char *author = "zhixiu",
                    const char *text = "hello")
{
    json m = json::object();
    m["id"] = id.toStdString();
    m["seq"] = seq;
    m["author"] = author;
    m["kind"] = "text";
    m["text"] = text;
    return m;
}

// The event's seq is separate from the one inside the message, so the two may differ.
inline json created(const json &m, qint64 seq)
{
    json e = json::object();
    e["type"] = "message.created";
    e["seq"] = seq;
    e["message"] = m;
    return e;
}

inline QList<qint64> seqs(const std::vector<json> &messages)
{
    QList<qint64> found;
    for (const json &m : messages)
        found << m.at("seq").get<qint64>();
    return found;
}

// The conversation endpoints of the service, played by a ScriptedServer.
struct ServiceScript
{
    std::string timeline = "t1";
    std::vector<json> messages;
    qint64 cursor = 0;
    bool hasMore = false;
    // Keep these in ascending seq order: pages are filled in list order and cut at 100, so a later
    // entry with a lower seq could be passed over.
    std::vector<json> events;
    std::vector<json> olderPage;
    // Sends accepted so far, in order; their count gives the next id and seq.
    std::vector<json> created;
    std::string quotaDetail;
    bool failSession = false;
    bool holdSession = false;
    bool failEvents = false;
    bool failOlder = false;
    bool holdOlder = false;
    // Answer every catch-up with the first page of events, whatever it asks after.
    bool repeatPage = false;
    bool failSends = false;
    bool holdSends = false;

    static ScriptedReply ok(const json &body)
    {
        ScriptedReply reply;
        reply.body = QByteArray::fromStdString(body.dump());
        return reply;
    }

    static ScriptedReply status(int code, const json &body = json::object())
    {
        ScriptedReply reply = ok(body);
        reply.status = code;
        return reply;
    }

    // The order of the checks matters: a failure switch wins over a hold switch, and a request
    // matching no path gets 404.
    ScriptedReply answer(const ReceivedRequest &request)
    {
        const QUrl url(QString::fromUtf8(request.target));
        const QString path = url.path();
        const QUrlQuery query(url);
        if (path == QLatin1String("/api/chat/session")) {
            if (failSession)
                return status(503);
            if (holdSession) {
                ScriptedReply held;
                held.held = true;
                return held;
            }
            return ok({{"timeline_id", timeline},
                       {"demo_enabled", true},
                       {"development_identity", true}});
        }
        if (path == QLatin1String("/api/chat/messages") && request.method == "GET") {
            // Only the presence of before_seq is looked at, not its value; the older page is also
            // the last one.
            if (query.hasQueryItem(QStringLiteral("before_seq"))) {
                if (failOlder)
                    return status(500);
                if (holdOlder) {
                    ScriptedReply held;
                    held.held = true;
                    return held;
                }
                return ok({{"messages", olderPage}, {"has_more", false}});
            }
            return ok({{"cursor", cursor}, {"has_more", hasMore}, {"messages", messages}});
        }
        if (path == QLatin1String("/api/chat/events")) {
            if (failEvents)
                return status(500);
            // A missing after_seq reads as 0, which starts from the first event with a positive
            // seq.
            const qint64 after
                = repeatPage ? 0 : query.queryItemValue(QStringLiteral("after_seq")).toLongLong();
            json page = json::array();
            for (const json &event : events) {
                // With events 1 to 150, after_seq=0 yields 1 to 100 and after_seq=100 yields 101
                // to 150.
                if (event.at("seq").get<qint64>() > after && page.size() < 100)
                    page.push_back(event);
            }
            return ok({{"events", page}, {"timeline_id", timeline}});
        }
        if (path == QLatin1String("/api/chat/messages")
            || path == QLatin1String("/api/chat/files/send")) {
            // Refused and held sends return before anything is recorded, so a later retry counts
            // as new.
            if (!quotaDetail.empty())
                return status(429, {{"detail", quotaDetail}});
            if (failSends)
                return status(503);
            if (holdSends) {
                ScriptedReply held;
                held.held = true;
                return held;
            }
            const json body = json::parse(request.body.toStdString());
            // A repeated client_message_id gets the first record back, which lets a retry end with
            // one message instead of two.
            for (const json &known : created) {
                if (known.at("client_message_id") == body.at("client_message_id"))
                    return ok(known);
            }
            json record = body;
            // The first send becomes s1 with seq 1000, the second s2 with seq 1001.
            record["id"] = "s" + std::to_string(created.size() + 1);
            record["seq"] = 1000 + qint64(created.size());
            record["author"] = "user";
            created.push_back(record);
            return ok(record);
        }
        return status(404);
    }
};

} // namespace zhixiu::testing
