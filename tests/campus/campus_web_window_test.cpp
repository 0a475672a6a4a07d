// The campus browser's view joining a window that is already shown, on a real X display: the
// window must keep its native window, which a switch to GPU composition would destroy and make
// again (black until drawn anew).

#include "campus/tqu_browser_controller.h"
#include "campus/tqu_web_engine_library.h"

#include <QtTest>

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

using zhixiu::campus::TquWebEngine;
using zhixiu::campus::TquWebEngineEvents;

class CampusWebWindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void viewJoinsAShownWindow();
};

void CampusWebWindowTest::viewJoinsAShownWindow()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("对话")));
    window.resize(800, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const WId before = window.winId();

    zhixiu::campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
    const std::unique_ptr<TquWebEngine> engine(zhixiu::campus::tquWebEngineFactory()());
    QTemporaryDir folder;
    bool created = false;
    bool finished = false;
    TquWebEngineEvents events;
    events.created = [&] {
        created = true;
    };
    events.decide = [](const QUrl &, bool) {
        return true;
    };
    events.finished = [&](const QUrl &) {
        finished = true;
    };
    engine->start(folder.path(), std::move(events));
    layout->addWidget(engine->view());
    QTRY_VERIFY_WITH_TIMEOUT(created, 40'000);
    engine->load(QUrl(QStringLiteral("data:text/html,<p>学校</p>")));
    QTRY_VERIFY_WITH_TIMEOUT(finished, 40'000);
    QVERIFY(engine->view()->isVisible());
    QCOMPARE(window.winId(), before);
    QCOMPARE(window.windowHandle()->surfaceType(), QSurface::RasterSurface);
}

int main(int argc, char *argv[])
{
    // As in the shell: the web engine arrives as a plugin, after the application object.
    QApplication application(argc, argv);
    CampusWebWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_web_window_test.moc"
