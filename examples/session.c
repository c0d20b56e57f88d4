/* A client session with a database server, in C over the public header only: register, connect,
 * run requests, stop one, wait on a wait channel the server posts, and break.
 *
 *   session [SYSTEM]
 *
 * The requests are those of the reference server qalrefd (docs/server.md): 0 hello, 1 echo,
 * 5 "post wait channel W2 after W3 ms" (its reply's first word is the channel's offset).
 *
 * Ctrl-C: the handler only sets a flag (no library call is safe in a signal handler); the main
 * flow looks at it between calls, stops the run id in use, breaks and ends with 130. A call that
 * waits on the server finishes first; a second Ctrl-C ends the program at once (SA_RESETHAND). */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "teskcli.h"

static int failed(const char* step, int32_t code) {
    printf("%-9s failed with %d\n", step, code);
    return 1;
}

static volatile sig_atomic_t interrupted;

static void on_interrupt(int sig) {
    (void)sig;
    interrupted = 1;
}

/* After a Ctrl-C: the run id still in use (or -1) is stopped, the connection broken. */
static int cancel(CcrSysEntry* entry, int32_t runid) {
    if (runid >= 0 && CcrExtStopIdt(entry, runid) == 0)
        printf("cancelled: run id %d stopped\n", (int)runid);
    else
        printf("cancelled: the connection broken\n");
    CcrExtBreak(entry);
    return 130;
}

int main(int argc, char** argv) {
    const char* sysname = argc > 1 ? argv[1] : NULL;
    unsigned char data[128], reply[128];
    CcrSysEntry* entry = NULL;
    int32_t r, runid = -1;
    uint32_t channel;
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);

    /* 1. Register: the server gives this process a slot in its shared area. */
    r = CcrSetProcExitF(sysname, 0, NULL, 0);
    if (r != 0) return failed("register", r);
    printf("register  done: this process has a slot in the server's shared area\n");

    /* 2. Connect: a hello request; the reply names the server; run id 0 is taken. */
    memset(data, 0, sizeof data);
    r = CcrConnectSv(sysname, 0, data, 0, 0, reply, &entry, 0, 1, 0);
    if (r != 0) {
        if (entry != NULL) CcrExtBreak(entry);
        return failed("connect", r);
    }
    printf("connect   done: the server says \"%.128s\"\n", (const char*)reply);
    if (interrupted) return cancel(entry, -1);

    /* 3. Run: an echo request comes back with the same 128 bytes under a new run id. */
    snprintf((char*)data, sizeof data, "hello from process session");
    r = CcrExtRunIdt(entry, 1, data, 0, 0, reply, &runid, 0);
    if (r != 0) return failed("run", r);
    printf("run       echo under run id %d: \"%.128s\"\n", runid, (const char*)reply);
    if (interrupted) return cancel(entry, runid);

    /* 4. Stop that run: the server drops its run identifier and the run id is free again. */
    r = CcrExtStopIdt(entry, runid);
    if (r != 0) return failed("stop", r);
    printf("stop      run id %d stopped\n", runid);

    /* 5. Wait: the server is asked to post wait channel 0 after 200 ms; wait for it, at most
     *    5 s. */
    memset(data, 0, sizeof data);
    r = CcrExtRunIdt(entry, 5, data, 0, 200, reply, &runid, 0);
    if (r != 0) return failed("post", r);
    if (interrupted) return cancel(entry, runid);
    memcpy(&channel, reply, sizeof channel);
    r = CcrExtWaitC(channel, 5, entry);
    if (r != 0 && !interrupted) return failed("wait", r);
    if (interrupted) return cancel(entry, runid);
    printf("wait      the server posted wait channel 0 (at offset 0x%x)\n", channel);

    /* 6. Break: every run identifier still in use is dropped, and the process unregisters. */
    CcrExtBreak(entry);
    printf("break     done: the process has left the server\n");
    return 0;
}
