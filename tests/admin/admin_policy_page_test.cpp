// The policy page against a scripted service: what it shows of a policy and exactly what it
// sends back.

#include "admin/admin_policy_page.h"
#include "await.h"
#include "memory_platform.h"
#include "page_host.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "session/session.h"
#include "ui/list_row.h"
#include "ui/navigator.h"
#include "ui/notice.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

const QByteArray kAccount = "/api/admin/users/7/policy";
const QByteArray kService = "/api/admin/policy";

} // namespace

class AdminPolicyPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ui::setNoticeDuration(60s); }
    void init();
    void cleanup();

    void accountWithoutOwnLimitSavesNull();
    void ownLimitOfFiftyIsSent();
    void inheritAllClearsBothRules();
    void wholeServiceSendsAnUntouchedNullBindingBack();
    void refusedLimitsSendNothing();
    void failedSaveKeepsTheEdits();
    void leavingWithUnsavedEdits_data();
    void leavingWithUnsavedEdits();

private:
    AdminPolicyPage *open(bool account);
    QAbstractButton *button(const QString &name) const;
    void clickSave();
    // Bodies of the POSTs received, in order.
    QList<QByteArray> saved() const;

    std::unique_ptr<ScriptedServer> m_service;
    MemoryPlatform m_platform;
    PageHost m_host;
    QPointer<AdminPolicyPage> m_page;
    json m_policy;
    // What a POST gets: the policy after saving, or this refusal.
    std::optional<ScriptedReply> m_refusal;
};

void AdminPolicyPageTest::init()
{
    m_service = std::make_unique<ScriptedServer>();
    m_refusal.reset();
    m_policy
        = json {{"version", 3},
                {"settings", {{"campus_binding_required", nullptr}}},
                {"effective", {{"campus_binding_required", false}, {"daily_message_limit", 0}}}};
    m_service->script = [this](const ReceivedRequest &request) {
        if (request.method == "POST" && m_refusal)
            return *m_refusal;
        return ScriptedReply {200, QByteArray::fromStdString(m_policy.dump())};
    };
    m_platform = MemoryPlatform();
}

void AdminPolicyPageTest::cleanup()
{
    m_host.reset();
    m_service.reset();
    drain();
}

AdminPolicyPage *AdminPolicyPageTest::open(bool account)
{
    Session &session = m_host.start(m_platform, m_service->base(), QStringLiteral("token"));
    const std::optional<json> target
        = account ? std::optional<json>(json {{"id", 7}, {"username", "小明"}}) : std::nullopt;
    m_page = new AdminPolicyPage(session, target);
    m_host.show(m_page);
    if (!QTest::qWaitFor([this] { return !m_page->loading(); }, 10000))
        qWarning("the policy did not load");
    QCoreApplication::processEvents();
    return m_page;
}

QAbstractButton *AdminPolicyPageTest::button(const QString &name) const
{
    return m_host.window->findChild<QAbstractButton *>(name);
}

void AdminPolicyPageTest::clickSave()
{
    QCoreApplication::processEvents();
    QVERIFY(button(QStringLiteral("policy-save"))->isEnabled());
    QTest::mouseClick(button(QStringLiteral("policy-save")), Qt::LeftButton);
    QTRY_VERIFY(!m_page->loading());
}

QList<QByteArray> AdminPolicyPageTest::saved() const
{
    QList<QByteArray> bodies;
    for (const ReceivedRequest &request : m_service->received)
        if (request.method == "POST")
            bodies << request.body;
    return bodies;
}

