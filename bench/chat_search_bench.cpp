// What a search over a long conversation costs: the first query over 10,000 loaded messages
// (every record's searchable text folded), a further query over the same history, and a new
// message arriving while a search is open.

#include "chat/chat_search.h"
#include "platform/encrypted_secure_store.h"
#include "platform/settings_preferences.h"
#include "platform/system_services.h"
#include "service/chat_client.h"
#include "service/chat_store.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using zhixiu::ChatSearch;
using zhixiu::ChatStore;

constexpr int kHistory = 10'000;
// Odd, so the sorted samples have a true middle: median() takes index 9 / 2 = 4, with four runs on
// either side.
constexpr int kRuns = 9;
constexpr double kTargetMs = 50.0;
// Fixed so that repeated runs of one build search the same text and their timings can be compared.
constexpr unsigned kSeed = 41;

// Phrases the user's messages are made of; the companion's replies wrap them in Markdown.
const QStringList kPhrases {
    QStringLiteral("明天上午第二节是高等数学"),     QStringLiteral("图书馆三楼的自习室还有空位"),
    QStringLiteral("实验报告要在周五之前交"),       QStringLiteral("食堂的牛肉面涨价了"),
    QStringLiteral("我想把 Python 作业再检查一遍"), QStringLiteral("期中考试的范围是前六章"),
    QStringLiteral("社团招新定在下周二晚上"),       QStringLiteral("宿舍的网络今天特别慢"),
    QStringLiteral("跑步的时候膝盖有点疼"),         QStringLiteral("英语听力的材料放在网盘里"),
    QStringLiteral("ＧＰＡ 的算法和去年不一样"),    QStringLiteral("老师说 Lab 3 可以延期"),
};

// Generates chat records one at a time. Id, author and timestamp follow from the sequence number
// alone, but the wording comes from the shared generator, so it depends on how many calls came
// before. Asking twice for the same number gives the same id with other text.
class History
{
public:
    explicit History(unsigned seed)
        : m_random(seed)
    { }

    json message(qint64 seq)
    {
        // Odd numbers are the user's and even ones the companion's, so the two sides strictly
        // alternate.
        const bool fromUser = seq % 2 == 1;
        json record = json::object();
        record["id"] = QStringLiteral("m%1").arg(seq).toStdString();
        record["seq"] = seq;
        record["author"] = fromUser ? "user" : "zhixiu";
        // Messages are five minutes apart, in UTC so the machine's time zone has no effect: number
        // 1 is stamped 08:05.
        record["created_at"] = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC)
                                   .addSecs(seq * 300)
                                   .toString(Qt::ISODateWithMs)
                                   .toStdString();
        // Only odd multiples of 23 become files (23, 69, 115); 46 is even, so it stays a text
        // reply.
        if (fromUser && seq % 23 == 0) {
            record["kind"] = "file";
            // The file name query in main() relies on this remainder: 115 % 18 is 7, which yields
            // the week 7 notes.
            record["filename"] = QStringLiteral("第%1周笔记.pdf").arg(seq % 18).toStdString();
            record["size"] = 20'000 + seq;
            record["mime"] = "application/pdf";
            record["caption"] = phrase().toStdString();
        } else {
            record["kind"] = "text";
            record["text"]
                = (fromUser ? phrase() + QStringLiteral("，") + phrase() : reply()).toStdString();
        }
        // The quote points at the message just before, but its text is a fresh random phrase, not
        // what that message said. The lowest case is 9 quoting 8, so the id always refers to an
        // earlier record.
        if (seq % 9 == 0) {
            json quoted = json::object();
            quoted["id"] = QStringLiteral("m%1").arg(seq - 1).toStdString();
            quoted["text"] = phrase().toStdString();
            record["reply_preview"] = std::move(quoted);
        }
        return record;
    }

