#include "quorvane/async/awaitables.h"
#include "quorvane/errors.h"
#include "quorvane/services/api_client.h"
#include "quorvane/util/json_reader.h"
#include "support/api_testing.h"
#include "support/event_loop.h"
#include "support/http_test_proxy.h"
#include "support/service_standin.h"
#include "support/signal_source.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtGlobal>

#include <chrono>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using quorvane::ApiClient;
using quorvane::ApiClientOptions;
using quorvane::ApiError;
using quorvane::TransportError;
using quorvane::async::Task;
using quorvane::testing::api_error_of;
using quorvane::testing::clear_proxy_environment;
using quorvane::testing::failure_of;
using quorvane::testing::HttpRequest;
using quorvane::testing::HttpResponse;
using quorvane::testing::HttpTestProxy;
using quorvane::testing::HttpTestServer;
using quorvane::testing::run_until_complete;
using quorvane::testing::ServiceStandin;
using quorvane::testing::SignalSource;
using quorvane::testing::spin_until;
using quorvane::testing::trusting_test_ca;

namespace {

// The cause attached to a failure, when it has one.
std::exception_ptr cause_of(std::exception_ptr failure) {
  // An exception_ptr cannot be inspected directly, so the failure is thrown again and sorted by
  // its type. It must not be null, which rethrow_exception does not allow.
  try {
    std::rethrow_exception(failure);
  } catch (const std::nested_exception& nested) {
    // Matches whatever also derives from std::nested_exception, as std::throw_with_nested makes
    // it; an ordinary exception falls through to the null answer below.
    return nested.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

// Googletest builds a new fixture for each test and scheme, so the request log, the routes and the
// client's connections never carry over from one test to the next.
class ApiClientTest : public ::testing::TestWithParam<HttpTestServer::Scheme> {
 protected:
  // Proxy variables of the machine running the tests would divert the requests. SetUp runs after
  // the members are built, which is early enough because the client heeds the environment when it
  // makes requests, as TheExplicitProxyReplacesTheEnvironmentProxy relies on.
  void SetUp() override { clear_proxy_environment(); }
  ServiceStandin service{GetParam()};
  // Declared after the service and so destroyed before it: the client is gone before its server
  // stops.
  ApiClient client{trusting_test_ca()};
};

INSTANTIATE_TEST_SUITE_P(Schemes, ApiClientTest, quorvane::testing::both_schemes(), quorvane::testing::scheme_name);

TEST_P(ApiClientTest, EachEndpointSendsItsMethodPathAndBody) {
  std::string base = service.base_url();
  service.usage_by_account["abc"] = 7;
  ordered_json click = {{"ad_id", "ad-1"}, {"client_id", "windows-1"}, {"clicked_at", "2024-05-01T10:00:00+08:00"}};
  ordered_json nodes_body = {{"client_id", "windows-1"}, {"client_public_key", "not a key"}, {"request_time", "t"}};

  // The base is passed with no, one and two trailing slashes in these calls; the targets checked
  // below must come out the same, with no "//api".
  EXPECT_EQ(run_until_complete(client.get_servers(base + "/"))["current_server"], base);
  EXPECT_EQ(run_until_complete(client.get_ads(base + "//")), service.ads);
  EXPECT_EQ(run_until_complete(client.get_version(base))["version"], "1.2");
  EXPECT_EQ(run_until_complete(client.upload_ad_click(base, click)), (ordered_json{{"ok", true}}));
  EXPECT_EQ(run_until_complete(client.get_cloudflare_usage(base + "/", "abc")), (ordered_json{{"usage", 7}}));
  // The stand-in refuses a key it cannot read with a 400 and a "detail".
  ApiError refused = api_error_of(failure_of(client.request_nodes(base, nodes_body)));
  EXPECT_EQ(refused.status_code, 400);
  EXPECT_EQ(refused.message, "Invalid public key");

  std::vector<std::string> seen;
  for (const auto& request : service.requests()) seen.push_back(request.method + " " + request.target);
  // The log is in order of arrival, so this checks the sequence, the methods and the joined paths
  // in one comparison.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/servers", "GET /api/ads", "GET /api/version", "POST /api/ads/click",
                                            "GET /api/cloudflare-usage/abc", "POST /api/nodes/request"}));
  auto posted = service.requests_to("/api/ads/click").at(0);
  // Compared as text to pin the key order: "client_id" was inserted before "clicked_at", and an
  // object with sorted keys would swap the two.
  EXPECT_EQ(posted.body.toStdString(), R"({"ad_id":"ad-1","client_id":"windows-1","clicked_at":"2024-05-01T10:00:00+08:00"})");
  EXPECT_EQ(posted.header("content-type"), "application/json");
  EXPECT_EQ(service.requests_to("/api/ads").at(0).body.size(), 0);
}

