// One application object, the program's own, for every GUI test.
#include <gtest/gtest.h>

#include <memory>

#include "widgets/error_display.h"

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "test_tests_gui";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<lightbox::TIEApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<lightbox::TIEApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
