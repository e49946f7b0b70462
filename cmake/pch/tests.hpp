// Precompiled for every test program, on top of common.hpp.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
