// The conversation store's costs against the plain work they stand on: taking in live frames,
// reading the history, and writing the sealed device cache.

#include "bench_support.h"
#include "platform/encrypted_secure_store.h"
#include "platform/settings_preferences.h"
#include "platform/system_services.h"
#include "service/chat_client.h"
#include "service/chat_store.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>
#include <random>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using zhixiu::ChatClient;
using zhixiu::ChatStore;
using zhixiu::ChatTimer;
using zhixiu::ChatTimers;

// The benchmark names below, and the strings that Finalize looks up, spell these sizes out as
// text. Changing a size here leaves the names as they were, so both sets of strings have to be
// changed with it.
constexpr int kFrames = 10'000;
constexpr int kLoaded = 5'000;
constexpr int kCached = ChatStore::cacheLimit;
// The client signs in with this token and cacheOf writes the same one into the cache text, so the
// cache restored in persistCache belongs to the signed-in client.
const QString kToken = QStringLiteral("bench-token-5f1c2a7e");

// Cut into texts of 20 to 200 characters, as people and the companion write them.
const char16_t kProse[] = u"今天下午的课临时调到了三号楼二零五教室，记得带上实验报告。"
                          u"我刚看完那本书的第三章，作者对城市记忆的描写让我想起小时候住过的老街。"
                          u"明天早上八点有雾，出门前看一下公交的实时到站信息，别像上周那样迟到。"
                          u"你说得对，复习计划应该先从错题本开始，把每一类题型的思路重新整理一遍。"
                          u"晚饭想吃点清淡的，食堂二楼的番茄鸡蛋面还不错，要不要一起去？"
                          u"这段代码在空列表时会越界，我加了一个判断，顺便补上了两个测试用例。"
                          u"周末的社团活动改到图书馆门口集合，报名表今晚十点前交给班长。"
                          u"我帮你把论文的参考文献格式统一成了国标，另外第二节的图表编号有重复。"
                          u"最近睡得有点晚，白天注意力不太集中，想试试每天固定时间起床。"
                          u"好的，我已经记下来了：周三交作业，周四下午答辩，周五上午体检。";

class BenchTimers : public ChatTimers
{
public:
    // The cache write runs on the next turn of the event loop; no retry fires during a run.
    std::chrono::milliseconds scaled(ChatTimer which, std::chrono::milliseconds nominal) override
    {
        // A zero delay still needs a running event loop, which is why persistCache calls
        // loop.exec() after each receipt.
        if (which == ChatTimer::CacheDebounce)
            return std::chrono::milliseconds(0);
        if (which == ChatTimer::StartupRetry || which == ChatTimer::Reconnect)
            return std::chrono::hours(24);
        return nominal;
    }
};

// Makes message records from a seeded generator. Each call of message draws from the same random
// stream, so a record's text depends on the calls made before it as well as on seq. The same seed
// and the same sequence of calls give the same history within one build, which keeps runs
// comparable.
class Conversation
{
public:
    explicit Conversation(unsigned seed)
        : m_random(seed)
    { }

