// The campus section against the real devserver, without the university: what it reads, what it
// asks, what a logout does while the service is out of reach, and where a sync through a web
// engine in memory leaves the page.

#include "../campus/campus_devserver.h"
#include "../campus/fake_web_engine.h"
#include "await.h"
#include "campus/campus_account.h"
#include "campus/school_sites.h"
#include "campus/tqu_session.h"
#include "campus_settings/campus_consent_ledger.h"
#include "campus_settings/campus_settings.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/campus_api.h"
#include "service/chat_client.h"
#include "ui/list_row.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/switch_row.h"

#include <QDialog>
#include <QLabel>
#include <QNetworkCookie>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

const QString kSource = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kOtherSource = QStringLiteral("99999999-8888-4777-8666-555555555555");

QString dumped(const json &value)
{
    return QString::fromStdString(value.dump());
}

QString serviceCommon()
{
    return QStringLiteral(
        "开启后，您直接问芷岫就好，不用每次手动同步。我们会将这个功能的登录会话加密保存在学校管理"
        "的芷岫服务器，方便在您需要时向学校查询。密码和统一认证主会话仍只留在本设备。开启保持登录"
        "后，我们会自动恢复连接；学校要求验证码时，再请您验证一下。\n\n我们重视您的隐私，也尽最大"
        "可能保证您的数据留在校内。授权数据只用于您开启的校园查询和芷岫回答，不作其他用途。查询缓"
        "存和模型上下文加密保存；为了回答您的问题，相关内容会交给当前模型服务处理。\n\n您可以随时"
        "关闭。我们会删除这个功能的登录会话和查询缓存；已有聊天、文件，以及模型已经处理的内容无法"
        "随之撤回。");
}

} // namespace

class CampusSettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void tolerantReads_data();
    void tolerantReads();
    void dialogs_data();
    void dialogs();
    void serviceLines_data();
    void serviceLines();
    void unreadableLocalRecordsStillShowTheGrants();
    void offlineLogoutForgetsAndRevokesLater();
    void ledgerShowsGrantsAndRevokesOne();
    void visitKeepsThePlaceAndSaysTheFailureThere();

private:
    json call(const QString &path, std::optional<json> body = std::nullopt);
    // The account's grants as another device leaves them: the timetable and "messages" fed by
    // `source`, the grades off.
    void grant(const QString &source);
    // This device's established login with a saved password.
    void storeLogin(const QString &source);
    CampusSettings *open();
    QDialog *dialog() const;

    CampusDevServer m_dev;
    QTemporaryDir m_temp;
    MemoryPlatform m_platform;
    std::unique_ptr<campus::CampusAccount> m_account;
    std::unique_ptr<QWidget> m_window;
    QPointer<CampusSettings> m_section;
};

void CampusSettingsTest::initTestCase()
{
    ui::setNoticeDuration(60s);
}

void CampusSettingsTest::init()
{
    QVERIFY(m_dev.data.isValid());
    m_platform = MemoryPlatform();
    QVERIFY2(m_dev.start(m_platform), m_dev.server ? qPrintable(m_dev.server->errors()) : "");
}

void CampusSettingsTest::cleanup()
{
    m_window.reset();
    m_account.reset();
    m_dev.stop();
    drain();
}

json CampusSettingsTest::call(const QString &path, std::optional<json> body)
{
    return m_dev.call(path, std::move(body));
}

void CampusSettingsTest::grant(const QString &source)
{
    json timetable = call(QStringLiteral("/api/campus/tqu/timetable"));
    call(QStringLiteral("/api/campus/tqu/permissions"),
         json {{"version", timetable["version"]},
               {"enabled", true},
               {"full", false},
               {"source_id", source.toStdString()},
               {"consent_version", "tqu-timetable-v1"}});
    call(QStringLiteral("/api/campus/tqu/services/messages/connect"),
         json {{"version", 0},
               {"source_id", source.toStdString()},
               {"cookies", "SESSION=abc; source=app"},
               {"consent_version", "tqu-server-query-v1"},
               {"allow_unread_detail", false}});
}

void CampusSettingsTest::storeLogin(const QString &source)
{
    m_dev.storeLogin(m_platform, source);
}

