/* crashdemo: a client program that fails. It installs the library's exception filter, turns
 * core dumps on, keeps a text on its heap, and then calls code at an address that holds none.
 * The filter writes "CORE" into $QALCOREPATH and the program ends with exit code 2. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "teskcli.h"

int main(void) {
    char* note = malloc(64);
    if (note == NULL) return 1;
    strcpy(note, "a text on the heap of the failing program");
    printf("crashdemo: heap text at %p; now calling address 0x1000\n", (void*)note);
    fflush(stdout);
    CcrSetUnhandledExceptionFilter(CcrExtTopLevelExceptionFilter);
    CcrSetSigFilter(1);
    volatile uintptr_t nowhere = 0x1000;
    ((void (*)(void))nowhere)();
    return 0;
}
