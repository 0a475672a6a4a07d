#include "await.h"
#include "memory_platform.h"
#include "model_test_support.h"
#include "models_page/personal_models_page.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "session/session.h"
#include "ui/form_fields.h"
#include "ui/list_row.h"
#include "ui/navigator.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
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
    void jobLogSection();
    void keyPlaceLine_data();
    void keyPlaceLine();
    void dailyLimitField_data();
    void dailyLimitField();
    void connectionTestFromTheKeyboard_data();
    void connectionTestFromTheKeyboard();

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

void PersonalModelsPageTest::jobLogSection()
{
    // Two jobs of today, as an earlier run of the worker left them.
    const QDateTime now = QDateTime::currentDateTime();
    {
        ModelJobLog log(m_device.preferences,
                        QStringLiteral("zhixiu.modelJobs.")
                            + ChatClient::originOf(m_service->base()) + QStringLiteral(".t1"));
        log.add(ModelJobEntry {now.addSecs(-60), QStringLiteral("tqu"), QStringLiteral("m-tqu"),
                               1500, true, 200, TokenUsage {5, 7, 12}});
        log.add(ModelJobEntry {now, QStringLiteral("custom"), QStringLiteral("m-own"), 20, false,
                               401, TokenUsage {}});
    }
    open();
    QCOMPARE(find<QLabel>(QStringLiteral("models-log-title"))->text(), QStringLiteral("任务记录"));
    QCOMPARE(find<QLabel>(QStringLiteral("models-log-summary"))->text(),
             QStringLiteral("今天 2 次任务，共 12 tokens"));
    const QList<ui::ListRow *> rows
        = find<QWidget>(QStringLiteral("models-log"))->findChildren<ui::ListRow *>();
    QCOMPARE(rows.size(), 2);
    // Newest first; what was not reported shows as a dash.
    const struct
    {
        QString title;
        QString subtitle;
    } shown[] = {
        {now.toString(QStringLiteral("M月d日 HH:mm")) + QStringLiteral(" · 自定义接口 · m-own"),
         QStringLiteral("失败（401） · 用时 20 毫秒 · 输入 — · 输出 — · 合计 —")},
        {now.addSecs(-60).toString(QStringLiteral("M月d日 HH:mm"))
             + QStringLiteral(" · 棠大接口 · m-tqu"),
         QStringLiteral("完成 · 用时 1.5 秒 · 输入 5 · 输出 7 · 合计 12")},
    };
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(rows.at(i)->titleLabel()->text(), shown[i].title);
        QCOMPARE(rows.at(i)->subtitleLabel()->text(), shown[i].subtitle);
        QCOMPARE(rows.at(i)->titleLabel()->textFormat(), Qt::PlainText);
        QVERIFY(rows.at(i)->focusPolicy() & Qt::TabFocus);
        QCOMPARE(rows.at(i)->accessibleName(),
                 shown[i].title + QStringLiteral("，") + shown[i].subtitle);
    }
}

void PersonalModelsPageTest::keyPlaceLine_data()
{
    QTest::addColumn<bool>("keyFile");
    QTest::addColumn<QString>("line");
    QTest::newRow("keychain") << false << "密钥保存在本机的系统密钥环中";
    QTest::newRow("key file") << true << "密钥保存在本机仅本人可读的密钥文件中";
}

void PersonalModelsPageTest::keyPlaceLine()
{
    QFETCH(bool, keyFile);
    QFETCH(QString, line);
    m_device.secureStore->place
        = keyFile ? platform::KeyPlace::KeyFile : platform::KeyPlace::Keychain;
    open();
    QCOMPARE(find<QLabel>(QStringLiteral("models-key-helper"))->text(),
             QStringLiteral("仅保存在这台设备，不上传服务器\n") + line);
}

