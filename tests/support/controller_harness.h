#pragma once

#include "quorvane/controller.h"
#include "support/core_standin.h"
#include "support/fake_elevation.h"
#include "support/fake_file_starter.h"
#include "support/fake_link_opener.h"
#include "support/fake_named_processes.h"
#include "support/fake_notification_bus.h"
#include "support/fake_system_proxy.h"
#include "support/service_standin.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

// A controller in temporary install and runtime folders: the proxy-core stand-in is its
// sing-box, the built templates and catalogues are its own, and elevation, links, the system
// proxy, the process table, the installer start and the notifications are recording fakes.
class ControllerHarness {
 public:
  explicit ControllerHarness(bool resume_connect = false, ControllerOptions options = {});

  // A new controller on the same folders, fakes and options, as the program's next start.
  void restart(bool resume_connect = false);

  AppController* operator->() const { return controller.get(); }
  // Puts `nodes` in place as a synchronisation would, the first one selected.
  void set_nodes(std::vector<NodeRecord> nodes) const;
  // The state as state.json holds it once the saves asked for so far are written.
  AppState saved_state() const;
  // Writes state.json and the vault as an earlier run left them.
  void store(const AppState& state, const NodeVault& vault) const;

  CoreStandin core;
  AppPaths paths;
  std::shared_ptr<FakeElevation> elevation = std::make_shared<FakeElevation>();
  std::shared_ptr<FakeLinkOpener> links = std::make_shared<FakeLinkOpener>();
  std::shared_ptr<FakeSystemProxy> proxy = std::make_shared<FakeSystemProxy>();
  std::shared_ptr<FakeNamedProcesses> processes = std::make_shared<FakeNamedProcesses>();
  std::shared_ptr<FakeFileStarter> files = std::make_shared<FakeFileStarter>();
  std::shared_ptr<FakeNotificationBus> notification_bus = std::make_shared<FakeNotificationBus>();
  std::unique_ptr<AppController> controller;

 private:
  ControllerOptions options_;
};

// Options of a controller whose every server is `service`: the tests' certificate authority
// trusted, and no pause between retries.
ControllerOptions options_for(const ServiceStandin& service);

// A node numbered `index` at `address`, fingerprint "fp-<index>".
NodeRecord test_node(std::int64_t index, const std::string& address, const std::string& country_code = "JP");

// Every signal of a controller in the order emitted: the signal's name, then its text if any
// ("connection_changed connecting", "nodes_changed").
class SignalLog {
 public:
  explicit SignalLog(AppController& controller);
  const std::vector<std::string>& events() const { return events_; }
  // The events whose name is `name`, as recorded.
  std::vector<std::string> named(const std::string& name) const;
  void clear() { events_.clear(); }

 private:
  QObject receiver_;  // the connections end with the log
  std::vector<std::string> events_;
};

}  // namespace quorvane::testing
