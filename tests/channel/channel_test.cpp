#include "channel/device_channel.h"

#include <QSignalSpy>
#include <QtTest>

using namespace zhixiu::channel;

class ChannelTest : public QObject
{
    Q_OBJECT

private:
    // Calls from the app side and waits for the reply through the event loop.
    static MethodResult call(MethodChannel *from, const QString &method, const QVariant &arg,
                             bool *answeredInsideCall = nullptr)
    {
        std::optional<MethodResult> result;
        from->invokeMethod(method, arg, [&](const MethodResult &r) { result = r; });
        if (answeredInsideCall)
            *answeredInsideCall = result.has_value();
        [&] {
            QTRY_VERIFY(result.has_value());
        }();
        return result.value_or(MethodResult::error(QStringLiteral("timeout"), {}));
    }

private Q_SLOTS:
    void replyKinds_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("success with value")
            << "echo" << int(MethodResult::Kind::Success) << QVariant(QStringLiteral("hi"));
        QTest::newRow("error") << "fail" << int(MethodResult::Kind::Error) << QVariant();
        QTest::newRow("unknown method")
            << "other" << int(MethodResult::Kind::NotImplemented) << QVariant();
    }

    void replyKinds()
    {
        QFETCH(QString, method);
        QFETCH(int, kind);
        QFETCH(QVariant, value);

        Messenger messenger;
        auto *app = messenger.channel(Messenger::Side::App, QString::fromLatin1(deviceChannelName));
        auto *shell
            = messenger.channel(Messenger::Side::Shell, QString::fromLatin1(deviceChannelName));
        shell->setMethodCallHandler([](const QString &m, const QVariant &arg, ReplyCallback reply) {
            if (m == QLatin1String("echo"))
                reply(MethodResult::success(arg));
            else if (m == QLatin1String("fail"))
                reply(MethodResult::error(QStringLiteral("E1"), QStringLiteral("失败")));
            else
                reply(MethodResult::notImplemented());
        });

        bool answeredInside = true;
        const MethodResult result = call(app, method, QStringLiteral("hi"), &answeredInside);
        QVERIFY2(!answeredInside, "replies must come through the event loop");
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.value, value);
        if (result.isError()) {
            QCOMPARE(result.errorCode, QStringLiteral("E1"));
            QCOMPARE(result.errorMessage, QStringLiteral("失败"));
        }
    }

    void bothDirectionsAndDeferredAnswers()
    {
        Messenger messenger;
        const QString name = QString::fromLatin1(deviceChannelName);
        auto *app = messenger.channel(Messenger::Side::App, name);
        auto *shell = messenger.channel(Messenger::Side::Shell, name);
        ReplyCallback held;
        app->setMethodCallHandler([&](const QString &, const QVariant &, ReplyCallback reply) {
            held = reply; // answered later, as a dialog would
        });
        std::optional<MethodResult> got;
        shell->invokeMethod(QStringLiteral("prepareClose"), true,
                            [&](const MethodResult &r) { got = r; });
        QTRY_VERIFY(bool(held));
        QVERIFY(!got);
        held(MethodResult::success(QStringLiteral("exit")));
        held(MethodResult::success(QStringLiteral("cancel"))); // a second answer is ignored
        QTRY_VERIFY(got.has_value());
        QCOMPARE(got->value.toString(), QStringLiteral("exit"));
        QTest::qWait(20);
        QCOMPARE(got->value.toString(), QStringLiteral("exit"));
    }

    void noHandlerIsNotImplemented()
    {
        Messenger messenger;
        auto *app = messenger.channel(Messenger::Side::App, QString::fromLatin1(deviceChannelName));
        QVERIFY(call(app, QStringLiteral("activateWindow"), {}).isNotImplemented());
        // A handler on the same side does not answer its own calls.
        app->setMethodCallHandler([](const QString &, const QVariant &, ReplyCallback reply) {
            reply(MethodResult::success());
        });
        QVERIFY(call(app, QStringLiteral("activateWindow"), {}).isNotImplemented());
        // Other channel names are separate.
        auto *other = messenger.channel(Messenger::Side::Shell, QStringLiteral("cn.zhixiu/other"));
        QVERIFY(call(other, QStringLiteral("x"), {}).isNotImplemented());
    }
};

QTEST_GUILESS_MAIN(ChannelTest)
#include "channel_test.moc"