TEST_P(ApiClientTest, BodiesAreCompactUtf8AndAnEmptyObjectIsStillSent) {
  service.route("/echo", [](const HttpRequest&) { return HttpResponse::json("{}"); });
  run_until_complete(client._request_json("POST", service.base_url(), "/echo", ordered_json{{"name", "東京 ü"}, {"n", 1.5}}));
  // An empty object is a body and goes out as "{}" with its content type; leaving the argument
  // out, as the next call does, sends neither.
  run_until_complete(client._request_json("POST", service.base_url(), "/echo", ordered_json::object()));
  run_until_complete(client._request_json("GET", service.base_url(), "/echo"));
  auto requests = service.requests_to("/echo");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body.toStdString(), "{\"name\":\"東京 ü\",\"n\":1.5}");
  EXPECT_EQ(requests[1].body.toStdString(), "{}");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[2].header("content-type"), "");
}

// The account id is service data: it stays one path segment whatever it holds.
TEST_P(ApiClientTest, AccountIdIsEscapedAsOnePathSegment) {
  service.usage_by_account["a/b?c d#e%"] = 3;
  EXPECT_EQ(run_until_complete(client.get_cloudflare_usage(service.base_url(), "a/b?c d#e%")), (ordered_json{{"usage", 3}}));
  EXPECT_EQ(service.requests().back().target, "/api/cloudflare-usage/a%2Fb%3Fc%20d%23e%25");
}

// `status` decides which fields count: without one only `returned` is compared, with one only
// `message` and `payload` are.
struct OutcomeCase {
  const char* name;
  HttpResponse response;
  std::optional<int> status;  // nullopt: the call returns `returned`
  std::string message;
  ordered_json payload;
  ordered_json returned;
};

