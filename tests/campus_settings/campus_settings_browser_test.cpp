// The campus section end to end: the real devserver, the simulated university and the real web
// engine. One long walk, since every university login costs seconds.

#include "await.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_session.h"
#include "campus/tqu_web_engine_library.h"
#include "campus_settings/campus_settings.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "tqu_sim_process.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/switch_row.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using campus::TquBrowserController;

namespace {

constexpr int kWaitMs = 60'000;
const QString kUser = QStringLiteral("2023001");
const QString kPassword = QStringLiteral("tqu-Pass-7");

QString dumped(const json &value)
{
    return QString::fromStdString(value.dump());
}

} // namespace

class CampusSettingsBrowserTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void loginGrantSyncAndLogout();

private:
    json call(const QString &path, std::optional<json> body = std::nullopt);
    json uploaded() { return call(QStringLiteral("/api/test/campus")); }
    // Answers the section's question with its confirm button.
    void accept(const QString &title);
    void flip(const QString &row);
    void click(const QString &button);
    bool settled();
    ui::Page *browserPage() const;
    QString noticeText() const;

    TquSimProcess m_sim;
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ChatClient> m_control;
    std::unique_ptr<ChatClient> m_client;
    std::unique_ptr<campus::CampusAccount> m_account;
    MemoryPlatform m_platform;
    std::unique_ptr<QWidget> m_window;
    ui::Navigator *m_navigator = nullptr;
    QPointer<CampusSettings> m_section;
    // Actions the section has finished, and how many had when the user last did something.
    int m_runs = 0;
    int m_runsBefore = 0;
};

void CampusSettingsBrowserTest::initTestCase()
{
    ui::setNoticeDuration(60s);
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errors()));
    QCOMPARE(QProcess::execute(
                 QStringLiteral("bash"),
                 {QStringLiteral(ZHIXIU_FIXTURES_DIR "/trust_in_nssdb.sh"), m_sim.caPath()}),
             0);
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + ' ' + m_sim.hostResolverRules().toUtf8());
    campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));

    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                     QStringLiteral("alice:alice-pass-1"), QStringLiteral("--no-companion")});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    await(m_control->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
    m_client = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    m_client->restoreSignIn(*m_control->token());
}

void CampusSettingsBrowserTest::cleanupTestCase()
{
    m_window.reset();
    QVERIFY(QTest::qWaitFor([] { return !TquBrowserController::active(); }, kWaitMs));
    m_account.reset();
    m_client.reset();
    m_control.reset();
    m_server.reset();
    drain();
}

json CampusSettingsBrowserTest::call(const QString &path, std::optional<json> body)
{
    return await(m_control->request(path, std::move(body)));
}

void CampusSettingsBrowserTest::accept(const QString &title)
{
    QDialog *dialog = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            dialog = m_section->findChild<QDialog *>(QStringLiteral("campus-confirm-dialog"));
            return dialog && dialog->isVisible();
        },
        kWaitMs));
    QCOMPARE(dialog->windowTitle(), title);
    dialog->findChild<QPushButton *>(QStringLiteral("campus-confirm-accept"))->click();
    QVERIFY(QTest::qWaitFor([&] { return !dialog || !dialog->isVisible(); }, kWaitMs));
}

void CampusSettingsBrowserTest::flip(const QString &row)
{
    m_runsBefore = m_runs;
    auto *found = m_section->findChild<ui::SwitchRow *>(row);
    QVERIFY2(found && found->isVisible() && found->toggle()->isEnabled(), qPrintable(row));
    found->toggle()->click();
}

void CampusSettingsBrowserTest::click(const QString &button)
{
    m_runsBefore = m_runs;
    auto *found = m_section->findChild<QPushButton *>(button);
    QVERIFY2(found && found->isVisible() && found->isEnabled(), qPrintable(button));
    found->click();
}

