/*
 * Runs the synchronisation service end to end against two local HTTP servers, with a temporary
 * directory as its disk. The shared fixture wires client, store and service together, records both
 * servers as the last known addresses, and replaces pause and clock so that retries cost no real
 * time unless a test puts sleeping back. A typical test runs a sync and then compares the requests
 * received, the vault and state in memory, the files on disk, the recorded pauses and the logged
 * warnings. A sync writes the vault file itself but leaves saving the state to its caller, so
 * failure tests compare the bytes of both files. Later tests cover the override address, the usage
 * query, the time limit and cancellation.
 */
#include "quorvane/constants.h"
#include "quorvane/errors.h"
#include "quorvane/services/api_client.h"
#include "quorvane/services/node_parser.h"
#include "quorvane/services/payload_crypto.h"
#include "quorvane/services/state_store.h"
#include "quorvane/services/sync_service.h"
#include "quorvane/util/url_split.h"
#include "support/api_testing.h"
#include "support/event_loop.h"
#include "support/fake_key_protection.h"
#include "support/http_test_proxy.h"
#include "support/log_capture.h"
#include "support/payload_sealing.h"
#include "support/service_standin.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorvane::ApiClient;
using quorvane::ApiClientOptions;
using quorvane::ApiError;
using quorvane::AppPaths;
using quorvane::AppState;
using quorvane::NodeVault;
using quorvane::StateStore;
using quorvane::SyncOptions;
using quorvane::SyncResult;
using quorvane::SyncService;
using quorvane::async::Task;
using quorvane::testing::api_error_of;
using quorvane::testing::clear_proxy_environment;
using quorvane::testing::failure_of;
using quorvane::testing::HttpRequest;
using quorvane::testing::HttpResponse;
using quorvane::testing::HttpTestProxy;
using quorvane::testing::HttpTestServer;
using quorvane::testing::LogCapture;
using quorvane::testing::run_until_complete;
using quorvane::testing::ServiceStandin;
using quorvane::testing::spin_until;
using quorvane::testing::trusting_test_ca;