TEST_P(ApiClientTest, AnswersMapToTheirOutcomes) {
  HttpResponse html;
  html.status = 502;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = "<html><body>Bad gateway</body></html>";
  HttpResponse latin1;
  latin1.status = 400;
  latin1.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  // The byte E9 is "é" in ISO-8859-1 and invalid alone in UTF-8, so the expected "café" appears
  // only if the charset of the header is honoured.
  latin1.body = "caf\xe9";
  // FF can never occur in UTF-8. The parse must fail, and the payload keeps the text with the bad
  // byte replaced by U+FFFD, the bytes EF BF BD in the table.
  HttpResponse broken_utf8 = HttpResponse::json("{\"a\":\"\xff\"}");
  // Brackets nested 100,000 deep are valid JSON, but a parser that recurses without a limit could
  // exhaust the stack on them. The client must refuse them like any other unreadable body.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  HttpResponse empty_204;
  empty_204.status = 204;

  // A success status is not enough: the body must also parse and be an object, or the call fails
  // with that same status. For error statuses the message is taken from the JSON fields and
  // trimmed, while the payload keeps them untouched: "  Not here  " reads "Not here" in the
  // message only. A body that is no JSON becomes the payload as text.
  const std::vector<OutcomeCase> cases = {
      {"object", HttpResponse::json(R"({"b":1,"a":2})"), std::nullopt, "", nullptr, ordered_json{{"b", 1}, {"a", 2}}},
      {"created", HttpResponse::json("{}", 201), std::nullopt, "", nullptr, ordered_json::object()},
      {"empty", HttpResponse::json(""), 200, "Invalid JSON response", "", nullptr},
      {"no content", empty_204, 204, "Invalid JSON response", "", nullptr},
      {"not json", HttpResponse::json("{oops"), 200, "Invalid JSON response", "{oops", nullptr},
      {"bad utf-8", broken_utf8, 200, "Invalid JSON response", "{\"a\":\"\xef\xbf\xbd\"}", nullptr},
      {"array", HttpResponse::json("[1,2]"), 200, "Unexpected response type", ordered_json{1, 2}, nullptr},
      {"nested too deep", HttpResponse::json(deep), 200, "Invalid JSON response", deep, nullptr},
      {"null", HttpResponse::json("null"), 200, "Unexpected response type", nullptr, nullptr},
      {"detail", HttpResponse::json(R"({"detail":"  Not here  "})", 404), 404, "Not here", {{"detail", "  Not here  "}}, nullptr},
      {"error and message", HttpResponse::json(R"({"error":" boom ","message":" more "})", 500), 500, "boom: more",
       {{"error", " boom "}, {"message", " more "}}, nullptr},
      {"html page", html, 502, "Unexpected server response", "<html><body>Bad gateway</body></html>", nullptr},
      {"charset", latin1, 400, "Unexpected server response", "café", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round puts its own answer on the same path, replacing the one before.
    service.route("/case", [response = c.response](const HttpRequest&) { return response; });
    auto call = client._request_json("GET", service.base_url(), "/case");
    if (!c.status) {
      // Comparing the dumps makes the key order count: {"b":1,"a":2} must not come back sorted.
      EXPECT_EQ(run_until_complete(std::move(call)).dump(), c.returned.dump());
      continue;
    }
    ApiError error = api_error_of(failure_of(std::move(call)));
    EXPECT_EQ(error.status_code, c.status);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(std::string(error.what()), "[" + std::to_string(*c.status) + "] " + c.message);
    // Tells a missing payload from one that holds JSON null, as the "null" case expects, and stops
    // before the next line would read an empty optional.
    ASSERT_TRUE(error.payload.has_value());
    EXPECT_EQ(error.payload->dump(), c.payload.dump());
  }
}

TEST_P(ApiClientTest, InvalidJsonKeepsTheParseFailureAsCause) {
  service.route("/case", [](const HttpRequest&) { return HttpResponse::json("{oops"); });
  std::exception_ptr failure = failure_of(client._request_json("GET", service.base_url(), "/case"));
  EXPECT_EQ(api_error_of(failure).message, "Invalid JSON response");
  // Must stop the test when there is no cause, since the next line rethrows it.
  ASSERT_TRUE(cause_of(failure));
  EXPECT_THROW(std::rethrow_exception(cause_of(failure)), quorvane::util::JsonReadError);
}

TEST_P(ApiClientTest, TwentyRedirectsAreFollowedAndTheTwentyFirstIsATransportFailure) {
  // /hop/<n> sends the client on to /hop/<n-1>; /hop/0 answers.
  service.route("/final", [](const HttpRequest&) { return HttpResponse::json(R"({"arrived":true})"); });
  // /hop/1 leads to /final, so /hop/n costs n redirects: from /hop/20 the client follows 19 to
  // reach /hop/1 and a twentieth to /final. Starting at /hop/21 needs one more than is allowed.
  for (int n = 1; n <= 21; ++n) {
    std::string next = n == 1 ? "/final" : "/hop/" + std::to_string(n - 1);
    service.route("/hop/" + std::to_string(n), [next](const HttpRequest&) { return HttpResponse::redirect(302, next); });
  }
  EXPECT_EQ(run_until_complete(client._request_json("GET", service.base_url(), "/hop/20")), (ordered_json{{"arrived", true}}));

  ApiError error = api_error_of(failure_of(client._request_json("GET", service.base_url(), "/hop/21")));
  // The server did answer, but with nothing except redirects, so the error carries no status and
  // no payload.
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message.rfind("Network error: ", 0), 0u) << error.message;
  EXPECT_FALSE(error.payload.has_value());
}

// A redirect loop is "Too many redirects" also for a request with a body, which Qt 6.4 now and
// then fails after a 307 with an unknown error and no reason (over TLS, a few times in ten).
TEST_P(ApiClientTest, APostRedirectLoopIsTooManyRedirectsEveryTime) {
  // A 307 keeps the method and the body, so each turn of the loop is another POST.
  service.route("/loop", [](const HttpRequest&) { return HttpResponse::redirect(307, "/loop"); });
  for (int attempt = 0; attempt < 30; ++attempt) {
    client.aclose();  // each on a new connection, where Qt slips most
    ApiError error = api_error_of(failure_of(client._request_json("POST", service.base_url(), "/loop", ordered_json::object())));
    ASSERT_EQ(error.message, "Network error: Too many redirects") << "attempt " << attempt;
  }
  // Each attempt sends the first request and follows 20 redirects, 21 requests in all; the
  // redirect after those is refused without being sent. Over 30 attempts that makes 630, so a
  // shortfall means that some attempt gave up early.
  EXPECT_EQ(service.requests_to("/loop").size(), 30u * 21u);
}

