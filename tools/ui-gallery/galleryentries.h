#pragma once

#include <QList>
#include <QSize>
#include <QString>

#include <functional>

namespace velto::gallery {

class GallerySession;

// One named state of one screen: `setUp` loads the screen and brings a real application state
// into that state; it returns false (with session.error set) when it cannot.
struct GalleryEntry {
    QString name;
    std::function<bool(GallerySession&)> setUp;
};

QList<GalleryEntry> galleryEntries();

} // namespace velto::gallery
