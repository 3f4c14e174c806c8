// Command replay: result frames byte for byte, error texts, the run count
// per update and the clients dropped by a failed send.
#include <algorithm>
#include <climits>
#include <sys/socket.h>

#include "check.h"
#include "display_fixture.h"
#include "fatal.h"

namespace oc::test {
namespace {

std::string u32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string floats(std::initializer_list<float> v) {
  std::string out;
  for (float f : v) out.append(reinterpret_cast<const char*>(&f), sizeof f);
  return out;
}

// box() draws one line of two 3D vertices; anything else draws nothing.
bool draw(char* line) {
  if (!strcmp(line, "box();")) {
    fake_vertex(0, 0, 0, 3);
    fake_vertex(1, 2, 3, 3);
    fake_index(0);
    fake_index(1);
    VertexBuffer.type = 0;
  }
  return true;
}

TEST_F(DisplayTest, ResultFrameOfCapturedGeometry) {
  fake_command = draw;
  Client cl = connect(2);
  say(cl, "+box();");
  display_update(INT_MAX);
  TestClient::Frame f = cl.c->read_frame();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.b0, 0x82);
  std::string expected = u32(6) + u32(0) + "box();" + std::string(2, '\0') + u32(3) + u32(0) + u32(24) +
                         u32(0) + u32(0) + u32(8) + floats({0, 0, 0, 1, 2, 3}) + u32(0) + u32(1);
  EXPECT_EQ(f.payload, expected);
  // Capture is off again.
  EXPECT_EQ(VertexBuffer.position, nullptr);
  EXPECT_EQ(VertexBuffer.index, nullptr);
}

TEST_F(DisplayTest, ResultFrameOfACommandThatDrawsNothing) {
  Client cl = connect(2);
  say(cl, "+clear();");
  display_update(INT_MAX);
  Result r = result(cl);
  EXPECT_EQ(r.length, 8u + 8u + 24u);
  EXPECT_EQ(r.command, "clear();");
  EXPECT_EQ(r.padding, "");
  EXPECT_EQ(r.dim, -1);
  EXPECT_EQ(r.type, 0);
  for (uint32_t s : r.sizes) EXPECT_EQ(s, 0u);
  EXPECT_EQ(Display.commands->count("clear();"), 1u);
}

TEST_F(DisplayTest, FailedCommandsSendTheirErrorText) {
  fake_command = [](char* line) {
    if (!strcmp(line, "x();")) fputs("x\n", stderr);
    if (!strcmp(line, "two();")) fputs("first\nsecond\n\n", stderr);
    if (!strcmp(line, "fatal();")) fatal(1, "fatal: %s\n", "boom");
    if (!strcmp(line, "noisy();")) {
      fputs("discarded\n", stderr);
      return true;
    }
    return false;  // quiet(): fails without a word
  };
  struct Case {
    const char* command;
    const char* error;
    bool stays;
  } cases[] = {
      {"x();", "x", false},
      {"two();", "first\nsecond\n", false},
      {"fatal();", "fatal: boom", false},
      {"quiet();", "", true},
  };
  Client cl = connect(2);
  for (const Case& c : cases) {
    say(cl, std::string("+") + c.command);
    testing::internal::CaptureStderr();
    display_update(INT_MAX);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Result r = result(cl);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.e, strlen(c.error));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.length, 8 + (strlen(c.command) + 3) / 4 * 4 + strlen(c.error));
    EXPECT_EQ(Display.commands->count(c.command), c.stays ? 1u : 0u) << c.command;
  }
  // Text of a command that succeeds is shown nowhere.
  say(cl, "+noisy();");
  testing::internal::CaptureStderr();
  display_update(INT_MAX);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result(cl).e, 0u);
  // The error of a dropped command is sent once; subscribing again runs it.
  say(cl, "+x();");
  display_update(INT_MAX);
  EXPECT_EQ(result(cl).error, "x");
  EXPECT_EQ(fake_runs("x();"), 2);
  // Standard error is the terminal's again.
  testing::internal::CaptureStderr();
  fputs("after\n", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
}

// Results that cannot be sent fail their command with a message, which
// the client gets as the error text and the server's stderr shows in one
// line; the command is then deleted, as for any failure with a text.
TEST_F(DisplayTest, ResultsPastTheCapOrTheFrameLengthsFail) {
  fake_command = [](char* line) {
    for (int i = 0; i < 10; i++) fake_vertex(float(i), 0, 0, 3);  // 120 bytes
    if (!strcmp(line, "huge();")) VertexBuffer.index->length = int64_t(1) << 32;  // claimed only
    return true;
  };
  const uint64_t saved = display_set_result_limit(200);
  struct Case {
    const char* command;
    uint64_t limit;
    const char* error;  // empty: the geometry is sent
  } cases[] = {
      {"fits();", 200, ""},
      {"over();", 100, "the result is larger than OCULEN_MAX_RESULT_BYTES (100 bytes)"},
      {"huge();", uint64_t(1) << 40, "the result's index array (4294967296 bytes) does not fit a 32-bit length"},
  };
  Client cl = connect(2);
  for (const Case& c : cases) {
    display_set_result_limit(c.limit);
    say(cl, std::string("+") + c.command);
    testing::internal::CaptureStderr();
    display_update(INT_MAX);
    std::string err = testing::internal::GetCapturedStderr();
    Result r = result(cl);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.error, c.error);
    if (*c.error) {
      EXPECT_EQ(err, std::string("display: a command failed: ") + c.error + "\n");
      EXPECT_EQ(Display.commands->count(c.command), 0u);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(r.sizes[0], 120u);
    }
  }
  display_set_result_limit(saved);
}