TEST_P(ApiClientTest, RedirectedPostBecomesGetOn301To303AndStaysPostOn307And308) {
  struct Case {
    int code;
    const char* method;
    const char* body;
  };
  for (Case c : {Case{301, "GET", ""}, Case{302, "GET", ""}, Case{303, "GET", ""}, Case{307, "POST", R"({"k":"v"})"},
                 Case{308, "POST", R"({"k":"v"})"}}) {
    SCOPED_TRACE(c.code);
    // The log would otherwise still hold the arrivals of the earlier codes, and the count of one
    // below would fail from the second round on.
    service.server().clear_requests();
    service.route("/moved", [code = c.code](const HttpRequest&) { return HttpResponse::redirect(code, "/target"); });
    service.route("/target", [](const HttpRequest&) { return HttpResponse::json("{}"); });
    EXPECT_EQ(run_until_complete(client._request_json("POST", service.base_url(), "/moved", ordered_json{{"k", "v"}})),
              ordered_json::object());
    auto arrived = service.requests_to("/target");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, c.method);
    // Turning into a GET also drops the body; a request that stays a POST must deliver its body
    // again at the new address.
    EXPECT_EQ(arrived[0].body.toStdString(), c.body);
  }
}

TEST_P(ApiClientTest, ARefusedCompressedBodySaysWhy) {
  HttpResponse damaged = HttpResponse::json("this is no gzip stream");
  // The header promises gzip while the body is plain text, so unpacking fails at once. The caller
  // must read that reason, not a complaint about invalid JSON.
  damaged.headers.emplace_back("Content-Encoding", "gzip");
  service.route("/damaged", [damaged](const HttpRequest&) { return damaged; });
  EXPECT_EQ(api_error_of(failure_of(client._request_json("GET", service.base_url(), "/damaged"))).message,
            "Network error: Decompression failed: the compressed body is damaged or expands too far");
}

TEST_P(ApiClientTest, ASlowAnswerEndsAsANetworkErrorAfterTheTransferTimeout) {
  // The limit is a tenth of the server's delay, so the wait for data has to end the call well
  // before the answer comes.
  ApiClient impatient(trusting_test_ca(ApiClientOptions{.transfer_timeout = 300ms}));
  HttpResponse slow = HttpResponse::json("{}");
  slow.delay = 3s;
  service.route("/slow", [slow](const HttpRequest&) { return slow; });
  ApiError error = api_error_of(failure_of(impatient._request_json("GET", service.base_url(), "/slow")));
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message, "Network error: Timed out waiting for data");
}

TEST_P(ApiClientTest, AnAnswerThatTricklesEndsAtTheDeadlineButADownloadRunsOn) {
  ApiClient hurried(trusting_test_ca(ApiClientOptions{.request_deadline = 500ms}));
  // The body is 7 + 40 + 2 = 49 bytes; at one byte every 100 ms it takes nearly five seconds, far
  // past the 500 ms deadline, though no single pause is long.
  HttpResponse trickle = HttpResponse::json(R"({"x": ")" + std::string(40, 'y') + R"("})");
  trickle.piece_size = 1;  // a byte now and then: the wait for data never runs out
  trickle.piece_pause = 100ms;
  service.route("/trickle", [trickle](const HttpRequest&) { return trickle; });
  ApiError error = api_error_of(failure_of(hurried._request_json("GET", service.base_url(), "/trickle")));
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message, "Network error: Timed out waiting for the whole answer");

  // The installer and the rule sets show progress instead.
  EXPECT_EQ(run_until_complete(hurried.download_bytes(service.base_url() + "/trickle")), trickle.body.toStdString());
}

