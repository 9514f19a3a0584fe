// A chunk is the unit of work of the evaluation: the output written from
// one stretch of a table's row lines. Numbered chunks of output are
// produced on one or two threads and written in order. Each thread formats
// the chunk it took into a buffer of its own (one per stream: a chunk may
// also write to a second stream); a chunk hands its bytes to the streams
// only in its turn (after every chunk before it), so they receive exactly
// what running the chunks one after another on one thread would give them.
// Each thread has two such slots: a chunk finished before its turn waits
// in one, to be written by the thread that writes the chunk before it,
// while its own thread formats the next in the other. A chunk whose output
// outgrows its buffer waits for its turn and then writes as it goes, so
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
// Formats chunk `chunk` on thread `worker` (0 or 1) into `out`, and into
// `second` where the chunks also write a second stream (else nullptr).
using ChunkWork = std::function<void(std::size_t chunk, int worker, OutputBuffer& out, OutputBuffer* second)>;
// Called in chunk `chunk`'s turn, once its bytes are handed over, on
// whichever thread handed them over; one call at a time, in order.
using ChunkDone = std::function<void(std::size_t chunk)>;

// Runs the chunks `take` makes on `threads` threads (1 or 2), the calling
// thread among them, writing to `out` (and `second`, if not nullptr). An
// exception from `take`, `work` or `done` stops every thread and is thrown
// again here, after both stopped.
void run_ordered_chunks(int threads, std::ostream& out, std::ostream* second, std::size_t buffer_bytes,
                        const ChunkTake& take, const ChunkWork& work, const ChunkDone& done);
