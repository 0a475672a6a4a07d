/*
 * Tests a stack of pages above a root widget, where pushing a page is a coroutine that ends when
 * the page goes away. The push() helper starts it without waiting and returns a shared
 * PushOutcome, which the slots inspect while the event loop runs. A page can end with a result, by
 * going back, by being closed or by being deleted, and only the first yields a value. Each slot
 * gets a fresh Navigator from init().
 */
#include "await.h"
#include "ui/navigator.h"
#include "ui/page.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTest>
#include <QToolButton>

using namespace zhixiu;
using namespace zhixiu::ui;
using namespace std::chrono_literals;

namespace {

// What one push() came back with; unset while the push is still waiting.
struct PushOutcome
{
    bool done = false;
    // Empty after completion means that the page gave no result, so done is needed to tell that
    // from a push still waiting.
    std::optional<QVariant> result;
};

// Takes the shared_ptr by value so that the outcome lives in the coroutine's frame as long as the
// push waits. The navigator is only referenced and must outlive that wait.
QCoro::Task<void> pushInto(Navigator &navigator, Page *page, std::shared_ptr<PushOutcome> outcome)
{
    outcome->result = co_await navigator.push(page);
    outcome->done = true;
}

std::shared_ptr<PushOutcome> push(Navigator &navigator, Page *page)
{
    auto outcome = std::make_shared<PushOutcome>();
    // A QCoro task starts at once and runs to its first suspension, so the page is already shown
    // when this returns. Dropping the task does not cancel it.
    pushInto(navigator, page, outcome);
    return outcome;
}

void pressEscape(QWidget *page)
{
    QTest::keyClick(page, Qt::Key_Escape);
}

} // namespace

class NavigatorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void pushedPageReturnsItsResult();
    void backAndEscapeAskTheGuard();
    void closeAllSkipsGuards();
    void closingAMiddlePageKeepsTheTop();

private:
    std::unique_ptr<Navigator> m_navigator;
    QWidget *m_root = nullptr;
};

void NavigatorTest::init()
{
    m_navigator = std::make_unique<Navigator>();
    m_root = new QWidget;
    m_navigator->setRoot(m_root);
    m_navigator->resize(400, 300);
    m_navigator->show();
}

void NavigatorTest::cleanup()
{
    m_navigator.reset();
}

void NavigatorTest::pushedPageReturnsItsResult()
{
    auto *page = new Page(QStringLiteral("一页"));
    const auto outcome = push(*m_navigator, page);
    QCOMPARE(m_navigator->currentWidget(), page);
    QCOMPARE(m_navigator->pages(), QList<Page *> {page});
    QVERIFY(!outcome->done);

    page->finish(QStringLiteral("选好了"));
    // The waiting coroutine may resume only through the event loop, so completion is polled for.
    QTRY_VERIFY(outcome->done);
    QCOMPARE(outcome->result, std::optional<QVariant>(QStringLiteral("选好了")));
    QCOMPARE(m_navigator->currentWidget(), m_root);
    QVERIFY(m_navigator->pages().isEmpty());

    // Going back gives no result; so does a page deleted while shown.
    auto *back = new Page(QStringLiteral("二页"));
    const auto backOutcome = push(*m_navigator, back);
    QTest::mouseClick(back->findChild<QToolButton *>(QStringLiteral("page-back")), Qt::LeftButton);
    QTRY_VERIFY(backOutcome->done);
    QVERIFY(!backOutcome->result);

    auto *deleted = new Page(QStringLiteral("三页"));
    const auto deletedOutcome = push(*m_navigator, deleted);
    // Deleting the page directly must still wake the waiting push, or its coroutine would hang
    // forever.
    delete deleted;
    QTRY_VERIFY(deletedOutcome->done);
    QVERIFY(!deletedOutcome->result);
}

void NavigatorTest::backAndEscapeAskTheGuard()
{
    auto *page = new Page(QStringLiteral("有未保存的修改"));
    int asked = 0;
    bool allow = false;
    page->setPopGuard([&asked, &allow]() -> QCoro::Task<bool> {
        ++asked;
        // Answers later, as a dialog would.
        co_await QCoro::sleepFor(20ms);
        // Read after the delay, so the value of allow at answering time decides.
        co_return allow;
    });
    const auto outcome = push(*m_navigator, page);
    QPointer<Page> guarded(page);

    pressEscape(page);
    // A second press while the guard is asking is not a second question.
    pressEscape(page);
    QTRY_COMPARE(asked, 1);
    // Waits well past the guard's 20 ms, so its refusal has arrived before the page is checked to
    // be still there.
    QTest::qWait(60);
    QVERIFY(guarded);
    QCOMPARE(m_navigator->currentWidget(), page);
    QVERIFY(!outcome->done);

    allow = true;
    QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("page-back")), Qt::LeftButton);
    QTRY_VERIFY(outcome->done);
    // One question for the two Escape presses together and one for the back button.
    QCOMPARE(asked, 2);
    // The page may be deleted later than the push completes, so the QPointer is polled until it
    // turns null.
    QTRY_VERIFY(!guarded);
    QCOMPARE(m_navigator->currentWidget(), m_root);
}

void NavigatorTest::closeAllSkipsGuards()
{
    auto *first = new Page(QStringLiteral("设置"));
    auto *second = new Page(QStringLiteral("编辑"));
    bool asked = false;
    // This guard would refuse, so if closeAll() consulted it, the page would stay and the push
    // would never finish.
    second->setPopGuard([&asked]() -> QCoro::Task<bool> {
        asked = true;
        co_return false;
    });
    const auto firstOutcome = push(*m_navigator, first);
    const auto secondOutcome = push(*m_navigator, second);

    m_navigator->closeAll();
    QTRY_VERIFY(firstOutcome->done && secondOutcome->done);
    QVERIFY(!asked);
    QVERIFY(!firstOutcome->result && !secondOutcome->result);
    QVERIFY(m_navigator->pages().isEmpty());
    QCOMPARE(m_navigator->currentWidget(), m_root);
}

void NavigatorTest::closingAMiddlePageKeepsTheTop()
{
    auto *lower = new Page(QStringLiteral("下"));
    auto *upper = new Page(QStringLiteral("上"));
    const auto lowerOutcome = push(*m_navigator, lower);
    const auto upperOutcome = push(*m_navigator, upper);
    // Closes a page that is not on top. Its own push must end while the upper page stays current
    // and keeps waiting.
    lower->close();
    QCOMPARE(m_navigator->currentWidget(), upper);
    QCOMPARE(m_navigator->pages(), QList<Page *> {upper});
    QTRY_VERIFY(lowerOutcome->done);
    QVERIFY(!upperOutcome->done);
    upper->close();
    QCOMPARE(m_navigator->currentWidget(), m_root);
    QTRY_VERIFY(upperOutcome->done);
}

QTEST_MAIN(NavigatorTest)
#include "navigator_test.moc"
