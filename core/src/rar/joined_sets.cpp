#include "rar/joined_sets.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace pz::rar {

namespace fs = std::filesystem;

namespace {

// How often a job waiting for another's join looks at its cancel flag.
constexpr std::chrono::milliseconds kCancelLook{50};

class JoinedSets {
 public:
  io::Result<std::shared_ptr<const JoinedCopy>> get(const std::vector<fs::path>& pieces, Job* job) {
    auto stamp = stamp_pieces(pieces);
    if (!stamp) return io::fail(stamp.error());
    std::unique_lock hold(lock_);
    for (;;) {
      if (job && job->is_cancelled()) return io::fail(io::Error::cancelled());
      forget_unused();
      const auto slot = std::ranges::find(slots_, *stamp, &Slot::stamp);
      if (slot == slots_.end()) return join(pieces, std::move(*stamp), job, hold);
      if (auto copy = slot->copy.lock()) {
        last_ = copy;
        return copy;
      }
      // Another operation is joining this set.
      if (job)
        whole_.wait_for(hold, kCancelLook);
      else
        whole_.wait(hold);
    }
  }

 private:
  struct Slot {
    SetStamp stamp;
    std::weak_ptr<const JoinedCopy> copy;  // empty while the set is being joined
    bool joining = true;
  };

  io::Result<std::shared_ptr<const JoinedCopy>> join(const std::vector<fs::path>& pieces, SetStamp stamp, Job* job,
                                                     std::unique_lock<std::mutex>& hold) {
    // Nobody else removes a slot that is being joined: the iterator stays good.
    const auto slot = slots_.insert(slots_.end(), Slot{std::move(stamp), {}, true});
    // The copy kept for another set would be let go once this one is made:
    // it goes now, so that its room can serve this join.
    last_.reset();
    hold.unlock();
    auto joined = JoinedCopy::join(pieces, job);
    hold.lock();
    slot->joining = false;
    whole_.notify_all();
    if (!joined) {
      slots_.erase(slot);
      return io::fail(joined.error());
    }
    auto copy = std::make_shared<const JoinedCopy>(std::move(*joined));
    slot->copy = copy;
    last_ = copy;
    return copy;
  }

  // Copies that no operation uses any more are gone already (but the one
  // kept); their slots go too.
  void forget_unused() {
    std::erase_if(slots_, [](const Slot& s) { return !s.joining && s.copy.expired(); });
  }

  std::mutex lock_;
  std::condition_variable whole_;  // a join has ended
  std::list<Slot> slots_;
  std::shared_ptr<const JoinedCopy> last_;  // the copy handed out last
};

JoinedSets& joined_sets() {
  static JoinedSets sets;
  return sets;
}

}  // namespace

io::Result<std::shared_ptr<const JoinedCopy>> shared_join(const std::vector<fs::path>& pieces, Job* job) {
  return joined_sets().get(pieces, job);
}

}  // namespace pz::rar
