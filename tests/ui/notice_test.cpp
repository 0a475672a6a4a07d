#include "ui/notice.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using namespace zhixiu::ui;

namespace {

// A shown top-level window with a nested widget to raise notices from.
struct Window
{
    explicit Window(int width, int height = 480)
    {
        top.resize(width, height);
        auto *layout = new QVBoxLayout(&top);
        auto *group = new QWidget(&top);
        layout->addWidget(group);
        inner = new QWidget(group);
        top.show();
    }

    QWidget *notice() const { return top.findChild<QWidget *>(QStringLiteral("notice")); }
    int noticeCount() const
    {
        return static_cast<int>(
            top.findChildren<QWidget *>(QStringLiteral("notice"), Qt::FindDirectChildrenOnly)
                .size());
    }

    QWidget top;
    QWidget *inner = nullptr;
};

} // namespace

class NoticeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void widthFollowsWindowWidth_data();
    void widthFollowsWindowWidth();
    void followsResize();
    void usesInverseSurface();
    void dismissesItselfAfterDuration();
    void closeButtonDismisses();
    void newNoticeReplacesCurrent();
};

void NoticeTest::init()
{
    setNoticeDuration(4s);
}

void NoticeTest::widthFollowsWindowWidth_data()
{
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("noticeWidth");
    // Narrow windows get the full width less 16px on each side.
    QTest::newRow("360") << 360 << 328;
    QTest::newRow("599") << 599 << 567;
    QTest::newRow("600") << 600 << 440;
    QTest::newRow("1280") << 1280 << 440;
}

void NoticeTest::widthFollowsWindowWidth()
{
    QFETCH(int, windowWidth);
    QFETCH(int, noticeWidth);
    QCOMPARE(noticeWidthFor(windowWidth).value_or(-1), windowWidth >= 600 ? 440 : -1);

    Window window(windowWidth);
    QVERIFY(QTest::qWaitForWindowExposed(&window.top));
    showNotice(window.inner, QStringLiteral("已保存"));
    QWidget *notice = window.notice();
    QVERIFY(notice);
    QCOMPARE(notice->parentWidget(), &window.top);
    QVERIFY(notice->isVisible());
    const QRect geometry = notice->geometry();
    QCOMPARE(geometry.width(), noticeWidth);
    QCOMPARE(geometry.left(), (windowWidth - noticeWidth) / 2);
    QVERIFY(geometry.bottom() < window.top.height());
    QVERIFY(geometry.bottom() > window.top.height() - 24);
    QVERIFY(geometry.height() >= 48);
}

void NoticeTest::followsResize()
{
    Window window(800);
    QVERIFY(QTest::qWaitForWindowExposed(&window.top));
    showNotice(window.inner, QStringLiteral("网络异常，请稍后重试"));
    QWidget *notice = window.notice();
    QCOMPARE(notice->width(), 440);

    window.top.resize(500, 300);
    QTRY_COMPARE(notice->width(), 468);
    QVERIFY(notice->geometry().bottom() > 300 - 24);
    QVERIFY(notice->geometry().bottom() < 300);

    window.top.resize(700, 600);
    QTRY_COMPARE(notice->width(), 440);
    QCOMPARE(notice->x(), 130);
    QVERIFY(notice->geometry().bottom() > 600 - 24);
}

void NoticeTest::usesInverseSurface()
{
    const Theme theme = Theme::fromSeed(kDefaultSeedColor, Brightness::Dark);
    applyTheme(*qApp, theme);
    Window window(640);
    QVERIFY(QTest::qWaitForWindowExposed(&window.top));
    showNotice(window.inner, QStringLiteral("已复制"));
    QWidget *notice = window.notice();
    const auto *text = notice->findChild<QLabel *>(QStringLiteral("notice-text"));
    QVERIFY(text);
    QCOMPARE(text->text(), QStringLiteral("已复制"));

    // Sampled in the left padding, clear of the text and the rounded corners.
    const QImage image = window.top.grab().toImage();
    const QPoint inPadding = notice->geometry().topLeft() + QPoint(8, notice->height() / 2);
    QCOMPARE(image.pixelColor(inPadding).name(), theme.colors.inverseSurface.name());
    QCOMPARE(text->palette().color(QPalette::WindowText).name(),
             theme.colors.inverseOnSurface.name());
}

void NoticeTest::dismissesItselfAfterDuration()
{
    setNoticeDuration(50ms);
    Window window(640);
    showNotice(window.inner, QStringLiteral("已发送"));
    QPointer<QWidget> notice = window.notice();
    QVERIFY(notice && notice->isVisible());
    QTRY_VERIFY(notice.isNull());
    QCOMPARE(window.noticeCount(), 0);
}

void NoticeTest::closeButtonDismisses()
{
    Window window(640);
    QVERIFY(QTest::qWaitForWindowExposed(&window.top));
    showNotice(window.inner, QStringLiteral("已发送"));
    QPointer<QWidget> notice = window.notice();
    auto *close = notice->findChild<QToolButton *>(QStringLiteral("notice-close"));
    QVERIFY(close);
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(window.noticeCount(), 0);
    QTRY_VERIFY(notice.isNull());
}

void NoticeTest::newNoticeReplacesCurrent()
{
    Window window(640);
    showNotice(window.inner, QStringLiteral("第一条"));
    QPointer<QWidget> first = window.notice();
    showNotice(&window.top, QStringLiteral("第二条"));
    QCOMPARE(window.noticeCount(), 1);
    QWidget *second = window.notice();
    QVERIFY(second != first);
    QCOMPARE(second->findChild<QLabel *>(QStringLiteral("notice-text"))->text(),
             QStringLiteral("第二条"));
    QTRY_VERIFY(first.isNull());
    QVERIFY(second->isVisible());
}

QTEST_MAIN(NoticeTest)
#include "notice_test.moc"
