#include "chat/composer.h"

#include "chat/composer_widgets.h"
#include "chat/outbox_panel.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "ui/buttons.h"
#include "ui/code_points.h"
#include "ui/log.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace zhixiu {

namespace {

const QString kUnreadable = QStringLiteral("文件暂时无法读取，请重新选择。");
const QString kBusy = QStringLiteral("正在发送，请稍后添加文件。");
const QString kNotLoaded = QStringLiteral("聊天服务尚未连接，内容保留在输入框中。");
const QString kTooLong = QStringLiteral("消息过长，请通过文档发送完整内容。");
const QString kUploadFailed = QStringLiteral("文件未上传成功，待发送附件已保留，点击发送重试。");

constexpr int kSendButtonSize = 40;
constexpr int kRingSize = 20;

// A staged file that has grown past the limit since it was staged.
class FileTooLarge : public std::runtime_error
{
public:
    explicit FileTooLarge(QString name)
        : std::runtime_error("the file is over the limit")
        , name(std::move(name))
    { }
    QString name;
};

QString tooLargeText(const QString &name)
{
    return name + QStringLiteral(" 超过 20 MB。");
}

// The file's bytes, never more than `limit` of them: it may have changed since it was staged.
QByteArray readWhole(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the file cannot be opened");
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("the file cannot be read");
    if (bytes.size() > limit)
        throw FileTooLarge(fileDisplayName(path));
    return bytes;
}

// Where pasted pictures wait to be sent: a folder of this user's own inside the temporary
// folder, which others on the machine can neither read nor fill in advance.
std::optional<QDir> pastedFolder(const QString &temp)
{
#ifdef Q_OS_UNIX
    const QString name = QStringLiteral("zhixiu-pasted-") + QString::number(::getuid());
#else
    const QString name = QStringLiteral("zhixiu-pasted");
#endif
    const QString path = QDir(temp).filePath(name);
    QDir().mkdir(path);
    const QFileInfo info(path);
    if (!info.isDir() || info.isSymLink())
        return std::nullopt;
#ifdef Q_OS_UNIX
    if (info.ownerId() != ::getuid())
        return std::nullopt;
#endif
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return std::nullopt;
    return QDir(path);
}

} // namespace

QString fileDisplayName(const QString &path)
{
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

Composer::Composer(ComposerHost *host, QWidget *parent)
    : QWidget(parent)
    , m_host(host)
    , m_dropHint(new QLabel(QStringLiteral("松开以添加文件"), this))
    , m_strip(new StagedStrip(this))
    , m_attach(ui::makeIconButton(ui::Icon::AttachFile, QStringLiteral("添加文件"), this))
    , m_input(new ChatInput(this))
    , m_send(ui::makeIconButton(ui::Icon::Send, QStringLiteral("发送"), this))
    , m_ring(new ProgressRing(kRingSize, 2.0, m_send))
    , m_outbox(ui::makeButton(ui::ButtonVariant::Tonal, QString(), this))
{
    setObjectName(QStringLiteral("composer"));
    setFocusProxy(m_input);

    m_dropHint->setObjectName(QStringLiteral("drop-hint"));
    m_dropHint->setAlignment(Qt::AlignCenter);
    m_dropHint->setContentsMargins(0, 8, 0, 0);
    m_dropHint->hide();
    m_strip->hide();

    m_attach->setObjectName(QStringLiteral("attach-button"));
    m_send->setObjectName(QStringLiteral("send-button"));
    m_send->setFixedSize(kSendButtonSize, kSendButtonSize);
    m_ring->move((kSendButtonSize - kRingSize) / 2, (kSendButtonSize - kRingSize) / 2);
    m_ring->hide();

    auto *row = new QHBoxLayout;
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(0);
    row->addWidget(m_attach, 0, Qt::AlignBottom);
    row->addWidget(m_input, 1, Qt::AlignBottom);
    row->addSpacing(8);
    row->addWidget(m_send, 0, Qt::AlignBottom);
    m_outbox->setObjectName(QStringLiteral("outbox-button"));
    m_outbox->setAutoDefault(false);
    row->addSpacing(8);
    row->addWidget(m_outbox, 0, Qt::AlignBottom);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_dropHint);
    column->addWidget(m_strip);
    column->addLayout(row);

    // Pictures pasted before a crash were never sent; they are not kept for anyone.
    if (std::optional<QDir> pasted = pastedFolder(m_host->platform().tempDirectory->path())) {
        for (const QString &left : pasted->entryList(QDir::Files | QDir::Hidden))
            pasted->remove(left);
    }

    connect(m_attach, &QToolButton::clicked, this, [this] { runDetached(attach()); });
    connect(m_send, &QToolButton::clicked, this, [this] { runDetached(send()); });
    connect(m_input, &ChatInput::sendRequested, this, [this] { runDetached(send()); });
    connect(m_input, &ChatInput::imagePasted, this, &Composer::pasteImage);
    connect(m_outbox, &QPushButton::clicked, this, &Composer::showOutbox);
    if (ChatStore *store = m_host->store())
        connect(store, &ChatStore::outboxChanged, this, &Composer::updateOutboxButton);
    updateOutboxButton();
    connect(m_input, &QPlainTextEdit::textChanged, this, [this] {
        if (ChatStore *store = m_host->store())
            store->saveDraft(m_input->toPlainText());
    });
    restyle();
}

