#pragma once

class QQmlEngine;

namespace velto {

// Prepares an engine to load the Velto.Ui screens: the module's types, its import path in the
// resources and the symbol images. The application, the tests and the gallery all go through it.
void configureUiEngine(QQmlEngine& engine);

} // namespace velto
