#include "main/login_page.h"
#include "main/zhixiu_app.h"
#include "memory_platform.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QStackedWidget>
#include <QtTest>

using namespace zhixiu;
using testing::MemoryPlatform;

namespace {

// Notes whether the sign-in gate already existed when the window painted for the first time.
class FirstPaintWatch : public QObject
{
public:
    explicit FirstPaintWatch(const ZhixiuApp *app)
        : m_app(app)
    { }
    bool painted = false;
    bool gateAtFirstPaint = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!painted && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_app->window()) {
            painted = true;
            gateAtFirstPaint = m_app->loginGate() != nullptr;
        }
        return false;
    }

private:
    const ZhixiuApp *m_app;
};

} // namespace

class ZhixiuAppTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // No service answers here: the gate's options request fails fast, as offline.
        qputenv("ZHIXIU_SERVICE_ORIGIN", "http://127.0.0.1:9");
    }

    // A request still out when the app goes ends from the event loop (its reply was destroyed
    // with the app); let it end before the next test or the process, so its frames are freed.
    void cleanup()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void firstScreenFollowsTheFirstFrame()
    {
        MemoryPlatform device;
        channel::Messenger messenger;
        QWidget window;
        window.resize(800, 600);
        auto *app = new ZhixiuApp(device.platform(), &messenger, &window);
        app->resize(window.size());
        FirstPaintWatch watch(app);
        qApp->installEventFilter(&watch);
        window.show();
        QTRY_VERIFY(app->loginGate());
        qApp->removeEventFilter(&watch);
        // The launch overlay's first frame did not wait for the gate to be built.
        QVERIFY(watch.painted);
        QVERIFY(!watch.gateAtFirstPaint);
        QCOMPARE(app->navigator()->currentWidget(), app->loginGate());
    }

    void unpaintedWindowGetsItsScreenAfterTheDelay()
    {
        // Started hidden (or minimised): no frame comes, the gate still does.
        MemoryPlatform device;
        channel::Messenger messenger;
        ZhixiuApp app(device.platform(), &messenger);
        QTest::qWait(int(ZhixiuApp::kUnpaintedFirstScreenDelay.count()) / 2);
        QVERIFY(!app.loginGate());
        QTRY_VERIFY(app.loginGate());
        QTRY_VERIFY(!app.loginGate()->restoring());
    }
};

QTEST_MAIN(ZhixiuAppTest)
#include "zhixiu_app_test.moc"
