/* Every header of the formats layer must stay valid C11: this file compiles each of them as C in
 * every build, with their layout checks. */
#include "formats/coreformat.h"
#include "formats/fmtassert.h"
#include "formats/msgfile.h"
#include "formats/objname.h"
#include "formats/pmfile.h"
#include "formats/pmrecords.h"
#include "formats/shmlayout.h"

/* One use of each header's records, so that a C compiler sees every type. */
int qal_formats_are_c(void) {
    return (int)(sizeof(QalCoreHeader64) + sizeof(QalCoreContext32) + sizeof(QalMsgCtlHeader) +
                 sizeof(QalPmManage) + sizeof(QalPmServed) + sizeof(QalShmHeader) +
                 QAL_OBJ_NAME_COUNT);
}
