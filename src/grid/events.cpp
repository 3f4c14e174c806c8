/*
 * Keeps a run's events in one growing array closed by an end marker and decides at each step which
 * are due. After events_allocate, event_register copies a record in and init_event sorts its
 * schedule expressions into roles and sets its first iteration or time. A call of events()
 * compares the records with iter and t, fires and advances those due, and leaves the nearest
 * pending time in tnext, which dtnext uses to shorten the time step. Records sharing a name form a
 * chain whose newest member alone decides the schedule.
 */
#include "grid/events.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "fatal.h"

namespace oc {

int iter = 0;
double t = 0.;
int inext = 0;
double tnext = 0.;

Event* Events = nullptr;

namespace {

enum { initialisation = 0, condition = 1, increment = 2 };

// Calls f on every event of the table, in table order.
template <typename F>
void for_each_event(F f) {
  if (!Events) return;
  for (Event* ev = Events; !ev->last; ev++) f(ev);
}

// Calls the action of the event and of every event chained behind it;
// true when any of them asks the run to stop.
bool run_chain(Event* ev, int i, double time) {
  // A stop request does not cut the chain short: the older events still run.
  bool stop = false;
  for (Event* e = ev; e; e = e->next)
    if (e->action && e->action(i, time, e)) stop = true;
  return stop;
}

void run_end_events() {
  for_each_event([](Event* ev) {
    if (ev->i == event_end_iteration) run_chain(ev, iter, t);
  });
}

// Two NULL names count as equal, so unnamed events chain together too.
bool same_name(const char* a, const char* b) {
  return a == b || (a && b && !strcmp(a, b));
}

// An event whose schedule alone decides when the run ends.
bool is_regular(const Event* ev) {
  // An increment without a condition has no end of its own, so it is not regular and cannot keep
  // the run alive.
  const EventExpression* e = ev->expressions;
  return ev->i != event_end_iteration &&
         (e[condition] || (e[initialisation] && !e[increment]) || ev->iterations ||
          ev->times);
}

// Both values count as already passed in events(), so later steps find the event over until
// init_event sets it again.
void end_event(Event* ev) {
  ev->i = -1;
  ev->t = event_no_time;
}

[[noreturn]] void schedule_error(const Event* ev, const char* message) {
  fatal(1, "%s:%d: error: %s\n", ev->file ? ev->file : "", ev->line, message);
}

// Tells the expressions apart by probing them; nothing of the event changes
// when two have the same role.
void classify(Event* ev) {
  EventExpression found[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < ev->expression_count && k < 3; k++) {
    EventExpression e = ev->expressions[k];
    if (!e) continue;
    int i = -123456;
    double time = event_no_time;
    e(&i, &time, ev);
    int role;
    // A condition leaves both probes alone. An assignment gives the same result twice (i = 3, then
    // 3), while an increment moves on: i += 5 gives -123451, then -123446.
    if (i == -123456 && time == event_no_time) {
      role = condition;
    } else {
      int i1 = i;
      double t1 = time;
      e(&i, &time, ev);
      role = (i == i1 && time == t1) ? initialisation : increment;
    }
    if (found[role]) {
      static const char* const messages[3] = {
          "events can only use a single initialisation",
          "events can only use a single condition",
          "events can only use a single increment"};
      schedule_error(ev, messages[role]);
    }
    found[role] = e;
  }
  for (int k = 0; k < 3; k++) ev->expressions[k] = found[k];
  ev->expression_count = 0;
}

}  // namespace

void events_allocate() {
  events_free();
  Events = static_cast<Event*>(calloc(1, sizeof(Event)));
  OC_CHECK(Events != nullptr);
  Events->last = 1;
}

void events_free() {
  if (!Events) return;
  for_each_event([](Event* ev) {
    for (Event* e = ev->next; e;) {
      Event* older = e->next;
      free(e);
      e = older;
    }
  });
  free(Events);
  Events = nullptr;
}

void init_event(Event* ev) {
  if (ev->iterations) {
    ev->i = ev->iterations[0];
    ev->t = event_no_time;
    ev->list_position = 1;
    ev->expressions[condition] = nullptr;
    return;
  }
  if (ev->times) {
    ev->i = -1;
    ev->t = ev->times[0];
    ev->list_position = 1;
    ev->expressions[condition] = nullptr;
    return;
  }
  if (ev->expression_count > 0) classify(ev);
  ev->i = -1;
  ev->t = event_no_time;
  if (EventExpression init = ev->expressions[initialisation]) {
    init(&ev->i, &ev->t, ev);
    // The end may be written to i or to t; it is kept in i, where run_end_events looks.
    if (ev->i == event_end_iteration || ev->t == double(event_end_iteration)) {
      ev->i = event_end_iteration;
      ev->t = event_no_time;
    }
  } else if (EventExpression inc = ev->expressions[increment]) {
    inc(&ev->i, &ev->t, ev);
    // An event with only an increment starts at iteration 0 or time 0.
    if (ev->i != -1) ev->i = 0;
    if (ev->t != event_no_time) ev->t = 0.;
  }
}

Event* event_register(Event event) {
  OC_CHECK(Events);
  OC_CHECK(!event.last);
  int parent = -1, n = 0;
  for (; !Events[n].last; n++)
    if (same_name(Events[n].name, event.name)) {
      OC_CHECK(parent < 0);
      parent = n;
    }
  Event* slot;
  Event* older = nullptr;
  if (parent >= 0) {
    // The older record moves to the heap with its own next intact, so the table keeps one entry
    // per name.
    older = static_cast<Event*>(malloc(sizeof(Event)));
    OC_CHECK(older != nullptr);
    *older = Events[parent];
    slot = &Events[parent];
    *slot = event;
    slot->next = older;
  } else {
    Event* grown = static_cast<Event*>(realloc(Events, (n + 2) * sizeof(Event)));
    OC_CHECK(grown != nullptr);
    Events = grown;
    slot = &Events[n];
    *slot = event;
    slot->next = nullptr;
    memset(&Events[n + 1], 0, sizeof(Event));
    Events[n + 1].last = 1;
  }
  try {
    init_event(slot);
  } catch (const FatalError&) {
    // A malformed schedule leaves the table as it was.
    if (older) {
      *slot = *older;
      free(older);
    } else {
      memset(slot, 0, sizeof(Event));
      slot->last = 1;
    }
    throw;
  }
  return slot;
}

int events(bool action) {
  // Starting afresh here keeps an events(false) at iteration 0 from using up the first occurrence
  // of an event.
  if (iter == 0) for_each_event(init_event);
  inext = event_no_iteration;
  tnext = event_never;

  bool none_regular = true;
  for_each_event([&](Event* ev) {
    if (is_regular(ev)) none_regular = false;
  });

  bool some_regular_alive = false;
  bool stopped = false;
  for_each_event([&](Event* ev) {
    if (stopped) return;
    EventExpression cond = ev->expressions[condition];
    EventExpression inc = ev->expressions[increment];
    // Both must have passed; an unset i or t counts as passed, so the one in use decides.
    bool over = iter > ev->i && t > ev->t;
    if (!over && cond) {
      int i = iter;
      double time = t;
      over = !cond(&i, &time, ev);
    }
    // The relative margin still fires an event when rounding leaves t just short of its time.
    if (!over && (ev->i == iter || std::fabs(t - ev->t) <= t * 1e-9)) {
      if (action && run_chain(ev, iter, t)) {
        end_event(ev);
        run_end_events();
        stopped = true;
        return;
      }
      if (ev->iterations) {
        ev->i = ev->iterations[ev->list_position++];
        if (ev->i < 0) over = true;
      }
      if (!over && ev->times) {
        ev->t = ev->times[ev->list_position++];
        if (ev->t < 0.) over = true;
      } else if (!over) {
        if (inc) {
          int before = ev->i;
          inc(&ev->i, &ev->t, ev);
          // An event started by time has i = -1. At iter 7 an increment of 10 gives 9, and adding
          // 8 makes 17, ten iterations on.
          if (before == -1 && ev->i != -1) ev->i += iter + 1;
          // Testing the next occurrence now ends the event at once: with t <= 10 and a next time
          // of 10.5 it no longer holds up the end of the run.
          if (cond) {
            int i = iter + 1;
            double time = ev->t;
            if (!cond(&i, &time, ev)) over = true;
          }
        } else if (ev->expressions[initialisation] && !cond) {
          over = true;  // it ran once
        }
      }
    }
    if (over)
      end_event(ev);
    else if (is_regular(ev))
      some_regular_alive = true;
    if (ev->t > t && ev->t < tnext) tnext = ev->t;
    // End events hold the same number as event_no_iteration, so the strict comparison never counts
    // them as pending.
    if (ev->i > iter && ev->i < inext) inext = ev->i;
  });
  if (stopped) return 0;

  if ((some_regular_alive || none_regular) &&
      (tnext != event_never || inext != event_no_iteration)) {
    // The minimum found above only shows that something is pending; the run advances by single
    // iterations.
    inext = iter + 1;
    return 1;
  }
  if (action) run_end_events();
  return 0;
}

void event(const char* name) {
  for_each_event([name](Event* ev) {
    if (same_name(ev->name, name)) run_chain(ev, 0, 0.);
  });
}

double dtnext(double dt) {
  if (tnext == event_never || tnext <= t) {
    tnext = t + dt;
    return dt;
  }
  OC_CHECK(dt > 0.);
  // n whole steps of dt fit before tnext. With 1 left and dt = 0.3, n = 3 would need steps of
  // 0.333, above dt, so the step is 1/4; with dt = 2, n is 0 and the step is 1.
  double n = std::trunc((tnext - t) / dt);
  OC_CHECK(n < INT_MAX);
  if (n == 0.) return tnext - t;
  double d = (tnext - t) / n;
  double step = dt;
  if (d > dt * 1.000000001)
    step = (tnext - t) / (n + 1.);
  else if (d < dt)
    step = d;
  tnext = t + step;
  return step;
}

}  // namespace oc
