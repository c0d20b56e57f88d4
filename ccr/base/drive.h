// Internal interface of the drive functions.
#pragma once

#include <stdint.h>

namespace ccr::util {

// CcrFreeSpaceCheck's verdict on a drive's figures: 0 when bytes, rounded up to whole clusters
// of per_cluster sectors of per_sector bytes, fit in free_clusters; 20 when they do not; 2 when
// the figures give no cluster size.
int32_t free_space_verdict(uint32_t bytes, uint32_t per_cluster, uint32_t per_sector,
                           uint32_t free_clusters);

}  // namespace ccr::util
