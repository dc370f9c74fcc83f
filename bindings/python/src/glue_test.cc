/*
 * Tests the binding layer against a live interpreter: type objects built once from a spec through
 * TypeCell, instance deallocation with weak references, the borrow counter's states,
 * argument-binding messages and the text-list conversion. Python snippets run through
 * testing::run_python with named objects bound into their namespace. Results are checked either in
 * the namespace it returns or in the pending exception.
 */
#include "glue.h"

#include <gtest/gtest.h>

#include "python_testing.h"

namespace zembrix_py {
namespace {

// A class shaped like the two clients: a state with a destructor, and weak references.
struct Tracked {
  int* drops;
  Tracked(int* d) : drops(d) {}
  // Nulls the source, so the destructor of the moved-from temporary counts nothing; only the state
  // that lives inside the instance adds to drops.
  Tracked(Tracked&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
  ~Tracked() {
    if (drops != nullptr) ++*drops;
  }
};

PyType_Slot tracked_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Tracked>)},
    {Py_tp_members, weakref_members()},
    {0, nullptr},
};
// The basic size covers the whole Instance layout. Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling
// the class raise TypeError, which the second test checks.
PyType_Spec tracked_spec = {"zembrix._zembrix.Tracked", sizeof(Instance<Tracked>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, tracked_slots};
// Both tests share this cell, so the type object is built by whichever test runs first.
TypeCell tracked_cell(&tracked_spec, "Tracked");

TEST(GlueTest, WeakReferencesAndStateReleasedOnDeallocation) {
  int drops = 0;
  // The new reference goes to run_python as `o`, and the C++ side keeps none. So `del o` and a
  // collection deallocate the instance, which clears the weak reference and destroys the state
  // exactly once.
  PyObject* obj = create_instance(tracked_cell.require(), Tracked(&drops));
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(testing::run_python(R"py(
import weakref, gc
r = weakref.ref(o)
assert r() is o
del o
gc.collect()
assert r() is None
)py",
                                  {{"o", obj}}));
  EXPECT_EQ(drops, 1);
}

TEST(GlueTest, TypeCellBuildsOnceAndRefusesInstantiation) {
  PyTypeObject* t = tracked_cell.require();
  EXPECT_EQ(tracked_cell.require(), t);
  ASSERT_TRUE(testing::run_python(R"py(
try:
    T()
except TypeError as e:
    assert str(e) == "cannot create 'zembrix._zembrix.Tracked' instances", str(e)
else:
    raise AssertionError
assert T.__module__ == "zembrix._zembrix" and T.__name__ == "Tracked"
)py",
                                  {{"T", Py_NewRef(reinterpret_cast<PyObject*>(t))}}));
}

TEST(GlueTest, BorrowCounter) {
  std::atomic<std::intptr_t> counter{0};
  {
    auto a = SharedBorrow::take(counter);
    auto b = SharedBorrow::take(counter);
    ASSERT_TRUE(a && b);
    // Each shared borrow adds one. The exclusive take then fails and leaves RuntimeError pending,
    // which must be cleared before the next take.
    EXPECT_EQ(counter.load(), 2);
    EXPECT_FALSE(ExclusiveBorrow::take(counter));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
  }
  // The destructors of a and b have returned the count to zero.
  EXPECT_EQ(counter.load(), 0);
  {
    auto x = ExclusiveBorrow::take(counter);
    ASSERT_TRUE(x);
    // While the exclusive borrow is held, both a shared take and a second exclusive take fail.
    EXPECT_FALSE(SharedBorrow::take(counter));
    PyErr_Clear();
    EXPECT_FALSE(ExclusiveBorrow::take(counter));
    PyErr_Clear();
  }
  EXPECT_EQ(counter.load(), 0);
}

