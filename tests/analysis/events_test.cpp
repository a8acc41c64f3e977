// Analysis items, the "analysis" event and the pause flag.

#include "analysis/events.h"

#include <gtest/gtest.h>

#include "analysis/commands.h"
#include "analysis/queue.h"
#include "core/command.h"
#include "support/test_app.h"

namespace lorvane {
namespace {

TEST(AnalysisEventsTest, ItemsNeedTextIdAndSource) {
  // Members other than id and source, such as "extra", do not make the item fail.
  auto item = analysis::Item::from_json(Json::parse(R"({"id":"local:00","source":"/api/x","extra":1})"));
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->id, "local:00");
  EXPECT_EQ(item->source, "/api/x");
  // Each case lacks a member, gives id or source a non-string value (a number, null), or is not an
  // object at all; every one must be refused.
  for (const char* bad : {R"({"id":"a"})", R"({"id":7,"source":"s"})", R"({"source":"s"})",
                          R"({"id":"a","source":null})", R"(["a","s"])"}) {
    EXPECT_FALSE(analysis::Item::from_json(Json::parse(bad))) << bad;
  }
}

TEST(AnalysisEventsTest, EventsCarryFourMembersInOrder) {
  test::TestApp t;
  // Each tell call emits one "analysis" event; a nullopt message is written as JSON null.
  analysis::tell(t.app, "local:01", analysis::WORKING, std::nullopt, 0.02f);
  analysis::tell(t.app, "local:01", analysis::FAILED, "no way to reach this song", 0.0f);
  auto events = t.frontend->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "analysis");
  // The whole dumped text is compared, so the member order id, status, progress, message and the
  // lowercase status names are all part of the check.
  EXPECT_EQ(events[0].second.dump(), R"({"id":"local:01","status":"working","progress":0.02,"message":null})");
  EXPECT_EQ(events[1].second.dump(),
            R"({"id":"local:01","status":"failed","progress":0.0,"message":"no way to reach this song"})");
}

TEST(AnalysisEventsTest, PauseCommandStoresAndAnnouncesTheFlag) {
  test::TestApp t;
  const core::CommandDef* pause = nullptr;
  // pause stays null, and the test stops at the next assertion, if the table has no analysis_pause
  // entry.
  for (const auto& def : analysis::command_table()) {
    if (def.name == "analysis_pause") pause = &def;
  }
  ASSERT_NE(pause, nullptr);
  auto call = [&](Json args) { return pause->run(t.app, core::Args(args, "analysis_pause")); };

  // With no "paused" argument the command only reads the flag, which starts false.
  EXPECT_EQ(call(Json::object()).value(), false);
  EXPECT_EQ(t.frontend->count("analysis-paused"), 0);  // reading emits nothing
  EXPECT_EQ(call({{"paused", true}}).value(), true);
  // The flag the command stored is what paused() reports on the object analysis::start returns.
  EXPECT_TRUE(analysis::start(t.app)->paused());
  EXPECT_EQ(call({{"paused", true}}).value(), true);  // the same value is announced again
  EXPECT_EQ(call({{"paused", false}}).value(), false);
  auto events = t.frontend->events();
  // Four calls give three events: the read sends none, and each of the three writes sends one.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"analysis-paused", true}));
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"analysis-paused", true}));
  EXPECT_EQ(events[2], (std::pair<std::string, Json>{"analysis-paused", false}));
}

}  // namespace
}  // namespace lorvane
