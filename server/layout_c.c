/* The shared-area header must stay valid C: this file compiles it as C in every build. */
#include "formats/shmlayout.h"

int qalrefd_layout_is_c(void) { return (int)sizeof(QalShmHeader); }
