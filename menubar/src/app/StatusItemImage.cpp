/*
 * Takes the status item's icon from the first of two providers that yields one, else an empty
 * icon, and marks it as a mask. The shared copy is a function-local static, built on the first
 * call only.
 */
#include "app/StatusItemImage.h"

#include "panel/PanelStyle.h"

QIcon statusItemImage(const std::function<QIcon()>& appImage, const std::function<QIcon()>& scopeSymbol) {
    QIcon image = appImage();
    if (image.isNull())
        image = scopeSymbol();
    if (image.isNull())
        image = QIcon();
    image.setIsMask(true);
    return image;
}

const QIcon& sharedStatusItemImage() {
    static const QIcon image =
        statusItemImage(&PanelStyle::menuBarIcon, [] { return PanelStyle::symbol(QStringLiteral("scope")); });
    return image;
}
