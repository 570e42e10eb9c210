#pragma once

// Helpers of the tests that talk to the loopback servers.

#include "quorvane/async/run.h"
#include "quorvane/errors.h"
#include "quorvane/services/api_client.h"
#include "support/http_test_server.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <exception>
#include <stdexcept>
#include <string>

namespace quorvane::testing {

// Options of a client that trusts the tests' certificate authority besides the system's.
inline ApiClientOptions trusting_test_ca(ApiClientOptions options = {}) {
  options.extra_ca_certificates.append(test_pki().ca);
  return options;
}

// The tests talk to 127.0.0.1 only: no proxy of the environment may come between.
inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    qunsetenv(name);
  }
}

// Names the instances of a test run over plain HTTP and over HTTPS.
inline std::string scheme_name(const ::testing::TestParamInfo<HttpTestServer::Scheme>& info) {
  return info.param == HttpTestServer::Scheme::Http ? "Http" : "Https";
}
inline auto both_schemes() { return ::testing::Values(HttpTestServer::Scheme::Http, HttpTestServer::Scheme::Https); }

// The ApiError a failed call ended with; throws for any other outcome, so the test fails.
inline ApiError api_error_of(std::exception_ptr failure) {
  if (!failure) throw std::logic_error("the call succeeded");
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& error) {
    return error;
  }
}

// Runs the task to its end; the failure it ended with, or null when it succeeded.
template <typename T>
std::exception_ptr failure_of(async::Task<T> task) {
  try {
    async::run_until_complete(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace quorvane::testing
