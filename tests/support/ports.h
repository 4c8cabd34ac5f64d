#pragma once

#include <cstdint>

// A loopback port with nothing listening on it (free a moment ago; nothing
// of the test run listens there afterwards). 0 when none could be found.
std::uint16_t closedPort();
