#pragma once

#include "ui/page.h"

namespace zhixiu::ui {

// "第三方许可": every registered licence, read when the page opens, as plain text.
class LicensePage : public Page
{
    Q_OBJECT

public:
    explicit LicensePage(QWidget *parent = nullptr);
};

} // namespace zhixiu::ui
