#pragma once
// Opens an address in the desktop's default web browser.
#include <string>

namespace ox::platform {

// Starts `xdg-open url`, found on PATH, with no shell between; true when it
// could be started.
bool open_in_browser(const std::string& url);

}  // namespace ox::platform