Composer::~Composer()
{
    for (const QString &path : std::as_const(m_pastedFiles))
        QFile::remove(path);
}

void Composer::updateOutboxButton()
{
    ChatStore *store = m_host->store();
    const std::size_t count = store ? store->pending().size() : 0;
    m_outbox->setText(QStringLiteral("待发送 %1").arg(count));
    m_outbox->setAccessibleName(QStringLiteral("待发送 %1 条").arg(count));
    const bool hadFocus = m_outbox->hasFocus();
    m_outbox->setVisible(count > 0);
    // The last one went while the button had the focus: typing goes on in the input.
    if (hadFocus && count == 0)
        m_input->setFocus();
}

void Composer::showOutbox()
{
    ChatStore *store = m_host->store();
    if (!store)
        return;
    if (m_outboxPanel) {
        m_outboxPanel->raise();
        m_outboxPanel->activateWindow();
        return;
    }
    m_outboxPanel = new OutboxPanel(*store, this);
    m_outboxPanel->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_outboxPanel, &QDialog::finished, this, [this] {
        activateWindow();
        if (m_outbox->isVisible())
            m_outbox->setFocus();
        else
            m_input->setFocus();
    });
    m_outboxPanel->open();
}

bool Composer::sending() const
{
    return m_sending;
}

QStringList Composer::stagedPaths() const
{
    QStringList paths;
    for (const StagedFile &file : m_staged)
        paths << file.path;
    return paths;
}

QString Composer::text() const
{
    return m_input->toPlainText();
}

void Composer::setText(const QString &text)
{
    m_input->setPlainText(text);
    m_input->moveCursor(QTextCursor::End);
}

void Composer::focusInput()
{
    m_input->setFocus(Qt::OtherFocusReason);
}

void Composer::setDragging(bool dragging)
{
    m_dragging = dragging;
    m_dropHint->setVisible(dragging);
}

bool Composer::dragging() const
{
    return m_dragging;
}

QCoro::Task<void> Composer::attach()
{
    if (m_sending)
        co_return;
    QPointer<Composer> self(this);
    // The host may be gone when the picker returns; the picker stays alive with this frame.
    const std::shared_ptr<platform::FilePicker> picker = m_host->platform().filePicker;
    QStringList picked;
    try {
        const QString title = QStringLiteral("添加文件");
        picked = co_await picker->pickFiles(title);
    } catch (...) {
        qCDebug(lcUi) << "staged file unreadable:" << currentErrorKind();
        if (self)
            m_host->notice(kUnreadable);
        co_return;
    }
    if (!self || picked.isEmpty())
        co_return;
    stage(picked);
}

