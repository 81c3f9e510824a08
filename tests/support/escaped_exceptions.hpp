#pragma once

// The runtime logs an exception that escaped to one of its threads and runs on, so a fault that
// reaches such a thread would pass a test unseen. Every test binary watches for that record: a test
// during which one was logged fails, unless it took the records itself.

#include <cstddef>

#include "common/log.hpp"

namespace tarnwick::testing {

// `sink`, after a look at each record for the runtime's escaped-exception line. Sinks that tests
// install go through it.
log::Sink watching(log::Sink sink);

// A logger that writes nothing and only watches; what a test's own logger leaves behind.
void install_watching_logger();

// How many escaped-exception records were logged since the last call.
std::size_t take_escaped_exceptions();

// Adds the listener that installs the watching logger before each test and fails the test when a
// record was logged during it. Called by every test binary's main.
void watch_for_escaped_exceptions();

}  // namespace tarnwick::testing
