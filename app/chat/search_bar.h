#pragma once

#include <QTimer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace zhixiu {

class ChatSearch;

// The search field above the message list, a view over a ChatSearch: the query (searched a
// moment after typing pauses), where the current match stands, steps to older and newer
// matches and the search of older history, which can be cancelled.
class SearchBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kTypingPause = 150;

    explicit SearchBar(ChatSearch *search, QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    QLabel *status() const { return m_status; }
    // Shows the bar with the field focused and its text selected.
    void open();
    // Hands the typed text to the search now, when it has not had it yet; whether it had not.
    bool flush();

Q_SIGNALS:
    // Escape or the close button.
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void searchChanged();

    ChatSearch *m_search;
    QLineEdit *m_field;
    QLabel *m_status;
    QPushButton *m_newer;
    QPushButton *m_older;
    QPushButton *m_searchOlder;
    QToolButton *m_close;
    QTimer m_typing;
    QString m_announced;
};

} // namespace zhixiu
