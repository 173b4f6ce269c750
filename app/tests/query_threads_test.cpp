#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "test_support.hpp"

namespace pz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pz::test::TempDir;

// Remembers the thread that answered.
class ThreadRecorder final : public shell::Responder {
 public:
  void respond(shell::Reply reply) override {
    {
      std::lock_guard lock(lock_);
      if (answered_) return;
      answered_ = true;
      thread_ = std::this_thread::get_id();
      reply_ = std::move(reply);
    }
    done_.notify_all();
  }
  bool answered() {
    std::lock_guard lock(lock_);
    return answered_;
  }
  // The answering thread, once answered; waits up to a minute.
  std::optional<std::thread::id> wait() {
    std::unique_lock lock(lock_);
    if (!done_.wait_for(lock, std::chrono::minutes(1), [this] { return answered_; })) return std::nullopt;
    return thread_;
  }
  shell::Reply reply() {
    std::lock_guard lock(lock_);
    return reply_;
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool answered_ = false;
  std::thread::id thread_;
  shell::Reply reply_;
};

std::shared_ptr<ThreadRecorder> dispatch(AppState& state, const std::string& command, json args) {
  auto recorder = std::make_shared<ThreadRecorder>();
  EXPECT_TRUE(dispatch_command(state, shell::Call{command, std::move(args), "main", recorder})) << command;
  return recorder;
}

// Commands that may read files, walk folders or run programs answer from a
// thread of their own; those that touch only memory answer at once.
TEST(QueryThreads, CommandsThatReadFilesLeaveTheCallingThread) {
  TempDir dir;
  pz::test::write_file(dir / "a.txt", "hello");
  ASSERT_EQ(pz::test::run("zip -q a.zip a.txt", dir.path()), 0);
  const std::string zip = (dir / "a.zip").string();
  const std::string folder = dir.path().string();
  const std::string home = (dir / "home").string();
  ::setenv("HOME", home.c_str(), 1);

  const std::vector<std::pair<std::string, json>> off_thread = {
      {"list_archive", {{"path", zip}}},
      {"detect_format", {{"path", zip}}},
      {"suggest_archive_name", {{"sources", {folder + "/a.txt"}}, {"format", "zip"}}},
      {"smart_destination", {{"path", zip}}},
      {"preview_entry", {{"path", zip}, {"entry", "a.txt"}}},
      {"list_dir", {{"path", folder}}},
      {"path_info", {{"paths", {folder}}}},
      {"install_finder_actions", {{"remove", true}}},
      {"check_update", json::object()},
      {"download_update", {{"url", "https://localhost:1/b.dmg"}, {"sha256", "00"}, {"size", 1}}},
  };
  const std::vector<std::pair<std::string, json>> here = {
      {"start_test", {{"path", zip}}},
      {"job_status", {{"id", 1}}},
      {"cancel_job", {{"id", 1}}},
      {"forget_job", {{"id", 1}}},
      {"platform_info", json::object()},
      {"take_launch", json::object()},
      {"update_progress", json::object()},
  };
  AppState state({});
  state.update.host = "localhost:1";  // nothing listens there: refused at once
  const auto caller = std::this_thread::get_id();
  for (const auto& [command, args] : off_thread) {
    auto recorder = dispatch(state, command, args);
    const auto answered_on = recorder->wait();
    ASSERT_TRUE(answered_on) << command;
    EXPECT_NE(*answered_on, caller) << command;
    const auto kind = recorder->reply().kind;
    if (command.ends_with("_update")) {
      EXPECT_EQ(kind, shell::Reply::Kind::ErrorText) << command;
    } else {
      EXPECT_TRUE(kind == shell::Reply::Kind::Json || kind == shell::Reply::Kind::Bytes) << command;
    }
  }
  for (const auto& [command, args] : here) {
    auto recorder = dispatch(state, command, args);
    ASSERT_TRUE(recorder->answered()) << command << " did not answer at once";
    EXPECT_EQ(recorder->wait(), caller) << command;
  }
  test::wait_for_workers();
}

// Ends the reads of pipes that nobody writes to: each gives a few bytes that
// are no archive. Runs also when the test fails, so that no thread is left
// waiting.
struct PipeWriters {
  std::vector<fs::path> fifos;
  bool done = false;
  void release() {
    if (done) return;
    done = true;
    for (const auto& fifo : fifos) {
      const int fd = pz::test::open_pipe_writer(fifo);
      ASSERT_GE(fd, 0) << fifo;
      EXPECT_EQ(::write(fd, "nothing", 7), 7);
      ::close(fd);
    }
  }
  ~PipeWriters() { release(); }
};

// A read that never ends (a pipe nobody writes to) holds only its own
// thread: the calling thread goes on and other commands are answered while
// a thread of the pool is left.
TEST(QueryThreads, ABlockedReadDoesNotHoldOtherCalls) {
  TempDir dir;
  AppState state({});
  const std::vector<std::string> blocking = {"list_archive", "smart_destination", "preview_entry"};
  static_assert(kQueryThreads > 3);
  PipeWriters writers;
  std::vector<std::shared_ptr<ThreadRecorder>> waiting;
  for (const auto& command : blocking) {
    const fs::path fifo = dir / command;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writers.fifos.push_back(fifo);
    waiting.push_back(dispatch(state, command, {{"path", fifo.string()}, {"entry", "x"}}));
  }
  for (const auto& w : waiting) EXPECT_FALSE(w->answered());
  auto quick = dispatch(state, "path_info", {{"paths", {dir.path().string()}}});
  EXPECT_TRUE(quick->wait());
  EXPECT_TRUE(dispatch(state, "platform_info", json::object())->answered());
  for (const auto& w : waiting) EXPECT_FALSE(w->answered());

  writers.release();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_TRUE(waiting[i]->wait()) << blocking[i];
    const shell::Reply reply = waiting[i]->reply();
    EXPECT_EQ(reply.kind, shell::Reply::Kind::ErrorRecord) << blocking[i] << reply.json << reply.text;
  }
}

}  // namespace
}  // namespace pz::app