void AdminPolicyPageTest::accountWithoutOwnLimitSavesNull()
{
    open(true);
    QCOMPARE(m_service->received.first().target, kAccount);
    QVERIFY(!button(QStringLiteral("policy-individual-switch"))->isChecked());
    auto *limit = m_host.window->findChild<QLineEdit *>(QStringLiteral("policy-limit"));
    QCOMPARE(limit->text(), QStringLiteral("0"));
    QVERIFY(!limit->isEnabled());
    QCOMPARE(m_host.window->findChild<ui::ListRow *>(QStringLiteral("policy-effective"))
                 ->subtitleLabel()
                 ->text(),
             QStringLiteral("无需校园绑定 · 消息不限量"));
    QVERIFY(!button(QStringLiteral("policy-save"))->isEnabled());

    auto *binding = m_host.window->findChild<QComboBox *>(QStringLiteral("policy-binding"));
    QCOMPARE(binding->currentText(), QStringLiteral("跟随全站"));
    binding->setCurrentIndex(binding->findText(QStringLiteral("需要校园绑定")));
    Q_EMIT binding->activated(binding->currentIndex());
    clickSave();
    QCOMPARE(saved(),
             QList<QByteArray> {R"({"version":3,"settings":{"campus_binding_required":true,)"
                                R"("daily_message_limit":null}})"});
    QTRY_COMPARE(m_host.window->findChild<QLabel *>(QStringLiteral("notice-text"))->text(),
                 QStringLiteral("已保存，立即生效"));
}

void AdminPolicyPageTest::ownLimitOfFiftyIsSent()
{
    open(true);
    QTest::mouseClick(button(QStringLiteral("policy-individual-switch")), Qt::LeftButton);
    auto *limit = m_host.window->findChild<QLineEdit *>(QStringLiteral("policy-limit"));
    QVERIFY(limit->isEnabled());
    limit->selectAll();
    QTest::keyClicks(limit, QStringLiteral("50"));
    clickSave();
    QCOMPARE(saved(),
             QList<QByteArray> {R"({"version":3,"settings":{"campus_binding_required":null,)"
                                R"("daily_message_limit":50}})"});
}

void AdminPolicyPageTest::inheritAllClearsBothRules()
{
    m_policy["settings"] = json {{"campus_binding_required", false}, {"daily_message_limit", 5}};
    m_policy["effective"] = json {{"campus_binding_required", false}, {"daily_message_limit", 5}};
    open(true);
    QVERIFY(button(QStringLiteral("policy-individual-switch"))->isChecked());
    QCOMPARE(m_host.window->findChild<QLineEdit *>(QStringLiteral("policy-limit"))->text(),
             QStringLiteral("5"));
    QCOMPARE(m_host.window->findChild<ui::ListRow *>(QStringLiteral("policy-effective"))
                 ->subtitleLabel()
                 ->text(),
             QStringLiteral("无需校园绑定 · 每天 5 条消息"));
    QTest::mouseClick(button(QStringLiteral("policy-inherit-all")), Qt::LeftButton);
    QCOMPARE(m_host.window->findChild<QComboBox *>(QStringLiteral("policy-binding"))->currentText(),
             QStringLiteral("跟随全站"));
    clickSave();
    QCOMPARE(saved(),
             QList<QByteArray> {R"({"version":3,"settings":{"campus_binding_required":null,)"
                                R"("daily_message_limit":null}})"});
}

void AdminPolicyPageTest::wholeServiceSendsAnUntouchedNullBindingBack()
{
    m_policy = json {{"version", 1},
                     {"settings",
                      {{"registration_enabled", false},
                       {"campus_binding_required", nullptr},
                       {"daily_message_limit", 20}}},
                     {"email_ready", true},
                     {"updated_at", 1700000000},
                     {"updated_by", "root"}};
    open(false);
    QCOMPARE(m_service->received.first().target, kService);
    QVERIFY(!button(QStringLiteral("policy-binding-switch"))->isChecked());
    QCOMPARE(m_host.window->findChild<ui::ListRow *>(QStringLiteral("policy-mail"))
                 ->subtitleLabel()
                 ->text(),
             QStringLiteral("邮件服务已配置"));
    QCOMPARE(m_host.window->findChild<QLabel *>(QStringLiteral("policy-updated"))->text(),
             QStringLiteral("最近保存：2023-11-15 06:13 · root"));
    QTest::mouseClick(button(QStringLiteral("policy-registration-switch")), Qt::LeftButton);
    clickSave();
    QCOMPARE(saved(),
             QList<QByteArray> {R"({"version":1,"settings":{"registration_enabled":true,)"
                                R"("campus_binding_required":null,)"
                                R"("daily_message_limit":20}})"});
}

