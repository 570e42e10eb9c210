// Stand-in of the sing-box proxy core for the tests.
//
// Command line, as the program starts the core:  run -c <configuration> -D <folder>
// It reads the configuration from the path after -c to its end, then follows the script
// "standin-script.txt" in its working folder, one command per line ("#" starts a comment):
//
//   print TEXT        a line on standard output        TEXT escapes: \e \r \n \t \\ \xHH
//   eprint TEXT       a line on standard error
//   write TEXT        TEXT on standard output, no line end added
//   lines N TEXT      N lines "TEXT1" .. "TEXTN" on standard output
//   sleep MS          pause
//   keep-config FILE  a copy of the configuration bytes as read
//   record FILE       JSON: "args", "cwd", "stdin" (what descriptor 0 is), "pid", "ppid"
//   serve             an HTTP proxy (CONNECT and plain requests, loopback targets only) on
//                     127.0.0.1 at the listen_port of the configuration's "mixed" inbound;
//                     each request line is appended to "standin-proxy.log"; a plain request
//                     goes on with "Via: 1.1 sing-box-standin"
//   exit CODE         end with this exit code
//   hang              wait until killed
//   run N | run *     the following commands apply to the N-th start only (counted in
//                     "standin-runs.txt"), or again to every start
//
// Without a script it prints "sing-box started" and hangs.

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'e': out += '\x1b'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'x':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void out(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// ---- the HTTP proxy ---------------------------------------------------------------------------

std::mutex log_mutex;

bool is_loopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16384];
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      send_all(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
    }
  }
}

// host:port of "CONNECT host:port" or of "http://host:port/path"
bool split_host_port(const std::string& authority, std::string& host, int& port) {
  auto colon = authority.rfind(':');
  host = authority.substr(0, colon);
  port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  return port > 0 && port < 65536;
}

void handle_client(int client) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
  std::istringstream lines(head);
  std::string method, target, version;
  lines >> method >> target >> version;
  {
    std::lock_guard lock(log_mutex);
    std::ofstream("standin-proxy.log", std::ios::app) << method << ' ' << target << '\n';
  }
  std::string host, path = "/";
  int port = 0;
  bool connect = method == "CONNECT";
  std::string authority = connect ? target : "";
  const std::string scheme = "http://";
  if (!connect && target.rfind(scheme, 0) == 0) {
    authority = target.substr(scheme.size());
    auto slash = authority.find('/');
    if (slash != std::string::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
  }
  int upstream = -1;
  if (split_host_port(authority, host, port) && is_loopback(host)) upstream = connect_loopback(port);
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  if (connect) {
    send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // Origin form upstream; the rest of the header block goes as it came, but for the hop-by-hop
    // proxy fields, with the proxy's Via line, and the exchange ends with the answer.
    std::string request = method + " " + path + " " + version + "\r\nVia: 1.1 sing-box-standin\r\n";
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "proxy-connection" || name == "connection" || name == "proxy-authorization") continue;
      request += line + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    send_all(upstream, request);
  }
  relay(client, upstream);
  ::close(upstream);
  ::close(client);
}

bool serve_proxy(const nlohmann::json& config) {
  int port = 0;
  for (const auto& inbound : config.value("inbounds", nlohmann::json::array())) {
    if (inbound.value("type", "") != "mixed") continue;
    if (inbound.value("listen", "") != "127.0.0.1") {
      out(stderr, "stand-in: refusing to listen anywhere but 127.0.0.1\n");
      return false;
    }
    port = inbound.value("listen_port", 0);
    break;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port <= 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    out(stderr, "stand-in: cannot listen on port " + std::to_string(port) + "\n");
    return false;
  }
  std::thread([listener] {
    while (true) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(handle_client, client).detach();
    }
  }).detach();
  return true;
}

// ---- the script ---------------------------------------------------------------------------------

int run_number() {
  int runs = std::atoi(read_all("standin-runs.txt").c_str()) + 1;
  write_file("standin-runs.txt", std::to_string(runs));
  return runs;
}

std::string descriptor_target(int fd) {
  char target[PATH_MAX] = {};
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 5 || args[0] != "run" || args[1] != "-c" || args[3] != "-D") {
    out(stderr, "stand-in: unexpected command line\n");
    return 2;
  }
  std::ifstream source(args[2], std::ios::binary);
  if (!source) {
    out(stderr, "stand-in: cannot open configuration " + args[2] + "\n");
    return 1;
  }
  std::ostringstream buffer;
  buffer << source.rdbuf();
  const std::string config_text = buffer.str();

  int run = run_number();
  std::string script = read_all("standin-script.txt");
  if (script.empty()) script = "print sing-box started\nhang\n";

  std::istringstream commands(script);
  std::string line;
  bool active = true;
  while (std::getline(commands, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "run") {
      active = rest == "*" || std::atoi(rest.c_str()) == run;
      continue;
    }
    if (!active) continue;
    if (command == "print") {
      out(stdout, unescape(rest) + "\n");
    } else if (command == "eprint") {
      out(stderr, unescape(rest) + "\n");
    } else if (command == "write") {
      out(stdout, unescape(rest));
    } else if (command == "lines") {
      auto gap = rest.find(' ');
      int count = std::atoi(rest.substr(0, gap).c_str());
      std::string prefix = gap == std::string::npos ? "" : unescape(rest.substr(gap + 1));
      std::string text;
      for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\n";
      out(stdout, text);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (command == "keep-config") {
      write_file(rest, config_text);
    } else if (command == "record") {
      char cwd[PATH_MAX] = {};
      nlohmann::json record = {{"args", args},
                               {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                               {"stdin", descriptor_target(0)},
                               {"pid", ::getpid()},
                               {"ppid", ::getppid()}};
      write_file(rest, record.dump());
    } else if (command == "serve") {
      nlohmann::json config = nlohmann::json::parse(config_text, nullptr, false);
      if (config.is_discarded() || !serve_proxy(config)) return 3;
    } else if (command == "exit") {
      return std::atoi(rest.c_str());
    } else if (command == "hang") {
      while (true) ::pause();
    } else {
      out(stderr, "stand-in: unknown command " + command + "\n");
      return 4;
    }
  }
  return 0;
}
