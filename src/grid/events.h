// The event scheduler: the run counters, the process-global event table and
// the step that fires what is due at the current iteration and time.
#pragma once

namespace oc {

struct Event;

// An event's action, called with the iteration and the time; a nonzero
// result asks the run to stop.
using EventAction = int (*)(int i, double t, Event* event);

// A schedule expression. An initialisation or an increment writes the
// iteration and/or the time through the pointers; a condition writes nothing
// and returns its truth value.
using EventExpression = int (*)(int* i, double* t, Event* event);

// Iteration of an event that runs only at the end of the run.
inline constexpr int event_end_iteration = 1234567890;
// Time of an event that has no time schedule.
inline constexpr double event_no_time = -1234567890.0;
// `inext` when no event iteration is pending.
inline constexpr int event_no_iteration = 1234567890;
// `tnext` when no event time is pending.
inline constexpr double event_never = 1e30;

struct Event {
  int last;              // nonzero only in the end marker of the table
  int expression_count;  // expressions not yet classified
  EventAction action;
  // Before classification: the first expression_count entries as written.
  // After: 0 the initialisation, 1 the condition, 2 the increment.
  EventExpression expressions[3];
  int* iterations;       // optional, ended by a negative entry
  double* times;         // optional, ended by a negative entry
  const char* file;
  int line;
  const char* name;
  double t;              // next time, event_no_time for none
  int i;                 // next iteration, -1 for none, event_end_iteration
  int list_position;     // next index into iterations or times
  Event* next;           // the older event of the same name, or NULL
};

// Run counters: current iteration and time, and the next iteration and time
// at which some event is due.
extern int iter;
extern double t;
extern int inext;
extern double tnext;

// The event table, ended by a record whose `last` is nonzero. NULL until
// events_allocate().
extern Event* Events;

// Makes `Events` the end marker alone (any previous table is freed).
void events_allocate();

// Frees every event chained behind a table entry, then the table; `Events`
// becomes NULL.
void events_free();

// Stores a copy of the event (in front of an older event of the same name,
// which is then chained behind it) and prepares its schedule. Returns the
// stored record, valid until the next registration.
Event* event_register(Event event);

// Classifies the event's expressions on first use and sets its first
// iteration and time. Two conditions, initialisations or increments are a
// fatal error (status 1).
void init_event(Event* ev);

// One scheduler step at `iter` and `t`: fires what is due when `action` is
// set, advances the schedules and sets `inext` and `tnext`. Returns 1 while
// some event remains scheduled, 0 when the run is over (the end events have
// then run, when `action` is set).
int events(bool action);

// Runs the action of every event of that name, and of the events chained
// behind it, at iteration 0 and time 0.
void event(const char* name);

// The time step to use instead of dt so that the run lands on the next event
// time; sets `tnext` to `t` plus that step.
double dtnext(double dt);

}  // namespace oc
