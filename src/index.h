// The web interface: the host page and the server that publishes it on port 8840.
#pragma once

#include <vector>

#include "arpscan.h"
#include "http/http.h"

namespace arpview {

// The host list that the page shows: set once by webgui before anything listens, read-only after.
extern std::vector<Host> FoundHosts;

// Answers a request with the host page; the request itself is not looked at.
void index(http::ResponseWriter& w, const http::Request& r);

// Publishes `hosts` as FoundHosts and serves HTTP on port 8840. Never returns: when listening
// fails or serving ends, writes the fatal log line with the cause and ends the process with exit
// status 1.
[[noreturn]] void webgui(const std::vector<Host>& hosts);

}  // namespace arpview
