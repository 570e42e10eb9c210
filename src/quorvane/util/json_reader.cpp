#include "quorvane/util/json_reader.h"

#include "quorvane/util/json_members.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::util {

namespace {

using Json = nlohmann::ordered_json;

// The parser's report of what went wrong and where, without the document text that its
// message quotes ("last read: '...'"): a document may hold secrets, and bytes that are not UTF-8.
std::string describe_parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
  std::string text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  auto erase = [&text](const std::string& piece) {
    if (auto at = text.find(piece); at != std::string::npos) text.erase(at, piece.size());
  };
  erase("; last read: '" + last_token + "'");
  erase(" parsing '" + last_token + "'");  // "number overflow parsing '1e999'"
  if (!text.starts_with("parse error at ")) text += " at byte " + std::to_string(position);
  return text;
}

// Builds the document from the parser's events. Unlike the library's own builder it finds a
// repeated key without scanning the whole object (the last value wins, in the first one's
// place, as before), and it refuses nesting deeper than MAX_JSON_DEPTH: reading stays linear
// in the size of the document, whatever its shape.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool key(std::string& key) {
    key_ = std::move(key);
    return true;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    error_ = describe_parse_error(position, last_token, error);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // An open container. A large object gets an index of its keys, so that each member is placed
  // in constant time.
  struct Frame {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;
  };
  static constexpr std::size_t kIndexFrom = 16;

  bool open(Json container) {
    if (stack_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) {
      error_ = "JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    Json* placed = place(std::move(container));
    stack_.push_back(Frame{placed, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      auto& array = frame.value->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& members = members_of(*frame.value);
    if (std::optional<std::size_t> found = find_key(frame, members)) {
      members[*found].second = std::move(value);
      return &members[*found].second;
    }
    members.emplace_back(std::move(key_), std::move(value));
    if (frame.keys) frame.keys->emplace(members.back().first, members.size() - 1);
    return &members.back().second;
  }

  std::optional<std::size_t> find_key(Frame& frame, const Json::object_t::Container& members) {
    if (!frame.keys && members.size() >= kIndexFrom) {
      frame.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame.keys->emplace(members[i].first, i);
    }
    if (frame.keys) {
      auto it = frame.keys->find(key_);
      return it == frame.keys->end() ? std::nullopt : std::optional(it->second);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == key_) return i;
    }
    return std::nullopt;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

nlohmann::ordered_json parse_json_document(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) throw JsonReadError("Unexpected UTF-8 BOM");
  Json document;
  DocumentBuilder builder(document);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) throw JsonReadError(builder.error());
  return document;
}

}  // namespace quorvane::util