// Qt keeps an answer's headers in memory however long they grow: they must end in time, on
// every path, and the client must stop reading them then (the server sees its connection close).
TEST_P(ApiClientTest, HeadersThatNeverEndFailEveryPathAndAreReadNoFurther) {
  ApiClientOptions options = trusting_test_ca(ApiClientOptions{.header_timeout = 300ms});
  ApiClient hurried(options);
  HttpResponse endless;
  endless.endless_headers = true;
  service.route("/endless", [endless](const HttpRequest&) { return endless; });
  const std::string base = service.base_url();
  const std::string url = base + "/endless";
  QTemporaryDir folder;
  HttpTestProxy proxy;  // as the local core carries a synchronisation
  const std::string timed_out = "Timed out waiting for the end of the answer's headers";

  // `run` starts its request only when called, so each path begins after the one before it has
  // ended and is timed by itself.
  struct Path {
    const char* name;
    std::function<std::exception_ptr()> run;
    std::string text;
  };
  const Path paths[] = {
      {"JSON call", [&] { return failure_of(hurried._request_json("GET", base, "/endless")); }, "Network error: " + timed_out},
      {"JSON call with a body",
       [&] { return failure_of(hurried._request_json("POST", base, "/endless", ordered_json::object())); },
       "Network error: " + timed_out},
      {"JSON call through a proxy",
       [&] { return failure_of(hurried.temporary_proxy(proxy.url(), hurried._request_json("GET", base, "/endless"))); },
       "Network error: " + timed_out},
      {"download", [&] { return failure_of(hurried.download_bytes(url)); }, timed_out},
      {"streamed download", [&] { return failure_of(hurried.download_file(url, folder.filePath("file").toStdString())); },
       timed_out},
      {"blocking download",
       [&] {
         // blocking_get is no task and throws straight into its caller; catching here gives it the
         // same exception_ptr form as the others.
         try {
           quorvane::blocking_get(url, {}, options, 1024);
         } catch (...) {
           return std::current_exception();
         }
         return std::exception_ptr();
       },
       timed_out},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    const auto started = std::chrono::steady_clock::now();
    // JSON calls put "Network error: " before the transport's reason, while the downloads pass the
    // reason on bare.
    EXPECT_EQ(quorvane::failure_text(path.run()), path.text);
    // The bound lies far above the 300 ms header limit, to allow for a slow machine, and well
    // below the 20 s wait, so it shows which limit ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "long before the wait for data (20 s) would end it";
    // The server notices the close a little later, hence the wait. Reaching zero also means that
    // the next path starts with no connection left over.
    EXPECT_TRUE(spin_until([&] { return service.server().open_connections() == 0; }, 5s));
  }
}

TEST_P(ApiClientTest, AnAnswerOverTheSizeLimitIsRefused) {
  HttpResponse announced = HttpResponse::json("{}");
  // One byte over 32 MiB is announced while the body itself has two bytes, so counting what
  // arrives could never trigger this refusal.
  announced.announced_length = 32 * 1024 * 1024 + 1;  // refused on the announcement alone
  service.route("/announced", [announced](const HttpRequest&) { return announced; });
  EXPECT_EQ(api_error_of(failure_of(client._request_json("GET", service.base_url(), "/announced"))).message,
            "Response too large: more than 32 MiB");

  ApiClient capped(trusting_test_ca(ApiClientOptions{.max_answer_bytes = 1000}));
  // The JSON around the filler takes 9 bytes, `{"x": "` 7 and `"}` 2, so 991 letters make exactly
  // 1000. The limit is inclusive: this answer must pass.
  const std::string exactly = R"({"x": ")" + std::string(1000 - 9, 'y') + R"("})";
  ASSERT_EQ(exactly.size(), 1000u);
  // A chunked answer announces no length, so there the limit can only be applied by counting the
  // body as it arrives.
  for (bool chunked : {false, true}) {
    HttpResponse large = HttpResponse::json(R"({"x": ")" + std::string(4000, 'y') + R"("})");
    large.chunked = chunked;
    HttpResponse fitting = HttpResponse::json(exactly);
    fitting.chunked = chunked;
    service.route("/large", [large](const HttpRequest&) { return large; });
    service.route("/fitting", [fitting](const HttpRequest&) { return fitting; });
    EXPECT_EQ(api_error_of(failure_of(capped._request_json("GET", service.base_url(), "/large"))).message,
              "Response too large: more than 1000 bytes");
    EXPECT_EQ(run_until_complete(capped._request_json("GET", service.base_url(), "/fitting")).at("x").get<std::string>().size(),
              991u);
  }
}

TEST_P(ApiClientTest, CancellingDuringARequestPassesCancellationThrough) {
  HttpResponse slow = HttpResponse::json("{}");
  slow.delay = 5s;
  service.route("/slow", [slow](const HttpRequest&) { return slow; });
  auto handle = quorvane::async::spawn(client._request_json("GET", service.base_url(), "/slow"));
  // Waits until the server has logged the request; cancelling earlier could hit a task that has
  // sent nothing yet.
  ASSERT_TRUE(spin_until([&] { return !service.requests_to("/slow").empty(); }));
  handle.cancel();
  // Two seconds are less than the server's delay of five, so the task can only have ended through
  // the cancellation.
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s));
  // Cancellation must stay what it is and not be turned into an ApiError like a broken connection.
  EXPECT_TRUE(handle.cancelled());
  // The client stays usable.
  EXPECT_EQ(run_until_complete(client.get_ads(service.base_url())), service.ads);
}

