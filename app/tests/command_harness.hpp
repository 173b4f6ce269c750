// Drives dispatch_command the way the window does and captures the answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace pz::app::test {

// A path as the text the commands take.
inline std::string str(const std::filesystem::path& p) { return p.string(); }

class CapturingResponder final : public shell::Responder {
 public:
  void respond(shell::Reply reply) override {
    {
      std::lock_guard lock(lock_);
      ++count_;
      if (!reply_) reply_ = std::move(reply);
    }
    answered_.notify_all();
  }
  std::optional<shell::Reply> reply() {
    std::lock_guard lock(lock_);
    return reply_;
  }
  int count() {
    std::lock_guard lock(lock_);
    return count_;
  }
  // Commands that read files answer from another thread: waits for that.
  bool wait(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::unique_lock lock(lock_);
    return answered_.wait_for(lock, limit, [this] { return count_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable answered_;
  std::optional<shell::Reply> reply_;
  int count_ = 0;
};

// What one call came to.
struct Outcome {
  bool taken = false;
  int answers = 0;
  shell::Reply reply;

  bool is_json() const { return taken && reply.kind == shell::Reply::Kind::Json; }
  // The serialized JSON of a Json answer or of an error record.
  const std::string& json() const { return reply.json; }
  nlohmann::json value() const { return nlohmann::json::parse(reply.json); }
};

inline Outcome invoke(AppState& state, const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
  auto responder = std::make_shared<CapturingResponder>();
  Outcome out;
  out.taken = dispatch_command(state, shell::Call{command, args, "main", responder});
  if (out.taken) {
    EXPECT_TRUE(responder->wait()) << command << " was never answered";
  }
  out.answers = responder->count();
  if (auto r = responder->reply()) out.reply = std::move(*r);
  return out;
}

inline Outcome invoke_text(AppState& state, const std::string& command, const std::string& args_json) {
  return invoke(state, command, nlohmann::json::parse(args_json));
}

inline void expect_json(const Outcome& o, const std::string& want) {
  EXPECT_TRUE(o.taken);
  EXPECT_EQ(o.answers, 1);
  EXPECT_EQ(o.reply.kind, shell::Reply::Kind::Json) << o.reply.text << o.reply.json;
  EXPECT_EQ(o.reply.json, want);
}

inline void expect_text_error(const Outcome& o, const std::string& want) {
  EXPECT_TRUE(o.taken);
  EXPECT_EQ(o.answers, 1);
  EXPECT_EQ(o.reply.kind, shell::Reply::Kind::ErrorText) << o.reply.json;
  EXPECT_EQ(o.reply.text, want);
}

inline void expect_error_record(const Outcome& o, const std::string& want) {
  EXPECT_TRUE(o.taken);
  EXPECT_EQ(o.answers, 1);
  EXPECT_EQ(o.reply.kind, shell::Reply::Kind::ErrorRecord) << o.reply.text << o.reply.json;
  EXPECT_EQ(o.reply.json, want);
}

// Starts a job through the bridge and answers its id (0 when refused).
inline std::uint64_t start_job(AppState& state, const std::string& command, const nlohmann::json& args) {
  Outcome o = invoke(state, command, args);
  if (!o.is_json()) {
    ADD_FAILURE() << command << " refused: " << o.reply.text << o.reply.json;
    return 0;
  }
  return o.value().get<std::uint64_t>();
}

// Polls job_status until the job has ended and answers the last status.
// Every status seen must keep its progress within its total (a total of 0
// tells no amount).
inline nlohmann::json wait_for_job(AppState& state, std::uint64_t id) {
  for (int i = 0; i < 60000; ++i) {
    Outcome o = invoke(state, "job_status", {{"id", id}});
    nlohmann::json status = o.value();
    if (const auto& p = status["progress"]; p.is_object() && p["total"] != 0) {
      EXPECT_LE(p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>())
          << "job " << id << ": " << status.dump();
    }
    if (status["state"] != "running") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "job " << id << " still running";
  return {};
}

// The result object of a job that must end as done.
inline nlohmann::json job_result(AppState& state, std::uint64_t id) {
  nlohmann::json status = wait_for_job(state, id);
  EXPECT_EQ(status["state"], "done") << status.dump();
  return status.value("result", nlohmann::json());
}

}  // namespace pz::app::test

namespace pz::app::test {

// Waits until no worker thread of any job is left, so that a test's files
// outlive the jobs that use them.
inline void wait_for_workers() {
  for (int i = 0; i < 60000 && live_workers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(live_workers(), 0u);
}

}  // namespace pz::app::test
