// The faithful mode's frame writer: one planned frame into its bytes (extensions, descriptor,
// colour table, image data), on any thread. A frame of at most 256 colours is written exactly, in
// the shortest of the ways that can win: every pixel drawn, unchanged pixels left to show
// through, or each of those taking its colour or the transparent index, chosen for the fewest
// runs (FewestRuns), each with the global table where it serves, else a local one; a long winner
// coded again with the full table kept where that pays (CompressWithChoices). A frame of more
// colours is reduced by the model (octree, each pixel its nearest colour). The model of gif/ writes
// the records; the exact frames' image data is coded here with choices the model's encoder does not
// make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/core/faithful/frame_job.h"
#include "app/core/faithful/global_table.h"

namespace faithful {

std::vector<uint8_t> WriteFrame(const TFaithfulJob& Job, uint32_t ScreenWidth,
                                uint32_t ScreenHeight, const TGlobalTable& Global);
// Each pixel takes its index or its alternative, whichever gives the fewest runs of one index in
// the order the pixels are coded: the choice of a pixel on screen between its colour and the
// transparent index that makes the longest LZW strings of a screen's flat areas (a pass over two
// states a pixel). Answers the number of runs.
size_t FewestRuns(uint8_t* Indices, const uint8_t* Alternative, size_t Count);
// What writing one frame of a Width x Height screen holds at most besides its job.
int64_t WriteFrameBytes(uint32_t Width, uint32_t Height);

}  // namespace faithful
