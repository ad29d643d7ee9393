// quorvane: the desktop application. One window showing the embedded front end, the
// native commands behind the web channel, and the shell services (notifications, file
// dialog, restart, updater). It has no test modes: those are in quorvane-shell-test.
//
//   --dev       load the development server (http://localhost:1338) instead of the bundle;
//               QUORVANE_DEV_SERVER=1 does the same
//   --version, --help (command_line.cpp)
#include "shell_app.hpp"

int main(int argc, char** argv) { return quorvane::shell::run_shell(argc, argv); }
