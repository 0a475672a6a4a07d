#include "await.h"
#include "memory_platform.h"
#include "model_test_support.h"
#include "models_page/personal_models_page.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "session/session.h"
#include "ui/navigator.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

QCoro::Task<void> pushInto(ui::Navigator &navigator, ui::Page *page)
{
    co_await navigator.push(page);
}

} // namespace

// The screen with a real worker against a scripted service, driven through its widgets.
class PersonalModelsPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void validation_data();
    void validation();
    void switchingProfilesKeepsEdits();
    void refusedSaveKeepsTheWorkersProfiles_data();
    void refusedSaveKeepsTheWorkersProfiles();
    void loadFailureHidesTheForm();
    void leavingWithUnsavedChanges_data();
    void leavingWithUnsavedChanges();

private:
    // Opens the screen and waits until it has loaded.
    void open();
    template<typename T> T *find(const QString &name) const
    {
        T *found = m_page->findChild<T *>(name);
        if (!found)
            qFatal("no %s", qPrintable(name));
        return found;
    }
    void type(const QString &field, const QString &text);
    QString error(const QString &field) const
    {
        const QLabel *line = find<QLabel>(field + QStringLiteral("-error"));
        return line->isHidden() ? QString() : line->text();
    }
    int routeCalls() const;
    QString storageKey() const
    {
        return QStringLiteral("zhixiu.models.") + ChatClient::originOf(m_service->base())
            + QStringLiteral(".t1");
    }

    MemoryPlatform m_device;
    std::unique_ptr<ScriptedServer> m_service;
    std::unique_ptr<ScriptedServer> m_endpoint;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<ui::Navigator> m_navigator;
    QPointer<PersonalModelsPage> m_page;
    json m_job;
    int m_routeStatus = 200;
};

void PersonalModelsPageTest::init()
{
    m_device = MemoryPlatform();
    m_job = nullptr;
    m_routeStatus = 200;
    m_service = std::make_unique<ScriptedServer>();
    m_service->script = [this](const ReceivedRequest &request) {
        if (request.target == "/api/chat/session")
            return ScriptedReply {200, R"({"timeline_id": "t1"})"};
        if (request.target == "/api/models/next")
            return ScriptedReply {
                200, QByteArray::fromStdString(json {{"job", m_job}, {"enabled", true}}.dump())};
        if (request.target == "/api/models/route")
            return ScriptedReply {m_routeStatus, "{}"};
        return ScriptedReply {200, "{}"};
    };
    m_endpoint = std::make_unique<ScriptedServer>();
    auto *client = new ChatClient(m_device.random, m_service->base());
    client->restoreSignIn(QStringLiteral("token-1"));
    m_session
        = std::make_unique<Session>(m_device.platform(), client, std::make_shared<FastModelPoll>());
    m_navigator = std::make_unique<ui::Navigator>();
    m_navigator->setRoot(new QWidget);
    m_navigator->resize(500, 900);
    m_navigator->show();
}

void PersonalModelsPageTest::cleanup()
{
    m_navigator.reset();
    m_session.reset();
    m_service.reset();
    m_endpoint.reset();
    drain();
}

void PersonalModelsPageTest::open()
{
    m_page = new PersonalModelsPage(*m_session);
    pushInto(*m_navigator, m_page);
    QTRY_VERIFY(find<QProgressBar>(QStringLiteral("models-loading"))->isHidden());
    QVERIFY(find<QLabel>(QStringLiteral("models-error"))->isHidden());
}

void PersonalModelsPageTest::type(const QString &field, const QString &text)
{
    auto *editor = find<QLineEdit>(field);
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClicks(editor, text);
}

int PersonalModelsPageTest::routeCalls() const
{
    return int(std::count_if(
        m_service->received.cbegin(), m_service->received.cend(),
        [](const ReceivedRequest &each) { return each.target == "/api/models/route"; }));
}

void PersonalModelsPageTest::validation_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("errors");
    const QString https = QStringLiteral("https://api.example.com/v1");
    QTest::newRow("off, blank key and model") << false << https << ""
                                              << "" << QStringList {"", "", ""};
    QTest::newRow("off, http to a public host")
        << false << "http://api.example.com/v1"
        << ""
        << "" << QStringList {"接口请使用 HTTPS 地址，本地服务可使用 HTTP", "", ""};
    QTest::newRow("on, blank key") << true << "http://localhost:8080/v1"
                                   << " "
                                   << "m" << QStringList {"", "请填写密钥", ""};
    QTest::newRow("on, blank model and bad base")
        << true << "ftp://x/v1"
        << "k"
        << "" << QStringList {"接口请使用 HTTPS 地址，本地服务可使用 HTTP", "", "请填写模型名称"};
    QTest::newRow("on, loopback") << true << "http://[::1]:9/v1"
                                  << "k"
                                  << "m" << QStringList {"", "", ""};
}

