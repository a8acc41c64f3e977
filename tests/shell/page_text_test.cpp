// What the page is handed: answers and events as text the bridge reads, made
// on the thread that has the value; the calls kept in the order the page sent
// them while their text is read elsewhere; the downloads list that replaces
// the one the page has not read yet.

#include <glib.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/page_thread.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "shell/bridge.js.h"
#include "shell/call_order.h"
#include "shell/dispatcher.h"
#include "shell/page_text.h"
#include "support/sanitizers.h"
#include "support/test_app.h"

namespace lorvane::shell {
namespace {

// A list of `n` downloads, as the page keeps them.
std::vector<proxy::downloads::Item> list_of(std::size_t n) {
  std::vector<proxy::downloads::Item> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    proxy::downloads::Item item;
    item.id = "song-" + std::to_string(i);
    item.title = "Title " + std::to_string(i);
    item.artist = "Artist";
    item.source = "/api/songs/" + std::to_string(i) + "/audio";
    item.track = Json{{"id", i}, {"title", item.title}, {"bpm", 124.5}};
    item.status = proxy::downloads::ItemStatus::Paused;
    item.progress = 0.5f;
    items.push_back(std::move(item));
  }
  return items;
}

// The bridge in a JavaScript context of its own, with a stand-in for the
// window's message handler.
class BridgeContext {
 public:
  BridgeContext() : js_(jsc_context_new()) {
    run("var window = { webkit: { messageHandlers: { lorvane: { postMessage: function () {} } } } };");
    std::string bridge = kBridgeScript;
    const std::string marker = "__SELFTEST__";
    bridge.replace(bridge.find(marker), marker.size(), "false");
    run(bridge);
  }
  // The context stays until the process ends: its virtual machine's
  // destructor would run JavaScriptCore's shared pointers through this
  // program's own copy of that code, which the undefined-behaviour build
  // checks against types it cannot see.
  ~BridgeContext() = default;

  // Runs a script; the JSON text of its value.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(js_, script.c_str(), static_cast<gssize>(script.size()));
    JSCException* error = jsc_context_get_exception(js_);
    std::string out;
    if (error) {
      out = std::string("exception: ") + jsc_exception_get_message(error);
      jsc_context_clear_exception(js_);
    } else if (value && !jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      out = text ? text : "";
      g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
  }

