/*
 * Turns Python call arguments into C++ values for the engine. Each function either fills its
 * out-parameter and returns true, or sets a Python exception and returns false, so callers only
 * need to pass false upward. The bind functions check Python types and copy str contents as UTF-8
 * through read_str. The convert functions parse text that is already bound, as JSON or a UUID, and
 * report failures through raise_error with kind invalid_argument.
 */
#include "arguments.hpp"

#include <fmt/format.h>

#include "results.hpp"

#include "core/json_reader.hpp"

namespace kova::python {
namespace {

// PyType_GetName returns a new reference for the %U format, so it is released after use; returning
// false lets callers write `return type_error(...)`.
bool type_error(const char* name, const char* expected, PyObject* value) {
  PyObject* type_name = PyType_GetName(Py_TYPE(value));
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got '%U'", name, expected, type_name);
  Py_XDECREF(type_name);
  return false;
}

bool read_str(PyObject* value, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;  // e.g. a lone surrogate
  // Copying by size keeps any embedded NUL characters in the text.
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool bind_messages(PyObject* value, std::vector<ChatMessage>& out) {
  // A str is itself a sequence, so it is rejected explicitly; otherwise "ab" would be read as
  // messages.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    return type_error("messages", "a sequence of (role, content) tuples", value);
  }
  Py_ssize_t count = PySequence_Size(value);
  if (count < 0) return false;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The new reference is released on every path below; ok decides whether the loop goes on once
    // it has been released.
    PyObject* element = PySequence_GetItem(value, i);
    if (element == nullptr) return false;
    bool ok = false;
    if (!PyTuple_Check(element)) {
      type_error("messages", "tuple elements", element);
    } else if (PyTuple_Size(element) != 2) {
      // For example, ("user",) reports "expected tuple of length 2, but got tuple of length 1".
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_Size(element));
    } else {
      PyObject* role = PyTuple_GetItem(element, 0);
      PyObject* content = PyTuple_GetItem(element, 1);
      ChatMessage message;
      if (!PyUnicode_Check(role)) {
        type_error("messages", "str roles", role);
      } else if (!PyUnicode_Check(content)) {
        type_error("messages", "str contents", content);
      } else if (read_str(role, message.role) && read_str(content, message.content)) {
        out.push_back(std::move(message));
        ok = true;
      }
    }
    Py_DECREF(element);
    if (!ok) return false;
  }
  return true;
}

bool bind_optional_str(PyObject* value, const char* name, std::optional<std::string>& out) {
  // A null value means the argument was omitted; out is left as it was.
  if (value == nullptr || value == Py_None) return true;
  if (!PyUnicode_Check(value)) return type_error(name, "str or None", value);
  std::string text;
  if (!read_str(value, text)) return false;
  out = std::move(text);
  return true;
}

bool bind_str(PyObject* value, const char* name, std::string& out) {
  // A missing value is reported as got 'NoneType'.
  if (value == nullptr || !PyUnicode_Check(value)) return type_error(name, "str", value ? value : Py_None);
  return read_str(value, out);
}

bool bind_flag(PyObject* value, const char* name, bool when_none, bool& out) {
  if (value == nullptr || value == Py_None) {
    out = when_none;
    return true;
  }
  // PyBool_Check accepts only True and False, so an int such as 1 is a type error.
  if (!PyBool_Check(value)) return type_error(name, "bool or None", value);
  out = value == Py_True;
  return true;
}

bool bind_count(PyObject* value, const char* name, std::size_t& out) {
  if (!PyLong_Check(value)) return type_error(name, "int", value);
  unsigned long long count = PyLong_AsUnsignedLongLong(value);
  // A negative or too-large int raises OverflowError and returns -1; checking PyErr_Occurred tells
  // that apart from a real maximum value.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::size_t>(count);
  return true;
}

bool bind_search_mode(PyObject* value, std::optional<SearchMode>& out) {
  std::optional<std::string> name;
  if (!bind_optional_str(value, "mode", name)) return false;
  if (!name) return true;
  out = search_mode_named(*name);
  // An unknown name such as "fuzzy" leaves out empty.
  if (!out) {
    raise_error(fmt::format("Invalid search mode \"{}\": expected \"vector\", \"keyword\" or \"hybrid\"", *name),
                "invalid_argument");
    return false;
  }
  return true;
}

bool convert_json(const std::optional<std::string>& text, const char* what, std::optional<Json>& out) {
  // Absent text leaves out empty and is not an error.
  if (!text) return true;
  auto value = read_json_document<Json>(*text, [](JsonReader& r, Json& v) { return r.read_value(v); });
  if (!value) {
    raise_error(fmt::format("Invalid {} JSON: {}", what, value.error()), "invalid_argument");
    return false;
  }
  out = std::move(*value);
  return true;
}

bool convert_uuid(const std::string& text, Uuid& out) {
  auto id = Uuid::parse(text);
  if (!id) {
    raise_error(fmt::format("Invalid UUID: expected 32 hexadecimal digits, optionally hyphenated as 8-4-4-4-12 "
                            "or prefixed with urn:uuid:, found \"{}\"",
                            text),
                "invalid_argument");
    return false;
  }
  out = *id;
  return true;
}

}  // namespace kova::python
