#pragma once

#include <QList>
#include <QString>
#include <optional>

// What the service section shows for a state of the controller; the view turns it into widgets.

enum class ServiceAction { stop, start, viewLogs, uninstall, setUp };

struct ServiceRowContent {
    QString icon;
    QString label;
    ServiceAction action = ServiceAction::start;
    bool accent = false;
    bool destructive = false;
    bool loading = false;
    bool operator==(const ServiceRowContent&) const = default;
};

enum class ServiceNote { none, installing, notInstalled };

struct ServiceSectionContent {
    ServiceNote note = ServiceNote::none;
    QList<ServiceRowContent> rows;
    bool operator==(const ServiceSectionContent&) const = default;
};

ServiceSectionContent serviceSectionContent(bool isPlistInstalled, bool isWorking, bool isRunning);