CampusSettings *CampusSettingsTest::open()
{
    m_window.reset();
    m_account = std::make_unique<campus::CampusAccount>(*m_dev.client, m_platform.platform(),
                                                        QStringLiteral("alice"));
    m_window = std::make_unique<QWidget>();
    m_window->resize(800, 1200);
    auto *layout = new QVBoxLayout(m_window.get());
    m_section = new CampusSettings(*m_account);
    layout->addWidget(m_section);
    m_window->show();
    if (!QTest::qWaitFor([this] { return !m_section->loading(); }, 20000))
        qWarning("the campus section did not load");
    return m_section;
}

QDialog *CampusSettingsTest::dialog() const
{
    return m_section ? m_section->findChild<QDialog *>(QStringLiteral("campus-confirm-dialog"))
                     : nullptr;
}

void CampusSettingsTest::tolerantReads_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("expected");
    // expected: timetable version/enabled/full/source/term count; grades version/enabled/
    // source/count/synced; messages version/enabled/state/source/detail.
    QTest::newRow("not an object")
        << QByteArray("[1,2]") << QByteArray("0 0 0 - 0|0 0 - 0 -|0 0  - 0");
    QTest::newRow("nothing") << QByteArray("{}") << QByteArray("0 0 0 - 0|0 0 - 0 -|0 0  - 0");
    QTest::newRow("wrong types") << QByteArray(
        "{\"version\":\"7\",\"enabled\":1,\"full\":\"true\",\"source_id\":5,"
        "\"terms\":{},\"count\":2.5,\"synced_at\":\"x\","
        "\"messages\":[true]}") << QByteArray("0 0 0 - 0|0 0 - 0 -|0 0  - 0");
    QTest::newRow("well formed") << QByteArray(
        "{\"version\":3,\"enabled\":true,\"full\":true,\"source_id\":\"s\","
        "\"terms\":[{\"year\":2024,\"semester\":1,\"synced_at\":1700000000},"
        "{\"year\":\"2024\",\"semester\":2},7,{\"year\":2025,\"semester\":1}],"
        "\"count\":4,\"synced_at\":1700000000,"
        "\"messages\":{\"version\":2,\"enabled\":true,\"state\":\"connected\","
        "\"source_id\":\"s\",\"allow_unread_detail\":true}}")
                                 << QByteArray("3 1 1 s 2|3 1 s 4 1700000000|2 1 connected s 1");
    QTest::newRow("service members wrongly typed")
        << QByteArray("{\"messages\":{\"version\":1.5,\"enabled\":\"yes\",\"state\":3,"
                      "\"source_id\":[],\"allow_unread_detail\":1}}")
        << QByteArray("0 0 0 - 0|0 0 - 0 -|0 0  - 0");
    QTest::newRow("too large a version") << QByteArray("{\"version\":18446744073709551615}")
                                         << QByteArray("0 0 0 - 0|0 0 - 0 -|0 0  - 0");
}

void CampusSettingsTest::tolerantReads()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, expected);
    const json value = json::parse(answer.toStdString());
    const campus_api::TimetableState timetable = campus_api::readTimetable(value);
    const campus_api::GradesState grades = campus_api::readGrades(value);
    const campus_api::ServiceState messages
        = campus_api::readService(value, QStringLiteral("messages"));
    const auto flag = [](bool on) {
        return on ? QStringLiteral("1") : QStringLiteral("0");
    };
    const QString seen
        = QStringList {QString::number(timetable.version), flag(timetable.enabled),
                       flag(timetable.full), timetable.sourceId.value_or(QStringLiteral("-")),
                       QString::number(timetable.terms.size())}
              .join(u' ')
        + u'|'
        + QStringList {QString::number(grades.version), flag(grades.enabled),
                       grades.sourceId.value_or(QStringLiteral("-")), QString::number(grades.count),
                       grades.syncedAt ? QString::number(*grades.syncedAt) : QStringLiteral("-")}
              .join(u' ')
        + u'|'
        + QStringList {QString::number(messages.version), flag(messages.enabled), messages.state,
                       messages.sourceId.value_or(QStringLiteral("-")),
                       flag(messages.allowUnreadDetail)}
              .join(u' ');
    QCOMPARE(seen, QString::fromUtf8(expected));
}

