// The metadata filter language and scope matching shared by every index.
#pragma once

#include "core/json.hpp"
#include "core/records.hpp"

namespace kova::vector {

// Scope first (user_id, agent_id, run_id must each equal the payload's string
// member when given), then eval_filter_object on the payload's "metadata"
// (null when absent) when `filter.filters` is present.
bool matches_filter(const Json& payload, const MemoryFilter& filter);

// Evaluates `filter` against `metadata`. Only a non-empty object constrains:
// its clauses ("AND", "OR", "NOT" or a field name) are taken in ascending
// name order, and all must hold.
bool eval_filter_object(const Json& metadata, const Json& filter);

// Equality of the filter language: exact for nulls, booleans, strings,
// arrays and objects; numbers of the same kind compare exactly, numbers of
// different kinds as doubles within machine epsilon (so 3 equals 3.0).
bool values_equal(const Json& a, const Json& b);

}  // namespace kova::vector
