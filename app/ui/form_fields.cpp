#include "ui/form_fields.h"

#include "ui/buttons.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace zhixiu::ui {

namespace {

QLabel *smallLine(const QString &objectName, QWidget *parent)
{
    auto *line = new QLabel(parent);
    line->setObjectName(objectName);
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    line->setFont(currentTheme().font(TextRole::BodySmall));
    line->hide();
    return line;
}

QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(currentTheme().font(TextRole::LabelLarge));
    return label;
}

} // namespace

SegmentedControl::SegmentedControl(const QString &objectName,
                                   const std::vector<std::pair<QString, QString>> &segments,
                                   QWidget *parent)
    : QWidget(parent)
    , m_group(new QButtonGroup(this))
{
    setObjectName(objectName);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const auto &[id, label] : segments) {
        auto *segment = makeButton(ButtonVariant::Outlined, label, this);
        segment->setObjectName(objectName + QLatin1Char('-') + id);
        segment->setCheckable(true);
        m_group->addButton(segment, int(m_ids.size()));
        m_ids.push_back(id);
        row->addWidget(segment, 1);
    }
    m_group->setExclusive(true);
    connect(m_group, &QButtonGroup::idClicked, this, [this](int index) {
        for (QAbstractButton *button : m_group->buttons())
            setButtonVariant(button,
                             button->isChecked() ? ButtonVariant::Tonal : ButtonVariant::Outlined);
        Q_EMIT selected(m_ids.at(std::size_t(index)));
    });
}

QString SegmentedControl::current() const
{
    const int index = m_group->checkedId();
    return index < 0 ? QString() : m_ids.at(std::size_t(index));
}

void SegmentedControl::setCurrent(const QString &id)
{
    for (std::size_t i = 0; i < m_ids.size(); ++i) {
        QAbstractButton *button = m_group->button(int(i));
        button->setChecked(m_ids[i] == id);
        setButtonVariant(button, m_ids[i] == id ? ButtonVariant::Tonal : ButtonVariant::Outlined);
    }
}

TextField::TextField(const QString &objectName, const QString &label, QWidget *parent)
    : QWidget(parent)
    , m_editor(new QLineEdit(this))
    , m_helper(smallLine(objectName + QStringLiteral("-helper"), this))
    , m_error(smallLine(objectName + QStringLiteral("-error"), this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(fieldLabel(label, this));
    m_editor->setObjectName(objectName);
    m_editor->setAccessibleName(label);
    column->addWidget(m_editor);
    column->addWidget(m_helper);
    QPalette palette = m_error->palette();
    palette.setColor(QPalette::WindowText, currentTheme().colors.error);
    m_error->setPalette(palette);
    column->addWidget(m_error);
    connect(m_editor, &QLineEdit::textEdited, this, [this] {
        m_error->hide();
        Q_EMIT edited();
    });
}

QString TextField::text() const
{
    return m_editor->text();
}

void TextField::setText(const QString &text)
{
    m_editor->setText(text);
    m_error->hide();
}

void TextField::setHelper(const QString &text)
{
    m_helper->setText(text);
    m_helper->setVisible(!text.isEmpty());
}

bool TextField::validate()
{
    const std::optional<QString> error = m_validator ? m_validator(m_editor->text()) : std::nullopt;
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(bool(error));
    return !error;
}

void TextField::setSecret(const QString &showTooltip, const QString &hideTooltip)
{
    m_showTooltip = showTooltip;
    m_hideTooltip = hideTooltip;
    m_editor->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText
                                  | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
    m_eye = makeIconButton(Icon::Visibility, showTooltip, this);
    m_eye->setObjectName(m_editor->objectName() + QStringLiteral("-eye"));
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto *column = static_cast<QVBoxLayout *>(layout());
    const int at = column->indexOf(m_editor);
    column->removeWidget(m_editor);
    row->addWidget(m_editor, 1);
    row->addWidget(m_eye);
    column->insertLayout(at, row);
    connect(m_eye, &QToolButton::clicked, this, [this] {
        m_revealed = !m_revealed;
        showRevealed();
    });
    showRevealed();
}

void TextField::showRevealed()
{
    m_editor->setEchoMode(m_revealed ? QLineEdit::Normal : QLineEdit::Password);
    const QString tooltip = m_revealed ? m_hideTooltip : m_showTooltip;
    m_eye->setIcon(icon(m_revealed ? Icon::VisibilityOff : Icon::Visibility,
                        currentTheme().colors.onSurfaceVariant));
    m_eye->setToolTip(tooltip);
    m_eye->setAccessibleName(tooltip);
}

DropDown::DropDown(QWidget *parent)
    : QComboBox(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void DropDown::wheelEvent(QWheelEvent *event)
{
    event->ignore();
}

DropDownField::DropDownField(const QString &objectName, const QString &label,
                             const std::vector<std::pair<QString, QString>> &choices,
                             QWidget *parent)
    : QWidget(parent)
    , m_box(new DropDown(this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(fieldLabel(label, this));
    m_box->setObjectName(objectName);
    m_box->setAccessibleName(label);
    for (const auto &[value, text] : choices)
        m_box->addItem(text, value);
    column->addWidget(m_box);
    connect(m_box, &QComboBox::activated, this,
            [this](int index) { Q_EMIT chosen(m_box->itemData(index).toString()); });
}

QString DropDownField::value() const
{
    return m_box->currentData().toString();
}

void DropDownField::setValue(const QString &value)
{
    m_box->setCurrentIndex(m_box->findData(value));
}

} // namespace zhixiu::ui
