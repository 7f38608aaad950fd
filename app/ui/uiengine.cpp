#include "uiengine.h"

#include "iconprovider.h"

#include <QQmlEngine>
#include <QQuickStyle>

// Generated with the module; a static library needs the registration called explicitly or the
// linker drops it.
void qml_register_types_Velto_Ui();

namespace velto {

void configureUiEngine(QQmlEngine& engine)
{
    static const bool registered = [] {
        qml_register_types_Velto_Ui();
        // A desktop style that follows the system palette, light or dark.
        if (QQuickStyle::name().isEmpty())
            QQuickStyle::setStyle(QStringLiteral("Fusion"));
        return true;
    }();
    Q_UNUSED(registered);
    engine.addImportPath(QStringLiteral(":/qt/qml"));
    engine.addImageProvider(QStringLiteral("icon"), new IconProvider);
}

} // namespace velto