TEST(GlueTest, BindingListsMissingNamesInSignatureOrder) {
  static constexpr const char* params[] = {"a", "b", "c", "d"};
  // Four positional parameters, the first three required, and none keyword-only. Thus f(1, c=3)
  // misses only 'b', and five arguments exceed the four allowed.
  static constexpr ArgSpec spec{"Zembrix.f", params, 3, {}};
  struct Case {
    const char* call;
    const char* message;
  } cases[] = {
      {"f()", "Zembrix.f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {"f(1)", "Zembrix.f() missing 2 required positional arguments: 'b' and 'c'"},
      {"f(1, c=3)", "Zembrix.f() missing 1 required positional argument: 'b'"},
      {"f(1, 2, 3, 4, 5)", "Zembrix.f() takes from 3 to 4 positional arguments but 5 were given"},
  };
  static const ArgSpec* g_spec = &spec;
  // The unary plus turns the capture-free lambda into a function pointer for as_cfunction; out has
  // one slot per parameter.
  static PyMethodDef def = {"f", as_cfunction(+[](PyObject*, PyObject* args, PyObject* kwargs) -> PyObject* {
                              std::array<PyObject*, 4> out{};
                              if (!bind_args(*g_spec, args, kwargs, out)) return nullptr;
                              Py_RETURN_NONE;
                            }),
                            METH_VARARGS | METH_KEYWORDS, nullptr};
  for (const auto& c : cases) {
    std::string code = std::string("try:\n    ") + c.call +
                       "\nexcept TypeError as e:\n    msg = str(e)\nelse:\n    msg = None\n";
    Ref ns = testing::run_python(code.c_str(), {{"f", PyCFunction_New(&def, nullptr)}});
    ASSERT_TRUE(ns);
    std::string msg;
    // PyDict_GetItemString gives a borrowed reference, so nothing is released here.
    ASSERT_TRUE(to_text(PyDict_GetItemString(ns.get(), "msg"), msg)) << c.call;
    EXPECT_EQ(msg, c.message);
  }
}

// A list of text takes any sequence but a str, read by iterating it; element errors are those of
// text, and an exception raised by the iteration passes through unchanged.
TEST(GlueTest, ListOfTextConversion) {
  Ref ns = testing::run_python(
      "class Broken:\n"
      "    def __len__(self): return 2\n"
      "    def __getitem__(self, i):\n"
      "        if i == 0: return 'a'\n"
      "        raise KeyError('boom')\n"
      "class Lying:\n"
      "    def __len__(self): return 5\n"
      "    def __getitem__(self, i):\n"
      "        if i < 2: return 'xy'[i]\n"
      "        raise IndexError(i)\n"
      "values = [['a', 'b'], ('c',), [], Lying(), 'ab', 5, None, ['a', 1], Broken()]\n");
  ASSERT_TRUE(ns);
  PyObject* values = PyDict_GetItemString(ns.get(), "values");
  struct Case {
    std::vector<std::string> expected;
    const char* error_type;  // nullptr: converts
    const char* message;
  } cases[] = {
      {{"a", "b"}, nullptr, ""},
      {{"c"}, nullptr, ""},
      {{}, nullptr, ""},
      {{"x", "y"}, nullptr, ""},  // the reported length only sizes the result
      {{}, "TypeError", "a 'str' cannot be taken as a list of 'str'"},
      {{}, "TypeError", "'int' object is not an instance of 'Sequence'"},
      {{}, "TypeError", "'None' is not an instance of 'Sequence'"},
      {{}, "TypeError", "'int' object is not an instance of 'str'"},
      {{}, "KeyError", "'boom'"},
  };
  // Cases are matched to values by index, so both lists must have the same length.
  ASSERT_EQ(PyList_Size(values), static_cast<Py_ssize_t>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> out;
    const bool ok = to_text_list(PyList_GetItem(values, static_cast<Py_ssize_t>(i)), out);
    if (c.error_type == nullptr) {
      ASSERT_TRUE(ok) << "case " << i;
      EXPECT_EQ(out, c.expected) << "case " << i;
      continue;
    }
    ASSERT_FALSE(ok) << "case " << i;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // PyErr_Fetch hands over the pending exception's references, and the Refs below own them. The
    // class name and text of the exception are then compared.
    PyErr_Fetch(&type, &value, &trace);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), trace_ref = Ref::steal(trace);
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    Ref text = Ref::steal(PyObject_Str(value));
    std::string got_name, got_text;
    ASSERT_TRUE(to_text(name.get(), got_name) && to_text(text.get(), got_text));
    EXPECT_EQ(got_name, c.error_type) << "case " << i;
    EXPECT_EQ(got_text, c.message) << "case " << i;
  }
}

}  // namespace
}  // namespace zembrix_py
