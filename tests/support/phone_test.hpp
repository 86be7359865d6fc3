// A GoogleTest fixture for tests that run under tests/fixtures/harness.py with fake
// phones behind the real adb server: skips without the harness, and removes every
// phone the test added.
#pragma once

#include "tests/support/fake_phones.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zx::test {

class PhoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!FakePhones::available()) GTEST_SKIP() << "needs tests/fixtures/harness.py";
    phones_.emplace(FakePhones::from_env());
  }

  void TearDown() override {
    if (!phones_) return;
    for (const auto& serial : added_) {
      try {
        phones_->remove(serial);
      } catch (const std::exception&) {
        // Already gone: the test removed or vanished it.
      }
    }
  }

  Phone add(const PhoneSpec& spec = {}) {
    auto phone = phones_->add(spec);
    added_.push_back(phone.serial);
    return phone;
  }

  std::optional<FakePhones> phones_;
  std::vector<std::string> added_;
};

}  // namespace zx::test
