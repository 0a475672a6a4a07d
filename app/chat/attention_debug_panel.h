#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

class QBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace zhixiu {

class ChatStore;

namespace ui {
class Divider;
}

// What the companion pays attention to, its runtime and the long-term user profile, shown as
// the service sends them. Holds no state of its own: it is rebuilt from the store, at most once
// per event-loop turn and only when what it shows changed, keeping open sections, the scroll
// position and selected text.
class AttentionDebugPanel : public QWidget
{
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;

    AttentionDebugPanel(ChatStore &store, std::function<void()> close, QWidget *parent = nullptr);

    // One topic card; `foreground` marks the topic the companion is on now.
    QWidget *topic(const json &topic, bool foreground);

    // Keys of the sections open now ("raw-attention", "profile", "sources:<topic id>").
    QSet<QString> openSections() const { return m_open; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void schedule();
    void rebuild();
    QWidget *buildContent();
    // A selectable plain-text line, named `key` so a rebuild can give back its selection.
    QLabel *line(const QString &text, const QString &key, QWidget *parent);
    // A section that builds its body when first opened and remembers being open under `key`.
    QWidget *section(const QString &key, const QString &title, const QString &subtitle,
                     std::function<QWidget *(QWidget *)> build, QWidget *parent);
    void restyle();

    QPointer<ChatStore> m_store;
    std::function<void()> m_close;
    QScrollArea *m_scroll;
    QSet<QString> m_open;
    std::string m_shown;
    bool m_scheduled = false;
};

// The screen body with the debug panel beside it (at kBesideWidth px and wider) or below it.
class DebugPanelFrame : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kBesideWidth = 760;
    static constexpr int kPanelWidth = 360;
    static constexpr double kPanelHeightShare = 0.45;

    explicit DebugPanelFrame(QWidget *body, QWidget *parent = nullptr);

    // Takes `panel` (or none) into the frame; the previous one is deleted.
    void setPanel(AttentionDebugPanel *panel);
    AttentionDebugPanel *panel() const { return m_panel; }
    bool beside() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    QBoxLayout *m_layout;
    ui::Divider *m_vertical;
    ui::Divider *m_horizontal;
    QPointer<AttentionDebugPanel> m_panel;
};

} // namespace zhixiu