void CampusSettingsTest::dialogs_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("confirmLabel");
    QTest::newRow("timetable off") << "campus-timetable"
                                   << "关闭课表访问"
                                   << "关闭后，芷岫就不能再查看或同步您的课表了，我们也会删除服务器"
                                      "保存的课表。本设备的学校登录"
                                      "会保留，已有聊天和文件不会随之删除。"
                                   << "关闭并删除";
    QTest::newRow("complete timetable on")
        << "campus-full"
        << "允许完整课表访问"
        << "这样芷岫还能帮您查老师、教室等信息。您课表里的教师、教室、教学班、课程性质、备注等全部"
           "字"
           "段都会上传。学校登录凭据和其他校园业务不在其中。开启后，再同步一次课表就好了。"
        << "允许完整访问";
    QTest::newRow("grades on") << "campus-grades"
                               << "允许访问成绩与学分"
                               << "开启后，芷岫可以帮您查看成绩和学分。我们只上传课程名称、课程代码"
                                  "、学年学期、成绩、学分、"
                                  "绩点、课程性质、考试性质和成绩备注，不上传学校登录凭据、学号或姓"
                                  "名。数据加密保存，回答时相"
                                  "关内容会交给模型服务处理。是否开放成绩，由您单独决定。"
                               << "允许访问";
    QTest::newRow("study status on") << "campus-service-study_status"
                                     << "允许查询学业状态"
                                     << serviceCommon()
            + "\n\n您可以直接问芷岫：还差多少学分、哪些课已经修完、培养方案有哪些要求。"
                                     << "同意并连接";
    QTest::newRow("empty classroom on") << "campus-service-empty_classroom"
                                        << "允许查询空闲教室"
                                        << serviceCommon()
            + "\n\n告诉芷岫您想去的校区和时间，就能查空闲教室。结果来自学校课表，现场是否有人还需要"
              "您到场看看。"
                                        << "同意并连接";
    QTest::newRow("messages off")
        << "campus-service-messages"
        << "关闭智慧青棠消息"
        << "关闭后，芷岫就不能再帮您查询智慧青棠消息了。我们会删除这个功能在服务器保存的登录会话和"
           "查询缓存，已有聊天会保留。"
        << "关闭并删除";
    QTest::newRow("unread detail on")
        << "campus-unread-detail"
        << "读取未读消息完整正文"
        << "想让芷岫帮您看未读消息的完整内容吗？芷岫不会主动标记已读，但学校可能在打开正文时自动把"
           "消息变成已读，目前还无法确认。如果您介意，可以先不开，芷岫仍能帮您看列表和摘要。"
        << "我了解并允许";
    QTest::newRow("login again")
        << "campus-login"
        << "重新登录棠大账号"
        << "准备换个账号，或重新验证登录吗？我们会先关闭校园访问，清除服务器保存的校园数据和连接。"
           "登录后，您可以重新选择要开启的功能。"
        << "继续重新登录";
    QTest::newRow("logout") << "campus-logout"
                            << "退出棠大登录"
                            << "退出后，我们会清除本设备上的学校登录，关闭全部校园访问，并删除服务"
                               "器保存的校园数据和连接"
                               "。已有聊天会保留。"
                            << "退出并关闭访问";
}

