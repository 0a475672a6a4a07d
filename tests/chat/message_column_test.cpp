#include "chat/message_column.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace zhixiu;

namespace {

// A row of a fixed height that its id gives.
class FixedRow : public QWidget
{
public:
    explicit FixedRow(int height)
        : m_height(height)
    { }
    QSize sizeHint() const override { return {100, m_height}; }

private:
    int m_height;
};

int heightOf(const QString &id)
{
    return 40 + int(qHash(id) % 5) * 20;
}

} // namespace

// The column against a model of plain rows: which row stands where after the model changes,
// where it stands, and which rows are built.
class MessageColumnTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rowsFollowTheModel_data();
    void rowsFollowTheModel();
    void readingPositionHeldAboveInsertions();
    void farRowsAreLetGoExceptTheFocusedOne();
    void tallHistoryIsPlacedAsAMovingWindow();

private:
    void open(int count);
    void apply(const QString &step);
    // Every built row is the model's row at its place and stands where the column says.
    void checkRows();
    QScrollBar *bar() const { return m_area->verticalScrollBar(); }
    int rowHeight(const QString &id) const { return m_rowHeight ? m_rowHeight : heightOf(id); }

    QStringList m_ids;
    // Every row's height when set, else the one its id gives.
    int m_rowHeight = 0;
    int m_next = 0;
    int m_built = 0;
    std::unique_ptr<QWidget> m_window;
    QScrollArea *m_area = nullptr;
    MessageColumn *m_column = nullptr;
};

void MessageColumnTest::init()
{
    m_ids.clear();
    m_rowHeight = 0;
    m_next = 0;
    m_built = 0;
    m_window = std::make_unique<QWidget>();
    m_window->resize(500, 400);
    auto *layout = new QVBoxLayout(m_window.get());
    m_area = new QScrollArea;
    m_area->setWidgetResizable(true);
    layout->addWidget(m_area);
    m_column = new MessageColumn(m_area,
                                 {[this](int index) { return m_ids.at(index); },
                                  [this](const QString &id) {
                                      return int(m_ids.indexOf(id));
                                  }},
                                 [this](int, const QString &id) {
                                     ++m_built;
                                     auto *row = new FixedRow(rowHeight(id));
                                     row->setObjectName(id);
                                     auto *edit = new QLineEdit(row);
                                     edit->setObjectName(QStringLiteral("edit-") + id);
                                     return row;
                                 });
    m_area->setWidget(m_column);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void MessageColumnTest::cleanup()
{
    m_window.reset();
}

void MessageColumnTest::open(int count)
{
    for (int i = 0; i < count; ++i)
        m_ids << QStringLiteral("r%1").arg(m_next++);
    m_column->reset(int(m_ids.size()));
    m_column->relayout();
}

// "+P:N" puts N new rows at P ("+end:N" after the last), "-P:N" takes N rows from P, "~P" has
// the row at P built again, "top" and "bottom" scroll to an end, "up" scrolls a page up.
void MessageColumnTest::apply(const QString &step)
{
    const auto place = [this](const QString &text) {
        return text == QLatin1String("end") ? int(m_ids.size()) : text.toInt();
    };
    if (step.startsWith(QLatin1Char('+'))) {
        const QStringList parts = step.mid(1).split(QLatin1Char(':'));
        const int at = place(parts[0]);
        const int count = parts[1].toInt();
        for (int i = 0; i < count; ++i)
            m_ids.insert(at + i, QStringLiteral("r%1").arg(m_next++));
        m_column->insertRows(at, count);
    } else if (step.startsWith(QLatin1Char('-'))) {
        const QStringList parts = step.mid(1).split(QLatin1Char(':'));
        const int at = place(parts[0]);
        const int count = parts[1].toInt();
        m_ids.remove(at, count);
        m_column->removeRows(at, count);
    } else if (step.startsWith(QLatin1Char('~'))) {
        m_column->refreshRow(place(step.mid(1)));
    } else if (step == QLatin1String("top")) {
        bar()->setValue(bar()->minimum());
    } else if (step == QLatin1String("bottom")) {
        bar()->setValue(bar()->maximum());
    } else if (step == QLatin1String("up")) {
        bar()->triggerAction(QAbstractSlider::SliderPageStepSub);
    }
    m_column->relayout();
}

void MessageColumnTest::checkRows()
{
    QCOMPARE(m_column->count(), int(m_ids.size()));
    int built = 0;
    for (int index = 0; index < m_column->count(); ++index) {
        QWidget *row = m_column->rowAt(index);
        if (!row)
            continue;
        ++built;
        QCOMPARE(row->objectName(), m_ids.at(index));
        QCOMPARE(row->y(), m_column->rowTopAt(index));
        QCOMPARE(row->height(), rowHeight(m_ids.at(index)));
        if (QWidget *next = m_column->rowAt(index + 1))
            QCOMPARE(next->y(), row->y() + row->height());
    }
    QCOMPARE(built, m_column->builtCount());
    // The viewport is covered by built rows, from the first row's top to the last one's bottom.
    const int last = m_column->count() - 1;
    const int top = std::max(bar()->value(), m_column->rowTopAt(0));
    const int bottom = std::min(bar()->value() + m_area->viewport()->height(),
                                m_column->rowTopAt(last) + rowHeight(m_ids.at(last)));
    for (int y = top; y < bottom; y += 10) {
        QWidget *at = m_column->childAt(100, y);
        QVERIFY2(at, qPrintable(QStringLiteral("nothing at %1").arg(y)));
    }
}

void MessageColumnTest::rowsFollowTheModel_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("atBottom");

    QTest::newRow("opens at the newest") << 200 << "" << true;
    QTest::newRow("appended while at the bottom") << 200 << "+end:1 +end:3" << true;
    QTest::newRow("caught up into the middle") << 200 << "+195:2 +150:1" << true;
    QTest::newRow("older rows at the front") << 200 << "top +0:20" << false;
    QTest::newRow("shown rows removed") << 200 << "-198:2 -0:1" << true;
    QTest::newRow("shown row built again") << 200 << "~197 ~199" << true;
    QTest::newRow("scrolled back and changed there")
        << 200 << "up up up +170:2 ~165 -160:1" << false;
    QTest::newRow("short list") << 3 << "+end:1 -0:1" << true;
}

