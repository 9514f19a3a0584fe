// A chunk is the unit of work of the evaluation: the output written from
// one stretch of a table's row lines. Numbered chunks of output are
// produced on one or two threads and written in
// order. Each thread formats the chunk it took into a buffer of its own; a
// chunk hands its bytes to the stream only in its turn (after every chunk
// before it), so the stream receives exactly what running the chunks one
// after another on one thread would give it. A chunk whose output outgrows
// its thread's buffer waits for its turn and then writes as it goes, so
// memory stays bounded whatever a chunk produces.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>

#include "textio/writer.h"

// Makes chunk `chunk` ready to be worked on, or returns false when there
// are no more chunks. Called for chunks 0, 1, 2, ... in order, one call at
// a time, from either thread.
using ChunkTake = std::function<bool(std::size_t chunk)>;
// Formats chunk `chunk` on thread `worker` (0 or 1) into `out`.
using ChunkWork = std::function<void(std::size_t chunk, int worker, OutputBuffer& out)>;
// Called in chunk `chunk`'s turn, once its bytes are handed over.
using ChunkDone = std::function<void(std::size_t chunk)>;

// Runs the chunks `take` makes on `threads` threads (1 or 2), the calling
// thread among them, writing to `out`. An exception from `take`, `work` or
// `done` stops every thread and is thrown again here, after both stopped.
void run_ordered_chunks(int threads, std::ostream& out, std::size_t buffer_bytes, const ChunkTake& take,
                        const ChunkWork& work, const ChunkDone& done);