// Each question word for word; answering no (or dismissing) changes nothing anywhere.
void CampusSettingsTest::dialogs()
{
    QFETCH(QString, control);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(QString, confirmLabel);
    grant(kSource);
    storeLogin(kSource);
    const QString before = dumped(call(QStringLiteral("/api/test/campus")));
    CampusSettings *section = open();
    QVERIFY(!section->error());
    if (auto *row = section->findChild<ui::SwitchRow *>(control)) {
        QVERIFY(row->isVisible() && row->toggle()->isEnabled());
        row->toggle()->setFocus();
        QTest::keyClick(row->toggle(), Qt::Key_Space);
    } else {
        auto *button = section->findChild<QPushButton *>(control);
        QVERIFY(button && button->isVisible() && button->isEnabled());
        button->click();
    }
    QVERIFY(QTest::qWaitFor([this] { return dialog() && dialog()->isVisible(); }, 5000));
    QCOMPARE(dialog()->windowTitle(), title);
    QCOMPARE(dialog()->findChild<QLabel *>(QStringLiteral("campus-confirm-body"))->text(), body);
    // The question opens on its text: a key pressed out of habit gives no consent.
    QCOMPARE(dialog()->focusWidget(),
             dialog()->findChild<QLabel *>(QStringLiteral("campus-confirm-body")));
    QCOMPARE(dialog()->findChild<QPushButton *>(QStringLiteral("campus-confirm-accept"))->text(),
             confirmLabel);
    QCOMPARE(dialog()->findChild<QPushButton *>(QStringLiteral("campus-confirm-cancel"))->text(),
             QStringLiteral("取消"));
    // Half the rows answer with the cancel button, the others dismiss the dialog.
    if (QTest::currentDataTag()[0] < 'm')
        dialog()->findChild<QPushButton *>(QStringLiteral("campus-confirm-cancel"))->click();
    else
        QTest::keyClick(dialog(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([this] { return !dialog() || !dialog()->isVisible(); }, 5000));
    QTest::qWait(50);
    QVERIFY(!dialog() || !dialog()->isVisible());
    QVERIFY(!section->busy());
    QCOMPARE(dumped(call(QStringLiteral("/api/test/campus"))), before);
    QVERIFY(section->session()->sourceId());
    if (auto *row = section->findChild<ui::SwitchRow *>(control)) {
        const bool stored = control == u"campus-timetable" ? true
            : control == u"campus-service-messages"        ? true
                                                           : false;
        QCOMPARE(row->toggle()->isChecked(), stored);
    }
}

void CampusSettingsTest::serviceLines_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("line");
    QTest::newRow("connected") << "connected"
                               << "已连接，直接问芷岫就好";
    QTest::newRow("school unavailable") << "school_unavailable"
                                        << "学校暂时没连上，正在自动恢复，授权还在";
    QTest::newRow("format changed") << "school_format_changed"
                                    << "学校暂时没连上，正在自动恢复，授权还在";
    QTest::newRow("too large") << "school_response_too_large"
                               << "学校暂时没连上，正在自动恢复，授权还在";
    QTest::newRow("login required") << "login_required"
                                    << "学校连接过期了，请重新连接";
    QTest::newRow("verification") << "verification_required"
                                  << "学校连接过期了，请重新连接";
}

// What the service found is what the switch's line says; another device's timetable has no
// sync here.
void CampusSettingsTest::serviceLines()
{
    QFETCH(QString, state);
    QFETCH(QString, line);
    grant(kOtherSource);
    storeLogin(kSource);
    call(QStringLiteral("/api/test/campus/service"),
         json {{"key", "messages"}, {"state", state.toStdString()}});
    CampusSettings *section = open();
    auto *messages = section->findChild<ui::SwitchRow *>(QStringLiteral("campus-service-messages"));
    QVERIFY(messages->toggle()->isChecked());
    QCOMPARE(messages->subtitleLabel()->text(), line);
    QCOMPARE(messages->subtitleLabel()->textFormat(), Qt::PlainText);
    QVERIFY(section->findChild<QWidget *>(QStringLiteral("campus-unread-detail"))->isVisible());
    QVERIFY(
        section->findChild<QWidget *>(QStringLiteral("campus-reconnect-messages"))->isVisible());
    auto *study
        = section->findChild<ui::SwitchRow *>(QStringLiteral("campus-service-study_status"));
    QCOMPARE(study->subtitleLabel()->text(),
             QStringLiteral("由您选择是否开启，连接保存在学校管理的服务器"));
    QVERIFY(section->findChild<QWidget *>(QStringLiteral("campus-other-device"))->isVisible());
    QVERIFY(!section->findChild<QWidget *>(QStringLiteral("campus-sync"))->isVisible());
    QCOMPARE(section->findChild<QLabel *>(QStringLiteral("campus-status"))->text(),
             QStringLiteral("已登录"));
}

