#pragma once

#include "channel/device_channel.h"

#include <QStringList>

class QWidget;

// What the shell hands the app library at start. Besides this, only the device channel
// crosses between the two.
struct ZhixiuHost
{
    int version = 1;
    // The main window's content area; the app puts its root widget into it.
    QWidget *contentSlot = nullptr;
    zhixiu::channel::Messenger *messenger = nullptr;
    // The program's arguments without the program name; the app ignores them.
    QStringList arguments;
};

// The single exported entry point of the app library. Returns 0 when the app started.
using ZhixiuAppEntry = int (*)(const ZhixiuHost *host);
inline constexpr auto zhixiuAppEntrySymbol = "zhixiu_app_main";