namespace {

// Completes without waiting on anything, so a retry that awaits it goes on at once.
Task<void> no_pause() { co_return; }

// The base address of a loopback port that nothing listens on.
std::string dead_base_url(HttpTestServer::Scheme scheme) {
  // The server lives just long enough to be given a port. It is destroyed on return, after its
  // address has been copied out, so a later connection to that port is refused quickly instead of
  // hanging.
  HttpTestServer gone([](const HttpRequest&) { return HttpResponse::json("{}"); }, scheme);
  return gone.base_url();
}

// A missing file gives a marker instead of an empty string, so a file that was never written
// differs from one written empty. Binary mode keeps the bytes free of newline translation, which a
// before-and-after comparison needs.
std::string file_bytes(const fs::path& path) {
  if (!fs::exists(path)) return "<missing>";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<ordered_json> elements(const ordered_json& array) { return {array.begin(), array.end()}; }

// The qualified name matters: without it the call would find this function itself and recurse
// without end.
std::string failure_text(std::exception_ptr failure) { return quorvane::failure_text(failure); }

// Fixture with two running servers, both using the scheme the test is instantiated with. Tests
// change main, spare, state or options first and then call service().
class SyncTest : public ::testing::TestWithParam<HttpTestServer::Scheme> {
 protected:
  SyncTest() {
    clear_proxy_environment();
    // Environment variables belong to the whole process, so an override left by the shell or by
    // another test would bypass the server discovery under test.
    qunsetenv("QUORVANE_SERVER_OVERRIDE");
    for (ServiceStandin* standin : {&main, &spare}) {
      quorvane::testing::fill_demo_data(*standin);
      // Both servers hand out the same list, naming main as current and spare as spare, so the
      // outcome of discovery does not depend on which of them answers.
      standin->servers = {{"current_server", main.base_url()}, {"spare_server", spare.base_url()}, {"last_updated", "2024-05-01"}};
    }
    state.sync_status.last_known_current_server = main.base_url();
    state.sync_status.last_known_spare_server = spare.base_url();
    // The built-in servers start out as dead ports, so a sync that falls back to them fails
    // instead of leaving this machine. A test that wants the fallback to work assigns live
    // addresses.
    options.bootstrap_current_server = dead_base_url(GetParam());
    options.bootstrap_spare_server = dead_base_url(GetParam());
    options.pause = [this](std::chrono::milliseconds pause) {
      // Records the requested length instead of sleeping, so tests can check the number and length
      // of the pauses.
      pauses.push_back(pause);
      return no_pause();
    };
    // Every reading of the clock is a new moment, so each request carries its own time.
    options.clock = [this] { return QDateTime(QDate(2024, 5, 1), QTime(9, 30)).addMSecs(1500 * ++ticks); };
  }
  ~SyncTest() override { qunsetenv("QUORVANE_SERVER_OVERRIDE"); }

  // Built on the first call, not in the constructor, so a test body can still adjust options.
  // Changes to options therefore belong before the first call, as in the tests here.
  SyncService& service() {
    if (!service_) service_ = std::make_unique<SyncService>(paths, store, client, options);
    return *service_;
  }
  // Joins both files into one comparable string. When neither exists the result is
  // "<missing>|<missing>", which is how tests assert that nothing was written.
  std::string disk() const { return file_bytes(paths.vault_file) + "|" + file_bytes(paths.state_file); }
  // Warnings pile up over the whole test, since nothing clears the capture. A test that runs
  // several syncs sees the lines of all of them in order.
  std::vector<std::string> warnings() const { return log.messages("quorvane.services.sync_service", "WARNING"); }

  // Declaration order matters from here on: the members are built top to bottom and destroyed in
  // reverse. The log capture comes first so that it covers the others, and paths needs dir, as
  // store needs paths.
  LogCapture log;
  QTemporaryDir dir;
  AppPaths paths = quorvane::build_paths(dir.path().toStdString() + "/install", dir.path().toStdString() + "/runtime");
  StateStore store{paths, std::make_shared<quorvane::testing::FakeKeyProtection>()};
  ServiceStandin main{GetParam()};
  ServiceStandin spare{GetParam()};
  ApiClient client{trusting_test_ca()};
  SyncOptions options;
  std::vector<std::chrono::milliseconds> pauses;
  // Counts clock readings, each 1.5 s after the one before: the first is 09:30:01.500, the second
  // 09:30:03.000. The step exceeds a full second, so two readings differ even when written without
  // fractions.
  int ticks = 0;
  AppState state;
  NodeVault vault;

 private:
  // Declared last and so destroyed first, while the store, client and options it was built from
  // still exist.
  std::unique_ptr<SyncService> service_;
};

// Runs each SyncTest case once per scheme, so plain http and TLS go through the same expectations.
INSTANTIATE_TEST_SUITE_P(Schemes, SyncTest, quorvane::testing::both_schemes(), quorvane::testing::scheme_name);

TEST_P(SyncTest, DecryptedNodesAccountAndAdsLandInTheVaultAndState) {
  SyncResult result = run_until_complete(service().sync(state, vault));

  // The first ads request is the probe that decides whether the server is usable; the second,
  // after the nodes, fetches the ads that are kept.
  EXPECT_EQ(main.paths(), (std::vector<std::string>{"/api/servers", "/api/ads", "/api/nodes/request", "/api/ads"}));
  EXPECT_TRUE(spare.requests().empty());
  EXPECT_EQ(result.nodes, quorvane::parse_node_payload(main.nodes));
  EXPECT_EQ(result.nodes.size(), 4u);
  EXPECT_EQ(result.ads, quorvane::ads_from_payload(main.ads));

  // Loading the vault again through the store proves that what was written can be read back and
  // equals the vault the caller holds.
  NodeVault stored = store.load_vault();
  EXPECT_EQ(stored, vault);
  EXPECT_EQ(stored.nodes, elements(main.nodes));
  EXPECT_EQ(stored.account_info, main.account_info);
  EXPECT_EQ(stored.ads, elements(main.ads["items"]));
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(stored.server_snapshot.dump(), ordered_json({{"active_base", main.base_url()},
                                                         {"current_server", main.base_url()},
                                                         {"spare_server", spare.base_url()},
                                                         {"last_updated", "2024-05-01"}})
                                               .dump());
  EXPECT_EQ(stored.client_id, state.client_id);
  // The prefix stops inside the minutes: the fake clock moves 1.5 s per reading, so the exact time
  // depends on how often it was read, but it stays within 09:30 to 09:39.
  EXPECT_EQ(stored.generated_at.get<std::string>().rfind("2024-05-01T09:3", 0), 0u);

  // The state is recorded, and saved by the caller once it has adopted the result.
  EXPECT_FALSE(fs::exists(paths.state_file));
  const AppState& saved = state;
  EXPECT_TRUE(saved.today_sync_completed);
  // The day is compared with the store's own idea of today, not with the fake clock's 2024-05-01.
  EXPECT_EQ(saved.sync_status.last_successful_sync_date, store.today_cst());
  EXPECT_EQ(saved.sync_status.last_known_current_server, main.base_url());
  EXPECT_EQ(saved.sync_status.last_known_spare_server, spare.base_url());
  EXPECT_EQ(saved.ads_state.at("items"), main.ads["items"]);
  EXPECT_EQ(saved.ads_state.at("last_refreshed_at"), saved.sync_status.last_successful_sync_at);
  EXPECT_EQ(saved.ads_state.at("rotation_index"), 0);

  ordered_json body = main.node_requests().at(0);
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  // Pins the exact set and order of the fields sent, so a further field in the request makes this
  // fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_public_key", "request_time"}));
  EXPECT_EQ(body["client_id"], state.client_id);
  EXPECT_EQ(state.client_id.rfind("windows-", 0), 0u);
  EXPECT_EQ(body["client_public_key"].get<std::string>().rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_P(SyncTest, ANodeThatCannotBeReadChangesNothingOnDisk) {
  // A good sync first, so there are stored nodes to lose and the comparisons below are not merely
  // between empty values.
  run_until_complete(service().sync(state, vault));
  std::string before = disk();
  NodeVault vault_before = vault;
  AppState state_before = state;

  main.nodes.push_back({{"index", "not a number"}, {"config", "vless://u@h.example:1"}});
  // Forced, because today's sync already succeeded and an unforced call would return the cached
  // result without reading the bad node.
  EXPECT_THROW(run_until_complete(service().sync(state, vault, true)), quorvane::PayloadError);
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(vault, vault_before);
  // The state is compared too: a sync that failed halfway must not leave a new date or a completed
  // flag behind in memory.
  EXPECT_EQ(state, state_before);

  EXPECT_THROW(run_until_complete(service().sync_nodes_only(state, vault)), quorvane::PayloadError);
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(vault, vault_before);
}

// Far more nodes than any account has: refused before anything is stored, with a clear error.
TEST_P(SyncTest, ANodeListOverTheCapIsRefusedAndChangesNothing) {
  run_until_complete(service().sync(state, vault));
  const std::string before = disk();
  const NodeVault vault_before = vault;
  main.nodes = ordered_json::array();
  // The bound is inclusive, so with a cap of 10000 this adds 10001 entries, one too many. Empty
  // objects are enough, as the same entries are accepted below once the count fits.
  for (std::size_t i = 0; i <= quorvane::MAX_NODE_COUNT; ++i) main.nodes.push_back(ordered_json::object());
  try {
    run_until_complete(service().sync(state, vault, true));
    // Reached only when the sync returns normally. Without it the test would pass even if the
    // oversized list were accepted.
    ADD_FAILURE() << "expected a failure";
  } catch (const quorvane::PayloadError& error) {
    EXPECT_EQ(std::string(error.what()), "The node list holds 10001 nodes; at most 10000 are accepted");
  }
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(vault, vault_before);

  main.nodes.erase(main.nodes.begin());  // at the cap: accepted
  run_until_complete(service().sync(state, vault, true));
  EXPECT_EQ(vault.nodes.size(), quorvane::MAX_NODE_COUNT);
}

TEST_P(SyncTest, AnAnswerOverTheSizeLimitFailsTheSyncAndKeepsTheLastNodes) {
  run_until_complete(service().sync(state, vault));
  const std::string before = disk();
  const NodeVault vault_before = vault;

  // The limit is 64 * 1024 = 65536 bytes and the padding added below is 102400, so the node answer
  // alone exceeds it while the small answers before it still pass.
  ApiClient capped(trusting_test_ca(ApiClientOptions{.max_answer_bytes = 64 * 1024}));
  // A second service over the same paths and store, so the files compared afterwards are the ones
  // it would have overwritten.
  SyncService capped_sync(paths, store, capped, options);
  main.tamper_node_answer = [](ordered_json& answer, const std::string&) { answer["padding"] = std::string(100 * 1024, 'x'); };
  ApiError error = api_error_of(failure_of(capped_sync.sync(state, vault, true)));
  EXPECT_EQ(error.message, "Response too large: more than 65536 bytes");
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(vault, vault_before);
}

// A sync is skipped only if today's has completed and the vault holds both nodes and an account.
// The cached call must add no request and leave the files as they are.
TEST_P(SyncTest, TodaysSuccessfulSyncIsReusedUnlessForcedOrIncomplete) {
  run_until_complete(service().sync(state, vault));
  std::size_t requests = main.requests().size();
  std::string before = disk();

  SyncResult cached = run_until_complete(service().sync(state, vault));
  EXPECT_EQ(main.requests().size(), requests);
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(cached.nodes.size(), 4u);
  EXPECT_EQ(cached.ads.size(), 2u);

  // One reason to sync again. The cases run in sequence on the same state and vault, and each sync
  // refills what its case removed, so the next case starts from a complete vault with one thing
  // wrong.
  struct Case {
    const char* name;
    std::function<void(AppState&, NodeVault&)> change;
    bool force;
  };
  for (const Case& c : {Case{"forced", [](AppState&, NodeVault&) {}, true},
                        Case{"no account", [](AppState&, NodeVault& v) { v.account_info = ordered_json::object(); }, false},
                        Case{"no nodes", [](AppState&, NodeVault& v) { v.nodes.clear(); }, false},
                        Case{"not today", [](AppState& s, NodeVault&) { s.today_sync_completed = false; }, false}}) {
    SCOPED_TRACE(c.name);
    c.change(state, vault);
    // Counts node requests alone, since a full sync also sends list, probe and ads requests. One
    // more means the sync really ran, and ran once.
    std::size_t seen = main.requests_to("/api/nodes/request").size();
    run_until_complete(service().sync(state, vault, c.force));
    EXPECT_EQ(main.requests_to("/api/nodes/request").size(), seen + 1);
  }
}

TEST_P(SyncTest, FailsOverFromTheMainToTheSpareServer) {
  main.stop();
  SyncResult result = run_until_complete(service().sync(state, vault));
  EXPECT_EQ(result.nodes.size(), 4u);

  std::string refused = "Network error: Connection refused";
  // Main fails twice for different reasons: first when asked for the server list, then when probed
  // as the current server that the spare's list names.
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Failed to refresh server list via " + main.base_url() + ": " + refused,
                                                  "Server unavailable " + main.base_url() + ": " + refused}));
  // A pause lies between attempts, so five attempts make four pauses, and two exhausted candidates
  // make 8.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(8, 1000ms));  // five attempts on each of two candidates
  EXPECT_EQ(spare.paths(), (std::vector<std::string>{"/api/servers", "/api/ads", "/api/nodes/request", "/api/ads"}));
  EXPECT_EQ(vault.server_snapshot["active_base"], spare.base_url());
  EXPECT_EQ(state.sync_status.last_known_current_server, main.base_url());  // as the spare server named it
}

TEST_P(SyncTest, NodeRequestIsRetriedWithAFreshTimeAndTheSameKey) {
  // Two failures and then a normal answer give three requests and two pauses.
  main.fail_next("/api/nodes/request", 2, HttpResponse::json(R"({"detail":"busy"})", 503));
  run_until_complete(service().sync(state, vault));
  auto bodies = main.node_requests();
  ASSERT_EQ(bodies.size(), 3u);
  std::set<std::string> times;
  for (const auto& body : bodies) {
    EXPECT_EQ(body["client_id"], bodies[0]["client_id"]);
    // The key pair must stay the same across the retries of one sync, while the time is taken anew
    // for each attempt.
    EXPECT_EQ(body["client_public_key"], bodies[0]["client_public_key"]);
    times.insert(body["request_time"].get<std::string>());
  }
  // A set drops duplicates, so three entries mean that no two attempts carried the same time.
  EXPECT_EQ(times.size(), 3u);
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_TRUE(spare.requests().empty());  // the node request stays on the active server
}

TEST_P(SyncTest, TheFifthFailureOfTheNodeRequestEndsTheSyncAndNothingIsWritten) {
  // Five failures use up the attempts exactly; with four the last attempt would succeed. The error
  // text is built from both fields of the answer, "quota" and "exceeded".
  main.fail_next("/api/nodes/request", 5, HttpResponse::json(R"({"error":"quota","message":"exceeded"})", 429));
  ApiError error = api_error_of(failure_of(service().sync(state, vault)));
  EXPECT_EQ(error.status_code, 429);
  EXPECT_EQ(error.message, "quota: exceeded");
  EXPECT_EQ(main.node_requests().size(), 5u);
  EXPECT_EQ(disk(), "<missing>|<missing>");
}

TEST_P(SyncTest, NoServerAnswersTheServerList) {
  main.stop();
  spare.stop();
  ApiError error = api_error_of(failure_of(service().sync(state, vault)));
  // No HTTP answer was received at all, so the error carries no status code.
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message, "Failed to obtain server addresses");
  EXPECT_EQ(warnings().size(), 4u);  // stored main, stored spare, the two built-in servers
  // Four candidates with four pauses each, as the last attempt on a server is not followed by one.
  EXPECT_EQ(pauses.size(), 16u);
  EXPECT_EQ(disk(), "<missing>|<missing>");
}