    // The message of position seq, alternating between the user and the companion.
    json message(qint64 seq)
    {
        // Odd positions belong to the user and even ones to the companion. persistCache relies on
        // this when it picks the user's newest message.
        const bool fromUser = seq % 2 == 1;
        // Messages are 47 seconds apart, so creation times rise with seq: seq 1 is at 08:00:47 UTC
        // and seq 2 at 08:01:34.
        const QDateTime created
            = QDateTime(QDate(2026, 9, 1), QTime(8, 0), Qt::UTC).addSecs(seq * 47);
        json record = json::object();
        // Padding to eight digits keeps all ids the same length: seq 42 becomes msg_00000042.
        record["id"] = QStringLiteral("msg_%1").arg(seq, 8, 10, QLatin1Char('0')).toStdString();
        record["seq"] = seq;
        record["author"] = fromUser ? "user" : "zhixiu";
        record["kind"] = "text";
        record["text"] = text().toStdString();
        record["created_at"] = created.toString(Qt::ISODateWithMs).toStdString();
        // Only user messages carry a client_message_id, and they count as read three seconds after
        // creation. Companion messages hold an explicit null for agent_read_at.
        if (fromUser) {
            record["agent_read_at"] = created.addSecs(3).toString(Qt::ISODateWithMs).toStdString();
            record["client_message_id"] = hex16();
        } else {
            record["agent_read_at"] = nullptr;
        }
        // Every seventh message is a reply to the one just before it, so seq 7 refers to
        // msg_00000006. The preview text is a fresh draw cut to 40 characters, not the text of the
        // message it refers to.
        if (seq > 1 && seq % 7 == 0) {
            json preview = json::object();
            preview["id"]
                = QStringLiteral("msg_%1").arg(seq - 1, 8, 10, QLatin1Char('0')).toStdString();
            preview["text"] = text().left(40).toStdString();
            record["reply_preview"] = std::move(preview);
        } else {
            record["reply_preview"] = nullptr;
        }
        return record;
    }

private:
    // Draws a length and a starting offset, then reads the prose from there, wrapping to its
    // beginning as often as needed. With a length of 100 and 30 characters left after the offset,
    // the first pass adds 30, the second adds the whole prose, and the final cut keeps 70 of it.
    // The offset is at most size - 1, so each pass adds something and the loop ends.
    QString text()
    {
        const QString prose = QString::fromUtf16(kProse);
        std::uniform_int_distribution<int> length(20, 200);
        std::uniform_int_distribution<int> start(0, int(prose.size()) - 1);
        const int n = length(m_random);
        const int from = start(m_random);
        QString out;
        while (out.size() < n)
            out += prose.mid(out.isEmpty() ? from : 0);
        return out.left(n);
    }

    // Sixteen separate draws, one per hex digit. They advance the same generator as text(), so
    // adding or removing a call shifts all later texts.
    std::string hex16()
    {
        std::uniform_int_distribution<int> nibble(0, 15);
        std::string out;
        for (int i = 0; i < 16; ++i)
            out += "0123456789abcdef"[nibble(m_random)];
        return out;
    }

    std::mt19937 m_random;
};

// What every store of the run shares: a client with a token and a scratch device directory.
struct Device
{
    // The initializers run in the order the members are declared, not the order written here. The
    // paths below need dir to exist already.
    Device()
        : client(std::make_shared<zhixiu::platform::SystemRandom>(),
                 QUrl(QStringLiteral("http://127.0.0.1:9")))
        , secureStore(std::make_shared<zhixiu::platform::EncryptedSecureStore>(
              dir.filePath(QStringLiteral("secure")),
              std::make_shared<zhixiu::platform::KeyFileKeySource>(
                  dir.filePath(QStringLiteral("master.key")))))
        , preferences(std::make_shared<zhixiu::platform::SettingsPreferences>(
              dir.filePath(QStringLiteral("preferences.ini"))))
    {
        client.restoreSignIn(kToken);
    }

    // The store gets a plain pointer to the client, so it must be destroyed before this Device.
    // Stores made here also share the secure store and the preferences, so what one benchmark
    // writes there stays for the next.
    std::unique_ptr<ChatStore> store(std::shared_ptr<ChatTimers> timers
                                     = std::make_shared<ChatTimers>())
    {
        return std::make_unique<ChatStore>(&client, secureStore, preferences, random,
                                           std::move(timers));
    }

    // Declared first so that it is built before the members that use its path and destroyed after
    // them. Its destructor removes the scratch files.
    QTemporaryDir dir;
    ChatClient client;
    std::shared_ptr<zhixiu::platform::SecureRandom> random
        = std::make_shared<zhixiu::platform::SystemRandom>();
    std::shared_ptr<zhixiu::platform::SecureStore> secureStore;
    std::shared_ptr<zhixiu::platform::Preferences> preferences;
};

// Made in main, so it goes before the application object does.
Device *g_device = nullptr;

// The pointer is null until main sets it. Call this from benchmark bodies only, not from static
// initializers, which run before main.
Device &device()
{
    return *g_device;
}

