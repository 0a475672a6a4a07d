/*
 * Builds the whole page in the constructor: each entry from licenses() becomes an outlined card
 * with its package names above the licence text, stacked in registry order inside one scroll area.
 * Nothing is read again afterwards, so collectors added later do not appear on this page.
 */
#include "ui/license_page.h"

#include "ui/card.h"
#include "ui/labels.h"
#include "ui/licenses.h"
#include "ui/theme.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zhixiu::ui {

LicensePage::LicensePage(QWidget *parent)
    : Page(QStringLiteral("第三方许可"), parent)
{
    setObjectName(QStringLiteral("license-page"));
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("license-list"));
    // Lets the content follow the width of the viewport, so that the labels wrap to it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    for (const LicenseEntry &entry : licenses()) {
        auto *card = new OutlinedCard(0, content);
        auto *texts = new QWidget(card);
        auto *lines = new QVBoxLayout(texts);
        lines->setContentsMargins(16, 12, 16, 12);
        lines->setSpacing(8);
        QLabel *name
            = plainLabel(entry.packages.join(QStringLiteral("、")), texts, TextRole::TitleMedium);
        name->setObjectName(QStringLiteral("license-name"));
        lines->addWidget(name);
        QLabel *text
            = plainLabel(entry.paragraphs.join(QLatin1Char('\n')), texts, TextRole::BodySmall);
        text->setObjectName(QStringLiteral("license-text"));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Set after the interaction flags, which give a selectable label click focus only; this
        // lets Tab reach the text too.
        text->setFocusPolicy(Qt::StrongFocus);
        text->setAccessibleName(entry.packages.join(QStringLiteral("、")));
        lines->addWidget(text);
        card->contentLayout()->addWidget(texts);
        column->addWidget(card);
    }
    // Takes up spare height, so that a few cards stay at the top.
    column->addStretch(1);
    scroll->setWidget(content);
    body()->addWidget(scroll);
}

} // namespace zhixiu::ui
