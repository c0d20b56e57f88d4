// The library's names for the message formatter it shares with the message library (msgfmt/).
#pragma once

#include "msgfmt/format.h"

namespace ccr::msg {

using msgfmt::count_conversions;
using msgfmt::fill_message;
using msgfmt::format_message;
using msgfmt::kInsertSlots;
using msgfmt::kMaxFieldWidth;
using msgfmt::kMaxInserts;
using msgfmt::kTextSize;

}  // namespace ccr::msg