TEST_P(SyncTest, UnreadablePayloadsFailTheSyncWithoutWriting) {
  // Makes a tamper function that encrypts the given text properly with the key it is handed.
  // Decryption then succeeds, and the failure can only come from reading the text.
  auto sealed_text = [](const std::string& text) {
    return [text](ordered_json& answer, const std::string& key) {
      answer["encrypted_nodes"] = quorvane::testing::encrypt_chunked_base64(key, text);
    };
  };
  // One way to spoil a node answer, with a piece of the message it must produce. The tamper
  // function gets the answer and the public key to encrypt for.
  struct Case {
    const char* name;
    std::function<void(ordered_json&, const std::string&)> tamper;
    std::string error;
  };
  // A public key whose private half the service does not have.
  std::string other_key = quorvane::generate_rsa_keypair().public_key_pem;
  // Cutting 8 base64 characters removes 6 bytes and keeps the text valid base64, so the error
  // comes from the length no longer being a whole number of cipher blocks.
  const std::vector<Case> cases = {
      {"cut block", [](ordered_json& a, const std::string&) { a["encrypted_nodes"] = a["encrypted_nodes"].get<std::string>().substr(8); },
       "Invalid encrypted payload length"},
      {"no nodes", [](ordered_json& a, const std::string&) { a.erase("encrypted_nodes"); },
       "The node answer has no \"encrypted_nodes\""},
      {"nodes not text", [](ordered_json& a, const std::string&) { a["encrypted_nodes"] = 5; },
       "The node answer's \"encrypted_nodes\" is not text"},
      {"account not text", [](ordered_json& a, const std::string&) { a["encrypted_account_info"] = {{"a", 1}}; },
       "The node answer's \"encrypted_account_info\" is not text"},
      {"other key",
       [other_key](ordered_json& a, const std::string&) {
         // The plain text is a valid empty list, so nothing but the wrong key can be the cause.
         a["encrypted_nodes"] = quorvane::testing::encrypt_chunked_base64(other_key, "[]");
       },
       "RSA decryption failed"},
      {"not json", sealed_text("[{oops"), "parse error"},
      {"not utf-8", sealed_text("[\"\xff\"]"), "invalid"},
      {"byte-order mark", sealed_text("\xEF\xBB\xBF[]"), "BOM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main.tamper_node_answer = c.tamper;
    // No force is needed: none of these syncs succeeds, so there is never a finished one to reuse,
    // and each case starts from the same empty disk.
    std::exception_ptr failure = failure_of(service().sync(state, vault));
    ASSERT_TRUE(failure);
    EXPECT_NE(failure_text(failure).find(c.error), std::string::npos) << failure_text(failure);
    EXPECT_EQ(failure_text(failure).find("json.exception"), std::string::npos) << "the library's words are not the user's";
    EXPECT_EQ(disk(), "<missing>|<missing>");
  }
  // The node-only path does not move on to the next server after such an answer.
  main.tamper_node_answer = cases[0].tamper;
  EXPECT_TRUE(failure_of(service().sync_nodes_only(state, vault)));
  EXPECT_TRUE(spare.node_requests().empty());
}

TEST_P(SyncTest, AnAnswerWithoutAccountDataLeavesAnEmptyAccount) {
  // Null, an empty string and false all count as no account data. Other values that are not text,
  // such as an object, are refused, as the "account not text" case above shows.
  for (ordered_json absent : {ordered_json(nullptr), ordered_json(""), ordered_json(false)}) {
    SCOPED_TRACE(absent.dump());
    main.tamper_node_answer = [absent](ordered_json& answer, const std::string&) { answer["encrypted_account_info"] = absent; };
    run_until_complete(service().sync(state, vault, true));
    EXPECT_EQ(vault.account_info, ordered_json::object());
    // An empty account makes the vault incomplete, so the next unforced sync asks the server again
    // instead of reusing today's.
    EXPECT_FALSE(service().should_skip_sync(state, vault));
  }
}

TEST_P(SyncTest, FailedAdsRequestIsAnEmptyAdList) {
  // Counts the ads requests so that the handler can tell the probe from the real fetch. If the
  // probe failed as well, the server would be passed over and the fetch never reached.
  int calls = 0;
  main.route("/api/ads", [&](const HttpRequest&) {
    return ++calls == 1 ? HttpResponse::json(main.ads.dump()) : HttpResponse::json("{}", 500);  // the probe passes
  });
  SyncResult result = run_until_complete(service().sync(state, vault));
  EXPECT_TRUE(result.ads.empty());
  EXPECT_TRUE(vault.ads.empty());
  EXPECT_EQ(state.ads_state["items"], ordered_json::array());
  // A failed fetch still counts as a refresh: the list is emptied and stamped with the time of the
  // sync.
  EXPECT_EQ(state.ads_state["last_refreshed_at"], state.sync_status.last_successful_sync_at);
  // One probe and five attempts at the fetch.
  EXPECT_EQ(calls, 6);
}

TEST_P(SyncTest, AnAdThatCannotBeReadNeverFailsTheSync) {
  const ordered_json good = {{"id", "kept"}, {"image_url", "http://127.0.0.1/a.png"}};
  // The first answer mixes a good ad with one whose sort_order is text, so one must be kept and
  // the other skipped. In the second, items is no list at all and the result is simply empty.
  for (ordered_json answer : {ordered_json{{"items", {good, {{"id", "bad"}, {"sort_order", "first"}}}}},
                              ordered_json{{"items", "not a list"}}}) {
    SCOPED_TRACE(answer.dump());
    main.ads = answer;
    SyncResult result = run_until_complete(service().sync(state, vault, true));
    EXPECT_EQ(result.nodes.size(), 4u);
    EXPECT_EQ(store.load_vault().nodes, elements(main.nodes)) << "the new nodes are stored";
    std::vector<std::string> ids;
    for (const auto& ad : result.ads) ids.push_back(ad.id);
    EXPECT_EQ(ids, answer["items"].is_array() ? std::vector<std::string>{"kept"} : std::vector<std::string>{});
  }
  // One warning for both rounds: the bad ad is counted from 1, hence "Ad 2", and the answer
  // without a list adds no line from the parser.
  EXPECT_EQ(log.messages("quorvane.services.node_parser", "WARNING"),
            std::vector<std::string>{"Ad 2 cannot be read and is skipped: sort_order is no integer"});
}

TEST_P(SyncTest, NodeOnlySyncTriesEachServerAndKeepsTheAds) {
  run_until_complete(service().sync(state, vault));
  auto ads_before = vault.ads;
  auto ads_state_before = state.ads_state;
  // Drops the requests of the full sync, so the check for ads requests below sees the node-only
  // sync alone.
  main.server().clear_requests();
  main.nodes = ordered_json::array();  // would be noticed if the main server were used
  // Five failures use up main's attempts in one sync, which makes the node-only path move on to
  // the spare.
  main.fail_next("/api/nodes/request", 5, HttpResponse::json(R"({"detail":"down for maintenance"})", 503));

  std::vector<quorvane::NodeRecord> nodes = run_until_complete(service().sync_nodes_only(state, vault));
  // Four nodes can only have come from the spare, as main's list was emptied above.
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Node-only sync failed via " + main.base_url() + ": [503] down for maintenance"});
  EXPECT_EQ(vault.server_snapshot["active_base"], spare.base_url());
  EXPECT_EQ(vault.ads, ads_before);
  EXPECT_EQ(state.ads_state, ads_state_before);
  EXPECT_TRUE(main.requests_to("/api/ads").empty());
  // The spare's requests were not cleared, so this also confirms that the full sync before never
  // turned to it.
  EXPECT_TRUE(spare.requests_to("/api/ads").empty());
  EXPECT_EQ(store.load_vault(), vault);
  EXPECT_FALSE(fs::exists(paths.state_file)) << "the caller's to save";
}

TEST_P(SyncTest, NodeOnlySyncWithoutAnyAnsweringServer) {
  main.fail_next("/api/nodes/request", 5, HttpResponse::json("{}", 500));
  spare.fail_next("/api/nodes/request", 5, HttpResponse::json("{}", 500));
  ApiError error = api_error_of(failure_of(service().sync_nodes_only(state, vault)));
  // Both servers answered 500, but the final error stands for the whole search and carries no
  // single server's status.
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message, "No available server for node sync");
  // Four addresses are in play here: the two running servers and the two dead built-in ones.
  EXPECT_EQ(warnings().size(), 4u);
  EXPECT_EQ(disk(), "<missing>|<missing>");
}

