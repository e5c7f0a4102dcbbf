/*
 * Supplies the panel's fixed colours, pixel-sized fonts and light palette, and turns symbol names
 * into icons. symbol() walks a per-name list of theme icon names and takes the first that actually
 * renders at 16×16. Failing that, it falls back to a bundled PNG from the Qt resource, and it
 * caches the result per name, null included. templatePixmap() then recolours any such icon into
 * one flat colour at a device pixel ratio.
 */
#include "panel/PanelStyle.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QStringList>

// The resource lives in a static library: register it before the first lookup.
static void ensurePanelResources() {
    // The static local runs the lambda once, on the first call, so the resource is registered
    // exactly once however many lookups follow.
    static const bool done = [] {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    Q_UNUSED(done);
}

namespace PanelStyle {

QColor background() {
    return QColor::fromRgbF(0.96f, 0.96f, 0.96f, 1.0f);
}
QColor primaryLabel() {
    return QColor(0, 0, 0, 217);
}
QColor secondaryLabel() {
    return QColor(0, 0, 0, 128);
}
QColor tertiaryLabel() {
    return QColor(0, 0, 0, 66);
}
QColor accent() {
    return QColor(0, 122, 255);
}
QColor red() {
    return QColor(255, 59, 48);
}
QColor green() {
    return QColor(40, 205, 65);
}
QColor orange() {
    return QColor(255, 149, 0);
}
QColor separator() {
    return QColor(0, 0, 0, 26);
}
QColor panelEdge() {
    return QColor(0, 0, 0, 72);
}
QColor focusRing() {
    return QColor(0, 122, 255, 150);
}

// Sizes are set in pixels rather than points, so text keeps its size relative to the fixed-size
// panel.
static QFont sized(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont body() {
    return sized(13);
}
QFont callout() {
    return sized(12);
}
QFont caption() {
    return sized(10);
}
QFont caption2() {
    return sized(10);
}

QPalette palette() {
    QPalette p;
    p.setColor(QPalette::Window, background());
    // Base is pure white so text fields stand out against the grey window background.
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, background());
    p.setColor(QPalette::WindowText, primaryLabel());
    p.setColor(QPalette::Text, primaryLabel());
    p.setColor(QPalette::ButtonText, primaryLabel());
    p.setColor(QPalette::Button, background());
    p.setColor(QPalette::PlaceholderText, tertiaryLabel());
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Mid, QColor(0, 0, 0, 40));
    p.setColor(QPalette::Dark, QColor(0, 0, 0, 80));
    return p;
}

// For example "gearshape" maps to ":/panel/icons/gearshape.png"; a name with no bundled file gives
// a null icon rather than one that draws nothing.
static QIcon bundled(const QString& name) {
    ensurePanelResources();
    const QString path = QStringLiteral(":/panel/icons/%1.png").arg(name);
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

QIcon menuBarIcon() {
    return bundled(QStringLiteral("MenuBarIcon"));
}

// Freedesktop names for each symbol, the monochrome variant first so that tinting keeps its shape.
static const QHash<QString, QStringList>& themeNames() {
    static const QHash<QString, QStringList> names{
        {QStringLiteral("safari"), {QStringLiteral("web-browser-symbolic"), QStringLiteral("web-browser")}},
        {QStringLiteral("network"),
         {QStringLiteral("network-wired-symbolic"), QStringLiteral("network-wired")}},
        {QStringLiteral("stop.circle"),
         {QStringLiteral("media-playback-stop-symbolic"), QStringLiteral("media-playback-stop")}},
        {QStringLiteral("play.circle"),
         {QStringLiteral("media-playback-start-symbolic"), QStringLiteral("media-playback-start")}},
        {QStringLiteral("doc.text.magnifyingglass"),
         {QStringLiteral("edit-find-symbolic"), QStringLiteral("edit-find")}},
        {QStringLiteral("minus.circle"),
         {QStringLiteral("list-remove-symbolic"), QStringLiteral("list-remove")}},
        {QStringLiteral("gearshape"),
         {QStringLiteral("emblem-system-symbolic"), QStringLiteral("preferences-system")}},
        {QStringLiteral("arrow.clockwise.circle"),
         {QStringLiteral("view-refresh-symbolic"), QStringLiteral("view-refresh")}},
        {QStringLiteral("arrow.down.circle"),
         {QStringLiteral("software-update-available-symbolic"), QStringLiteral("system-software-update")}},
        {QStringLiteral("xmark.circle"),
         {QStringLiteral("application-exit-symbolic"), QStringLiteral("application-exit")}},
    };
    return names;
}

QIcon symbol(const QString& name) {
    // Function-local and unlocked, so calls belong on a single thread; a null result is cached
    // too, so an unknown name is not searched again.
    static QHash<QString, QIcon> cache;
    if (auto it = cache.constFind(name); it != cache.cend())
        return *it;
    QIcon icon;
    // A theme may list an icon in a format this Qt cannot draw (SVG without the plugin): only an
    // icon that yields pixels counts.
    for (const QString& themeName : themeNames().value(name)) {
        const QIcon candidate = QIcon::fromTheme(themeName);
        if (!candidate.isNull() && !candidate.pixmap(16, 16).isNull()) {
            icon = candidate;
            break;
        }
    }
    if (icon.isNull())
        icon = bundled(name);
    cache.insert(name, icon);
    return icon;
}

QPixmap templatePixmap(const QIcon& icon, QSize size, const QColor& color, qreal devicePixelRatio) {
    // A null icon or an empty size returns a null pixmap instead of painting on a zero-sized one.
    if (icon.isNull() || size.isEmpty())
        return {};
    // Works in device pixels: size 16×16 at ratio 2 gives a 32×32 canvas, which is tagged with
    // ratio 2 at the end so it lays out as 16×16.
    const QSize pixels = size * devicePixelRatio;
    QPixmap source = icon.pixmap(pixels);
    QPixmap out(pixels);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Centres the aspect-fitted source: a 32×16 source in a 32×32 canvas stays 32×16 and is drawn
    // at (0, 8).
    const QSize fitted = source.size().scaled(pixels, Qt::KeepAspectRatio);
    const QRect target(QPoint((pixels.width() - fitted.width()) / 2, (pixels.height() - fitted.height()) / 2),
                       fitted);
    painter.drawPixmap(target, source);
    // SourceIn keeps the alpha that was drawn and replaces every colour with the given one, so
    // only the shape survives; the colour's own alpha multiplies in.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(out.rect(), color);
    painter.end();
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

} // namespace PanelStyle
