#include "studio/studio_watch.hpp"
