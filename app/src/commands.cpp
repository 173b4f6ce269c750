#include "commands.hpp"

#include <exception>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "archive_queries.hpp"
#include "args.hpp"
#include "command_error.hpp"
#include "finder_actions.hpp"
#include "fs_commands.hpp"
#include "job_workers.hpp"
#include "json_text.hpp"
#include "options.hpp"
#include "text.hpp"
#include "update.hpp"

namespace pz::app {

namespace {

using nlohmann::json;

// Answers one call through its responder.
class Answer {
 public:
  // The answer of an archive query goes with the query's job: once that is
  // cancelled the call answers "cancelled", whatever the query came to.
  explicit Answer(shell::Responder* responder, const Job* query = nullptr) : responder_(responder), query_(query) {}

  template <class Json>
  void json_value(const Json& value) const { send(shell::Reply::of_json(json_text(value))); }
  void serialized(std::string text) const { send(shell::Reply::of_json(std::move(text))); }
  void bytes(std::vector<std::uint8_t> data) const { send(shell::Reply::of_bytes(std::move(data))); }
  void text_error(std::string text) const { send(shell::Reply::of_error_text(std::move(text))); }
  void record_error(const CommandError& e) const {
    send(shell::Reply::of_error_record(json_text(command_error_to_value(e))));
  }
  void engine_error(const CoreError& e) const { record_error(to_command_error(e)); }

