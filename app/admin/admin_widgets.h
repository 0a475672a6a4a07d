#pragma once

#include <QString>
#include <QWidget>

#include <functional>

#include <nlohmann/json.hpp>

class QLabel;
class QScrollArea;
class QPushButton;
class QVBoxLayout;

namespace zhixiu::admin {

// A holder that centres content and lets it grow to maxWidth.
QWidget *centred(QWidget *content, int maxWidth);

// A scroll area whose content is a column at most maxWidth wide, centred at the top, with
// `margin` px around it. The column is where rows go.
struct CentredColumn
{
    QScrollArea *scroll;
    QVBoxLayout *column;
};
CentredColumn centredColumn(int maxWidth, int margin, QWidget *parent);

// An outlined card with a title (and an optional subtitle) that opens to show content made
// when it is first opened. The header is objectName + "-toggle". As a data card it shows a value
// as JSON indented by two spaces in selectable text, objectName + "-json", so large values cost
// nothing while closed.
class DataCard : public QWidget
{
    Q_OBJECT

public:
    using Content = std::function<QWidget *(QWidget *parent)>;

    DataCard(const QString &objectName, const QString &title, nlohmann::ordered_json value,
             QWidget *parent = nullptr);
    DataCard(const QString &objectName, const QString &title, const QString &subtitle,
             Content content, QWidget *parent = nullptr);

    bool expanded() const;
    void setExpanded(bool expanded);

private:
    static Content jsonText(const QString &objectName, const QString &title,
                            nlohmann::ordered_json value);

    Content m_make;
    QPushButton *m_toggle;
    QWidget *m_body = nullptr;
    QVBoxLayout *m_content;
};

// The error colour on a plain label.
void paintAsError(QLabel *label);

} // namespace zhixiu::admin
