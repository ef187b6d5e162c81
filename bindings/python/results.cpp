/*
 * Wraps C++ result records in read-only Python objects. Each object owns one heap copy of its
 * record, which box moves in and dealloc deletes. Getters turn fields into fresh Python values on
 * every read, and list getters box each element again into the module's own types, which they find
 * through state_of. add_result_types must run before any to_py call so that the ModuleState type
 * slots are set. Engine errors become RuntimeError instances that carry a kind attribute.
 */
#include "results.hpp"

#include <string>

#include "core/json.hpp"
#include "py_ref.hpp"

namespace kova::python {
namespace {

// A Python object holding one C++ record by value.
template <class T>
struct Boxed {
  // The basicsize in make_type's spec is sizeof(Boxed<T>). value always points to a record
  // allocated by box and deleted by dealloc.
  PyObject_HEAD
  T* value;
};

// Precondition: self was made by box for the same T. The cast is not checked, so a mismatched T
// reads the wrong record type.
template <class T>
const T& value_of(PyObject* self) {
  return *reinterpret_cast<Boxed<T>*>(self)->value;
}

// The record is deleted first, because free_instance releases the object's memory and the
// reference the object holds on its type.
template <class T>
void dealloc(PyObject* self) {
  delete reinterpret_cast<Boxed<T>*>(self)->value;
  free_instance(self);
}

// Takes the record by value so that callers can move it in. If allocation fails,
// PyType_GenericAlloc has set MemoryError, the function returns null and the record is dropped.
template <class T>
PyObject* box(PyTypeObject* type, T value) {
  PyObject* object = PyType_GenericAlloc(type, 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<Boxed<T>*>(object)->value = new T(std::move(value));
  return object;
}

// The "replace" handler turns invalid UTF-8 into U+FFFD instead of raising, so converting text
// fails only when memory runs out.
PyObject* str(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// An empty optional becomes a new reference to None, not an empty string.
PyObject* optional_str(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return str(*text);
}

// Elements are moved into convert, so the vector is taken by value. PyList_New leaves null slots.
// If convert fails on element 2 of 3, PyRef frees a list that holds item 0 and two null slots, and
// the exception from convert stays set.
template <class T, class Convert>
PyObject* list_of(std::vector<T> values, Convert convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = convert(std::move(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

// A capture-less lambda converts to the getter pointer that PyGetSetDef needs. v is the boxed
// record, and (void)v keeps expressions that ignore it warning-free. Each table passes a null
// setter, so the attributes are read-only.
#define KOVA_GETTER(Type, expression)                                                 \
  [](PyObject* self, void*) -> PyObject* {                                            \
    const auto& v = value_of<Type>(self);                                             \
    (void)v;                                                                          \
    return expression;                                                                \
  }

// ---- PyMemoryItem

PyGetSetDef item_getset[] = {
    {"id", KOVA_GETTER(MemoryItem, str(v.id.to_string())), nullptr, nullptr, nullptr},
    {"text", KOVA_GETTER(MemoryItem, str(v.text)), nullptr, nullptr, nullptr},
    {"user_id", KOVA_GETTER(MemoryItem, optional_str(v.user_id)), nullptr, nullptr, nullptr},
    {"agent_id", KOVA_GETTER(MemoryItem, optional_str(v.agent_id)), nullptr, nullptr, nullptr},
    {"run_id", KOVA_GETTER(MemoryItem, optional_str(v.run_id)), nullptr, nullptr, nullptr},
    {"metadata", KOVA_GETTER(MemoryItem, str(to_compact_json(v.metadata))), nullptr, nullptr, nullptr},
    {"created_at", KOVA_GETTER(MemoryItem, str(v.created_at)), nullptr, nullptr, nullptr},
    {"updated_at", KOVA_GETTER(MemoryItem, str(v.updated_at)), nullptr, nullptr, nullptr},
    {"score", KOVA_GETTER(MemoryItem, v.score ? PyFloat_FromDouble(*v.score) : Py_NewRef(Py_None)), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The repr is built as one C++ string and decoded once. For example, id abc and text hi give
// MemoryItem(id='abc', text='hi').
PyObject* item_repr(PyObject* self) {
  const auto& v = value_of<MemoryItem>(self);
  return str("MemoryItem(id='" + v.id.to_string() + "', text='" + v.text + "')");
}

// ---- PyMemoryEvent

PyGetSetDef event_getset[] = {
    {"id", KOVA_GETTER(MemoryEvent, str(v.id.to_string())), nullptr, nullptr, nullptr},
    {"memory_id", KOVA_GETTER(MemoryEvent, str(v.memory_id.to_string())), nullptr, nullptr, nullptr},
    {"old_value", KOVA_GETTER(MemoryEvent, optional_str(v.old_value)), nullptr, nullptr, nullptr},
    {"new_value", KOVA_GETTER(MemoryEvent, optional_str(v.new_value)), nullptr, nullptr, nullptr},
    {"action", KOVA_GETTER(MemoryEvent, str(std::string(to_string(v.action)))), nullptr, nullptr, nullptr},
    {"created_at", KOVA_GETTER(MemoryEvent, str(v.created_at)), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The action is shown by its to_string name, the same text the action getter returns.
PyObject* event_repr(PyObject* self) {
  const auto& v = value_of<MemoryEvent>(self);
  return str("MemoryEvent(id='" + v.id.to_string() + "', action='" + std::string(to_string(v.action)) + "')");
}

// ---- PyMemoryActionResult

PyGetSetDef action_getset[] = {
    {"id", KOVA_GETTER(MemoryActionResult, str(v.id.to_string())), nullptr, nullptr, nullptr},
    {"action", KOVA_GETTER(MemoryActionResult, str(std::string(to_string(v.action)))), nullptr, nullptr, nullptr},
    {"old_value", KOVA_GETTER(MemoryActionResult, optional_str(v.old_value)), nullptr, nullptr, nullptr},
    {"new_value", KOVA_GETTER(MemoryActionResult, optional_str(v.new_value)), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Same shape as event_repr: the id, and the action's to_string name.
PyObject* action_repr(PyObject* self) {
  const auto& v = value_of<MemoryActionResult>(self);
  return str("MemoryActionResult(id='" + v.id.to_string() + "', action='" + std::string(to_string(v.action)) + "')");
}

// ---- PyGraphRelation

PyGetSetDef relation_getset[] = {
    {"source", KOVA_GETTER(GraphRelation, str(v.source)), nullptr, nullptr, nullptr},
    {"relationship", KOVA_GETTER(GraphRelation, str(v.relationship)), nullptr, nullptr, nullptr},
    {"destination", KOVA_GETTER(GraphRelation, str(v.destination)), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For example, source alice, relationship likes and destination tea give GraphRelation(alice
// -[likes]-> tea).
PyObject* relation_repr(PyObject* self) {
  const auto& v = value_of<GraphRelation>(self);
  return str("GraphRelation(" + v.source + " -[" + v.relationship + "]-> " + v.destination + ")");
}

// ---- PyAddResult and PySearchResult: lists are rebuilt on every read.

PyObject* relations_list(PyObject* self, const std::vector<GraphRelation>& relations) {
  // The type comes from the instance, so the boxes use this module's GraphRelation type. list_of
  // gets a copy of the vector, and the stored record keeps its relations.
  ModuleState& state = state_of(Py_TYPE(self));
  return list_of(relations, [&state](GraphRelation&& r) { return box(state.graph_relation, std::move(r)); });
}

// Both lists are rebuilt and re-boxed on every access, so two reads return distinct, equal-content
// objects.
PyGetSetDef add_getset[] = {
    {"results",
     [](PyObject* self, void*) -> PyObject* {
       // The state is captured by reference in the lambda and is used only during this call.
       ModuleState& state = state_of(Py_TYPE(self));
       // The getter cannot move from the const record, so list_of copies the results and then
       // moves each copy into a PyMemoryActionResult.
       return list_of(value_of<AddResult>(self).results,
                      [&state](MemoryActionResult&& r) { return box(state.memory_action_result, std::move(r)); });
     },
     nullptr, nullptr, nullptr},
    {"relations",
     [](PyObject* self, void*) -> PyObject* { return relations_list(self, value_of<AddResult>(self).relations); },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For example, 2 action results and 1 relation give AddResult(count=2, relations=1).
PyObject* add_repr(PyObject* self) {
  const auto& v = value_of<AddResult>(self);
  return str("AddResult(count=" + std::to_string(v.results.size()) + ", relations=" +
             std::to_string(v.relations.size()) + ")");
}

PyGetSetDef search_getset[] = {
    {"memories",
     [](PyObject* self, void*) -> PyObject* {
       // The vector<MemoryItem> overload of to_py gets a copy of the memories, and each copy
       // becomes a new PyMemoryItem.
       return to_py(state_of(Py_TYPE(self)), value_of<SearchResult>(self).memories);
     },
     nullptr, nullptr, nullptr},
    {"relations",
     [](PyObject* self, void*) -> PyObject* { return relations_list(self, value_of<SearchResult>(self).relations); },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// This gives counts only, like add_repr. The memory texts are not included.
PyObject* search_repr(PyObject* self) {
  const auto& v = value_of<SearchResult>(self);
  return str("SearchResult(count=" + std::to_string(v.memories.size()) + ", relations=" +
             std::to_string(v.relations.size()) + ")");
}

#undef KOVA_GETTER

// The type is created with the module, so PyType_GetModuleState in state_of works for its
// instances. DISALLOW_INSTANTIATION leaves box as the only way to make instances. IMMUTABLETYPE
// stops Python code from changing class attributes.
template <class T>
PyTypeObject* make_type(PyObject* module, const char* name, PyGetSetDef* getset, reprfunc repr) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<T>)},
      {Py_tp_getset, getset},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {0, nullptr},
  };
  PyType_Spec spec = {name, sizeof(Boxed<T>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace

// Every make_type call runs while the entries array is built, before any type is added to the
// module. The types are then stored and added in array order. Returns -1 when a type was null or
// could not be added.
int add_result_types(PyObject* module, ModuleState& state) {
  // slot is a reference into ModuleState, so assigning e.slot writes the state field itself.
  struct Entry {
    PyTypeObject*& slot;
    PyTypeObject* type;
  };
  const Entry entries[] = {
      {state.memory_item, make_type<MemoryItem>(module, "_kova.PyMemoryItem", item_getset, item_repr)},
      {state.memory_action_result,
       make_type<MemoryActionResult>(module, "_kova.PyMemoryActionResult", action_getset, action_repr)},
      {state.graph_relation, make_type<GraphRelation>(module, "_kova.PyGraphRelation", relation_getset, relation_repr)},
      {state.add_result, make_type<AddResult>(module, "_kova.PyAddResult", add_getset, add_repr)},
      {state.search_result, make_type<SearchResult>(module, "_kova.PySearchResult", search_getset, search_repr)},
      {state.memory_event, make_type<MemoryEvent>(module, "_kova.PyMemoryEvent", event_getset, event_repr)},
  };
  int status = 0;
  for (const Entry& e : entries) {
    // PyModule_AddType takes its own reference, so the creation reference stays in the state slot
    // for traversal and clearing.
    e.slot = e.type;  // owned by the module state, even when a later step fails
    // After the first failure, later types are still stored but not added. A null from a failed
    // make_type counts as a failure.
    if (status == 0 && (e.type == nullptr || PyModule_AddType(module, e.type) < 0)) status = -1;
  }
  return status;
}

// Each overload moves the record into a new box of its matching heap type.
PyObject* to_py(ModuleState& state, MemoryItem item) { return box(state.memory_item, std::move(item)); }
PyObject* to_py(ModuleState& state, MemoryEvent event) { return box(state.memory_event, std::move(event)); }
PyObject* to_py(ModuleState& state, AddResult result) { return box(state.add_result, std::move(result)); }
PyObject* to_py(ModuleState& state, SearchResult result) { return box(state.search_result, std::move(result)); }

// The list holds one PyMemoryItem per item, in order; the result is null at the first failed box.
PyObject* to_py(ModuleState& state, std::vector<MemoryItem> items) {
  return list_of(std::move(items), [&state](MemoryItem&& i) { return to_py(state, std::move(i)); });
}

// The same as the item list, but with PyMemoryEvent boxes.
PyObject* to_py(ModuleState& state, std::vector<MemoryEvent> events) {
  return list_of(std::move(events), [&state](MemoryEvent&& e) { return to_py(state, std::move(e)); });
}

// Builds RuntimeError(text), then sets the kind attribute. For example, "timed out" and "network"
// give an exception whose str is "timed out" and whose .kind is "network". Any failed step returns
// null with that step's exception set.
PyObject* new_error(const std::string& text, std::string_view kind) {
  PyRef message = PyRef::steal(str(text));
  if (!message) return nullptr;
  PyRef exception = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message.get(), nullptr));
  if (!exception) return nullptr;
  PyRef kind_text = PyRef::steal(str(std::string(kind)));
  if (!kind_text || PyObject_SetAttrString(exception.get(), "kind", kind_text.get()) < 0) return nullptr;
  return exception.release();
}

// kind is error_kind_name of the variant, and the text is error.display().
PyObject* new_error(const KovaError& error) { return new_error(error.display(), error_kind_name(error.kind())); }

// Passing the instance as the value raises that exact object, kind included. If building it
// failed, the exception from the build is the one left set. The result is always null.
PyObject* raise_error(const std::string& text, std::string_view kind) {
  PyRef exception = PyRef::steal(new_error(text, kind));
  if (exception) PyErr_SetObject(PyExc_RuntimeError, exception.get());
  return nullptr;
}

// This is meant for direct use in return statements that report a KovaError.
PyObject* to_py_err(const KovaError& error) { return raise_error(error.display(), error_kind_name(error.kind())); }

}  // namespace kova::python
