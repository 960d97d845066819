#pragma once
// Whether this thread has released the interpreter lock for engine work.

namespace velquarix {

// True while this thread runs engine work with the interpreter lock released. It stays true if
// the thread never gets the lock back (the interpreter ends a thread that asks for the lock
// during its exit), so that owners of Python references unwound on the way out leave them alone
// instead of touching them without the lock.
inline thread_local bool t_interpreter_lock_released = false;

}  // namespace velquarix
