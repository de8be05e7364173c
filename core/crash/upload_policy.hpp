#pragma once

#include <filesystem>
#include <string_view>

#include "core/platform/core_error.hpp"

struct addrinfo;

namespace ostrune {

// Whether the user consented to automatic crash uploads, from
// `<data_dir>/config.json`: the switch is on and both the consent notice
// version and its time are recorded. Never fails: a configuration that cannot
// be loaded prints a warning on standard error and answers false.
bool read_crash_upload_config(const std::filesystem::path& data_dir);

// Accepts an upload URL that is HTTPS, or plain HTTP towards this machine
// only; anything else is `InvalidState` naming the URL. A plain-HTTP URL
// with user information (an '@' before the first '/', '?' or '#') is never
// taken for this machine.
Status check_upload_url(std::string_view url);

// True when any address of the resolver's answer is 127.0.0.0/8 or ::1.
bool has_loopback_address(const addrinfo* addresses);

}  // namespace ostrune
