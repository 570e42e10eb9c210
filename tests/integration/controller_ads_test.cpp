// The controller's ads: pictures fetched from loopback servers into the ads cache, and clicks
// reported to the service stand-in before the link opens.

#include "quorvane/controller.h"
#include "quorvane/services/api_client.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/time.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/service_standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

// Built through AdItem, so a record has the same fields as one the program makes itself. An empty
// id, picture or target address stands for a missing one.
ordered_json ad(const std::string& id, const std::string& image_url, const std::string& target_url = "https://example.com/") {
  AdItem item;
  item.id = id;
  item.image_url = image_url;
  item.target_url = target_url;
  return item.to_dict();
}

class AdsTest : public ::testing::Test {
 protected:
  AdsTest() {
    // Proxy settings from the surrounding environment could otherwise divert the requests to the
    // loopback servers.
    clear_proxy_environment();
    // Answers from bodies, so a test adds a picture by adding an entry. A path without one gets a
    // 404, and an entry added later turns that into a success.
    pictures.set_handler([this](const HttpRequest& request) {
      auto it = bodies.find(request.path);
      if (it == bodies.end()) return HttpResponse{404, {}, "gone"};
      return HttpResponse{200, {{"Content-Type", "image/png"}}, it->second};
    });
  }

  std::string url(const std::string& path) const { return pictures.base_url() + path; }
  std::vector<std::string> picture_paths() const { return pictures.paths(); }

  ControllerHarness harness;
  AppController* controller = harness.controller.get();
  // The empty handler is a placeholder. The real one reads bodies, which is constructed after this
  // member, so it is set in the constructor's body.
  HttpTestServer pictures{[](const HttpRequest&) { return HttpResponse{}; }};
  std::map<std::string, QByteArray> bodies;
  LogCapture log;
};

TEST_F(AdsTest, EachPictureIsFetchedOnceAndNotedInTheSavedState) {
  bodies["/banners/a.PNG"] = "png bytes";
  // One ad for each outcome: fetched, answered with 404, without an address, without an id, and
  // already in the cache.
  controller->ads = {ad("1", url("/banners/a.PNG")),
                     ad("2", url("/missing.png")),
                     ad("3", ""),
                     ad("", url("/banners/a.PNG")),
                     ad("4", url("/banners/a.PNG"))};
  // Ad 4 shares its address with ad 1, so what spares it a request is the file under its own id,
  // not the address.
  fs::path cached = harness.paths.ads_cache_dir / "4.PNG";
  quorvane::testing::write_file(cached, "cached before");

  run_until_complete(controller->cache_ad_images());

  // Five ads but two requests: the two incomplete ads and the cached one cause none.
  EXPECT_EQ(picture_paths(), (std::vector<std::string>{"/banners/a.PNG", "/missing.png"}));
  EXPECT_EQ(read_file(harness.paths.ads_cache_dir / "1.PNG"), "png bytes");
  const auto& ads = controller->ads;
  EXPECT_EQ(ads[0]["cache_file"], util::path_text(harness.paths.ads_cache_dir / "1.PNG"));
  EXPECT_EQ(ads[0]["image_failed"], false);
  // An ordered_json object keeps its insertion order, so back() is the field that was added last.
  EXPECT_EQ(ads[0].back(), false) << "image_failed follows the record's fields";
  EXPECT_TRUE(ads[1]["cache_file"].is_null());
  EXPECT_EQ(ads[1]["image_failed"], true);
  EXPECT_FALSE(ads[2].contains("image_failed")) << "no address: left as it was";
  EXPECT_FALSE(ads[3].contains("image_failed")) << "no id: left as it was";
  EXPECT_EQ(ads[4]["cache_file"], util::path_text(cached)) << "an existing file counts as cached";
  EXPECT_EQ(read_file(cached), "cached before");
  EXPECT_EQ(log.messages("quorvane.controller", "WARNING"),
            (std::vector<std::string>{"Failed to cache ad image " + url("/missing.png") + ": HTTP status 404 for " +
                                      url("/missing.png")}));

  EXPECT_EQ(controller->state.ads_state["items"], ordered_json(ads)) << "noted in the state, which the caller saves";

  // The next pass asks again only for the picture that failed.
  pictures.clear_requests();
  bodies["/missing.png"] = "late";
  run_until_complete(controller->cache_ad_images());
  EXPECT_EQ(picture_paths(), (std::vector<std::string>{"/missing.png"}));
  EXPECT_EQ(controller->ads[1]["image_failed"], false);
}

