#pragma once

#include "channel/host.h"

#include <QLibrary>
#include <QString>

// Loads the app library and starts it through its one exported entry point. The library
// stays loaded for the life of the process: its widgets live in the shell's window.
class AppLoader
{
public:
    // The library's place: the data folder beside the program, in the platform's file name.
    static QString libraryPath(const QString &programFolder);

    // False with a one-line reason in error() when the library, its entry point, or the
    // app's start fails.
    bool start(const QString &libraryPath, const ZhixiuHost &host);
    QString error() const { return m_error; }

private:
    QLibrary m_library;
    QString m_error;
};
