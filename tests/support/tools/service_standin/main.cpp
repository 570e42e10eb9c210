// The service stand-in as a program, for the demo and for trying the client by hand:
//   service_standin [--port N] [--port-file PATH] [--demo] [--nodes N]
// Serves plain HTTP on 127.0.0.1 until it is ended, on port N when it is free and else on any
// free port; with --demo it holds a few demo nodes, an account, two ads with their images and
// the two rule sets at the rule-set host's paths; with --nodes it serves N generated nodes (for
// benchmarks, which keep the service's work out of their own process).

#include "support/service_standin.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>
#include <QTcpServer>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

std::uint32_t crc32(const QByteArray& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (char byte : bytes) c = table[(c ^ static_cast<unsigned char>(byte)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void append_u32(QByteArray& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((value >> shift) & 0xff));
}

void append_chunk(QByteArray& png, const char* type, const QByteArray& data) {
  QByteArray typed = QByteArray(type) + data;
  append_u32(png, static_cast<std::uint32_t>(data.size()));
  png += typed;
  append_u32(png, crc32(typed));
}

// A banner for an ad: a horizontal gradient between two colours, as a PNG file.
QByteArray banner_png(int width, int height, std::array<int, 3> from, std::array<int, 3> to) {
  QByteArray rows;
  for (int y = 0; y < height; ++y) {
    rows.append('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) rows.append(static_cast<char>(from[c] + (to[c] - from[c]) * x / (width - 1)));
    }
  }
  QByteArray header;
  append_u32(header, static_cast<std::uint32_t>(width));
  append_u32(header, static_cast<std::uint32_t>(height));
  header += QByteArray("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", qCompress(rows).mid(4));  // qCompress puts the length before the zlib stream
  append_chunk(png, "IEND", {});
  return png;
}

quorvane::testing::HttpResponse image(QByteArray png) {
  quorvane::testing::HttpResponse response;
  response.headers = {{"Content-Type", "image/png"}};
  response.body = std::move(png);
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"port", "Port on 127.0.0.1 (0: any free port).", "port", "0"});
  parser.addOption({"port-file", "Write the port to this file once listening.", "path"});
  parser.addOption({"demo", "Serve the demo nodes, account and ads."});
  parser.addOption({"nodes", "Serve this many generated nodes.", "count"});
  parser.process(app);

  bool port_ok = false;
  const quint16 port = parser.value("port").toUShort(&port_ok);
  if (!port_ok) {
    std::fprintf(stderr, "service_standin: not a port: %s\n", qPrintable(parser.value("port")));
    return 2;
  }
  std::unique_ptr<quorvane::testing::ServiceStandin> listening;
  for (quint16 candidate : {port, quint16(0)}) {
    try {
      listening = std::make_unique<quorvane::testing::ServiceStandin>(quorvane::testing::HttpTestServer::Scheme::Http, candidate);
      break;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "service_standin: %s%s\n", error.what(), candidate == 0 ? "" : "; taking any free port");
      if (candidate == 0) return 2;
    }
  }
  quorvane::testing::ServiceStandin& standin = *listening;
  // The demo nodes' addresses: listeners that accept and never answer, so a latency test
  // measures a real loopback connect.
  std::vector<std::unique_ptr<QTcpServer>> node_listeners;
  if (parser.isSet("demo")) {
    std::vector<int> node_ports;
    for (int i = 0; i < 4; ++i) {
      auto listener = std::make_unique<QTcpServer>();
      // Ports next to the service's when they are free, so that the nodes a demo runtime folder
      // remembers stay reachable from one run to the next.
      quint16 preferred = port == 0 ? 0 : static_cast<quint16>(port + 1 + i);
      if (!listener->listen(QHostAddress::LocalHost, preferred) && !listener->listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "service_standin: cannot open a demo node port\n");
        return 2;
      }
      node_ports.push_back(listener->serverPort());
      node_listeners.push_back(std::move(listener));
    }
    quorvane::testing::fill_demo_data(standin, node_ports);
    standin.serve_rule_sets(quorvane::testing::sample_rule_set("demo geosite"), quorvane::testing::sample_rule_set("demo geoip"));
    standin.files["/demo/ad-1.png"] = image(banner_png(640, 200, {30, 90, 200}, {40, 200, 160}));
    standin.files["/demo/ad-2.png"] = image(banner_png(640, 200, {200, 80, 60}, {240, 190, 60}));
  }
  if (parser.isSet("nodes")) standin.nodes = quorvane::testing::generated_nodes(parser.value("nodes").toInt());
  if (parser.isSet("port-file")) {
    QSaveFile file(parser.value("port-file"));
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(standin.server().port()) + "\n") < 0 || !file.commit()) {
      std::fprintf(stderr, "service_standin: cannot write the port file\n");
      return 2;
    }
  }
  std::printf("Service stand-in listening on %s\n", standin.base_url().c_str());
  std::fflush(stdout);
  return app.exec();
}
