#pragma once

namespace launchd {

// What launchctl and the launchd program do first. Descriptors 0, 1 and 2 that the caller left
// closed are opened on /dev/null, so that no pipe or file opened later lands on them and is
// taken for standard output. SIGPIPE is ignored: a reader that went (a FIFO's, a pipe's) is an
// error to handle, never the end of the program. False when that could not be done.
bool prepareProcess();

} // namespace launchd
