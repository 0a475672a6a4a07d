// The conversation screen's costs: opening it over a long history against a short one, and what
// it adds to a companion message's way from the live connection to the glass.

#include "bench_support.h"
#include "chat/chat_page.h"
#include "chat/message_card.h"
#include "chat/message_column.h"
#include "platform/encrypted_secure_store.h"
#include "platform/platform.h"
#include "platform/settings_preferences.h"
#include "platform/system_services.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "session/session.h"
#include "ui/dialog_file_picker.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLocale>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using zhixiu::ChatPage;
using zhixiu::ChatStore;
using zhixiu::ChatTimer;
using zhixiu::ChatTimers;
using zhixiu::Session;

constexpr int kShortHistory = 100;
constexpr int kLongHistory = 2000;
constexpr int kHugeHistory = 100'000;
constexpr int kScrollHistory = 10'000;
constexpr int kMemoryMessages = 10'000;
constexpr int kDefaultRuns = 7;
constexpr int kDefaultArrivals = 100;
constexpr double kFrameMs = 16.0;
constexpr double kTarget = 2.0;
// Opening the longest history and each change into it, against the same over 100 messages.
constexpr double kFlatTarget = 1.5;
constexpr unsigned kSeed = 29;
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;
// Kept well under the 120 s that openInChild() waits, so a child that never paints reports that
// itself and exits with 1 before its parent gives up on it.
constexpr int kPaintDeadlineMs = 20'000;
const QString kToken = QStringLiteral("bench-token-8d02b4c1");

// Cut into the user's messages.
const char16_t kProse[] = u"今天下午的实验课改到了四点，我得先去图书馆把报告打印出来。"
                          u"昨晚复习到一点多，早上差点没起来，第一节课迟到了五分钟。"
                          u"你上次推荐的那本书我看了一半，里面讲城市规划的部分特别有意思。"
                          u"室友说周末想去爬山，可是天气预报说周六有雨，不知道要不要改时间。"
                          u"数据结构的作业还有两道题没做完，红黑树的删除我总是想不清楚。"
                          u"食堂新开了一个窗口卖麻辣烫，排队的人很多，我等了二十分钟。"
                          u"下周三要交课程论文，我现在只写了提纲，有点慌。"
                          u"刚刚跑完步，今天配速比上周快了一点，感觉状态还不错。"
                          u"老师说期中考试会考前五章，重点是第三章和第四章的证明。"
                          u"我想报名学校的编程比赛，但是不确定自己的水平够不够。";

// Every companion reply begins with one of these. replyText() may add a block from the lists below
// and a closing line. The Markdown in them (emphasis, lists, code, tables, a quote, a link) gives
// the rows varied content to lay out.
const QStringList kOpenings = {
    QStringLiteral("听起来今天挺忙的，先别着急，我们一件一件来。"),
    QStringLiteral("早上好！昨晚睡得怎么样？今天的课比较多，记得**按时吃早饭**。"),
    QStringLiteral("这道题的关键在于先把*边界条件*想清楚，再考虑递推关系。"),
    QStringLiteral("你能主动安排时间已经很不错了，剩下的就是把计划落到每一天。"),
    QStringLiteral("我看了一下你说的情况，其实问题不大，主要是**顺序**要调整一下。"),
    QStringLiteral("哈哈，麻辣烫确实值得排队！不过晚上吃太辣记得多喝水。"),
    QStringLiteral("下雨天爬山路滑，不太安全，可以考虑改到周日，或者换成室内活动。"),
    QStringLiteral("别慌，离截止还有一周，按下面的节奏完全来得及。"),
};

const QStringList kNumberedLists = {
    QStringLiteral("今天的安排建议如下：\n\n1. 上午复习**高等数学**第三章\n2. "
                   "下午去图书馆借《算法导论》\n3. 晚上和室友一起跑步 30 分钟"),
    QStringLiteral("论文可以这样推进：\n\n1. 今天把提纲细化到每一节的要点\n2. "
                   "明后两天写完正文初稿\n3. 周一补充参考文献，周二通读修改"),
    QStringLiteral("删除操作可以分三步想：\n\n1. 先按普通二叉搜索树删除\n2. "
                   "如果删掉的是黑色节点，就出现了“双黑”\n3. "
                   "根据兄弟节点的颜色分情况旋转和变色"),
};

const QStringList kBulletLists = {
    QStringLiteral("几个小建议：\n\n- 把大任务拆成小步骤\n- 每完成一步就划掉，~~拖延~~会少很多\n- "
                   "累了就休息，别硬撑"),
    QStringLiteral("比赛前可以准备这些：\n\n- 刷一遍往年的真题\n- "
                   "熟悉常用的模板：并查集、最短路、线段树\n- 和队友约定好分工"),
    QStringLiteral("复习重点：\n\n- 第三章：**中值定理**的证明思路\n- "
                   "第四章：泰勒展开和它的余项\n- 课后习题里打星号的题目"),
};

