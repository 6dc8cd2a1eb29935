#pragma once

// Descriptors 0, 1 and 2 of a program started with some of them closed (by a
// launcher, a service manager, `0<&- 2>&-`). Left closed, each is the next
// number a pipe, socket or file gets: a child's set-up then puts its own
// stream over that pipe's copy, and this program's reads and writes of the
// stream go to whatever took the number.
namespace StandardStreams {

// Opens each of 0, 1 and 2 that is closed on /dev/null, 0 for reading and
// the others for writing, inherited by children like any standard stream.
// Called first thing in main(), and again by every component before it starts
// a child or opens a descriptor it keeps, so the libraries behave the same in
// a process that never ran main()'s start-up. Cheap when nothing is missing
// (three fcntl calls). Safe from any thread and repeatedly; it must not run
// while another thread is closing 0, 1 or 2. Does nothing on Windows.
void openMissing();

// Whether openMissing() put /dev/null on `fd` (0, 1 or 2): the program was
// started without that stream. What is written there is discarded, as git
// discards it; an answer whose one reader gave the program that stream
// (askpass, a host's announcement) has no reader then. False on Windows.
[[nodiscard]] bool wasMissing(int fd);

#ifndef _WIN32
// Moves `fd`, when it is 0, 1 or 2, to a close-on-exec number above them and
// closes the old one. False, with `fd` left as it was, when it cannot move.
[[nodiscard]] bool moveAbove(int &fd);
#endif

} // namespace StandardStreams
