/*
 * Keeps the display server's tables and handles its WebSocket traffic. display_poll takes a batch
 * of events and passes each to the open, message or close handler, which greet a client, edit the
 * command map and controls, or remove the client. Subscribing adds a list entry and a per-client
 * tally, and each path that removes a subscriber also reduces that tally. The command map, the
 * controls and the tally are shared, unlocked globals; the map and controls must be created by
 * display_tables_init before a handler runs, and display_destroy frees them.
 */
#include "display/display.h"

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "check.h"
#include "fatal.h"
#include "settings.h"
#include "viewer/interface.h"
#include "ws/ws.h"

namespace oc {

// The null tables and the socket of -1 let display_destroy run before initialization: it then
// frees no tables and closes no descriptor.
DisplayState Display = {nullptr, -1, 0, nullptr, nullptr};
char* display_defaults = nullptr;
// With 20, refresh_display starts a new timed update once the last one took at most a fifth of the
// time since it began: after an update of 1 s, the next waits until 5 s after that start.
int display_usage = 20;
int display_play = 0;

namespace {

constexpr const char* html_file = "display.html";

int64_t max_subscriptions = setting("OCULEN_MAX_SUBSCRIPTIONS", OCULEN_MAX_SUBSCRIPTIONS, 0, INT64_MAX);
int64_t max_subscription_bytes =
    setting("OCULEN_MAX_SUBSCRIPTION_BYTES", OCULEN_MAX_SUBSCRIPTION_BYTES, 0, INT64_MAX);

// What each client's subscriptions hold, by socket; a client without any
// has no entry.
std::unordered_map<int, SubscriptionUse> subscription_use;

// Pairs with use_remove, which must be given the same byte count. Subscribing passes strlen of the
// text and removal passes the key's size; these agree because the key is built from that same
// null-terminated text.
void use_add(int socket, size_t bytes) {
  SubscriptionUse& u = subscription_use[socket];
  u.commands++;
  u.bytes += int64_t(bytes);
}

void use_remove(int socket, size_t bytes) {
  auto u = subscription_use.find(socket);
  if (u == subscription_use.end()) return;
  u->second.bytes -= int64_t(bytes);
  // Erasing at zero keeps the table limited to clients that hold at least one command.
  if (--u->second.commands <= 0) subscription_use.erase(u);
}

// Why a client may not subscribe to one more command of `bytes` bytes, or
// empty when it may.
std::string subscription_refusal(int socket, size_t bytes) {
  SubscriptionUse u = display_subscription_use(socket);
  char text[200];
  if (u.commands >= max_subscriptions) {
    snprintf(text, sizeof text,
             "subscription refused: the client holds %" PRId64 " commands, the most OCULEN_MAX_SUBSCRIPTIONS allows",
             u.commands);
    return text;
  }
  // The held bytes are subtracted from the cap instead of added to the new size, so a cap near
  // INT64_MAX cannot overflow the test. With a cap of 100 and 90 held, 10 bytes pass and 11 are
  // refused. If the cap was lowered below what is held, the difference is negative and any new
  // command is refused.
  if (int64_t(bytes) > max_subscription_bytes - u.bytes) {
    snprintf(text, sizeof text,
             "subscription refused: the client's command texts would total %" PRId64
             " bytes, more than OCULEN_MAX_SUBSCRIPTION_BYTES (%" PRId64 ")",
             u.bytes + int64_t(bytes), max_subscription_bytes);
    return text;
  }
  return "";
}

// Gives freed memory back to the system once a client is gone: what it
// held (command texts, queued results) was often small blocks that would
// otherwise stay in the process.
void give_back_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
constexpr int descriptor_window = 4096;
bool html_written = false;  // by this process, so teardown removes it

// Null stays null, which lets a control go without a tooltip. The copy comes from strdup, so its
// owner releases it with free.
char* copy_text(const char* text) {
  if (!text) return nullptr;
  char* copy = strdup(text);
  OC_CHECK(copy);
  return copy;
}

int subscriber_count(const Subscriber* list) {
  int n = 0;
  while (list[n].socket != -1) n++;
  return n;
}

bool holds(const Subscriber* list, int socket) {
  for (const Subscriber* s = list; s->socket != -1; s++)
    if (s->socket == socket) return true;
  return false;
}

// Grows the list to its element count plus two: the new one and the end.
Subscriber* subscriber_append(Subscriber* list, int socket) {
  int n = list ? subscriber_count(list) : 0;
  // A null list counts as zero subscribers and gets two records, the first subscriber and the end
  // mark. The block may move, so the caller must store the returned pointer.
  auto* grown = static_cast<Subscriber*>(realloc(list, sizeof(Subscriber) * size_t(n + 2)));
  OC_CHECK(grown);
  // A stamp of -1 is below any non-negative update stamp, so the next display_update sees this
  // subscriber as waiting.
  grown[n] = {socket, -1};
  grown[n + 1] = {-1, -1};
  return grown;
}

Control* controls_begin() { return static_cast<Control*>(Display.controls->data); }
int controls_count() { return int(Display.controls->length / int64_t(sizeof(Control))); }

// Takes a length because the name in a client message ends at a colon, not at a null. Comparing
// the full stored length first keeps "DT" from matching a control named "DTmax".
Control* find_control(const char* name, size_t length) {
  Control* c = controls_begin();
  for (int i = 0; i < controls_count(); i++)
    if (strlen(c[i].name) == length && !strncmp(c[i].name, name, length)) return &c[i];
  return nullptr;
}

// Sends a whole text frame to one client; false when any of it failed.
bool send_text(int socket, const char* text) {
  long sent = ws_sendframe_txt(socket, text, 0);
  return sent >= 0 && size_t(sent) == strlen(text);
}

// Drops a client: its socket closed, its slot freed, out of every command.
void drop_client(int socket) {
  ws_release_client(socket);
  display_onclose(socket);
}

// Truncation toward zero; values beyond the int's range (which an
// unbounded control accepts) saturate, and NaN gives 0.
int truncate_to_int(double v) {
  // NaN fails both range tests below and would reach the cast, which is undefined for NaN and for
  // values outside int. In range, 2.9 gives 2 and -2.9 gives -2; 1e12 gives INT_MAX.
  if (std::isnan(v)) return 0;
  if (v >= double(INT_MAX)) return INT_MAX;
  if (v <= double(INT_MIN)) return INT_MIN;
  return int(v);
}

void free_display_defaults() {
  free(display_defaults);
  // A null pointer makes a later display() start again from "@" and register this cleanup anew.
  display_defaults = nullptr;
}

}  // namespace

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string display_url_text() {
  char host[1024];
  if (gethostname(host, sizeof host) < 0) host[0] = '\0';
  // A host name that fills the buffer may come back without its terminator, so the last byte is
  // set in any case.
  host[sizeof host - 1] = '\0';
  const char* name = "127.0.0.1";
  hostent* entry = gethostbyname(host);
  if (entry && entry->h_name) {
    name = entry->h_name;
  } else {
    fprintf(stderr, "src/display:%d: warning: gethostbyname(\"%s\") returned NULL\n", 707, host);
    fflush(stderr);
  }
  return client_page() + "/three.js/editor/index.html?ws://" + name + ":" + std::to_string(Display.port);
}

void display_url(FILE* fp) {
  std::string url = display_url_text();
  fputs(url.c_str(), fp);
}

void display_tables_init(int sock, int port) {
  Display.sock = sock;
  Display.port = port;
  Display.commands = new strhash();
  Display.controls = array_new();
}

void display_init() {
  int first = atoi(display_ports);
  // The first atoi stops at the colon; this one reads from just after it.
  int last = atoi(strchr(display_ports, ':') + 1);
  int sock = -1, port = first;
  // The increment also runs after the successful open, so port ends one past the bound one. If
  // 7100 opens, the loop leaves 7101, hence port - 1 below.
  for (; port <= last && sock < 0; port++) sock = ws_socket_open(port);
  if (sock < 0) {
    char message[64];
    snprintf(message, sizeof message, "display(): could not open port '%s'", display_ports);
    perror(message);
    fatal_exit(1);
  }
  // Must come before the page is written, because display_url_text reads Display.port.
  display_tables_init(sock, port - 1);

  if (FILE* fp = fopen(html_file, "w")) {
    std::string url = html_escape(display_url_text());
    fprintf(fp, "<head><meta http-equiv=\"refresh\" content=\"0;URL=%s\"></head>\n", url.c_str());
    fclose(fp);
    html_written = true;
  } else {
    // Failing to write the page is only reported; the server still runs, and html_written stays
    // false so teardown leaves the file alone.
    perror(html_file);
  }
  free_solver_func_add(display_destroy);
}

void display(const char* commands, bool replace) {
  if (!display_defaults) free_solver_func_add(free_display_defaults);
  // The old defaults are copied into text before they are freed below. Appending "a" and then "b"
  // gives "@ab"; replacing with "c" then gives "@c".
  std::string text = replace || !display_defaults ? std::string("@") : std::string(display_defaults);
  text += commands;
  free(display_defaults);
  display_defaults = copy_text(text.c_str());
}

std::string display_interface_json(const descriptor_writer* table) {
  std::string out = "{\n";
  std::vector<char> window(descriptor_window);
  for (int i = 0; table[i]; i++) {
    // The window is reused for each writer, so this clears the previous descriptor in case the
    // next writer leaves it untouched.
    window[0] = '\0';
    int n = table[i](window.data(), descriptor_window);
    size_t length = strnlen(window.data(), descriptor_window);
    // The shorter of the returned count and the text up to the first null is kept. A count larger
    // than the window, as snprintf gives on truncation, or a negative one leaves the bounded text
    // length in force.
    if (n >= 0 && size_t(n) < length) length = size_t(n);
    if (i > 0) out += ",\n";
    out.append(window.data(), length);
    out += "\n";
  }
  out += "}";
  return out;
}

// Builds the message from the current values behind the pointers, so it must be rebuilt after each
// change. The leading '#' is the same mark that display_onmessage expects on a control setting.
// Doubles are printed with %g, six significant digits: 0.123456789 goes out as 0.123457.
char* display_control_json() {
  std::string out = "#{";
  char piece[512];
  Control* c = controls_begin();
  for (int i = 0; i < controls_count(); i++) {
    out += i == 0 ? " " : ",";
    out += "\n  \"";
    out += c[i].name;
    out += "\": { ";
    if (c[i].tooltip) {
      out += "\"tooltip\": \"";
      out += c[i].tooltip;
      out += "\", ";
    }
    if (c[i].size == 4)
      snprintf(piece, sizeof piece, "\"type\": \"int\", \"value\": %d, \"min\": %g, \"max\": %g",
               *static_cast<int*>(c[i].value), c[i].min, c[i].max);
    else if (c[i].size == 8)
      snprintf(piece, sizeof piece, "\"type\": \"double\", \"value\": %g, \"min\": %g, \"max\": %g",
               *static_cast<double*>(c[i].value), c[i].min, c[i].max);
    else
      OC_CHECK_AT("./display", __LINE__, false);
    out += piece;
    out += " }";
  }
  out += "}";
  return copy_text(out.c_str());
}

void display_control_internal(void* value, const char* name, const char* tooltip,
                              const char* variable, int size, double min, double max) {
  if (size != 4 && size != 8) OC_CHECK_AT("./display", __LINE__, false);
  const char* key = name ? name : variable;
  if (find_control(key, strlen(key))) return;
  // The record owns its two text copies but only borrows value. Later client messages write
  // through that pointer, so the variable must live as long as the control.
  Control c = {copy_text(key), copy_text(tooltip), value, min, max, size};
  array_append(Display.controls, &c, sizeof c);
  char* json = display_control_json();
  ws_sendframe_txt(-1, json, 1);
  free(json);
}

strhash::iterator array_remove(strhash::iterator entry, int socket) {
  Subscriber* list = entry->second;
  int n = subscriber_count(list);
  int at = 0;
  while (at < n && list[at].socket != socket) at++;
  if (at == n) return entry;
  // Must precede the erase below, which destroys the key whose size is read here.
  use_remove(socket, entry->first.size());
  if (n == 1) {
    free(list);
    return Display.commands->erase(entry);
  }
  // Moves the end mark along with the later subscribers. With n = 3 and at = 1, two records move:
  // the third subscriber and the mark.
  memmove(list + at, list + at + 1, sizeof(Subscriber) * size_t(n - at));
  return entry;
}

// Takes the command off every subscriber's tally before erasing it. replay calls this for a
// command that failed with an error text, so it no longer counts against the caps and runs again
// only after a new subscription.
strhash::iterator display_forget(strhash::iterator entry) {
  for (const Subscriber* s = entry->second; s->socket != -1; s++) use_remove(s->socket, entry->first.size());
  free(entry->second);
  return Display.commands->erase(entry);
}

SubscriptionUse display_subscription_use(int socket) {
  auto u = subscription_use.find(socket);
  return u == subscription_use.end() ? SubscriptionUse{0, 0} : u->second;
}

// A negative argument leaves that cap unchanged. Lowering a cap keeps existing subscriptions and
// affects only new ones.
void display_set_subscription_caps(int64_t commands, int64_t bytes) {
  if (commands >= 0) max_subscriptions = commands;
  if (bytes >= 0) max_subscription_bytes = bytes;
}

void display_onclose(int socket) {
  for (auto entry = Display.commands->begin(); entry != Display.commands->end();) {
    // The returned iterator equals entry when the command stays, and the loop then steps on
    // itself. After a deletion it is already the following command, and stepping again would skip
    // one.
    auto next = array_remove(entry, socket);
    entry = next == entry ? std::next(entry) : next;
  }
  subscription_use.erase(socket);
  give_back_memory();
}

void display_onopen(int socket) {
  std::string interface = display_interface_json(oculen_interface);
  char* controls = display_control_json();
  bool ok = send_text(socket, interface.c_str()) && send_text(socket, controls) &&
            (!display_defaults || send_text(socket, display_defaults));
  free(controls);
  // A client that missed part of the greeting is dropped at once, so display_poll checks the
  // socket's state before handling its later messages in the same batch.
  if (!ok) drop_client(socket);
}

void display_onmessage(int socket, const char* message, int type) {
  if (type != ws_event_text) {
    fprintf(stderr, "display_onmessage: error: unexpected message type '%d'\n", type);
    fflush(stderr);
    return;
  }
  if (!message) {
    fputs("error receiving data on websocket\n", stderr);
    fflush(stderr);
    return;
  }
  // The first character selects the action and the rest is its argument: "#name:value" sets a
  // control, "+command" subscribes and "-command" unsubscribes.
  const char* rest = message + 1;
  switch (message[0]) {
    case '#': {
      const char* colon = strchr(rest, ':');
      if (!colon) return;
      Control* c = find_control(rest, size_t(colon - rest));
      if (!c) return;
      double v = atof(colon + 1);
      // Bounds apply only when min is below max, so equal bounds such as 0 and 0 mean unbounded.
      // With bounds 0 and 10, "12.7" is stored as 10. Clamping comes before truncation to int.
      if (c->min < c->max) v = v < c->min ? c->min : v > c->max ? c->max : v;
      if (c->size == 4) {
        *static_cast<int*>(c->value) = truncate_to_int(v);
      } else {
        *static_cast<double*>(c->value) = v;
      }
      char* json = display_control_json();
      ws_sendframe_txt(-socket, json, 1);
      free(json);
      return;
    }
    case '-': {
      auto entry = Display.commands->find(rest);
      if (entry != Display.commands->end()) array_remove(entry, socket);
      return;
    }
    case '+': {
      auto entry = Display.commands->find(rest);
      // Checked before the caps, so repeating a subscription is neither counted twice nor refused.
      if (entry != Display.commands->end() && holds(entry->second, socket)) return;
      size_t length = strlen(rest);
      std::string refusal = subscription_refusal(socket, length);
      if (!refusal.empty()) {
        fprintf(stderr, "display: client %d: %s\n", socket, refusal.c_str());
        fflush(stderr);
        display_send_failure(socket, rest, refusal);
        return;
      }
      // Done only after the refusal test, so a refused command leaves no entry behind. The null
      // list lasts just until the next statement; other code walks stored lists without testing
      // for null.
      if (entry == Display.commands->end()) entry = Display.commands->try_emplace(rest, nullptr).first;
      entry->second = subscriber_append(entry->second, socket);
      use_add(socket, length);
      return;
    }
    default:
      fprintf(stderr, "display_onmessage: error: unknown message type '%s'\n", message);
      fflush(stderr);
  }
}

int display_poll(int timeout) {
  WsEvent* events = ws_socket_poll(Display.sock, timeout);
  if (!events) return 0;
  int n = 0;
  for (WsEvent* e = events; e->socket != -1; e++, n++) {
    switch (e->type) {
      case ws_event_open: display_onopen(e->socket); break;
      case ws_event_text:
      case ws_event_binary:
        // A client dropped while this list was handled: what it sent
        // before must not outlive it (its socket's number may come back).
        if (ws_get_state(e->socket) >= 0)
          display_onmessage(e->socket, reinterpret_cast<const char*>(e->message), e->type);
        break;
      case ws_event_close: display_onclose(e->socket); break;
      default: OC_CHECK_AT("./display", __LINE__, false);
    }
    // Each message is freed here after its handler returns, so a handler must copy what it keeps,
    // as the map does with its key.
    free(e->message);
  }
  free(events);
  return n;
}

// Pointers are nulled and the socket reset as they are released, so a second call finds nothing
// left to free. The controls' values are left alone, since they belong to the program.
void display_destroy() {
  if (Display.commands) {
    for (auto& entry : *Display.commands) free(entry.second);
    delete Display.commands;
    Display.commands = nullptr;
  }
  subscription_use.clear();
  if (Display.controls) {
    Control* c = controls_begin();
    for (int i = 0; i < controls_count(); i++) {
      free(c[i].name);
      free(c[i].tooltip);
    }
    array_free(Display.controls);
    Display.controls = nullptr;
  }
  free(Display.error);
  Display.error = nullptr;
  if (html_written) remove(html_file);
  html_written = false;
  if (Display.sock >= 0) close(Display.sock);
  Display.sock = -1;
}

}  // namespace oc
