#pragma once

#include <cstdint>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"

namespace ostrune {

// The record layout version of a generic document: 0 when `schema` is absent.
// `label` names the file in the `InvalidState` messages.
Result<std::uint32_t> read_schema_version(std::string_view label, const JsonValue& document);

}  // namespace ostrune
