// The update commands against local HTTPS servers made at test time: a root
// and a server certificate from openssl, Python's http.server serving them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "command_harness.hpp"
#include "test_support.hpp"
#include "update.hpp"

namespace pz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pz::test::TempDir;
using pz::test::write_file;

// A root certificate and a server certificate for localhost signed by it.
void make_certificates(const fs::path& dir, const std::string& root_name) {
  // Shared openssl options: a fresh P-256 key for each request, written without a passphrase
  // (-nodes).
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  write_file(dir / "server.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // Self-signed root, valid for two days and marked as a CA allowed to sign certificates;
  // root_name sets its subject, so two calls give two distinct roots.
  ASSERT_EQ(pz::test::run("openssl req -x509 " + ec + " -keyout root.key -out root.pem -days 2 -subj '/CN=" +
                              root_name + "' -addext basicConstraints=critical,CA:TRUE" +
                              " -addext keyUsage=critical,keyCertSign,cRLSign",
                          dir),
            0);
  ASSERT_EQ(pz::test::run("openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost", dir), 0);
  // The root signs the request and adds the extensions from server.ext; -CAcreateserial writes a
  // serial file beside root.pem.
  ASSERT_EQ(pz::test::run("openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial"
                          " -out server.pem -days 2 -extfile server.ext",
                          dir),
            0);
}

// update_server.py in a process of its own, stopped with the object.
class HttpsServer {
 public:
  // Forks and runs the script in the child with its standard output on a pipe; the parent reads
  // the first integer the script prints as its listening port. port_ stays 0 when the pipe fails,
  // when exec fails (the child exits 127 and the pipe closes), or when nothing parses, and SetUp
  // checks for that.
  HttpsServer(const fs::path& root, const fs::path& certs) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // Child: only the write end stays, as standard output, so the parent sees end-of-file once the
    // script exits.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // The script gets the folder to serve, then the certificate and its key.
      const std::string script = std::string(PZ_APP_TESTS_DIR) + "/update_server.py";
      const std::string cert = (certs / "server.pem").string(), key = (certs / "server.key").string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), cert.c_str(), key.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closes its write end first; otherwise the read below could never see end-of-file
    // and would wait forever on a child that died.
    FILE* in = ::fdopen(out[0], "r");
    // fscanf waits until the script prints its port; anything other than a number leaves the port
    // at 0.
    if (in && std::fscanf(in, "%d", &port_) != 1) port_ = 0;
    if (in) std::fclose(in);
  }
  // Stops and reaps the child only when fork gave a pid; pid_ stays -1 otherwise.
  ~HttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port that takes connections and never says a word.
class SilentServer {
 public:
  // Binds port 0 on the loopback address so the system picks a free port, listens with a backlog
  // of 8, and reads the chosen port back with getsockname. Connections complete in the kernel's
  // backlog but are never accepted or answered, so a client waits until its own time limit. On any
  // failure port_ stays 0.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string host() const { return "localhost:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// sha256sum prints the digest, then the file name; cut keeps the 64 digest characters, and callers
// cut to 64 again.
std::string sha256_of(const fs::path& file) {
  return pz::test::run_output("sha256sum " + pz::test::sh_quote(file.string()) + " | cut -c1-64");
}

// One pair of servers serves the whole suite from the same folder: server_ with a certificate from
// the trusted root, rogue_ with one from a second root the client is never given. Each test gets
// its own home folder and AppState.
class UpdateCommands : public ::testing::Test {
 protected:
  // The certificates are made before the servers start, because each server is handed its
  // certificate and key when it starts.
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    rogue_certs_ = new TempDir;
    served_ = new TempDir;
    make_certificates(certs_->path(), "Pellago Test Root");
    make_certificates(rogue_certs_->path(), "Somebody Else");
    server_ = new HttpsServer(served_->path(), certs_->path());
    rogue_ = new HttpsServer(served_->path(), rogue_certs_->path());
  }
  // Servers go first, so their processes stop before the folders they serve and read certificates
  // from are removed.
  static void TearDownTestSuite() {
    delete rogue_;
    delete server_;
    delete served_;
    delete rogue_certs_;
    delete certs_;
  }

