/*
 * Tests the command bridge: which names dispatch_command takes, the plain-text errors for bad
 * arguments, how u64 ids are parsed, the one-shot launch request, and how core errors become
 * records with friendly messages. Each call goes through invoke, which counts answers so a test
 * can require exactly one. Argument errors come back as ErrorText. Failures of a taken command
 * come back as an ErrorRecord holding JSON with a code and a message.
 */
#include <gtest/gtest.h>

#include "command_error.hpp"
#include "command_harness.hpp"
#include "json_text.hpp"

namespace pz::app {
namespace {

using test::expect_error_record;
using test::expect_json;
using test::expect_text_error;
using test::invoke;

// Names must match exactly. A change of case, a trailing space, a plural or a misspelling makes
// dispatch_command return false, and the responder is never called.
TEST(Bridge, NamesNotTakenAreLeftUnanswered) {
  AppState state({});
  for (const char* name : {"List_dir", "list_dirs", "", "plugin:dialog|open", "start_extract ", "Check_update",
                           "update_progres"}) {
    auto o = invoke(state, name, {{"path", "/"}});
    EXPECT_FALSE(o.taken) << name;
    EXPECT_EQ(o.answers, 0) << name;
  }
}

// Each message names the key, the command and the cause. A null argument value is read like an
// empty object, so the required key is reported missing.
TEST(Bridge, ArgumentErrorsArePlainText) {
  AppState state({});
  expect_text_error(invoke(state, "list_dir", nlohmann::json::object()),
                    "invalid args `path` for command `list_dir`: command list_dir missing required key path");
  expect_text_error(invoke(state, "list_dir", nullptr),
                    "invalid args `path` for command `list_dir`: command list_dir missing required key path");
  expect_text_error(invoke(state, "list_dir", {{"path", 5}}),
                    "invalid args `path` for command `list_dir`: invalid type: integer `5`, expected a string");
  // Keys are read in order and the first failure is reported.
  expect_text_error(invoke(state, "preview_entry", {{"entry", 1}}),
                    "invalid args `path` for command `preview_entry`: command preview_entry missing required key path");
  // password accepts only a string or null.
  expect_text_error(invoke(state, "preview_entry", {{"path", "a"}, {"entry", "b"}, {"password", 7}}),
                    "invalid args `password` for command `preview_entry`: invalid type: integer `7`, expected a string or null");
  // Each array element is checked, and the integer in second place is the one reported.
  expect_text_error(invoke(state, "path_info", {{"paths", {"a", 1}}}),
                    "invalid args `paths` for command `path_info`: invalid type: integer `1`, expected a string");
  expect_text_error(invoke(state, "install_finder_actions", {{"remove", "yes"}}),
                    "invalid args `remove` for command `install_finder_actions`: invalid type: string \"yes\", expected a boolean");
  expect_text_error(invoke(state, "suggest_archive_name", {{"sources", {"a"}}, {"format", "Zip"}}),
                    "invalid args `format` for command `suggest_archive_name`: unknown variant `Zip`, expected one of "
                    "`zip`, `7z`, `rar`, `tar`, `tar-gz`, `tar-xz`, `tar-zst`, `tar-bz2`, `gz`, `xz`, `zst` or `bz2`");
}

// id must fit a u64. A negative value is an invalid value. A fraction or an exponent form is
// floating point, even when whole, like 1e3. One past the u64 maximum is parsed as a float and
// shown in short form. Unknown ids, including 0 and the maximum, answer missing, and cancel_job
// and forget_job on unknown ids answer null.
TEST(Bridge, UnsignedIntegerArguments) {
  AppState state({});
  const std::string prefix = "invalid args `id` for command `job_status`: ";
  expect_text_error(invoke(state, "job_status", nlohmann::json::parse(R"({"id":-1})")),
                    prefix + "invalid value: integer `-1`, expected u64");
  expect_text_error(invoke(state, "job_status", nlohmann::json::parse(R"({"id":1.5})")),
                    prefix + "invalid type: floating point `1.5`, expected u64");
  expect_text_error(invoke(state, "job_status", nlohmann::json::parse(R"({"id":1e3})")),
                    prefix + "invalid type: floating point `1000`, expected u64");
  expect_text_error(invoke(state, "job_status", nlohmann::json::parse(R"({"id":18446744073709551616})")),
                    prefix + "invalid type: floating point `1.84467e+19`, expected u64");
  expect_text_error(invoke(state, "job_status", nlohmann::json::parse(R"({"id":"1"})")),
                    prefix + "invalid type: string \"1\", expected u64");
  expect_json(invoke(state, "job_status", nlohmann::json::parse(R"({"id":18446744073709551615})")),
              R"({"state":"missing"})");
  expect_json(invoke(state, "job_status", nlohmann::json::parse(R"({"id":0})")), R"({"state":"missing"})");
  expect_json(invoke(state, "cancel_job", {{"id", 99}}), "null");
  expect_json(invoke(state, "forget_job", {{"id", 99}}), "null");
}

// The launch request given to AppState is handed out by the first take_launch, with quotes in
// paths escaped. Later calls get an empty action and no paths.
TEST(Bridge, TakeLaunchAnswersTheStoredRequestOnce) {
  AppState state({"extract-here", {"a.zip", "b\"c"}});
  expect_json(invoke(state, "take_launch", nullptr), R"({"action":"extract-here","paths":["a.zip","b\"c"]})");
  expect_json(invoke(state, "take_launch"), R"({"action":"","paths":[]})");
}

