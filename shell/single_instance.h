#pragma once

#include <QObject>

#include <memory>

// One running copy per user session, behind a seam with one implementation per platform.
// The first copy keeps its claim for its whole life and hears later copies; a later copy asks
// the running one to bring its window forward and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    SingleInstance();
    ~SingleInstance() override;

    // Runs before the application object and any widget exist, so a hand-over stays quick.
    // False: the running copy has been asked to come forward (or could not be reached) and
    // this copy should end with 0. True: this is the first copy, or no claim could be made at
    // all and it runs unguarded.
    bool claim();

    // Starts hearing later copies; needs the application object.
    void listen();

Q_SIGNALS:
    // A later copy was started. `activationToken` is the one the desktop gave it (empty when
    // none): a Wayland desktop lets the window come forward only with it.
    void activationRequested(const QString &activationToken);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