 private:
  JSCContext* js_;
};

TEST(PageText, TheBridgeReadsAnswersAndEventsAsTheValuesThemselves) {
  const Json record = Json::parse(R"({"zeta":1,"alpha":[1,2.5,"x"],"mid":{"b":null,"a":true}})");
  const Json values[] = {nullptr, 7, "text with \"quotes\", \\ and \u2028 line", "a comment's */ end, /* start and **/",
                         "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5", record, Json::array({record, record})};
  BridgeContext page;
  page.run("var got = []; window.lorvane.listen('downloads', function (p) { got.push(p); });");
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    // Answers: the envelope the bridge parses, as it always read.
    EXPECT_EQ(answer_text(core::Answer::ok(value)),
              Json({{"ok", true}, {"value", value}}).dump(-1, ' ', false, Json::error_handler_t::replace));
    // Events: the listener gets the payload itself, keys in their order.
    page.run("got = [];");
    EXPECT_EQ(page.run(event_script("downloads", value)), "");
    EXPECT_EQ(page.run("JSON.stringify(got)"), Json(json_text(Json::array({value}))).dump());
  }
  EXPECT_EQ(answer_text(core::Answer::fail("no command named `x`")), R"({"ok":false,"error":"no command named `x`"})");
  // Text that is not UTF-8 arrives replaced, as before.
  const std::string broken = "a\xff" "b";
  EXPECT_EQ(answer_text(core::Answer::ok(broken)), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD" "b\"}");
  // An event nobody listens to is not read at all; the page's own events
  // still reach their listeners.
  EXPECT_EQ(page.run(event_script("nobody", Json::array({1}))), "");
  page.run("got = []; window.__lorvane.event('downloads', {n: 1});");
  EXPECT_EQ(page.run("JSON.stringify(got)"), R"("[{\"n\":1}]")");
}

// A value handed over as its text, answer or event, gives the page the same
// bytes as the value itself, as the library writes them, for awkward texts
// (escapes, control characters, text beyond ASCII, bytes that are not UTF-8),
// errors and event names alike.
TEST(PageText, ValuesGivenAsTextGiveTheSameBytes) {
  auto library = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
  auto ascii = [](const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); };
  std::vector<std::string> texts = {"", "plain", "q \" b \\ / */ /**/", "\b\f\n\r\t\x01\x1f\x7f", std::string("n\0l", 3),
                                          "Ünïcödé 日本 🎧 \xe2\x80\xa8", "bad \xff", "cut \xe6\x97", "sur \xed\xa0\x80",
                                          "*", "ends *", "*\xc3\xa9/ **// *\x7f/ é*/é"};
  // The same characters at each place of an eight-byte word, between long
  // plain runs.
  for (std::size_t at = 0; at < 8; ++at)
    texts.push_back(std::string(at, 'p') + "*/" + std::string(13, 'q') + "\x7f" + std::string(at + 5, 'r') + "é*" +
                    std::string(17, 's') + "**/");
  std::vector<Json> values = {nullptr, 7, 0.1, Json::array()};
  for (const auto& text : texts) values.push_back(Json::array({text, Json{{text, text}}}));
  for (const auto& value : values) {
    const std::string text = json_text(value);
    SCOPED_TRACE(text);
    EXPECT_EQ(answer_text(core::Answer::ok_text(std::make_shared<const std::string>(text))),
              answer_text(core::Answer::ok(value)));
    EXPECT_EQ(answer_text(core::Answer::ok(value)), library(Json({{"ok", true}, {"value", value}})));
    for (const auto& event : texts) {
      // The payload travels in ASCII inside an empty function's comment.
      std::string carried = "function(){/*";
      const std::string payload = ascii(value);
      for (std::size_t i = 0; i < payload.size(); ++i) {
        carried += payload[i];
        if (payload[i] == '*' && i + 1 < payload.size() && payload[i + 1] == '/') carried += '\\';
      }
      carried += "*/}";
      const std::string script =
          "window.__lorvane&&window.__lorvane.eventText(" + ascii(Json(event)) + "," + carried + ")";
      EXPECT_EQ(event_script_text(event, text), script);
      EXPECT_EQ(event_script(event, value), script);
    }
  }
  for (const auto& text : texts)
    EXPECT_EQ(answer_text(core::Answer::fail(text)), library(Json({{"ok", false}, {"error", text}})));
  // A large answer: its reply names the script that carries its text in
  // ASCII, the same as a small one's reply would be.
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const Json value = Json::array({std::string(kLargeText, 'x'), text, Json{{text, text}}});
    const PageAnswer large = page_answer(9, core::Answer::ok(value));
    ASSERT_TRUE(large.script);
    EXPECT_EQ(*large.reply, R"({"later":9})");
    const std::string envelope = ascii(Json({{"ok", true}, {"value", value}}));
    std::string carried = "function(){/*";
    for (std::size_t i = 0; i < envelope.size(); ++i) {
      carried += envelope[i];
      if (envelope[i] == '*' && i + 1 < envelope.size() && envelope[i + 1] == '/') carried += '\\';
    }
    carried += "*/}";
    EXPECT_EQ(*large.script, "window.__lorvane&&window.__lorvane.answerText(9," + carried + ")");
  }
  // The value of an answer given as text is read from it when asked.
  EXPECT_EQ(core::Answer::ok_text(std::make_shared<const std::string>(R"({"b":[1,"x"],"a":null})")).value(),
            Json::parse(R"({"b":[1,"x"],"a":null})"));
}

TEST(PageText, WritingALargeValueOnThePageThreadIsCaught) {
  if (!core::kRenderPathChecked) GTEST_SKIP() << "this build does not check the page's thread";
  const Json large = proxy::downloads::to_json(list_of(2000));
  const Json small = proxy::downloads::to_json(list_of(3));
  core::PageThreadScope page_thread;
  core::PageThreadRecord record;
  (void)answer_text(core::Answer::ok(small));
  (void)event_script("downloads", small);
  EXPECT_TRUE(record.calls().empty());
  (void)answer_text(core::Answer::ok(large));
  (void)event_script("downloads", large);
  EXPECT_EQ(record.calls(), (std::vector<std::string>{"shell::answer_text of a large value",
                                                      "shell::event_script of a large value"}));
}

