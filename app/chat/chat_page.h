#pragma once

#include "chat/composer.h"
#include "chat/message_card.h"
#include "chat/message_time.h"
#include "platform/platform.h"
#include "session/session.h"

#include <QCoroTask>
#include <QDate>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QShortcut;
class QToolButton;
class QVariantAnimation;

namespace zhixiu {

class ChatSearch;
class DebugPanelFrame;
class FileDrop;
class MessageColumn;
class PlainText;
class SearchBar;

namespace ui {
class AppBar;
class Navigator;
} // namespace ui

namespace campus {
class CampusConnections;
}

// The display record of a pending send, built from its stored body.
nlohmann::ordered_json pendingDisplayRecord(const nlohmann::ordered_json &body);

// The conversation of a signed-in user: app bar, status rows, the message list with its
// return-to-bottom button, the reply bar and the composer. Borrows the session, which outlives
// it; pages it opens go on the navigator.
class ChatPage : public QWidget, public MessageCardHost, public ComposerHost
{
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;

    static constexpr int kReturnThreshold = 15;
    static constexpr double kKeepPositionOffset = 64.0;

    // `signOut` is handed on to the settings screen.
    ChatPage(Session &session, ui::Navigator &navigator, std::function<QCoro::Task<void>()> signOut,
             QWidget *parent = nullptr);
    ~ChatPage() override;

    // MessageCardHost and ComposerHost.
    ChatStore *store() const override { return m_store; }
    const platform::Platform &platform() const override { return m_platform; }
    QWidget *screen() override { return this; }
    ui::Navigator &navigator() override { return *m_navigator; }
    void replyTo(const json &record) override;
    void showQuote(const QString &id) override;
    void setSelectedText(const QString &id, const QString &text) override;
    QString selectedText(const QString &id) const override;
    void notice(const QString &text) override;
    QString searchMark(const QString &id) const override;
    void startChoosing(const QString &id) override;
    std::optional<bool> chosenState(const QString &id) const override;
    void setChosen(const QString &id, bool chosen, bool range) override;
    std::optional<json> replyTarget() const override { return m_replyTarget; }
    void clearReplyTarget() override;

    QCoro::Task<void> openSettings();
    // The attention debug panel beside or below the body; hidden by the panel's close button.
    void showDebugPanel();
    void hideDebugPanel();
    bool debugPanelVisible() const;
    DebugPanelFrame *debugPanelFrame() const { return m_debugFrame; }
    QCoro::Task<void> loadMessageQuota();
    QCoro::Task<void> loadAccountTheme();
    void help();
    void returnToBottom();
    // Scrolls to the message `id`, loading older history as needed, and highlights it.
    QCoro::Task<void> jumpToQuote(QString id);
    // The search bar above the list (Ctrl+F); closing it clears the search and gives the
    // focus to the composer.
    void openSearch();
    void closeSearch();
    ChatSearch *search() const { return m_search; }
    SearchBar *searchBar() const { return m_searchBar; }
    // Choosing messages for an export: the app bar says how many are chosen and offers the
    // export and "取消".
    bool choosing() const { return m_choosing; }
    const QSet<QString> &chosen() const { return m_chosen; }
    void endChoosing();
    // Asks where to save the chosen messages (non-blocking) and writes them as Markdown.
    QCoro::Task<void> exportChosen();

    // Distance of the list from its newest end, in px; 0 without a list.
    double offset() const;
    bool returnButtonVisible() const { return m_returnVisible; }
    bool newMessageFlag() const { return m_newMessages; }
    bool requiresBinding() const;
    bool locatingQuote() const { return m_locatingQuote; }
    // The host of the campus repairs over this screen, from the end of the launch overlay on.
    campus::CampusConnections *campusConnections() const { return m_campus; }
    std::optional<QString> highlightedId() const { return m_highlightedId; }
    double highlightStrength() const;
    Composer *composer() const { return m_composer; }
    MessageColumn *column() const { return m_column; }
    QScrollArea *list() const { return m_list; }

