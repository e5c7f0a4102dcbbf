/*
 * Maps the controller's three flags to the service section's note and rows. Without an installed
 * plist, the section shows a note and at most one accented set-up row. With one installed, the
 * rows are start or stop, View Logs, and a destructive Uninstall, in that order.
 */
#include "panel/ServiceSection.h"

ServiceSectionContent serviceSectionContent(bool isPlistInstalled, bool isWorking, bool isRunning) {
    if (!isPlistInstalled) {
        // While installing, the row list is empty, so the note stands alone.
        if (isWorking)
            return {ServiceNote::installing, {}};
        return {
            ServiceNote::notInstalled,
            {{QStringLiteral("gearshape"), QStringLiteral("Set Up Service…"), ServiceAction::setUp, true}}};
    }
    // Only the start or stop row shows the busy state: it is the one that must not be clicked twice.
    ServiceRowContent toggle = isRunning
                                   ? ServiceRowContent{QStringLiteral("stop.circle"),
                                                       QStringLiteral("Stop Service"), ServiceAction::stop}
                                   : ServiceRowContent{QStringLiteral("play.circle"),
                                                       QStringLiteral("Start Service"), ServiceAction::start};
    // For example, flags (true, true, true) give note none and a loading "Stop Service" row first;
    // View Logs and Uninstall never carry the loading flag.
    toggle.loading = isWorking;
    return {
        ServiceNote::none,
        {toggle,
         {QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("View Logs"), ServiceAction::viewLogs},
         {QStringLiteral("minus.circle"), QStringLiteral("Uninstall Service"), ServiceAction::uninstall,
          false, true}}};
}
