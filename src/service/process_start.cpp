/*
 * Caps the C library allocator at a fixed number of arenas through mallopt, ignoring whether the
 * setting took.
 */
#include "service/process_start.h"

#include <malloc.h>

namespace voxmere::service {

namespace {
constexpr int MALLOC_ARENAS = 2;
}  // namespace

void configure_process() { (void)mallopt(M_ARENA_MAX, MALLOC_ARENAS); }

}  // namespace voxmere::service
