// A library that says it was loaded: as it loads, it appends its name to the
// file that QB_MARKER_FILE names. A certificate database's module list that
// names it shows whether a process opened that database, and as whom.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void markLoaded(void) {
    const char* path = getenv("QB_MARKER_FILE");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char line[64];
    const int n = snprintf(line, sizeof line, "loaded by uid %u\n", (unsigned)geteuid());
    if (n > 0 && write(fd, line, (size_t)n) < 0)
        perror(path);
    close(fd);
}

// No slots: NSS refuses the module once it has loaded it.
int C_GetFunctionList(void** list) {
    (void)list;
    return 5;  // CKR_GENERAL_ERROR
}
