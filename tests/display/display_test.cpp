// The display server's client side: greetings, subscriptions, controls and
// malformed messages.
#include <atomic>
#include <climits>
#include <thread>

#include "display_fixture.h"

namespace oc::test {
namespace {

// The order of the frames is fixed: interface, controls, defaults. The controls frame is sent even
// when there are no controls, as an empty object.
TEST_F(DisplayTest, GreetingJoinsTheInterfaceRowsThenControlsThenDefaults) {
  display("box();", false);
  Client cl = connect(3);
  EXPECT_EQ(cl.greeting[0], "{\n  \"a\" : {\n  }\n,\n  \"b\" : {}\n,\n  \"c\" : {}\n}");
  EXPECT_EQ(cl.greeting[1], "#{}");
  EXPECT_EQ(cl.greeting[2], "@box();");
  EXPECT_TRUE(quiet(cl));
}

TEST_F(DisplayTest, GreetingWithoutDefaults) {
  Client cl = connect(2);
  EXPECT_EQ(cl.greeting[1], "#{}");
  EXPECT_TRUE(quiet(cl));
  // The list of writers ends at a null pointer, so this one is empty and must still give valid
  // JSON.
  const descriptor_writer none[] = {nullptr};
  EXPECT_EQ(display_interface_json(none), "{\n}");
}

// The leading @ marks the message type and occurs once, however many commands are appended;
// replacing starts again from it.
TEST_F(DisplayTest, DefaultsAppendOrReplace) {
  display("box();", false);
  display("clear();", false);
  EXPECT_STREQ(display_defaults, "@box();clear();");
  display("view();", true);
  EXPECT_STREQ(display_defaults, "@view();");
}

TEST_F(DisplayTest, SubscribeAndUnsubscribe) {
  // The whole sequence must be silent, including the attempts to leave something that was never
  // joined.
  testing::internal::CaptureStderr();
  // Messages are handed in directly with made-up socket numbers; subscribing needs no connection.
  display_onmessage(5, "+box();", ws_event_text);
  display_onmessage(5, "+box();", ws_event_text);
  EXPECT_EQ(subscribers("box();"), std::vector<int>({5}));
  display_onmessage(6, "+box();", ws_event_text);
  EXPECT_EQ(subscribers("box();"), std::vector<int>({5, 6}));
  // A new subscriber starts with the stamp -1, which marks that it has not yet been sent a result.
  EXPECT_EQ(Display.commands->at("box();")[1].stamp, -1);

  display_onmessage(5, "-box();", ws_event_text);
  EXPECT_EQ(subscribers("box();"), std::vector<int>({6}));
  display_onmessage(6, "-box();", ws_event_text);
  // When the last subscriber leaves, the command itself is removed, so a mapped command has at
  // least one subscriber.
  EXPECT_EQ(Display.commands->count("box();"), 0u);
  display_onmessage(7, "+box();", ws_event_text);
  EXPECT_EQ(subscribers("box();"), std::vector<int>({7}));

  // Leaving a command that is not mapped, or one the client never joined.
  display_onmessage(7, "-nothing();", ws_event_text);
  display_onmessage(8, "-box();", ws_event_text);
  EXPECT_EQ(subscribers("box();"), std::vector<int>({7}));
  EXPECT_EQ(Display.commands->size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Socket 5 is the sole subscriber of a, the first of b and the last of c, which covers removing a
// whole entry and closing a gap at either end of a list.
TEST_F(DisplayTest, CloseLeavesEveryCommand) {
  display_onmessage(5, "+a", ws_event_text);
  display_onmessage(5, "+b", ws_event_text);
  display_onmessage(6, "+b", ws_event_text);
  display_onmessage(7, "+c", ws_event_text);
  display_onmessage(5, "+c", ws_event_text);
  display_onclose(5);
  EXPECT_EQ(Display.commands->count("a"), 0u);
  EXPECT_EQ(subscribers("b"), std::vector<int>({6}));
  EXPECT_EQ(subscribers("c"), std::vector<int>({7}));
}

TEST_F(DisplayTest, MalformedMessagesAreReportedAndIgnored) {
  struct Case {
    int type;
    const char* message;
    const char* err;
  } cases[] = {
      {ws_event_binary, "+box();", "display_onmessage: error: unexpected message type '2'\n"},
      {ws_event_text, nullptr, "error receiving data on websocket\n"},
      {ws_event_text, "?box();", "display_onmessage: error: unknown message type '?box();'\n"},
      {ws_event_text, "#nocolon", ""},
      {ws_event_text, "#unknown:3", ""},
  };
  // The last two cases are quiet: a control message without a colon or with an unknown name is
  // dropped without a report. None of the messages may create a subscription.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    display_onmessage(5, c.message, c.type);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << (c.message ? c.message : "(null)");
  }
  EXPECT_TRUE(Display.commands->empty());
}

TEST_F(DisplayTest, ControlsMessageAndClampedValues) {
  int level = 0, big = 0;
  double speed = 0;
  display_control_internal(&level, "level", "Level", "level", 4, 0, 10);
  // Without a name the control takes the variable's own, speed. Equal bounds mean no limits, which
  // is why 12 is accepted below despite the 5 and 5.
  display_control_internal(&speed, nullptr, nullptr, "speed", 8, 5, 5);
  // The second use of a name is ignored: the JSON below lists level once, and setting it still
  // changes the int.
  display_control_internal(&speed, "level", nullptr, "other", 8, 0, 1);  // a taken name
  char* json = display_control_json();
  EXPECT_STREQ(json,
               "#{ \n  \"level\": { \"tooltip\": \"Level\", \"type\": \"int\", \"value\": 0, \"min\": 0, "
               "\"max\": 10 },\n  \"speed\": { \"type\": \"double\", \"value\": 0, \"min\": 5, \"max\": 5 }}");
  free(json);

  // An int control without bounds saturates instead of overflowing.
  display_control_internal(&big, "big", nullptr, "big", 4, 0, 0);
  // Converting a double outside the int range is undefined in C++, so the limits must be applied
  // before the conversion. Not-a-number becomes 0, and fractions are cut towards zero, so -7.9
  // gives -7.
  for (auto [message, value] : {std::pair{"#big:1e20", INT_MAX}, {"#big:-1e20", INT_MIN}, {"#big:nan", 0},
                                {"#big:-7.9", -7}}) {
    display_onmessage(5, message, ws_event_text);
    EXPECT_EQ(big, value) << message;
  }

  struct Case {
    const char* message;
    int level;
    double speed;
  } cases[] = {
      {"#level:12", 10, 0},  {"#level:-1", 0, 0},   {"#level:3.9", 3, 0}, {"#level:7x", 7, 0},
      {"#level:", 0, 0},     {"#level", 0, 0},      {"#speed:12", 0, 12}, {"#speed:-0.5", 0, -0.5},
      {"#speed:abc", 0, 0},
  };
  // Numbers are read as far as they parse, so 7x gives 7, and the bounds then apply: 12 becomes
  // 10. Both variables are reset for each case, so a message that changes nothing leaves 0.
  for (const Case& c : cases) {
    level = speed = 0;
    display_onmessage(5, c.message, ws_event_text);
    EXPECT_EQ(level, c.level) << c.message;
    EXPECT_EQ(speed, c.speed) << c.message;
  }
}

TEST_F(DisplayTest, SettingAControlTellsTheOtherClients) {
  int level = 0;
  display_control_internal(&level, "level", nullptr, "level", 4, 0, 10);
  Client a = connect(2), b = connect(2);
  EXPECT_EQ(a.greeting[1], "#{ \n  \"level\": { \"type\": \"int\", \"value\": 0, \"min\": 0, \"max\": 10 }}");
  // The new value goes to the other client as a complete controls message; the sender gets no
  // echo.
  say(a, "#level:4");
  EXPECT_EQ(level, 4);
  TestClient::Frame f = b.c->read_frame();
  EXPECT_EQ(f.payload, "#{ \n  \"level\": { \"type\": \"int\", \"value\": 4, \"min\": 0, \"max\": 10 }}");
  EXPECT_TRUE(quiet(a));
}

TEST_F(DisplayTest, ClientsThatCloseLeaveNoSubscription) {
  Client a = connect(2), b = connect(2);
  say(a, "+box();");
  say(b, "+box();");
  ASSERT_EQ(subscribers("box();").size(), 2u);
  // A close frame whose two payload bytes are status 1000, normal closure, in network byte order:
  // 0x03e8.
  a.c->send_raw(client_frame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_EQ(pump(1), 1);
  EXPECT_EQ(subscribers("box();"), std::vector<int>({Display.commands->at("box();")[0].socket}));
  b.c.reset();  // end of file without a close frame
  // A lost connection counts as one event, like a proper close, and must clear the subscriptions
  // in the same way.
  EXPECT_EQ(pump(1), 1);
  EXPECT_TRUE(Display.commands->empty());
}

}  // namespace
}  // namespace oc::test

namespace oc::test {
namespace {

TEST_F(DisplayTest, AClientThatCannotBeGreetedIsDropped) {
  // A controls message far larger than the socket buffers, to a client
  // that never reads: its queue makes no progress past the deadline, and
  // the client is dropped with a close event.
  int level = 0;
  std::string tooltip(8 << 20, 't');
  display_control_internal(&level, "level", tooltip.c_str(), "level", 4, 0, 1);
  ws_set_timeouts(-1, 200);
  TestClient stalled(port_);
  int small = 4096;
  // A small receive buffer limits how much the kernel takes in for a client that is not reading,
  // so the server's queue really stalls.
  setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stalled.send_raw(sample_request()));
  // The two events are the opening of the connection and the close that follows the failed
  // greeting.
  EXPECT_EQ(pump(2), 2);
  int open = 0;
  for (const WsClient& s : client_socks) open += s.socket >= 0;
  EXPECT_EQ(open, 0);

  // Others are greeted as before.
  ws_set_timeouts(-1, 3000);
  TestClient other(port_);
  ASSERT_TRUE(other.send_raw(sample_request()));
  std::string reply;
  TestClient::Frame interface, controls;
  std::atomic<bool> done{false};
  // The reply has to be read while this thread serves, because 8 MiB does not fit in the socket
  // buffers and an unread queue would stall again.
  std::thread reader([&] {
    reply = other.recv_reply();
    interface = other.read_frame();
    controls = other.read_frame();
    done = true;
  });
  EXPECT_EQ(pump(1), 1);
  // Up to 300 polls of at most 10 ms each, so a greeting that never completes cannot keep this
  // loop going for much more than 3 s.
  for (int i = 0; i < 300 && !done; i++) display_poll(10);  // writes the rest of the queue
  // The strings and frames are filled by the reader thread and may be examined only after the
  // join.
  reader.join();
  EXPECT_EQ(reply, sample_reply);
  EXPECT_TRUE(controls.ok);
  // The caller owns the returned text and frees it.
  char* json = display_control_json();
  EXPECT_EQ(controls.payload, json);
  free(json);
}

}  // namespace
}  // namespace oc::test