// The frames of the live connection as they arrive: text.
const std::vector<QString> &frames()
{
    // Built once, on the first call. The benchmarks call frames() before their timed loops, so the
    // building is not counted.
    static const std::vector<QString> all = [] {
        Conversation conversation(7);
        std::vector<QString> out;
        out.reserve(kFrames);
        for (qint64 seq = 1; seq <= kFrames; ++seq)
            out.push_back(
                QString::fromStdString(bench::createdEvent(conversation.message(seq)).dump()));
        return out;
    }();
    return all;
}

// The base figure for receiveFrames. It includes the conversion from QString to UTF-8, because the
// receiving benchmark pays for that too and the ratio should show only what the store adds.
void parseFrames(benchmark::State &state)
{
    const auto &texts = frames();
    for (auto _ : state) {
        for (const QString &text : texts) {
            json event = json::parse(text.toStdString());
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(parseFrames)->Name("parse/10000_frames")->Unit(benchmark::kMillisecond);

// Parsing as the live connection does, then `receive` into an empty history.
void receiveFrames(benchmark::State &state)
{
    const auto &texts = frames();
    for (auto _ : state) {
        // Each iteration needs an empty store, since a second pass over the same frames would meet
        // messages it already holds. Building the store is kept out of the time.
        state.PauseTiming();
        auto store = device().store();
        state.ResumeTiming();
        for (const QString &text : texts)
            store->receive(json::parse(text.toStdString()));
        benchmark::DoNotOptimize(store->messages().data());
        state.PauseTiming();
        // Guards the figure: a store that dropped frames would look fast. All 10,000 positions are
        // distinct, so the history must hold exactly that many.
        if (store->messages().size() != std::size_t(kFrames))
            state.SkipWithError("history incomplete");
        // Destroying a full history takes time of its own, so it happens while the clock is
        // paused.
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(receiveFrames)->Name("ChatStore/receive/10000_frames")->Unit(benchmark::kMillisecond);

// The copy, walk and store benchmarks all read these same records, so their ratios compare equal
// work.
const std::vector<json> &loadedRecords()
{
    static const std::vector<json> all = [] {
        Conversation conversation(11);
        std::vector<json> out;
        out.reserve(kLoaded);
        for (qint64 seq = 1; seq <= kLoaded; ++seq)
            out.push_back(conversation.message(seq));
        return out;
    }();
    return all;
}

// What the conversation screen reads of every record while it builds the list.
std::size_t walk(const std::vector<json> &records)
{
    // The sum gives the caller a value to keep, so the reads can't be optimized away. Each record
    // must have all four fields as strings: find returns end() for a missing key, and that is
    // dereferenced unchecked. ordered_json searches its keys one after another, so a field's place
    // in the record affects the cost.
    std::size_t total = 0;
    for (const json &record : records) {
        total += record.find("id")->get_ref<const std::string &>().size();
        total += record.find("created_at")->get_ref<const std::string &>().size();
        total += record.find("author")->get_ref<const std::string &>().size();
        total += record.find("text")->get_ref<const std::string &>().size();
    }
    return total;
}

void copyRecords(benchmark::State &state)
{
    const auto &records = loadedRecords();
    for (auto _ : state) {
        // A deep copy of every record. The copy is destroyed at the end of each iteration, so
        // freeing it is part of the measured time.
        std::vector<json> copy = records;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * kLoaded);
}
BENCHMARK(copyRecords)->Name("copy/5000_records")->Unit(benchmark::kMicrosecond);

void walkRecords(benchmark::State &state)
{
    // A fresh copy, laid out in memory as the store's own copies are.
    const std::vector<json> records = loadedRecords();
    for (auto _ : state)
        benchmark::DoNotOptimize(walk(records));
    state.SetItemsProcessed(state.iterations() * kLoaded);
}
BENCHMARK(walkRecords)->Name("walk/5000_records")->Unit(benchmark::kMicrosecond);

void readMessages(benchmark::State &state)
{
    auto store = device().store();
    for (const json &record : loadedRecords())
        store->merge(record);
    if (store->messages().size() != std::size_t(kLoaded))
        state.SkipWithError("history incomplete");
    // messages() is called inside the loop, so whatever it costs to hand out the history is
    // counted along with the walk. Filling the store above is not.
    for (auto _ : state)
        benchmark::DoNotOptimize(walk(store->messages()));
    state.SetItemsProcessed(state.iterations() * kLoaded);
}
BENCHMARK(readMessages)
    ->Name("ChatStore/messages+walk/5000_records")
    ->Unit(benchmark::kMicrosecond);

// The newest kCached records of a longer history, as the cache keeps them.
std::vector<json> cachedRecords()
{
    // With a limit of 100 the positions run from 151 to 250, so the last record is the companion's
    // and the one before it the user's.
    Conversation conversation(13);
    std::vector<json> out;
    for (qint64 seq = 151; seq < 151 + kCached; ++seq)
        out.push_back(conversation.message(seq));
    return out;
}

// Builds the cache document the store reads back in persistCache, so its keys must stay in step
// with what the store expects. The records are copied into the array on each call, and the plain
// write benchmarks count that copying as part of encoding.
json cacheOf(const std::vector<json> &records, qint64 cursor)
{
    json session = json::object();
    session["timeline_id"] = "tl_4f8a2c";
    session["demo_enabled"] = true;
    session["development_identity"] = false;
    json cache = json::object();
    cache["token"] = kToken.toStdString();
    cache["session"] = std::move(session);
    cache["cursor"] = cursor;
    cache["has_more"] = true;
    json messages = json::array();
    for (const json &record : records)
        messages.push_back(record);
    cache["messages"] = std::move(messages);
    return cache;
}

void writePlainCache(benchmark::State &state)
{
    const std::vector<json> records = cachedRecords();
    // The cursor is the position of the newest record, so records must not be empty.
    const qint64 cursor = records.back()["seq"].get<qint64>();
    QFile file(device().dir.filePath(QStringLiteral("plain-cache.json")));
    for (auto _ : state) {
        const std::string text = cacheOf(records, cursor).dump();
        // Each iteration overwrites the same file. A short write counts as a failure, since it
        // would make the figure too low.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
            state.SkipWithError("plain write failed");
            break;
        }
        // Closing flushes Qt's buffer within the measured time and lets the next iteration open
        // the file again.
        file.close();
    }
    state.SetItemsProcessed(state.iterations() * kCached);
}
BENCHMARK(writePlainCache)->Name("encode+write/100_messages")->Unit(benchmark::kMicrosecond);

// The plain encode with the atomic replace the store uses, but without the seal: shows how much
// of the store's figure is the durable write rather than the encryption.
void writeAtomicCache(benchmark::State &state)
{
    const std::vector<json> records = cachedRecords();
    const qint64 cursor = records.back()["seq"].get<qint64>();
    const QString path = device().dir.filePath(QStringLiteral("atomic-cache.json"));
    for (auto _ : state) {
        const std::string text = cacheOf(records, cursor).dump();
        // A new object for each write: QSaveFile writes to a temporary file and renames it over
        // the target on commit. If it is destroyed without a commit, the old file stays in place.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(text.data(), qint64(text.size())) != qint64(text.size())
            || !file.commit()) {
            state.SkipWithError("atomic write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCached);
}
BENCHMARK(writeAtomicCache)
    ->Name("encode+atomic_write/100_messages")
    ->Unit(benchmark::kMicrosecond);

// The store's own cache write: a read receipt schedules it and the next turn of the event loop
// encodes, seals and atomically replaces the cache file.
void persistCache(benchmark::State &state)
{
    Device &dev = device();
    const std::vector<json> records = cachedRecords();
    const qint64 cursor = records.back()["seq"].get<qint64>();
    // This must be the key under which the store looks for its cache. With a different one nothing
    // is restored and the check after initialize() ends the benchmark.
    const QString key = QStringLiteral("zhixiu.chat.") + dev.client.origin();
    QCoro::waitFor(
        dev.secureStore->write(key, QString::fromStdString(cacheOf(records, cursor).dump())));

    // The cache is taken in first; the service at the discard port then refuses the session.
    auto store = dev.store(std::make_shared<BenchTimers>());
    QCoro::waitFor(store->initialize());
    if (!store->session() || store->messages().size() != std::size_t(kCached)) {
        state.SkipWithError("cache not restored");
        return;
    }

    QEventLoop loop;
    QObject::connect(store.get(), &ChatStore::writesSettled, &loop, &QEventLoop::quit);
    // The companion reads the user's newest message.
    const std::string newest = records[records.size() - 2]["id"].get<std::string>();
    qint64 seq = cursor;
    // Each receipt takes the next position after the cursor, 251, 252 and so on, so no two
    // receipts are alike and each one gives the store something new to write.
    const auto receipt = [&] {
        json read = json::object();
        read["type"] = "message.read";
        read["seq"] = ++seq;
        read["message_id"] = newest;
        read["agent_read_at"]
            = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        store->receive(read);
    };
    // One write first with a deadline, so a write that never comes fails the run.
    receipt();
    QTimer deadline;
    deadline.setSingleShot(true);
    // Exit code 1 marks the timeout, while quit() from writesSettled ends the loop with 0. The
    // check on loop.exec() tells them apart.
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
    deadline.start(5000);
    if (loop.exec() != 0) {
        state.SkipWithError("cache write never settled");
        return;
    }
    // Without this the timer could fire during the measured loop and end an exec() before its
    // write had settled.
    deadline.stop();
    // One iteration runs from the receipt until writesSettled, so it covers handling the receipt,
    // the turn of the event loop and the whole write.
    for (auto _ : state) {
        receipt();
        loop.exec();
    }
    state.SetItemsProcessed(state.iterations() * kCached);
}
BENCHMARK(persistCache)->Name("ChatStore/persistCache/100_messages")->Unit(benchmark::kMicrosecond);

// Prints each store figure as a multiple of the plain work it is measured against.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // With --benchmark_repetitions the median stands for each benchmark.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Of the aggregates only the median is kept; the mean, deviation and others are passed
            // over.
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            const QString name = QString::fromStdString(run.run_name.str());
            // Once a median is stored, single runs no longer replace it. Without one, the last run
            // reported stands.
            if (!median && m_medians.contains(name))
                continue;
            if (median)
                m_medians.insert(name);
            // Benchmarks report in different units, so all times are stored in microseconds. A run
            // of 12 ms becomes 12 * 1,000,000 / 1,000 = 12,000.
            m_times[name] = run.GetAdjustedRealTime()
                * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond)
                / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    // The names must match the registered ones exactly, or the line is silently left out. A target
    // of 0 prints the ratio without a verdict.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        ratio("ChatStore/receive/10000_frames", "parse/10000_frames", 2.0);
        ratio("ChatStore/messages+walk/5000_records", "copy/5000_records", 1.5);
        ratio("ChatStore/messages+walk/5000_records", "walk/5000_records", 0);
        ratio("ChatStore/persistCache/100_messages", "encode+write/100_messages", 2.0);
        ratio("ChatStore/persistCache/100_messages", "encode+atomic_write/100_messages", 0);
    }

private:
    void ratio(const char *measured, const char *base, double target) const
    {
        // value() gives 0 for a benchmark that was filtered out or failed, and the check below
        // then prints nothing instead of dividing by zero. For example, 30,000 against 20,000
        // prints 1.5x, which meets a target of 2.
        const double a = m_times.value(QString::fromLatin1(measured));
        const double b = m_times.value(QString::fromLatin1(base));
        if (a <= 0 || b <= 0)
            return;
        std::cout << measured << ": " << a / b << "x " << base;
        if (target > 0)
            std::cout << " (target <= " << target << "x: " << (a / b <= target ? "met" : "not met")
                      << ")";
        std::cout << '\n';
    }

    QMap<QString, double> m_times;
    QSet<QString> m_medians;
};

} // namespace

int main(int argc, char **argv)
{
    // Created first because the event loops and timers in persistCache need an application object.
    QCoreApplication app(argc, argv);
    Device scratch;
    g_device = &scratch;
    // Takes the benchmark library's own flags out of argv, so whatever remains is unknown and ends
    // the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
