// A turn file that includes the runtime's assembly, which is above every
// folder: the include check refuses it.
#include "kestrova/runtime/runtime_functions.hpp"