const QStringList kCodeSamples = {
    QStringLiteral(
        "可以试试这段代码：\n\n```python\ndef fib(n):\n    a, b = 0, 1\n    for _ in "
        "range(n):\n        a, b = b, a + b\n    return a\n```\n\n注意 `range(n)` 是从 0 "
        "开始的。"),
    QStringLiteral("左旋的写法大概是这样：\n\n```cpp\nvoid rotateLeft(Node *x) {\n    Node *y = "
                   "x->right;\n    x->right = y->left;\n    if (y->left) y->left->parent = x;\n   "
                   " y->parent = x->parent;\n    y->left = x;\n    x->parent = y;\n}\n```"),
};

const QStringList kTables = {
    QStringLiteral(
        "你这周的课表是这样的：\n\n| 时间 | 课程 | 地点 |\n|---|---|---|\n| 周一 8:00 | "
        "高等数学 | 教学楼 A101 |\n| 周二 10:00 | 大学英语 | 外语楼 203 |\n| 周四 14:00 | "
        "程序设计 | 实验楼 305 |"),
    QStringLiteral("两个方案对比一下：\n\n| 方案 | 时间 | 花费 |\n|---|---|---|\n| 周日爬山 | "
                   "半天 | 约 40 元 |\n| 室内攀岩 | 两小时 | 约 80 元 |"),
};

const QStringList kParagraphs = {
    QStringLiteral("其实很多人都会遇到这种情况，重要的是发现问题以后能及时调整。"
                   "你已经意识到了，这就是很好的开始。"),
    QStringLiteral("睡眠对记忆的巩固很重要，熬夜复习往往事倍功半。今晚试着十二点前睡，"
                   "明天早上再花半小时回顾。"),
    QStringLiteral(
        "> 学而不思则罔，思而不学则殆。\n\n这句话放在今天也很适用：做题之后一定要回头总结。"),
};

const QStringList kClosings = {
    QStringLiteral("有什么不懂的随时问我～"),
    QStringLiteral("如果需要，我可以帮你整理成表格，或者明天早上 7:30 提醒你。"),
    QStringLiteral("加油，你比自己想象的更厉害！"),
    QStringLiteral("更多信息可以看 [教务处通知](https://jw.example.edu.cn/notice)。"),
};

// A conversation of the user and the companion taking turns, in sittings a day or two apart.
class Conversation
{
public:
    explicit Conversation(unsigned seed)
        : m_random(seed)
    { }

    // `count` messages, oldest first, the newest a few minutes old. The same seed gives the same
    // history, so a short history is the newest part of a long one.
    std::vector<json> history(int count)
    {
        // Seconds from an arbitrary start. The time of the newest message is known only when the
        // loop has ended, so the gaps are summed first and turned into dates in a second loop.
        std::vector<qint64> offsets;
        offsets.reserve(size_t(count));
        qint64 at = 0;
        int sittingLeft = 0;
        for (int i = 0; i < count; ++i) {
            if (sittingLeft == 0) {
                // A new sitting starts 9 h to just under 41 h after the last message and holds 10
                // to 30 messages. Inside a sitting the gaps are 20 to 360 seconds.
                at += uniform(9, 40) * 3600 + uniform(0, 3599);
                sittingLeft = uniform(10, 30);
            } else {
                at += uniform(20, 360);
            }
            --sittingLeft;
            offsets.push_back(at);
        }
        const QDateTime newest = QDateTime::currentDateTimeUtc().addSecs(-240);
        std::vector<json> out;
        out.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            const qint64 seq = i + 1;
            // Shifts the offsets so that the last one lands on `newest`. With offsets 36000, 36100
            // and 36400, `at` ends at 36400 and the messages are dated 400, 300 and 0 seconds
            // before `newest`. Odd seq values are the user's, so an even count ends with a
            // companion message.
            out.push_back(message(seq, seq % 2 == 1, newest.addSecs(offsets[size_t(i)] - at)));
        }
        return out;
    }

    // Builds one record in the service's JSON form. It draws from m_random and updates
    // m_lastReply, so the result depends on the calls made before it, not just on the arguments.
    json message(qint64 seq, bool fromUser, const QDateTime &created)
    {
        json record = json::object();
        // Zero-padded to eight digits: seq 7 becomes msg_00000007. The id follows from seq alone,
        // so messages numbered past the history cannot collide with it.
        const QString id = QStringLiteral("msg_%1").arg(seq, 8, 10, QLatin1Char('0'));
        record["id"] = id.toStdString();
        record["seq"] = seq;
        record["author"] = fromUser ? "user" : "zhixiu";
        record["kind"] = "text";
        const QString text = fromUser ? userText() : replyText();
        record["text"] = text.toStdString();
        record["created_at"] = created.toString(Qt::ISODateWithMs).toStdString();
        if (fromUser) {
            record["agent_read_at"]
                = created.addSecs(uniform(2, 20)).toString(Qt::ISODateWithMs).toStdString();
            record["client_message_id"] = hex16();
        } else {
            record["agent_read_at"] = nullptr;
        }
        // Now and then the user quotes the companion's last reply.
        if (fromUser && m_lastReply && uniform(0, 8) == 0) {
            // Reached for about one user message in nine, once a companion message exists. The
            // preview keeps at most the first 40 UTF-16 units of the quoted text.
            json preview = json::object();
            preview["id"] = m_lastReply->first.toStdString();
            preview["text"] = m_lastReply->second.left(40).toStdString();
            record["reply_preview"] = std::move(preview);
        } else {
            record["reply_preview"] = nullptr;
        }
        if (!fromUser)
            m_lastReply = std::make_pair(id, text);
        return record;
    }

