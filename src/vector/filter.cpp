/*
 * Evaluates the metadata filter language against stored payloads. matches_filter first checks the
 * scope strings, then passes the payload's metadata to eval_filter_object. That function walks
 * each clause through clause_holds: logical clauses recurse into eval_filter_object, and field
 * clauses go through operator_holds. All equality goes through values_equal, which relaxes
 * exactly_equal only for top-level numbers of different kinds. Missing members read as one shared
 * null, so an absent field and an explicit null compare alike.
 */
#include "vector/filter.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/unicode.hpp"

namespace kova::vector {
namespace {

// Static, so that member_or_null can return a reference that outlives every call.
const Json kNull;

// Non-object input, such as null metadata or an array payload, yields null exactly as a missing
// member does.
const Json& member_or_null(const Json& object, const std::string& name) {
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// A payload's scope member: its string, else absent.
std::optional<std::string_view> scope_member(const Json& payload, const char* key) {
  const Json& value = member_or_null(payload, key);
  if (!value.is_string()) return std::nullopt;
  // The view points into `payload` and is valid only while it lives. A number such as 5 counts as
  // absent, so it never matches a scope of "5".
  return std::string_view(value.get_ref<const std::string&>());
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// Structural equality with no numeric tolerance: integers equal integers of
// the same value, floats equal floats of the same value, never each other.
bool exactly_equal(const Json& a, const Json& b) {
  // A float never equals an integer here: 3 against 3.0 is false. values_equal relaxes this only
  // at the top level, so [1] and [1.0] stay unequal.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // One of them is signed; a negative value never equals an unsigned one.
    if (a.get<std::int64_t>() < 0 || b.get<std::int64_t>() < 0) {
      return !a.is_number_unsigned() && !b.is_number_unsigned() && a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!exactly_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walks both objects in step, relying on the map's sorted key order. Equal sizes plus equal
    // keys at every position therefore mean equal key sets.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !exactly_equal(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;  // null, boolean, string
}

bool both_numbers(const Json& a, const Json& b) { return a.is_number() && b.is_number(); }

bool string_contains(const Json& v, const Json& operand, bool ignore_case) {
  if (!v.is_string() || !operand.is_string()) return false;
  const auto& haystack = v.get_ref<const std::string&>();
  const auto& needle = operand.get_ref<const std::string&>();
  if (!ignore_case) return haystack.find(needle) != std::string::npos;
  return to_lower(haystack).find(to_lower(needle)) != std::string::npos;
}

bool any_equal(const Json& v, const Json& operand) {
  if (!operand.is_array()) return false;
  for (const auto& element : operand) {
    if (values_equal(v, element)) return true;
  }
  return false;
}

bool operator_holds(const std::string& op, const Json& v, const Json& operand) {
  if (op == "eq") return values_equal(v, operand);
  if (op == "ne") return !values_equal(v, operand);
  // Ordering operators compare as doubles and fail for any non-number, including a missing field
  // read as null, so {"gt": 1} never holds on absent data.
  if (op == "gt") return both_numbers(v, operand) && v.get<double>() > operand.get<double>();
  if (op == "gte") return both_numbers(v, operand) && v.get<double>() >= operand.get<double>();
  if (op == "lt") return both_numbers(v, operand) && v.get<double>() < operand.get<double>();
  if (op == "lte") return both_numbers(v, operand) && v.get<double>() <= operand.get<double>();
  if (op == "in") return any_equal(v, operand);
  // A non-array operand makes "nin" hold for every value, the mirror of "in" failing for it.
  if (op == "nin") return !operand.is_array() || !any_equal(v, operand);
  if (op == "contains") return string_contains(v, operand, false);
  if (op == "icontains") return string_contains(v, operand, true);
  return true;  // unknown operators are ignored
}

bool clause_holds(const Json& metadata, const std::string& name, const Json& value) {
  if (name == "AND" || name == "OR" || name == "NOT") {
    // Only the exact upper-case names are logical; "and" is an ordinary field. A non-array value
    // makes the whole clause hold. Over [] the results are: OR false, AND true, NOT true.
    if (!value.is_array()) return true;
    if (name == "AND") {
      for (const auto& f : value) {
        if (!eval_filter_object(metadata, f)) return false;
      }
      return true;
    }
    bool any = false;
    for (const auto& f : value) {
      if (eval_filter_object(metadata, f)) {
        any = true;
        break;
      }
    }
    // NOT holds only when none of its elements hold.
    return name == "OR" ? any : !any;
  }
  const Json& field = member_or_null(metadata, name);
  // A non-object value is shorthand for equality. An object is always read as an operator map, so
  // matching an object value needs {"eq": {...}}, and an empty map holds.
  if (!value.is_object()) return values_equal(field, value);
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!operator_holds(it.key(), field, *it)) return false;
  }
  return true;
}

}  // namespace

bool values_equal(const Json& a, const Json& b) {
  if (both_numbers(a, b)) {
    bool same_kind = (a.is_number_float() && b.is_number_float()) ||
                     (a.is_number_unsigned() && b.is_number_unsigned()) ||
                     (is_integer(a) && !a.is_number_unsigned() && is_integer(b) && !b.is_number_unsigned());
    if (same_kind && exactly_equal(a, b)) return true;
    // Mixed kinds, and same-kind numbers that are not exactly equal, fall through to an absolute
    // difference below epsilon: 3 and 3.0 differ by 0, so they are equal.
    return std::fabs(a.get<double>() - b.get<double>()) < std::numeric_limits<double>::epsilon();
  }
  return exactly_equal(a, b);
}

bool eval_filter_object(const Json& metadata, const Json& filter) {
  if (!filter.is_object()) return true;
  // The map keeps members in ascending byte order, the evaluation order.
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    if (!clause_holds(metadata, it.key(), *it)) return false;
  }
  return true;
}

bool matches_filter(const Json& payload, const MemoryFilter& filter) {
  // Scope is checked before metadata, so no metadata filter can admit a payload outside the
  // requested scope.
  if (!in_scope(scope_member(payload, "user_id"), scope_member(payload, "agent_id"), scope_member(payload, "run_id"),
                filter)) {
    return false;
  }
  if (!filter.filters) return true;
  return eval_filter_object(member_or_null(payload, "metadata"), *filter.filters);
}

}  // namespace kova::vector
