#pragma once

#include <functional>

namespace qb {

class AppDelegate;

// The program: hands the URL among the arguments to a client of this user that
// runs already, or starts the client, opens the URL and runs until the last
// window closes. afterLaunch, when given, runs on the GUI thread once the
// loop has started (the launch benchmark watches the windows from there).
int clientMain(int argc, char** argv, const std::function<void(AppDelegate&)>& afterLaunch = {});

}  // namespace qb