private:
    int uniform(int low, int high)
    {
        // Both bounds are inclusive, and low must not exceed high. All randomness of the
        // conversation passes through here, so adding, removing or reordering a call changes
        // everything generated after it for the same seed.
        return std::uniform_int_distribution<int>(low, high)(m_random);
    }

    const QString &pick(const QStringList &list)
    {
        // The list must not be empty: its size less one would give an upper bound of -1, below the
        // lower bound.
        return list.at(uniform(0, int(list.size()) - 1));
    }

    QString userText()
    {
        // Takes 8 to 120 characters from a random place in the prose and wraps round at its end.
        // If the start is 5 characters before the end and n is 50, the text is those 5 followed by
        // the first 45 of the prose.
        const QString prose = QString::fromUtf16(kProse);
        const int n = uniform(8, 120);
        QString out = prose.mid(uniform(0, int(prose.size()) - 1));
        while (out.size() < n)
            out += prose;
        return out.left(n);
    }

    // Mostly a paragraph with a list or a second paragraph; sometimes code or a small table;
    // a fifth are a single paragraph.
    QString replyText()
    {
        QString out = pick(kOpenings);
        // One draw from 0 to 99 picks the form: 20% the opening alone, 25% a numbered list, 20%
        // bullets, 8% code, 7% a table and 20% a further paragraph. The thresholds are cumulative,
        // so changing one alters the share of its neighbour too.
        const int shape = uniform(0, 99);
        if (shape < 20)
            return out;
        out += QStringLiteral("\n\n");
        if (shape < 45)
            out += pick(kNumberedLists);
        else if (shape < 65)
            out += pick(kBulletLists);
        else if (shape < 73)
            out += pick(kCodeSamples);
        else if (shape < 80)
            out += pick(kTables);
        else
            out += pick(kParagraphs);
        // Six in ten of the longer replies get a closing line. Replies of the opening alone have
        // returned already and do not take this draw.
        if (uniform(0, 9) < 6)
            out += QStringLiteral("\n\n") + pick(kClosings);
        return out;
    }

    std::string hex16()
    {
        std::string out;
        for (int i = 0; i < 16; ++i)
            out += "0123456789abcdef"[uniform(0, 15)];
        return out;
    }

    std::mt19937 m_random;
    std::optional<std::pair<QString, QString>> m_lastReply;
};

class BenchTimers : public ChatTimers
{
public:
    // No reconnect or start-up retry fires during a run.
    std::chrono::milliseconds scaled(ChatTimer which, std::chrono::milliseconds nominal) override
    {
        // A day is far longer than a run, so these two timers cannot add work to a measurement.
        // The other timers keep their nominal length, because the screen's own timing is part of
        // what is measured.
        if (which == ChatTimer::StartupRetry || which == ChatTimer::Reconnect)
            return std::chrono::hours(24);
        return nominal;
    }
};

// A service on a stalled network: the kernel accepts connections into the backlog of a socket
// nobody reads, so requests neither succeed nor fail during a run and no reply disturbs it.
class SilentService
{
public:
    SilentService()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0 and the kernel picks a free one on bind. Benchmark
        // processes running side by side therefore do not compete for a fixed port.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters and the chain stops at the first failure: bind needs the descriptor,
        // and getsockname can report the chosen port only after bind. It overwrites `address`,
        // from which the port is read below. qFatal ends the process, so no object exists without
        // a listening socket.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_fd, 64) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("cannot open a listening socket");
        m_port = ntohs(address.sin_port);
    }
    ~SilentService() { ::close(m_fd); }
    // The object owns its descriptor. A copy would close the same number a second time, by when it
    // might belong to something else.
    SilentService(const SilentService &) = delete;
    SilentService &operator=(const SilentService &) = delete;

    QUrl origin() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A signed-in device whose service does not answer: a client with a token, the sealed secure
// store and preferences in a scratch directory, and the machine's own desktop services.
struct Device
{
    // The member initialisers have run before this body, so `dir` and `random` are ready for use
    // here. The store, its key file and the preferences all lie in `dir`, which is removed with
    // the device, so runs leave no state for one another.
    Device()
    {
        platform.secureStore = std::make_shared<zhixiu::platform::EncryptedSecureStore>(
            dir.filePath(QStringLiteral("secure")),
            std::make_shared<zhixiu::platform::KeyFileKeySource>(
                dir.filePath(QStringLiteral("master.key"))));
        platform.preferences = std::make_shared<zhixiu::platform::SettingsPreferences>(
            dir.filePath(QStringLiteral("preferences.ini")));
        platform.random = random;
        platform.urlOpener = std::make_shared<zhixiu::platform::DesktopUrlOpener>();
        platform.clipboard = std::make_shared<zhixiu::platform::SystemClipboard>();
        platform.filePicker = std::make_shared<zhixiu::ui::DialogFilePicker>();
        platform.tempDirectory = std::make_shared<zhixiu::platform::SystemTempDirectory>();
    }

