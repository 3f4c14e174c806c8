// The display server owns the table of subscribed commands, the clients'
// controls and the default commands: it greets every new WebSocket client,
// interprets its text messages, replays the subscribed commands under
// geometry capture with standard error captured, streams their result
// frames, and publishes "display.html", which forwards a browser to the
// client page.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_map>

#include "common.h"
#include "viewer/interface.h"
#include "grid/events.h"

namespace oc {

// One subscriber of a command; a socket of -1 ends a list.
struct Subscriber {
  int socket;
  int stamp;  // -1 when new, else the stamp of the last replay it was sent
};

// Command text -> its subscriber list (a malloc'd block ended by socket -1,
// never empty while stored). The map owns its keys.
using strhash = std::unordered_map<std::string, Subscriber*>;

// A value that clients may set.
struct Control {
  char* name;     // owned
  char* tooltip;  // owned, may be null
  void* value;    // the program's int or double
  double min, max;
  int size;       // 4: int, 8: double
};

// The display server's process-global state.
struct DisplayState {
  strhash* commands;
  int sock;        // listening socket, -1 until display_init
  int port;
  char* error;     // error text of the command being sent, or null
  Array* controls; // Control records, in registration order
};
extern DisplayState Display;

// Null, or "@" followed by the default commands sent to new clients.
extern char* display_defaults;
// Share of wall time (percent) that refresh_display may spend updating.
extern int display_usage;
// Non-zero: refresh_display serves clients; negative: paused.
extern int display_play;

// The range of ports the server tries, first and last around the colon.
inline constexpr const char* display_ports = "7100:7200";

// Binds the first free port of display_ports, writes "display.html",
// creates the empty command map and control list and registers
// display_destroy for teardown. Exits 1 when no port binds.
void display_init();

// Creates the empty command map and control list for an already open
// listening socket `sock` bound to `port` (display_init's last steps, for
// servers that bind their own socket).
void display_tables_init(int sock, int port);

// Sets the default commands: replaces them with `replace`, else appends.
void display(const char* commands, bool replace);

// One WebSocket service step with `timeout` ms (-1: no limit), dispatching
// every event; the number of events handled.
int display_poll(int timeout);

// Greets a new client: the interface, controls and defaults messages; a
// client that cannot be sent them is dropped.
void display_onopen(int socket);
// Handles one client message (subscribe, unsubscribe, set a control).
void display_onmessage(int socket, const char* message, int type);
// Removes the client from every command.
void display_onclose(int socket);

// Removes the socket from one command's list; the last one leaving deletes
// the entry (key and list). Returns the iterator after the entry when it
// was deleted, else `entry` itself.
strhash::iterator array_remove(strhash::iterator entry, int socket);

// Deletes a command with all its subscribers; the iterator after it.
strhash::iterator display_forget(strhash::iterator entry);

// The largest result frame a command may give (OCULEN_MAX_RESULT_BYTES,
// from the environment at start, else fixed at build time); a larger one,
// or one whose arrays do not fit the frame's 32-bit lengths, fails the
// command with a message. 0 keeps the cap; returns the cap before the call.
uint64_t display_set_result_limit(uint64_t bytes);

// Queues for one client the failure frame of `command` with `error` as its
// text.
void display_send_failure(int socket, const std::string& command, const std::string& error);

// What one client's subscriptions hold, and the caps on them: at most
// OCULEN_MAX_SUBSCRIPTIONS commands and OCULEN_MAX_SUBSCRIPTION_BYTES bytes
// of command text per client (from the environment at start, else fixed
// at build time). A subscription past either is refused with a failure
// frame and one line on standard error.
struct SubscriptionUse {
  int64_t commands;
  int64_t bytes;
};
SubscriptionUse display_subscription_use(int socket);
void display_set_subscription_caps(int64_t commands, int64_t bytes);

// Registers a control (named `name`, or `variable` when name is null) on an
// int (size 4) or double (size 8) and sends the new controls to every
// client. An existing name is ignored.
void display_control_internal(void* value, const char* name, const char* tooltip,
                              const char* variable, int size, double min, double max);

// The controls message, malloc'd.
char* display_control_json();

// The interface message: the descriptors of a table of writers (ended by
// null; the servers' is oculen_interface) as one JSON object.
std::string display_interface_json(const descriptor_writer* table);

// The client URL: the client page followed by the editor path and this
// host's WebSocket address. Warns on stderr when the host name does not
// resolve (127.0.0.1 is used then).
std::string display_url_text();
// Writes the client URL to the stream.
void display_url(FILE* fp);

// Frees the map, its keys and lists, the controls; removes "display.html"
// and closes the listening socket.
void display_destroy();

// Runs every subscribed command that has a subscriber with a stamp below
// `stamp` and sends each such subscriber its result frame.
void display_update(int stamp);

// The display event's action (serves clients within display_usage) and its
// schedule expression (increments the iteration).
int refresh_display(int i, double t, Event* event);
int refresh_display_expr0(int* i, double* t, Event* event);
// Registers the display event "refresh_display" (./display:798).
void display_register_event();

// Escapes a text for an HTML attribute value.
std::string html_escape(const std::string& text);

}  // namespace oc
