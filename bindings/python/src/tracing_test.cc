#include "tracing.h"

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "python_testing.h"

namespace zembrix_py {
namespace {

namespace logging = zembrix_sdk::logging;

// A host program that installed its own process-wide handler keeps it: enable_tracing refuses,
// and keeps refusing on a retry (a failed call leaves nothing installed by it).
TEST(EnableTracingTest, RefusesToReplaceAnotherHandler) {
  ASSERT_TRUE(logging::enable("info", std::make_shared<logging::CaptureSink>()));
  ASSERT_TRUE(testing::run_python(R"py(
for attempt in range(2):
    try:
        enable_tracing()
    except RuntimeError as e:
        assert str(e).startswith(
            "could not install zembrix tracing subscriber (another subscriber is already active?): "), str(e)
    else:
        raise AssertionError("must refuse")
)py",
                                  {{"enable_tracing", PyCFunction_New(&enable_tracing_def, nullptr)}}));
}

}  // namespace
}  // namespace zembrix_py