    // A signed-in session whose store holds `messages`.
    std::unique_ptr<Session> session(const std::vector<json> &messages)
    {
        // The client talks to the silent service and shares the platform's random source. The
        // token is restored before the session is made, so the session starts out signed in.
        auto *client = new zhixiu::ChatClient(random, service.origin());
        client->restoreSignIn(kToken);
        // Longer than any run, so the pending requests never fail into a change of the screen.
        client->setTimeLimits(
            {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)});
        auto out = std::make_unique<Session>(platform, client, std::make_shared<BenchTimers>());
        for (const json &message : messages)
            out->store().merge(message);
        return out;
    }

    // Members are destroyed in reverse order: the platform goes before the scratch directory its
    // stores use, and the service goes last. Callers declare the device ahead of its sessions so
    // that it outlives them.
    SilentService service;
    QTemporaryDir dir;
    std::shared_ptr<zhixiu::platform::SecureRandom> random
        = std::make_shared<zhixiu::platform::SystemRandom>();
    zhixiu::platform::Platform platform;
};

// The page requires a sign-out action. The co_return makes this a coroutine that finishes without
// doing anything, which leaves the session signed in.
QCoro::Task<void> noSignOut()
{
    co_return;
}

// The app's window with its page stack, already on screen, as the sign-in gate hands over to the
// conversation.
struct Window
{
    Window()
        : navigator(new zhixiu::ui::Navigator(&widget))
    {
        widget.resize(kWindowWidth, kWindowHeight);
        auto *layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
        // An empty page stands in the stack first, so the window can be shown, and its own first
        // paint finished, before a measured page is added.
        navigator->setRoot(new QWidget);
        widget.show();
    }

    // The sign-in gate makes the page inside its stack; one made without a parent is restyled,
    // and so built a second time, when it is added.
    ChatPage *open(Session &session)
    {
        auto *page = new ChatPage(session, *navigator, &noSignOut, navigator);
        navigator->addWidget(page);
        navigator->setCurrentWidget(page);
        // Over a store that already holds its history the page stays at the oldest end until
        // the store next changes; a conversation opens at its newest end, so it is put there.
        QScrollBar *bar = page->list()->verticalScrollBar();
        bar->setValue(bar->maximum());
        return page;
    }

    // Declared before `navigator`, whose initialiser takes its address. The navigator and the page
    // are its descendants and are deleted with it. Callers declare the Window after the Session,
    // so the page is gone before the session it refers to.
    QWidget widget;
    zhixiu::ui::Navigator *navigator;
};

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until a widget matching `painted` receives its paint event. The paint
// pass that event belongs to (the other widgets and the flush) completes before this returns.
// False when no such paint came within the deadline.
bool runUntilPainted(const std::function<bool(QObject *)> &painted)
{
    // Installed on the application object, so it sees the events of all widgets ahead of their
    // receivers. It returns false, which lets the paint go on to its widget. quit() merely asks
    // the loop to stop: the event being handled is finished first, and with it the paint pass.
    class Probe : public QObject
    {
    public:
        Probe(QEventLoop &loop, const std::function<bool(QObject *)> &painted)
            : m_loop(loop)
            , m_painted(painted)
        { }

    protected:
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && !m_seen && m_painted(watched)) {
                m_seen = true;
                m_loop.quit();
            }
            return false;
        }

    private:
        QEventLoop &m_loop;
        // Refers to the caller's function rather than copying it. That is sound because the probe
        // lives on the stack of runUntilPainted() and dies before its argument does.
        const std::function<bool(QObject *)> &m_painted;
        bool m_seen = false;
    };

    QEventLoop loop;
    Probe probe(loop, painted);
    qApp->installEventFilter(&probe);
    QTimer deadline;
    deadline.setSingleShot(true);
    // Exit code 1 marks the timeout, whereas quit() ends the loop with 0. The result is how the
    // two endings are told apart.
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
    deadline.start(kPaintDeadlineMs);
    const int result = loop.exec();
    qApp->removeEventFilter(&probe);
    return result == 0;
}

// Wall time and this thread's CPU time since construction.
class Stopwatch
{
public:
    Stopwatch()
        : m_cpu(threadCpuNs())
    {
        m_wall.start();
    }

