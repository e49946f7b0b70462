// A profiles file that reaches up into the conversation folder: the include
// check refuses it.
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
