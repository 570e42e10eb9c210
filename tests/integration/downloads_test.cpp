#include "quorvane/async/awaitables.h"
#include "quorvane/services/api_client.h"
#include "support/api_testing.h"
#include "support/event_loop.h"
#include "support/service_standin.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvane::ApiClient;
using quorvane::HttpStatusError;
using quorvane::TransportError;
using quorvane::testing::clear_proxy_environment;
using quorvane::testing::failure_of;
using quorvane::testing::file_response;
using quorvane::testing::HttpResponse;
using quorvane::testing::HttpTestServer;
using quorvane::testing::run_until_complete;
using quorvane::testing::ServiceStandin;
using quorvane::testing::spin_until;
using quorvane::testing::trusting_test_ca;

namespace {

using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The digest is in lower-case hex and compared as text, so download_file has to return the same
// form.
std::string sha256_hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// A file that cannot be opened reads as an empty string, so tests that care about existence check
// it separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The values repeat every 251 bytes, which is out of step with power-of-two buffers: byte 0 is 0,
// but byte 65536 is 65536 * 7 % 251 = 175. A lost, repeated or swapped block therefore changes the
// content. A shorter pattern is always a prefix of a longer one.
QByteArray pattern(qsizetype size) {
  QByteArray bytes(size, '\0');
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

class DownloadTest : public ::testing::TestWithParam<HttpTestServer::Scheme> {
 protected:
  void SetUp() override {
    clear_proxy_environment();
    ASSERT_TRUE(dir.isValid());
  }
  std::string url(const std::string& path) const { return service.base_url() + path; }
  fs::path target(const std::string& name = "setup.exe") const { return fs::path(dir.path().toStdString()) / name; }
  // Appends to the whole name and keeps the extension: setup.exe becomes setup.exe.part, not
  // setup.part.
  static fs::path part_of(fs::path path) { return path += ".part"; }

  // GetParam() can be used in a member initialiser because gtest sets the parameter before it
  // constructs the fixture.
  ServiceStandin service{GetParam()};
  ApiClient client{trusting_test_ca()};
  QTemporaryDir dir;
};

INSTANTIATE_TEST_SUITE_P(Schemes, DownloadTest, quorvane::testing::both_schemes(), quorvane::testing::scheme_name);

TEST_P(DownloadTest, BytesOfAnAnswerAndTheStatusErrorOfAFailure) {
  service.files["/geoip-cn.srs"] = file_response(pattern(1000));
  EXPECT_EQ(run_until_complete(client.download_bytes(url("/geoip-cn.srs"))), pattern(1000).toStdString());
  try {
    run_until_complete(client.download_bytes(url("/missing.srs")));
    FAIL() << "no error";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status_code, 404);
  }
}

TEST_P(DownloadTest, StreamsToPartFileWithProgressAndRenamesOnSuccess) {
  // One byte more than 65536, so with the chunk limit checked below the body needs at least two
  // progress reports. The server sends it as 20000 + 20000 + 20000 + 5537 bytes.
  QByteArray body = pattern(65537);
  HttpResponse response = file_response(body);
  response.piece_size = 20000;
  response.piece_pause = 5ms;
  service.files["/setup.exe"] = response;
  write_file(target(), "old installer");
  // Neither updates nor 1.3 exists yet, so the download has to create the parent folders.
  fs::path nested = target("updates/1.3/setup.exe");

  Progress progress;
  std::vector<bool> part_existed;
  auto on_progress = [&](std::int64_t done, std::int64_t total) {
    progress.emplace_back(done, total);
    // Recorded inside the callback, because after the rename nothing shows whether the part file
    // was there during the transfer.
    part_existed.push_back(fs::exists(part_of(nested)));
  };
  EXPECT_EQ(run_until_complete(client.download_file(url("/setup.exe"), nested, on_progress)), sha256_hex(body));
  EXPECT_EQ(read_file(nested), body.toStdString());
  EXPECT_FALSE(fs::exists(part_of(nested)));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{65537}, std::int64_t{65537}));
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_LE(progress[i].first - (i ? progress[i - 1].first : 0), 65536);  // at most one chunk at a time
    EXPECT_TRUE(part_existed[i]);
  }

  // Replacing an existing target.
  service.files["/setup.exe"] = file_response(body);
  run_until_complete(client.download_file(url("/setup.exe"), target()));
  EXPECT_EQ(read_file(target()), body.toStdString());
}

