// Registry lookups of the installation directories, shared by every reader of the registry, and
// the rule for system names.
#pragma once

#include <stdint.h>

#include "port/win.h"

namespace ccr::env {

// The product keys under HKEY_LOCAL_MACHINE.
extern const char kRegKeyQal[];   // the database product: "InstallPath", "DataPath"
extern const char kRegKeyZept[];  // the embedded-SQL client package: "InstallPath"
extern const char kRegKeyYrn[];   // the YRN component: "InstallPath", "DataPath"
extern const char kRegKeyDorq[];  // the YRN component's database-side package: "InstallPath"

// Size of the buffer a registry value is read into; the value itself may fill at most
// kRegValueMax bytes of it (terminator included), so the rest stays zero.
constexpr int kRegValueBuffer = 260;
constexpr uint32_t kRegValueMax = 128;

// Opens key under root, reads the value named value into out (a zeroed buffer of
// kRegValueBuffer bytes) with a size limit of kRegValueMax, and closes the key whether or not the
// read succeeded. 0, or the registry's error code of the first failing call (2 for a missing key
// or value, 234 for a value that does not fit).
int32_t CcrGetRegValue(HKEY root, const char* key, const char* value, char* out);

// Whether name is a system name: 1 to 8 ASCII letters or digits (isalnum in the C locale,
// whatever the process's locale).
bool valid_system_name(const char* name);

}  // namespace ccr::env
