#pragma once

#include <QQuickImageProvider>

namespace velto {

// Draws the module's monochrome SVG symbols in any colour: "image://icon/NAME/RRGGBB" (or
// AARRGGBB) renders icons/NAME.svg with its "currentColor" set to that colour, at the size the
// Image asks for, so one drawing serves every state and both light and dark.
class IconProvider : public QQuickImageProvider {
public:
    IconProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The SVG text of a symbol with its colour filled in; empty when there is no such symbol.
    static QByteArray tintedSvg(const QString& name, const QColor& color);
};

} // namespace velto