TEST_P(DownloadTest, ChunkedAnswerHasNoTotalAndEmptyBodyGivesEmptyFile) {
  HttpResponse chunked = file_response(pattern(3000));
  // A chunked answer carries no Content-Length, so the client cannot know the total and reports 0
  // for it.
  chunked.chunked = true;
  chunked.piece_size = 1000;
  service.files["/chunked"] = chunked;
  Progress progress;
  run_until_complete(client.download_file(url("/chunked"), target(), [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); }));
  ASSERT_FALSE(progress.empty());
  for (auto [done, total] : progress) EXPECT_EQ(total, 0);
  EXPECT_EQ(progress.back().first, 3000);

  service.files["/empty"] = file_response({});
  progress.clear();
  // With no bytes there is no progress report, but the file is still created and the result is the
  // hash of empty input.
  EXPECT_EQ(run_until_complete(client.download_file(url("/empty"), target("empty.bin"),
                                                    [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); })),
            sha256_hex({}));
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(fs::exists(target("empty.bin")));
  EXPECT_EQ(fs::file_size(target("empty.bin")), 0u);
}

TEST_P(DownloadTest, FailuresRemoveThePartFileAndLeaveTheTargetAlone) {
  HttpResponse cut = file_response(pattern(100000));
  cut.announced_length = 200000;  // the connection closes before the announced end
  cut.piece_size = 50000;         // in the middle of the body, not before it
  cut.piece_pause = 20ms;
  service.files["/cut"] = cut;
  // This answer is complete, so in its case only the throwing callback can make the download fail.
  service.files["/ok"] = file_response(pattern(200000));

  struct Case {
    const char* name;
    std::string path;
    bool throwing_callback;
  };
  for (const Case& c : {Case{"status 404", "/missing", false}, Case{"cut short", "/cut", false}, Case{"callback throws", "/ok", true}}) {
    SCOPED_TRACE(c.name);
    write_file(target(), "old installer");
    // Without this leftover the 404 case would prove nothing, as a download refused before its
    // body might never create a part file.
    write_file(part_of(target()), "left by a cancelled download");
    auto callback = [&](std::int64_t, std::int64_t) {
      if (c.throwing_callback) throw std::runtime_error("window closed");
    };
    std::exception_ptr failure = failure_of(client.download_file(url(c.path), target(), callback));
    ASSERT_TRUE(failure);
    EXPECT_FALSE(fs::exists(part_of(target())));
    EXPECT_EQ(read_file(target()), "old installer");
  }
  // The loop only shows that each download fails. These two repeat it without a callback to tell
  // the error types apart.
  std::exception_ptr missing = failure_of(client.download_file(url("/missing"), target()));
  std::exception_ptr cut_short = failure_of(client.download_file(url("/cut"), target()));
  ASSERT_TRUE(missing && cut_short);
  EXPECT_THROW(std::rethrow_exception(missing), HttpStatusError);
  EXPECT_THROW(std::rethrow_exception(cut_short), TransportError);
}

TEST_P(DownloadTest, AFailedRenameRemovesThePartFile) {
  service.files["/setup.exe"] = file_response(pattern(10));
  fs::create_directories(target() / "in-the-way");  // a non-empty folder cannot be replaced by a file
  std::exception_ptr failure = failure_of(client.download_file(url("/setup.exe"), target()));
  ASSERT_TRUE(failure);
  // The error of the final rename reaches the caller unchanged in type, after the part file is
  // removed.
  EXPECT_THROW(std::rethrow_exception(failure), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(part_of(target())));
  EXPECT_TRUE(fs::is_directory(target()));
}

TEST_P(DownloadTest, CancellationKeepsThePartWrittenSoFar) {
  HttpResponse slow = file_response(pattern(300000));
  // The first piece is enough for a report of 65536 bytes or more, and the next is 10 s away, so
  // the cancellation falls inside the body. The 2 s limit below shows that it does not wait for
  // that piece.
  slow.piece_size = 70000;
  slow.piece_pause = 10s;
  service.files["/setup.exe"] = slow;
  write_file(target(), "old installer");
  std::int64_t seen = 0;
  auto handle = quorvane::async::spawn(client.download_file(url("/setup.exe"), target(), [&](std::int64_t done, std::int64_t) { seen = done; }));
  ASSERT_TRUE(spin_until([&] { return seen >= 65536; }));
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s));
  EXPECT_TRUE(handle.cancelled());
  ASSERT_TRUE(fs::exists(part_of(target())));
  // Each byte reported as done must be in the file, and nothing beyond it: the part is exactly the
  // first `seen` bytes of the body.
  EXPECT_EQ(read_file(part_of(target())), pattern(300000).left(static_cast<qsizetype>(seen)).toStdString());
  EXPECT_EQ(read_file(target()), "old installer");

  // The next download of the same target starts the part file again from nothing.
  service.files["/setup.exe"] = file_response(pattern(1000));
  // The new body is much shorter than the part left behind, so appending to it or overwriting it
  // without truncation would both show in the result.
  run_until_complete(client.download_file(url("/setup.exe"), target()));
  EXPECT_EQ(read_file(target()), pattern(1000).toStdString());
}

}  // namespace
