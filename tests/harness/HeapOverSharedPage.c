/* A Linux library preloaded (LD_PRELOAD) into Wine's loader by scripts/check-wine-process-start.sh.
 *
 * Linux places a program's brk heap at a random address up to 1 GiB above the program. Wine's
 * loader is a program at 0x7d000000, so its heap can begin just below 0x7ffe0000, the address every
 * Windows process must have Windows' shared user data page at. Once the heap lies over that page,
 * the new process cannot map it and ends before it has started; the caller's CreateProcessW fails
 * with ERROR_INTERNAL_ERROR (1359). Wine's preloader holds those addresses before the heap can
 * grow there.
 *
 * This library does on purpose what the random placement does now and then: started with the
 * placement turned off (setarch -R), the heap begins right after the loader, and the library
 * grows it over the page. It appends one line per process to the file named by
 * QV_HEAP_PROBE_LOG: "covered" (the heap now lies over the page), "held" (the addresses were
 * already taken, as the preloader takes them) or "above" (the heap began above the page, so this
 * process proves nothing). */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SHARED_PAGE_START 0x7ffe0000u
#define SHARED_PAGE_END 0x7fff0000u

__attribute__((constructor)) static void growHeapOverSharedPage(void) {
    const char* path = getenv("QV_HEAP_PROBE_LOG");
    if (!path)
        return;
    const uintptr_t start = (uintptr_t)sbrk(0);
    const char* outcome = "above";
    if (start < SHARED_PAGE_START)
        outcome = sbrk((intptr_t)(SHARED_PAGE_END - start)) == (void*)-1 ? "held" : "covered";
    char line[128];
    const int length = snprintf(line, sizeof line, "%d %s %#lx\n", (int)getpid(), outcome, (unsigned long)start);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && length > 0) {
        if (write(fd, line, (size_t)length) < 0) {
            /* nothing to do: the check then finds no line and fails */
        }
    }
    if (fd >= 0)
        close(fd);
}