void PersonalModelsPageTest::dailyLimitField_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("stored");
    const QString refused = QStringLiteral("每日 token 上限请填写正整数");
    const qint64 none = -1;
    QTest::newRow("empty: no limit") << ""
                                     << "" << none;
    QTest::newRow("whole number") << "20000"
                                  << "" << qint64(20000);
    QTest::newRow("zero") << "0" << refused << none;
    QTest::newRow("letters") << "2w" << refused << none;
    QTest::newRow("fraction") << "1.5" << refused << none;
}

void PersonalModelsPageTest::dailyLimitField()
{
    QFETCH(QString, typed);
    QFETCH(QString, error);
    QFETCH(qint64, stored);
    open();
    type(QStringLiteral("models-limit"), typed);
    // An invalid limit holds the profile in view until it is corrected.
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-profile-custom")),
                      Qt::LeftButton);
    QCOMPARE(find<ui::SegmentedControl>(QStringLiteral("models-profile"))->current(),
             error.isEmpty() ? QStringLiteral("custom") : QStringLiteral("tqu"));
    QCOMPARE(this->error(QStringLiteral("models-limit")), error);
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("models-profile-tqu")), Qt::LeftButton);
    QCOMPARE(find<QLineEdit>(QStringLiteral("models-limit"))->text(), typed);

    QCOMPARE(await(m_page->save()), error.isEmpty());
    QCOMPARE(this->error(QStringLiteral("models-limit")), error);
    QCOMPARE(routeCalls(), error.isEmpty() ? 1 : 0);
    if (!error.isEmpty())
        return;
    const json record = json::parse(m_device.secureStore->values.value(storageKey()).toStdString());
    const json &tqu = record.at("profiles").at("tqu");
    QCOMPARE(tqu.contains("daily_token_limit"), stored > 0);
    if (stored > 0)
        QVERIFY(tqu.at("daily_token_limit") == stored);
    QCOMPARE(m_session->personalModels().profiles().at(QStringLiteral("tqu")).dailyTokenLimit,
             stored > 0 ? std::optional<qint64>(stored) : std::nullopt);
}

void PersonalModelsPageTest::connectionTestFromTheKeyboard_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("200") << 200 << "^连接正常，用时 \\d+ 毫秒$";
    QTest::newRow("401") << 401 << "^密钥无效$";
    QTest::newRow("404") << 404 << "^找不到模型$";
}

void PersonalModelsPageTest::connectionTestFromTheKeyboard()
{
    QFETCH(int, status);
    QFETCH(QString, outcome);
    m_endpoint->script = [status](const ReceivedRequest &) {
        return ScriptedReply {status, "{}"};
    };
    open();
    // The form as it stands, not saved and not switched on.
    type(QStringLiteral("models-base"), m_endpoint->base().toString() + QStringLiteral("/v1"));
    type(QStringLiteral("models-key"), QStringLiteral("sk-page"));
    type(QStringLiteral("models-model"), QStringLiteral("m-test"));
    auto *button = find<QPushButton>(QStringLiteral("models-test"));
    QCOMPARE(button->text(), QStringLiteral("测试连接"));
    QVERIFY(button->focusPolicy() & Qt::TabFocus);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    QLabel *result = find<QLabel>(QStringLiteral("models-test-result"));
    QTRY_VERIFY(!result->text().isEmpty());
    QVERIFY2(QRegularExpression(outcome).match(result->text()).hasMatch(),
             qPrintable(result->text()));
    QCOMPARE(result->textFormat(), Qt::PlainText);
    QVERIFY(button->isEnabled());
    QCOMPARE(m_endpoint->received.size(), 1);
    QCOMPARE(m_endpoint->received.front().headers.value("authorization"),
             QByteArray("Bearer sk-page"));
    QVERIFY(!m_endpoint->received.front().body.contains("sk-page"));
    QVERIFY(std::none_of(
        m_service->received.cbegin(), m_service->received.cend(), [](const ReceivedRequest &each) {
            return each.target.contains("chat/completions") || each.body.contains("sk-page");
        }));
    QCOMPARE(routeCalls(), 0);
}

QTEST_MAIN(PersonalModelsPageTest)
#include "personal_models_page_test.moc"