    double wallMs() const { return double(m_wall.nsecsElapsed()) / 1e6; }
    double cpuMs() const { return double(threadCpuNs() - m_cpu) / 1e6; }

private:
    // Counts the calling thread alone, so a Stopwatch must be read on the thread that made it.
    // Where wall time exceeds this figure, the thread was waiting or had lost the processor.
    static qint64 threadCpuNs()
    {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    QElapsedTimer m_wall;
    qint64 m_cpu;
};

// Takes a copy because it sorts. An even count averages the middle two: 1, 3, 5, 9 gives 4. Empty
// input gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    // The index is share times size, rounded down and held to the last element. For 100 values and
    // 0.9 it is index 90, the 91st smallest; for 10 values it is index 9, the largest.
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// The newest `count` messages of one conversation, so that every size ends in the same messages.
std::vector<json> newest(int count)
{
    std::vector<json> all = Conversation(kSeed).history(kHugeHistory);
    all.erase(all.begin(), all.end() - count);
    return all;
}

QString idOf(const json &record)
{
    return QString::fromStdString(record["id"].get<std::string>());
}

// Whether `watched` is the card of the message `id`.
bool isCardOf(QObject *watched, const QString &id)
{
    const auto *card = qobject_cast<zhixiu::MessageCard *>(watched);
    return card && card->id() == id;
}

// One opening, in a process of its own: the store is filled and the window is on screen before
// the clock starts; it stops once the first frame holding the message list has been painted.
// Prints "open <messages> <ms> <thread CPU ms> <RSS growth KiB> <rows built> <newest shown>".
int openOnce(int count)
{
    Device device;
    std::unique_ptr<Session> session = device.session(newest(count));
    Window window;
    settle(300);

    const qint64 before = bench::residentKiB();
    const Stopwatch clock;
    ChatPage *page = window.open(*session);
    const bool painted = runUntilPainted(
        [column = page->column()](QObject *watched) { return watched == column; });
    const double ms = clock.wallMs();
    const double cpuMs = clock.cpuMs();
    const qint64 after = bench::residentKiB();
    if (!painted) {
        std::fprintf(stderr, "the message list was never painted\n");
        return 1;
    }
    // Whether that frame showed the newest message.
    const bool newest
        = page->offset() < 1.0 && page->column()->row(idOf(page->store()->messages().back()));
    std::printf("open %d %.3f %.3f %lld %d %d\n", count, ms, cpuMs,
                static_cast<long long>(after - before), page->column()->builtCount(),
                newest ? 1 : 0);
    return 0;
}

// Filled by position in openInChild(), so the order of the members must follow the order of the
// printed fields.
struct Opening
{
    double ms = 0;
    double cpuMs = 0;
    double rssKib = 0;
    int built = 0;
    bool newestShown = false;
};

// The fields of the one line this bench prints when started again with `mode count`; empty
// when that run failed.
QList<QByteArray> runChild(const QString &mode, int count)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {mode, QString::number(count)});
    if (!child.waitForFinished(300'000) || child.exitStatus() != QProcess::NormalExit
        || child.exitCode() != 0)
        return {};
    return child.readAllStandardOutput().trimmed().split(' ');
}

std::optional<Opening> openInChild(int count)
{
    const QList<QByteArray> fields = runChild(QStringLiteral("--open"), count);
    if (fields.size() != 7 || fields[0] != "open")
        return std::nullopt;
    return Opening {fields[2].toDouble(), fields[3].toDouble(), fields[4].toDouble(),
                    fields[5].toInt(), fields[6] == "1"};
}

const char *verdict(double ratio)
{
    // A ratio of exactly 2.0 is met. A NaN, as from 0 divided by 0, compares false and is reported
    // as not met.
    return ratio <= kTarget ? "met" : "not met";
}

// The sizes alternately, each run in a fresh process, so none inherits another's caches.
bool benchOpening(int runs)
{
    const std::vector<int> sizes = {kShortHistory, kLongHistory, kScrollHistory, kHugeHistory};
    const size_t kinds = sizes.size();
    std::vector<std::vector<double>> ms(kinds), cpu(kinds), rss(kinds);
    std::vector<int> built(kinds, 0), elsewhere(kinds, 0);
    for (int run = 0; run < runs; ++run) {
        for (size_t which = 0; which < kinds; ++which) {
            const auto opening = openInChild(sizes[which]);
            if (!opening) {
                std::fprintf(stderr, "opening over %d messages failed\n", sizes[which]);
                return false;
            }
            ms[which].push_back(opening->ms);
            cpu[which].push_back(opening->cpuMs);
            rss[which].push_back(opening->rssKib);
            built[which] = opening->built;
            elsewhere[which] += opening->newestShown ? 0 : 1;
        }
    }
    std::vector<double> medianMs(kinds), medianCpu(kinds), medianRss(kinds);
    for (size_t which = 0; which < kinds; ++which) {
        medianMs[which] = median(ms[which]);
        medianCpu[which] = median(cpu[which]);
        medianRss[which] = median(rss[which]);
        std::printf("open/%d_messages: first paint %.1f ms (min %.1f, max %.1f; thread CPU %.1f "
                    "ms), RSS +%.2f MiB, %d rows built\n",
                    sizes[which], medianMs[which],
                    *std::min_element(ms[which].begin(), ms[which].end()),
                    *std::max_element(ms[which].begin(), ms[which].end()), medianCpu[which],
                    medianRss[which] / 1024.0, built[which]);
        if (elsewhere[which])
            std::printf("warning: %d first frames did not show the newest message\n",
                        elsewhere[which]);
    }
    const double timeRatio = medianMs[1] / medianMs[0];
    const double rssRatio = medianRss[1] / medianRss[0];
    std::printf("first paint %d/%d: %.2fx, thread CPU %.2fx (target <= %.0fx: %s)\n", kLongHistory,
                kShortHistory, timeRatio, medianCpu[1] / medianCpu[0], kTarget, verdict(timeRatio));
    std::printf("RSS growth %d/%d: %.2fx (target <= %.0fx: %s)\n", kLongHistory, kShortHistory,
                rssRatio, kTarget, verdict(rssRatio));
    const double hugeRatio = medianMs.back() / medianMs[0];
    std::printf("first paint %d/%d: %.2fx, thread CPU %.2fx (target <= %.1fx: %s)\n", kHugeHistory,
                kShortHistory, hugeRatio, medianCpu.back() / medianCpu[0], kFlatTarget,
                hugeRatio <= kFlatTarget ? "met" : "not met");
    std::printf("(medians of %d runs each)\n", runs);
    return true;
}

