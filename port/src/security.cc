// Security descriptors are recorded and nothing more: every object and pipe the port makes gets
// port::object_mode() (owner and group, never others' write), whatever a descriptor says. In
// particular a NULL DACL, which means "everyone, full access" on Windows, widens nothing here.
#include <string.h>

#include "port/port.h"

namespace {

BOOL failed(DWORD err) {
    SetLastError(err);
    return FALSE;
}

}  // namespace

extern "C" BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* sd, DWORD revision) {
    if (uint32_t e = port::fault_check("InitializeSecurityDescriptor")) return failed(e);
    if (sd == nullptr) return failed(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return failed(ERROR_UNKNOWN_REVISION);
    memset(sd, 0, sizeof *sd);
    sd->revision = static_cast<BYTE>(revision);
    return TRUE;
}

extern "C" BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* sd, BOOL present, void* dacl,
                                          BOOL defaulted) {
    if (uint32_t e = port::fault_check("SetSecurityDescriptorDacl")) return failed(e);
    if (sd == nullptr) return failed(ERROR_INVALID_PARAMETER);
    if (sd->revision != SECURITY_DESCRIPTOR_REVISION) return failed(ERROR_INVALID_SECURITY_DESCR);
    sd->dacl_present = present ? 1 : 0;
    sd->dacl = present ? dacl : nullptr;
    sd->dacl_defaulted = present && defaulted ? 1 : 0;
    return TRUE;
}
