#pragma once

#include "platform/CompanionEnvironment.h"
#include "platform/LoopStop.h"
#include "platform/Pause.h"
#include "platform/updater/StandardUpdaterController.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// Keeps the companion up to date and follows the server's update settings and apply requests.
class UpdateController : public QObject, public UpdaterDelegate {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds updatePollInterval{5000};
    static constexpr std::chrono::milliseconds applyTriggerGap{60000};
    static inline const QString updateStatusPath = QStringLiteral("api/v1/meta/update");
    static inline const QString applyRequestPath = QStringLiteral("updates/apply.json");
    static inline const QString restartMarkerPath = QStringLiteral("updates/service-restart-pending");
    static inline const QString makerFeedBase = QStringLiteral("https://download.astrelo.app/app/v1/");
    // A loopback http(s) address here replaces the maker's feed base, so that tests can serve feeds.
    static inline const char* feedBaseVariable = "ASTRELO_UPDATE_FEED_BASE";

    // What tests replace; every empty member keeps the real one.
    struct Parts {
        std::function<QDateTime()> now;
        Pause pause;
        std::shared_ptr<UpdaterUserDriver> userDriver;
        std::function<bool(const QString& bundlePath)> relaunch;
        bool startPolling = true;
        // How long one status request may take in all: the answer is a few hundred bytes, and
        // a request that trickles on would hold every later poll back.
        std::chrono::milliseconds statusDeadline{10000};
    };

    // The app folder, the defaults and the desktop come from the environment; `dataFolder` gives the
    // server's data folder, looked up anew at each use.
    UpdateController(std::function<QUrl()> serverURLProvider, CompanionEnvironment environment,
                     std::function<QString()> dataFolder, QObject* parent = nullptr);
    UpdateController(std::function<QUrl()> serverURLProvider, CompanionEnvironment environment,
                     std::function<QString()> dataFolder, Parts parts, QObject* parent = nullptr);
    ~UpdateController() override;

    StandardUpdaterController* updaterController() const { return m_updaterController; }

    // Update framework callbacks.
    QString feedURLString() override { return feedAddress(); }
    void updaterWillRelaunchApplication() override { prepareForRelaunch(); }

    QString channel() const { return m_channel; }
    std::optional<QDateTime> lastTriggeredAt() const { return m_lastTriggeredAt; }

    // The appcast of the current channel.
    QString feedAddress() const;
    static QString feedFileName(const QString& channel);
    // The maker's base, or a loopback address from ASTRELO_UPDATE_FEED_BASE.
    static QString feedBase();
    // The server's base address with the status path appended as one more path component.
    static QUrl updateStatusURL(QUrl serverURL);

    // One request for the server's update status, and what follows from its answer.
    QCoro::Task<void> pollUpdateStatus();
    // Takes over channel, automatic checks and an apply request from a status body with status 200.
    void applyUpdateStatus(const QByteArray& body);
    void deleteApplyRequest();
    void prepareForRelaunch();

private:
    void startUpdatePolling();

    std::function<QUrl()> m_serverURLProvider;
    CompanionEnvironment m_environment;
    std::function<QString()> m_dataFolder;
    Parts m_parts;
    StandardUpdaterController* m_updaterController = nullptr;
    QNetworkAccessManager* m_network = nullptr;
    QString m_channel = QStringLiteral("stable");
    LoopStop m_pollStop; // ends the poll loop's real pause; a pause from the parts runs to its end
    std::optional<QDateTime> m_lastTriggeredAt; // empty: the distant past
};