TEST_P(SyncTest, TheOverrideReplacesDiscovery) {
  // The surrounding blanks are trimmed but the closing slash is kept, which is why the stored
  // addresses below end in "/". The paths requested still have a single slash.
  qputenv("QUORVANE_SERVER_OVERRIDE", QByteArray::fromStdString(" " + main.base_url() + "/ "));
  state.sync_status.last_known_current_server = spare.base_url();
  run_until_complete(service().sync(state, vault));
  // Without the first ads request: an override is not probed, though the server list is still
  // fetched from it.
  EXPECT_EQ(main.paths(), (std::vector<std::string>{"/api/servers", "/api/nodes/request", "/api/ads"}));
  EXPECT_TRUE(spare.requests().empty());
  EXPECT_EQ(state.sync_status.last_known_current_server, main.base_url() + "/");
  EXPECT_EQ(state.sync_status.last_known_spare_server, main.base_url() + "/");

  // A local host name with a port that cannot be read fails before any request.
  qputenv("QUORVANE_SERVER_OVERRIDE", "http://localhost:port");
  main.server().clear_requests();
  // Forced, as the sync above would otherwise be reused and the unreadable address never looked
  // at.
  EXPECT_THROW(run_until_complete(service().sync(state, vault, true)), quorvane::util::UrlError);
  EXPECT_TRUE(main.requests().empty());
}