// `count` companion messages continuing the history, as the live connection delivers them.
std::vector<std::pair<QString, QString>> arrivingFrames(int count)
{
    Conversation conversation(kSeed + 1);
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < count; ++i) {
        json message = conversation.message(kHugeHistory + 1 + i, false,
                                            QDateTime::currentDateTimeUtc().addSecs(i));
        out.emplace_back(idOf(message),
                         QString::fromStdString(bench::createdEvent(message).dump()));
    }
    return out;
}

// A page over `history` messages in `window`, shown and settled at the newest end.
ChatPage *openSettled(Window &window, Session &session)
{
    ChatPage *page = window.open(session);
    settle(1000);
    if (page->offset() >= 1.0) {
        std::fprintf(stderr, "the conversation did not open at its newest message\n");
        return nullptr;
    }
    return page;
}

// Runs `change` and the event loop until the card of `id` has been painted; the wall and thread
// CPU time of both, or nullopt when that card was never painted.
std::optional<std::pair<double, double>> untilPainted(const std::function<void()> &change,
                                                      const QString &id)
{
    const Stopwatch clock;
    change();
    const bool painted = runUntilPainted([&id](QObject *watched) { return isCardOf(watched, id); });
    if (!painted) {
        std::fprintf(stderr, "message %s was never painted\n", qPrintable(id));
        return std::nullopt;
    }
    return std::make_pair(clock.wallMs(), clock.cpuMs());
}

bool benchArrival(int arrivals, int history)
{
    const std::vector<json> messages = newest(history);
    const auto frames = arrivingFrames(arrivals);
    Device device;

    // Without a screen: the frame parsed and received, then one turn of the event loop.
    std::vector<double> bare, bareCpu;
    {
        std::unique_ptr<Session> session = device.session(messages);
        ChatStore *store = &session->store();
        for (const auto &frame : frames) {
            const Stopwatch clock;
            store->receive(json::parse(frame.second.toStdString()));
            QCoreApplication::processEvents();
            bare.push_back(clock.wallMs());
            bareCpu.push_back(clock.cpuMs());
        }
    }

    // With the screen: until the new message's card has been painted.
    std::vector<double> shown, shownCpu, inReceive;
    int leftBottom = 0;
    int builtLater = 0;
    {
        std::unique_ptr<Session> session = device.session(messages);
        Window window;
        ChatPage *page = openSettled(window, *session);
        if (!page)
            return false;
        ChatStore *store = page->store();
        for (const auto &frame : frames) {
            const QString &id = frame.first;
            const Stopwatch clock;
            store->receive(json::parse(frame.second.toStdString()));
            inReceive.push_back(clock.wallMs());
            const bool builtAtOnce = page->column()->row(id) != nullptr;
            const bool painted
                = runUntilPainted([&id](QObject *watched) { return isCardOf(watched, id); });
            shown.push_back(clock.wallMs());
            shownCpu.push_back(clock.cpuMs());
            if (!painted || !page->column()->row(id)) {
                std::fprintf(stderr, "message %s was never painted\n", qPrintable(id));
                return false;
            }
            builtLater += builtAtOnce ? 0 : 1;
            // Let the scroll to the newest message and the deferred deletions finish.
            settle(30);
            if (page->offset() >= 1.0)
                ++leftBottom;
        }
    }

    const double added = median(shown) - median(bare);
    std::printf("arrival/with_screen: median %.2f ms (thread CPU %.2f ms), p90 %.2f ms, max %.2f "
                "ms; %.2f ms of it inside receive\n",
                median(shown), median(shownCpu), percentile(shown, 0.9),
                *std::max_element(shown.begin(), shown.end()), median(inReceive));
    std::printf("arrival/store_only: median %.3f ms (thread CPU %.3f ms), p90 %.3f ms\n",
                median(bare), median(bareCpu), percentile(bare, 0.9));
    std::printf("added latency: %.2f ms, thread CPU %.2f ms (target < %.0f ms, one frame: %s)\n",
                added, median(shownCpu) - median(bareCpu), kFrameMs,
                added < kFrameMs ? "met" : "not met");
    std::printf("(medians of %d messages into a history of %d)\n", arrivals, history);
    if (builtLater)
        std::printf("note: %d new rows were built after receive returned\n", builtLater);
    if (leftBottom)
        std::printf("warning: the list left the newest end after %d arrivals\n", leftBottom);
    return true;
}

// Medians, in ms until the changed card is painted, of the changes a shown conversation takes.
struct Changes
{
    double arrival = 0;
    double receipt = 0;
    double pending = 0;
    double sent = 0;
};

