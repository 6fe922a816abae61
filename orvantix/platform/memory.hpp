#pragma once
// The heap's free pages back to the system.

namespace ox::platform {

// Start-up parses whole files (tag definitions, devices) into trees that are
// freed once the server is built; the allocator keeps those pages for reuse
// and the resident size stays that of the peak. Returns them. Safe to call
// from any thread at any time; it takes the allocator's locks for a moment.
void return_free_memory() noexcept;

}  // namespace ox::platform