void PersonalModelsPageTest::validation()
{
    QFETCH(bool, enabled);
    QFETCH(QString, base);
    QFETCH(QString, key);
    QFETCH(QString, model);
    QFETCH(QStringList, errors);
    open();
    if (enabled)
        QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-enabled-switch")),
                          Qt::LeftButton);
    type(QStringLiteral("models-base"), base);
    type(QStringLiteral("models-key"), key);
    type(QStringLiteral("models-model"), model);
    const bool valid = errors == QStringList {"", "", ""};
    QCOMPARE(await(m_page->save()), valid);
    QCOMPARE(error(QStringLiteral("models-base")), errors.at(0));
    QCOMPARE(error(QStringLiteral("models-key")), errors.at(1));
    QCOMPARE(error(QStringLiteral("models-model")), errors.at(2));
    QCOMPARE(routeCalls(), valid ? 1 : 0);
    QCOMPARE(m_session->personalModels().enabled(), valid && enabled);
}

void PersonalModelsPageTest::switchingProfilesKeepsEdits()
{
    open();
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-profile-custom")),
                      Qt::LeftButton);
    type(QStringLiteral("models-base"), QStringLiteral("https://mine.example/v1"));
    // The key never shows until the eye is pressed.
    type(QStringLiteral("models-key"), QStringLiteral("sk-custom"));
    QCOMPARE(find<QLineEdit>(QStringLiteral("models-key"))->echoMode(), QLineEdit::Password);
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-key-eye")), Qt::LeftButton);
    QCOMPARE(find<QLineEdit>(QStringLiteral("models-key"))->echoMode(), QLineEdit::Normal);

    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-profile-tqu")), Qt::LeftButton);
    QVERIFY(!find<QLabel>(QStringLiteral("models-tqu-note"))->isHidden());
    const QString tquBase = PersonalModels::presets().at(QStringLiteral("tqu")).base;
    QCOMPARE(find<QLineEdit>(QStringLiteral("models-base"))->text(), tquBase);
    type(QStringLiteral("models-model"), QStringLiteral("tqu-model"));
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-profile-custom")),
                      Qt::LeftButton);
    QCOMPARE(find<QLineEdit>(QStringLiteral("models-base"))->text(),
             QStringLiteral("https://mine.example/v1"));

    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-save")), Qt::LeftButton);
    // Saved: the button says so again and has nothing to save.
    QTRY_COMPARE(find<QAbstractButton>(QStringLiteral("models-save"))->text(),
                 QStringLiteral("保存"));
    QVERIFY(!find<QAbstractButton>(QStringLiteral("models-save"))->isEnabled());
    const PersonalModels &worker = m_session->personalModels();
    QCOMPARE(worker.selected(), QStringLiteral("custom"));
    QCOMPARE(worker.profiles().at(QStringLiteral("custom")).key, QStringLiteral("sk-custom"));
    QCOMPARE(worker.profiles().at(QStringLiteral("tqu")).model, QStringLiteral("tqu-model"));
    const json stored = json::parse(m_device.secureStore->values.value(storageKey()).toStdString());
    QVERIFY(stored.at("profiles").at("tqu").at("model") == json("tqu-model"));
}

void PersonalModelsPageTest::refusedSaveKeepsTheWorkersProfiles_data()
{
    QTest::addColumn<bool>("jobRunning");
    QTest::addColumn<QString>("error");
    QTest::newRow("a job runs") << true << "当前请求完成后再切换接口";
    QTest::newRow("the route fails") << false << "保存失败，请检查网络后重试";
}