// A secure store that cannot be read hides neither the grants nor the way to switch them off.
void CampusSettingsTest::unreadableLocalRecordsStillShowTheGrants()
{
    grant(kOtherSource);
    m_platform.secureStore->failReads = true;
    CampusSettings *section = open();
    QVERIFY(section->error());
    QVERIFY(!section->error()->isEmpty());
    QVERIFY(!section->session()->sourceId());
    auto *timetable = section->findChild<ui::SwitchRow *>(QStringLiteral("campus-timetable"));
    QVERIFY(timetable->toggle()->isChecked());
    QVERIFY(timetable->toggle()->isEnabled());
    timetable->toggle()->click();
    QVERIFY(QTest::qWaitFor([this] { return dialog() && dialog()->isVisible(); }, 5000));
    dialog()->findChild<QPushButton *>(QStringLiteral("campus-confirm-accept"))->click();
    QVERIFY(QTest::qWaitFor(
        [section] { return !section->busy() && !section->timetableState().enabled; }, 10000));
    QVERIFY(!section->error());
    const json stored = call(QStringLiteral("/api/campus/tqu/timetable"));
    QCOMPARE(stored.value("enabled", true), false);
    QVERIFY(!timetable->toggle()->isChecked());
}

// Logging out while the service cannot be reached still removes the login and the password from
// the device; the next load after a restart revokes what that login fed, and only that.
void CampusSettingsTest::offlineLogoutForgetsAndRevokesLater()
{
    grant(kSource);
    // Grades fed by another device stay.
    call(QStringLiteral("/api/campus/tqu/grades/permissions"),
         json {{"version", 0}, {"enabled", true}, {"source_id", kOtherSource.toStdString()}});
    storeLogin(kSource);
    CampusSettings *section = open();
    QVERIFY(section->session()->savedLogin());
    QCOMPARE(section->session()->sourceId().value_or(QString()), kSource);
    const int port = m_dev.server->origin().port();
    m_dev.server->stop();

    section->findChild<QPushButton *>(QStringLiteral("campus-logout"))->click();
    QVERIFY(QTest::qWaitFor([this] { return dialog() && dialog()->isVisible(); }, 5000));
    dialog()->findChild<QPushButton *>(QStringLiteral("campus-confirm-accept"))->click();
    QVERIFY(QTest::qWaitFor([section] { return section->busy(); }, 5000));
    // A second logout while the first runs asks nothing.
    section->findChild<QPushButton *>(QStringLiteral("campus-logout"))->click();
    QVERIFY(QTest::qWaitFor([section] { return !section->busy(); }, 20000));
    QVERIFY(!dialog() || !dialog()->isVisible());
    QCOMPARE(section->error().value_or(QString()),
             QStringLiteral("已退出本机学校登录；服务器上的校园数据会在联网后删除"));
    QVERIFY(m_platform.secureStore->values.isEmpty());
    QVERIFY(!section->session()->sourceId());
    QVERIFY(!section->session()->savedLogin());
    QCOMPARE(section->findChild<QLabel *>(QStringLiteral("campus-status"))->text(),
             QStringLiteral("统一身份认证"));
    // The failure is said where the user is, not only in the line under the header.
    auto *notice = m_window->findChild<QLabel *>(QStringLiteral("notice-text"));
    QVERIFY(notice && notice->isVisible());
    QCOMPARE(notice->text(), *section->error());
    // What the forgotten login fed shows as leaving; another device's grades stay.
    for (const char *name : {"campus-timetable", "campus-service-messages"}) {
        auto *row = section->findChild<ui::SwitchRow *>(QString::fromLatin1(name));
        QVERIFY2(!row->toggle()->isChecked() && !row->toggle()->isEnabled(), name);
        QCOMPARE(row->subtitleLabel()->text(), QStringLiteral("已退出本机学校登录，联网后删除"));
    }
    QVERIFY(section->findChild<ui::SwitchRow *>(QStringLiteral("campus-grades"))
                ->toggle()
                ->isChecked());
    const QString marker = campus::CampusAccount::revocationKey(section->session()->storageKey());
    QCOMPARE(m_platform.preferences->string(marker).value_or(QString()), kSource);

    // The app starts again once the service is back.
    m_window.reset();
    m_account.reset();
    drain();
    QVERIFY(m_dev.startAt(port));
    CampusSettings *again = open();
    QVERIFY(!again->error());
    QVERIFY(!m_platform.preferences->contains(marker));
    QVERIFY(!again->timetableState().enabled);
    QVERIFY(!again->serviceState(QStringLiteral("messages")).enabled);
    QVERIFY(again->gradesState().enabled);
    const json stored = call(QStringLiteral("/api/test/campus"));
    QCOMPARE(dumped(stored["services"]["messages"].value("cookies", json())),
             QStringLiteral("null"));
    QVERIFY(!call(QStringLiteral("/api/campus/tqu/timetable")).value("enabled", true));
    QVERIFY(call(QStringLiteral("/api/campus/tqu/grades")).value("enabled", false));
}