// Into a page over `history` messages, `count` of each: a companion reply arriving, a read
// receipt for the newest user message, a message queued by the user and that message confirmed.
std::optional<Changes> measureChanges(int history, int count)
{
    std::vector<json> messages = newest(history);
    // The newest user message is unread, so that receipts change it.
    const auto lastUser = std::find_if(messages.rbegin(), messages.rend(),
                                       [](const json &m) { return m["author"] == "user"; });
    (*lastUser)["agent_read_at"] = nullptr;
    const QString readId = idOf(*lastUser);
    Conversation conversation(kSeed + 1);

    Device device;
    std::unique_ptr<Session> session = device.session(messages);
    Window window;
    ChatPage *page = openSettled(window, *session);
    if (!page)
        return std::nullopt;
    ChatStore *store = page->store();
    std::vector<double> arrival, receipt, pending, sent;
    // Every change takes the next "seq", so each new message is the newest.
    qint64 seq = kHugeHistory;
    const QDateTime start = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i) {
        json read = json::object();
        read["type"] = "message.read";
        read["message_id"] = readId.toStdString();
        read["agent_read_at"] = start.addMSecs(i).toString(Qt::ISODateWithMs).toStdString();
        read["seq"] = ++seq;
        const auto receipted = untilPainted([&] { store->receive(read); }, readId);
        if (!receipted)
            return std::nullopt;
        receipt.push_back(receipted->first);
        settle(10);
    }
    for (int i = 0; i < count; ++i) {
        const std::string frame
            = bench::createdEvent(
                  conversation.message(++seq, false, QDateTime::currentDateTimeUtc()))
                  .dump();
        const QString arrivingId = idOf(json::parse(frame)["message"]);
        const auto arrived = untilPainted([&] { store->receive(json::parse(frame)); }, arrivingId);
        if (!arrived)
            return std::nullopt;
        arrival.push_back(arrived->first);
        settle(10);

        const QString text = QStringLiteral("第 %1 条：我先去上课了，晚点再聊。").arg(i + 1);
        const Stopwatch clock;
        zhixiu::runDetached(store->send(text, std::nullopt));
        const QString clientId = QString::fromStdString(
            store->pending().back()["client_message_id"].get<std::string>());
        const QString pendingId = QStringLiteral("pending-") + clientId;
        if (!runUntilPainted([&](QObject *watched) { return isCardOf(watched, pendingId); })) {
            std::fprintf(stderr, "the queued message was never painted\n");
            return std::nullopt;
        }
        pending.push_back(clock.wallMs());
        settle(10);
        json confirmed = json::object();
        confirmed["id"] = QStringLiteral("msg_sent_%1").arg(i).toStdString();
        confirmed["seq"] = ++seq;
        confirmed["author"] = "user";
        confirmed["kind"] = "text";
        confirmed["text"] = text.toStdString();
        confirmed["created_at"]
            = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        confirmed["client_message_id"] = clientId.toStdString();
        confirmed["agent_read_at"] = nullptr;
        confirmed["reply_preview"] = nullptr;
        const QString sentId = idOf(confirmed);
        const auto confirm
            = untilPainted([&] { store->receive(bench::createdEvent(confirmed)); }, sentId);
        if (!confirm)
            return std::nullopt;
        sent.push_back(confirm->first);
        settle(10);
    }
    return Changes {median(arrival), median(receipt), median(pending), median(sent)};
}

// Each change into a short, a long and the longest history, against the short one.
bool benchChanges(int count)
{
    const std::vector<int> sizes = {kShortHistory, kScrollHistory, kHugeHistory};
    std::vector<Changes> measured;
    for (const int size : sizes) {
        const auto changes = measureChanges(size, count);
        if (!changes)
            return false;
        measured.push_back(*changes);
        std::printf("changes/%d_messages: arrival %.2f ms, receipt %.2f ms, queued %.2f ms, "
                    "confirmed %.2f ms\n",
                    size, changes->arrival, changes->receipt, changes->pending, changes->sent);
    }
    const auto report = [&](const char *name, double Changes::*figure) {
        const double base = measured.front().*figure;
        double worst = 0;
        bool underFrame = true;
        for (const Changes &changes : measured) {
            worst = std::max(worst, changes.*figure / base);
            underFrame = underFrame && changes.*figure < kFrameMs;
        }
        const bool met = worst <= kFlatTarget && underFrame;
        std::printf("%s %d/%d: %.2fx (target <= %.1fx and < %.0f ms: %s)\n", name, kHugeHistory,
                    kShortHistory, measured.back().*figure / base, kFlatTarget, kFrameMs,
                    met ? "met" : "not met");
    };
    report("arrival", &Changes::arrival);
    report("receipt", &Changes::receipt);
    report("queued", &Changes::pending);
    report("confirmed", &Changes::sent);
    std::printf("(medians of %d changes each)\n", count);
    return true;
}

