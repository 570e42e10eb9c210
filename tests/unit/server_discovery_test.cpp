/*
 * Checks how SyncService turns typed, stored and received server addresses into ones it will use,
 * and how its retry loop repeats failing work. The fixture builds a service with two known
 * built-in servers and a pause that merely records its length. Address tests call the service's
 * helpers directly and compare the results; retry tests pass a Flaky operation to _retry and drive
 * the coroutine with the test event loop. One test sets an environment variable, which the
 * fixture's destructor removes again.
 */
#include "quorvane/constants.h"
#include "quorvane/errors.h"
#include "quorvane/services/api_client.h"
#include "quorvane/services/state_store.h"
#include "quorvane/services/sync_service.h"
#include "quorvane/util/url_split.h"
#include "support/event_loop.h"
#include "support/fake_key_protection.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using quorvane::ApiClient;
using quorvane::AppPaths;
using quorvane::StateStore;
using quorvane::SyncOptions;
using quorvane::SyncService;
using quorvane::async::Task;
using quorvane::testing::run_until_complete;
using quorvane::testing::spin_until;

namespace {

const std::string kMain = "https://main.example";
const std::string kSpare = "https://spare.example";

Task<void> no_pause() { co_return; }

class ServerDiscoveryTest : public ::testing::Test {
 protected:
  ServerDiscoveryTest() {
    SyncOptions options;
    options.bootstrap_current_server = kMain;
    options.bootstrap_spare_server = kSpare;
    // Keeps the requested lengths for the expectations and returns at once. The lambda reaches
    // pauses through the fixture, so pauses must outlive the service; it is declared earlier and
    // therefore destroyed later.
    options.pause = [this](std::chrono::milliseconds pause) {
      pauses.push_back(pause);
      return no_pause();
    };
    service = std::make_unique<SyncService>(paths, store, client, options);
  }
  // The environment is shared by the whole process; a value left behind would reach the next test,
  // also after a failed one.
  ~ServerDiscoveryTest() override { qunsetenv("QUORVANE_SERVER_OVERRIDE"); }

  QTemporaryDir dir;
  AppPaths paths = quorvane::build_paths(dir.path().toStdString() + "/install", dir.path().toStdString() + "/runtime");
  StateStore store{paths, std::make_shared<quorvane::testing::FakeKeyProtection>()};
  ApiClient client;
  std::vector<std::chrono::milliseconds> pauses;
  std::unique_ptr<SyncService> service;
};

TEST_F(ServerDiscoveryTest, NormalisingRewritesOnlyLocalHostNames) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // Port 01 is read as a number and written back as 1, an empty password loses its colon, and a
  // password without a user goes altogether. A value without scheme or host gives the empty
  // string, as does an unclosed IPv6 bracket.
  for (const Case& c : {
           Case{" HTTP://localhost:8000/ ", "http://127.0.0.1:8000/"},
           Case{"https://Example.COM/api/", "https://Example.COM/api/"},
           Case{"https://example.com:notaport/", "https://example.com:notaport/"},  // only local ports are read
           Case{"http://user:pw@LocalHost:01/p", "http://user:pw@127.0.0.1:1/p"},
           Case{"http://user:@localhost", "http://user@127.0.0.1"},
           Case{"http://:pw@localhost", "http://127.0.0.1"},
           Case{"http://0.0.0.0/path?", "http://127.0.0.1/path"},
           Case{"http://0.0.0.0/p;x?q=1#f", "http://127.0.0.1/p;x?q=1#f"},
           Case{"example.com", ""},
           Case{"localhost:8000", ""},
           Case{"http:///path", ""},
           Case{"http://[::1", ""},
           Case{"   ", ""},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SyncService::_normalize_server_url(c.value), c.expected);
  }
  // An unreadable or too large port (70000 is above 65535) on a local host throws instead of
  // giving the empty string.
  EXPECT_THROW(SyncService::_normalize_server_url("http://localhost:abc"), quorvane::util::UrlError);
  EXPECT_THROW(SyncService::_normalize_server_url("http://0.0.0.0:70000"), quorvane::util::UrlError);
}

