// Entry of every test binary that needs no sandbox.
#include <gtest/gtest.h>

#include "support/escaped_exceptions.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tarnwick::testing::watch_for_escaped_exceptions();
    return RUN_ALL_TESTS();
}