// The ledger lists what the service holds under each grant and what this device sent, and its
// "撤回" goes through the same question as the switch.
void CampusSettingsTest::ledgerShowsGrantsAndRevokesOne()
{
    grant(kSource);
    storeLogin(kSource);
    campus::TquSession probe(m_dev.client->origin(), QStringLiteral("alice"),
                             m_platform.secureStore, m_platform.random);
    campus::CampusUploadLog(*m_platform.preferences,
                            probe.storageKey() + QStringLiteral(".uploads"))
        .add({QStringLiteral("messages"), 1700000000, QStringLiteral("tqu-server-query-v1"),
              QStringLiteral("登录会话（SESSION）")});
    CampusSettings *section = open();
    auto titles = [section] {
        QStringList shown;
        for (int i = 0;; ++i) {
            auto *row
                = section->findChild<ui::ListRow *>(QStringLiteral("campus-ledger-%1").arg(i));
            if (!row)
                return shown;
            shown << row->titleLabel()->text();
        }
    };
    QCOMPARE(titles(),
             (QStringList {QStringLiteral("课程表"), QStringLiteral("智慧青棠消息"),
                           QStringLiteral("本设备上传：智慧青棠消息")}));
    QVERIFY(!section->findChild<QPushButton *>(QStringLiteral("campus-revoke-grades")));
    auto *revoke = section->findChild<QPushButton *>(QStringLiteral("campus-revoke-messages"));
    QVERIFY(revoke);
    QVERIFY(QTest::qWaitFor([revoke] { return revoke->isVisible(); }, 5000));
    QCOMPARE(revoke->accessibleName(), QStringLiteral("撤回智慧青棠消息"));
    revoke->click();
    QVERIFY(QTest::qWaitFor([this] { return dialog() && dialog()->isVisible(); }, 5000));
    QCOMPARE(dialog()->windowTitle(), QStringLiteral("关闭智慧青棠消息"));
    dialog()->findChild<QPushButton *>(QStringLiteral("campus-confirm-accept"))->click();
    QVERIFY(QTest::qWaitFor(
        [section] {
            return !section->busy() && !section->serviceState(QStringLiteral("messages")).enabled;
        },
        10000));
    const json stored = call(QStringLiteral("/api/test/campus"));
    QVERIFY2(!stored["services"]["messages"].value("cookies", json()).is_string(),
             qPrintable(dumped(stored)));
    // The grant is gone; what the device once sent stays in its own log.
    QCOMPARE(titles(),
             (QStringList {QStringLiteral("课程表"), QStringLiteral("本设备上传：智慧青棠消息")}));
}