// The caps on one client's subscriptions refuse the excess with a failure
// frame and a line on stderr; what it holds is counted until it leaves.
TEST_F(DisplayTest, SubscriptionCapsAreKeptPerClient) {
  display_set_subscription_caps(3, 24);
  Client a = connect(2), b = connect(2);
  int sa = -1, sb = -1;
  for (const WsClient& c : client_socks)
    if (c.socket >= 0) (sa < 0 ? sa : sb) = c.socket;
  for (const char* c : {"+a();", "+b();", "+b();", "+c();"}) say(a, c);
  EXPECT_EQ(display_subscription_use(sa).commands, 3);
  EXPECT_EQ(display_subscription_use(sa).bytes, 12);
  struct Case {
    Client* client;
    const char* message;
    const char* refusal;  // empty: taken
  } cases[] = {
      {&a, "+d();", "subscription refused: the client holds 3 commands, the most OCULEN_MAX_SUBSCRIPTIONS allows"},
      {&a, "-c();", ""},
      {&a, "+a_much_longer_command();",
       "subscription refused: the client's command texts would total 32 bytes, more than "
       "OCULEN_MAX_SUBSCRIPTION_BYTES (24)"},
      {&a, "+d();", ""},
      {&b, "+a_much_longer_command();", ""},  // another client's own caps
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    say(*c.client, c.message);
    std::string err = testing::internal::GetCapturedStderr();
    if (*c.refusal) {
      Result r = result(*c.client);
      EXPECT_EQ(r.command, c.message + 1);
      EXPECT_EQ(r.error, c.refusal);
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
      EXPECT_EQ(Display.commands->count(c.message + 1), 0u);
    } else {
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_EQ(display_subscription_use(sa).commands, 3);
  EXPECT_EQ(display_subscription_use(sb).commands, 1);
  a.c.reset();
  pump(1);
  EXPECT_EQ(display_subscription_use(sa).commands, 0);
  EXPECT_EQ(display_subscription_use(sa).bytes, 0);
  EXPECT_EQ(subscribers("a_much_longer_command();").size(), 1u);
  display_set_subscription_caps(256, 4 << 20);
}

TEST_F(DisplayTest, AFailedCheckInACommandReachesTheRealStandardError) {
  // The command's standard error goes to its capture, which the abort
  // loses: the check's message must be on the server's own as well.
  fake_command = [](char*) {
    OC_CHECK(1 + 1 == 3);
    return true;
  };
  Client cl = connect(2);
  say(cl, "+check();");
  EXPECT_DEATH(display_update(INT_MAX), "Assertion `1 \\+ 1 == 3' failed.");
}

TEST_F(DisplayTest, OneRunServesEveryWaitingSubscriber) {
  fake_command = draw;
  Client a = connect(2), b = connect(2), c = connect(2);
  say(a, "+box();");
  say(b, "+box();");
  display_update(INT_MAX);
  EXPECT_EQ(fake_runs("box();"), 1);
  EXPECT_EQ(result(a).command, "box();");
  EXPECT_EQ(result(b).command, "box();");
  display_update(INT_MAX);  // nobody waits
  EXPECT_EQ(fake_runs("box();"), 1);

  say(c, "+box();");
  display_update(INT_MAX);
  EXPECT_EQ(fake_runs("box();"), 2);
  EXPECT_EQ(result(c).sizes[0], 24u);
  EXPECT_TRUE(quiet(a));
  EXPECT_TRUE(quiet(b));
}

TEST_F(DisplayTest, StampsBelowTheArgumentAreServed) {
  Client a = connect(2);
  say(a, "+clear();");
  display_update(3);
  EXPECT_EQ(Display.commands->at("clear();")[0].stamp, 3);
  display_update(3);
  EXPECT_EQ(fake_runs("clear();"), 1);
  display_update(4);
  EXPECT_EQ(fake_runs("clear();"), 2);
  result(a);
  result(a);
}

TEST_F(DisplayTest, AFailedSendDropsOnlyThatClient) {
  fake_command = draw;
  Client a = connect(2), b = connect(2);
  say(a, "+box();");
  say(a, "+other();");
  say(b, "+box();");
  // a goes away with a reset, unseen by the server until it sends.
  linger hard = {1, 0};
  setsockopt(a.c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(a.c->fd);
  a.c->fd = -1;
  display_update(INT_MAX);
  EXPECT_EQ(Display.commands->count("other();"), 0u);
  ASSERT_EQ(subscribers("box();").size(), 1u);
  EXPECT_EQ(result(b).sizes[3], 8u);
  int open = 0;
  for (const WsClient& s : client_socks) open += s.socket >= 0;
  EXPECT_EQ(open, 1);
}

}  // namespace
}  // namespace oc::test

namespace oc::test {
namespace {

TEST_F(DisplayTest, TheDisplayEventServesWaitingSubscribersWithItsIteration) {
  int i = 0;
  EXPECT_EQ(refresh_display_expr0(&i, nullptr, nullptr), 0);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(refresh_display_expr0(&i, nullptr, nullptr), 1);
  EXPECT_EQ(i, 2);

  Client cl = connect(2);
  say(cl, "+clear();");
  // The first call always updates: nothing was timed before it.
  EXPECT_EQ(refresh_display(7, 0., nullptr), 0);
  EXPECT_EQ(fake_runs("clear();"), 1);
  EXPECT_EQ(Display.commands->at("clear();")[0].stamp, 7);
  EXPECT_EQ(result(cl).command, "clear();");
}

}  // namespace
}  // namespace oc::test
