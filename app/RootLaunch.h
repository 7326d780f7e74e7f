#pragma once

#include <string>

namespace qb {

// Run as root, why the client must not start: another user controls, or a
// step cannot show who controls, a path that it reads, makes or loads from
// (the home, the XDG folders, the settings, the log folder, the certificate
// database, the deployment file). He could re-point it at root's files, or
// have NSS load his library as root. The line to say, naming the path and
// what to do instead; empty when the launch may go on, and for any other user.
std::string rootLaunchRefusal();

}  // namespace qb
