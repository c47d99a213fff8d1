// Linked into every program of the thread-checked build only.
//
// Qt starts a child process with clone(CLONE_VM | CLONE_VFORK): the child runs in the parent's
// memory, on the calling thread's stack and thread-local storage, until it execs. The thread
// sanitizer's clone() hook takes every clone for a fork and marks the process as "forked while
// multi-threaded" in that shared memory, so the parent itself then dies at its next new thread,
// and the thread that started the child stops seeing synchronisation (every later hand-off from
// it reads as a race). Such a child only sets up and execs, so nothing is lost by hiding it from
// the sanitizer: this clone() goes straight to the C library's.
#include <dlfcn.h>
#include <sched.h>

#include <cstdarg>
#include <cstdlib>
#include <sys/types.h>

namespace {

using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);

CloneFn libc_clone()
{
    static const CloneFn real = [] {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void *symbol = libc ? dlsym(libc, "clone") : nullptr;
        if (!symbol)
            std::abort();
        return reinterpret_cast<CloneFn>(symbol);
    }();
    return real;
}

} // namespace

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    // The optional arguments are read whatever the flags: the C library reads only those its
    // flags ask for.
    va_list rest;
    va_start(rest, arg);
    pid_t *parent_tid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *child_tid = va_arg(rest, pid_t *);
    va_end(rest);
    return libc_clone()(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