void MessageColumnTest::rowsFollowTheModel()
{
    QFETCH(int, count);
    QFETCH(QString, steps);
    QFETCH(bool, atBottom);

    open(count);
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        apply(step);
        checkRows();
    }
    checkRows();
    QCOMPARE(bar()->value() == bar()->maximum(), atBottom);
    // The rows built are the ones around the viewport, not the whole column.
    QVERIFY(m_column->builtCount() < 40);
}

void MessageColumnTest::readingPositionHeldAboveInsertions()
{
    open(300);
    for (int i = 0; i < 5; ++i)
        apply(QStringLiteral("up"));
    const int first = m_column->rowHolding(m_column->childAt(100, bar()->value() + 5));
    QVERIFY(first > 0);
    const QString id = m_ids.at(first);
    const int shownAt = m_column->rowTopAt(first) - bar()->value();
    apply(QStringLiteral("+0:30"));
    apply(QStringLiteral("+end:4"));
    QCOMPARE(m_column->indexOf(id), first + 30);
    QCOMPARE(m_column->rowTopAt(first + 30) - bar()->value(), shownAt);
    checkRows();
}

void MessageColumnTest::farRowsAreLetGoExceptTheFocusedOne()
{
    open(3000);
    const QString focusedId = m_ids.last();
    QWidget *edit
        = m_column->row(focusedId)->findChild<QWidget *>(QStringLiteral("edit-") + focusedId);
    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());
    int most = 0;
    while (bar()->value() > bar()->minimum()) {
        apply(QStringLiteral("up"));
        most = std::max(most, m_column->builtCount());
    }
    checkRows();
    // Every row was built on the way, but only the ones near stay.
    QVERIFY(m_built >= 3000);
    QVERIFY2(most <= 160, qPrintable(QString::number(most)));
    QVERIFY(m_column->row(focusedId));
    QVERIFY(edit->hasFocus());
    QVERIFY(!m_column->row(m_ids.at(1500)));
}

void MessageColumnTest::tallHistoryIsPlacedAsAMovingWindow()
{
    // 12 million px of rows: more than a widget may be tall.
    m_rowHeight = 3000;
    open(4000);
    QVERIFY(m_column->placedFirst() > 0);
    QCOMPARE(m_column->placedEnd(), m_column->count());
    QVERIFY(m_column->height() < QWIDGETSIZE_MAX);
    QVERIFY(m_column->row(m_ids.last()));
    QCOMPARE(bar()->value(), bar()->maximum());

    // The oldest row, asked for, brings the window along; the newest is then outside it.
    QWidget *oldest = m_column->ensureRow(m_ids.first());
    QVERIFY(oldest);
    QCOMPARE(m_column->placedFirst(), 0);
    QVERIFY(m_column->placedEnd() < m_column->count());
    QCOMPARE(oldest->y(), m_column->rowTopAt(0));
    QVERIFY(!m_column->row(m_ids.last()));

    // Scrolling down moves the window on until it holds the newest row again.
    for (int step = 0; step < 100 && !m_column->row(m_ids.last()); ++step)
        bar()->setValue(bar()->maximum());
    QVERIFY(m_column->row(m_ids.last()));
    QCOMPARE(m_column->placedEnd(), m_column->count());
    QVERIFY(m_column->height() < QWIDGETSIZE_MAX);

    // And scrolling up moves it back to the oldest row.
    for (int step = 0; step < 100 && !m_column->row(m_ids.first()); ++step)
        bar()->setValue(bar()->minimum());
    QVERIFY(m_column->row(m_ids.first()));
    QCOMPARE(m_column->placedFirst(), 0);
    checkRows();
}

QTEST_MAIN(MessageColumnTest)
#include "message_column_test.moc"
