#pragma once

#include "models/personal_models.h"
#include "ui/page.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>

#include <optional>

class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace zhixiu {

class Session;

namespace ui {
class DropDownField;
class SegmentedControl;
class SwitchRow;
class TextField;
} // namespace ui

// Where the user switches replies through their own model endpoint on or off and edits the two
// endpoint profiles. Edits copies of the worker's profiles; saving hands them to the worker,
// which keeps them on this device and tells the service only whether the endpoint is on.
class PersonalModelsPage : public ui::Page
{
    Q_OBJECT

public:
    explicit PersonalModelsPage(Session &session, QWidget *parent = nullptr);

    // Validates and saves; true when saved.
    QCoro::Task<bool> save();
    // Leaves after asking about unsaved changes.
    QCoro::Task<void> exit();

private:
    QCoro::Task<void> load();
    void capture();
    void fill();
    void switchProfile(const QString &id);
    void edited();
    void rebuild();
    void showKeyPlace();
    void showJobLog();
    QCoro::Task<void> testConnection();
    QCoro::Task<bool> guard();

    QPointer<Session> m_session;
    QPointer<PersonalModels> m_worker;
    PersonalModels::Profiles m_drafts;
    QString m_selected = QStringLiteral("tqu");
    QString m_format = QStringLiteral("deepseek");
    bool m_enabled = false;
    bool m_loading = true;
    bool m_unsaved = false;
    bool m_saving = false;
    bool m_exiting = false;
    bool m_testing = false;
    // What the job log showed last, so a poll that changed nothing leaves its rows alone.
    std::optional<std::pair<std::size_t, QDateTime>> m_logShown;
    std::optional<QString> m_error;
    // Nothing was read to edit: the form stays hidden.
    bool m_loadFailed = false;

    QProgressBar *m_progress;
    QScrollArea *m_scroll;
    QLabel *m_errorLine;
    QWidget *m_form;
    ui::SwitchRow *m_switch;
    ui::SegmentedControl *m_profiles;
    ui::TextField *m_base;
    ui::TextField *m_key;
    ui::TextField *m_model;
    ui::DropDownField *m_formatChoice;
    ui::TextField *m_limit;
    QPushButton *m_test;
    QLabel *m_testResult;
    QLabel *m_tquNote;
    QLabel *m_status;
    QPushButton *m_save;
    QLabel *m_logSummary;
    QWidget *m_log;
};

} // namespace zhixiu
