#pragma once
// Performance mode of the server process. On Windows it asks for
// above-normal priority and no execution-speed power throttling; the server
// runs on Linux, where the operation does nothing: the priority of a service
// is the business of its unit file (Nice=), not of the process itself.

namespace ox::startup::winproc {

// True when every requested setting was applied. On this platform nothing is
// requested: it returns false, changes nothing and logs nothing.
bool prefer_performance();

}  // namespace ox::startup::winproc
