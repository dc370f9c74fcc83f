#include "stream_bridge.h"

#include "awaitable.h"

namespace zembrix_py {

const RefusalTexts kStreamRefusals = {
    "sync streaming methods cannot be invoked from inside a asio runtime; use `AsyncFileReader` / "
    "`AsyncFileWriter` from your async code instead",
    "sync streaming methods cannot be invoked from inside an asyncio event loop; use the async streaming "
    "classes and `await` instead",
};

namespace {
zembrix_sdk::rt::Task<std::expected<void, PendingError>> nothing() {
  co_return std::expected<void, PendingError>{};
}
}  // namespace

PyObject* awaitable_of_self(PyObject* self) {
  return into_awaitable(nothing(), [me = Ref::borrow(self)] { return Py_NewRef(me.get()); });
}

}  // namespace zembrix_py
