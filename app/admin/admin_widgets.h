#pragma once

#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

class QLabel;
class QPlainTextEdit;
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

// An outlined card that shows a title and, once opened, the value as JSON indented by two
// spaces in selectable text. The text is made only when the card is first opened, so large
// values cost nothing while closed. The header is objectName + "-toggle", the text objectName +
// "-json".
class DataCard : public QWidget
{
    Q_OBJECT

public:
    DataCard(const QString &objectName, const QString &title, nlohmann::ordered_json value,
             QWidget *parent = nullptr);

    bool expanded() const;
    void setExpanded(bool expanded);

private:
    nlohmann::ordered_json m_value;
    QPushButton *m_toggle;
    QPlainTextEdit *m_text = nullptr;
    QVBoxLayout *m_content;
};

// The error colour on a plain label.
void paintAsError(QLabel *label);

} // namespace zhixiu::admin
