// Running one tool call of the model: App::executeTool (declared in app.h)
// checks availability, runs the user's tool hooks, obtains the approval the
// tool needs, dispatches to a panel handler or a built-in tool and reports
// the call as events and a ToolOutcome.
#pragma once

#include "agent/builtin_tools.h"

namespace corvel::agent {

class App;

// What the built-in tools ask of this App: its confirm and askUser.
BuiltinHost builtinHost(App& app);

}  // namespace corvel::agent
