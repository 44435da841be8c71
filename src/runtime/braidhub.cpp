// Start-up, main loop and watchdog.
#include <stdio.h>

#include "runtime/braidhub.h"
#include "runtime/definitions.h"

// Placeholder until the start-up sequence lands: prints the version only.
int braidhub_main(int, char **) {
    printf("Soft version : %s\n", SOFT_VERSION);
    return 0;
}
