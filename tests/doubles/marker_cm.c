/* A library that is no control module (it has no ULVAPI_Init) and that shows it was loaded: its
   constructor creates "marker_cm.loaded" in the current directory. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void marker_cm_loaded(void) {
    int fd = open("marker_cm.loaded", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

int ULVAPI_Term(void) { return 0; }