TEST_P(ApiClientTest, ClosingTheClientEndsRequestsInFlightAndTheNextRequestWorks) {
  client.aclose();  // without a client: nothing to do
  EXPECT_FALSE(client.has_client());
  HttpResponse slow = HttpResponse::json("{}");
  slow.delay = 5s;
  service.route("/slow", [slow](const HttpRequest&) { return slow; });
  auto handle = quorvane::async::spawn(client._request_json("GET", service.base_url(), "/slow"));
  ASSERT_TRUE(spin_until([&] { return !service.requests_to("/slow").empty(); }));
  // Closing cuts the connection under a waiting call. Unlike a cancellation, that reaches the
  // caller as a network error, as checked below.
  client.aclose();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s));
  ApiError error = api_error_of(handle.exception());
  EXPECT_EQ(error.message.rfind("Network error: ", 0), 0u);
  // Nothing has to be reopened by hand: the next request creates a client again, which
  // has_client() then confirms.
  EXPECT_EQ(run_until_complete(client.get_ads(service.base_url())), service.ads);
  EXPECT_TRUE(client.has_client());
}

TEST_P(ApiClientTest, RequestsGoThroughTheProxyOnlyInsideItsScope) {
  HttpTestProxy proxy;
  std::string base = service.base_url();
  bool https = GetParam() == HttpTestServer::Scheme::Https;
  // For HTTPS the proxy is only asked to open a tunnel and sees host and port; for plain HTTP it
  // receives the request itself, with the whole URL in its first line.
  std::string expected_line = https ? "CONNECT 127.0.0.1:" + std::to_string(service.server().port())
                                    : "GET " + base + "/api/ads";

  // Leaves a client open on purpose, so that finding none inside the scope shows that the switch
  // closed it.
  run_until_complete(client.get_ads(base));
  EXPECT_TRUE(client.has_client());
  auto inside = [](ApiClient& client, std::string base) -> Task<ordered_json> {
    EXPECT_FALSE(client.has_client());  // switching the proxy closed the client
    co_return co_await client.get_ads(base);
  };
  // The inner task is created before the scope opens but runs only once the scope awaits it, so
  // its first check already sees the new proxy.
  EXPECT_EQ(run_until_complete(client.temporary_proxy(proxy.url(), inside(client, base))), service.ads);
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{expected_line});
  EXPECT_FALSE(client.has_client());
  EXPECT_EQ(client.proxy_url(), std::nullopt);

  run_until_complete(client.get_ads(base));
  EXPECT_EQ(proxy.request_lines().size(), 1u);
  // One direct request, one through the proxy and one direct again: all three reach the service,
  // while the proxy has seen just the middle one.
  EXPECT_EQ(service.requests_to("/api/ads").size(), 3u);
}

TEST_P(ApiClientTest, TheExplicitProxyReplacesTheEnvironmentProxy) {
  HttpTestProxy environment_proxy;
  HttpTestProxy scope_proxy;
  // Both variables are set so that the test holds for either scheme.
  for (const char* name : {"http_proxy", "https_proxy"}) qputenv(name, QByteArray::fromStdString(environment_proxy.url()));
  run_until_complete(client.get_ads(service.base_url()));
  EXPECT_EQ(environment_proxy.request_lines().size(), 1u);

  run_until_complete(client.temporary_proxy(scope_proxy.url(), client.get_ads(service.base_url())));
  EXPECT_EQ(scope_proxy.request_lines().size(), 1u);
  // Still one: inside the scope the explicit proxy takes the place of the environment's and is not
  // chained to it.
  EXPECT_EQ(environment_proxy.request_lines().size(), 1u);

  run_until_complete(client.get_ads(service.base_url()));
  EXPECT_EQ(environment_proxy.request_lines().size(), 2u);
  // The environment belongs to the whole process, so the variables must not outlast this test.
  clear_proxy_environment();
}

