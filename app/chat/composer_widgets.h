#pragma once

#include <QImage>
#include <QLayout>
#include <QList>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QWidget>

class QLabel;
class QToolButton;

namespace zhixiu {

// The composer's text field: outlined, 1 to 5 lines high, then scrolling. Enter (the main key,
// without Shift, outside an input-method composition) asks to send; Shift+Enter and the keypad's
// Enter insert a line break. A pasted image without text is handed on instead of inserted.
class ChatInput : public QPlainTextEdit
{
    Q_OBJECT

public:
    static constexpr int maxVisibleLines = 5;

    explicit ChatInput(QWidget *parent = nullptr);

    // An input method is composing: its preedit text is not empty.
    bool composing() const { return m_composing; }

Q_SIGNALS:
    void sendRequested();
    void imagePasted(QImage image);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    bool event(QEvent *event) override;

private:
    void fitHeight();

    bool m_composing = false;
};

// An indeterminate circular progress indicator in the theme's primary colour.
class ProgressRing : public QWidget
{
    Q_OBJECT

public:
    ProgressRing(int diameter, qreal stroke, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    qreal m_stroke;
    QVariantAnimation m_spin;
};

// Lays its items out left to right and wraps them into lines.
class FlowLayout : public QLayout
{
public:
    FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items in `rect` when `apply`; returns the height they take.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    int m_horizontalSpacing;
    int m_verticalSpacing;
};

// One staged file: its kind icon, its name cut at 160 px and a delete button
// ("staged-file-remove").
class StagedChip : public QWidget
{
    Q_OBJECT

public:
    StagedChip(const QString &name, QWidget *parent = nullptr);

    QToolButton *removeButton() const { return m_remove; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QToolButton *m_remove;
};

// The scrolling strip of staged files ("staged-files"): as high as its chips, at most 120 px.
class StagedStrip : public QScrollArea
{
    Q_OBJECT

public:
    static constexpr int maxHeight = 120;

    explicit StagedStrip(QWidget *parent = nullptr);

    // Replaces the chips.
    void setChips(const QList<StagedChip *> &chips);
    QList<StagedChip *> chips() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitHeight();

    QWidget *m_content;
    FlowLayout *m_flow;
};

} // namespace zhixiu
