// Which pages may open f28sim's WebSocket. A browser names the page's origin in every
// WebSocket request (and other sites' pages can reach a loopback port too), so the
// bridge takes the page's own loopback origin and the ones given with --allow-origin.
#pragma once
#include <string>
#include <vector>

// "http://127.0.0.1:PORT", "http://localhost:PORT", "http://[::1]:PORT" (https too,
// any port or none): a page served from this machine.
bool isLoopbackOrigin(const std::string& origin);

// Whether a request with this Origin may drive the device: a loopback origin or one of
// extra (compared without regard to case). originGiven false: the request names no
// origin, so it does not come from a browser page, and the check has nothing to judge.
bool originAllowed(bool originGiven, const std::string& origin, const std::vector<std::string>& extra);