// No request is sent here; the proxy addresses are mere values, and nothing has to listen on them.
TEST(ApiClientProxyScope, ScopesNestAndRestoreOnEveryWayOut) {
  ApiClient client;
  std::vector<std::optional<std::string>> seen;
  auto record = [](ApiClient& client, std::vector<std::optional<std::string>>& seen) -> Task<void> {
    seen.push_back(client.proxy_url());
    co_return;
  };
  // A coroutine lambda reads its captures from the lambda object, not from its own frame. `nested`
  // must therefore stay a named local that outlives the task; the same holds for the capturing
  // lambdas below.
  auto nested = [record](ApiClient& client, std::vector<std::optional<std::string>>& seen) -> Task<void> {
    co_await record(client, seen);
    co_await client.temporary_proxy("http://127.0.0.1:2", record(client, seen));
    co_await client.temporary_proxy("http://127.0.0.1:1", record(client, seen));  // already in force
    co_await record(client, seen);
  };
  run_until_complete(client.temporary_proxy("http://127.0.0.1:1", nested(client, seen)));
  // In order: the outer scope, the inner one with port 2, the repeated one with port 1, and the
  // outer proxy still in force after both have ended.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:1",
                                                           "http://127.0.0.1:1"}));
  EXPECT_EQ(client.proxy_url(), std::nullopt);

  // An inner scope with the proxy already in force keeps the client it finds.
  auto expect_client = [](ApiClient& client) -> Task<void> {
    EXPECT_TRUE(client.has_client());
    co_return;
  };
  auto keeps_client = [expect_client](ApiClient& client) -> Task<bool> {
    // Creates the client without a request, so there is one for the inner scope to keep or lose.
    client._ensure_client();
    Task<void> inner = expect_client(client);
    co_await client.temporary_proxy("http://127.0.0.1:1", std::move(inner));
    co_return client.has_client();
  };
  EXPECT_TRUE(run_until_complete(client.temporary_proxy("http://127.0.0.1:1", keeps_client(client))));

  // A failure inside finds the proxy restored when it reaches the caller.
  auto throws = []() -> Task<void> {
    throw std::runtime_error("inside");
    // Never reached, but its presence makes the lambda a coroutine. Without it the exception would
    // fly at the call, before the scope is opened, and the test would not touch the restoring.
    co_return;
  };
  auto fails = [throws](ApiClient& client) -> Task<void> {
    Task<void> inner = throws();
    co_await client.temporary_proxy("http://127.0.0.1:1", std::move(inner));
  };
  auto observe = [fails](ApiClient& client) -> Task<std::optional<std::string>> {
    std::exception_ptr failure;
    try {
      co_await fails(client);
    } catch (const std::runtime_error&) {
      failure = std::current_exception();
    }
    EXPECT_TRUE(failure);
    // Read in the same task right after the catch, so the proxy must have been restored by the
    // time the failure arrived, not at some later turn of the loop.
    co_return client.proxy_url();
  };
  EXPECT_EQ(run_until_complete(observe(client)), std::nullopt);

  // So does a cancellation during a pause inside the scope.
  auto handle = quorvane::async::spawn(client.temporary_proxy("http://127.0.0.1:1", quorvane::async::sleep_for(10s)));
  // The scope must be open before the cancellation, or there would be nothing to restore.
  ASSERT_TRUE(spin_until([&] { return client.proxy_url().has_value(); }));
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }));
  EXPECT_TRUE(handle.cancelled());
  EXPECT_EQ(client.proxy_url(), std::nullopt);
}

// Scopes of two tasks that end in the order they began (not nested): while one is open its
// proxy stays in force, and after both the client is direct again.
TEST(ApiClientProxyScope, ScopesThatEndOutOfOrderRestoreOnce) {
  ApiClient client;
  SignalSource end_a, end_b;
  auto until_fired = [](SignalSource& source) -> Task<void> { co_await quorvane::async::signal(&source, &SignalSource::fired); };
  auto a = quorvane::async::spawn(client.temporary_proxy("http://127.0.0.1:1", until_fired(end_a)));
  // Waiting for each proxy to show fixes the order in which the two scopes open.
  ASSERT_TRUE(spin_until([&] { return client.proxy_url() == "http://127.0.0.1:1"; }));
  auto b = quorvane::async::spawn(client.temporary_proxy("http://127.0.0.1:2", until_fired(end_b)));
  ASSERT_TRUE(spin_until([&] { return client.proxy_url() == "http://127.0.0.1:2"; }));

  // The older scope ends first. Simply putting back what each scope found would make the client
  // direct here, with the second scope still open, and then bring back port 1 when the second
  // ends, though no scope wants it any more.
  end_a.fire(0);
  ASSERT_TRUE(spin_until([&] { return a.done(); }));
  EXPECT_EQ(client.proxy_url(), "http://127.0.0.1:2") << "the scope still open keeps its proxy";
  end_b.fire(0);
  ASSERT_TRUE(spin_until([&] { return b.done(); }));
  EXPECT_EQ(client.proxy_url(), std::nullopt);
}