// downloads_list of 7,200 entries through the dispatcher and the reply the
// window uses: the page's thread (this one, running the main loop) only
// takes the finished texts, and the bridge reads the answer from them
// whichever of the two reaches the page first.
TEST(PageText, ALargeAnswerIsWrittenOnTheAnsweringThreadAndOnlyHandedToThePageThread) {
  if (!core::kRenderPathChecked) GTEST_SKIP() << "this build does not check the page's thread";
  test::TestApp t;
  auto list = std::make_shared<proxy::downloads::Service>();
  t.app->manage(list);
  auto items = list_of(7200);
  items[7199].title = "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\xB5 \"x\" \\ */ end";  // past ASCII, a line separator, quotes, a comment's end
  list->inner.lock()->items = items;
  GMainContext* main_loop = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main_loop));
  std::optional<PageAnswer> handed;
  std::thread::id handed_on;
  {
    core::PageThreadScope page_thread;
    core::PageThreadRecord record;
    ASSERT_TRUE(dispatch(t.app, "downloads_list", Json::object(), 1, reply_as_text(41, [&](PageAnswer texts) {
                           handed = std::move(texts);
                           handed_on = std::this_thread::get_id();
                         })));
    while (!handed) g_main_context_iteration(main_loop, TRUE);
    std::string calls;
    for (const auto& call : record.calls()) calls += call + "; ";
    EXPECT_TRUE(record.calls().empty()) << calls;
  }
  g_main_context_release(main_loop);
  EXPECT_EQ(handed_on, std::this_thread::get_id());
  ASSERT_TRUE(handed->script);
  EXPECT_EQ(*handed->reply, R"({"later":41})");
  EXPECT_TRUE(std::all_of(handed->script->begin(), handed->script->end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  // A script this large makes JavaScriptCore collect on its helper threads,
  // whose hand-offs ThreadSanitizer cannot see; the bridge's reading of it is
  // checked in the other builds.
  if (lorvane::testing::kThreadSanitizer) return;
  const std::string expected = json_text(proxy::downloads::to_json(items));
  for (const bool script_first : {true, false}) {
    SCOPED_TRACE(script_first ? "the script first" : "the reply first");
    BridgeContext page;
    page.run(R"(var replies = [], answered = [];
      window.webkit.messageHandlers.lorvane.postMessage = function () {
        return new Promise(function (resolve) { replies.push(resolve); });
      };
      window.lorvane.invoke('downloads_list').then(function (v) { answered.push(v); });)");
    const std::string reply = "replies[0](" + Json(*handed->reply).dump() + ")";
    page.run(script_first ? *handed->script : reply);
    EXPECT_EQ(page.run("answered.length"), "0");
    page.run(script_first ? reply : *handed->script);
    EXPECT_EQ(page.run("answered.length"), "1");
    EXPECT_EQ(page.run("JSON.stringify(answered[0])"), Json(expected).dump());
  }
  // A small answer is the reply itself.
  const PageAnswer small = page_answer(42, core::Answer::ok(Json::array({1, 2})));
  EXPECT_FALSE(small.script);
  EXPECT_EQ(*small.reply, R"({"ok":true,"value":[1,2]})");
  proxy::downloads::close(t.app);
}

// Steps numbered as they came, put in any order: each runs once those before
// it have; a command waits for the services, a step of the shell's own (a
// page load's start) only for what came before it.
TEST(ChannelBatch, HeldMessagesReachTheirChannelsInOneScriptInTheOrderTheyCame) {
  BridgeContext page;
  page.run("var got = [];"
           "var a = new window.lorvane.Channel(function (v) { got.push(['a', v]); });"
           "var b = new window.lorvane.Channel(function (v) { got.push(['b', v]); });");
  const Json report = Json::parse(R"({"decks":[{"position":1.5,"seq":3},{"position":0.25,"seq":1}],"master_peak":0.5})");
  const Json odd = "quotes \", \\ and \u2028 line";
  ChannelBatch batch;
  EXPECT_TRUE(batch.add(4, 1, json_text(report)));
  EXPECT_FALSE(batch.add(4, 2, json_text(0.5)));
  EXPECT_FALSE(batch.add(4, 1, json_text(odd)));
  EXPECT_EQ(page.run(batch.take(4)), "");
  EXPECT_EQ(page.run("JSON.stringify(got)"),
            Json(json_text(Json::array({Json::array({"a", report}), Json::array({"b", 0.5}), Json::array({"a", odd})})))
                .dump());
  // Everything went: nothing is held, and the next message starts a batch.
  EXPECT_EQ(batch.take(4), "");
  EXPECT_TRUE(batch.add(4, 2, "1"));
  EXPECT_FALSE(batch.take(4).empty());

  // Messages held for a page that has been replaced since never reach the
  // new one, whether the new page's own messages come first or not.
  batch.add(4, 1, "1");
  EXPECT_EQ(batch.take(5), "");
  batch.add(4, 1, "1");
  EXPECT_TRUE(batch.add(5, 1, "2"));
  page.run("got = [];");
  EXPECT_EQ(page.run(batch.take(5)), "");
  EXPECT_EQ(page.run("JSON.stringify(got)"), R"("[[\"a\",2]]")");
}

TEST(CallOrder, StepsRunInArrivalOrderAndCommandsWaitForTheServices) {
  CallOrder order;
  std::vector<std::string> ran;
  auto step = [&](bool command, std::string name) {
    return CallOrder::Step{command, [&ran, name] { ran.push_back(name); }};
  };
  // A page load's start with nothing before it runs at once.
  order.put(order.arrive(), step(false, "load"));
  EXPECT_EQ(ran, (std::vector<std::string>{"load"}));
  const auto a = order.arrive(), b = order.arrive(), reload = order.arrive(), c = order.arrive();
  order.put(b, step(true, "b"));
  order.put(a, step(true, "a"));
  order.put(reload, step(false, "reload"));
  EXPECT_EQ(ran.size(), 1u) << "the commands wait for the services, the reload behind them";
  order.services_ready();
  EXPECT_EQ(ran, (std::vector<std::string>{"load", "a", "b", "reload"}));
  order.put(c, step(true, "c"));
  EXPECT_EQ(ran.back(), "c");
  // A later call whose text was read first still waits for the one before.
  const auto d = order.arrive(), e = order.arrive();
  order.put(e, step(true, "e"));
  EXPECT_EQ(ran.back(), "c");
  order.put(d, step(true, "d"));
  EXPECT_EQ(ran, (std::vector<std::string>{"load", "a", "b", "reload", "c", "d", "e"}));
}

TEST(NewestOnly, AListThePageHasNotReadYetIsReplacedByTheNewest) {
  NewestOnly lists;
  // The page reads each list at once: it needs no rest.
  const auto t = NewestOnly::Clock::now();
  auto text = [](const char* s) { return std::make_shared<std::string>(s); };
  auto sent = lists.offer(text("1"), t);
  ASSERT_TRUE(sent.send);
  EXPECT_EQ(*sent.send, "1");
  const auto epoch = lists.epoch();
  // While "1" is being read, "2" waits, and "3" takes its place.
  auto second = lists.offer(text("2"), t);
  EXPECT_FALSE(second.send);
  EXPECT_FALSE(second.dropped);
  auto third = lists.offer(text("3"), t);
  EXPECT_FALSE(third.send);
  ASSERT_TRUE(third.dropped);
  EXPECT_EQ(*third.dropped, "2");
  // "1" read: the newest goes.
  auto next = lists.taken(epoch, t);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "3");
  EXPECT_FALSE(lists.taken(epoch, t));
  EXPECT_EQ(*lists.offer(text("4"), t).send, "4");

  // An answer that must come after the kept list waits with it while "4" is
  // read, then follows it.
  EXPECT_FALSE(lists.offer(text("5"), t).send);
  EXPECT_TRUE(lists.follow(t).wait);
  EXPECT_EQ(*lists.taken(epoch, t), "5");
  EXPECT_TRUE(lists.followers_go());
  EXPECT_FALSE(lists.offer(text("6"), t).send);
  EXPECT_EQ(*lists.taken(epoch, t), "6");

  // A new page load waits for nothing sent to the one before; what was kept
  // goes to the new one.
  EXPECT_FALSE(lists.offer(text("7"), t).send);
  auto kept = lists.new_page(t);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "7");
  EXPECT_FALSE(lists.taken(epoch, t)) << "a list read by the page before counts no more";
  EXPECT_FALSE(lists.offer(text("8"), t).send);
  EXPECT_EQ(*lists.taken(lists.epoch(), t), "8");
}

// After a list that took the page long to read, the next one waits as long
// again (at most kLongestRest), in place of those that come meanwhile; an
// answer that must follow it, or a new page, lets it go at once.
TEST(NewestOnly, ThePageRestsAfterAListAsLongAsItsReadingTook) {
  using namespace std::chrono_literals;
  auto text = [](const char* s) { return std::make_shared<std::string>(s); };
  const auto t = NewestOnly::Clock::now();
  NewestOnly lists;
  ASSERT_TRUE(lists.offer(text("1"), t).send);
  EXPECT_FALSE(lists.resting()) << "nothing is kept";
  EXPECT_FALSE(lists.offer(text("2"), t + 100ms).send);
  EXPECT_FALSE(lists.resting()) << "\"1\" is still being read";
  // Read in 300 ms: "2" waits 300 ms more, and "3" takes its place.
  EXPECT_FALSE(lists.taken(lists.epoch(), t + 300ms));
  ASSERT_TRUE(lists.resting());
  EXPECT_EQ(*lists.resting(), t + 600ms);
  auto third = lists.offer(text("3"), t + 400ms);
  EXPECT_FALSE(third.send);
  EXPECT_EQ(*third.dropped, "2");
  EXPECT_FALSE(lists.rested(t + 599ms));
  auto next = lists.rested(t + 600ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "3");
  EXPECT_FALSE(lists.resting());
  // A quick read needs no rest; a slow one rests at most kLongestRest.
  EXPECT_FALSE(lists.taken(lists.epoch(), t + 600ms));
  EXPECT_EQ(*lists.offer(text("4"), t + 600ms).send, "4");
  EXPECT_FALSE(lists.offer(text("5"), t + 601ms).send);
  EXPECT_FALSE(lists.taken(lists.epoch(), t + 10s));
  EXPECT_EQ(*lists.resting(), t + 10s + NewestOnly::kLongestRest);
  EXPECT_EQ(*lists.rested(t + 10s + NewestOnly::kLongestRest), "5");
  // A list that comes while the page rests waits too.
  EXPECT_FALSE(lists.taken(lists.epoch(), t + 12s));
  EXPECT_FALSE(lists.offer(text("6"), t + 12s).send);
  // An answer that must come after "6" does not wait for the rest.
  const auto during_rest = lists.follow(t + 12s);
  EXPECT_FALSE(during_rest.wait);
  ASSERT_TRUE(during_rest.send);
  EXPECT_EQ(*during_rest.send, "6");
  EXPECT_FALSE(lists.followers_go()) << "nothing waited";
  EXPECT_FALSE(lists.taken(lists.epoch(), t + 14s));
  EXPECT_FALSE(lists.offer(text("7"), t + 14s).send);
  // Nor does a new page, which starts without a rest.
  EXPECT_EQ(*lists.new_page(t + 14s), "7");
  EXPECT_FALSE(lists.taken(lists.epoch(), t + 14s));
  EXPECT_EQ(*lists.offer(text("8"), t + 14s).send, "8");
}

// An answer that must come after the list of its change: while the page
// reads a list sent before, the kept one waits for it (newer ones still take
// its place) and the answers wait behind it in the order they came; once the
// page has read it, the kept list goes at once, without the rest, and then
// the answers. Without a kept list, or with nothing being read, the answer
// never waits.
TEST(NewestOnly, AnAnswerAfterTheKeptListWaitsWhileThePageReadsTheOneBefore) {
  using namespace std::chrono_literals;
  auto text = [](const char* s) { return std::make_shared<std::string>(s); };
  const auto t = NewestOnly::Clock::now();
  NewestOnly lists;
  const auto nothing = lists.follow(t);
  EXPECT_FALSE(nothing.send);
  EXPECT_FALSE(nothing.wait);
  ASSERT_TRUE(lists.offer(text("1"), t).send);
  EXPECT_FALSE(lists.follow(t).wait) << "its list \"1\" went before it";

  EXPECT_FALSE(lists.offer(text("2"), t).send);
  EXPECT_TRUE(lists.follow(t).wait);
  EXPECT_FALSE(lists.followers_go());
  EXPECT_EQ(*lists.offer(text("3"), t).dropped, "2");
  EXPECT_TRUE(lists.follow(t).wait);
  // "1" read in 300 ms: "3" goes now, then both answers.
  const auto next = lists.taken(lists.epoch(), t + 300ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "3");
  EXPECT_TRUE(lists.followers_go());
  EXPECT_FALSE(lists.followers_go()) << "they went";
  EXPECT_FALSE(lists.follow(t + 300ms).wait) << "\"3\" is read but nothing is kept";

  // A page load lets the waiting answers go after the kept list.
  EXPECT_FALSE(lists.offer(text("4"), t + 400ms).send);
  EXPECT_TRUE(lists.follow(t + 400ms).wait);
  EXPECT_EQ(*lists.new_page(t + 400ms), "4");
  EXPECT_TRUE(lists.followers_go());
}

}  // namespace
}  // namespace lorvane::shell
