// A page load on the page's thread: what it lets go of (the decks, the
// devices, the MIDI inputs) is let go without a blocking call there.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/engine.h"
#include "core/app.h"
#include "core/page_thread.h"
#include "core/realtime.h"
#include "core/runtime.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "shell/page.h"
#include "shell/webview.h"
#include "support/midi_backend.h"
#include "support/temp_dir.h"

namespace lorvane::shell {
namespace {

TEST(PageLoad, ANewLoadMakesNoBlockingCallOnThePageThread) {
  if (!core::kRenderPathChecked) GTEST_SKIP() << "this build does not check the page's thread";
  test::TempDir home;
  Page page;
  auto runtime = std::make_shared<core::Runtime>(1, 1);
  auto frontend = std::make_shared<WebFrontend>(page);
  auto app = std::make_shared<core::App>(core::Paths{home / "data", home / "cache", home / "log"}, runtime, frontend);
  frontend->attach(app);
  app->manage(std::make_shared<deck::commands::AudioState>(audio::Engine::create(256)));
  app->manage(std::make_shared<deck::midi::MidiState>(std::make_shared<testing::MidiSystem>()));

  std::string calls;
  {
    core::PageThreadScope page_thread;
    core::PageThreadRecord record;
    page.generation.fetch_add(1);
    frontend->load_started();
    for (const auto& call : record.calls()) calls += (calls.empty() ? "" : ", ") + call;
  }
  EXPECT_EQ(calls, "") << "blocking calls on the page's thread";
  runtime->shutdown();
}

}  // namespace
}  // namespace lorvane::shell
