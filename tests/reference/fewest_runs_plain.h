// The plain pass that FewestRuns (app/core/faithful/frame_writer.h) is held to.
#pragma once

#include <cstddef>
#include <cstdint>

// FewestRuns as a pass over two states a pixel, each state's cost kept apart and each choice
// recorded, then walked back.
size_t FewestRunsPlain(uint8_t* Indices, const uint8_t* Alternative, size_t Count);
