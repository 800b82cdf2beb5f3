// Traces of a server that did not stop by itself: a fatal signal (a crash) is logged with the thread it hit
// before the process ends with it, and a run that ended without its clean stop (a crash, a kill, a power
// loss) is named at the next start. The run marker "conf\vorla_server.running" of the product folder is
// written when a run starts and removed when it stops cleanly; a marker found at the start tells of a run
// that never stopped.
#pragma once

#include <string>

namespace vorla {

// Installs the handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. It writes one line to standard
// error, standard output (the stdout log) and logs\vorla_server.log: "Fatal signal <n> (<name>) in thread
// <thread name> (tid <id>), address 0x<fault address>", then lets the signal end the process as it
// would have without the handler (exit status 128 + n). Async-signal-safe: the handler formats by hand and
// uses only open, write, close and the signal calls. Installed once per process; later calls do nothing.
// A signal that already has a handler (a sanitizer's, which reports more) keeps it.
void install_fatal_signal_handlers();

// The run marker's path: <pf>/Ostrana/conf/vorla_server.running.
std::string get_run_marker_path();

// A run starts: the marker of an earlier run that never stopped is read (its text, "pid <n> started <UTC
// time>", is returned; empty when that run stopped cleanly or there was none), then this run's marker is
// written in its place.
std::string begin_run_marker();
// A run stopped cleanly: its marker goes; or, when `unreported` (an earlier run's marker text that this
// run did not get to report) is not empty, that text is put back for the next start.
void end_run_marker(const std::string& unreported = {});

// Logs (error level) and records in the event database, as a legacy-type event of component
// "vorla_server", that the run named by `previous` (begin_run_marker's text) did not stop cleanly.
void report_unclean_stop(const std::string& previous);

}  // namespace vorla
