#pragma once

#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zhixiu {

class ChatStore;

// The outbox "待发送": the pending records oldest first, each with the start of its text (or its
// file name), when it was written and its state, with "重试" and, once it failed, "删除"; and
// "全部重试" for all. Rebuilt from the store whenever its pending records change, keeping the
// keyboard focus on the same record and action.
class OutboxPanel : public QDialog
{
    Q_OBJECT

public:
    explicit OutboxPanel(ChatStore &store, QWidget *parent = nullptr);

    // The start of a pending record's text, or its file's name when it has no text.
    static QString preview(const nlohmann::ordered_json &record);

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();
    void rebuild();
    QWidget *row(const QString &clientMessageId, const QString &summary, const QString &state,
                 bool sending, bool failed);
    void askDelete(QString clientMessageId);
    void focusRowAt(int index);

    QPointer<ChatStore> m_store;
    QVBoxLayout *m_rows;
    QWidget *m_rowsBox;
    QLabel *m_allSent;
    QPushButton *m_retryAll;
    QPushButton *m_close;
    QColor m_styledPrimary;
    QColor m_styledSurface;
};

} // namespace zhixiu
