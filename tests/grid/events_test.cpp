/*
 * Plays small schedules through the event scheduler and compares the log of what ran with the
 * expected text. Expression functions or terminated lists become events in the `Events` table; a
 * loop then calls events() and moves `iter`, and in the time runs `t`, to the `inext` and `tnext`
 * it left. Actions append to one shared vector, so order is checked together with iteration and
 * time. The clock, the table and the log are globals and must be reset before another schedule
 * starts. The last tests call dtnext() directly, without a table.
 */
#include "grid/events.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "fatal.h"

namespace oc {
namespace {

std::vector<std::string> fired;

std::string firing(const char* name, int i, double time) {
  char s[64];
  snprintf(s, sizeof s, "%s %d %g", name, i, time);
  return s;
}

int record(int i, double time, Event* ev) {
  fired.push_back(firing(ev->name, i, time));
  return 0;
}

int record_and_stop(int i, double time, Event* ev) {
  record(i, time, ev);
  return 1;
}

// Schedule expressions as a simulation would write them.
int init_i0(int* i, double*, Event*) { return *i = 0; }
int init_i1(int* i, double*, Event*) { return *i = 1; }
int init_i2(int* i, double*, Event*) { return *i = 2; }
int init_i5(int* i, double*, Event*) { return *i = 5; }
int init_end(int* i, double*, Event*) { return *i = event_end_iteration; }
int init_t_end(int*, double* t, Event*) { return *t = event_end_iteration; }
int init_t025(int*, double* t, Event*) { *t = 0.25; return 0; }
int cond_i_le2(int* i, double*, Event*) { return *i <= 2; }
int cond_i_lt6(int* i, double*, Event*) { return *i < 6; }
int cond_t_le075(int*, double* t, Event*) { return *t <= 0.75; }
int cond_true(int*, double*, Event*) { return 1; }
// Returns the value before the increment, so 0 when i is 0, while inc_i2 returns the value after
// it. Both have to be recognised as increments.
int inc_i(int* i, double*, Event*) { return (*i)++; }
int inc_i2(int* i, double*, Event*) { return *i += 2; }
int inc_t05(int*, double* t, Event*) { *t += 0.5; return 0; }
int inc_t025(int*, double* t, Event*) { *t += 0.25; return 0; }
// The display's refresh expression: an increment that also returns a flag.
int refresh_expr(int* i, double*, Event*) { return (*i)++ != 0; }

// A negative entry ends a list. An event keeps just the pointer, so these arrays have static
// storage and outlive the copies made of it.
int iterations_1_3[] = {1, 3, -1};
int iterations_none[] = {-1};
double times_05_1[] = {0.5, 1., -1.};

// Keeps the expressions in the order given, since some cases shuffle them on purpose; they must
// fit in the event's array. The test of malformed schedules expects this file and line as the
// prefix of the error.
Event make_event(const char* name, std::vector<EventExpression> expressions,
                 EventAction action = record) {
  Event ev{};
  ev.name = name;
  ev.file = "src/run.c";
  ev.line = 12;
  ev.action = action;
  for (EventExpression e : expressions) ev.expressions[ev.expression_count++] = e;
  return ev;
}

Event with_iterations(Event ev, int* list) {
  ev.iterations = list;
  return ev;
}

Event with_times(Event ev, double* list) {
  ev.times = list;
  return ev;
}

int table_size() {
  int n = 0;
  while (!Events[n].last) n++;
  return n;
}

class EventsTest : public testing::Test {
 protected:
  void SetUp() override {
    events_allocate();
    iter = 0;
    t = 0.;
    fired.clear();
  }
  void TearDown() override { events_free(); }

  // Steps the run one iteration at a time, as a solver with a fixed step
  // count would; returns the iteration at which the run ended.
  int run_iterations(int limit = 50) {
    // The limit turns a schedule that never ends into -1 instead of a hang. While the run goes on,
    // the next iteration must be the following one even if nothing fires there: the list {1, 3}
    // still visits 2.
    for (iter = 0; iter < limit; iter = inext) {
      if (!events(true)) return iter;
      EXPECT_EQ(inext, iter + 1);
    }
    return -1;
  }