TEST_F(ServerDiscoveryTest, StoredAndReceivedAddressesMustBeHttpsOrOnThisMachine) {
  std::string legacy = quorvane::LEGACY_BOOTSTRAP_SPARE_SERVERS[0];
  struct Case {
    std::string value;
    std::string expected;
  };
  // The legacy spare server is recognised despite capitals and three extra slashes, and comes back
  // as the configured spare. An unreadable local port gives the empty string here, where
  // _normalize_server_url throws.
  for (const Case& c : {
           Case{"https://ok.example/base", "https://ok.example/base"},
           Case{"http://ok.example", ""},  // could be rewritten on the way
           Case{"ftp://ok.example", ""},
           Case{"http://localhost:8000", "http://127.0.0.1:8000"},
           Case{"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
           Case{"http://[::1]:9", "http://[::1]:9"},
           Case{"http://127.8.9.10:9", "http://127.8.9.10:9"},
           Case{"http://127.example.net", ""},  // a name, not a loopback address
           Case{"http://localhost:abc", ""},  // a local port that cannot be read is no address
           Case{QString::fromStdString(legacy).toUpper().toStdString() + "///", kSpare},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(service->_sanitize_persisted_server(c.value), c.expected);
  }
  EXPECT_TRUE(SyncService::_is_legacy_spare_server(legacy + "/"));
  EXPECT_FALSE(SyncService::_is_legacy_spare_server(" " + legacy));
}

TEST_F(ServerDiscoveryTest, CandidatesKeepTheFirstFormOfEachServerAndEndWithTheBuiltInOnes) {
  using List = std::vector<std::string>;
  EXPECT_EQ(service->_server_candidates({"", ""}), (List{kMain, kSpare}));
  // Servers are compared without regard to capitals or final slashes, so the built-in kMain counts
  // as present already and just kSpare is added.
  EXPECT_EQ(service->_server_candidates({"HTTPS://MAIN.EXAMPLE//", "https://other.example"}),
            (List{"HTTPS://MAIN.EXAMPLE//", "https://other.example", kSpare}));
  // The plain http address drops out and the legacy one becomes kSpare, which therefore stands
  // ahead of kMain.
  EXPECT_EQ(service->_server_candidates({"http://bad.example", quorvane::LEGACY_BOOTSTRAP_SPARE_SERVERS[0]}), (List{kSpare, kMain}));
  EXPECT_EQ(service->_server_candidates({kMain, kMain + "/"}), (List{kMain, kSpare}));
}

TEST_F(ServerDiscoveryTest, ServerPairFallsBackForMissingOrUnusableAddresses) {
  // A number and an address without scheme are both unusable, so the second and third arguments
  // take their places; last_updated stays as it was.
  ordered_json answer = {{"last_updated", 17}, {"current_server", 5}, {"spare_server", "spare-without-scheme"}};
  ordered_json pair = service->_normalize_server_pair(answer, "https://answered.example", "https://stored-spare.example");
  EXPECT_EQ(pair.dump(),
            R"({"last_updated":17,"current_server":"https://answered.example","spare_server":"https://stored-spare.example"})");

  pair = service->_normalize_server_pair({{"current_server", "http://localhost:7/"}, {"spare_server", "https://s.example"}}, "", "");
  EXPECT_EQ(pair["current_server"], "http://127.0.0.1:7/");
  EXPECT_EQ(pair["spare_server"], "https://s.example");
  pair = service->_normalize_server_pair(ordered_json::object(), "", "");
  EXPECT_EQ(pair["current_server"], kMain);
  EXPECT_EQ(pair["spare_server"], kSpare);
}

TEST_F(ServerDiscoveryTest, OverrideIsReadAfreshAndNeverReplaced) {
  EXPECT_EQ(service->_server_override(), "");
  qputenv("QUORVANE_SERVER_OVERRIDE", " http://localhost:8000/ ");
  EXPECT_EQ(service->_server_override(), "http://127.0.0.1:8000/");
  qputenv("QUORVANE_SERVER_OVERRIDE", "example.com:8000");
  EXPECT_EQ(service->_server_override(), "");
  // _sanitize_persisted_server would swap this address for the spare; an override keeps it.
  qputenv("QUORVANE_SERVER_OVERRIDE", QByteArray::fromStdString(quorvane::LEGACY_BOOTSTRAP_SPARE_SERVERS[0]));
  EXPECT_EQ(service->_server_override(), quorvane::LEGACY_BOOTSTRAP_SPARE_SERVERS[0]);
  qputenv("QUORVANE_SERVER_OVERRIDE", "http://localhost:port");
  EXPECT_THROW(service->_server_override(), quorvane::util::UrlError);
}

// An operation that fails `failures` times and then answers with the attempt number.
struct Flaky {
  int failures;
  int calls = 0;
  std::function<Task<ordered_json>()> operation() {
    // The returned function holds a pointer to this object, which must outlive the retry.
    return [this]() -> Task<ordered_json> { return attempt(this); };
  }
  // A static coroutine keeps self in its own frame; a coroutine lambda with a capture would reach
  // it through the closure, which may be gone when it resumes.
  static Task<ordered_json> attempt(Flaky* self) {
    int call = ++self->calls;
    if (call <= self->failures) throw quorvane::ApiError(503, "attempt " + std::to_string(call));
    co_return ordered_json{{"attempt", call}};
  }
};

TEST_F(ServerDiscoveryTest, RetryRepeatsEveryFailureWithAPauseBetweenAttempts) {
  Flaky twice{2};
  EXPECT_EQ(run_until_complete(service->_retry(twice.operation())), (ordered_json{{"attempt", 3}}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));

  pauses.clear();
  Flaky always{100};
  try {
    run_until_complete(service->_retry(always.operation()));
    FAIL() << "no error";
  } catch (const quorvane::ApiError& error) {
    EXPECT_EQ(error.message, "attempt 5");  // the last failure itself
  }
  // Five attempts have four gaps: no pause follows the last failure.
  EXPECT_EQ(always.calls, 5);
  EXPECT_EQ(pauses.size(), 4u);
}

TEST_F(ServerDiscoveryTest, RetryCountAndPauseAreTheOptions) {
  SyncOptions options;
  options.retry_count = 2;
  options.retry_interval = 20ms;  // a real pause on the loop
  SyncService brief(paths, store, client, options);
  Flaky always{100};
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_until_complete(brief._retry(always.operation())), quorvane::ApiError);
  EXPECT_EQ(always.calls, 2);
  // Two attempts have one pause between them; the bound is a lower one because a busy machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);

  // With no attempts allowed the operation is not even started, so there is no failure of its own
  // to pass on and a fixed error is thrown.
  options.retry_count = 0;
  SyncService none(paths, store, client, options);
  Flaky never{0};
  try {
    run_until_complete(none._retry(never.operation()));
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unexpected retry flow");
  }
  EXPECT_EQ(never.calls, 0);
}

TEST_F(ServerDiscoveryTest, CancellingDuringThePauseEndsTheRetryAtOnce) {
  SyncOptions options;
  options.retry_interval = 10s;
  SyncService patient(paths, store, client, options);
  Flaky always{100};
  auto handle = quorvane::async::spawn(patient._retry(always.operation()));
  // Waits for the first attempt, so the cancel does not come before the retry has begun.
  ASSERT_TRUE(spin_until([&] { return always.calls == 1; }));
  handle.cancel();
  // The pause lasts ten seconds and this wait at most one, so finishing in time shows that the
  // cancel cut the pause short.
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 1s));
  EXPECT_TRUE(handle.cancelled());
  EXPECT_EQ(always.calls, 1);
}

}  // namespace