TEST_F(AdsTest, TheFileNameIsTheIdAndTheSuffixOfThePicturePath) {
  // The last suffix of the path is used as it stands, so archive.tar.gz gives .gz and PNG keeps
  // its capitals. Without a usable suffix the name ends in .img: "banner" has no dot, ".png" has
  // nothing before it and "a." nothing after it. The query does not count, so "/a.png?v=.jpg"
  // gives .png.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/banners/a.PNG", "1.PNG"}, {"/img/banner", "2.img"},        {"/img/.png", "3.img"},
      {"/img/a.", "4.img"},        {"/img/archive.tar.gz", "5.gz"}, {"/a.png?v=.jpg", "6.png"},
  };
  int id = 0;
  for (const auto& [path, name] : cases) {
    // The server looks pictures up by path without the query, so the key is cut at the question
    // mark.
    bodies[path.substr(0, path.find('?'))] = "x";
    controller->ads.push_back(ad(std::to_string(++id), url(path)));
  }
  run_until_complete(controller->cache_ad_images());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(controller->ads[i]["cache_file"], util::path_text(harness.paths.ads_cache_dir / cases[i].second)) << cases[i].first;
  }
}

TEST_F(AdsTest, AnIdThatIsNoPlainFileNameIsPassedOver) {
  bodies["/a.png"] = "x";
  // A parent folder, a backslash, a colon and a NUL inside the name. The explicit length 7 is
  // needed for the last one; without it the string would end at the NUL and become plain "nul".
  for (std::string id : std::vector<std::string>{"../escape", "a\\b", "c:d", std::string("nul\0cut", 7)}) {
    controller->ads.push_back(ad(id, url("/a.png")));
  }
  run_until_complete(controller->cache_ad_images());
  // Such an ad is passed over before any request, and its record gets no failure mark.
  EXPECT_TRUE(picture_paths().empty());
  for (const auto& item : controller->ads) EXPECT_FALSE(item.contains("image_failed"));
  EXPECT_EQ(std::distance(fs::directory_iterator(harness.paths.ads_cache_dir), fs::directory_iterator()), 0);
  EXPECT_FALSE(fs::exists(harness.paths.runtime_root / "ads" / "escape.png"));
}

TEST_F(AdsTest, WindowsDeviceNamesArePassedOver) {
  bodies["/a.png"] = "x";
  // Windows reserves these names in any letter case, also with a trailing space, a suffix or a
  // superscript digit, so the check must see through all of these forms.
  for (std::string id : {"CON", "prn", "Aux", "nul", "COM1", "com9", "LPT1", "lpt0", "CON ", "COM\u00B9", "NUL.tar"}) {
    controller->ads.push_back(ad(id, url("/a.png")));
  }
  run_until_complete(controller->cache_ad_images());
  EXPECT_TRUE(picture_paths().empty());
  for (const auto& item : controller->ads) EXPECT_FALSE(item.contains("image_failed")) << item["id"];

  controller->ads.clear();
  // Near misses that are ordinary file names: a longer word, a two-digit number, a digit after
  // nul, LPT without a digit and a letter in front. They must be fetched as usual.
  for (std::string id : {"CONSOLE", "COM10", "nul1", "LPT", "xCON"}) controller->ads.push_back(ad(id, url("/a.png")));
  run_until_complete(controller->cache_ad_images());
  for (const auto& item : controller->ads) EXPECT_EQ(item["image_failed"], false) << item["id"];
}

