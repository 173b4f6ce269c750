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

std::shared_ptr<ThreadRecorder> dispatch(AppState& state, const std::string& command, json args,
                                         const std::string& window = "main") {
  auto recorder = std::make_shared<ThreadRecorder>();
  EXPECT_TRUE(dispatch_command(state, shell::Call{command, std::move(args), window, recorder})) << command;
  return recorder;
}

// The error code of an answer, or "" when it is no error record.
std::string error_code(const shell::Reply& reply) {
  if (reply.kind != shell::Reply::Kind::ErrorRecord) return "";
  return json::parse(reply.json).value("code", "");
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

// Closing the program while archive queries are at work: they are cancelled
// and answer "cancelled", and the close waits only for that.
TEST(QueryThreads, ClosingCancelsTheQueriesAtWork) {
  TempDir dir;
  const fs::path slow = pz::test::slow_tar_bz2(dir.path());
  ASSERT_FALSE(slow.empty());
  auto state = std::make_unique<AppState>(LaunchRequest{});
  const std::vector<std::string> commands = {"list_archive", "smart_destination", "preview_entry"};
  static_assert(kQueryThreads > 3);
  std::vector<std::shared_ptr<ThreadRecorder>> slow_calls;
  for (const auto& command : commands)
    slow_calls.push_back(dispatch(*state, command, {{"path", slow.string()}, {"entry", "after.txt"}}));
  // The pool takes calls in order: once a later one is answered, the slow
  // ones are under way.
  ASSERT_TRUE(dispatch(*state, "path_info", {{"paths", {dir.path().string()}}})->wait());
  for (const auto& call : slow_calls) EXPECT_FALSE(call->answered());

  state.reset();  // what closing the window comes to
  for (std::size_t i = 0; i < slow_calls.size(); ++i) {
    ASSERT_TRUE(slow_calls[i]->answered()) << commands[i];
    EXPECT_EQ(error_code(slow_calls[i]->reply()), "cancelled") << commands[i];
  }
}

// A newer listing or preview from the same window cancels the one before,
// which answers "cancelled"; another window's query goes on.
TEST(QueryThreads, ANewerQueryOfTheSameWindowCancelsTheOlder) {
  TempDir dir;
  const fs::path slow = pz::test::slow_tar_bz2(dir.path());
  ASSERT_FALSE(slow.empty());
  pz::test::write_file(dir / "a.txt", "hello");
  ASSERT_EQ(pz::test::run("zip -q a.zip a.txt", dir.path()), 0);
  const std::string zip = (dir / "a.zip").string();
  AppState state({});
  auto older_list = dispatch(state, "list_archive", {{"path", slow.string()}});
  auto older_preview = dispatch(state, "preview_entry", {{"path", slow.string()}, {"entry", "after.txt"}});
  auto other_window = dispatch(state, "list_archive", {{"path", slow.string()}}, "other");
  auto newer_list = dispatch(state, "list_archive", {{"path", zip}});
  auto newer_preview = dispatch(state, "preview_entry", {{"path", zip}, {"entry", "a.txt"}});

  ASSERT_TRUE(older_list->wait());
  EXPECT_EQ(error_code(older_list->reply()), "cancelled");
  ASSERT_TRUE(older_preview->wait());
  EXPECT_EQ(error_code(older_preview->reply()), "cancelled");
  ASSERT_TRUE(newer_list->wait());
  const shell::Reply listing = newer_list->reply();
  ASSERT_EQ(listing.kind, shell::Reply::Kind::Json) << listing.json;
  EXPECT_EQ(json::parse(listing.json)["entries"][0]["path"], "a.txt");
  ASSERT_TRUE(newer_preview->wait());
  const shell::Reply bytes = newer_preview->reply();
  ASSERT_EQ(bytes.kind, shell::Reply::Kind::Bytes) << bytes.json;
  EXPECT_EQ(std::string(bytes.bytes.begin(), bytes.bytes.end()), "hello");
  EXPECT_FALSE(other_window->answered());
}  // the state's end cancels the other window's listing

}  // namespace
}  // namespace pz::app
