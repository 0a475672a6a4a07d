// Rendering companion replies with AgentMarkdown against cmark-gfm's own HTML renderer.
#include "text/agent_markdown.h"
#include "ui/theme.h"

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QApplication>
#include <QMap>

#include <cstdlib>
#include <iostream>

using namespace zhixiu;

namespace {

// Times one fixed set of Markdown replies three ways: parsed and rendered to HTML by cmark-gfm,
// built as widgets, and built then measured at a card's width. A fourth benchmark does the last of
// these with oversized tables. The reporter collects times by benchmark name as results come in
// and divides them only after the last run, so the names given at registration tie the two halves
// together. Widgets need a QApplication, so main creates it before running anything.
constexpr int kReplies = 200;
constexpr int kCardWidth = 600;

// 200 replies of the kinds the companion writes: greetings and advice in paragraphs, plans in
// lists, the odd code sample and timetable, with emphasis and links sprinkled in.
const QStringList &replies()
{
    // Built once, on the first call; later calls return the same list, so the benchmarks work on
    // identical text.
    static const QStringList texts = [] {
        const QStringList openings = {
            QStringLiteral("早上好！昨晚睡得怎么样？今天的课比较多，记得**按时吃早饭**。"),
            QStringLiteral("听起来你这周压力有点大。先深呼吸一下，我们一起把事情理一理。"),
            QStringLiteral("这道题的关键在于先把*边界条件*想清楚，再考虑递推关系。"),
            QStringLiteral("恭喜你拿到奖学金！这是你一学期认真努力的结果 🎉"),
        };
        const QStringList middles = {
            QStringLiteral("今天的安排建议如下：\n\n1. 上午复习**高等数学**第三章\n2. "
                           "下午去图书馆借《算法导论》\n3. 晚上和室友一起跑步 30 分钟\n"),
            QStringLiteral("几个小建议：\n\n- 把大任务拆成小步骤\n- "
                           "每完成一步就划掉，~~拖延~~会少很多\n- 累了就休息，别硬撑\n"),
            QStringLiteral("可以试试这段代码：\n\n```python\ndef fib(n):\n    a, b = 0, 1\n    for "
                           "_ in range(n):\n        a, b = b, a + b\n    return a\n```\n\n注意 "
                           "`range(n)` 是从 0 开始的。"),
            QStringLiteral("你这周的课表是这样的：\n\n| 时间 | 课程 | 地点 |\n|---|---|---|\n| "
                           "周一 8:00 | 高等数学 | 教学楼 A101 |\n| 周二 10:00 | 大学英语 | 外语楼 "
                           "203 |\n| 周四 14:00 | 程序设计 | 实验楼 305 |\n"),
            QStringLiteral(
                "> "
                "学而不思则罔，思而不学则殆。\n\n这句话放在今天也很适用：做题之后一定要回头总结。"),
        };
        const QStringList closings = {
            QStringLiteral(
                "更多信息可以看 "
                "[教务处通知](https://jw.example.edu.cn/notice)。有什么不懂的随时问我～"),
            QStringLiteral("如果需要，我可以帮你整理成表格，或者提醒你明天早上 7:30 起床。"),
            QStringLiteral("加油，你比自己想象的更厉害！"),
        };
        QStringList out;
        for (int i = 0; i < kReplies; ++i) {
            // The three indexes advance at different speeds to vary the combinations: reply 7
            // takes opening 3, middle 3 (7 / 2) and closing 2 (7 / 3). The pattern repeats after
            // 180 replies. The blank line between parts ends a list or table, which would
            // otherwise take in the closing text.
            out << openings.at(i % openings.size()) + QStringLiteral("\n\n")
                    + middles.at((i / 2) % middles.size()) + QStringLiteral("\n\n")
                    + closings.at((i / 3) % closings.size());
        }
        return out;
    }();
    return texts;
}

void renderHtml(benchmark::State &state)
{
    // Must come before the lookups by name below, which find only registered extensions.
    cmark_gfm_core_extensions_ensure_registered();
    QList<QByteArray> texts;
    // Converted ahead of the timed loop, so the baseline does not pay for the change from UTF-16.
    for (const QString &text : replies())
        texts << text.toUtf8();
    const int options = CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;
    for (auto _ : state) {
        for (const QByteArray &text : texts) {
            // A parser serves one document, so its creation and the attaching of extensions count
            // towards each reply's time.
            cmark_parser *parser = cmark_parser_new(options);
            for (const char *name : {"table", "strikethrough", "autolink", "tasklist"})
                cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
            cmark_parser_feed(parser, text.constData(), size_t(text.size()));
            cmark_node *root = cmark_parser_finish(parser);
            // The extension list belongs to the parser, which therefore has to outlive this call.
            // The returned string is the caller's to free.
            char *html
                = cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
            benchmark::DoNotOptimize(html);
            free(html);
            cmark_node_free(root);
            cmark_parser_free(parser);
        }
    }
    // One iteration covers the whole set, so 10 iterations count as 2000 items and the rate reads
    // as replies per second.
    state.SetItemsProcessed(state.iterations() * kReplies);
}

// The widgets of every reply, as a message card creates them.
void buildWidgets(benchmark::State &state)
{
    for (auto _ : state) {
        for (const QString &text : replies()) {
            // Lives on the stack without a parent, so its destruction at the end of each pass is
            // timed as well.
            AgentMarkdown markdown(text, nullptr);
            benchmark::DoNotOptimize(&markdown);
        }
    }
    state.SetItemsProcessed(state.iterations() * kReplies);
}

// The same, laid out at a card's width, which is what it takes before the first paint.
void buildAndLayOut(benchmark::State &state)
{
    for (auto _ : state) {
        for (const QString &text : replies()) {
            AgentMarkdown markdown(text, nullptr);
            benchmark::DoNotOptimize(markdown.heightForWidth(kCardWidth));
        }
    }
    state.SetItemsProcessed(state.iterations() * kReplies);
}

// Replies of 16 to 24 KB whose tables would make the parser fill millions of cells: with "\r"
// line ends, and with a line of U+3000 after the delimiter row. Each has to stay far below the
// time a frame may take.
QString hostileTable(int columns, const QString &end, const QString &afterDelimiter)
{
    // With 2 columns and "\n" this gives "|h|h|", "|-|-|", then two lines holding just "c". Each
    // such line can become a row padded to the full width, so cells grow with the square of the
    // columns: 2000 columns would mean 4 million.
    QString text = QStringLiteral("|h").repeated(columns) + QStringLiteral("|") + end
        + QStringLiteral("|-").repeated(columns) + QStringLiteral("|") + end + afterDelimiter;
    text += QString(QStringLiteral("c") + end).repeated(columns);
    return text;
}

void buildHostileTables(benchmark::State &state)
{
    const QStringList texts = {
        hostileTable(2000, QStringLiteral("\r"), {}),
        hostileTable(3000, QStringLiteral("\r"), {}),
        hostileTable(3000, QStringLiteral("\n"), QStringLiteral("\u3000\n")),
    };
    for (auto _ : state) {
        for (const QString &text : texts) {
            AgentMarkdown markdown(text, nullptr);
            benchmark::DoNotOptimize(markdown.heightForWidth(kCardWidth));
        }
    }
    state.SetItemsProcessed(state.iterations() * texts.size());
}

BENCHMARK(renderHtml)->Name("cmark_render_html/200_replies")->Unit(benchmark::kMillisecond);
BENCHMARK(buildWidgets)->Name("AgentMarkdown/build/200_replies")->Unit(benchmark::kMillisecond);
BENCHMARK(buildAndLayOut)
    ->Name("AgentMarkdown/build+layout/200_replies")
    ->Unit(benchmark::kMillisecond);

// The name lacks the AgentMarkdown prefix, which keeps this benchmark out of the printed ratios;
// its input differs from the baseline's.
BENCHMARK(buildHostileTables)
    ->Name("hostile_tables/build+layout/3_replies")
    ->Unit(benchmark::kMillisecond);

// Prints each AgentMarkdown figure as a multiple of cmark's HTML rendering.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Single runs, or the median when repetitions are asked for.
        for (const Run &run : runs) {
            // The run name carries no "_median" suffix, so the median, reported after the single
            // runs, overwrites their entry under the same key.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                m_times[QString::fromStdString(run.run_name.str())] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Has to match the name registered for renderHtml. If a filter left that benchmark out,
        // value() gives 0 and no ratios are printed, which also avoids dividing by zero.
        const double html = m_times.value(QStringLiteral("cmark_render_html/200_replies"));
        if (html <= 0)
            return;
        for (auto it = m_times.cbegin(); it != m_times.cend(); ++it) {
            // Both times are per iteration over the same replies and in milliseconds, so 10 ms
            // against 4 ms prints as 2.5x.
            if (it.key().startsWith(QStringLiteral("AgentMarkdown")))
                std::cout << it.key().toStdString() << ": " << it.value() / html
                          << "x cmark_render_html\n";
        }
    }

private:
    QMap<QString, double> m_times;
};

} // namespace

int main(int argc, char **argv)
{
    // QApplication picks its platform plugin when constructed, so the default has to be set first.
    // A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Takes Qt's own options out of argv before the benchmark library parses it; left in, they
    // would be reported as unrecognized and end the program.
    QApplication app(argc, argv);
    ui::applyTheme(app, ui::Theme::fromSeed(ui::kDefaultSeedColor, ui::Brightness::Light));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