  // Lets the time jump to the next event time at every step; returns the
  // time at which the run ended.
  double run_times(int limit = 50) {
    // `t` moves only after events() has set `tnext`. With times {0.5, 1} nothing fires at
    // iteration 0, then t is 0.5 at iteration 1 and 1 at iteration 2, where the run ends and 1 is
    // returned.
    for (iter = 0; iter < limit; iter = inext) {
      if (!events(true)) return t;
      t = tnext;
    }
    return -1.;
  }
};

TEST_F(EventsTest, NoEventsEndTheRunAtOnce) {
  EXPECT_EQ(events(true), 0);
  EXPECT_EQ(inext, event_no_iteration);
  EXPECT_EQ(tnext, event_never);
}

struct ScheduleCase {
  const char* what;
  std::vector<Event> events;
  std::vector<std::string> fired;
  double end;  // iteration or time at which events() returned 0
};

TEST_F(EventsTest, IterationSchedules) {
  // Starting at 1 and adding 2 while i < 6 gives 1, 3, 5; 7 fails the condition, so the run ends
  // at 5. In the last case "every" has no end of its own and stops with "two" at 2, where both
  // fire in registration order. An end event still runs last, even when registered first.
  ScheduleCase cases[] = {
      {"initialisation only: runs once, then the run is over",
       {make_event("once", {init_i5})},
       {"once 5 0"},
       5},
      {"start, condition and increment",
       {make_event("loop", {init_i0, cond_i_le2, inc_i})},
       {"loop 0 0", "loop 1 0", "loop 2 0"},
       2},
      {"expressions in any order are told apart",
       {make_event("loop", {inc_i2, cond_i_lt6, init_i1})},
       {"loop 1 0", "loop 3 0", "loop 5 0"},
       5},
      {"iteration list",
       {with_iterations(make_event("list", {}), iterations_1_3)},
       {"list 1 0", "list 3 0"},
       3},
      {"empty iteration list never fires",
       {with_iterations(make_event("list", {}), iterations_none)},
       {},
       0},
      {"condition only is over at the first step",
       {make_event("cond", {cond_true})},
       {},
       0},
      {"an end event alone runs when the run ends",
       {make_event("end", {init_end})},
       {"end 0 0"},
       0},
      {"the end time also makes an end event",
       {make_event("end", {init_t_end})},
       {"end 0 0"},
       0},
      {"end events run after the last regular event",
       {make_event("end", {init_end}), make_event("two", {init_i2})},
       {"two 2 0", "end 2 0"},
       2},
      {"an action asking to stop ends the run and runs the end events",
       {with_iterations(make_event("stop", {}, record_and_stop), iterations_1_3),
        make_event("end", {init_end})},
       {"stop 1 0", "end 1 0"},
       1},
      {"an increment-only event runs beside a regular one until it ends",
       {make_event("every", {inc_i}), make_event("two", {init_i2})},
       {"every 0 0", "every 1 0", "every 2 0", "two 2 0"},
       2},
  };
  for (ScheduleCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const Event& ev : c.events) event_register(ev);
    EXPECT_EQ(run_iterations(), c.end);
    EXPECT_EQ(fired, c.fired);
    TearDown();
  }
}

TEST_F(EventsTest, TimeSchedules) {
  // The times are multiples of 0.25, exact in binary, so EXPECT_EQ can compare them without a
  // tolerance.
  ScheduleCase cases[] = {
      {"time list",
       {with_times(make_event("list", {}), times_05_1)},
       {"list 1 0.5", "list 2 1"},
       1.},
      {"start, condition and increment in time",
       {make_event("loop", {init_t025, inc_t025, cond_t_le075})},
       {"loop 1 0.25", "loop 2 0.5", "loop 3 0.75"},
       0.75},
      {"an increment-only event starts at time 0",
       {make_event("every", {inc_t05}), with_times(make_event("list", {}), times_05_1)},
       {"every 0 0", "every 1 0.5", "list 1 0.5", "every 2 1", "list 2 1"},
       1.},
  };
  for (ScheduleCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const Event& ev : c.events) event_register(ev);
    EXPECT_EQ(run_times(), c.end);
    EXPECT_EQ(fired, c.fired);
    TearDown();
  }
}

// With only an increment in time, the event has iteration -1 and starts at time 0. The first step
// fires it there and already moves it to 0.5, which `tnext` takes over while `inext` advances by
// one.
TEST_F(EventsTest, IncrementInTimeSetsTheNextEventTime) {
  Event* ev = event_register(make_event("every", {inc_t05}));
  EXPECT_EQ(ev->i, -1);
  EXPECT_EQ(ev->t, 0.);
  EXPECT_EQ(events(true), 1);
  EXPECT_EQ(fired, std::vector<std::string>{"every 0 0"});
  EXPECT_EQ(Events[0].t, 0.5);
  EXPECT_EQ(tnext, 0.5);
  EXPECT_EQ(inext, 1);
}

// The snapshot readers bring the schedules to the file's iteration with the
// actions switched off.
TEST_F(EventsTest, CatchingUpWithoutActionsFiresNothing) {
  event_register(make_event("refresh_display", {refresh_expr}));
  while (iter < 5) {
    ASSERT_EQ(events(false), 1);
    iter = inext;
  }
  // The calls at iterations 0 to 4 bring `iter` to 5; this sixth call handles 5 itself and leaves
  // the event due at 6.
  EXPECT_EQ(events(false), 1);
  EXPECT_EQ(iter, 5);
  EXPECT_EQ(Events[0].i, 6);
  EXPECT_TRUE(fired.empty());
}

