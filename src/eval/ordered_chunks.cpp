#include "eval/ordered_chunks.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "platform/two_threads.h"

namespace {

// What the threads share.
struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t turn = 0;  // the chunk whose bytes go next
  bool failed = false;
  std::exception_ptr error;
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

// Forgets what a failed or abandoned thread's buffer holds.
void drop(std::optional<OutputBuffer>& buffer) {
  if (!buffer) return;
  buffer->discard();
  buffer->set_gate(nullptr);
}

void work_on(Turns& turns, int worker, std::ostream& out, std::size_t buffer_bytes, const ChunkTake& take,
             const ChunkWork& work, const ChunkDone& done) {
  // The buffer is made inside the try: a thread's failure, out of memory
  // for its buffer too, reaches the calling thread as an exception.
  std::optional<OutputBuffer> buffer;
  try {
    buffer.emplace(out, buffer_bytes);
    for (;;) {
      std::size_t chunk = 0;
      {
        const std::lock_guard<std::mutex> lock(turns.taking);
        if (turns.exhausted) break;
        {
          const std::lock_guard<std::mutex> state(turns.mutex);
          if (turns.failed) break;
        }
        chunk = turns.next;
        if (!take(chunk)) {
          turns.exhausted = true;
          break;
        }
        ++turns.next;
      }
      TurnGate gate(turns, chunk);
      buffer->set_gate(&gate);
      work(chunk, worker, *buffer);
      buffer->flush();
      gate.wait();  // also when the chunk wrote nothing
      buffer->set_gate(nullptr);
      done(chunk);
      {
        const std::lock_guard<std::mutex> lock(turns.mutex);
        turns.turn = chunk + 1;
      }
      turns.changed.notify_all();
    }
  } catch (const Abandoned&) {
    drop(buffer);
  } catch (...) {
    drop(buffer);
    {
      const std::lock_guard<std::mutex> lock(turns.mutex);
      if (!turns.failed) turns.error = std::current_exception();
      turns.failed = true;
    }
    turns.changed.notify_all();
  }
}

}  // namespace

void run_ordered_chunks(int threads, std::ostream& out, std::size_t buffer_bytes, const ChunkTake& take,
                        const ChunkWork& work, const ChunkDone& done) {
  Turns turns;
  const auto mine = [&] { work_on(turns, 0, out, buffer_bytes, take, work, done); };
  if (threads > 1) {
    // Without a second thread the calling thread does all the chunks.
    platform::run_beside(mine, [&] { work_on(turns, 1, out, buffer_bytes, take, work, done); }, false);
  } else {
    mine();
  }
  if (turns.error) std::rethrow_exception(turns.error);
}
