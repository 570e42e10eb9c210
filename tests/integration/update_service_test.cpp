#include "quorvane/errors.h"
#include "quorvane/paths.h"
#include "quorvane/services/api_client.h"
#include "quorvane/services/update_service.h"
#include "support/api_testing.h"
#include "support/event_loop.h"
#include "support/http_test_proxy.h"
#include "support/log_capture.h"
#include "support/service_standin.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorvane::ApiClient;
using quorvane::ApiError;
using quorvane::AppPaths;
using quorvane::HttpStatusError;
using quorvane::UpdateInfo;
using quorvane::UpdateService;
using quorvane::testing::api_error_of;
using quorvane::testing::clear_proxy_environment;
using quorvane::testing::failure_of;
using quorvane::testing::HttpResponse;
using quorvane::testing::HttpTestServer;
using quorvane::testing::run_until_complete;
using quorvane::testing::ServiceStandin;
using quorvane::testing::trusting_test_ca;

namespace {

using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A missing file reads as a marker text, so a failed comparison tells it apart from an empty file.
std::string read_file(const fs::path& path) {
  if (!fs::exists(path)) return "<missing>";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream ends with the statement, which flushes and closes the file before anything
// reads it back.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Byte i is i * 13 % 251, so byte 20 is 260 % 251 = 9. The pattern repeats only after 251 bytes,
// which is out of step with power-of-two buffers: a lost or swapped block changes the contents.
QByteArray installer_bytes(qsizetype size) {
  QByteArray bytes(size, '\0');
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 % 251);
  return bytes;
}

std::string sha256_hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  UpdateServiceTest() {
    clear_proxy_environment();
    standin.offer_update("1.3", installer);
  }

  // Parsed anew on each call, so a change to standin.version shows in the next offer.
  UpdateInfo offer() const { return UpdateInfo::from_payload(standin.version); }
  fs::path installer_path() const { return service.download_dir / "Quorvane-Setup.exe"; }

  quorvane::testing::LogCapture log;
  QTemporaryDir dir;
  // Members are built in the order they are declared: paths needs dir, and service needs paths and
  // client. The installer may come last because the constructor's body uses it only after all
  // members exist.
  AppPaths paths = quorvane::build_paths(dir.path().toStdString() + "/install", dir.path().toStdString() + "/runtime");
  ServiceStandin standin{HttpTestServer::Scheme::Https};
  ApiClient client{trusting_test_ca()};
  UpdateService service{paths, client};
  QByteArray installer = installer_bytes(150000);
};

TEST_F(UpdateServiceTest, ANewerOfferIsReturnedAnOlderOrEqualOneIsNot) {
  std::optional<UpdateInfo> info = run_until_complete(service.check(standin.base_url(), "1.2"));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, offer());
  EXPECT_EQ(info->checksum, sha256_hex(installer));
  EXPECT_EQ(standin.paths(), (std::vector<std::string>{"/api/version"}));

  standin.version["required"] = true;  // required plays no part in the decision
  // 1.3.0 equals the offered 1.3: a missing part counts as zero.
  EXPECT_FALSE(run_until_complete(service.check(standin.base_url(), "1.3.0")));
  // Parts compare as numbers: 10 is above 3, though as text "1.10" would sort before "1.3".
  EXPECT_FALSE(run_until_complete(service.check(standin.base_url(), "1.10")));
}