  // A server that printed no port fails every test here. The served folder is emptied, so files
  // and the .redirect, .stall and .slow files one test leaves never reach the next.
  void SetUp() override {
    ASSERT_NE(server_->port(), 0) << "the test server did not start";
    ASSERT_NE(rogue_->port(), 0) << "the second test server did not start";
    for (const auto& e : fs::directory_iterator(served_->path())) fs::remove_all(e.path());
    ::setenv("HOME", home_.path().c_str(), 1);
    // Downloads land in this test's own home folder, pointed to by HOME just above.
    fs::create_directory(home_ / "Downloads");
    // The update client talks to the trusted server, trusts only the test root, and uses short
    // limits: 2 s to check, 10 s to download.
    state_.update.host = server_->host();
    state_.update.client.roots_file = (certs_->path() / "root.pem").string();
    state_.update.check_limit = std::chrono::milliseconds(2000);
    state_.update.download_limit = std::chrono::milliseconds(10000);
  }
  // Waits for the commands' background work before home_ and state_ are destroyed.
  void TearDown() override { test::wait_for_workers(); }

  // Writes a served file, making its parent folders; the tests also use it for the .redirect,
  // .stall and .slow files placed beside a file.
  void serve(const std::string& name, const std::string& content) {
    fs::create_directories((served_->path() / name).parent_path());
    write_file(served_->path() / name, content);
  }
  std::string url(const std::string& path) const { return "https://" + server_->host() + "/" + path; }
  fs::path downloads() const { return home_ / "Downloads"; }

  // The plain-text rejection or the JSON answer of a call.
  static std::string answer_of(const test::Outcome& o) {
    // A plain-text rejection becomes "text: " plus its text, so one string comparison tells it
    // apart from any JSON answer, a JSON error included.
    return o.reply.kind == shell::Reply::Kind::ErrorText ? "text: " + o.reply.text : o.reply.json;
  }

  static TempDir* certs_;
  static TempDir* rogue_certs_;
  static TempDir* served_;
  static HttpsServer* server_;
  static HttpsServer* rogue_;
  TempDir home_;
  AppState state_{{}};
};

TempDir* UpdateCommands::certs_ = nullptr;
TempDir* UpdateCommands::rogue_certs_ = nullptr;
TempDir* UpdateCommands::served_ = nullptr;
HttpsServer* UpdateCommands::server_ = nullptr;
HttpsServer* UpdateCommands::rogue_ = nullptr;