// The override is taken as given by both synchronisations, a plain-http address of another
// machine too (reached here through a proxy that serves every host name from this machine).
// A plain-http override on a host name, reached through a proxy that serves every host here.
class SyncOverrideTest : public SyncTest {};
// Instantiated for plain http alone, which is the case in question. A class of its own is needed
// because cases of SyncTest itself run for both schemes.
INSTANTIATE_TEST_SUITE_P(Schemes, SyncOverrideTest, ::testing::Values(HttpTestServer::Scheme::Http), quorvane::testing::scheme_name);

TEST_P(SyncOverrideTest, BothSynchronisationsTakeTheOverrideAsGiven) {
  HttpTestProxy network(/*any_host=*/true);
  // The host name does not resolve by itself, so the request can only succeed through the proxy.
  // The port is main's, which is where it must arrive.
  const std::string override_url = "http://service.test:" + std::to_string(main.server().port());
  qputenv("QUORVANE_SERVER_OVERRIDE", QByteArray::fromStdString(override_url));

  // The proxy is set around this one task, and the node-only call below needs its own wrapping.
  run_until_complete(client.temporary_proxy(network.url(), service().sync(state, vault)));
  run_until_complete(client.temporary_proxy(network.url(), service().sync_nodes_only(state, vault)));
  EXPECT_EQ(main.node_requests().size(), 2u);
  EXPECT_EQ(vault.server_snapshot["active_base"], override_url);
  EXPECT_TRUE(warnings().empty());
}

