// Stands in for a program that another program starts: appends one JSON line with its
// arguments (after its own path) and its whole environment to "<its own path>.calls", then
// exits with 0. Tests copy it under the name of the program it replaces.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  nlohmann::json call;
  call["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) call["args"].push_back(argv[i]);
  call["env"] = nlohmann::json::object();
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) call["env"][text.substr(0, equals)] = text.substr(equals + 1);
  }
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::ofstream out(self.string() + ".calls", std::ios::app);
  out << call.dump() << '\n';
  return out ? 0 : 1;
}