TEST_F(UpdateCommands, ManifestsAndTheirAnswers) {
  // The mac entry shared by the first five cases; its own notes ("inner") never show in the
  // answer, only the top-level notes do.
  const std::string mac = R"("files":{"mac":{"url":"https://h/b.dmg","sha256":"ab12","size":5,"notes":"inner"}})";
  struct Case {
    std::string manifest;
    std::string want;
  };
  // In every case current is 17, and newer is true only in the first. A build given as a string, a
  // negative number or a fraction reads as latest 0. 4294967314 is 2^32 + 18 and shows as latest
  // 18, yet newer stays false.
  const std::vector<Case> cases = {
      {R"({"build":18,)" + mac + R"(,"notes":"Faster"})",
       R"({"current":17,"latest":18,"newer":true,"notes":"Faster","sha256":"ab12","size":5,"url":"https://h/b.dmg"})"},
      {R"({"build":17,)" + mac + "}",
       R"({"current":17,"latest":17,"newer":false,"notes":null,"sha256":"ab12","size":5,"url":"https://h/b.dmg"})"},
      {R"({"build":"18",)" + mac + "}",
       R"({"current":17,"latest":0,"newer":false,"notes":null,"sha256":"ab12","size":5,"url":"https://h/b.dmg"})"},
      {R"({"build":-3,)" + mac + "}",
       R"({"current":17,"latest":0,"newer":false,"notes":null,"sha256":"ab12","size":5,"url":"https://h/b.dmg"})"},
      {R"({"build":18.5,)" + mac + "}",
       R"({"current":17,"latest":0,"newer":false,"notes":null,"sha256":"ab12","size":5,"url":"https://h/b.dmg"})"},
      {R"({"build":20,"files":{"mac":{"sha256":"ab12"}},"notes":["a","b"]})",
       R"({"current":17,"latest":20,"newer":false,"notes":["a","b"],"sha256":"ab12","size":null,"url":null})"},
      {R"({"build":4294967314,"files":{"mac":{"url":7}}})",
       R"({"current":17,"latest":18,"newer":false,"notes":null,"sha256":null,"size":null,"url":7})"},
      {R"([1,2])", R"({"current":17,"latest":0,"newer":false,"notes":null,"sha256":null,"size":null,"url":null})"},
      {"<html>no</html>",
       "text: The update information looks wrong (Failed to read JSON: syntax error while parsing value - invalid "
       "literal; last read: '<' at line 1 column 1)"},
      {"{\"build\": 18,\n  \"files\": oops}",
       "text: The update information looks wrong (Failed to read JSON: syntax error while parsing value - invalid "
       "literal; last read: '\"files\": o' at line 2 column 12)"},
  };
  // Each case replaces version.json before the check; a failure message names the manifest.
  for (const auto& c : cases) {
    serve("version.json", c.manifest);
    EXPECT_EQ(answer_of(test::invoke(state_, "check_update")), c.want) << c.manifest;
  }
}

TEST_F(UpdateCommands, ManifestRequestsThatFail) {
  // The start of every answer where the request itself failed.
  const std::string reach = "text: Couldn't reach " + server_->host() + " (";
  serve("real.json", R"({"build":18})");
  serve("version.json.redirect", "/hop/4/real.json");  // five redirects in all
  // Only the start is compared, enough to see that latest 18 arrived through the redirects.
  EXPECT_EQ(answer_of(test::invoke(state_, "check_update")).substr(0, 29), R"({"current":17,"latest":18,"ne)");

  serve("version.json.redirect", "/hop/5/real.json");  // six
  // One hop past the limit fails with the client's own message, naming the limit of 5.
  EXPECT_EQ(answer_of(test::invoke(state_, "check_update")), reach + "Maximum (5) redirects followed)");

  // Redirects lead only to HTTPS addresses.
  serve("version.json.redirect", "http://" + server_->host() + "/real.json");
  // A redirect to plain http fails as a request; only the prefix is checked, since the rest is the
  // client's text.
  const std::string downgraded = answer_of(test::invoke(state_, "check_update"));
  EXPECT_TRUE(downgraded.starts_with(reach)) << downgraded;

  // With the redirect gone and no version.json served, the server answers 404.
  fs::remove(served_->path() / "version.json.redirect");
  EXPECT_EQ(answer_of(test::invoke(state_, "check_update")), reach + "The requested URL returned error: 404)");

  // Headers came, the body stopped: the information is what looks wrong.
  serve("version.json", R"({"build":18})");
  // The stall file makes the body stop for 5 s, past the 2000 ms check limit, after the headers
  // were sent.
  serve("version.json.stall", "5");
  const std::string stalled = answer_of(test::invoke(state_, "check_update"));
  EXPECT_TRUE(stalled.starts_with("text: The update information looks wrong (Operation timed out after ")) << stalled;

  // The silent host takes the connection but never answers, so the failure is reaching it, and the
  // text names a timeout.
  SilentServer silent;
  state_.update.host = silent.host();
  const std::string silence = answer_of(test::invoke(state_, "check_update"));
  EXPECT_TRUE(silence.starts_with("text: Couldn't reach " + silent.host() + " (")) << silence;
  EXPECT_NE(silence.find(" timed out after "), std::string::npos) << silence;

  // A server whose certificate comes from a root we do not trust.
  state_.update.host = rogue_->host();
  // The rogue server is reached, but its certificate chain ends at a root missing from roots_file.
  const std::string untrusted = answer_of(test::invoke(state_, "check_update"));
  EXPECT_TRUE(untrusted.starts_with("text: Couldn't reach " + rogue_->host() + " (SSL certificate problem: "))
      << untrusted;
}

// Downloads and manifests are fetched only from the update host: a redirect
// elsewhere is refused before it is followed, at any hop.
TEST_F(UpdateCommands, RedirectsStayOnTheUpdateHost) {
  // host() is "localhost:" and the port; dropping those ten characters leaves the port alone.
  const std::string port = server_->host().substr(10);
  // The same server by another name: its certificate names 127.0.0.1 too.
  const std::string elsewhere = "https://127.0.0.1:" + port;
  serve("real.json", R"({"build":18})");
  const std::string reach = "text: Couldn't reach " + server_->host() + " (";
  struct Case {
    std::string location;
    bool followed;
  } cases[] = {
      {"/real.json", true},
      {"real.json", true},
      {"https://" + server_->host() + "/hop/2/real.json", true},
      {elsewhere + "/real.json", false},
      {"//127.0.0.1:" + port + "/real.json", false},
      {"/away.json", false},  // the next hop leaves
  };
  // away.json redirects on to the other name, so the last case is refused at its second hop.
  serve("away.json.redirect", elsewhere + "/real.json");
  // Followed locations reach real.json and answer latest 18; every refused one gets the same text,
  // whether absolute, scheme-relative or at a later hop.
  for (const auto& c : cases) {
    serve("version.json.redirect", c.location);
    const std::string answer = answer_of(test::invoke(state_, "check_update"));
    if (c.followed) EXPECT_TRUE(answer.starts_with(R"({"current":17,"latest":18,)")) << c.location << ": " << answer;
    else EXPECT_EQ(answer, reach + "Redirect to another host refused)") << c.location;
  }

  const std::string data = pz::test::pseudo_random(5000, 2);
  serve("files/build-18.dmg", data);
  const std::string digest = sha256_of(served_->path() / "files/build-18.dmg").substr(0, 64);
  auto download = [&](const std::string& name) {
    return answer_of(test::invoke(state_, "download_update", {{"url", url(name)}, {"sha256", digest}, {"size", 5000}}));
  };
  // A redirect on the same host is followed, and the file is saved under the name in the requested
  // address, moved.dmg, not the target's name.
  serve("files/moved.dmg.redirect", "/files/build-18.dmg");
  EXPECT_EQ(download("files/moved.dmg"), json((downloads() / "moved.dmg").string()).dump());
  EXPECT_EQ(pz::test::read_file(downloads() / "moved.dmg"), data);
  // Removed so that the emptiness check at the end holds.
  fs::remove(downloads() / "moved.dmg");
  serve("files/away.dmg.redirect", elsewhere + "/files/build-18.dmg");
  EXPECT_EQ(download("files/away.dmg"), "text: Download failed (Redirect to another host refused)");
  // A refused redirect leaves no file behind.
  EXPECT_TRUE(pz::test::files_in(downloads()).empty());
}

TEST_F(UpdateCommands, ManifestOfMoreThanOneMebibyteIsRefused) {
  const std::string head = R"({"build":18,"notes":")", tail = R"("})";
  const std::size_t limit = 1 << 20;
  // The notes are padded so that head, padding and tail come to exactly 1 << 20 = 1048576 bytes;
  // this size is still accepted.
  serve("version.json", head + std::string(limit - head.size() - tail.size(), 'n') + tail);
  EXPECT_TRUE(answer_of(test::invoke(state_, "check_update")).starts_with(R"({"current":17,"latest":18,)"));
  // One byte more is refused, before the JSON is read.
  serve("version.json", head + std::string(limit + 1 - head.size() - tail.size(), 'n') + tail);
  EXPECT_EQ(answer_of(test::invoke(state_, "check_update")),
            "text: The update information looks wrong (the answer is larger than 1048576 bytes)");
}

// The program's own time limits act: with them a manifest that never comes
// ends the check at 15 seconds, and an update host that takes the
// connection but never answers ends a download at the 30-second connect
// limit, long before the download's own 600 seconds. (Both run at once.)
TEST_F(UpdateCommands, BuiltInTimeLimits) {
  serve("version.json", R"({"build":18})");
  // A 300 s stall holds the body far past the 15 s check limit, so only the built-in limit can end
  // the check.
  serve("version.json.stall", "300");
  SilentServer silent;
  // Fresh states keep the built-in limits; only the host and the trusted roots are set.
  AppState stalled_manifest({}), silent_host({});
  stalled_manifest.update.host = server_->host();
  silent_host.update.host = silent.host();
  for (AppState* s : {&stalled_manifest, &silent_host}) {
    s->update.client.roots_file = (certs_->path() / "root.pem").string();
    EXPECT_EQ(s->update.check_limit, UpdateSettings::built_in().check_limit);
  }

  using Clock = std::chrono::steady_clock;
  std::string check, download;
  double check_seconds = 0, download_seconds = 0;
  // The check runs on a second thread while the download runs here, so the test takes about the
  // longer of the two times, near 30 s, not their sum.
  std::thread checking([&] {
    const auto start = Clock::now();
    check = answer_of(test::invoke(stalled_manifest, "check_update"));
    check_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  const auto start = Clock::now();
  download = answer_of(test::invoke(
      silent_host, "download_update",
      {{"url", "https://" + silent.host() + "/files/build-18.dmg"}, {"sha256", std::string(64, 'a')}, {"size", 5}}));
  download_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  checking.join();

  EXPECT_TRUE(check.starts_with("text: The update information looks wrong (Operation timed out after 15")) << check;
  EXPECT_GE(check_seconds, 14.9);
  EXPECT_LT(check_seconds, 150.0);  // the manifest stalls for 300 s
  EXPECT_EQ(download, "text: Download failed (SSL connection timeout)");
  EXPECT_GE(download_seconds, 29.9);
  EXPECT_LT(download_seconds, 300.0);  // the download's own limit is 600 s
}

// Run on its own by the test below, in a process where nothing was downloaded.
TEST(UpdateFreshProcess, DISABLED_ProgressAsTheProcessStarts) {
  AppState state({});
  // A new AppState is not enough for zeros here; this holds only before any download in the
  // process, so it is DISABLED_ and run alone by the test below.
  test::expect_json(test::invoke(state, "update_progress"), R"({"done":0,"total":0})");
}

TEST(UpdateFreshProcess, ProgressBeforeAnyDownload) {
  // passes_alone runs the named test by itself, disabled or not, and reports whether it passed.
  EXPECT_TRUE(pz::test::passes_alone("UpdateFreshProcess.DISABLED_ProgressAsTheProcessStarts"));
  // A name that names no test runs nothing: that is no pass.
  EXPECT_FALSE(pz::test::passes_alone("UpdateFreshProcess.DISABLED_NoSuchTest"));
}

TEST_F(UpdateCommands, DownloadsAndTheirChecks) {
  const std::string data = pz::test::pseudo_random(700'000, 18);
  serve("files/build-18.dmg", data);
  const std::string digest = sha256_of(served_->path() / "files/build-18.dmg").substr(0, 64);
  // size defaults to the 700000 bytes served.
  auto download = [&](const std::string& address, const std::string& sha, std::uint64_t size = 700'000) {
    return answer_of(test::invoke(state_, "download_update", {{"url", address}, {"sha256", sha}, {"size", size}}));
  };
  const std::string final_path = (downloads() / "build-18.dmg").string();

  // An older file of that name is replaced; the digest may be upper case
  // with white space around it; "?sig=" is not part of the name.
  write_file(downloads() / "build-18.dmg", "old build");
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest in capitals, with a space before it and a newline after, still matches; the file is
  // named build-18.dmg, without the query.
  EXPECT_EQ(download(url("files/build-18.dmg?sig=abc"), " " + upper + "\n"), json(final_path).dump());
  EXPECT_EQ(pz::test::read_file(downloads() / "build-18.dmg"), data);
  EXPECT_EQ(pz::test::files_in(downloads()), std::vector<std::string>{"build-18.dmg"});
  // After a finished download, done equals total, the size the call gave.
  test::expect_json(test::invoke(state_, "update_progress"), R"({"done":700000,"total":700000})");

  // Addresses off the update host are refused before anything changes.
  const std::string upper_host = "https://LOCALHOST:" + server_->host().substr(10) + "/files/build-18.dmg";
  // Refused addresses: another host, plain http, the host in capitals, the host as the start of a
  // longer name, and no path at all. Progress keeps the last download's numbers.
  for (const std::string& address : {std::string("https://example.com/files/build-18.dmg"),
                                     "http://" + server_->host() + "/files/build-18.dmg", upper_host,
                                     "https://" + server_->host() + ".evil.example/files/build-18.dmg",
                                     "https://" + server_->host()}) {
    EXPECT_EQ(download(address, digest, 5), "text: Unexpected download address") << address;
    test::expect_json(test::invoke(state_, "update_progress"), R"({"done":700000,"total":700000})");
  }

  // A wrong digest leaves nothing behind.
  fs::remove(downloads() / "build-18.dmg");
  // A wrong digest, a 63-character prefix and an empty one all fail the same way and delete what
  // was downloaded.
  EXPECT_EQ(download(url("files/build-18.dmg"), std::string(64, 'a')),
            "text: The download didn't match its fingerprint, so it was thrown away. Try again later.");
  EXPECT_EQ(download(url("files/build-18.dmg"), digest.substr(0, 63)),
            "text: The download didn't match its fingerprint, so it was thrown away. Try again later.");
  EXPECT_EQ(download(url("files/build-18.dmg"), ""),
            "text: The download didn't match its fingerprint, so it was thrown away. Try again later.");
  EXPECT_TRUE(pz::test::files_in(downloads()).empty());

  // Failed requests create no file; a body that stops leaves its partial file.
  EXPECT_EQ(download(url("files/missing.dmg"), digest), "text: Download failed (The requested URL returned error: 404)");
  serve("files/build-18.dmg.stall", "5");
  // 1500 ms against a 5 s stall: the download times out partway through the body.
  state_.update.download_limit = std::chrono::milliseconds(1500);
  const std::string stalled = download(url("files/build-18.dmg"), digest);
  EXPECT_TRUE(stalled.starts_with("text: Download failed (Operation timed out after ")) << stalled;
  // Only the .partial file stays; the final name is never made.
  EXPECT_EQ(pz::test::files_in(downloads()), std::vector<std::string>{"build-18.dmg.partial"});

  // Without the Downloads folder: the file system's text, counters reset.
  fs::remove_all(downloads());
  fs::remove(served_->path() / "files/build-18.dmg.stall");
  // With Downloads gone the file can't be made; the system's error text comes back, and progress
  // resets to done 0 with total the requested 123.
  EXPECT_EQ(download(url("files/build-18.dmg"), digest, 123), "text: No such file or directory (os error 2)");
  test::expect_json(test::invoke(state_, "update_progress"), R"({"done":0,"total":123})");
}

TEST_F(UpdateCommands, ProgressDuringASlowDownload) {
  // 64 × 1024 × 6 = 393216 bytes.
  const std::string data = pz::test::pseudo_random(64 * 1024 * 6, 3);
  serve("slow.zip", data);
  serve("slow.zip.slow", "65536 0.25");
  const std::string digest = sha256_of(served_->path() / "slow.zip").substr(0, 64);
  // The size of 999 does not match the data; progress reports it as total, while done counts the
  // bytes that actually arrive.
  auto responder = std::make_shared<test::CapturingResponder>();
  ASSERT_TRUE(dispatch_command(state_, shell::Call{"download_update",
                                                   {{"url", url("slow.zip")}, {"sha256", digest}, {"size", 999}},
                                                   "main", responder}));
  // The counters move while the download runs, and the partial file is there.
  std::vector<std::uint64_t> seen;
  bool partial_seen = false;
  // Polls every 20 ms until a reply arrives; samples where total is not yet 999 come before the
  // download started and are skipped.
  while (responder->count() == 0) {
    const json progress = test::invoke(state_, "update_progress").value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (progress["total"] != 999) continue;  // not started yet
    const auto done = progress["done"].get<std::uint64_t>();
    if (seen.empty() || seen.back() != done) seen.push_back(done);
    // The partial file is looked for only while done is strictly between 0 and the full size.
    if (done > 0 && done < data.size()) partial_seen = partial_seen || fs::exists(downloads() / "slow.zip.partial");
  }
  ASSERT_TRUE(responder->wait());
  EXPECT_EQ(responder->reply()->json, json((downloads() / "slow.zip").string()).dump());
  // At least four distinct values, in rising order, show that the counters moved in steps and
  // never went back.
  EXPECT_GE(seen.size(), 4u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(partial_seen);
  // done ends at 393216, the bytes served, while total keeps the 999 given.
  test::expect_json(test::invoke(state_, "update_progress"), R"({"done":393216,"total":999})");
}

TEST_F(UpdateCommands, HomeUnsetUsesTheWorkingFolder) {
  serve("a.bin", "abc");
  const fs::path before = fs::current_path();
  // With HOME unset, downloads go to Downloads under the working folder, here the test's home
  // folder.
  fs::current_path(home_.path());
  ::unsetenv("HOME");
  // The hex SHA-256 digest the three served bytes must match for the file to be kept.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto o = test::invoke(state_, "download_update", {{"url", url("a.bin")}, {"sha256", digest}, {"size", 3}});
  // The working folder is restored before any check, so a failing check cannot leave it changed
  // for later tests.
  fs::current_path(before);
  // The answer is the relative path, as it was built from the working folder.
  EXPECT_EQ(answer_of(o), R"("Downloads/a.bin")");
  EXPECT_EQ(pz::test::read_file(home_ / "Downloads/a.bin"), "abc");
}

TEST_F(UpdateCommands, ArgumentsAndHandover) {
  // Bad arguments are rejected with a message naming the key and the command.
  test::expect_text_error(test::invoke(state_, "download_update", {{"url", "x"}, {"sha256", "y"}, {"size", -1}}),
                          "invalid args `size` for command `download_update`: invalid value: integer `-1`, expected u64");
  test::expect_text_error(test::invoke(state_, "install_update", json::object()),
                          "invalid args `path` for command `install_update`: command install_update missing required "
                          "key path");
  // The opener is started and not waited for: the answer is null even for
  // a file it cannot open.
  const fs::path bin = home_ / "bin";
  fs::create_directory(bin);
  // The script writes its first argument into opened beside itself and exits 3; with PATH set to
  // bin alone, install_update starts this script.
  write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > \"${0%/*}/opened\"\nexit 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  test::expect_json(test::invoke(state_, "install_update", {{"path", "/no/such/build.dmg"}}), "null");
  ::setenv("PATH", "/nonexistent", 1);
  // With no opener on PATH, starting it fails and the system's error text comes back.
  test::expect_text_error(test::invoke(state_, "install_update", {{"path", "/x.dmg"}}),
                          "No such file or directory (os error 2)");
  ::setenv("PATH", path_before.c_str(), 1);
  // The opener's shell makes the file before it writes the line into it.
  const auto opened = [&] { return fs::exists(bin / "opened") ? pz::test::read_file(bin / "opened") : std::string(); };
  // Waits up to 500 × 10 ms = 5 s for a whole line, since the opener may still be running after
  // the answer.
  for (int i = 0; i < 500 && !opened().ends_with('\n'); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(opened(), "/no/such/build.dmg\n");
}

// download_file_name keeps what follows the last slash, without a query after it, so a trailing
// slash gives an empty name. digest_matches ignores case and surrounding white space, needs the
// whole digest, and an empty expected digest matches nothing.
TEST(UpdatePieces, NamesAndDigests) {
  EXPECT_EQ(download_file_name("https://h/files/build-18.dmg?sig=abc"), "build-18.dmg");
  EXPECT_EQ(download_file_name("https://h/a?b/c"), "c");
  EXPECT_EQ(download_file_name("https://h/"), "");
  EXPECT_TRUE(digest_matches("ab", " AB\n"));
  EXPECT_FALSE(digest_matches("ab", "a"));
  EXPECT_FALSE(digest_matches("ab", "abc"));
  EXPECT_FALSE(digest_matches("", "x"));
}

}  // namespace
}  // namespace pz::app