void PersonalModelsPageTest::refusedSaveKeepsTheWorkersProfiles()
{
    QFETCH(bool, jobRunning);
    QFETCH(QString, error);
    PersonalModels &worker = m_session->personalModels();
    if (jobRunning) {
        // Switched on before, with a request held at the endpoint.
        m_endpoint->script = [](const ReceivedRequest &) {
            return ScriptedReply {.held = true};
        };
        m_job = {{"id", "j1"}, {"payload", json::object()}, {"claim", 1}};
        json profiles = json::object();
        for (const auto &[id, profile] : PersonalModels::presets())
            profiles[id.toStdString()] = profile.toJson();
        profiles["custom"]
            = ModelProfile {m_endpoint->base().toString(), QStringLiteral("m"), QStringLiteral("k")}
                  .toJson();
        m_device.secureStore->values.insert(
            storageKey(),
            QString::fromStdString(
                json {{"enabled", true}, {"selected", "custom"}, {"profiles", profiles}}.dump()));
    } else {
        m_routeStatus = 500;
    }
    open();
    if (jobRunning)
        QTRY_VERIFY(worker.runningJobId());
    const PersonalModels::Profiles before = worker.profiles();
    const std::optional<QString> record = m_device.secureStore->values.contains(storageKey())
        ? std::optional<QString>(m_device.secureStore->values.value(storageKey()))
        : std::nullopt;
    type(QStringLiteral("models-model"), QStringLiteral("other-model"));
    QVERIFY(!await(m_page->save()));
    QCOMPARE(find<QLabel>(QStringLiteral("models-error"))->text(), error);
    QVERIFY(!find<QLabel>(QStringLiteral("models-error"))->isHidden());
    QVERIFY(worker.profiles() == before);
    QCOMPARE(m_device.secureStore->values.contains(storageKey()), bool(record));
    if (record)
        QCOMPARE(m_device.secureStore->values.value(storageKey()), *record);
    // The edits stay, to be saved later.
    QCOMPARE(find<QLineEdit>(QStringLiteral("models-model"))->text(),
             QStringLiteral("other-model"));
    QVERIFY(find<QAbstractButton>(QStringLiteral("models-save"))->isEnabled());
    // Emptying the base address after the refusal leaves the whole form in place.
    type(QStringLiteral("models-base"), QString());
    QVERIFY(find<QLineEdit>(QStringLiteral("models-base"))->isVisibleTo(m_navigator.get()));
    QVERIFY(find<QAbstractButton>(QStringLiteral("models-save"))->isVisibleTo(m_navigator.get()));
    if (jobRunning)
        m_endpoint->release(completion("done"));
}

void PersonalModelsPageTest::loadFailureHidesTheForm()
{
    m_service->script = [](const ReceivedRequest &) {
        return ScriptedReply {500, "{}"};
    };
    m_page = new PersonalModelsPage(*m_session);
    pushInto(*m_navigator, m_page);
    QTRY_VERIFY(find<QProgressBar>(QStringLiteral("models-loading"))->isHidden());
    QCOMPARE(find<QLabel>(QStringLiteral("models-error"))->text(),
             QStringLiteral("暂时无法读取本机配置，请重新打开"));
    QVERIFY(!find<QLineEdit>(QStringLiteral("models-base"))->isVisibleTo(m_navigator.get()));
}

void PersonalModelsPageTest::leavingWithUnsavedChanges_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("closes");
    const QString good = QStringLiteral("https://mine.example/v1");
    QTest::newRow("stay") << "stay" << good << false;
    QTest::newRow("discard") << "discard" << good << true;
    QTest::newRow("save") << "save" << good << true;
    QTest::newRow("save, invalid") << "save"
                                   << "http://plain.example/v1" << false;
}

void PersonalModelsPageTest::leavingWithUnsavedChanges()
{
    QFETCH(QString, answer);
    QFETCH(QString, base);
    QFETCH(bool, closes);
    open();
    type(QStringLiteral("models-base"), base);
    QTest::keyClick(m_page, Qt::Key_Escape);
    QPointer<QDialog> dialog;
    QTRY_VERIFY((dialog = m_page->findChild<QDialog *>(QStringLiteral("answer-dialog"))));
    QTest::mouseClick(dialog->findChild<QAbstractButton *>(QStringLiteral("answer-") + answer),
                      Qt::LeftButton);
    if (closes) {
        QTRY_VERIFY(m_navigator->pages().isEmpty());
    } else if (answer == QLatin1String("save")) {
        QTRY_COMPARE(error(QStringLiteral("models-base")),
                     QStringLiteral("接口请使用 HTTPS 地址，本地服务可使用 HTTP"));
    } else {
        QTRY_VERIFY(!dialog || dialog->isHidden());
    }
    QCOMPARE(m_navigator->pages().size(), closes ? 0 : 1);
    QCOMPARE(routeCalls(), answer == QLatin1String("save") && closes ? 1 : 0);
}

QTEST_MAIN(PersonalModelsPageTest)
#include "personal_models_page_test.moc"
