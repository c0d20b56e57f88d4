/* A tiny shared object for the run-time loading tests. */
__attribute__((visibility("default"))) int port_test_answer(void) { return 42; }
