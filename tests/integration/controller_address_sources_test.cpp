// The three address-source switches of the controller: what each stores, and whether a forced
// synchronisation (over the service stand-in) or a reconnect (over the proxy-core stand-in)
// follows.

#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/no_leftovers.h"
#include "support/service_standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace quorvane;
using namespace quorvane::testing;
using ::testing::ElementsAre;

static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

namespace {

// The fields stand in the order server, manual, preferred, which the braces in the case table rely
// on.
struct Switches {
  bool server;
  bool manual;
  bool preferred;
};

enum class Then { Nothing, Sync, Reconnect };

// GoogleTest uses this to print a readable word when two values differ.
std::ostream& operator<<(std::ostream& out, Then then) {
  return out << (then == Then::Nothing ? "nothing" : then == Then::Sync ? "synchronisation" : "reconnect");
}

// Holds exactly one entry, so a count of 1 or 0 later tells whether the stored result was kept or
// dropped.
LocalPreferredResult one_preferred_address() {
  LocalPreferredResult result;
  TextMap<std::string> entry;
  entry["address"] = "104.16.1.1";
  entry["country_code"] = "HK";
  entry["colo"] = "HKG";
  result.entries.push_back(std::move(entry));
  return result;
}

class ControllerAddressSourcesTest : public ::testing::Test {
 protected:
  // The scripted core prints its start line and then hangs, so a connection stays up until it is
  // ended. The latency test after a synchronisation is turned off to keep its signals out of the
  // log.
  ControllerAddressSourcesTest() {
    fill_demo_data(service);
    h.core.script("run *\nprint sing-box started\nhang\n");
    h->state.auto_test_latency_after_sync = false;
    h.set_nodes({test_node(1, "one.example")});
    h->state.manual_address_overrides["typed"] = "10.0.0.7";
  }

  // Writes the state directly, past the controller's own switch methods, so no signal or reconnect
  // follows. The preferred result is refilled as well, because an earlier case may have dropped
  // it.
  void set_switches(Switches s) const {
    h->state.sync_with_server_address = s.server;
    h->state.allow_manual_address_edit = s.manual;
    h->state.use_local_preferred_ip = s.preferred;
    h->state.local_preferred_result = one_preferred_address();
  }
  // What followed the switch, by the signals it caused.
  Then what_followed() const {
    // Synchronisation is looked for first, because it may rebuild the connection itself and so
    // leave a "disconnected" signal too. In the other order such a case would pass for a plain
    // reconnect.
    const auto& events = log.events();
    if (std::find(events.begin(), events.end(), "sync_status_changed syncing") != events.end()) return Then::Sync;
    if (std::find(events.begin(), events.end(), "connection_changed disconnected") != events.end()) return Then::Reconnect;
    return Then::Nothing;
  }