bool CampusSettingsBrowserTest::settled()
{
    const bool done = QTest::qWaitFor(
        [this] {
            return m_section && m_runs > m_runsBefore && !m_section->busy()
                && m_navigator->pages().isEmpty() && !TquBrowserController::active();
        },
        kWaitMs);
    m_runsBefore = m_runs;
    return done;
}

ui::Page *CampusSettingsBrowserTest::browserPage() const
{
    const QList<ui::Page *> pages = m_navigator->pages();
    return pages.isEmpty() ? nullptr : pages.last();
}

QString CampusSettingsBrowserTest::noticeText() const
{
    auto *label = m_window->findChild<QLabel *>(QStringLiteral("notice-text"));
    return label ? label->text() : QString();
}

void CampusSettingsBrowserTest::loginGrantSyncAndLogout()
{
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/reset")).status, 200);
    const QJsonObject account {{QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), kPassword}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/accounts"), account).status, 200);

    CampusSettingsOptions options;
    options.browser.responseTimeout = 10s;
    m_window = std::make_unique<QWidget>();
    m_window->resize(1024, 900);
    auto *layout = new QVBoxLayout(m_window.get());
    m_navigator = new ui::Navigator(m_window.get());
    layout->addWidget(m_navigator);
    auto *holder = new QWidget;
    auto *holderLayout = new QVBoxLayout(holder);
    m_account = std::make_unique<campus::CampusAccount>(*m_client, m_platform.platform(),
                                                        QStringLiteral("alice"));
    m_section = new CampusSettings(*m_account, std::move(options));
    connect(m_section, &CampusSettings::busyChanged, this, [this](bool busy) {
        if (!busy)
            ++m_runs;
    });
    holderLayout->addWidget(m_section);
    holderLayout->addStretch(1);
    m_navigator->setRoot(holder);
    m_window->show();
    QVERIFY(QTest::qWaitFor([this] { return !m_section->loading(); }, kWaitMs));
    QVERIFY(!m_section->findChild<ui::SwitchRow *>(QStringLiteral("campus-timetable"))
                 ->toggle()
                 ->isEnabled());

    // Login: the user types the password into the university's own form.
    click(QStringLiteral("campus-login"));
    accept(QStringLiteral("登录前请确认"));
    QVERIFY(QTest::qWaitFor(
        [this] {
            ui::Page *page = browserPage();
            QWidget *form
                = page ? page->findChild<QWidget *>(QStringLiteral("campus-manual")) : nullptr;
            return form && form->isVisible();
        },
        kWaitMs));
    runDetached(TquBrowserController::active()->runJavaScript(
        QStringLiteral("document.querySelector('#username').value = '%1';"
                       "document.querySelector('#password').value = '%2';"
                       "document.querySelector('#login_submit').click();")
            .arg(kUser, kPassword)));
    QVERIFY(settled());
    QVERIFY2(!m_section->error(), qPrintable(m_section->error().value_or(QString())));
    QVERIFY(m_section->session()->sourceId());
    const std::string source = m_section->session()->sourceId()->toStdString();
    QCOMPARE(m_section->findChild<QLabel *>(QStringLiteral("campus-status"))->text(),
             QStringLiteral("已登录"));

    // The basic timetable: only the basic members reach the service.
    flip(QStringLiteral("campus-timetable"));
    accept(QStringLiteral("允许访问课程表"));
    QVERIFY(settled());
    QVERIFY2(m_section->timetableState().enabled,
             qPrintable(m_section->error().value_or(QString())));
    click(QStringLiteral("campus-sync"));
    QVERIFY(QTest::qWaitFor([this] { return browserPage() != nullptr; }, kWaitMs));
    // A second tap while the sync runs does nothing.
    QVERIFY(!m_section->findChild<QPushButton *>(QStringLiteral("campus-sync"))->isEnabled());
    QVERIFY(!await(m_account->setGradesAccess(true)));
    runDetached(m_section->sync());
    QCOMPARE(m_navigator->pages().size(), 1);
    QVERIFY(settled());
    QVERIFY(!m_account->grades().enabled);
    QVERIFY2(!m_section->error(), qPrintable(m_section->error().value_or(QString())));
    QCOMPARE(noticeText(), QStringLiteral("当前学期全部课表已同步"));
    json stored = uploaded()["timetable"];
    QCOMPARE(stored["terms"].size(), std::size_t(1));
    const json basic = stored["terms"][0]["kbList"];
    QVERIFY(!basic.empty());
    for (const json &course : basic) {
        QVERIFY(course.contains("kcmc"));
        QVERIFY2(!course.contains("xm") && !course.contains("cdmc"), qPrintable(dumped(course)));
    }
    QCOMPARE(m_section->findChildren<QWidget *>(QRegularExpression(QStringLiteral("^campus-term-")))
                 .size(),
             1);

    // Grades: only the grade fields.
    flip(QStringLiteral("campus-grades"));
    accept(QStringLiteral("允许访问成绩与学分"));
    QVERIFY(settled());
    click(QStringLiteral("campus-sync-grades"));
    QVERIFY(settled());
    QVERIFY2(!m_section->error(), qPrintable(m_section->error().value_or(QString())));
    QCOMPARE(noticeText(), QStringLiteral("全部已公布成绩与学分已同步"));
    const json records = uploaded()["grades"]["records"];
    QCOMPARE(records.size(), std::size_t(23));
    const QStringList fields {"year",      "semester", "course",      "course_code",
                              "grade",     "credits",  "grade_point", "course_type",
                              "exam_type", "remark",   "invalidated"};
    for (const json &record : records)
        for (auto member = record.begin(); member != record.end(); ++member)
            QVERIFY2(fields.contains(QString::fromStdString(member.key())),
                     qPrintable(QString::fromStdString(member.key())));
    QCOMPARE(m_section->gradesState().count, 23);
    QVERIFY(m_section->findChild<QWidget *>(QStringLiteral("campus-grades-synced"))->isVisible());

    // A connection the service takes: only the business cookies go, and the switch says so.
    flip(QStringLiteral("campus-service-study_status"));
    accept(QStringLiteral("允许查询学业状态"));
    QVERIFY(settled());
    QVERIFY2(!m_section->error(), qPrintable(m_section->error().value_or(QString())));
    QCOMPARE(noticeText(), QStringLiteral("学业状态已连接，以后直接问芷岫就好"));
    auto *study
        = m_section->findChild<ui::SwitchRow *>(QStringLiteral("campus-service-study_status"));
    QVERIFY(study->toggle()->isChecked());
    QCOMPARE(study->subtitleLabel()->text(), QStringLiteral("已连接，直接问芷岫就好"));
    const json handed = uploaded()["services"]["study_status"];
    QCOMPARE(QString::fromStdString(handed.value("source_id", std::string())),
             QString::fromStdString(source));
    QVERIFY2(QString::fromStdString(handed.value("cookies", std::string())).contains("JSESSIONID="),
             qPrintable(dumped(handed)));

    // Logout: every grant of the account goes, and the device forgets the login.
    click(QStringLiteral("campus-logout"));
    accept(QStringLiteral("退出棠大登录"));
    QVERIFY(settled());
    QVERIFY2(!m_section->error(), qPrintable(m_section->error().value_or(QString())));
    QVERIFY(!call(QStringLiteral("/api/campus/tqu/timetable")).value("enabled", true));
    QVERIFY(!call(QStringLiteral("/api/campus/tqu/grades")).value("enabled", true));
    QVERIFY(
        !call(QStringLiteral("/api/campus/tqu/services"))["study_status"].value("enabled", true));
    QVERIFY(m_platform.secureStore->values.isEmpty());
    QCOMPARE(m_section->findChild<QLabel *>(QStringLiteral("campus-status"))->text(),
             QStringLiteral("统一身份认证"));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    CampusSettingsBrowserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_settings_browser_test.moc"
