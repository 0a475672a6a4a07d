// The administrators' pure helpers: times, clock times, the daily limit and the list query.

#include "admin/admin_page.h"
#include "admin/admin_policy_page.h"
#include "admin/admin_preferences_dialog.h"
#include "service/admin_api.h"

#include <QtTest>

using namespace zhixiu;
using json = nlohmann::ordered_json;

// Runs the administrators' text helpers over tables of inputs and expected results. Each _data
// slot fills a table, and Qt Test calls the slot of the same name without that suffix once per
// row, where QFETCH reads the columns by name and type. The rows share no state, so their order
// does not matter. Registering json as a metatype lets a column hold JSON values.
Q_DECLARE_METATYPE(json)

class AdminTextTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void adminTimeShows_data()
    {
        QTest::addColumn<json>("value");
        QTest::addColumn<QString>("shown");
        // The tests run in UTC+8.
        QTest::newRow("seconds") << json(1700000000) << "2023-11-15 06:13";
        // 1700000000 is 22:13:20 UTC, so this value is 22:13:59.9996; rounding to the millisecond
        // carries it into 22:14, where cutting off would still show 06:13.
        QTest::newRow("fractions round to the millisecond")
            << json(1700000039.9996) << "2023-11-15 06:14";
        QTest::newRow("the epoch") << json(0) << "1970-01-01 08:00";
        QTest::newRow("null") << json(nullptr) << "暂无";
        QTest::newRow("a string as it is") << json("昨天 <b>下午</b>") << "昨天 <b>下午</b>";
        QTest::newRow("a boolean") << json(true) << "true";
        QTest::newRow("an object") << json {{"at", 1}} << "{\"at\":1}";
        // This is 10000-01-01 00:00 UTC, the first second with a five-digit year; it comes back as
        // the number's JSON text, not as a date.
        QTest::newRow("past the year 9999") << json(253402300800LL) << "253402300800";
        QTest::newRow("far past any date") << json(1e300) << "1e+300";
        // The first second of the year 0; like the two rows above, it falls back to the number's
        // own text.
        QTest::newRow("before the year 1") << json(-62167219200LL) << "-62167219200";
    }

    void adminTimeShows()
    {
        QFETCH(json, value);
        QFETCH(QString, shown);
        QCOMPARE(adminTime(value), shown);
    }

    void minutesOfClockTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("minutes");
        // -1 can stand for no result, because the accepted times run from 0 to 1440.
        const int none = -1;
        // 24 * 60 + 0 = 1440; hour 24 is accepted with minute 0, while 24:30 below is refused.
        QTest::newRow("midnight at the end") << "24:00" << 1440;
        QTest::newRow("one hour digit") << "7:05" << 425;
        QTest::newRow("padded") << "08:00" << 480;
        QTest::newRow("unpadded") << "8:00" << 480;
        QTest::newRow("blanks around") << "  08:00 " << 480;
        QTest::newRow("midnight") << "0:00" << 0;
        QTest::newRow("past 24") << "24:30" << none;
        QTest::newRow("one minute digit") << "7:5" << none;
        QTest::newRow("sixty minutes") << "8:60" << none;
        QTest::newRow("three hour digits") << "123:00" << none;
        // These characters are digits to Unicode too, so a parser that asks QChar::isDigit would
        // let them through.
        QTest::newRow("full-width digits") << "０８:００" << none;
        QTest::newRow("empty") << "" << none;
        QTest::newRow("blank inside") << "8 :00" << none;
    }

    void minutesOfClockTimes()
    {
        QFETCH(QString, text);
        QFETCH(int, minutes);
        const std::optional<int> parsed = AdminPreferencesDialog::minutes(text);
        QCOMPARE(parsed.value_or(-1), minutes);
    }

    void dailyLimitAcceptsAsciiDigitsUpToOneHundredThousand_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("zero, unlimited") << "0" << true;
        QTest::newRow("the largest") << "100000" << true;
        QTest::newRow("leading zeros") << "007" << true;
        QTest::newRow("blanks around are ignored") << " 50 " << true;
        QTest::newRow("one too many") << "100001" << false;
        QTest::newRow("negative") << "-1" << false;
        QTest::newRow("plus sign") << "+5" << false;
        QTest::newRow("exponent") << "1e3" << false;
        QTest::newRow("fraction") << "2.5" << false;
        QTest::newRow("full-width digits") << "１２" << false;
        QTest::newRow("blank inside") << "5 0" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blanks only") << "   " << false;
        // Twenty digits exceed a 64-bit integer, so a failed conversion has to count as an error
        // too.
        QTest::newRow("huge") << "99999999999999999999" << false;
    }

    void dailyLimitAcceptsAsciiDigitsUpToOneHundredThousand()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const std::optional<QString> error = dailyLimitError(text);
        // An empty optional means the text was accepted; a refusal has one wording whatever the
        // reason.
        QCOMPARE(!error.has_value(), accepted);
        if (error)
            QCOMPARE(*error, QStringLiteral("请输入 0～100000 的整数"));
    }

    void usersQueryIsFormEncoded_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("path");
        // Form encoding turns the blank into +, which is why a typed + has to become %2B further
        // down.
        QTest::newRow("blank between")
            << "张 三" << 0 << "/api/admin/users?q=%E5%BC%A0+%E4%B8%89&offset=0";
        QTest::newRow("empty") << "" << 50 << "/api/admin/users?q=&offset=50";
        QTest::newRow("query characters")
            << "a+b&c=d#e" << 0 << "/api/admin/users?q=a%2Bb%26c%3Dd%23e&offset=0";
        QTest::newRow("unreserved stay") << "Ab9-._~" << 0 << "/api/admin/users?q=Ab9-._~&offset=0";
    }

    void usersQueryIsFormEncoded()
    {
        QFETCH(QString, query);
        QFETCH(int, offset);
        QFETCH(QString, path);
        QCOMPARE(admin_api::usersPath(query, offset), path);
    }

    void userBaseKeepsTheIdOnePathSegment_data()
    {
        QTest::addColumn<json>("account");
        QTest::addColumn<QString>("base");
        QTest::newRow("number") << json {{"id", 7}} << "/api/admin/users/7";
        QTest::newRow("text") << json {{"id", "u-7"}} << "/api/admin/users/u-7";
        // The dots stay as they are; escaping the slash keeps .. from becoming a segment of its
        // own, and escaping ? keeps a query from starting.
        QTest::newRow("slashes and query")
            << json {{"id", "../x?y"}} << "/api/admin/users/..%2Fx%3Fy";
        // An account without an id gives an empty last segment instead of an exception.
        QTest::newRow("missing") << json::object() << "/api/admin/users/";
        QTest::newRow("not an object") << json::array() << "/api/admin/users/";
    }

    void userBaseKeepsTheIdOnePathSegment()
    {
        QFETCH(json, account);
        QFETCH(QString, base);
        QCOMPARE(admin_api::userBase(account), base);
    }
};

QTEST_GUILESS_MAIN(AdminTextTest)
#include "admin_text_test.moc"
