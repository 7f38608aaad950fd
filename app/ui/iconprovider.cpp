/*
 * Renders the module's SVG icons in a requested colour. requestImage splits the id into an icon
 * name and a colour. tintedSvg loads that icon from the Qt resources and writes the colour into
 * the SVG text. QSvgRenderer then paints the result onto a transparent image of the size the
 * caller asked for.
 */
#include "iconprovider.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace velto {

IconProvider::IconProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QByteArray IconProvider::tintedSvg(const QString& name, const QColor& color)
{
    QFile file(QStringLiteral(":/qt/qml/Velto/Ui/icons/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    const QByteArray rgb = color.name(QColor::HexRgb).toLatin1();
    svg.replace("currentColor", rgb);
    // The hex written above has no alpha, so a colour with alpha below 255 adds an opacity
    // attribute to the root element instead. For example, alpha 128 gives opacity="0.502".
    if (color.alpha() < 255)
        svg.replace("<svg ", QByteArray("<svg opacity=\"" + QByteArray::number(color.alphaF(), 'f', 3) + "\" "));
    return svg;
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    // Text after the last slash is the colour without its '#'. For example, "star/ff0000" gives
    // name "star" and colour #ff0000. An id without a slash, or a colour QColor cannot parse,
    // draws black.
    QColor color(slash < 0 ? QStringLiteral("#000000") : QLatin1Char('#') + id.mid(slash + 1));
    if (!color.isValid())
        color = Qt::black;
    QSvgRenderer renderer(tintedSvg(name, color));
    // A missing or empty requested size falls back to 16×16.
    const QSize target = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(16, 16);
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // An unknown name gives empty SVG text, so the renderer is invalid and the image is returned
    // fully transparent at the target size.
    if (renderer.isValid()) {
        QPainter painter(&image);
        renderer.render(&painter);
    }
    if (size)
        *size = target;
    return image;
}

} // namespace velto
