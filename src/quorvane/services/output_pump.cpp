/*
 * Reads a stream on a thread that lives from constructor to destructor, cutting the bytes into
 * lines before relaying them.
 */
#include "quorvane/services/output_pump.h"

#include "quorvane/util/line_splitter.h"
#include "quorvane/util/text.h"

#include <array>

namespace quorvane {

namespace {
const Logger& logger() {
  static const Logger instance = get_logger("quorvane.services.singbox_manager");
  return instance;
}
}  // namespace

OutputPump::OutputPump(platform::OutputStream& stream, LogLevel level, LineCallback on_line, std::function<void()> on_end)
    : stream_(stream), level_(level), on_line_(std::move(on_line)), on_end_(std::move(on_end)) {
  // Started last, since _reader uses the other members at once.
  thread_ = std::thread([this] { _reader(); });
}

OutputPump::~OutputPump() {
  // Must precede the join, which would otherwise wait for as long as a read blocks.
  stream_.interrupt();
  thread_.join();
}

void OutputPump::_reader() {
  auto relay = [this](const std::string& raw) {
    std::string text = util::strip(util::sanitize_utf8(raw));
    if (text.empty()) return;
    if (on_line_) on_line_(text);
    logger().log(level_, nullptr, "sing-box: %s", text);
  };
  try {
    util::LineSplitter splitter;
    std::array<char, 8192> buffer;
    while (std::size_t count = stream_.read(buffer.data(), buffer.size())) {
      for (const std::string& line : splitter.feed(std::string_view(buffer.data(), count))) relay(line);
    }
    // Relays a last line that ended without a line break.
    if (auto last = splitter.finish()) relay(*last);
  } catch (const std::exception&) {
    // A failing read or callback ends this pump only; the other one goes on.
  }
  // Outside the try, so it also runs after a failed read or callback.
  if (on_end_) on_end_();
}

}  // namespace quorvane
