#include "window/run.hpp"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "window/config.hpp"
#include "window/test_commands.hpp"

namespace pz::app {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
constexpr int kStartupFailure = 101;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailure);
}

// Arguments as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> utf8_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    gchar* valid = g_utf8_make_valid(argv[i], -1);
    args.emplace_back(valid);
    g_free(valid);
  }
  return args;
}

struct ConfigJob {
  std::optional<std::expected<shell::Config, std::string>> result;
};

void* build_config_thread(void* data) {
  static_cast<ConfigJob*>(data)->result = build_app_config();
  return nullptr;
}

// The configuration is built on a thread of its own with a large stack.
shell::Config build_config_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  ConfigJob job;
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    fail("failed to create the generated application context: " + (job.result ? job.result->error() : std::string("no result")));
  return std::move(**job.result);
}

struct StartOptions {
  shell::Options shell;
  std::string instance;  // suffix of the application id, for isolated test runs
  // Under automation only: the update host and its trusted roots, for tests
  // against a local server.
  std::optional<std::string> update_host;
  std::optional<std::string> update_roots;
};

// Under automation the program runs without claiming its id, unless
// "--instance=NAME" names the id to claim (the id with ".NAME" added, or the
// plain id for an empty NAME, as the installed desktop entry reaches it).
StartOptions start_options(const std::vector<std::string>& args) {
  StartOptions o;
  bool instance_given = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") o.shell.automation = true;
    if (args[i].starts_with("--instance=")) {
      o.instance = args[i].substr(11);
      instance_given = true;
    }
    if (args[i].starts_with("--update-host=")) o.update_host = args[i].substr(14);
    if (args[i].starts_with("--update-roots=")) o.update_roots = args[i].substr(15);
  }
  o.shell.non_unique = o.shell.automation && !instance_given;
  if (!o.shell.automation) {
    o.update_host.reset();
    o.update_roots.reset();
  }
  return o;
}

}  // namespace

std::expected<void, std::string> emit_launch(shell::App& app, const LaunchRequest& request) {
  return app.emit("launch", write_launch_request_json(request));
}

void on_run_event(shell::App& app, AppState& state, const OpenDocumentsEvent& event) {
  LaunchRequest request{"open", {}};
  for (const auto& url : event.urls)
    if (auto path = opened_url_to_path(url)) request.paths.push_back(std::move(*path));
  state.launch.replace(request);
  (void)emit_launch(app, request);
}

void on_second_instance(shell::App& app, std::vector<std::string> args, const std::string&) {
  std::thread([&app, args = std::move(args)] { (void)emit_launch(app, parse_launch_args(args)); }).detach();
  app.raise_window("main");
}

void run(int argc, char** argv) {
  const std::vector<std::string> args = utf8_args(argc, argv);
  LaunchRequest first = parse_launch_args(args);
  StartOptions options = start_options(args);

  // Shared with the handlers of the application, which is never destroyed;
  // no handler runs once the event loop has ended.
  auto* state = new AppState(std::move(first));
  if (options.update_host) state->update.host = *options.update_host;
  if (options.update_roots) state->update.client.roots_file = *options.update_roots;

  shell::Config config = build_config_on_big_stack();
  if (!options.instance.empty()) config.app_id += "." + options.instance;

  auto built = shell::App::build(std::move(config), options.shell);
  if (!built) fail("error while building Pellago Zip: " + built.error());
  shell::App* app = built->release();

  const bool automation = options.shell.automation;
  app->set_command_handler([state, automation](shell::Call call) {
    if (automation && dispatch_test_command(call)) return true;
    return dispatch_command(*state, std::move(call));
  });
  app->on_second_instance([app](std::vector<std::string> forwarded, std::string cwd) {
    on_second_instance(*app, std::move(forwarded), cwd);
  });
  app->on_open_documents([app, state](std::vector<std::string> urls) {
    on_run_event(*app, *state, OpenDocumentsEvent{std::move(urls)});
  });

  const int status = app->run(argc, argv);
  // The windows are gone: drop the queries still waiting, let the running
  // ones end, cancel every job and join its worker before the process ends.
  delete state;
  std::exit(status);
}

}  // namespace pz::app
