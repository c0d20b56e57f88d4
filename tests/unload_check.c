/* A program that loads the client library at run time, waits through it and unloads it while
 * the port's watcher thread still runs (it stays a second after the last sleeper). The port
 * must stay mapped: otherwise the watcher's next turn runs into unmapped code and the process
 * dies by SIGSEGV. The program links no library of the project. A forked child loads the port
 * on its own to make the semaphore and post it.
 *   unload_check LIBTESKCLI LIBTESKPORT IPC_FOLDER: exit 0 when the process lived. */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

typedef void* (*create_fn)(void*, long, long, const char*);
typedef int (*release_fn)(void*, long, long*);
typedef int32_t (*wait_fn)(void*, const void*);

static wait_fn g_wait;
static int32_t g_result = -1;

static void* waiter(void* arg) {
    /* A semaphore descriptor as in the shared area: the name, then the holder. */
    struct {
        char name[16];
        int32_t holder;
        uint8_t rest[12];
    } d;
    memset(&d, 0, sizeof d);
    strcpy(d.name, "unloadcheck");
    d.holder = -1;
    (void)arg;
    g_result = g_wait(&d, NULL);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: unload_check LIBTESKCLI LIBTESKPORT IPC_FOLDER\n");
        return 2;
    }
    setenv("QALPORT_IPCDIR", argv[3], 1);
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return 3;
    pid_t maker = fork();
    if (maker == 0) {
        void* port = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        create_fn create = port ? (create_fn)dlsym(port, "CreateSemaphoreA") : NULL;
        release_fn release = port ? (release_fn)dlsym(port, "ReleaseSemaphore") : NULL;
        void* h = create && release ? create(NULL, 0, 1, "Global\\unloadcheck") : NULL;
        char c = h != NULL ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || h == NULL) _exit(1);
        if (read(go[0], &c, 1) != 1) _exit(1);
        usleep(300000); /* the waiter sleeps by now */
        release(h, 1, NULL);
        usleep(2000000); /* the object lives while the check runs */
        _exit(0);
    }
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 'y') {
        fprintf(stderr, "unload_check: the semaphore could not be made\n");
        return 4;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "unload_check: %s\n", dlerror());
        return 5;
    }
    g_wait = (wait_fn)dlsym(lib, "CcrSemaphorWaitNT");
    if (g_wait == NULL) return 6;
    /* On a thread of its own that ends before the unload: a thread that used the library keeps
     * it loaded until it ends. */
    pthread_t t;
    if (write(go[1], "g", 1) != 1 || pthread_create(&t, NULL, waiter, NULL) != 0) return 7;
    pthread_join(t, NULL);
    if (g_result != 0) {
        fprintf(stderr, "unload_check: the wait failed (%d)\n", (int)g_result);
        return 8;
    }
    dlclose(lib);
    usleep(400000); /* the watcher's next turns */
    kill(maker, SIGKILL);
    waitpid(maker, NULL, 0);
    printf("unload_check: lived through the unload\n");
    return 0;
}