void AdminPolicyPageTest::refusedLimitsSendNothing()
{
    m_policy["settings"]["daily_message_limit"] = 10;
    open(true);
    auto *limit = m_host.window->findChild<QLineEdit *>(QStringLiteral("policy-limit"));
    for (const QString &text : {QStringLiteral("100001"), QStringLiteral("-1")}) {
        limit->selectAll();
        QTest::keyClicks(limit, text);
        clickSave();
        QCOMPARE(m_host.window->findChild<QLabel *>(QStringLiteral("policy-limit-error"))->text(),
                 QStringLiteral("请输入 0～100000 的整数"));
    }
    QVERIFY(saved().isEmpty());
    limit->selectAll();
    QTest::keyClicks(limit, QStringLiteral("0"));
    clickSave();
    QCOMPARE(saved().size(), 1);
}

void AdminPolicyPageTest::failedSaveKeepsTheEdits()
{
    m_refusal = ScriptedReply {409, R"({"detail":"设置已被其他管理员更新，请重新加载后再保存。"})"};
    open(true);
    QTest::mouseClick(button(QStringLiteral("policy-individual-switch")), Qt::LeftButton);
    auto *limit = m_host.window->findChild<QLineEdit *>(QStringLiteral("policy-limit"));
    limit->selectAll();
    QTest::keyClicks(limit, QStringLiteral("7"));
    clickSave();
    QCOMPARE(m_host.window->findChild<QLabel *>(QStringLiteral("policy-error"))->text(),
             QStringLiteral("设置已被其他管理员更新，请重新加载后再保存。"));
    QVERIFY(m_page->unsaved());
    QCOMPARE(limit->text(), QStringLiteral("7"));
    QVERIFY(button(QStringLiteral("policy-individual-switch"))->isChecked());
    QVERIFY(button(QStringLiteral("policy-save"))->isEnabled());
}

void AdminPolicyPageTest::leavingWithUnsavedEdits_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("posts");

    QTest::newRow("keep editing") << "exit-stay" << false << false << 0;
    QTest::newRow("discard") << "exit-discard" << false << true << 0;
    QTest::newRow("save and leave") << "exit-save" << false << true << 1;
    QTest::newRow("refused save stays") << "exit-save" << true << false << 1;
}

void AdminPolicyPageTest::leavingWithUnsavedEdits()
{
    QFETCH(QString, answer);
    QFETCH(bool, refused);
    QFETCH(bool, closes);
    QFETCH(int, posts);
    if (refused)
        m_refusal
            = ScriptedReply {409, R"({"detail":"设置已被其他管理员更新，请重新加载后再保存。"})"};
    open(true);
    // Nothing edited yet: back goes at once.
    QVERIFY(!m_page->unsaved());
    QTest::mouseClick(button(QStringLiteral("policy-individual-switch")), Qt::LeftButton);
    QVERIFY(m_page->unsaved());
    m_page->goBack();
    QPointer<QWidget> dialog;
    QTRY_VERIFY((dialog = m_host.window->findChild<QWidget *>(QStringLiteral("exit-dialog")))
                && dialog->isVisible());
    QTest::mouseClick(dialog->findChild<QAbstractButton *>(answer), Qt::LeftButton);
    QTRY_COMPARE(saved().size(), posts);
    if (closes)
        QTRY_VERIFY(!m_page);
    else
        QTRY_VERIFY((!dialog || !dialog->isVisible()) && !m_page->loading());
    if (!closes) {
        QVERIFY(m_page->unsaved());
        QVERIFY(!m_page->isClosed());
    }
}

QTEST_MAIN(AdminPolicyPageTest)
#include "admin_policy_page_test.moc"