// The case with version 0.9 proves the order: compared first, it would be older than 1.2 and give
// no offer instead of the checksum error.
TEST_F(UpdateServiceTest, AnIncompleteOfferFailsBeforeTheVersionsAreCompared) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string message;
  };
  for (const Case& c : {
           Case{"blank version", [](ordered_json& v) { v["version"] = "  "; }, "Invalid update payload"},
           Case{"no address", [](ordered_json& v) { v.erase("download_url"); }, "Invalid update payload"},
           Case{"no checksum, older version", [](ordered_json& v) { v.erase("checksum"); v["version"] = "0.9"; }, "Missing update checksum"},
           Case{"blank checksum", [](ordered_json& v) { v["checksum"] = " "; }, "Missing update checksum"},
           Case{"size no number", [](ordered_json& v) { v["file_size"] = "big"; },
                "The version answer's \"file_size\" is not a whole number"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from a complete offer again, since the change of the one before stays in
    // standin.version.
    standin.offer_update("1.3", installer);
    c.change(standin.version);
    ApiError error = api_error_of(failure_of(service.check(standin.base_url(), "1.2")));
    EXPECT_EQ(std::string(error.what()), c.message);
    // The request itself succeeded, so there is no HTTP status to report.
    EXPECT_FALSE(error.status_code);
  }
}

TEST_F(UpdateServiceTest, AFailedVersionRequestPassesOn) {
  standin.fail_next("/api/version", 1, HttpResponse::json(R"({"detail":"Maintenance"})", 503));
  ApiError error = api_error_of(failure_of(service.check(standin.base_url())));
  EXPECT_EQ(std::string(error.what()), "[503] Maintenance");
}

TEST_F(UpdateServiceTest, TheVerifiedInstallerLandsInTheUpdatesFolder) {
  ASSERT_FALSE(fs::exists(service.download_dir));
  write_file(installer_path(), "an earlier download");
  fs::path path = run_until_complete(service.download(offer()));
  EXPECT_EQ(path, paths.runtime_root / "updates" / "Quorvane-Setup.exe");
  EXPECT_EQ(read_file(path), installer.toStdString());

  // Checked again right before it is started.
  EXPECT_TRUE(run_until_complete(UpdateService::verify_installer(path, offer().checksum)));
  write_file(path, "changed on disk meanwhile");
  EXPECT_FALSE(run_until_complete(UpdateService::verify_installer(path, offer().checksum)));
  // A missing file answers false, like a changed one, and does not throw.
  EXPECT_FALSE(run_until_complete(UpdateService::verify_installer(service.download_dir / "gone.exe", offer().checksum)));
}

TEST_F(UpdateServiceTest, ProgressCarriesTheOfferedSizeElseTheAnnouncedLength) {
  struct Case {
    std::int64_t file_size;
    std::int64_t expected_total;
  };
  // A positive offered size is reported as it stands, even when it differs from the 150000 bytes
  // sent. Zero and negative sizes fall back to the length the server announces.
  for (const Case& c : {Case{999999, 999999}, Case{0, 150000}, Case{-1, 150000}}) {
    SCOPED_TRACE(c.file_size);
    UpdateInfo info = offer();
    info.file_size = c.file_size;
    Progress seen;
    run_until_complete(service.download(info, [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, 150000);
    for (const auto& [done, total] : seen) EXPECT_EQ(total, c.expected_total) << done;
  }
}

TEST_F(UpdateServiceTest, AMismatchDeletesTheFile) {
  // The comma operator creates the folder first, because an ofstream does not create missing
  // folders.
  write_file((fs::create_directories(service.download_dir), installer_path()), "an earlier download");
  UpdateInfo info = offer();
  info.checksum = sha256_hex("something else");
  ApiError error = api_error_of(failure_of(service.download(info)));
  EXPECT_EQ(std::string(error.what()), "Checksum verification failed");
  EXPECT_FALSE(fs::exists(installer_path()));

  // 64 characters is the length of a SHA-256 in hexadecimal, so this counts as a mismatch and not
  // as an unsupported format.
  info.checksum = std::string(64, 'x');  // not hexadecimal: no match either
  EXPECT_EQ(std::string(api_error_of(failure_of(service.download(info))).what()), "Checksum verification failed");
  EXPECT_FALSE(fs::exists(installer_path()));
}

TEST_F(UpdateServiceTest, AnUpperCaseOrPaddedChecksumMatches) {
  UpdateInfo info = offer();
  info.checksum = " " + QByteArray::fromStdString(info.checksum).toUpper().toStdString() + "\t";
  EXPECT_EQ(read_file(run_until_complete(service.download(info))), installer.toStdString());
}

TEST_F(UpdateServiceTest, AnUnsupportedChecksumFailsAfterTheDownloadAndKeepsTheFile) {
  UpdateInfo info = offer();
  // Without its first digit the checksum has 63 characters. Unlike a mismatch, this leaves the
  // downloaded file in place.
  info.checksum = info.checksum.substr(1);
  ApiError error = api_error_of(failure_of(service.download(info)));
  EXPECT_EQ(std::string(error.what()), "Unsupported checksum format: " + info.checksum);
  EXPECT_EQ(read_file(installer_path()), installer.toStdString());
}

TEST_F(UpdateServiceTest, AFailedTransferLeavesAnEarlierFile) {
  fs::create_directories(service.download_dir);
  write_file(installer_path(), "an earlier download");
  standin.fail_next("/downloads/Quorvane-Setup.exe", 1, HttpResponse::json("{}", 404));
  std::exception_ptr failure = failure_of(service.download(offer()));
  // Rethrowing a null exception_ptr is undefined, so the test has to stop here if the download
  // succeeded.
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), HttpStatusError);
  EXPECT_EQ(read_file(installer_path()), "an earlier download");
}

TEST_F(UpdateServiceTest, TheInstallerComesOnlyOverAnAuthenticatedConnection) {
  // A loopback proxy catches any request that would still be sent: nothing leaves the machine.
  quorvane::testing::HttpTestProxy proxy;
  for (const std::string& url : {std::string("http://updates.example.net/Quorvane-Setup.exe"),
                                 "ftp://127.0.0.1:" + std::to_string(standin.server().port()) + "/downloads/Quorvane-Setup.exe",
                                 std::string("Quorvane-Setup.exe")}) {
    SCOPED_TRACE(url);
    UpdateInfo info = offer();
    info.download_url = url;
    ApiError error = api_error_of(failure_of(client.temporary_proxy(proxy.url(), service.download(info))));
    EXPECT_EQ(std::string(error.what()), "Insecure update download address");
  }
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_FALSE(fs::exists(service.download_dir));

  // Plain http to this machine is allowed (the stand-in of a local service).
  ServiceStandin plain{HttpTestServer::Scheme::Http};
  plain.offer_update("1.3", installer);
  EXPECT_EQ(read_file(run_until_complete(service.download(UpdateInfo::from_payload(plain.version)))), installer.toStdString());
}

}  // namespace
