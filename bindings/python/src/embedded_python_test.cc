// The entry point of the binding's C++ tests: they run inside an embedded interpreter, started
// once for the whole binary. The interpreter lock is held by the main thread while tests run.

#include <gtest/gtest.h>

#include "glue.h"

namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  // The interpreter is not finalised: the shared runtime may still own threads.
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new EmbeddedPython);
  return RUN_ALL_TESTS();
}