 private:
  void send(shell::Reply reply) const {
    if (query_ && query_->is_cancelled())
      reply = shell::Reply::of_error_record(json_text(command_error_to_value(to_command_error(CoreError::cancelled()))));
    if (responder_) responder_->respond(std::move(reply));
  }
  shell::Responder* responder_;
  const Job* query_;
};

using Handler = void (*)(AppState&, const Args&, const Answer&);
// An archive query's handler also takes the job that cancels it.
using QueryHandler = void (*)(AppState&, const Args&, const Answer&, const JobRef&);

// Where a command runs: on the calling (window) thread, or on the query pool
// because it may read files, walk folders or wait on the network.
enum class Runs { Here, OffThread };

struct Command {
  Handler handler;
  Runs runs;
};

// The archive queries run off the window's thread, each with a job.
struct Query {
  QueryHandler handler;
  // The next call of the same command from the same window cancels this one.
  bool one_per_window;
};

// Reads an argument; on failure rejects the call with the argument error and
// leaves the handler.
#define PZ_ARG(name, expr)               \
  auto name = (expr);                    \
  if (!name) {                           \
    answer.text_error(std::move(name.error())); \
    return;                              \
  }

void answer_job_start(AppState& state, const Answer& answer, std::string kind, JobBody body) {
  auto id = state.jobs.start(std::move(kind), std::move(body));
  if (!id) return answer.engine_error(id.error());
  answer.json_value(json(*id));
}

void start_extract(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(path, args.text("path"));
  PZ_ARG(dest, args.text("dest"));
  PZ_ARG(options, args.required("options", read_extract_options));
  answer_job_start(state, answer, "extract", extract_body(std::move(*path), std::move(*dest), std::move(*options)));
}

void start_compress(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(req, args.required("req", read_compress_req));
  answer_job_start(state, answer, "compress", compress_body(std::move(*req)));
}

void start_test(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(path, args.text("path"));
  PZ_ARG(password, args.optional_text("password"));
  answer_job_start(state, answer, "test", test_body(std::move(*path), std::move(*password)));
}

void start_split(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(path, args.text("path"));
  PZ_ARG(part_mb, args.u64("partMb"));
  answer_job_start(state, answer, "split", split_body(std::move(*path), *part_mb));
}

void start_join(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(path, args.text("path"));
  answer_job_start(state, answer, "join", join_body(std::move(*path)));
}

void start_repair(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(path, args.text("path"));
  PZ_ARG(password, args.optional_text("password"));
  answer_job_start(state, answer, "repair", repair_body(std::move(*path), std::move(*password)));
}

void job_status(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(id, args.u64("id"));
  answer.json_value(state.jobs.status(*id));
}

void cancel_job(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(id, args.u64("id"));
  state.jobs.cancel(*id);
  answer.json_value(json(nullptr));
}

void forget_job(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(id, args.u64("id"));
  state.jobs.forget(*id);
  answer.json_value(json(nullptr));
}

void list_archive(AppState&, const Args& args, const Answer& answer, const JobRef& job) {
  PZ_ARG(path, args.text("path"));
  PZ_ARG(password, args.optional_text("password"));
  auto listing = read::list(*path, *password, job);
  if (!listing) return answer.engine_error(listing.error());
  answer.serialized(listing_json_text(*listing));
}

void detect_format_command(AppState&, const Args& args, const Answer& answer, const JobRef& job) {
  PZ_ARG(path, args.text("path"));
  const auto format = detect_format(*path, *job);
  answer.json_value(format ? json(std::string(format_name(*format))) : json(nullptr));
}

void suggest_archive_name_command(AppState&, const Args& args, const Answer& answer) {
  PZ_ARG(sources, args.text_list("sources"));
  if (sources->empty()) return answer.text_error(args.invalid("sources", "invalid length 0, expected at least one path"));
  PZ_ARG(format, args.required("format", read_archive_format));
  answer.json_value(json(path_text(suggest_archive_name(*sources, *format))));
}

void smart_destination_command(AppState&, const Args& args, const Answer& answer, const JobRef& job) {
  PZ_ARG(path, args.text("path"));
  PZ_ARG(password, args.optional_text("password"));
  auto dest = smart_destination(*path, *password, job);
  if (!dest) return answer.engine_error(dest.error());
  answer.json_value(dest->to_json());
}

void preview_entry(AppState&, const Args& args, const Answer& answer, const JobRef& job) {
  PZ_ARG(path, args.text("path"));
  PZ_ARG(entry, args.text("entry"));
  PZ_ARG(password, args.optional_text("password"));
  auto bytes = read::read_entry(*path, *entry, *password, kPreviewLimit, job);
  if (!bytes) return answer.engine_error(bytes.error());
  answer.bytes(std::move(*bytes));
}

void list_dir_command(AppState&, const Args& args, const Answer& answer) {
  PZ_ARG(path, args.text("path"));
  auto items = list_dir(*path);
  if (!items) return answer.engine_error(items.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : *items) out.push_back(item.to_json());
  answer.json_value(out);
}

void path_info_command(AppState&, const Args& args, const Answer& answer) {
  PZ_ARG(paths, args.text_list("paths"));
  json out = json::array();
  for (const auto& p : *paths) out.push_back(path_info(p).to_json());
  answer.json_value(out);
}

void platform_info_command(AppState&, const Args&, const Answer& answer) { answer.json_value(platform_info()); }

void take_launch(AppState& state, const Args&, const Answer& answer) {
  answer.serialized(write_launch_request_json(state.launch.take()));
}

void install_finder_actions_command(AppState&, const Args& args, const Answer& answer) {
  PZ_ARG(remove, args.boolean("remove"));
  auto count = install_finder_actions(*remove);
  if (!count) return answer.record_error(count.error());
  answer.json_value(json(*count));
}

void check_update_command(AppState& state, const Args&, const Answer& answer) {
  auto info = check_update(state.update);
  if (!info) return answer.text_error(std::move(info.error()));
  answer.json_value(*info);
}

void download_update_command(AppState& state, const Args& args, const Answer& answer) {
  PZ_ARG(url, args.text("url"));
  PZ_ARG(sha256, args.text("sha256"));
  PZ_ARG(size, args.u64("size"));
  auto path = download_update(state.update, *url, *sha256, *size);
  if (!path) return answer.text_error(std::move(path.error()));
  answer.json_value(json(*path));
}

void update_progress_command(AppState&, const Args&, const Answer& answer) { answer.json_value(update_progress()); }

void install_update_command(AppState&, const Args& args, const Answer& answer) {
  PZ_ARG(path, args.text("path"));
  auto started = install_update(*path);
  if (!started) return answer.text_error(std::move(started.error()));
  answer.json_value(json(nullptr));
}

#undef PZ_ARG

const std::unordered_map<std::string_view, Command>& commands() {
  using enum Runs;
  static const std::unordered_map<std::string_view, Command> kCommands = {
      {"start_extract", {start_extract, Here}},
      {"start_compress", {start_compress, Here}},
      {"start_test", {start_test, Here}},
      {"start_split", {start_split, Here}},
      {"start_join", {start_join, Here}},
      {"start_repair", {start_repair, Here}},
      {"job_status", {job_status, Here}},
      {"cancel_job", {cancel_job, Here}},
      {"forget_job", {forget_job, Here}},
      {"suggest_archive_name", {suggest_archive_name_command, OffThread}},
      {"list_dir", {list_dir_command, OffThread}},
      {"path_info", {path_info_command, OffThread}},
      {"platform_info", {platform_info_command, Here}},
      {"take_launch", {take_launch, Here}},
      {"install_finder_actions", {install_finder_actions_command, OffThread}},
      {"check_update", {check_update_command, OffThread}},
      {"download_update", {download_update_command, OffThread}},
      {"update_progress", {update_progress_command, Here}},
      {"install_update", {install_update_command, Here}},
  };
  return kCommands;
}

const std::unordered_map<std::string_view, Query>& archive_queries() {
  static const std::unordered_map<std::string_view, Query> kQueries = {
      {"list_archive", {list_archive, true}},
      {"detect_format", {detect_format_command, false}},
      {"smart_destination", {smart_destination_command, false}},
      {"preview_entry", {preview_entry, true}},
  };
  return kQueries;
}

// Runs `handler` with the call's answer; `query` is the job of an archive query.
template <class Run>
void run_guarded(const shell::Call& call, const Job* query, const Run& handler) {
  const Answer answer(call.responder.get(), query);
  try {
    handler(Args(call.command, call.args), answer);
  } catch (const std::exception& e) {
    // Not expected: an allocation failure or a fault in the JSON writer.
    answer.text_error(e.what());
  }
}

void run_command(AppState& state, Handler handler, const shell::Call& call) {
  run_guarded(call, nullptr, [&](const Args& args, const Answer& answer) { handler(state, args, answer); });
}

void run_off_thread(AppState& state, TaskPool::Task task) {
  auto queued = state.queries.submit(std::move(task));
  // No thread to be had: answering on this thread beats not answering.
  if (!queued) queued.error().task();
}

}  // namespace

bool dispatch_command(AppState& state, shell::Call call) {
  if (const auto q = archive_queries().find(call.command); q != archive_queries().end()) {
    const Query query = q->second;
    // Registered here, on the calling thread, so that calls are ordered as the page made them.
    auto ticket = state.running_queries.begin(query.one_per_window ? call.window_label + '\n' + call.command : "");
    run_off_thread(state, [&state, query, ticket = std::move(ticket), call = std::move(call)] {
      run_guarded(call, &ticket.job(), [&](const Args& args, const Answer& answer) {
        query.handler(state, args, answer, ticket.job_ref());
      });
    });
    return true;
  }
  const auto& table = commands();
  const auto it = table.find(call.command);
  if (it == table.end()) return false;
  const Command command = it->second;
  if (command.runs == Runs::OffThread) {
    run_off_thread(state, [&state, handler = command.handler, call = std::move(call)] {
      run_command(state, handler, call);
    });
    return true;
  }
  run_command(state, command.handler, call);
  return true;
}

}  // namespace pz::app
