#include "eval/ordered_chunks.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/two_threads.h"

namespace {

struct ChunkSlot;

// What the threads share.
struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t turn = 0;  // the chunk whose bytes go next
  bool failed = false;
  std::exception_ptr error;
  std::vector<ChunkSlot*> finished;  // chunks done before their turn, waiting for it
  std::mutex taking;
  std::size_t next = 0;  // the next chunk to take
  bool exhausted = false;
};

// Thrown in a thread that waits for its turn after another has failed.
struct Abandoned {};

// Opens when chunk `chunk` has its turn.
class TurnGate : public OutputBuffer::Gate {
 public:
  TurnGate(Turns& turns, std::size_t chunk) : turns_(turns), chunk_(chunk) {}
  void wait() override {
    std::unique_lock<std::mutex> lock(turns_.mutex);
    turns_.changed.wait(lock, [&] { return turns_.turn == chunk_ || turns_.failed; });
    if (turns_.failed) throw Abandoned{};
  }

 private:
  Turns& turns_;
  std::size_t chunk_;
};

// The buffers one chunk is formatted into, for its output and the second
// stream's (if any), and the gate they wait on.
struct ChunkSlot {
  std::optional<OutputBuffer> out;
  std::optional<OutputBuffer> second;
  std::optional<TurnGate> gate;
  std::size_t chunk = 0;
  bool waiting = false;  // holds a finished chunk not yet written (guarded by Turns::mutex)

  void open(Turns& turns, std::size_t for_chunk) {
    chunk = for_chunk;
    gate.emplace(turns, for_chunk);
    out->set_gate(&*gate);
    if (second) second->set_gate(&*gate);
  }
  // Forgets what the buffers hold.
  void drop() {
    for (std::optional<OutputBuffer>* buffer : {&out, &second}) {
      if (!*buffer) continue;
      (*buffer)->discard();
      (*buffer)->set_gate(nullptr);
    }
  }
};

// Writes the finished chunk in `slot`, whose turn it is, and then every
// finished chunk whose turn follows.
void write_in_turn(Turns& turns, ChunkSlot* slot, const ChunkDone& done) {
  while (slot != nullptr) {
    slot->out->flush();
    if (slot->second) slot->second->flush();
    done(slot->chunk);
    ChunkSlot* following = nullptr;
    {
      const std::lock_guard<std::mutex> lock(turns.mutex);
      turns.turn = slot->chunk + 1;
      slot->waiting = false;
      for (auto it = turns.finished.begin(); it != turns.finished.end(); ++it) {
        if ((*it)->chunk == turns.turn) {
          following = *it;
          turns.finished.erase(it);
          break;
        }
      }
    }
    turns.changed.notify_all();
    slot = following;
  }
}

void work_on(Turns& turns, int worker, std::array<ChunkSlot, 2>& slots, std::ostream& out, std::ostream* second,
             std::size_t buffer_bytes, const ChunkTake& take, const ChunkWork& work, const ChunkDone& done) {
  try {
    // The buffers are made inside the try: a thread's failure, out of
    // memory for its buffers too, reaches the calling thread as an
    // exception.
    for (ChunkSlot& slot : slots) {
      slot.out.emplace(out, buffer_bytes);
      if (second != nullptr) slot.second.emplace(*second, buffer_bytes);
    }
    for (std::size_t next_slot = 0;; next_slot ^= 1) {
      ChunkSlot& slot = slots[next_slot];
      {
        // A slot still holding a finished chunk is written by the thread
        // whose chunk comes before it.
        std::unique_lock<std::mutex> lock(turns.mutex);
        turns.changed.wait(lock, [&] { return !slot.waiting || turns.failed; });
        if (turns.failed) break;
      }
      std::size_t chunk = 0;
      {
        const std::lock_guard<std::mutex> lock(turns.taking);
        if (turns.exhausted) break;
        chunk = turns.next;
        if (!take(chunk)) {
          turns.exhausted = true;
          break;
        }
        ++turns.next;
      }
      slot.open(turns, chunk);
      work(chunk, worker, *slot.out, slot.second ? &*slot.second : nullptr);
      bool now = false;
      {
        // Not its turn yet: the chunk waits, and this thread goes on with
        // the next in its other slot.
        const std::lock_guard<std::mutex> lock(turns.mutex);
        if (turns.failed) break;
        now = turns.turn == chunk;
        if (!now) {
          slot.waiting = true;
          turns.finished.push_back(&slot);
        }
      }
      if (now) write_in_turn(turns, &slot, done);
    }
  } catch (const Abandoned&) {  // NOLINT(bugprone-empty-catch): another thread failed first
  } catch (...) {
    {
      const std::lock_guard<std::mutex> lock(turns.mutex);
      if (!turns.failed) turns.error = std::current_exception();
      turns.failed = true;
    }
    turns.changed.notify_all();
  }
}

}  // namespace

void run_ordered_chunks(int threads, std::ostream& out, std::ostream* second, std::size_t buffer_bytes,
                        const ChunkTake& take, const ChunkWork& work, const ChunkDone& done) {
  Turns turns;
  // Each thread's two slots, kept until both threads have ended: a chunk
  // finished before its turn is written by the other thread.
  std::array<std::array<ChunkSlot, 2>, 2> slots;
  const auto run = [&](int w) {
    work_on(turns, w, slots[static_cast<std::size_t>(w)], out, second, buffer_bytes, take, work, done);
  };
  if (threads > 1) {
    // Without a second thread the calling thread does all the chunks.
    platform::run_beside([&] { run(0); }, [&] { run(1); }, false);
  } else {
    run(0);
  }
  if (turns.error) {
    for (auto& mine : slots) {
      for (ChunkSlot& slot : mine) slot.drop();
    }
    std::rethrow_exception(turns.error);
  }
}
