// Interposes open and openat (and their 64-bit names) for the path that
// QB_OPEN_FAULT names and for the swap that QB_SWAP_AT names; see
// CMakeLists.txt.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int shouldFail(const char* path) {
    static int calls;
    const char* setting = getenv("QB_OPEN_FAULT");
    if (!setting || !path)
        return 0;
    char* rest;
    const long error = strtol(setting, &rest, 10);
    const char* space = strchr(rest + 1, ' ');
    if (!space || strcmp(space + 1, path) != 0)
        return 0;
    const int call = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    for (const char* n = rest; n < space;) {
        char* end;
        if (strtol(n + 1, &end, 10) == call) {
            errno = (int)error;
            return 1;
        }
        n = end;
    }
    return 0;
}

// Once, just before the call named family reaches the path that QB_SWAP_AT
// names, moves its folder aside and puts a link to its target in the place.
static void swapBefore(const char* family, const char* path) {
    static int done;
    const char* setting = getenv("QB_SWAP_AT");
    char call[32], at[1024], folder[1024], target[1024];
    if (!setting || !path ||
        sscanf(setting, "%31s %1023s %1023s %1023s", call, at, folder, target) != 4 ||
        strcmp(call, family) != 0 || strcmp(at, path) != 0 ||
        __atomic_exchange_n(&done, 1, __ATOMIC_SEQ_CST))
        return;
    char aside[1100];
    snprintf(aside, sizeof aside, "%s.swapped", folder);
    if (rename(folder, aside) != 0 || symlink(target, folder) != 0)
        abort();
}

static mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// An interposed call: its name, the name of its family for QB_SWAP_AT, its
// parameters in parentheses (path and flags among them) and the arguments it
// passes on.
#define INTERPOSE(name, family, parameters, arguments)   \
    int name parameters {                                \
        va_list args;                                    \
        va_start(args, flags);                           \
        const mode_t mode = modeOf(flags, args);         \
        va_end(args);                                    \
        if (shouldFail(path))                            \
            return -1;                                   \
        swapBefore(family, path);                        \
        int(*next) parameters = dlsym(RTLD_NEXT, #name); \
        return next arguments;                           \
    }

INTERPOSE(open, "open", (const char* path, int flags, ...), (path, flags, mode))
INTERPOSE(open64, "open", (const char* path, int flags, ...), (path, flags, mode))
INTERPOSE(openat, "openat", (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
INTERPOSE(openat64, "openat", (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
