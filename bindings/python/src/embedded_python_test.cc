// The entry point of the binding's C++ tests: they run inside an embedded interpreter, started
// once for the whole binary. The interpreter lock is held by the main thread while tests run.

#include <gtest/gtest.h>

#include <csignal>

#include "glue.h"

namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  // Started without the interpreter's signal handlers, but with SIGPIPE ignored as the python
  // program ignores it: a loop closing its self-pipe while a runtime thread wakes it must turn
  // into EPIPE (which asyncio swallows), not end the process.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    Py_InitializeEx(0);
  }
  // The interpreter is not finalised: the shared runtime may still own threads.
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new EmbeddedPython);
  return RUN_ALL_TESTS();
}