TEST(ApiClientTransport, RefusedConnectionIsANetworkErrorWithItsCause) {
  clear_proxy_environment();
  std::string base;
  {
    // A server is opened only to learn a port that was free, and closed at the end of the block,
    // so that connecting to it is refused.
    HttpTestServer gone([](const HttpRequest&) { return HttpResponse::json("{}"); });
    base = gone.base_url();
  }
  ApiClient client;
  std::exception_ptr failure = failure_of(client.get_ads(base));
  ApiError error = api_error_of(failure);
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message, "Network error: Connection refused");
  EXPECT_FALSE(error.payload.has_value());
  ASSERT_TRUE(cause_of(failure));
  // The ApiError wraps the lower failure instead of replacing it, so a caller can still reach the
  // TransportError.
  EXPECT_THROW(std::rethrow_exception(cause_of(failure)), TransportError);
}

TEST(ApiClientTransport, AStalledTlsHandshakeEndsAtTheConnectLimit) {
  clear_proxy_environment();
  QTcpServer silent;  // accepts connections and never says a word
  // The TCP connection succeeds and only the TLS handshake hangs, so the connect limit has to
  // cover the handshake as well.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  ApiClient client(ApiClientOptions{.connect_timeout = 200ms});
  auto started = std::chrono::steady_clock::now();
  ApiError error = api_error_of(failure_of(client.get_ads("https://127.0.0.1:" + std::to_string(silent.serverPort()))));
  EXPECT_EQ(error.message, "Network error: Connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ApiClientTransport, AnAddressWithoutSchemeIsANetworkError) {
  ApiClient client;
  // An address that cannot be used must fail in the same form as a broken connection, so callers
  // need only one kind of handling.
  ApiError error = api_error_of(failure_of(client.get_ads("127.0.0.1:1")));
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message.rfind("Network error: ", 0), 0u) << error.message;
}

TEST(ApiClientTls, AServerCertificateTheClientDoesNotTrustIsRefused) {
  clear_proxy_environment();
  ServiceStandin service(HttpTestServer::Scheme::Https);
  ApiClient system_trust_only;
  ApiError error = api_error_of(failure_of(system_trust_only.get_ads(service.base_url())));
  EXPECT_EQ(error.status_code, std::nullopt);
  EXPECT_EQ(error.message.rfind("Network error: ", 0), 0u) << error.message;
  // The handshake fails before any HTTP is sent, so not even the request line reaches the server.
  EXPECT_TRUE(service.requests().empty());
  // The same manager refuses again: a failed handshake is never remembered as trusted.
  EXPECT_TRUE(failure_of(system_trust_only.get_ads(service.base_url())));
  EXPECT_TRUE(service.requests().empty());

  // The same server now answers: only the added test authority differs, so the refusals above were
  // about trust.
  ApiClient trusting(trusting_test_ca());
  EXPECT_EQ(run_until_complete(trusting.get_ads(service.base_url())), service.ads);
}

// A request with a body follows its redirects itself, by the same rule as Qt for the others.
TEST(ApiClientTls, APostIsNeverRedirectedFromHttpsDownToHttp) {
  clear_proxy_environment();
  ServiceStandin secure(HttpTestServer::Scheme::Https);
  ServiceStandin plain(HttpTestServer::Scheme::Http);
  // The target is a route that would answer, so a client that followed the redirect would show up
  // in the plain server's log.
  secure.route("/moved", [&plain](const HttpRequest&) { return HttpResponse::redirect(307, plain.base_url() + "/api/ads"); });
  ApiClient client(trusting_test_ca());
  EXPECT_EQ(api_error_of(failure_of(client._request_json("POST", secure.base_url(), "/moved", ordered_json::object()))).message,
            "Network error: Insecure redirect");
  // Refusing is not enough by itself: nothing may have gone out unencrypted before the error was
  // raised.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
