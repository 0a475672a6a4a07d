#pragma once

#include <QComboBox>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QToolButton;

namespace zhixiu::ui {

// Two or more segments side by side, one selected at a time. selected() fires on the user's
// choice only. Segment buttons: objectName + "-" + id.
class SegmentedControl : public QWidget
{
    Q_OBJECT

public:
    // Segments as (id, label), in order.
    SegmentedControl(const QString &objectName,
                     const std::vector<std::pair<QString, QString>> &segments,
                     QWidget *parent = nullptr);
    QString current() const;
    void setCurrent(const QString &id);

Q_SIGNALS:
    void selected(const QString &id);

private:
    QButtonGroup *m_group;
    std::vector<QString> m_ids;
};

// A labelled one-line field with a helper line and an error line under it. A validator gives
// the error text for a value, or none; validate() runs it and shows the result. A secret field
// hides its text until its eye button ("<objectName>-eye") is pressed. The editor is
// objectName, the error line objectName + "-error".
class TextField : public QWidget
{
    Q_OBJECT

public:
    using Validator = std::function<std::optional<QString>(const QString &)>;

    TextField(const QString &objectName, const QString &label, QWidget *parent = nullptr);

    QLineEdit *editor() const { return m_editor; }
    QString text() const;
    void setText(const QString &text);
    void setHelper(const QString &text);
    void setValidator(Validator validator) { m_validator = std::move(validator); }
    // Shows the validator's answer under the field; true when there is no error.
    bool validate();
    // Hidden text with an eye button whose tooltip names what pressing it does.
    void setSecret(const QString &showTooltip, const QString &hideTooltip);
    bool revealed() const { return m_revealed; }

Q_SIGNALS:
    // The user changed the text.
    void edited();

private:
    void showRevealed();

    QLineEdit *m_editor;
    QLabel *m_helper;
    QLabel *m_error;
    QToolButton *m_eye = nullptr;
    QString m_showTooltip;
    QString m_hideTooltip;
    Validator m_validator;
    bool m_revealed = false;
};

// A drop-down that changes only on an explicit choice, by keyboard or click: a wheel turn over
// it, often meant for the page it lies on, goes on to that page. The wheel gives it no focus.
class DropDown : public QComboBox
{
    Q_OBJECT

public:
    explicit DropDown(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};

// A labelled drop-down of (value, label) choices. chosen() fires on the user's choice only.
class DropDownField : public QWidget
{
    Q_OBJECT

public:
    DropDownField(const QString &objectName, const QString &label,
                  const std::vector<std::pair<QString, QString>> &choices,
                  QWidget *parent = nullptr);
    QString value() const;
    void setValue(const QString &value);
    DropDown *box() const { return m_box; }

Q_SIGNALS:
    void chosen(const QString &value);

private:
    DropDown *m_box;
};

} // namespace zhixiu::ui
