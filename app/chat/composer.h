#pragma once

#include "platform/platform.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

class QImage;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace zhixiu {

class ChatInput;
class ChatStore;
class OutboxPanel;
class ProgressRing;
class StagedStrip;

// What the composer reaches the conversation screen through.
class ComposerHost
{
public:
    using json = nlohmann::ordered_json;

    virtual ~ComposerHost() = default;

    virtual ChatStore *store() const = 0;
    virtual const platform::Platform &platform() const = 0;
    virtual std::optional<json> replyTarget() const = 0;
    virtual void clearReplyTarget() = 0;
    virtual void notice(const QString &text) = 0;
};

// The name a picked file goes by: the last segment of its path, split at "/" and "\".
QString fileDisplayName(const QString &path);

// The bottom of the conversation screen: the drop hint while files hover over the window, the
// strip of staged files and the row of attach button, text field ("chat-input"), send button
// ("send-button") and, while messages wait to be sent, the outbox button ("outbox-button").
// Holds the staged files, their upload records and the sending state.
class Composer : public QWidget
{
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;

    static constexpr qint64 maxFileBytes = 20971520;
    static constexpr qsizetype maxTextCodePoints = 16000;

    explicit Composer(ComposerHost *host, QWidget *parent = nullptr);
    ~Composer() override;

    // Never fail: every problem ends in a notice through the host.
    QCoro::Task<void> send();
    QCoro::Task<void> attach();
    QCoro::Task<void> stageFiles(QStringList paths);

    bool sending() const;
    // Paths of the staged files in order; one entry per staging.
    QStringList stagedPaths() const;
    QString text() const;
    void setText(const QString &text);
    void focusInput();
    // Shows the drop hint "松开以添加文件".
    void setDragging(bool dragging);
    bool dragging() const;
    // Opens the outbox over the conversation; the focus comes back here when it closes.
    void showOutbox();

Q_SIGNALS:
    void sendingChanged(bool sending);

protected:
    void changeEvent(QEvent *event) override;

private:
    struct StagedFile
    {
        // Tells two stagings of the same path apart.
        quint64 serial;
        QString path;
        // What the service answered to its upload; kept until it is sent or removed.
        std::optional<json> upload;
    };

    void stage(const QStringList &paths);
    QCoro::Task<void> sendStaged(QString text, std::optional<QString> replyTo);
    StagedFile *staged(quint64 serial);
    void unstage(quint64 serial);
    void pasteImage(const QImage &image);
    void setSending(bool sending);
    void rebuildStrip();
    void restyle();
    void updateOutboxButton();

    ComposerHost *m_host;
    QLabel *m_dropHint;
    StagedStrip *m_strip;
    QToolButton *m_attach;
    ChatInput *m_input;
    QToolButton *m_send;
    ProgressRing *m_ring;
    QPushButton *m_outbox;
    QPointer<OutboxPanel> m_outboxPanel;

    std::vector<StagedFile> m_staged;
    quint64 m_nextSerial = 0;
    // Images pasted into the input, written to the temporary folder; deleted once unstaged.
    QSet<QString> m_pastedFiles;
    bool m_sending = false;
    bool m_dragging = false;
};

} // namespace zhixiu
