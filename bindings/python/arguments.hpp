// Turning Python arguments into engine values. Binding checks (types) come
// first for every argument; conversions (JSON, UUID) after, so a binding
// error always wins. Each function returns false with an exception set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/uuid.hpp"

namespace kova::python {

// A sequence (not a str) of (role, content) tuples of str.
bool bind_messages(PyObject* value, std::vector<ChatMessage>& out);
// None or str.
bool bind_optional_str(PyObject* value, const char* name, std::optional<std::string>& out);
// A str.
bool bind_str(PyObject* value, const char* name, std::string& out);
// None (meaning `when_none`) or bool.
bool bind_flag(PyObject* value, const char* name, bool when_none, bool& out);
// An int not below 0.
bool bind_count(PyObject* value, const char* name, std::size_t& out);

// None, "vector", "keyword" or "hybrid"; any other str is an invalid_argument error.
bool bind_search_mode(PyObject* value, std::optional<SearchMode>& out);

// Reads JSON text; "Invalid <what> JSON: <message>" as RuntimeError.
bool convert_json(const std::optional<std::string>& text, const char* what, std::optional<Json>& out);
// "Invalid UUID: <message>" as RuntimeError.
bool convert_uuid(const std::string& text, Uuid& out);

}  // namespace kova::python
