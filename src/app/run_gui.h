// The desktop start: single-instance lock, logging, NewApp, tray, window.
#pragma once

namespace veltrix::app {

void RunGUI(int argc, char** argv);

}  // namespace veltrix::app
