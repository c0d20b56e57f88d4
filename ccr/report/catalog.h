// The message catalogue: the process-wide state of the open control and text files, the locale,
// the destination mask, and the system-name suffix. One thread at a time (no lock).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "formats/msgfile.h"

namespace ccr::msg {

constexpr int kLocaleSize = 16;             // at most 15 characters
constexpr int kSuffixLimit = 64;            // the suffix holds at most 63 characters
constexpr uint32_t kReserveSize = 0x80000;  // 512 KiB, given back to print when memory is short
constexpr int32_t kDefaultDestinationMask = 13;

// Destination mask bits (QALMSGPRINT): which modes copy their message into the report log.
constexpr int32_t kMaskConsoleReport = 4;     // modes 'c' and 'n'
constexpr int32_t kMaskPrintReport = 2 | 16;  // modes 'p' and 'l'

struct CatalogState {
    int32_t open_count = 0;    // opens not yet matched by a close (negative after extra closes)
    int32_t control_fd = -1;   // the open control file; -1: the catalogue is closed
    MsgCtlHeader header = {};  // as read at the last first open
    FILE* text = nullptr;      // the open text file
    void* reserve = nullptr;   // kReserveSize bytes of page memory, held while open
    char locale[kLocaleSize] = "";
    int32_t destination_mask = kDefaultDestinationMask;
};

CatalogState& catalog();

// Rebuilds the system-name suffix from the header's suffix format and the message system name
// (empty when the name is empty).
void build_suffix();

// Gives the reserve back (decommit, then release); nothing when there is none.
void free_reserve();

// The TMP directory the message library receives with every message ("" when unknown).
const char* tmp_directory();

}  // namespace ccr::msg
