/*
 * Answers user messages with canned replies, driven by timers on the event loop. Conversation's
 * userMessagePosted signal feeds enqueue; from there read, answer and next hand the account on to
 * each other, and what they do goes back through Conversation. An account has at most one such
 * chain running, and its queue keeps the job in hand at the front until next removes it.
 */
#include "companion.h"

#include "conversation.h"

#include <QTimer>

#include <cstdio>

namespace zhixiu::devserver {

namespace {

// The document test comes first, so a file whose caption contains "文档" also gets a document. The
// quote is a single line because one "> " marks just one line of markdown.
CompanionReply compose(const Json &message)
{
    const QString text = textOrEmpty(message, "text");
    const QString quote = firstLine(text, 200);
    CompanionReply reply;
    if (text.contains(QStringLiteral("文档"))) {
        const QString title = QStringLiteral("整理：") + firstLine(text, 20);
        reply.documentTitle = title;
        reply.documentContent = title + QStringLiteral("\n\n你说：\n") + text
            + QStringLiteral("\n\n芷岫把它记下来了，随时可以回来看。");
        reply.text
            = QStringLiteral("我把这段整理成了一份文档：**%1**，点开就能看全文。").arg(title);
        return reply;
    }
    if (message.value("kind", "") == "file") {
        reply.text
            = QStringLiteral("收到你发来的文件 **%1**。").arg(textOrEmpty(message, "filename"));
        if (!quote.isEmpty())
            reply.text += QStringLiteral("\n\n> ") + quote;
        return reply;
    }
    reply.text
        = QStringLiteral("收到～你说：\n\n> ") + quote + QStringLiteral("\n\n我在这里，慢慢说。");
    return reply;
}

} // namespace

Companion::Companion(Conversation &conversation, int delayMs, std::function<bool(qint64)> elsewhere,
                     QObject *parent)
    : QObject(parent)
    , m_conversation(conversation)
    , m_delayMs(delayMs)
    , m_elsewhere(std::move(elsewhere))
{
    connect(&m_conversation, &Conversation::userMessagePosted, this, &Companion::enqueue);
}

void Companion::enqueue(qint64 accountId, const QString &timelineId, const QString &messageId)
{
    if (m_elsewhere(accountId))
        return;
    QList<Job> &queue = m_queues[accountId];
    queue.append(Job {timelineId, messageId});
    // Only a job that finds the queue empty starts the chain; later ones are picked up by next.
    // With a delay of 1000 ms, a first message is read at 1000 and answered at 2000, and a second
    // one waiting is read at 3000.
    if (queue.size() == 1)
        QTimer::singleShot(m_delayMs, this, [this, accountId] { read(accountId); });
}

// False once the account has started a new timeline, which drops jobs of the old one.
bool Companion::current(qint64 accountId, const Job &job)
{
    return job.timelineId == m_conversation.timelineOf(accountId);
}

void Companion::read(qint64 accountId)
{
    // The queue cannot be empty here, since next alone removes jobs and schedules a read only when
    // one is left.
    const Job job = m_queues.value(accountId).constFirst();
    try {
        if (!current(accountId, job))
            return next(accountId);
        m_conversation.markRead(accountId, job.timelineId, job.messageId);
        m_conversation.setThinking(accountId, true);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "companion could not read a message: %s\n", error.what());
        return next(accountId);
    }
    QTimer::singleShot(m_delayMs, this, [this, accountId] { answer(accountId); });
}

void Companion::answer(qint64 accountId)
{
    const Job job = m_queues.value(accountId).constFirst();
    try {
        // Checked again because the timeline may have changed during the thinking delay.
        if (current(accountId, job)) {
            if (const std::optional<Json> message
                = m_conversation.message(job.timelineId, job.messageId))
                m_conversation.postCompanionReply(accountId, job.timelineId, compose(*message));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "companion could not answer: %s\n", error.what());
    }
    next(accountId);
}

void Companion::next(qint64 accountId)
{
    QList<Job> &queue = m_queues[accountId];
    queue.removeFirst();
    if (!queue.isEmpty()) {
        QTimer::singleShot(m_delayMs, this, [this, accountId] { read(accountId); });
        return;
    }
    // This ends the life of the queue reference. Thinking is switched off only here, so it stays
    // on between queued messages.
    m_queues.remove(accountId);
    m_conversation.setThinking(accountId, false);
}

} // namespace zhixiu::devserver