// A sync started at the bottom of a long settings page: the campus browser comes over the page
// and goes, the page comes back where it was and the failure is said in view.
void CampusSettingsTest::visitKeepsThePlaceAndSaysTheFailureThere()
{
    grant(kSource);
    storeLogin(kSource);
    // The login knows whose it is, so the school's answer is taken.
    const campus::TquSession probe(m_dev.client->origin(), QStringLiteral("alice"),
                                   m_platform.secureStore, m_platform.random);
    m_platform.secureStore->values[probe.storageKey()] = QString::fromStdString(json {
        {"source_id", kSource.toStdString()},
        {"cookies", json::object()},
        {"consent_version", "tqu-timetable-v1"},
        {"cas_username", "2023001"}}.dump());
    testing::FakeWebEngine *engine = nullptr;
    CampusSettingsOptions options;
    options.browser.settleDelay = 1ms;
    options.browser.recheckDelay = 5ms;
    options.browser.asset = [](const QString &name) -> QString {
        return QStringLiteral("/*") + name + QStringLiteral("*/");
    };
    options.browser.makeController = [&] {
        auto made = std::make_unique<testing::FakeWebEngine>();
        engine = made.get();
        campus::TquBrowserOptions browser;
        browser.tempDirectory = m_temp.path();
        return std::make_unique<campus::TquBrowserController>(std::move(made), browser);
    };
    m_account = std::make_unique<campus::CampusAccount>(*m_dev.client, m_platform.platform(),
                                                        QStringLiteral("alice"));
    m_window = std::make_unique<QWidget>();
    m_window->resize(800, 600);
    auto *layout = new QVBoxLayout(m_window.get());
    auto *navigator = new ui::Navigator(m_window.get());
    layout->addWidget(navigator);
    // As the settings screen holds it: other sections above, in one scroll area.
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    auto *above = new QWidget(content);
    above->setMinimumHeight(900);
    column->addWidget(above);
    m_section = new CampusSettings(*m_account, std::move(options), content);
    column->addWidget(m_section);
    scroll->setWidget(content);
    navigator->setRoot(scroll);
    m_window->show();
    QVERIFY(QTest::qWaitFor([this] { return !m_section->loading(); }, 20000));
    auto *sync = m_section->findChild<QPushButton *>(QStringLiteral("campus-sync"));
    QVERIFY(sync && sync->isVisible());
    drain();
    scroll->ensureWidgetVisible(sync);
    const int place = scroll->verticalScrollBar()->value();
    QVERIFY(place > 0);
    sync->setFocus();
    sync->click();

    // The school names a term the app cannot place.
    QVERIFY(QTest::qWaitFor([&] { return engine && !engine->loaded.isEmpty(); }, 10000));
    const auto nonce = [&] {
        static const QRegularExpression pattern(QStringLiteral("const nonce = \"([^\"]+)\""));
        for (qsizetype i = engine->scripts.size() - 1; i >= 0; --i)
            if (const QRegularExpressionMatch match = pattern.match(engine->scripts.at(i));
                match.hasMatch())
                return match.captured(1).toStdString();
        return std::string();
    };
    const auto reading = [&](json message) {
        message["nonce"] = nonce();
        engine->post(QStringLiteral("ZhixiuTimetable"), QString::fromStdString(message.dump()));
    };
    const QString jw = QStringLiteral("https://") + campus::schoolHosts().academicAffairs;
    const QUrl timetable(
        jw + QStringLiteral("/kbcx/xskbcx_cxXskbcxIndex.html?gnmkdm=N2151&layout=default"));
    // Signed in at the school: its academic site keeps a session.
    QNetworkCookie session(QByteArrayLiteral("JSESSIONID"), QByteArrayLiteral("jw-1"));
    session.setDomain(campus::schoolHosts().academicAffairs);
    session.setPath(QStringLiteral("/"));
    engine->siteSets(session);
    QVERIFY(engine->show(QUrl(jw + QStringLiteral("/xtgl/index_initMenu.html"))));
    QVERIFY(QTest::qWaitFor([&] { return !nonce().empty(); }, 10000));
    reading({{"openTimetable", true}});
    QVERIFY(QTest::qWaitFor([&] { return engine->loaded.last() == timetable; }, 10000));
    const std::string first = nonce();
    QVERIFY(engine->show(timetable));
    QVERIFY(QTest::qWaitFor([&] { return nonce() != first; }, 10000));
    reading({{"data", {{"year", 2025}, {"semester", 4}, {"kbList", json::array()}}},
             {"student", "2023001"}});
    QVERIFY(
        QTest::qWaitFor([&] { return navigator->pages().isEmpty() && !m_section->busy(); }, 10000));

    const QString failure = QStringLiteral("未能识别学校当前学期，请稍后重试");
    QCOMPARE(m_section->error().value_or(QString()), failure);
    QCOMPARE(scroll->verticalScrollBar()->value(), place);
    QCOMPARE(QApplication::focusWidget(), sync);
    QVERIFY(scroll->viewport()->rect().contains(
        QRect(sync->mapTo(scroll->viewport(), QPoint()), sync->size())));
    auto *notice = m_window->findChild<QLabel *>(QStringLiteral("notice-text"));
    QVERIFY(notice && notice->isVisible());
    QCOMPARE(notice->text(), failure);
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    CampusSettingsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_settings_test.moc"
