#pragma once
// A seam for the pipe tests: lets a test act at the moment a server has bound its socket
// and not yet made it reachable, as another user racing the server would.
#include <functional>
#include <string>

namespace kivo::pipes::seam {

// Called with the socket's name in the pipe folder ("<id>.sock") right after each bind;
// empty (the default) for none. Set it only while no server is being made.
void SetAfterBind(std::function<void(const std::string& socketName)> action);

}  // namespace kivo::pipes::seam
