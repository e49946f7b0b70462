#pragma once

namespace kestrova::base {

// Sets the process's memory allocator up for this system's programs: memory
// freed at the top of the heap stays for reuse (up to 128 MiB) instead of
// going back to the system at every large free, and blocks up to 32 MiB come
// from the heap rather than from a mapping of their own. Loading a long
// conversation allocates and frees tens of megabytes in many blocks; handing
// them back made every load fault its pages in afresh, which cost more than
// building the records. Call once, early in main().
void tune_allocator();

}  // namespace kestrova::base
