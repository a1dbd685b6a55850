#pragma once

#include <malloc.h>

namespace mirelon_pay {

/// Hands the memory freed into malloc's arenas back to the system. Under
/// AddressSanitizer, which replaces malloc, glibc's trim would walk arenas
/// that were never set up: nothing is done there.
inline void give_back_freed_memory() {
#if !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#endif
}

}  // namespace mirelon_pay
