// privateTmp: gives the calling process, and every process it starts after,
// a /tmp of its own: a tmpfs in a mount namespace of its own, into which
// everything the old /tmp held is bound back but the window program's own
// lock folders for the users the tests run it as (the caller and "nobody":
// "mabrel-UID" and "mabrel-UID.1" to ".9"), so a build that lies under /tmp
// still runs, whatever its name.
//
// The window program keeps its one-copy-per-user lock in a fixed place under
// /tmp, so tests that start the real program, running beside each other and
// beside a copy the user may have open, each need their own. Call it before
// the process starts a thread (before QApplication). Linux only, and only
// where the process may make a mount namespace (root); false elsewhere.
#pragma once

namespace mabrel::testing {

bool privateTmp();

// For the tests that start the real program: whether its copies can be kept
// apart from any other copy. On Windows the lock's place follows TEMP and
// USERNAME, which each test sets for its copies, so nothing is needed here;
// elsewhere it is privateTmp(), with the same call-before-threads rule.
bool isolateProgramCopies();

}  // namespace mabrel::testing
