#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace zhixiu::devserver {

class Conversation;

// The demo companion. For each user message, one after another per account: after a short
// delay it reads the message ("message.read") and starts thinking ("sync.ready" with
// "thinking": true); after another delay it answers in markdown, quoting the first line of
// the message, or with a document when the message asks for one ("文档"); when nothing is
// left to answer it stops thinking. Messages of accounts that `elsewhere` names (their replies
// come from their own model endpoints) are left alone.
class Companion : public QObject
{
    Q_OBJECT

public:
    Companion(Conversation &conversation, int delayMs, std::function<bool(qint64)> elsewhere,
              QObject *parent = nullptr);

private:
    struct Job
    {
        QString timelineId;
        QString messageId;
    };

    void enqueue(qint64 accountId, const QString &timelineId, const QString &messageId);
    void read(qint64 accountId);
    void answer(qint64 accountId);
    // Drops the finished job and goes on with the next one, if any.
    void next(qint64 accountId);
    bool current(qint64 accountId, const Job &job);

    Conversation &m_conversation;
    int m_delayMs;
    std::function<bool(qint64)> m_elsewhere;
    // Per account the messages still to answer; the first one is being handled.
    QHash<qint64, QList<Job>> m_queues;
};

} // namespace zhixiu::devserver
