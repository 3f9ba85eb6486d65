// The product directory's generation, apart from os_proc.h so that its few users alone depend on it.
#pragma once

#include <cstdint>

// Moves whenever the product directory (OS_PROC_get_prod_dir) is set or first found; read with
// no lock and no trace: what was made of the directory at one generation holds while it stays.
std::uint64_t OS_PROC_prod_dir_generation();