TEST_P(SyncTest, StoredAddressesThatAreUnusableGiveWayToTheBuiltInServers) {
  // A local address whose port cannot be read, and a plain-http address elsewhere.
  state.sync_status.last_known_current_server = "http://localhost:notaport";
  state.sync_status.last_known_spare_server = "http://spare.example";
  // The built-in servers are live in this test, so the sync can succeed only by getting past both
  // stored addresses.
  options.bootstrap_current_server = main.base_url();
  options.bootstrap_spare_server = spare.base_url();
  run_until_complete(service().sync(state, vault));
  EXPECT_EQ(main.paths().front(), "/api/servers");
  // Unusable addresses are passed over silently, unlike servers that were tried and failed.
  EXPECT_TRUE(warnings().empty());
}

TEST_P(SyncTest, ServerListNamingPlainHttpElsewhereIsNotStored) {
  // Plain http is accepted for this machine but not for another host, so neither address may
  // replace a remembered one, from which the next sync would start.
  main.servers = {{"current_server", "http://evil.example"}, {"spare_server", "http://evil.example:8080"}};
  run_until_complete(service().sync(state, vault));
  EXPECT_EQ(state.sync_status.last_known_current_server, main.base_url());  // the server that answered
  EXPECT_EQ(state.sync_status.last_known_spare_server, spare.base_url());   // the stored spare server
}

