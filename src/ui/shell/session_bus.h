// The D-Bus session bus of a desktop started without one. Asked for a
// session bus (notifications, accessibility) in an X session that has
// none, the D-Bus library would launch a daemon that stays after this
// program ends; the desktop starts its own instead and ends it on the way
// out.
#pragma once

#include <string>

namespace corvel::ui {

// When the environment names no session bus and none waits at
// $XDG_RUNTIME_DIR/bus, but an X display is set: starts a session daemon
// and points DBUS_SESSION_BUS_ADDRESS at it. Called before any other thread
// of the program exists. Without a daemon program nothing changes.
void StartOwnSessionBus();

// How the environment mark of the daemon StartOwnSessionBus starts begins,
// "CORVEL_SESSION_BUS=<this process's id>-": the services it starts for the
// session carry it too, and the program's guardian ends them all with the
// daemon however the program ends.
std::string SessionBusMarkPrefix();

// How the path of the folder that holds the daemon's socket begins,
// "<temporary folder>/corvel-bus-<this process's id>-": a daemon that is
// killed leaves its socket there, and the guardian removes the folder.
std::string SessionBusFolderPrefix();

// Ends the daemon StartOwnSessionBus started, with what it started for the
// session, and takes its address out of the environment (a restarted
// program starts its own). Safe to call more than once, from any thread.
void EndOwnSessionBus();

}  // namespace corvel::ui
