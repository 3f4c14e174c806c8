/*
 * Turns the argument text of a command into typed values and writes the JSON descriptor of its
 * parameters. parse_params cuts the text at the closing parenthesis or semicolon, splits it at the
 * commas outside braces and hands each piece to args, which checks its form and lets convert store
 * the numbers. The cutting writes NULs into the caller's buffer, so that buffer must be writable
 * and must outlive the string values, which point into it. Values stored before a failure stay
 * stored.
 */
#include "viewer/parse.h"

#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "grid/cartesian-common.h"
#include "viewer/view.h"

namespace oc {

// Indexed by ParamType, so the order has to follow that enum, as in the types table of
// describe_command.
const char* const param_type_names[] = {"string", "int",    "unsigned", "bool",
                                        "float",  "double", "colormap"};

char* mystrtok(char* text, const char* delimiters, char** next) {
  bool quoted = false;
  for (char* p = text; *p; p++) {
    if (*p == '"') quoted = !quoted;
    else if (!quoted && strchr(delimiters, *p)) {
      *p = '\0';
      *next = p + 1;
      return text;
    }
  }
  *next = nullptr;
  return text;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fflush(stderr);
}

namespace {

// Text without digits gives 0, and whatever follows the number is ignored. Where long is wider
// than int, 3000000000 becomes INT_MAX instead of wrapping.
int to_int(const char* text) {
  const long v = strtol(text, nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

// A double as a float: beyond the float range it is an infinity, as the
// hardware would give, without the undefined conversion.
float to_float(double v) {
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return float(v);
}

// One numeric value into element k of the entry.
void convert(const Param& p, int k, const char* text) {
  switch (p.type) {
    case param_int: static_cast<int*>(p.value)[k] = to_int(text); break;
    case param_unsigned: static_cast<unsigned*>(p.value)[k] = unsigned(to_int(text)); break;
    case param_bool:
      // Text other than the two words is read as a number: "2" is true, and "yes" is false because
      // it has no digits.
      static_cast<bool*>(p.value)[k] =
          !strcmp(text, "true") ? true : !strcmp(text, "false") ? false : to_int(text) != 0;
      break;
    case param_float: static_cast<float*>(p.value)[k] = to_float(strtod(text, nullptr)); break;
    case param_double: static_cast<double*>(p.value)[k] = strtod(text, nullptr); break;
    default: OC_CHECK_AT("./parse", 0, false);
  }
}

}  // namespace

bool args(const Param& p, char* s) {
  switch (p.type) {
    case param_string: {
      if (s[0] != '"') {
        message("expecting a string for '%s' got '%s'\n", p.key, s);
        return false;
      }
      const size_t n = strlen(s);
      // The length test catches a lone quote, which would otherwise count as its own closing
      // quote.
      if (n < 2 || s[n - 1] != '"') {
        message("unterminated quoted string '%s'\n", s);
        return false;
      }
      s[n - 1] = '\0';
      char* v = s + 1;
      // An empty string and one of only white space are both stored as null, so a command sees
      // them alike.
      bool blank = true;
      for (char* c = v; *c && blank; c++) blank = is_blank(*c);
      *static_cast<char**>(p.value) = blank ? nullptr : v;
      return true;
    }
    case param_colormap: {
      static const struct {
        const char* name;
        colormap map;
      } maps[] = {{"jet", jet}, {"cool_warm", cool_warm}, {"gray", gray}, {"randomap", randomap}};
      for (const auto& m : maps)
        if (!strcmp(s, m.name)) {
          *static_cast<colormap*>(p.value) = m.map;
          return true;
        }
      message("unknown colormap '%s'\n", s);
      return false;
    }
    case param_int:
    case param_unsigned:
    case param_bool:
    case param_float:
    case param_double:
      break;
    default:
      OC_CHECK_AT("./parse", 0, false);
  }
  if (s[0] == '"') {
    message("expecting a %s for '%s' got %s\n", param_type_names[p.type], p.key, s);
    return false;
  }
  if (p.cardinality == 0) {
    convert(p, 0, s);
    return true;
  }
  if (s[0] != '{') {
    message("expecting an array for '%s' got %s\n", p.key, s);
    return false;
  }
  char* e = s + 1;
  // With cardinality 3, "{1,2,3}" ends at the brace with k = 2; "{1,2}" also succeeds and leaves
  // the third element as it was. A fourth value is refused at k = 3, when the first three are
  // already stored.
  for (int k = 0;; k++) {
    char* end = strpbrk(e, ",}");
    if (!end) {
      message("expecting an array for '%s' got %s\n", p.key, e);
      return false;
    }
    if (k >= p.cardinality) {
      message("expecting '}' for '%s' got %s\n", p.key, e);
      return false;
    }
    const char delimiter = *end;
    *end = '\0';
    convert(p, k, e);
    if (delimiter == '}') return true;
    e = end + 1;
  }
}

bool parse_params(Param* table, char* arguments) {
  char* rest;
  char* s = mystrtok(arguments, ");", &rest);
  // An empty list is valid and leaves the variables at their earlier values, while a list that
  // begins with a newline fails without a message.
  if (!*s) return true;
  if (*s == '\n') return false;
  int len = 0;
  while (table[len].key) len++;

  int position = 0;
  bool keyed = false;
  while (s) {
    // The piece runs to the next comma outside braces.
    char* next = nullptr;
    // In n={1,2},m=3 the comma at depth 1 is passed over, so the first piece is n={1,2}.
    int depth = 0;
    for (char* c = s; *c; c++) {
      if (*c == '{') depth++;
      else if (*c == '}') depth--;
      else if (*c == ',' && depth == 0) {
        *c = '\0';
        next = c + 1;
        break;
      }
    }
    if (char* equals = strchr(s, '=')) {
      *equals = '\0';
      Param* p = table;
      while (p->key && strcmp(p->key, s)) p++;
      if (!p->key) {
        message("unknown key '%s'\n", s);
        return false;
      }
      if (!args(*p, equals + 1)) return false;
      keyed = true;
    } else {
      // Unnamed values fill the table from its start, so they must come before the first key.
      if (keyed) {
        message("anonymous value '%s' after keys\n", s);
        return false;
      }
      if (position >= len) {
        message("too many parameters: '%s' %d %d\n", s, position, len);
        return false;
      }
      if (!args(table[position++], s)) return false;
    }
    s = next;
  }
  return true;
}

int describe_command(const char* name, const Param* table, char* buffer, int size) {
  int len = 0;
  // len counts the whole text, written or not, while the write position stops at size, where
  // snprintf has no room and stores nothing. With size 10 and a first piece of 15 characters, 9
  // are stored and len is 15; a result of at least size tells the caller that the text was cut.
  auto piece = [&](const char* format, auto... values) {
    const int at = len < size ? len : size;
    const int n = snprintf(buffer + at, size_t(size - at), format, values...);
    if (n > 0) len += n;
  };
  piece("  \"%s\" : {", name);
  for (const Param* p = table; p->key; p++) {
    const bool color = p->type == param_float && p->cardinality == 3 &&
                       (!strcmp(p->key, "fc") || !strcmp(p->key, "lc"));
    static const char* const types[] = {"pstring", "pint",    "punsigned", "pbool",
                                        "pfloat",  "pdouble", "pcolormap"};
    const int n = p->cardinality ? p->cardinality : 1;
    piece("%s    \"%s\": { \"type\": \"%s\", \"cardinality\": %d, \"value\": ",
          p == table ? "\n" : ",\n", p->key, color ? "color" : types[p->type], n);
    switch (p->type) {
      case param_string: case param_colormap: piece("\"%s\"", ""); break;
      case param_int: case param_unsigned: case param_bool: piece("\"%d\"", 0); break;
      default:
        if (p->cardinality == 0) {
          piece("\"%f\"", 0.);
        } else {
          piece("%s", "[");
          for (int k = 0; k < n; k++) piece(k ? ",%f" : "%f", 0.);
          piece("%s", "]");
        }
    }
    piece("%s", " }");
  }
  piece("%s", "\n  }");
  return len;
}

}  // namespace oc