// Page Up from the newest end of a page over `history` messages to its oldest, each step timed
// until the list has been painted.
bool benchScroll(int history)
{
    Device device;
    std::unique_ptr<Session> session = device.session(newest(history));
    Window window;
    ChatPage *page = openSettled(window, *session);
    if (!page)
        return false;
    QScrollArea *list = page->list();
    QScrollBar *bar = list->verticalScrollBar();
    QWidget *column = page->column();
    std::vector<double> steps, stepsCpu;
    while (bar->value() > bar->minimum()) {
        const int before = bar->value();
        const Stopwatch clock;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_PageUp, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &press);
        if (bar->value() == before)
            break;
        if (!runUntilPainted([column](QObject *watched) {
                auto *widget = qobject_cast<QWidget *>(watched);
                return widget && (widget == column || column->isAncestorOf(widget));
            })) {
            std::fprintf(stderr, "a scroll step was never painted\n");
            return false;
        }
        steps.push_back(clock.wallMs());
        stepsCpu.push_back(clock.cpuMs());
    }
    if (steps.empty()) {
        std::fprintf(stderr, "the list did not scroll\n");
        return false;
    }
    const double p95 = percentile(steps, 0.95);
    std::printf("scroll/page_up: p95 %.2f ms (thread CPU %.2f ms), median %.2f ms, max %.2f ms "
                "(target p95 < %.0f ms: %s)\n",
                p95, percentile(stepsCpu, 0.95), median(steps),
                *std::max_element(steps.begin(), steps.end()), kFrameMs,
                p95 < kFrameMs ? "met" : "not met");
    std::printf("(%zu steps from the newest to the oldest of %d messages; %d rows built at the "
                "end)\n",
                steps.size(), history, page->column()->builtCount());
    return true;
}

// In a process of its own: the resident-set growth of a store taking in `count` messages, beside
// the UTF-8 size of their records. Prints "memory <messages> <RSS growth KiB> <UTF-8 bytes>".
int memoryOnce(int count)
{
    std::vector<std::string> texts;
    {
        const std::vector<json> messages = newest(count);
        texts.reserve(messages.size());
        for (const json &message : messages)
            texts.push_back(message.dump());
    }
    qint64 bytes = 0;
    for (const std::string &text : texts)
        bytes += qint64(text.size());
    Device device;
    std::unique_ptr<Session> session = device.session({});
    settle(100);
    // What building the texts freed goes back to the system, so the growth is the store's own.
    malloc_trim(0);
    const qint64 before = bench::residentKiB();
    for (const std::string &text : texts)
        session->store().merge(json::parse(text));
    const qint64 after = bench::residentKiB();
    std::printf("memory %d %lld %lld\n", count, static_cast<long long>(after - before),
                static_cast<long long>(bytes));
    return 0;
}

bool benchMemory()
{
    const QList<QByteArray> fields = runChild(QStringLiteral("--memory"), kHugeHistory);
    if (fields.size() != 4 || fields[0] != "memory")
        return false;
    const double per = double(kMemoryMessages) / fields[1].toDouble();
    const double rssMiB = fields[2].toDouble() * per / 1024.0;
    const double utf8MiB = fields[3].toDouble() * per / (1024.0 * 1024.0);
    const double ratio = rssMiB / utf8MiB;
    std::printf("memory/store: RSS +%.2f MiB per %d messages, their records %.2f MiB as UTF-8: "
                "%.2fx (target <= %.0fx: %s)\n",
                rssMiB, kMemoryMessages, utf8MiB, ratio, kTarget, verdict(ratio));
    std::printf("(%s messages taken in with merge)\n", fields[1].constData());
    return true;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: chat_page_bench [--runs N] [--arrivals N] [--arrival-history N]\n"
                 "                       [--only open|arrival|changes|scroll|memory]\n"
                 "       chat_page_bench --open MESSAGES\n"
                 "       chat_page_bench --memory MESSAGES\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    zhixiu::ui::registerAppFonts();
    zhixiu::ui::applyTheme(
        app,
        zhixiu::ui::Theme::fromSeed(zhixiu::ui::kDefaultSeedColor, zhixiu::ui::Brightness::Light));

    const QStringList args = QCoreApplication::arguments().mid(1);
    const QStringList parts
        = {QStringLiteral("open"), QStringLiteral("arrival"), QStringLiteral("changes"),
           QStringLiteral("scroll"), QStringLiteral("memory")};
    int runs = kDefaultRuns;
    int arrivals = kDefaultArrivals;
    int arrivalHistory = kShortHistory;
    QString only;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        const QString value = args.value(i + 1);
        bool ok = true;
        if (arg == QLatin1String("--open") || arg == QLatin1String("--memory")) {
            const int count = value.toInt(&ok);
            if (!ok || count <= 0 || count > kHugeHistory) {
                usage();
                return 2;
            }
            return arg == QLatin1String("--open") ? openOnce(count) : memoryOnce(count);
        }
        if (arg == QLatin1String("--runs"))
            runs = value.toInt(&ok);
        else if (arg == QLatin1String("--arrivals"))
            arrivals = value.toInt(&ok);
        else if (arg == QLatin1String("--arrival-history"))
            arrivalHistory = value.toInt(&ok);
        else if (arg == QLatin1String("--only"))
            only = value;
        else
            ok = false;
        if (!ok || runs <= 0 || arrivals <= 0 || arrivalHistory <= 0
            || arrivalHistory > kHugeHistory || (!only.isEmpty() && !parts.contains(only))) {
            usage();
            return 2;
        }
        ++i;
    }

    const auto wanted = [&only](const char *part) {
        return only.isEmpty() || only == QLatin1String(part);
    };
    if (wanted("open") && !benchOpening(runs))
        return 1;
    if (wanted("arrival") && !benchArrival(arrivals, arrivalHistory))
        return 1;
    if (wanted("changes") && !benchChanges(std::min(arrivals, 30)))
        return 1;
    if (wanted("scroll") && !benchScroll(kScrollHistory))
        return 1;
    if (wanted("memory") && !benchMemory())
        return 1;
    return 0;
}
