/*
 * Reads a document's optional `schema` field as a 32-bit layout version: 0 when the field is
 * absent, an InvalidState error when the document is no object or the value is no unsigned integer
 * in range.
 */
#include "core/store/schema_version.hpp"

#include <string>

namespace ostrune {

Result<std::uint32_t> read_schema_version(std::string_view label, const JsonValue& document) {
    const std::string name(label);
    if (!document.is_object()) return fail(CoreError::invalid_state(name + " must be a JSON object"));
    const JsonValue* schema = document.find("schema");
    if (schema == nullptr) return 0u;
    if (!schema->is_number() || schema->as_number().kind != JsonValue::Number::Kind::Unsigned) {
        return fail(CoreError::invalid_state(name + " schema must be an unsigned integer"));
    }
    // Any value from 4294967296 up would not fit the uint32_t result; 0xFFFFFFFF itself is
    // accepted.
    if (schema->as_number().value > 0xFFFFFFFFu) {
        return fail(CoreError::invalid_state(name + " schema exceeds supported range"));
    }
    return static_cast<std::uint32_t>(schema->as_number().value);
}

}  // namespace ostrune
