// The D-Bus session bus of a desktop started without one. Asked for a
// session bus (notifications, accessibility) in an X session that has
// none, the D-Bus library would launch a daemon that stays after this
// program ends; the desktop starts its own instead and ends it on the way
// out.
#pragma once

namespace corvel::ui {

// When the environment names no session bus and none waits at
// $XDG_RUNTIME_DIR/bus, but an X display is set: starts a session daemon
// and points DBUS_SESSION_BUS_ADDRESS at it. Called before any other thread
// of the program exists. Without a daemon program nothing changes.
void StartOwnSessionBus();

// Ends the daemon StartOwnSessionBus started, with what it started for the
// session, and takes its address out of the environment (a restarted
// program starts its own). Safe to call more than once, from any thread.
void EndOwnSessionBus();

}  // namespace corvel::ui
