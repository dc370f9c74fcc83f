#pragma once

// `AsyncZembrix`: the asyncio client. Every method converts its arguments, checks their values,
// takes clones of the client's two handles and hands one operation to `into_awaitable`, whose
// future it returns; argument, handle and no-running-loop errors are raised by the call, errors
// of the operation only when the future is awaited.
//
// The instance state is the blocking client's (`PyZembrix`, named "AsyncZembrix" in its texts):
// the handles behind a poisonable lock, and the creating process, in which alone the client may
// be used (the runtime's threads do not exist in a forked child, so an awaitable made there could
// never complete).

#include "glue.h"

namespace zembrix_py {

extern TypeCell async_zembrix_cell;

}  // namespace zembrix_py
