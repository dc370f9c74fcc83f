/*
 * Exposes a complete listing to Python as URIStatusList, a lazy read-only view over a shared
 * vector of records, together with its iterator. Indexing and iteration both copy one record into
 * a fresh URIStatus object through materialize_uri_status, so each access returns a new object and
 * the vector itself is never changed. The list and each iterator hold their own reference to the
 * vector, which keeps it alive after the list is deleted. An iterator step takes the instance's
 * borrow counter exclusively, while iter() on an iterator takes it shared.
 */
#include "status_list.h"

#include <fmt/format.h>

#include "status.h"

namespace zembrix_py {
namespace {

using zembrix_sdk::URIStatus;

const std::vector<URIStatus>& entries_of(PyObject* self) { return *state_of<StatusEntries>(self); }

// A new, independent object holding a deep copy of one record.
PyObject* materialize_uri_status(const URIStatus& record) {
  // The copy is needed because the record stays in the shared vector for later accesses; only the
  // copy is moved into the new object.
  URIStatus copy = record;
  return new_uri_status(std::move(copy));
}

Py_ssize_t list_len(PyObject* self) { return static_cast<Py_ssize_t>(entries_of(self).size()); }

int list_bool(PyObject* self) { return entries_of(self).empty() ? 0 : 1; }

PyObject* list_getitem(PyObject* self, PyObject* key) {
  std::int64_t index = 0;
  // Non-integer keys and integers outside the 64-bit range fail here, and noted tags their
  // TypeError or OverflowError with "while processing 'index'".
  if (!to_i64(key, index)) return noted("index"), nullptr;
  const auto& entries = entries_of(self);
  const auto n = static_cast<std::int64_t>(entries.size());
  // Negative indices count from the end: with three entries, -1 gives position 2, while -4 gives
  // -1, which is then refused.
  const std::int64_t position = index < 0 ? index + n : index;
  if (position < 0 || position >= n) {
    // The message reports the index as given, not the adjusted position.
    return raise(PyExc_IndexError, fmt::format("index {} out of range for length {}", index, n));
  }
  return materialize_uri_status(entries[static_cast<std::size_t>(position)]);
}

PyObject* list_iter(PyObject* self) {
  // The iterator copies the shared pointer and starts at 0, so several iterators over one list
  // advance independently.
  return create_instance(uri_status_list_iter_cell.require(),
                         StatusListIterState{state_of<StatusEntries>(self), 0});
}

PyObject* list_repr(PyObject* self) {
  return py_str(fmt::format("URIStatusList(len={})", entries_of(self).size()));
}

PyType_Slot list_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Lazy list view of `list_status` results.\n\n"
                       "The listing is complete, but each entry becomes a `URIStatus` object only when it is "
                       "indexed or iterated, so a large listing costs one Python object instead of one per "
                       "entry. Use `list_status` when a plain list is needed (for slicing, or to hand the "
                       "result to other libraries).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<StatusEntries>)},
    {Py_mp_length, reinterpret_cast<void*>(size_slot<list_len>)},
    {Py_mp_subscript, reinterpret_cast<void*>(binary_slot<list_getitem>)},
    {Py_nb_bool, reinterpret_cast<void*>(inquiry_slot<list_bool>)},
    {Py_tp_iter, reinterpret_cast<void*>(unary_slot<list_iter>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<list_repr>)},
    {0, nullptr},
};

PyType_Spec list_spec = {"zembrix._zembrix.URIStatusList", sizeof(Instance<StatusEntries>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, list_slots};

// ---- the iterator -----------------------------------------------------------------------------

PyObject* iter_self(PyObject* self) {
  // The shared take fails while a step holds the iterator exclusively; the borrow is released when
  // this function returns.
  auto borrow = SharedBorrow::take(instance<StatusListIterState>(self)->borrow);
  if (!borrow) return nullptr;
  return Py_NewRef(self);
}

// One step. It holds the iterator exclusively, so a concurrent step of the same iterator is
// refused ("Already borrowed") instead of racing on the index.
PyObject* iter_next(PyObject* self) {
  auto* inst = instance<StatusListIterState>(self);
  auto borrow = ExclusiveBorrow::take(inst->borrow);
  if (!borrow) return nullptr;
  auto& st = inst->state;
  // next is never reset, so an exhausted iterator stays exhausted on every later call.
  if (st.next >= st.entries->size()) return nullptr;  // end of iteration, no error set
  const URIStatus& record = (*st.entries)[st.next];
  // The index moves on before the object is built.
  ++st.next;
  return materialize_uri_status(record);
}

PyType_Slot iter_slots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator of `URIStatusList`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<StatusListIterState>)},
    {Py_tp_iter, reinterpret_cast<void*>(unary_slot<iter_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_slot<iter_next>)},
    {0, nullptr},
};

PyType_Spec iter_spec = {"zembrix._zembrix._URIStatusListIter", sizeof(Instance<StatusListIterState>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iter_slots};

}  // namespace

TypeCell uri_status_list_cell(&list_spec, "URIStatusList");
TypeCell uri_status_list_iter_cell(&iter_spec, "_URIStatusListIter");

PyObject* new_uri_status_list(StatusEntries entries) {
  return create_instance(uri_status_list_cell.require(), std::move(entries));
}

}  // namespace zembrix_py
