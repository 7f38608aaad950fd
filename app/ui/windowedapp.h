#pragma once

namespace velto {

// The windowed application: tray item, main window, registration links from other processes.
// Returns the process's exit code. Creates the QApplication itself, so call it before any other
// application object exists.
int runWindowedApplication(int& argc, char** argv);

} // namespace velto