  // The order of these members matters: the harness takes its options from the running service,
  // and the log attaches to the harness's controller.
  ServiceStandin service{HttpTestServer::Scheme::Https};
  ControllerHarness h{false, options_for(service)};
  SignalLog log{*h.controller};
};

TEST_F(ControllerAddressSourcesTest, EachSwitchStoresAndThenSynchronisesOrReconnects) {
  using Op = std::function<async::Task<void>(AppController&)>;
  Op server_on = [](AppController& c) { return c.set_sync_with_server_enabled(true); };
  Op server_off = [](AppController& c) { return c.set_sync_with_server_enabled(false); };
  Op manual_on = [](AppController& c) { return c.set_manual_edit_enabled(true); };
  Op manual_off = [](AppController& c) { return c.set_manual_edit_enabled(false); };
  Op preferred_on = [](AppController& c) { return c.set_local_preferred_enabled(true); };
  Op preferred_off = [](AppController& c) { return c.set_local_preferred_enabled(false); };
  // One row: the switches before and after the call, whether the preferred result survives, and
  // what must follow.
  struct Case {
    const char* label;
    Op op;
    Switches before;
    Switches after;
    bool result_kept;
    Then then;
  };
  // When the last other source goes off, the server source comes back on: "manual off, alone"
  // turns {false, true, false} into {true, false, false} and synchronises. With preferred still
  // on, {false, true, true} becomes {false, false, true} and a reconnect is enough. Turning
  // preferred off drops its result in all three rows, even where it was off already.
  const Case cases[] = {
      {"server on, manual was on", server_on, {true, true, false}, {true, false, false}, false, Then::Sync},
      {"server on, was off", server_on, {false, false, true}, {true, false, false}, false, Then::Sync},
      {"server on, already alone", server_on, {true, false, false}, {true, false, false}, true, Then::Nothing},
      {"server off", server_off, {true, false, false}, {false, false, false}, true, Then::Reconnect},
      {"server off, already off", server_off, {false, true, false}, {false, true, false}, true, Then::Nothing},
      {"manual unchanged", manual_on, {false, true, false}, {false, true, false}, true, Then::Nothing},
      {"manual on", manual_on, {true, false, false}, {false, true, false}, true, Then::Reconnect},
      {"manual off, alone", manual_off, {false, true, false}, {true, false, false}, true, Then::Sync},
      {"manual off, preferred on", manual_off, {false, true, true}, {false, false, true}, true, Then::Reconnect},
      {"preferred on again", preferred_on, {false, false, true}, {false, false, true}, true, Then::Reconnect},
      {"preferred off, alone", preferred_off, {false, false, true}, {true, false, false}, false, Then::Sync},
      {"preferred off, already off", preferred_off, {true, false, false}, {true, false, false}, false, Then::Sync},
      {"preferred off, manual on", preferred_off, {false, true, true}, {false, true, false}, false, Then::Reconnect},
  };
  // The connection has to be up first, since a switch does not connect one that is down.
  run_until_complete(h->connect_selected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set_switches(c.before);
    // Cleared after the switches are set and right before the call, so the log holds what this one
    // operation caused.
    log.clear();
    run_until_complete(c.op(*h.controller));

    Then then = what_followed();
    EXPECT_EQ(then, c.then);
    // The change is announced before the synchronisation or reconnect begins, so these two signals
    // must come first. The assertion on the size guards the two index accesses.
    if (then != Then::Nothing) {
      ASSERT_GE(log.events().size(), 2u);
      EXPECT_EQ(log.events()[0], "state_changed");
      EXPECT_EQ(log.events()[1], "nodes_changed");
    } else {
      EXPECT_TRUE(log.events().empty());
    }
    const AppState& state = h->state;
    EXPECT_EQ(state.sync_with_server_address, c.after.server);
    EXPECT_EQ(state.allow_manual_address_edit, c.after.manual);
    EXPECT_EQ(state.use_local_preferred_ip, c.after.preferred);
    EXPECT_EQ(state.local_preferred_result.entries.size(), c.result_kept ? 1u : 0u);
    // The saved copy is compared where something followed the switch; a call that changed nothing
    // need not have saved.
    if (then != Then::Nothing) {
      AppState saved = h.saved_state();
      EXPECT_EQ(saved.sync_with_server_address, c.after.server);
      EXPECT_EQ(saved.local_preferred_result.entries.size(), c.result_kept ? 1u : 0u);
    }
    // Also the precondition of the next row, which starts from the connection this one leaves
    // behind.
    EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED) << "rebuilt, by the switch or by the synchronisation";
    EXPECT_EQ(h->state.manual_address_overrides.at("typed"), "10.0.0.7") << "typed addresses survive every switch";
  }
  run_until_complete(h->disconnect());
}

TEST_F(ControllerAddressSourcesTest, NoSwitchConnectsAConnectionThatIsNotUp) {
  // Both states count as not up, so a switch may store its value but must not start the core in
  // either.
  for (ConnectionState now : {ConnectionState::DISCONNECTED, ConnectionState::ERROR}) {
    h->connection_state = now;
    set_switches({true, false, false});
    log.clear();
    run_until_complete(h->set_manual_edit_enabled(true));
    run_until_complete(h->set_local_preferred_enabled(true));
    // Two signals for each of the two calls and nothing more; an attempted reconnect would add a
    // connection signal.
    EXPECT_THAT(log.events(), ElementsAre("state_changed", "nodes_changed", "state_changed", "nodes_changed"));
    // A forced synchronisation does not depend on the connection, so it runs here too.
    run_until_complete(h->set_sync_with_server_enabled(true));
    EXPECT_EQ(what_followed(), Then::Sync);
  }
  // Counted over both rounds, including their synchronisations.
  EXPECT_EQ(h.core.runs(), 0);
}

TEST_F(ControllerAddressSourcesTest, TheOldResultIsStillThereWhenTheSwitchIsAnnounced) {
  set_switches({false, true, true});
  // Starts at 0, so the 1 expected below shows both that the signal arrived and that the entry was
  // still there.
  std::size_t seen = 0;
  QObject receiver;
  QObject::connect(h.controller.get(), &AppController::state_changed, &receiver,
                   [&] { seen = h->state.local_preferred_result.entries.size(); });
  run_until_complete(h->set_local_preferred_enabled(false));
  EXPECT_EQ(seen, 1u);
  EXPECT_TRUE(h->state.local_preferred_result.entries.empty());
}

TEST_F(ControllerAddressSourcesTest, AFailedForcedSynchronisationKeepsTheNewSwitches) {
  // With the service gone, the synchronisation that this switch forces has to fail.
  service.stop();
  set_switches({false, true, false});
  // Manual editing was the last source in use, so turning it off falls back to the server and
  // synchronises.
  std::exception_ptr failure = failure_of(h->set_manual_edit_enabled(false));
  EXPECT_TRUE(failure);
  EXPECT_EQ(log.events().back(), "sync_status_changed failed");
  // Read back from storage, which shows that the new switches were saved although the call ended
  // in an exception.
  AppState saved = h.saved_state();
  EXPECT_TRUE(saved.sync_with_server_address);
  EXPECT_FALSE(saved.allow_manual_address_edit);
}

}  // namespace