TEST_P(SyncTest, UsageOfTheAccountOnTheLastServer) {
  // The slash in the id must be sent as %2F, or the server would see two path segments instead of
  // one.
  vault.account_info = {{"account_id", "acc/1"}};
  // An empty active_base falls through to current_server, whose closing slash must not be doubled
  // in the request path.
  vault.server_snapshot = {{"active_base", ""}, {"current_server", main.base_url() + "/"}};
  // A usage value as the service sends it, and the count it must become. A fraction is cut off
  // (12.9 gives 12), digits in a string are read as a number, and null means unknown.
  struct Case {
    ordered_json usage;
    std::optional<std::int64_t> expected;
  };
  for (const Case& c : {Case{12345, 12345}, Case{12.9, 12}, Case{"900", 900}, Case{nullptr, std::nullopt}}) {
    SCOPED_TRACE(c.usage.dump());
    main.usage_by_account["acc/1"] = c.usage;
    EXPECT_EQ(run_until_complete(service().check_request_count(vault)), c.expected);
  }
  EXPECT_EQ(main.requests().back().target, "/api/cloudflare-usage/acc%2F1");
  // An answer with no usage field is treated like null: no count, and no error.
  main.route("/api/cloudflare-usage/acc%2F1", [](const HttpRequest&) { return HttpResponse::json("{}"); });
  EXPECT_EQ(run_until_complete(service().check_request_count(vault)), std::nullopt);
  // Pieces of raw JSON put into the answer as they are: a text that is no number, and a list.
  // These are errors, not unknown counts.
  for (const char* usage : {R"("abc")", "[1]"}) {
    main.route("/api/cloudflare-usage/acc%2F1", [usage](const HttpRequest&) {
      return HttpResponse::json(std::string(R"({"usage":)") + usage + "}");
    });
    EXPECT_EQ(failure_text(failure_of(service().check_request_count(vault))), "The usage answer's \"usage\" is not a whole number");
  }

  // Without an account or a server there is no request.
  std::size_t requests = main.requests().size();
  NodeVault no_account = vault;
  // The account is not empty but has no account_id, so it is the id that decides whether a request
  // is made.
  no_account.account_info = {{"raw_node_index", 1}};
  NodeVault no_server = vault;
  no_server.server_snapshot = ordered_json::object();
  EXPECT_EQ(run_until_complete(service().check_request_count(no_account)), std::nullopt);
  EXPECT_EQ(run_until_complete(service().check_request_count(no_server)), std::nullopt);
  EXPECT_EQ(main.requests().size(), requests);
}

// Key generation and decryption take long enough to freeze a window: they run on a worker
// thread while the loop goes on turning.
TEST_P(SyncTest, TheLoopKeepsTurningWhileThePayloadIsDecrypted) {
  // Enough nodes to make decryption a noticeable share of the total time.
  main.nodes = quorvane::testing::generated_nodes(1000);
  QElapsedTimer clock;
  qint64 longest_gap = 0;
  qint64 last_tick = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    // Measures the longest stretch between two ticks. A loop blocked by work on its own thread
    // cannot fire the timer, so such a block shows up here in full.
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  });
  clock.start();
  ticker.start(5);
  SyncResult result = run_until_complete(service().sync(state, vault));
  qint64 total = clock.elapsed();
  ticker.stop();
  EXPECT_EQ(result.nodes.size(), 1000u);
  // The bound is relative, so it holds on slow and fast machines alike: in a sync of 900 ms no gap
  // may reach 300 ms.
  EXPECT_LT(longest_gap * 3, total) << "longest pause of the loop " << longest_gap << " ms of " << total << " ms";
}

// The service's words reach the caller and the log cut short, and without the client id it
// echoes or the node links it names.
TEST_P(SyncTest, TheServicesErrorTextIsCutAndKeepsNoSecret) {
  // Set beforehand so that the test knows the exact text to put into the answer and to look for in
  // the log.
  state.client_id = "windows-5b0e2f5c-7a4e-4a57-9d53-111122223333";
  const std::string link = "vless://11111111-2222-3333-4444-555555555555@node.example:443?security=tls#JP";
  const std::string detail = "Client " + state.client_id + " is blocked; node " + link + " " + std::string(100000, 'x');
  // Ten failures cover five attempts in each of the two syncs below, so main still refuses during
  // the second.
  main.fail_next("/api/nodes/request", 10, HttpResponse::json(ordered_json{{"detail", detail}}.dump(), 403));

  const std::string text = failure_text(failure_of(service().sync(state, vault)));
  EXPECT_EQ(text.substr(0, 56), "[403] Client [hidden] is blocked; node [node link] xxxxx");
  // The limit applies to the service's words; "[403] " adds 6 characters, and one more is allowed
  // for. Counting on a QString counts UTF-16 units, not UTF-8 bytes.
  EXPECT_EQ(QString::fromStdString(text).size(), static_cast<qsizetype>(6 + quorvane::OUTSIDE_TEXT_LIMIT + 1));

  run_until_complete(service().sync_nodes_only(state, vault));  // the main server refuses, the spare answers
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with("Node-only sync failed via " + main.base_url() + ": [403] Client [hidden]"));
  // Goes through the captured lines of every logger and level, as the id or a link could also slip
  // out somewhere other than in a warning.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(state.client_id), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find("vless://"), std::string::npos) << line.substr(0, 200);
    EXPECT_LT(line.size(), 1000u);
  }
}