TEST_F(EventsTest, SameNameChainsTheOlderEventBehindTheNewer) {
  int (*first)(int, double, Event*) = [](int i, double time, Event*) {
    fired.push_back(firing("first", i, time));
    return 0;
  };
  event_register(make_event("output", {init_i1}, first));
  event_register(make_event("other", {init_i5}));
  Event* newer = event_register(make_event("output", {init_i1}));
  EXPECT_EQ(table_size(), 2);
  EXPECT_EQ(newer, &Events[0]);
  EXPECT_EQ(newer->action, record);
  ASSERT_NE(newer->next, nullptr);
  EXPECT_EQ(newer->next->action, first);
  EXPECT_EQ(newer->next->next, nullptr);

  iter = 1;
  EXPECT_EQ(events(true), 1);
  EXPECT_EQ(fired, (std::vector<std::string>{"output 1 0", "first 1 0"}));

  fired.clear();
  // Firing by name ignores the schedule and passes iteration 0 and time 0, though `iter` is 1
  // here. The whole chain runs; an unknown name does nothing.
  event("output");
  event("nothing by that name");
  EXPECT_EQ(fired, (std::vector<std::string>{"output 0 0", "first 0 0"}));
}

TEST_F(EventsTest, MalformedSchedulesAreFatal) {
  struct Case {
    std::vector<EventExpression> expressions;
    const char* message;
  } cases[] = {
      {{cond_true, init_i0, cond_i_le2}, "events can only use a single condition"},
      {{init_i0, init_i5}, "events can only use a single initialisation"},
      {{inc_i, cond_true, inc_t05}, "events can only use a single increment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Event ev = make_event("bad", c.expressions);
    // The exit happens in a child process, so the table in this process is untouched and "good"
    // can be registered next.
    EXPECT_EXIT(event_register(ev), testing::ExitedWithCode(1),
                std::string("^src/run.c:12: error: ") + c.message + "\n$");

    // Run for a client, the registration fails alone and the table is left
    // as it was, whether the name is new or already taken.
    event_register(make_event("good", {init_i5}));
    for (const char* name : {"bad", "good"}) {
      ev.name = name;
      // Within this scope the fatal error is thrown instead of ending the process. It opens after
      // EXPECT_EXIT, which needs the real exit.
      FatalScope scope;
      EXPECT_THROW(event_register(ev), FatalError);
      ASSERT_EQ(table_size(), 1);
      EXPECT_STREQ(Events[0].name, "good");
      EXPECT_EQ(Events[0].next, nullptr);
      EXPECT_EQ(Events[0].i, 5);
    }
    // Without a fresh table the next round would chain two "good" events, and the check for a null
    // `next` would fail.
    TearDown();
    SetUp();
  }
}

TEST_F(EventsTest, RegistrationChecks) {
  Event marker{};
  marker.last = 1;
  EXPECT_DEATH(event_register(marker), "Assertion `!event.last' failed");
  events_free();
  EXPECT_DEATH(event_register(make_event("a", {init_i0})), "Assertion `Events' failed");
  events_allocate();
  event_register(make_event("a", {init_i0}));
  event_register(make_event("b", {init_i0}));
  Events[1].name = "a";  // two events of one name cannot come from registration
  EXPECT_DEATH(event_register(make_event("a", {init_i0})), "Assertion `parent < 0' failed");
}

// For t = 1, tnext = 1.5 and dt = 0.2 the gap holds 2.5 steps. Two steps of 0.25 would exceed dt,
// so three of 0.5 / 3 are used, and `tnext` becomes the end of the first one.
TEST(Dtnext, LandsOnTheNextEventTime) {
  struct Case {
    double t, tnext, dt;
    double step, tnext_after;
  } cases[] = {
      {0., 1., 0.3, 0.25, 0.25},       // 3 steps of 1/3 are too long: 4 steps
      {0., 1., 2., 1., 1.},            // one short step to the event, tnext kept
      {0., 1., 0.25, 0.25, 0.25},      // an exact fit keeps dt
      {0., 1e30, 0.1, 0.1, 0.1},       // no event time pending
      {2., 1., 0.1, 0.1, 2.1},         // event time already passed
      {1., 1.5, 0.2, 0.5 / 3, 1. + 0.5 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " " << c.tnext << " " << c.dt);
    t = c.t;
    tnext = c.tnext;
    EXPECT_DOUBLE_EQ(dtnext(c.dt), c.step);
    EXPECT_DOUBLE_EQ(tnext, c.tnext_after);
  }
}

TEST(Dtnext, AStepThatRoundsJustShortIsShortened) {
  // 1.7 / 0.05 gives 34 steps, but 34 steps of 0.05 overshoot 1.7 by a hair.
  t = 0.;
  tnext = 1.7;
  double step = dtnext(0.05);
  // Compared exactly, because the result and 0.05 differ only in the last bits, which
  // EXPECT_DOUBLE_EQ would accept as equal.
  EXPECT_EQ(step, 1.7 / 34);
  EXPECT_LT(step, 0.05);
  EXPECT_EQ(tnext, step);
}

TEST(Dtnext, Checks) {
  t = 0.;
  tnext = 1.;
  EXPECT_DEATH(dtnext(0.), "Assertion `dt > 0.' failed");
  // 1 / 1e-10 is 1e10 steps, more than an int can count.
  EXPECT_DEATH(dtnext(1e-10), "Assertion `n < INT_MAX' failed");
}

}  // namespace
}  // namespace oc
