// Reads the small JSON records the page sends: the first JSON value within
// the first kBodyLimit bytes of the body, with text fields under fixed keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace veloway::api {

// One field of a request record: its JSON key and where its text goes.
using BodyField = std::pair<std::string_view, std::string*>;

// Fills the fields from the body. An empty (or all white space) body and a
// JSON null leave every field empty; absent keys and null values stay empty;
// unknown keys are ignored; anything after the first value is not looked at.
// Fails with the JSON reader's message on malformed JSON, JSON cut off by the
// limit, a value that is not an object, or a field that is not a string.
Status decodeBody(std::string_view body, std::initializer_list<BodyField> fields);

// The same reading for a record of one whole number that cannot be
// negative: absent or null leaves 0; a fraction, a negative number or any
// other type fails.
Status decodeCountBody(std::string_view body, std::string_view key, uint64_t& out);

}  // namespace veloway::api
