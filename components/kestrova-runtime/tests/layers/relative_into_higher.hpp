// A gateway file that reaches a private header of the account folder by a
// relative path: the include check refuses it.
#include "kestrova/runtime/models/models.hpp"
#include "../account/account_http.hpp"