TEST_F(AdsTest, APictureOverTheSizeLimitFailsThatAdOnly) {
  // One byte past the limit, the smallest size that has to be refused.
  const QByteArray too_large(AppController::AD_IMAGE_MAX_BYTES + 1, 'p');
  pictures.set_handler([&](const HttpRequest& request) {
    // The small picture comes last in the list, so its success shows that the two failures before
    // it did not end the pass.
    HttpResponse response{200, {{"Content-Type", "image/png"}}, request.path == "/small.png" ? QByteArray("x") : too_large};
    response.chunked = request.path == "/chunked.png";  // no length announced: counted as it arrives
    return response;
  });
  controller->ads = {ad("1", url("/announced.png")), ad("2", url("/chunked.png")), ad("3", url("/small.png"))};
  run_until_complete(controller->cache_ad_images());
  EXPECT_EQ(controller->ads[0]["image_failed"], true);
  EXPECT_EQ(controller->ads[1]["image_failed"], true);
  EXPECT_EQ(controller->ads[2]["image_failed"], false);
  EXPECT_EQ(log.messages("quorvane.controller", "WARNING"),
            (std::vector<std::string>{
                "Failed to cache ad image " + url("/announced.png") + ": Response too large: more than 4 MiB",
                "Failed to cache ad image " + url("/chunked.png") + ": Response too large: more than 4 MiB"}));
  // A refused picture must leave no file, or the next pass would take it for cached.
  EXPECT_FALSE(fs::exists(harness.paths.ads_cache_dir / "1.png"));
  EXPECT_FALSE(fs::exists(harness.paths.ads_cache_dir / "2.png"));
}

TEST(AdPictureDeadline, APictureThatNeverCompletesFailsAtTheDeadline) {
  clear_proxy_environment();
  LogCapture log;
  ControllerOptions options;
  // Limits the whole answer, not the wait between two bytes.
  options.api_client.request_deadline = std::chrono::milliseconds(500);
  ControllerHarness harness(false, options);
  HttpTestServer trickle([](const HttpRequest&) {
    // At one byte every 200 ms the 100 bytes would take about 20 s. The 500 ms deadline passes
    // after the first few, although data keeps arriving.
    HttpResponse response{200, {}, QByteArray(100, 'p')};
    response.piece_size = 1;  // a byte now and then: the wait for data never runs out
    response.piece_pause = std::chrono::milliseconds(200);
    return response;
  });
  harness->ads = {ad("1", trickle.base_url() + "/a.png")};
  run_until_complete(harness->cache_ad_images());
  EXPECT_EQ(harness->ads[0]["image_failed"], true);
  EXPECT_EQ(log.messages("quorvane.controller", "WARNING"),
            std::vector<std::string>{"Failed to cache ad image " + trickle.base_url() +
                                     "/a.png: Timed out waiting for the whole answer"});
}

TEST_F(AdsTest, AFailedWriteLeavesNoTemporaryFile) {
  const fs::path target = harness.paths.ads_cache_dir / "1.png";
  pictures.set_handler([&](const HttpRequest&) {
    // Made while the request is being answered, because anything at that path beforehand could
    // pass for a cached picture. A folder that is not empty cannot be replaced by moving a file
    // onto it.
    fs::create_directories(target / "taken");  // the picture cannot be moved into place
    return HttpResponse{200, {}, "x"};
  });
  controller->ads = {ad("1", url("/a.png"))};
  run_until_complete(controller->cache_ad_images());
  EXPECT_EQ(controller->ads[0]["image_failed"], true);
  // Lists whatever is left in the cache folder, so a forgotten temporary file shows up under any
  // name.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(harness.paths.ads_cache_dir)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1.png"}) << "nothing but what stood in the way";
}