// Each core error keeps its own code while the message is chosen from its text. Text containing
// crc or checksum in any case, even inside a word like MyCrcTool, gives the damage sentence. A
// missing next volume gives the split-archive sentence, EOCD or Central Directory gives the Repair
// hint, EACCES and ENOSPC get their own sentences, and other text passes through unchanged.
TEST(ErrorRecord, CodesAndFriendlyMessages) {
  struct Case {
    CoreError error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {CoreError::need_password(), R"j({"code":"need-password","message":"This archive is password-protected"})j"},
      {CoreError::wrong_password(), R"j({"code":"wrong-password","message":"Wrong password"})j"},
      {CoreError::unsupported(), R"j({"code":"unsupported","message":"Not a supported archive"})j"},
      {CoreError::cancelled(), R"j({"code":"cancelled","message":"Cancelled"})j"},
      {CoreError::corrupt("CRC mismatch in a.txt"), R"j({"code":"corrupt","message":"Some data is damaged (checksum mismatch)"})j"},
      {CoreError::io("cannot open MyCrcTool.dat"), R"j({"code":"io","message":"Some data is damaged (checksum mismatch)"})j"},
      {CoreError::other("ChecksumVerificationFailed"), R"j({"code":"other","message":"Some data is damaged (checksum mismatch)"})j"},
      {CoreError::corrupt("a file's checksum does not match"),
       R"j({"code":"corrupt","message":"Some data is damaged (checksum mismatch)"})j"},
      {CoreError::other("Invalid checksum"), R"j({"code":"other","message":"Some data is damaged (checksum mismatch)"})j"},
      {CoreError::other("Could not open next volume"),
       R"j({"code":"other","message":"A part of this split archive is missing. Put all parts in the same folder."})j"},
      {CoreError::corrupt("Could not find EOCD"),
       R"j({"code":"corrupt","message":"The archive is damaged or incomplete. Try Repair."})j"},
      {CoreError::corrupt("invalid Central Directory header"),
       R"j({"code":"corrupt","message":"The archive is damaged or incomplete. Try Repair."})j"},
      {CoreError::from_io(io::Error::from_errno(EACCES)),
       R"j({"code":"io","message":"Permission denied. Choose another folder."})j"},
      {CoreError::from_io(io::Error::from_errno(ENOSPC)), R"j({"code":"io","message":"The disk is full."})j"},
      {CoreError::other("Entry Not Here"), R"j({"code":"other","message":"Entry Not Here"})j"},
      // The first matching test wins.
      {CoreError::io("crc and permission denied"), R"j({"code":"io","message":"Some data is damaged (checksum mismatch)"})j"},
  };
  for (const auto& c : cases) {
    // The error passes through to_command_error, command_error_to_value and json_text, so the
    // compared string is the exact text sent.
    EXPECT_EQ(json_text(command_error_to_value(to_command_error(c.error))), c.want) << c.error.display();
  }
  // A corrupt error whose text matches no sentence keeps that text after a damage prefix. An other
  // error with such text is passed through bare.
  EXPECT_EQ(friendly_message(CoreError::corrupt("bad header")), "The archive is damaged: bad header");
  // Names in an error are not read for words: a folder named "crc" or "no space".
  CoreError denied = CoreError::from_io(io::Error::from_errno(EACCES).with_subject("crc/no space"));
  // For an errno-based error the subject goes before the sentence and is never searched for words.
  EXPECT_EQ(friendly_message(denied), "crc/no space: Permission denied. Choose another folder.");
  // The entry that a friendly sentence is about comes before it.
  CoreError damaged = CoreError::io("Invalid checksum");
  damaged.subject = "docs/a.txt";
  EXPECT_EQ(friendly_message(damaged), "docs/a.txt: Some data is damaged (checksum mismatch)");
  CoreError refused = CoreError::io("will not write through a symbolic link");
  refused.subject = "crc-tools/no space left";
  // When the text matches no sentence, the text comes first and the subject follows after the
  // colon, the reverse of the friendly case.
  EXPECT_EQ(friendly_message(refused), "will not write through a symbolic link: crc-tools/no space left");
}

}  // namespace
}  // namespace pz::app
