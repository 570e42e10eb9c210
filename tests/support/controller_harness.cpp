/*
 * Builds an AppController over temporary folders and recording fakes, feeds it nodes and stored
 * state, and logs its signals. The constructor settles the paths and clears the proxy environment,
 * then hands over to restart, which makes the controller and swaps in the fakes. A restart
 * replaces the controller but keeps folders, fakes and options, so files written earlier are still
 * there for the next one. A SignalLog listens to one controller only, so a test needs a new log
 * after a restart.
 */
#include "support/controller_harness.h"

#include "quorvane/util/qt_text.h"
#include "support/api_testing.h"
#include "support/loopback_listener.h"

namespace quorvane::testing {

ControllerHarness::ControllerHarness(bool resume_connect, ControllerOptions options)
    : paths(core.paths()), options_(std::move(options)) {
  // Only the template and catalogue folders come from the build tree; every other path stays
  // inside the temporary folders of `core`.
  AppPaths built = build_paths(QUORVANE_BINARY_DIR, paths.runtime_root);
  paths.template_dir = built.template_dir;
  paths.i18n_dir = built.i18n_dir;
  clear_proxy_environment();
  restart(resume_connect);
}

void ControllerHarness::restart(bool resume_connect) {
  // The old controller goes first: assigning alone would build the new one while the old still
  // worked on the same folders.
  controller.reset();
  controller = std::make_unique<AppController>(paths, resume_connect, options_);
  // The harness keeps its own shared pointers to the fakes, so what they recorded outlives the
  // controller.
  controller->system = WindowsUtils(elevation, links, proxy, files);
  controller->process_conflicts = ProcessConflicts(processes);
  controller->notifications = NotificationService(notification_bus);
  // The rule-set refresh after each connect must never leave this machine: by default it
  // finds nobody at home, at once.
  std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  // A reference, so that the changes below reach the updater's own options.
  RulesetUpdaterOptions& rule_sets = controller->ruleset_updater.options;
  rule_sets.geosite_url = nowhere + "/geosite-cn.srs";
  rule_sets.geoip_url = nowhere + "/geoip-cn.srs";
  rule_sets.retry_count = 1;
}

void ControllerHarness::set_nodes(std::vector<NodeRecord> nodes) const {
  controller->nodes = std::move(nodes);
  // Reads the controller's list because `nodes` has been moved from; an empty list clears the
  // selection.
  controller->state.selected_node_fingerprint = controller->nodes.empty() ? "" : controller->nodes.front().fingerprint;
}

AppState ControllerHarness::saved_state() const {
  controller->state_store.flush();  // the saves still on their way
  // A separate store on the same paths reads the files, not the controller's memory.
  return StateStore(paths).load_state();
}

void ControllerHarness::store(const AppState& state, const NodeVault& vault) const {
  // Uses the key protection from the options each controller is given, so that a later restart
  // works with the same one.
  StateStore store(paths, options_.key_protection);
  store.save_state(state);
  store.save_vault(vault);
}

NodeRecord test_node(std::int64_t index, const std::string& address, const std::string& country_code) {
  NodeRecord node;
  node.index = index;
  // The remainder keeps the last group at twelve digits. Nodes 2 and 12 therefore share a uuid,
  // while their fingerprints, fp-2 and fp-12, differ.
  node.uuid = "0f5e2a4c-1b7d-4e8a-9c3f-00000000000" + std::to_string(index % 10);
  node.address = address;
  node.port = 443;
  node.host = "edge.example";
  node.path = "/ws";
  node.country_code = country_code;
  node.country_name = "Country " + country_code;
  node.fingerprint = "fp-" + std::to_string(index);
  node.display_name = "Node " + std::to_string(index);
  return node;
}

SignalLog::SignalLog(AppController& c) {
  auto plain = [this](const char* name) { return [this, name] { events_.push_back(name); }; };
  auto with_text = [this](const char* name) {
    return [this, name](const QString& text) { events_.push_back(std::string(name) + " " + util::str(text)); };
  };
  QObject::connect(&c, &AppController::language_changed, &receiver_, plain("language_changed"));
  QObject::connect(&c, &AppController::nodes_changed, &receiver_, plain("nodes_changed"));
  QObject::connect(&c, &AppController::ads_changed, &receiver_, plain("ads_changed"));
  QObject::connect(&c, &AppController::state_changed, &receiver_, plain("state_changed"));
  QObject::connect(&c, &AppController::connection_changed, &receiver_, with_text("connection_changed"));
  QObject::connect(&c, &AppController::status_message, &receiver_, with_text("status_message"));
  QObject::connect(&c, &AppController::local_preferred_progress, &receiver_, with_text("local_preferred_progress"));
  QObject::connect(&c, &AppController::sync_finished, &receiver_, plain("sync_finished"));
  QObject::connect(&c, &AppController::sync_status_changed, &receiver_, with_text("sync_status_changed"));
  QObject::connect(&c, &AppController::request_exit, &receiver_, plain("request_exit"));
}

std::vector<std::string> SignalLog::named(const std::string& name) const {
  std::vector<std::string> out;
  for (const std::string& event : events_) {
    // The added space stops a name from matching a longer one: "sync" does not find
    // "sync_finished", but "status_message" finds "status_message hello".
    if (event == name || event.rfind(name + " ", 0) == 0) out.push_back(event);
  }
  return out;
}

namespace {
async::Task<void> no_pause(std::chrono::milliseconds) { co_return; }
}  // namespace

ControllerOptions options_for(const ServiceStandin& service) {
  ControllerOptions options;
  options.api_client = trusting_test_ca();
  options.sync.bootstrap_current_server = service.base_url();
  options.sync.bootstrap_spare_server = service.base_url();
  options.sync.pause = no_pause;
  return options;
}

}  // namespace quorvane::testing