TEST_F(AdsTest, AnUnreadablePictureAddressFailsThatAdOnly) {
  bodies["/ok.png"] = "x";
  // The IPv6 bracket is never closed, so the address cannot be parsed.
  controller->ads = {ad("1", "http://[::1/broken.png"), ad("2", url("/ok.png"))};
  run_until_complete(controller->cache_ad_images());
  EXPECT_EQ(controller->ads[0]["image_failed"], true);
  EXPECT_EQ(controller->ads[1]["image_failed"], false);
  ASSERT_EQ(log.messages("quorvane.controller", "WARNING").size(), 1u);
}

TEST_F(AdsTest, ThePictureRequestLooksLikeABrowserAndFollowsRedirects) {
  bodies["/new.png"] = "moved";
  // The first try of the second hop loses its connection before any answer, as a kept-alive
  // connection that the server closes does: Qt sends that request again.
  bool dropped = false;
  pictures.set_handler([this, &dropped](const HttpRequest& request) {
    if (request.path == "/old.png") return HttpResponse::redirect(302, "/new.png");
    // std::exchange returns the old value and sets the flag, so the first request for the new path
    // is dropped and later ones are answered.
    if (!std::exchange(dropped, true)) return HttpResponse{.drop_connection = true};
    return HttpResponse{200, {}, bodies[request.path]};
  });
  controller->ads = {ad("1", url("/old.png"))};
  run_until_complete(controller->cache_ad_images());

  EXPECT_EQ(read_file(harness.paths.ads_cache_dir / "1.png"), "moved");
  EXPECT_EQ(controller->ads[0]["image_failed"], false);
  // Both hops were asked for, each as a browser asks; how often is Qt's business.
  std::vector<std::string> paths = picture_paths();
  // Compared as a set, because the repeated request may put "/new.png" in the list more than once.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), (std::set<std::string>{"/old.png", "/new.png"}));
  // Goes over every request received, so headers lost on the redirect or on the repeat would be
  // noticed.
  for (const HttpRequest& request : pictures.requests()) {
    EXPECT_EQ(request.header("user-agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36")
        << request.path;
    EXPECT_EQ(request.header("accept"), "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8") << request.path;
    EXPECT_EQ(request.header("accept-language"), "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7") << request.path;
    EXPECT_EQ(request.header("referer"), pictures.base_url()) << request.path << ": the origin, no path, no closing slash";
  }
}

// The pictures come from wherever the service says: slow hosts, however many, hold one pass up
// no longer than its time limit; what was not fetched counts as failed, for the next pass.
TEST_F(AdsTest, SlowPicturesHoldThePassNoLongerThanItsTimeLimit) {
  ControllerOptions options;
  // A limit for the whole pass, separate from the deadline of a single request.
  options.ad_images_time_limit = 1s;
  ControllerHarness limited(false, options);
  // 1000 bytes at 100 ms each come to about 100 s a picture, so none can finish within the limit.
  HttpResponse trickle{200, {{"Content-Type", "image/png"}}, QByteArray(1000, 'p')};
  trickle.piece_size = 1;
  trickle.piece_pause = 100ms;
  pictures.set_handler([trickle](const HttpRequest&) { return trickle; });
  limited->ads = {ad("1", url("/a.png")), ad("2", url("/b.png")), ad("3", url("/c.png"))};

  const auto started = std::chrono::steady_clock::now();
  // Spawned instead of run to completion, so that the test can give up after 15 s if the limit
  // does not work.
  auto handle = async::spawn(limited->cache_ad_images());
  const bool ended = spin_until([&] { return handle.done(); }, 15s);
  // Cancelled before the assertion leaves the test, because the pass uses the local harness.
  if (!ended) handle.cancel();
  ASSERT_TRUE(ended) << "still fetching pictures after 15 s";
  // Five seconds leaves a slow machine some room above the 1 s limit, yet stays far below the time
  // one picture would need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Covers the pictures that were cut off as well as those that were not asked for.
  for (const ordered_json& item : limited->ads) EXPECT_EQ(item["image_failed"], true) << item["id"];
  EXPECT_LT(picture_paths().size(), 3u) << "no picture is asked for once the time is up";
}

TEST_F(AdsTest, PicturesOverTlsNeedATrustedCertificate) {
  HttpTestServer secure([](const HttpRequest&) { return HttpResponse{200, {}, "secret picture"}; }, HttpTestServer::Scheme::Https);
  // Called without the test authority among the trusted ones, so the certificate is refused and
  // the call throws.
  EXPECT_THROW(AppController::_download_ad_image_blocking(secure.base_url() + "/a.png"), TransportError);
  // The same server and address, now with the test authority trusted, so trust is what makes the
  // difference.
  ControllerHarness trusting(false, ControllerOptions{trusting_test_ca()});
  trusting->ads = {ad("1", secure.base_url() + "/a.png")};
  run_until_complete(trusting->cache_ad_images());
  EXPECT_EQ(read_file(trusting.paths.ads_cache_dir / "1.png"), "secret picture");
}

TEST_F(AdsTest, APictureThatCannotBeWrittenIsTriedAgainNextTime) {
  bodies["/a.png"] = "x";
  controller->ads = {ad("1", url("/a.png"))};
  fs::remove_all(harness.paths.ads_cache_dir);
  // A plain file takes the folder's place, so the picture is fetched but cannot be stored.
  quorvane::testing::write_file(harness.paths.ads_cache_dir, "");  // no folder to write the picture into
  run_until_complete(controller->cache_ad_images());
  EXPECT_EQ(controller->ads[0]["image_failed"], true);

  fs::remove(harness.paths.ads_cache_dir);
  fs::create_directories(harness.paths.ads_cache_dir);
  run_until_complete(controller->cache_ad_images());
  // One request from each pass: the failed write left nothing that could count as cached.
  EXPECT_EQ(picture_paths().size(), 2u);
  EXPECT_EQ(read_file(harness.paths.ads_cache_dir / "1.png"), "x");
}

TEST_F(AdsTest, AFileNameTheSystemRefusesFailsThatAdOnly) {
  bodies["/a.png"] = "x";
  // With its suffix the name is over 300 bytes, while common Linux file systems allow 255. The
  // error has to stay with this ad so that the second one is still fetched.
  controller->ads = {ad(std::string(300, 'n'), url("/a.png")), ad("2", url("/a.png"))};
  run_until_complete(controller->cache_ad_images());
  EXPECT_EQ(controller->ads[0]["image_failed"], true);
  EXPECT_EQ(controller->ads[1]["image_failed"], false);
}

TEST_F(AdsTest, AnEmptyListIsStored) {
  // An old entry in the state while the controller's own list is empty. The pass must replace it
  // with an empty array and not return early.
  controller->state.ads_state["items"] = ordered_json::array({ordered_json::object()});
  run_until_complete(controller->cache_ad_images());
  EXPECT_EQ(controller->state.ads_state["items"], ordered_json::array());
}

class AdClickTest : public ::testing::Test {
 protected:
  AdClickTest() {
    clear_proxy_environment();
    controller->state.client_id = "windows-click";
    controller->vault.server_snapshot = {{"active_base", service.base_url()}};
  }

  // A fixed time with a zone of UTC+8 and 250 ms, so the expected time stamp does not depend on
  // the machine. Declared before the harness, whose clock option reads it.
  QDateTime moment = QDateTime(QDate(2024, 5, 1), QTime(21, 30, 5, 250), QTimeZone(8 * 3600));
  ControllerHarness harness{false, ControllerOptions{{}, {}, [this] { return moment; }}};
  AppController* controller = harness.controller.get();
  ServiceStandin service;
  LogCapture log;
};

TEST_F(AdClickTest, TheClickIsReportedThenTheLinkOpens) {
  run_until_complete(controller->handle_ad_click(ad("ad-7", "", "https://example.com/offer")));
  auto clicks = service.ad_clicks();
  ASSERT_EQ(clicks.size(), 1u);
  // Comparing the dumped text checks the order of the fields along with their values.
  EXPECT_EQ(clicks[0].dump(), ordered_json({{"ad_id", "ad-7"},
                                            {"client_id", "windows-click"},
                                            {"clicked_at", util::iso_local_timestamp(moment)}})
                                  .dump());
  EXPECT_EQ(harness.links->opened, (std::vector<std::string>{"https://example.com/offer"}));
}

TEST_F(AdClickTest, WithoutServerOrClientIdOnlyTheLinkOpens) {
  // A report needs both a server and a client id. First the server is missing, then the client id;
  // the link opens both times.
  controller->vault.server_snapshot = ordered_json::object();
  run_until_complete(controller->handle_ad_click(ad("a", "", "https://example.com/1")));
  controller->vault.server_snapshot = {{"active_base", service.base_url()}};
  controller->state.client_id.clear();
  run_until_complete(controller->handle_ad_click(ad("a", "", "https://example.com/2")));
  EXPECT_TRUE(service.ad_clicks().empty());
  EXPECT_EQ(harness.links->opened.size(), 2u);

  // The last known server stands in for a vault without one.
  controller->state.client_id = "windows-click";
  controller->vault.server_snapshot = ordered_json::object();
  // With the snapshot empty again, this address alone can lead the report to the service.
  controller->state.sync_status.last_known_current_server = service.base_url();
  // An empty target leaves nothing to open, but the click is still reported.
  run_until_complete(controller->handle_ad_click(ad("a", "", "")));
  EXPECT_EQ(service.ad_clicks().size(), 1u);
}

TEST_F(AdClickTest, AFailedReportIsLoggedAndTheLinkStillOpens) {
  // Fails one request with a 503. The logged text is put together from the status and the "detail"
  // field of the answer.
  service.fail_next("/api/ads/click", 1, HttpResponse::json(R"({"detail":"busy"})", 503));
  run_until_complete(controller->handle_ad_click(ad("a", "", "https://example.com/")));
  EXPECT_EQ(log.messages("quorvane.controller", "WARNING"), (std::vector<std::string>{"Ad click upload failed: [503] busy"}));
  EXPECT_EQ(harness.links->opened.size(), 1u);
}

TEST_F(AdClickTest, OnlyWebLinksAreOpened) {
  // A local file, a Windows path, a script, a mail address and an empty target: none has a web
  // scheme, so none may reach the link opener.
  for (std::string target : {"file:///etc/passwd", "C:\\Windows\\notepad.exe", "javascript:alert(1)", "mailto:x@example.com", ""}) {
    run_until_complete(controller->handle_ad_click(ad("a", "", target)));
  }
  EXPECT_TRUE(harness.links->opened.empty());
  EXPECT_EQ(service.ad_clicks().size(), 5u) << "the click is still reported";
  // Schemes ignore letter case, so capitals must not keep a web link from opening.
  run_until_complete(controller->handle_ad_click(ad("a", "", "HTTPS://example.com/Up")));
  EXPECT_EQ(harness.links->opened.size(), 1u);
}

TEST_F(AdClickTest, AFailureToOpenTheLinkReachesTheCaller) {
  // Makes the link opener fail. Unlike a failed report, which is logged, this error has to come
  // out of the call.
  harness.links->failure = "no browser";
  EXPECT_NE(failure_of(controller->handle_ad_click(ad("a", "", "https://example.com/"))), nullptr);
  // The report went out although opening failed, because it is sent first.
  EXPECT_EQ(service.ad_clicks().size(), 1u);
}

}  // namespace