private:
    QString phrase()
    {
        // The distribution includes both ends, hence the - 1: twelve phrases give indexes 0 to 11.
        std::uniform_int_distribution<qsizetype> pick(0, kPhrases.size() - 1);
        return kPhrases.at(pick(m_random));
    }

    QString reply()
    {
        // Picks one of four Markdown shapes with equal chance: a list, a code block, a table or an
        // emphasised sentence.
        std::uniform_int_distribution<int> shape(0, 3);
        switch (shape(m_random)) {
        case 0:
            return QStringLiteral("**%1**。\n\n- %2\n- %3").arg(phrase(), phrase(), phrase());
        case 1:
            return QStringLiteral("可以这样写：\n\n```python\nprint(\"%1\")\n```\n\n%2")
                .arg(phrase(), phrase());
        case 2:
            return QStringLiteral("| 事项 | 时间 |\n|---|---|\n| %1 | 周三 |\n| %2 | 周五 |")
                .arg(phrase(), phrase());
        default:
            return QStringLiteral("%1，*%2*。").arg(phrase(), phrase());
        }
    }

    std::mt19937 m_random;
};

// Takes a copy, so sorting leaves the caller's samples in run order. The vector must not be empty;
// with an even count this returns the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double elapsedMs(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // Must run before QApplication is built, because that is when Qt picks its platform plugin. A
    // platform already set by the caller is kept.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Declared before the store so that the directory outlives it; the files inside are deleted
    // when main() returns.
    QTemporaryDir dir;
    zhixiu::ChatClient client(std::make_shared<zhixiu::platform::SystemRandom>(),
                              QUrl(QStringLiteral("http://127.0.0.1:9")));
    client.restoreSignIn(QStringLiteral("bench-token-3c9e71d0"));
    ChatStore store(&client,
                    std::make_shared<zhixiu::platform::EncryptedSecureStore>(
                        dir.filePath(QStringLiteral("secure")),
                        std::make_shared<zhixiu::platform::KeyFileKeySource>(
                            dir.filePath(QStringLiteral("master.key")))),
                    std::make_shared<zhixiu::platform::SettingsPreferences>(
                        dir.filePath(QStringLiteral("preferences.ini"))),
                    std::make_shared<zhixiu::platform::SystemRandom>());
    History history(kSeed);
    for (qint64 seq = 1; seq <= kHistory; ++seq)
        store.merge(history.message(seq));

    // Each query is one a user types: a word, a Latin word in the other width, a rare phrase.
    const QStringList queries {QStringLiteral("图书馆"), QStringLiteral("gpa"),
                               QStringLiteral("lab 3"), QStringLiteral("第7周笔记")};
    std::vector<double> first;
    std::vector<double> again;
    std::vector<double> arrival;
    // Continues the numbering after the loaded history, so the first arrival is 10,001.
    qint64 seq = kHistory;
    for (int run = 0; run < kRuns; ++run) {
        // A new search object for each run, so the first query does not reuse what an earlier one
        // held. It lives to the end of the iteration, so the arrival below is timed with a search
        // open.
        ChatSearch search(&store);
        QElapsedTimer clock;
        clock.start();
        search.setQuery(queries.at(run % queries.size()));
        first.push_back(elapsedMs(clock));
        // Read after the clock, so counting is not timed. Only the first query's matches are
        // checked.
        const int found = int(search.matches().size());

        clock.start();
        // Moves on to the neighbouring query, so the text always changes: run 3 starts with the
        // fourth query and continues with the first.
        search.setQuery(queries.at((run + 1) % queries.size()));
        again.push_back(elapsedMs(clock));

        json event = json::object();
        event["type"] = "message.created";
        event["seq"] = ++seq;
        event["message"] = history.message(seq);
        // Started only once the event is built, which keeps generating the message out of the
        // measurement.
        clock.start();
        store.receive(event);
        arrival.push_back(elapsedMs(clock));
        if (found == 0) {
            std::fprintf(stderr, "no match for a query that must match\n");
            return 1;
        }
    }
    const double cold = median(first);
    std::printf("history: %d messages, %d runs (medians)\n", kHistory, kRuns);
    std::printf("first query (folds every message): %8.2f ms\n", cold);
    std::printf("further query:                     %8.2f ms\n", median(again));
    std::printf("a message arriving during a search: %7.2f ms\n", median(arrival));
    // The slower of the two query medians decides; the arrival time is not judged. Missing the
    // target only changes the printed word, not the exit status.
    std::printf("target %.0f ms for a query: %s\n", kTargetMs,
                std::max(cold, median(again)) <= kTargetMs ? "met" : "NOT met");
    return 0;
}