    // The highlight curve at `t` (0-1 of its 1500 ms): rise, hold, fall.
    static double highlightCurve(double t);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildFrame();
    QWidget *withDebugPanel(QWidget *body);
    void changed();
    void rebuild();
    void scheduleRows();
    void rebuildRows();
    // The pending rows follow the store's queue; the places of rows that may show otherwise.
    QList<int> syncPendingRows();
    // A message came into the history or changed in it.
    void messagePlaced(const QString &id, bool added);
    void historyReset();
    int historyCount() const;
    int rowIndexOf(const QString &id) const;
    // The record the row at `index` shows; null when there is none.
    const json *displayRecord(int index) const;
    std::optional<QString> timeLabelAt(int index) const;
    // Whether the built row at `index` shows something else than it would now.
    bool rowOutdated(int index) const;
    QWidget *buildRow(int index);
    void scrolled();
    void checkReturnButton();
    void applicationStateChanged(Qt::ApplicationState state);
    void afterLaunch();
    void setOffset(double offset);
    double maxExtent() const;
    void paintHighlight();
    // The banner and the return button carry scheme colours of their own.
    void styleOwnColours();
    void restyle();
    // Builds the rows next to the one holding the focus, so that Tab finds them.
    void buildRowsAroundFocus();
    // The return button's tooltip, accessible name and badge follow the new-message flag.
    void labelReturnButton();
    // Scrolls to the search's current match and marks it in its card.
    void showMatch(const QString &id);
    // The app bar and every built card follow the chosen messages.
    void showChosen();

    QPointer<Session> m_session;
    QPointer<ChatStore> m_store;
    ui::Navigator *m_navigator;
    std::function<QCoro::Task<void>()> m_signOut;
    platform::Platform m_platform;

    std::optional<json> m_replyTarget;
    qint64 m_seenSeq = 0;
    bool m_newMessages = false;
    bool m_returnVisible = false;
    bool m_checkScheduled = false;
    bool m_draftRestored = false;
    bool m_shownOnce = false;
    bool m_locatingQuote = false;
    QString m_locatingId;
    bool m_restyleScheduled = false;
    // The scheme the screen's own colours were last taken from.
    QColor m_styledPrimary;
    QColor m_styledSurface;
    int m_quoteGeneration = 0;
    std::optional<QString> m_highlightedId;
    QHash<QString, QString> m_selectedTexts;

    // The rows are the history followed by the pending sends, whose display records the
    // screen keeps in the order the column shows them.
    std::vector<json> m_pendingRows;
    // History messages placed since the rows were last brought up to date.
    QSet<QString> m_placedIds;
    bool m_shownHasMore = false;
    MessageClock m_clock;
    QDate m_today;
    QTimer m_dayTimer;
    bool m_rowsScheduled = false;
    // Rows are being replaced: a row hidden on the way must not move the focus.
    bool m_rebuildingRows = false;
    // The banner's problem has been announced; cleared when the banner goes.
    bool m_bannerAnnounced = false;

    QVariantAnimation *m_highlight;
    FileDrop *m_fileDrop = nullptr;
    campus::CampusConnections *m_campus = nullptr;

    ui::AppBar *m_appBar;
    DebugPanelFrame *m_debugFrame = nullptr;
    QToolButton *m_searchButton;
    QToolButton *m_settingsButton;
    QLabel *m_thinking;
    QWidget *m_binding;
    QLabel *m_modelWaiting;
    QLabel *m_connection;
    QWidget *m_banner;
    QLabel *m_bannerText;
    ChatSearch *m_search;
    SearchBar *m_searchBar;
    // The message whose card carries the search's mark.
    QString m_markedId;
    bool m_choosing = false;
    QSet<QString> m_chosen;
    // Where a range (Shift) starts: the message chosen or unchosen last.
    QString m_chosenLast;
    bool m_exporting = false;
    QPushButton *m_exportButton;
    QPushButton *m_endChoosing;
    // Escape ends choosing; it is on only while messages are chosen.
    QShortcut *m_escapeChoosing;
    QWidget *m_messageArea;
    QLabel *m_empty;
    QScrollArea *m_list;
    MessageColumn *m_column;
    QPushButton *m_older;
    QToolButton *m_returnButton;
    QWidget *m_badge;
    QWidget *m_replyBar;
    PlainText *m_replyText;
    Composer *m_composer;
};

} // namespace zhixiu
