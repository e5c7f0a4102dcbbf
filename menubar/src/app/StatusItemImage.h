#pragma once

#include <QIcon>
#include <functional>

// The status item's image: the app's own image, else the "scope" symbol, else an empty image;
// whichever it is, it is drawn as a template (a mask that the desktop colours).
QIcon statusItemImage(const std::function<QIcon()>& appImage, const std::function<QIcon()>& scopeSymbol);

// The image built once for the running program.
const QIcon& sharedStatusItemImage();
