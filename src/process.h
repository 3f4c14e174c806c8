// The one way this project starts other programs.
//
// Programs are started from argument lists (argv[0] looked up on PATH); no
// shell ever sees a file name or an option unless the caller runs a fixed
// script with its data passed as positional words. Children start with
// default signal handling and an empty signal mask, and inherit only their
// standard descriptors (everything this project opens is close-on-exec).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace oc {

struct SpawnOptions {
  // Redirects the child's standard output to this file (created or
  // truncated, mode 0666 less the umask); empty keeps ours.
  std::string stdout_file;
  // Redirects the child's standard input from /dev/null (process_run only;
  // process_open in mode "w" always connects its stdin to the stream).
  bool stdin_null = false;
  // Redirects the child's standard error to /dev/null.
  bool stderr_null = false;
  // Gives the child this descriptor of ours (which may be close-on-exec)
  // as its standard output; -1 keeps ours. Takes the place of stdout_file.
  int stdout_fd = -1;
};

// Starts the program with a pipe: mode "w" gives a stream writing to the
// child's standard input, mode "r" a stream reading its standard output.
// Returns nullptr (errno set) when the pipe or the program cannot be
// started; nothing is left behind then.
FILE* process_open(const std::vector<std::string>& argv, const char* mode,
                   const SpawnOptions& options = {});

// True when the stream was returned by process_open and not yet closed.
bool process_owns(FILE* stream);

// Closes a stream from process_open and waits for its child. Returns the
// child's wait status, or -1 for a stream process_open did not open (which
// is left alone).
int process_close(FILE* stream);

// Starts the program and waits for it. Returns its wait status, or -1 when
// it could not be started.
int process_run(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of
// killing the process. Called once by every program of ours that writes to
// pipes or sockets.
void ignore_sigpipe();

}  // namespace oc
