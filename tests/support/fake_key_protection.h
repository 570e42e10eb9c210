#pragma once

#include "quorvane/platform/key_protection.h"

#include <future>
#include <stdexcept>
#include <string>

namespace quorvane::testing {

// Stands in for the platform's key protection: the stored form is the key behind a marker,
// and a stored form without the marker cannot be unprotected (as a key protected by another
// user). Counts its calls.
class FakeKeyProtection : public platform::KeyProtection {
 public:
  static constexpr std::string_view MARKER = "protected:";

  std::string protect(std::string_view key) const override {
    ++protect_calls;
    return std::string(MARKER) + std::string(key);
  }
  std::string unprotect(std::string_view stored) const override {
    ++unprotect_calls;
    if (!stored.starts_with(MARKER)) throw std::runtime_error("not protected for this user");
    return std::string(stored.substr(MARKER.size()));
  }

  mutable int protect_calls = 0;
  mutable int unprotect_calls = 0;
};

// The same, holding whoever protects a new key until `open`: a vault save on the state store's
// writer thread that has to make its key keeps the writer busy, and the saves behind it wait.
class GatedKeyProtection : public FakeKeyProtection {
 public:
  std::string protect(std::string_view key) const override {
    opened_.wait();
    return FakeKeyProtection::protect(key);
  }
  void open() { gate_.set_value(); }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
};

}  // namespace quorvane::testing
