#include "studio/studio_update.hpp"