QCoro::Task<void> Composer::stageFiles(QStringList paths)
{
    stage(paths);
    co_return;
}

void Composer::stage(const QStringList &paths)
{
    if (m_sending) {
        m_host->notice(kBusy);
        return;
    }
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isFile()) {
            m_host->notice(kUnreadable);
            continue;
        }
        if (info.size() > maxFileBytes) {
            m_host->notice(tooLargeText(fileDisplayName(path)));
            continue;
        }
        m_staged.push_back({m_nextSerial++, path, std::nullopt});
        rebuildStrip();
    }
    focusInput();
}

QCoro::Task<void> Composer::send()
{
    if (m_sending || m_input->composing())
        co_return;
    const QString text = m_input->toPlainText();
    if (text.trimmed().isEmpty() && m_staged.empty())
        co_return;
    ChatStore *store = m_host->store();
    if (!store || !store->loaded()) {
        m_host->notice(kNotLoaded);
        co_return;
    }
    if (codePointCount(text) > maxTextCodePoints) {
        m_host->notice(kTooLong);
        co_return;
    }
    std::optional<QString> replyTo;
    if (const std::optional<json> target = m_host->replyTarget()) {
        const auto id = target->find("id");
        if (id != target->end() && id->is_string())
            replyTo = QString::fromStdString(id->get<std::string>());
    }
    if (!m_staged.empty()) {
        co_await sendStaged(text, replyTo);
        co_return;
    }
    m_input->clear();
    store->saveDraft(QString());
    m_host->clearReplyTarget();
    // The store keeps the message as pending, with its own retry when sending fails.
    runDetached(store->send(text, replyTo));
    focusInput();
}

QCoro::Task<void> Composer::sendStaged(QString text, std::optional<QString> replyTo)
{
    std::vector<quint64> batch;
    for (const StagedFile &file : m_staged)
        batch.push_back(file.serial);
    setSending(true);
    QPointer<Composer> self(this);
    QPointer<ChatStore> store(m_host->store());
    try {
        for (const quint64 serial : batch) {
            const StagedFile *file = staged(serial);
            if (!file || file->upload)
                continue;
            const QString name = fileDisplayName(file->path);
            const QByteArray bytes = readWhole(file->path, maxFileBytes);
            ChatClient *client = store ? store->client() : nullptr;
            if (!client)
                throw std::runtime_error("the conversation is closed");
            const json record = co_await client->uploadFile(name, bytes);
            if (!self)
                co_return;
            if (StagedFile *current = staged(serial))
                current->upload = record;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const StagedFile *file = staged(batch[i]);
            if (!file || !file->upload)
                throw std::runtime_error("the file was not uploaded");
            if (!store)
                throw std::runtime_error("the conversation is closed");
            const json record = *file->upload;
            const QString fileId = QString::fromStdString(record.at("id").get<std::string>());
            // Settled before the co_await: g++ 12 miscompiles conditionals inside one.
            const QString caption = i == 0 ? text : QString();
            co_await store->send(caption, replyTo, fileId, record);
            if (!self)
                co_return;
            unstage(batch[i]);
            if (i == 0) {
                m_input->clear();
                m_host->clearReplyTarget();
                if (store)
                    store->saveDraft(QString());
            }
            rebuildStrip();
        }
    } catch (const FileTooLarge &large) {
        if (!self)
            co_return;
        m_host->notice(tooLargeText(large.name));
    } catch (...) {
        qCDebug(lcUi) << "upload failed:" << currentErrorKind();
        if (!self)
            co_return;
        m_host->notice(kUploadFailed);
    }
    if (!self)
        co_return;
    setSending(false);
    focusInput();
}

Composer::StagedFile *Composer::staged(quint64 serial)
{
    for (StagedFile &file : m_staged) {
        if (file.serial == serial)
            return &file;
    }
    return nullptr;
}