// A server that answers a byte now and then never trips a wait for data: the synchronisation's
// own time limit ends it, with no further attempt, pause or server after it.
TEST_P(SyncTest, ASynchronisationEndsAtItsTimeLimitWhateverTheServerDoes) {
  options.time_limit = 1s;
  // The body is 1002 bytes, valid JSON with leading blanks. At one byte per 100 ms it would take
  // about 100 s, far beyond the limit of 1 s.
  HttpResponse trickle = HttpResponse::json(std::string(1000, ' ') + "{}");
  trickle.piece_size = 1;
  trickle.piece_pause = 100ms;
  main.route("/api/nodes/request", [trickle](const HttpRequest&) { return trickle; });
  struct Case {
    const char* name;
    std::function<Task<void>()> run;
    std::string error;
  };
  // Both wrappers drop the result so that they share one task type. A coroutine lambda reaches its
  // captures through the lambda object, so that object must outlive the task; the copies held in
  // cases do.
  auto full = [this]() -> Task<void> { co_await service().sync(state, vault); };
  auto node_only = [this]() -> Task<void> { co_await service().sync_nodes_only(state, vault); };
  const Case cases[] = {{"full", full, "Synchronisation timed out"}, {"node-only", node_only, "No available server for node sync"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main.server().clear_requests();
    auto handle = quorvane::async::spawn(c.run());
    const bool ended = spin_until([&] { return handle.done(); }, 15s);
    // Stops a sync that is still running, so that it does not go on using the fixture after the
    // assertion below leaves the test.
    if (!ended) handle.cancel();
    ASSERT_TRUE(ended) << "still synchronising after 15 s";
    EXPECT_EQ(failure_text(handle.exception()), c.error);
    // A single request: running out of time is not treated as a failed attempt to be repeated.
    EXPECT_EQ(main.node_requests().size(), 1u);
    EXPECT_TRUE(spare.node_requests().empty()) << "no server is asked once the time is up";
    EXPECT_EQ(disk(), "<missing>|<missing>");
  }
  // The node-only error names no cause, so the timeout is found in the warning alone.
  EXPECT_EQ(warnings().back(), "Node-only sync failed via " + main.base_url() + ": Synchronisation timed out");
}

// Within the limit the retries go on as before; a pause that would end past it is not taken,
// and the caller gets the service's own last word.
TEST_P(SyncTest, RetriesGoOnWhileTimeAllows) {
  // With pauses of 400 ms the attempts start at about 0, 400, 800 and 1200 ms. The next pause
  // would end at 1600 ms, past the limit of 1500 ms, so the fifth attempt is not made.
  options.time_limit = 1500ms;
  options.retry_interval = 400ms;
  // Real sleeping replaces the recorder here, since time has to pass for the limit to matter.
  options.pause = quorvane::async::sleep_for;
  main.fail_next("/api/nodes/request", 5, HttpResponse::json(R"({"detail":"busy"})", 503));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_text(failure_of(service().sync(state, vault))), "[503] busy");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Four requests are expected on a quick machine; the lower bound of two leaves room for a slow
  // one.
  EXPECT_GE(main.node_requests().size(), 2u);
  EXPECT_LT(main.node_requests().size(), 5u);
}

// Cancellation is tested over plain http alone, which needs a suite separate from SyncTest.
class SyncCancellationTest : public SyncTest {};
INSTANTIATE_TEST_SUITE_P(Schemes, SyncCancellationTest, ::testing::Values(HttpTestServer::Scheme::Http), quorvane::testing::scheme_name);

TEST_P(SyncCancellationTest, CancellingDuringARequestPassesThroughUntouched) {
  HttpResponse slow = HttpResponse::json("{}");
  // Much longer than the 2 s allowed below, so the task can only finish in time because of the
  // cancellation.
  slow.delay = 10s;
  main.fail_next("/api/nodes/request", 1, slow);
  auto handle = quorvane::async::spawn(service().sync(state, vault));
  // Waits until the server has seen the node request; cancelling earlier would hit some other step
  // of the sync.
  ASSERT_TRUE(spin_until([&] { return !main.node_requests().empty(); }));
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s));
  EXPECT_TRUE(handle.cancelled());
  // Cancellation must not be taken for a server failure: that would log a warning and lead to a
  // retry, which the request count below also rules out.
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(main.node_requests().size(), 1u);
  EXPECT_EQ(disk(), "<missing>|<missing>");
}

TEST_P(SyncCancellationTest, CancellingDuringARetryPauseEndsAtOnce) {
  options.pause = quorvane::async::sleep_for;
  // The pause outlasts the 1 s allowed below by far, so ending in time proves that the pause
  // itself was interrupted.
  options.retry_interval = 10s;
  main.fail_next("/api/servers", 1, HttpResponse::json("{}", 503));
  auto handle = quorvane::async::spawn(service().sync_nodes_only(state, vault));
  ASSERT_TRUE(spin_until([&] { return !main.requests().empty(); }));
  quorvane::testing::spin_for(50ms);  // into the pause
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 1s));
  EXPECT_TRUE(handle.cancelled());
  // Just the failed list request: neither a second attempt nor another server followed the
  // cancellation.
  EXPECT_EQ(main.requests().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