void Composer::unstage(quint64 serial)
{
    const auto found = std::find_if(m_staged.begin(), m_staged.end(),
                                    [&](const StagedFile &file) { return file.serial == serial; });
    if (found == m_staged.end())
        return;
    const QString path = found->path;
    m_staged.erase(found);
    if (m_pastedFiles.remove(path))
        QFile::remove(path);
}

void Composer::pasteImage(const QImage &image)
{
    const std::optional<QDir> place = pastedFolder(m_host->platform().tempDirectory->path());
    if (!place) {
        m_host->notice(kUnreadable);
        return;
    }
    const QDir &folder = *place;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // NewOnly refuses an existing name, so two pastes in one second never share a file.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString name = attempt == 1
            ? QStringLiteral("图片-%1.png").arg(stamp)
            : QStringLiteral("图片-%1-%2.png").arg(stamp).arg(attempt);
        const QString path = folder.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (file.exists())
                continue;
            break;
        }
        QImageWriter writer(&file, "png");
        const bool written = writer.write(image);
        file.close();
        if (!written) {
            QFile::remove(path);
            break;
        }
        m_pastedFiles.insert(path);
        stage({path});
        if (!stagedPaths().contains(path)) {
            m_pastedFiles.remove(path);
            QFile::remove(path);
        }
        return;
    }
    m_host->notice(kUnreadable);
}

void Composer::setSending(bool sending)
{
    if (m_sending == sending)
        return;
    m_sending = sending;
    m_attach->setEnabled(!sending);
    const QString attachLabel = sending ? QStringLiteral("文件上传中") : QStringLiteral("添加文件");
    m_attach->setToolTip(attachLabel);
    // A screen reader says what the button says to the eye; a disabled button is still read.
    m_attach->setAccessibleName(attachLabel);
    m_input->setEnabled(!sending);
    m_send->setEnabled(!sending);
    m_ring->setVisible(sending);
    restyle();
    for (StagedChip *chip : m_strip->chips())
        chip->removeButton()->setEnabled(!sending);
    Q_EMIT sendingChanged(sending);
}

void Composer::rebuildStrip()
{
    QList<StagedChip *> chips;
    for (const StagedFile &file : m_staged) {
        auto *chip = new StagedChip(fileDisplayName(file.path));
        chip->removeButton()->setEnabled(!m_sending);
        const quint64 serial = file.serial;
        connect(chip->removeButton(), &QToolButton::clicked, this, [this, serial] {
            if (m_sending)
                return;
            unstage(serial);
            rebuildStrip();
        });
        chips << chip;
    }
    m_strip->setChips(chips);
    m_strip->setVisible(!m_staged.empty());
}

void Composer::restyle()
{
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    m_dropHint->setStyleSheet(QStringLiteral("color: %1;").arg(ui::cssColor(colors.primary)));
    m_dropHint->setFont(ui::currentTheme().font(ui::TextRole::LabelLarge));
    m_attach->setIcon(ui::icon(ui::Icon::AttachFile, colors.onSurfaceVariant));
    m_send->setIcon(m_sending ? QIcon() : ui::icon(ui::Icon::Send, colors.onPrimary));
    m_send->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; border-radius: 20px; padding: 8px; }"
                       "QToolButton:hover { background: %2; }"
                       "QToolButton:pressed { background: %3; }"
                       "QToolButton:disabled { background: %4; }"
                       // On the primary fill a primary ring would not show.
                       "QToolButton:focus { border: 2px solid %5; padding: 6px; }")
            .arg(ui::cssColor(colors.primary),
                 ui::cssColor(ui::blend(colors.primary, colors.onPrimary, 0.08)),
                 ui::cssColor(ui::blend(colors.primary, colors.onPrimary, 0.10)),
                 ui::cssColor(ui::withOpacity(colors.onSurface, 0.12)),
                 ui::cssColor(colors.onSurface)));
}

void Composer::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        restyle();
        rebuildStrip();
    }
}

} // namespace zhixiu
